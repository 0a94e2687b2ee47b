// comm::server: the accepting side.  Accepts connections one after the other on its pool, drops
// peers from other machines when it serves only this machine, starts every accepted connection
// with the message-processor factory, keeps its live connections in a list (held weakly), and at
// the end asks them to finish, waits a bounded time and stops the rest.
//
// A full descriptor table (EMFILE, ENFILE, ENOBUFS, ENOMEM) does not end accepting: the server
// logs it once per burst and accepts again after accept_backoff, so that it never spins a core
// on an accept that fails at once.  Any other accept error ends accepting for good.
//
// comm::tcp_server is the plain TCP server (the local UI server).  When it serves only this
// machine it also serves only this user: every other process on the machine can reach a
// loopback port, so an accepted connection whose other end belongs to another user (or to an
// owner the kernel cannot name) is closed before a byte of it is read; the WARNINGs about it are
// kept few (refusal_log.hpp).
//
// Thread-safety: accept completions run on the pool; shutdown() and stop() block the calling
// thread (up to the given seconds plus stopping) and must not run on the server's own pool.
// Call set_factory() once, after the server is held by a shared_ptr.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "applog/leak_detector.hpp"
#include "comm/connection.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/refusal_log.hpp"
#include "comm/service_pool.hpp"
#include "platform/shell.hpp"

namespace comm {

class server : public std::enable_shared_from_this<server>, private applog::leak_counted<server> {
 public:
  static constexpr std::chrono::milliseconds default_accept_backoff{100};

  virtual ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  virtual std::uint16_t local_port() = 0;
  virtual std::string local_address() = 0;

  // Starts accepting; with `connection_threads` > 0 every connection gets its own pool.
  void set_factory(unsigned connection_threads, connection::factory_type factory);
  // Closes the acceptor, asks every connection to end, waits up to `seconds` for the list to
  // empty, stops the rest.
  void shutdown(unsigned seconds);
  // shutdown(seconds), then joins the own pool's threads.
  void stop(unsigned seconds);

  const std::string& name() const { return m_name; }
  std::size_t connection_count() const { return m_connections.size(); }
  // How long to wait before accepting again after a resource shortage (tests shorten it).
  void set_accept_backoff(std::chrono::milliseconds backoff) { accept_backoff_ = backoff; }

 protected:
  server(service_pool pool, bool own_pool);

  // Create the next connection and start one asynchronous accept into it (completion:
  // handle_accept).  Does nothing once the acceptor is closed.
  virtual void start_accept() = 0;
  // Pending accepts complete with operation_canceled.
  virtual void close_acceptor() = 0;

  void handle_accept(const boost::system::error_code& error,
                     const std::shared_ptr<connection>& accepted);
  // A connection for the next accept, on the server's pool or on its own.
  template <class Connection>
  std::shared_ptr<Connection> next_connection() const {
    return m_connection_threads != 0 ? Connection::create(m_connection_threads)
                                     : Connection::create(m_pool);
  }

  unsigned connection_threads() const { return m_connection_threads; }

  std::string m_name;
  const service_pool m_pool;
  const bool m_own_pool;
  bool m_loopback_only = true;
  bool m_own_user_only = false;  // with m_loopback_only: the peer's process must be ours

 private:
  void accept_later();
  bool from_own_user(connection& accepted);

  connection::factory_type m_factory;
  unsigned m_connection_threads = 0;
  boostx::managed_ptr_list<connection> m_connections;
  std::atomic<bool> accept_failing_{false};
  std::mutex shutdown_mutex_;  // orders listing a connection against the shutdown walk
  bool shutting_down_ = false;
  std::chrono::milliseconds accept_backoff_{default_accept_backoff};
  refusal_log refusals_;
};

// A server that listens on one TCP acceptor: the TCP and TLS servers.
class acceptor_server : public server {
 public:
  ~acceptor_server() override;

  std::uint16_t local_port() override;
  std::string local_address() override;

 protected:
  // Listens on `address` and `port` (one the system picks when empty); named
  // `prefix` + "[" + port + "] ".  Throws boost::system::system_error when the port cannot be
  // bound.
  acceptor_server(service_pool pool, bool own_pool, const char* prefix,
                  const boost::asio::ip::address& address, std::optional<std::uint16_t> port);

  // One asynchronous accept into `next` (completion: handle_accept); nothing once closed.
  template <class Connection>
  void accept_into(const std::shared_ptr<Connection>& next) {
    std::lock_guard<std::mutex> lock(acceptor_mutex_);
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(next->socket(), [self = shared_from_this(), this,
                                            next](const boost::system::error_code& error) {
      if (!error) platform::close_on_exec(next->socket().native_handle());
      handle_accept(error, next);
    });
  }
  void close_acceptor() override;

 private:
  std::mutex acceptor_mutex_;  // the acceptor is used from the pool and from shutdown()
  boost::asio::ip::tcp::acceptor acceptor_;
};

class tcp_server final : public acceptor_server {
  struct passkey {};

 public:
  // Listens on `address` (the loopback address unless given) and `port` (one the system picks
  // when empty), with a pool of `threads`.  Throws boost::system::system_error when the port
  // cannot be bound.  Connections from other machines are dropped unless a port was given and
  // the address is not a loopback address.
  static std::shared_ptr<tcp_server> create(
      unsigned threads, std::optional<std::uint16_t> port,
      boost::asio::ip::address address = boost::asio::ip::address_v4::loopback());

  tcp_server(passkey, unsigned threads, std::optional<std::uint16_t> port,
             const boost::asio::ip::address& address);

 private:
  void start_accept() override;
};

}  // namespace comm
