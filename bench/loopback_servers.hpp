// Benchmarks only: the two sides of a network comparison, each listening on 127.0.0.1 on a port
// the system picks, with the same number of threads.
//
//   engine_server<State>  the engine's tcp_server ("COMM" pool) whose conversations are States;
//                         the protocol makers must be registered by the caller
//   asio_server<Session>  a plain Boost.Asio accept loop on an io_context run by the threads;
//                         each accepted socket goes to std::make_shared<Session>(socket)->read()
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "comm/server.hpp"

namespace bench {

template <class State>
class engine_server {
 public:
  explicit engine_server(unsigned threads)
      : server_(comm::tcp_server::create(threads, std::nullopt)) {
    server_->set_factory(
        0, [](const std::shared_ptr<comm::connection>&, int) { return std::make_shared<State>(); });
  }
  ~engine_server() { server_->stop(0); }
  engine_server(const engine_server&) = delete;
  engine_server& operator=(const engine_server&) = delete;

  std::uint16_t port() { return server_->local_port(); }

 private:
  std::shared_ptr<comm::tcp_server> server_;
};

template <class Session>
class asio_server {
 public:
  explicit asio_server(unsigned threads)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        work_(io_.get_executor()) {
    accept();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~asio_server() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  asio_server(const asio_server&) = delete;
  asio_server& operator=(const asio_server&) = delete;

  std::uint16_t port() { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket s) {
      if (error) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace bench
