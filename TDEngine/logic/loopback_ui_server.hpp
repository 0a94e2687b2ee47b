// A minimal UI server: a real listening socket on 127.0.0.1 whose pool threads accept each
// connection and close it at once.
//
// It stands in for the network layer's server until that exists, so that the port the engine
// prints is bound and owned by this process (a UI that connects finds this engine and no other
// program).  Thread-safety as UiServer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "TDEngine/logic/ui_server.hpp"

namespace Logic {

// Throws std::system_error when the port cannot be bound.
std::shared_ptr<UiServer> make_loopback_ui_server(unsigned threads,
                                                  std::optional<std::uint16_t> port);

}  // namespace Logic
