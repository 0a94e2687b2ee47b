// Benchmarks only: the plain Boost.Asio TLS server a network comparison measures the engine
// against.  It listens on 127.0.0.1 on a port the system picks, with the test CA's server
// certificate; `threads` threads run its accept loop, and each accepted connection (TCP_NODELAY)
// gets a thread of its own that does the server handshake and, when that succeeds, hands the
// stream to `serve`, which answers until the client goes.  Destroying the server stops the
// accept loop; a connection still served keeps its thread until its client goes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "comm/test_ca.hpp"

namespace bench {

class asio_tls_server {
 public:
  using stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  asio_tls_server(const comm::testing::test_ca& ca, unsigned threads,
                  std::function<void(stream&)> serve)
      : serve_(std::move(serve)) {
    tls_.use_certificate_chain_file(ca.path("server.pem"));
    tls_.use_private_key_file(ca.path("server.key"), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    accept();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~asio_tls_server() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  asio_tls_server(const asio_tls_server&) = delete;
  asio_tls_server& operator=(const asio_tls_server&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code e, boost::asio::ip::tcp::socket s) {
      if (e) return;
      std::thread([this, s = std::move(s)]() mutable { handshake(std::move(s)); }).detach();
      accept();
    });
  }
  void handshake(boost::asio::ip::tcp::socket socket) {
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    stream s(std::move(socket), tls_);
    boost::system::error_code e;
    s.handshake(boost::asio::ssl::stream_base::server, e);
    if (!e) serve_(s);
  }

  std::function<void(stream&)> serve_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
};

}  // namespace bench
