// Benchmarks only: an in-process engine that peer connections reach as they reach another
// user's engine.  Its "connect" answers as the relay and as the engine would: the protocol's
// parameters, a session id, and this server (port `port`) as the direct endpoint; `serve`
// answers every other method.
//
// direct_link<Engine>: such an engine's TLS server (comm::ssl_server, "BENCHS" pool of 2, the
// test CA's server certificate, each conversation an Engine made with the server's port) and a
// peer connection to it ("PEER" pool of 2) asking for engine "localhost", the name in that
// certificate; the connection is held open and its local session connected when the
// constructor returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "TDEngine/peers/peer_connection.hpp"
#include "comm/protocol.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/service_pool.hpp"
#include "comm/state.hpp"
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

template <class Engine>
struct direct_link {
  // The engine is made with its port and `args`.
  template <class... Args>
  explicit direct_link(const comm::testing::test_ca& ca, Args... args)
      : server_pool(2, "BENCHS"), client_pool(2, "PEER") {
    comm::register_rpc_protocols();
    server = comm::ssl_server::create(server_pool, true, ca.context("server"), std::nullopt,
                                      boost::asio::ip::address_v4::loopback());
    const std::uint16_t port = server->local_port();
    server->set_factory(0, [port, args...](const std::shared_ptr<comm::connection>&, int) {
      return std::make_shared<Engine>(port, args...);
    });
    connection =
        Logic::PeerConnection::create("localhost", "127.0.0.1", std::to_string(port),
                                      ca.context("client"), ca.context("client"), client_pool);
    hold = connection->get_connection().second;
    while (!connection->local_session() ||
           connection->local_session()->state() != Logic::PeerConnection::session_connected)
      std::this_thread::yield();
  }
  ~direct_link() { stop(); }
  direct_link(const direct_link&) = delete;
  direct_link& operator=(const direct_link&) = delete;

  // Closes the connection and the server and joins both pools; again: nothing.
  void stop() {
    if (!connection) return;
    hold.reset();
    connection->stop();
    connection.reset();
    server->shutdown(0);
    client_pool.join();
    server_pool.join();
  }

  comm::service_pool server_pool, client_pool;
  std::shared_ptr<comm::ssl_server> server;
  std::shared_ptr<Logic::PeerConnection> connection;
  Logic::PeerConnection::hold_type hold;
};

}  // namespace bench
