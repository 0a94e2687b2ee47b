// comm::tcp_connection: the plain TCP transport of comm::connection.
//
// Counts raw bytes as the socket moves them (received bytes before the read handler runs, sent
// bytes as each send starts; a batch is sent in sends of at most 64 KiB).  Made only through
// create(), inside a managed pointer, so that lists and managers can hold it weakly.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "comm/connection.hpp"

namespace comm {

// A TCP socket that adds the bytes of every send it starts to a counter (the asynchronous write
// stream the whole-batch write runs on).
class counting_socket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  counting_socket(boost::asio::io_context& io, std::function<void(std::size_t)> count_out)
      : socket_(io), count_out_(std::move(count_out)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& lowest_layer() { return socket_; }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    count_out_(boost::asio::buffer_size(buffers));
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::function<void(std::size_t)> count_out_;
};

// sendfile(2) of at most span.length bytes of span.file from span.offset to `socket`: its result,
// errno as the call left it.  sendfile has no MSG_NOSIGNAL: the SIGPIPE of a socket shut down
// meanwhile (by the peer, or by close_socket on another worker) is held back and dropped, so
// that it cannot end a process that keeps the signal's default action.
ssize_t send_file_part(int socket, const json::file_span& span);

class tcp_connection final : public connection {
  struct passkey {};

 public:
  // On `pool`, shared with others (the server's).
  static std::shared_ptr<tcp_connection> create(const service_pool& pool);
  // On an own "COMM" pool of `threads` workers, started with the connection.
  static std::shared_ptr<tcp_connection> create(unsigned threads);

  tcp_connection(passkey, const service_pool& pool);
  tcp_connection(passkey, unsigned threads);
  ~tcp_connection() override;

  // The socket a server accepts into.
  boost::asio::ip::tcp::socket& socket() { return socket_.lowest_layer(); }

  void set_keep_alive(bool on) override;
  bool transport_compressed() const override { return false; }

 private:
  void async_connect(resolver_iterator it) override;
  void update_endpoints(const scoped_lock& lock) override;
  void async_write(const batch& b, writer w) override;
  std::size_t write_now(const batch& b) override;
  bool sends_files() const override { return true; }
  void async_send_file(json::file_span span) override;
  // sendfile(2) until the span is sent, the socket is full or the file ends.
  void send_file_some(json::file_span span);
  void async_read_some(const std::shared_ptr<std::string>& buf) override;
  bool hands_on_inline() const override { return true; }
  void close_socket() override;

  counting_socket socket_;
};

}  // namespace comm
