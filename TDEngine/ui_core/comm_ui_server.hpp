// The local UI server on the network layer: a comm::tcp_server on 127.0.0.1 whose accepted
// connections each get a Logic::LocalUI conversation.  The protocol of a connection is chosen by
// its first bytes among the installed protocol kinds (the RPC protocols here; another kind
// serves once its maker is installed).  Thread-safety as UiServer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "TDEngine/ui_core/ui_server.hpp"

namespace Logic {

// Throws boost::system::system_error when the port cannot be bound.
std::shared_ptr<UiServer> make_comm_ui_server(unsigned threads, std::optional<std::uint16_t> port);

}  // namespace Logic
