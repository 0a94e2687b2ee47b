// The local UI server as start-up sees it: a TCP server with its own pool of threads that,
// once given a conversation factory, accepts UI connections until it is stopped.
//
// The network layer implements it; LoopbackUiServer is the minimal stand-in that owns a real
// listening port.  Made, given its factory and stopped on the main thread; the server's own
// threads run the accept loop and the conversations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace comm {
class connection;
class message_processor;
}  // namespace comm

namespace Logic {

class LocalUI;

// The relay manager that connects the local UI to a remote engine (peer network).
class RelayManager {
 public:
  virtual ~RelayManager() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The conversation that serves one accepted UI connection through the relay.  Throws (and the
  // connection is dropped) when the relay cannot serve one now; the default serves none.
  virtual std::shared_ptr<comm::message_processor> make_conversation(
      const std::shared_ptr<comm::connection>& connection);
};

// Serves accepted UI connections through a relay to a remote engine.  The stop guard stops the
// manager when the last copy of the relay goes, that is when the server holding it is released.
struct RemoteUiRelay {
  std::shared_ptr<RelayManager> manager;
  std::shared_ptr<void> stop_guard;
};

// What serves each accepted connection: a local UI conversation, or with `relay` set, a
// conversation relayed to the remote engine.
struct ConversationFactory {
  std::optional<RemoteUiRelay> relay;
  // Makes the local conversation of a connection; empty: a plain LocalUI (tests serve their own
  // kind, for instance one answering from a method table of its own).
  std::function<std::shared_ptr<LocalUI>()> local;
};

class UiServer {
 public:
  virtual ~UiServer() = default;
  virtual std::uint16_t local_port() const = 0;
  // Stores the factory and starts accepting; the pool's threads end once the server stops.
  virtual void set_factory(ConversationFactory factory) = 0;
  // Closes the acceptor, lets open connections finish for up to `grace`, ends the rest and
  // joins the server's threads.
  virtual void stop(std::chrono::seconds grace) = 0;
};

// Makes a server with `threads` pool threads listening on 127.0.0.1, on `port` or, without
// one, on a port the system picks.  Throws std::exception when the port cannot be bound.
using UiServerMaker =
    std::function<std::shared_ptr<UiServer>(unsigned threads, std::optional<std::uint16_t> port)>;

// Makes the relay manager for a user name and password.
using RelayManagerMaker = std::function<std::shared_ptr<RelayManager>(const std::string& user,
                                                                      const std::string& password)>;

}  // namespace Logic
