/*
 * Serves UI conversations over a TCP server that accepts both RPC and HTTP connections. The
 * factory set on it decides what each new connection gets: a conversation from the relay's manager
 * if there is a relay, otherwise one from the local maker or a plain LocalUI.
 */
#include "TDEngine/ui_core/comm_ui_server.hpp"

#include <stdexcept>
#include <utility>

#include "TDEngine/ui_core/ui.hpp"
#include "comm/protocol_http.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"

namespace Logic {

namespace {

class CommUiServer : public UiServer {
 public:
  CommUiServer(unsigned threads, std::optional<std::uint16_t> port)
      : server_(comm::tcp_server::create(threads, port)) {
    // The server tells the protocols apart by a connection's first bytes.
    comm::register_rpc_protocols();
    comm::register_http_server_protocol();
  }
  // Stops with no grace period; a caller who wants one calls stop() first.
  ~CommUiServer() override { server_->stop(0); }

  std::uint16_t local_port() const override { return server_->local_port(); }

  void set_factory(ConversationFactory factory) override {
    // A relay, when asked for, lives as long as the server and serves every connection.
    factory_ = std::move(factory);
    // A relay takes precedence: when one is set, the local maker is ignored. Each lambda holds its
    // own copy of what it calls, so it does not depend on factory_.
    if (factory_.relay) {
      server_->set_factory(
          0, [manager = factory_.relay->manager](const std::shared_ptr<comm::connection>& c, int) {
            return manager->make_conversation(c);
          });
      return;
    }
    server_->set_factory(0, [local = factory_.local](const std::shared_ptr<comm::connection>& c,
                                                     int) {
      // A local maker is called without the connection; only the LocalUI fallback receives it.
      return std::static_pointer_cast<comm::message_processor>(local ? local()
                                                                     : LocalUI::create(c));
    });
  }

  void stop(std::chrono::seconds grace) override {
    server_->stop(static_cast<unsigned>(grace.count()));
  }

 private:
  std::shared_ptr<comm::tcp_server> server_;
  ConversationFactory factory_;
};

}  // namespace

std::shared_ptr<comm::message_processor> RelayManager::make_conversation(
    const std::shared_ptr<comm::connection>&) {
  throw std::runtime_error("this relay serves no UI connections");
}

std::shared_ptr<UiServer> make_comm_ui_server(unsigned threads, std::optional<std::uint16_t> port) {
  return std::make_shared<CommUiServer>(threads, port);
}

}  // namespace Logic
