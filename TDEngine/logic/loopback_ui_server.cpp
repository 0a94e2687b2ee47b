/*
 * Binds a loopback port in the constructor and starts the pool threads there, so a failed bind
 * throws before any thread exists. The threads idle under a work guard until set_factory posts the
 * first accept to the strand; after that the pending accept or retry wait keeps the io_context
 * running. Each accepted connection is closed and followed by the next accept, while failures go
 * through AcceptRetry, which decides between trying again at once and waiting on the timer. stop
 * and the destructor both end in shut_down, which closes the acceptor on the strand and joins the
 * threads.
 */
#include "TDEngine/logic/loopback_ui_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <thread>
#include <vector>

#include "TDEngine/logic/accept_retry.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"

namespace Logic {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class LoopbackUiServer : public UiServer {
 public:
  LoopbackUiServer(unsigned threads, std::optional<std::uint16_t> port)
      : work_(asio::make_work_guard(io_)),
        strand_(asio::make_strand(io_)),
        acceptor_(strand_),
        retry_timer_(strand_) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port.value_or(0));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Without a requested port the bind used port 0 and the system picked one, so the real number
    // is read back from the socket.
    port_ = acceptor_.local_endpoint().port();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }

  ~LoopbackUiServer() override { shut_down(); }

  std::uint16_t local_port() const override { return port_; }

  void set_factory(ConversationFactory factory) override {
    factory_ = std::move(factory);
    asio::post(strand_, [this] { accept(); });
    // Released after the post: in the other order the pool threads could run out of work and
    // return before the first accept.
    work_.reset();
  }

  void stop(std::chrono::seconds) override { shut_down(); }

 private:
  void run() {
    const applog::scoped_module thread_name(applog::module("COMM", applog::module::thread_module),
                                            applog::INFO);
    try {
      io_.run();
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << "tcp_server: pool thread: " << e.what();
    }
  }

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      // A closed acceptor ends the chain of accepts, which lets io_.run() return and the joins in
      // shut_down finish.
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        if (!retry_.failed(error)) return accept();
        retry_timer_.expires_after(k_accept_back_off);
        retry_timer_.async_wait([this](const boost::system::error_code& waited) {
          if (waited != asio::error::operation_aborted && acceptor_.is_open()) accept();
        });
        return;
      }
      retry_.succeeded();
      // No conversation can be served yet: the connection is closed at once.
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      accept();
    });
  }

  void shut_down() {
    // The destructor comes here again after an explicit stop and must find nothing left to do.
    if (stopped_) return;
    stopped_ = true;
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_timer_.cancel();
    });
    work_.reset();
    if (threads_.empty()) io_.run();  // no pool thread: run the close here
    for (auto& t : threads_) t.join();
    threads_.clear();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  // Declared before the guard, strand, acceptor and timer because they are built on it and must be
  // destroyed before it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // The acceptor and its retry timer are used from several pool threads: their handlers and
  // the close run one at a time on this strand.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  AcceptRetry retry_{"tcp_server: "};
  asio::steady_timer retry_timer_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  ConversationFactory factory_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<UiServer> make_loopback_ui_server(unsigned threads,
                                                  std::optional<std::uint16_t> port) {
  return std::make_shared<LoopbackUiServer>(threads, port);
}

}  // namespace Logic
