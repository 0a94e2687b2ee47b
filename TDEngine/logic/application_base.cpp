// The application object: starts and stops the engine's services in a fixed order.
