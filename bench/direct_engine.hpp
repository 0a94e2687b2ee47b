// Benchmarks only: an in-process engine that peer connections reach as they reach another
// user's engine.  Its "connect" answers as the relay and as the engine would: the protocol's
// parameters, a session id, and this server (port `port`) as the direct endpoint; `serve`
// answers every other method.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "comm/protocol.hpp"
#include "comm/state.hpp"
#include "TDEngine/logic/peer_connection.hpp"
#include "comm/test_ca.hpp"
#include "comm/tls_connection.hpp"
#include "json/value.hpp"

namespace bench {

class direct_engine : public comm::state {
 public:
  explicit direct_engine(std::uint16_t port) : port_(port) {}
  handler find_method(const std::string& method) override {
    if (method != "connect") return serve(method);
    return [port = port_](state& s, const json::value&) {
      json::value data = s.protocol()->get_parameters();
      data["SessionId"] = "bench";
      json::value direct = json::value::make_object();
      direct["address"] = "127.0.0.1";
      direct["port"] = port;
      data["EngineDirect"] = direct;
      return json::value_puller(data);
    };
  }

 protected:
  virtual handler serve(const std::string& method) = 0;

 private:
  std::uint16_t port_;
};

// An engine of class Engine (made with its port and `args`) behind a TLS server on 127.0.0.1
// with the test CA's server certificate, and a peer connection to it held once its direct
// session is up.  Stop order: `stop()` before the pools are joined.
template <class Engine>
struct direct_world {
  template <class... Args>
  direct_world(comm::testing::test_ca& ca, comm::service_pool& server_pool,
               comm::service_pool& client_pool, Args... args) {
    server = comm::ssl_server::create(server_pool, true, ca.context("server"), std::nullopt,
                                      boost::asio::ip::address_v4::loopback());
    const std::uint16_t port = server->local_port();
    server->set_factory(0, [port, args...](const std::shared_ptr<comm::connection>&, int) {
      return std::make_shared<Engine>(port, args...);
    });
    // The server's certificate names "localhost": that is the engine id asked for.
    direct = Logic::PeerConnection::create("localhost", "127.0.0.1", std::to_string(port),
                                           ca.context("client"), ca.context("client"),
                                           client_pool);
    hold = direct->get_connection().second;
    while (!direct->local_session() ||
           direct->local_session()->state() != Logic::PeerConnection::session_connected)
      std::this_thread::yield();
  }
  void stop() {
    hold.reset();
    direct->stop();
    direct.reset();
    server->shutdown(0);
  }

  std::shared_ptr<comm::ssl_server> server;
  std::shared_ptr<Logic::PeerConnection> direct;
  Logic::PeerConnection::hold_type hold;
};

}  // namespace bench
