// The engine program's services, assembled in one place: every member of
// Logic::ApplicationServices set to its production implementation, and the process-wide hooks
// between subsystems wired (UI method registrars, the registration manager's peer and proxy
// managers, the remote UI relay, the library's counters, the recognition and upload
// factories).
//
// Main thread only, before the application object is made.
#pragma once

#include "TDEngine/logic/services.hpp"

namespace Logic {

// Wires the process-wide hooks (the first call only) and returns a fresh set of the services.
ApplicationServices engine_services();

}  // namespace Logic
