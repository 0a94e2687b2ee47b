// Starting and stopping the process-wide local UI server (the start-up steps for the UI
// socket).  Named after the log prefix "tcp_server: ".
//
// The server always listens on 127.0.0.1 only, also on a given port: nothing in the engine is
// meant to be reached from other machines directly (remote UIs come through the relay).
//
// Main thread only: start() and stop() change the process-wide server without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "TDEngine/ui_core/ui_server.hpp"

namespace tcp_server {

// Ports the system may offer that are never used, because other programs expect them (NFS,
// lockd, X11 and the like) and a UI connecting there might not reach us.
inline constexpr std::array<std::uint16_t, 4> k_unusable_ports = {2049, 3659, 4045, 6000};
inline constexpr unsigned k_default_threads = 4;
inline constexpr std::chrono::seconds k_stop_grace{5};

struct dependencies {
  Logic::UiServerMaker make_server;
  Logic::RelayManagerMaker make_relay_manager;  // empty: no relay in this build
  std::function<void()> stop_background_calls;  // empty: Logic::BackgroundCall::stop_all
};

// Replaces what start() and stop() use (by default the local UI server on the network layer, no
// relay, Logic::BackgroundCall::stop_all).  Precondition: no server is running.
void set_dependencies(dependencies deps);

// Starts the process-wide UI server with `comm_threads` threads (default 4) on `port` or, without
// one, on a port the system picks outside k_unusable_ports; with `remote_ui`
// ("user:password") accepted connections are relayed to the remote engine.  Returns the
// listening port, or 0 when the server could not be started (logged; nothing stays running).
// A second call while a server runs only returns its port.
std::uint16_t start(std::optional<std::uint16_t> port, std::optional<std::string> remote_ui);

// Answers the queued photo calls as interrupted, stops the server (5 seconds' grace), then waits
// for the running photo calls and stops the UI's background calls.
void stop();

// True while a process-wide server exists.
bool running();

// "user:password[:ignored…]" split at each ':': the first piece and the second (empty when
// missing).
std::pair<std::string, std::string> split_remote_ui(const std::string& remote_ui);

// Creates and starts the relay manager for `remote_ui`.  Throws std::runtime_error when the
// relay is not part of this build, or whatever the manager's start throws.
Logic::RemoteUiRelay make_remote_ui_relay(const std::string& remote_ui);

}  // namespace tcp_server
