// TLS transport: comm::ssl_connection (a comm::connection over an SSL stream whose lowest layer
// counts the encrypted bytes), comm::ssl_server (its acceptor), the functions that configure a
// TLS context, comm::connect_client (how every outgoing conversation starts, over TCP or TLS)
// and the engine's built-in CA certificate.
//
// Rules every context made here follows: TLS 1.2 at least, no compression, and the peer's
// certificate verified against the trusted CAs (the built-in one, when the build has one, and
// whatever the owner adds).  A server context asks clients for a certificate and verifies the
// one it gets; a client without one is still served unless the owner requires it
// (verify_fail_if_no_peer_cert).  connect_client also checks that the server's certificate names
// the host it was asked to reach.
//
// Thread-safety: a context is configured before the first connection uses it and is read-only
// afterwards.  All operations on one SSL stream run on the connection's own strand (the base
// connection runs its completions on any pool thread, and OpenSSL's per-connection state
// must not be used by two threads at once).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "comm/connection.hpp"
#include "comm/server.hpp"

namespace comm {

class message_processor;

using tls_context = boost::asio::ssl::context;

// A context with the engine's rules (see above), trusting the built-in CA when the build has
// one and `trust_embedded` is set.  Peer verification is on.
std::shared_ptr<tls_context> make_tls_context(bool trust_embedded = true);

// Adds a trusted CA.  Asserts "cert", "ssl_ctx", "store", and "!\"X509_STORE_add_cert
// failed\"" (also when the store already holds the certificate).
void add_verify_certificate(tls_context& context, const x509_certificate& cert);
// The first certificate of `pem`; text that holds none ends in the "cert" assertion.
void add_verify_certificate_pem(tls_context& context, const std::string& pem);
// The certificate this side presents.  Asserts "cert", "ssl_ctx", "!\"X509_CTX_use_certificate
// failed\"".
void use_certificate(tls_context& context, const x509_certificate& cert);
// The private key of that certificate.  Asserts "key", "ssl_ctx", "!\"X509_CTX_use_RSAPrivateKey
// failed\"" (also when it does not match the certificate already set).
void use_rsa_private_key(tls_context& context, const rsa_key& key);

// The engine's built-in CA certificate as PEM text; empty when the build has none (the
// TD_EMBEDDED_CA_FILE setting).
std::string embedded_certificate_pem();

namespace detail {

// The PEM text of a certificate stored as shuffled entries, each a sort character followed by
// one base64 line (line feed included); the table ends with a null pointer.
std::string pem_from_entries(const char* const* entries);

// A TCP socket that counts the bytes of every completed read and write; the lowest layer of an
// SSL stream.  Counter has add_in(n) and add_out(n).
template <class Counter>
class byte_counted_socket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type;

  struct args {
    boost::asio::io_context& io;
    Counter counter;
  };
  explicit byte_counted_socket(args a) : socket_(a.io), counter_(a.counter) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, counted(true, std::forward<Handler>(handler)));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, counted(false, std::forward<Handler>(handler)));
  }

 private:
  // Counts the bytes, then completes `h` on `h`'s executor.  A binder of its own rather than
  // bind_executor, which hides from asio whether the operation continues the handler that
  // started it: the SSL stream's own next steps say so, and such a completion is queued on the
  // worker that runs them instead of waking another.
  template <class Handler>
  struct counted_handler {
    using executor_type = boost::asio::associated_executor_t<Handler, socket_type::executor_type>;
    Counter counter;
    bool in;
    executor_type executor;
    Handler h;
    executor_type get_executor() const noexcept { return executor; }
    void operator()(const boost::system::error_code& error, std::size_t n) {
      if (!error) in ? counter.add_in(n) : counter.add_out(n);
      h(error, n);
    }
    friend bool asio_handler_is_continuation(counted_handler* self) {
      return boost_asio_handler_cont_helpers::is_continuation(self->h);
    }
  };

  template <class Handler>
  auto counted(bool in, Handler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
    return counted_handler<std::decay_t<Handler>>{counter_, in, executor,
                                                  std::forward<Handler>(handler)};
  }

  socket_type socket_;
  Counter counter_;
};

}  // namespace detail

class ssl_connection final : public connection {
  struct passkey {};

 public:
  // On `pool`, shared with others.  A null `ctx` gets a fresh make_tls_context().
  static std::shared_ptr<ssl_connection> create(const service_pool& pool,
                                                std::shared_ptr<tls_context> ctx);
  // On an own "COMM" pool of `threads` workers, joined when the connection stops.
  static std::shared_ptr<ssl_connection> create_with_pool(unsigned threads,
                                                          std::shared_ptr<tls_context> ctx);

  ssl_connection(passkey, const service_pool& pool, std::shared_ptr<tls_context> ctx);
  ssl_connection(passkey, unsigned threads, std::shared_ptr<tls_context> ctx);
  ~ssl_connection() override;

  // The socket a server accepts into.
  boost::asio::ip::tcp::socket& socket() { return stream_.lowest_layer(); }
  // Client side, before connecting: the server's certificate must name `host` (a DNS name or an
  // IP address); a DNS name also goes out as the server name.  Throws std::runtime_error when
  // OpenSSL refuses the name.
  void expect_host(const std::string& host);

  x509_certificate peer_certificate() override;
  void set_keep_alive(bool on) override;
  bool transport_compressed() const override;
  // 20 bytes both ends derive alike from the session's keying material, the name as context;
  // null before the handshake has completed.
  stdx::binary named_secret(const std::string& name) override;

 private:
  struct synced_byte_counter {
    counter_pair* pair;
    void add_in(std::size_t n) { pair->add_in(n); }
    void add_out(std::size_t n) { pair->add_out(n); }
  };
  using lowest = detail::byte_counted_socket<synced_byte_counter>;

  void async_connect(resolver_iterator it) override;
  void update_endpoints(const scoped_lock& lock) override;
  void async_handshake(int side) override;
  void async_write(const batch& b, writer w) override;
  void async_read_some(const std::shared_ptr<std::string>& buf) override;
  void close_socket() override;

  void handle_ssl_handshake(const boost::system::error_code& error, int side);
  // The verification result, version and peer lines of the handshake and close logs.
  void log_peer();

  std::shared_ptr<tls_context> m_context;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ssl::stream<lowest> stream_;
};

class ssl_server final : public acceptor_server {
  struct passkey {};

 public:
  // Listens on `address` (all IPv4 addresses unless given) and `port` (one the system picks
  // when empty) on `pool`, whose threads it does not own; every accepted connection uses `ctx`.
  // With `loopback_only`, peers from other machines are dropped.  Throws
  // boost::system::system_error when the port cannot be bound.
  static std::shared_ptr<ssl_server> create(
      const service_pool& pool, bool loopback_only, std::shared_ptr<tls_context> ctx,
      std::optional<std::uint16_t> port,
      boost::asio::ip::address address = boost::asio::ip::address_v4::any());

  ssl_server(passkey, const service_pool& pool, bool loopback_only,
             std::shared_ptr<tls_context> ctx, std::optional<std::uint16_t> port,
             const boost::asio::ip::address& address);

 private:
  void start_accept() override;

  std::shared_ptr<tls_context> m_context;
};

// Starts an outgoing conversation: binds a protocol of `kind` (1 HTTP, 2 JSON, 3 AMF3) with
// `processor` to `c` and starts resolving and connecting to host:service.  On a TLS connection
// with `check_host`, the server's certificate must name `host`.  An unknown kind throws
// std::logic_error "unknown protocol" before anything starts.  The outcome reaches the
// processor through the protocol.
void connect_client(connection& c, int kind, const std::shared_ptr<message_processor>& processor,
                    const std::string& host, const std::string& service, bool check_host = true);
// The same with a protocol already made (and bound to its processor) for `c`.
void connect_client(connection& c, std::shared_ptr<protocol> p, const std::string& host,
                    const std::string& service, bool check_host = true);

}  // namespace comm
