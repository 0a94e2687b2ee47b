/*
 * Runs connections over TLS with OpenSSL and Boost.Asio, and builds the contexts that hold the
 * trusted CAs, the certificate and the key. Handshake, reads and writes of a connection all go
 * through its strand, because one SSL object must not be used by two threads at once. The results
 * go to the base class through its handle_ methods. The server hands its context to each
 * connection it accepts, while connect_client sets the expected host name before connecting.
 */
#include "comm/tls_connection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/continuation.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/protocol.hpp"

// The build's built-in CA, from the TD_EMBEDDED_CA_FILE setting (generated source).
extern const char* const td_embedded_ca_entries[];

namespace comm {
namespace {

// The one-line form of a certificate's subject, at most 511 characters.
std::string subject_line(X509* cert) {
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

// Searches the store linearly. The objects are borrowed, not owned, and entries that are not
// certificates, such as revocation lists, give a null X509 and are skipped.
bool store_holds(X509_STORE* store, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

}  // namespace

// The version-flexible method is narrowed to TLS 1.2 and later, by the options and by the minimum
// version. With verify_peer a client ends the handshake when the server's certificate does not
// verify. A server only requests a certificate: a client that sends none is still accepted, but
// one that sends a bad one is not.
std::shared_ptr<tls_context> make_tls_context(bool trust_embedded) {
  auto context = std::make_shared<tls_context>(tls_context::tls);
  context->set_options(tls_context::default_workarounds | tls_context::single_dh_use |
                       tls_context::no_sslv2 | tls_context::no_sslv3 | tls_context::no_tlsv1 |
                       tls_context::no_tlsv1_1 | tls_context::no_compression);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  if (trust_embedded) {
    const std::string pem = embedded_certificate_pem();
    // A build without a built-in CA yields an empty string, which must not reach the PEM parser.
    if (!pem.empty()) add_verify_certificate_pem(*context, pem);
  }
  return context;
}

// The store takes its own reference, so the caller keeps its certificate. A duplicate is treated
// as a failure like any other, and is found before OpenSSL is asked.
void add_verify_certificate(tls_context& context, const x509_certificate& cert) {
  TD_ASSERT(cert);
  SSL_CTX* ssl_ctx = context.native_handle();
  TD_ASSERT(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx);
  TD_ASSERT(store);
  // The store takes a second copy of a certificate quietly; an owner adding one twice has lost
  // track of what it trusts.
  if (store_holds(store, cert.get()) || X509_STORE_add_cert(store, cert.get()) != 1) {
    log_ssl_errors();
    // A string literal is never null, so the negation is always false and the assertion fires with
    // the text as its message.
    TD_ASSERT(!"X509_STORE_add_cert failed");
  }
}

void add_verify_certificate_pem(tls_context& context, const std::string& pem) {
  add_verify_certificate(context, x509_parse_pem(pem));
}

// Call this before use_rsa_private_key: OpenSSL compares a key with the certificate already loaded
// and refuses one that does not match. The context takes its own reference to the certificate.
void use_certificate(tls_context& context, const x509_certificate& cert) {
  TD_ASSERT(cert);
  SSL_CTX* ssl_ctx = context.native_handle();
  TD_ASSERT(ssl_ctx);
  if (SSL_CTX_use_certificate(ssl_ctx, cert.get()) != 1) {
    log_ssl_errors();
    TD_ASSERT(!"X509_CTX_use_certificate failed");
  }
}

// Goes through the general EVP_PKEY call, which is not limited to RSA keys. A mismatch with the
// loaded certificate fails here rather than at the first handshake.
void use_rsa_private_key(tls_context& context, const rsa_key& key) {
  TD_ASSERT(key);
  SSL_CTX* ssl_ctx = context.native_handle();
  TD_ASSERT(ssl_ctx);
  if (SSL_CTX_use_PrivateKey(ssl_ctx, key.get()) != 1) {
    log_ssl_errors();
    TD_ASSERT(!"X509_CTX_use_RSAPrivateKey failed");
  }
}

namespace detail {

// Builds a PEM text from a null-terminated array whose entries may be in any order. The first
// character of an entry only serves the sort and is dropped: "bXYZ\n" and "aABC\n" become "ABC\n"
// followed by "XYZ\n". An entry needs at least that one character, and must bring its own line
// feed because none is added. No entries give an empty string, not an empty certificate frame.
std::string pem_from_entries(const char* const* entries) {
  std::vector<std::string> lines;
  for (; *entries != nullptr; ++entries) lines.emplace_back(*entries);
  if (lines.empty()) return {};
  std::stable_sort(lines.begin(), lines.end());
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (const std::string& line : lines) pem.append(line, 1, std::string::npos);
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

}  // namespace detail

std::string embedded_certificate_pem() { return detail::pem_from_entries(td_embedded_ca_entries); }

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ssl_connection> ssl_connection::create(const service_pool& pool,
                                                       std::shared_ptr<tls_context> ctx) {
  return boostx::make_managed<ssl_connection>(passkey{}, pool, std::move(ctx));
}

std::shared_ptr<ssl_connection> ssl_connection::create_with_pool(unsigned threads,
                                                                 std::shared_ptr<tls_context> ctx) {
  return boostx::make_managed<ssl_connection>(passkey{}, threads, std::move(ctx));
}

// A null ctx is replaced by a new one from make_tls_context. The stream is built from *m_context,
// so the context has to be settled first.
ssl_connection::ssl_connection(passkey, const service_pool& pool, std::shared_ptr<tls_context> ctx)
    : connection(pool, false),
      m_context(ctx ? std::move(ctx) : make_tls_context()),
      strand_(io_service().get_executor()),
      stream_(lowest::args{io_service(), synced_byte_counter{&raw_counter()}}, *m_context) {}

ssl_connection::ssl_connection(passkey, unsigned threads, std::shared_ptr<tls_context> ctx)
    : connection(threads),
      m_context(ctx ? std::move(ctx) : make_tls_context()),
      strand_(io_service().get_executor()),
      stream_(lowest::args{io_service(), synced_byte_counter{&raw_counter()}}, *m_context) {}

ssl_connection::~ssl_connection() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

void ssl_connection::expect_host(const std::string& host) {
  SSL* ssl = stream_.native_handle();
  boost::system::error_code not_ip;
  // Parsed only to learn whether host is an address; the result itself is not used.
  boost::asio::ip::make_address(host, not_ip);
  bool ok;
  if (!not_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    log_ssl_errors();
    throw std::runtime_error("cannot check host name " + host);
  }
}

// SSL_get1_peer_certificate adds a reference, which X509_free gives back through the returned
// pointer. The certificate may therefore outlive the connection. Null when the peer presented
// none.
x509_certificate ssl_connection::peer_certificate() {
  SSL* ssl = stream_.native_handle();
  if (ssl == nullptr) return nullptr;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return nullptr;
  return x509_certificate(cert, X509_free);
}

void ssl_connection::set_keep_alive(bool on) {
  socket().set_option(boost::asio::socket_base::keep_alive(on));
}

bool ssl_connection::transport_compressed() const {
  // native_handle() is not const; the cast is only there to read from it.
  SSL* ssl = const_cast<ssl_connection*>(this)->stream_.native_handle();
  return ssl != nullptr && SSL_get_current_compression(ssl) != nullptr;
}

// Derives 20 bytes that both ends of the session can compute for the same name, without sending
// them. Returns an empty value before the handshake is finished, or when OpenSSL cannot supply the
// key material.
stdx::binary ssl_connection::named_secret(const std::string& name) {
  SSL* ssl = stream_.native_handle();
  if (ssl == nullptr || !SSL_is_init_finished(ssl)) return {};
  static constexpr char label[] = "named_secret";
  unsigned char out[SHA_DIGEST_LENGTH];
  if (SSL_version(ssl) >= TLS1_3_VERSION) {
    // TLS 1.3 keeps no master key both ends could digest; the exporter gives them the same
    // bytes for the same label and name, bound to this session.  The registration server
    // accepts this form on such sessions only.
    if (SSL_export_keying_material(ssl, out, sizeof out, label, sizeof label - 1,
                                   reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                                   1) != 1) {
      log_ssl_errors();
      return {};
    }
    return stdx::binary(out, sizeof out);
  }
  // For TLS 1.2 the value is SHA-1 over "named_secret:", the master key and the name, in that
  // order. Both ends must feed exactly these bytes, which is why the prefix goes in without its
  // terminating zero.
  const SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr) return {};
  unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
  const std::size_t master_size = SSL_SESSION_get_master_key(session, master, sizeof master);
  if (master_size == 0) return {};
  static constexpr char prefix[] = "named_secret:";
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                       EVP_MD_CTX_free);
  unsigned int size = 0;
  // EVP_MD_CTX_new may return null, so the context is tested first; the chain stops at the first
  // step that fails.
  const bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(digest.get(), prefix, sizeof prefix - 1) == 1 &&
                  EVP_DigestUpdate(digest.get(), master, master_size) == 1 &&
                  EVP_DigestUpdate(digest.get(), name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(digest.get(), out, &size) == 1;
  // Wiped before the result is examined, so that the master key leaves the stack on failure as
  // well.
  OPENSSL_cleanse(master, sizeof master);
  if (!ok || size != sizeof out) return {};
  return stdx::binary(out, sizeof out);
}

void ssl_connection::async_connect(resolver_iterator it) {
  connect_socket(socket(), it);
}

void ssl_connection::update_endpoints(const scoped_lock& lock) {
  store_endpoint(lock, true, socket().local_endpoint());
  store_endpoint(lock, false, socket().remote_endpoint());
}

void ssl_connection::async_handshake(int side) {
  // A reply goes out as several TLS records; with Nagle's rule its last small segment would wait
  // for the peer's delayed acknowledgement on every call.
  boost::system::error_code ignored;
  socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // The handlers below own this pointer, which keeps the connection and its stream alive until the
  // handshake completes.
  auto self = std::static_pointer_cast<ssl_connection>(shared_from_this());
  // dispatch runs the function at once when the caller is already on the strand and queues it
  // otherwise. The completion is bound to the same strand.
  boost::asio::dispatch(strand_, [self, side] {
    self->stream_.async_handshake(
        side == client_side ? boost::asio::ssl::stream_base::client
                            : boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(self->strand_,
                                   [self, side](const boost::system::error_code& error) {
                                     self->handle_ssl_handshake(error, side);
                                   }));
  });
}

// Logs what was negotiated, then passes the outcome to handle_handshake in either case. After an
// error the details are skipped, since there may be no session to describe.
void ssl_connection::handle_ssl_handshake(const boost::system::error_code& error, int side) {
  SSL* ssl = stream_.native_handle();
  if (!error && ssl != nullptr) {
    // The get0 call lends the certificate without adding a reference, so it must not be freed
    // here.
    if (X509* peer = SSL_get0_peer_certificate(ssl)) {
      const long result = SSL_get_verify_result(ssl);
      if (result != X509_V_OK) {
        TD_LOG(applog::WARNING) << name() << "ssl peer certificate verify result: " << result
                                << " (FAILED)";
      } else {
        TD_LOG(applog::INFO) << name() << "ssl peer certificate verify result: 0";
      }
      TD_LOG(applog::INFO) << name() << "ssl peer certificate subject: " << subject_line(peer);
    } else {
      TD_LOG(applog::INFO) << name() << "ssl no peer certificate";
    }
    TD_LOG(applog::INFO) << name() << "ssl version: " << SSL_version(ssl);
    if (SSL_SESSION* session = SSL_get_session(ssl)) {
      TD_LOG(applog::DEBUG) << name()
                            << "ssl version: " << SSL_SESSION_get_protocol_version(session);
      // The printed value is inverted to suit the wording: a resumable session logs 0, any other
      // logs 1.
      TD_LOG(applog::INFO) << name()
                           << "ssl not resumable: " << (SSL_SESSION_is_resumable(session) ? 0 : 1);
      TD_LOG(applog::INFO) << name()
                           << "ssl compression method: " << SSL_SESSION_get_compress_id(session);
    }
  }
  handle_handshake(error, side);
}

void ssl_connection::async_write(const batch& b, writer w) {
  auto held = std::make_shared<batch>(b);  // keeps the bytes alive until the completion
  auto self = std::static_pointer_cast<ssl_connection>(shared_from_this());
  // A record the socket takes at once completes on this worker once it has returned, rather
  // than on one woken for it, when this thread returns to the pool right after.
  const bool continues = write_continues();
  // Mutable, so that the writer can be moved on into the completion handler instead of being
  // copied.
  boost::asio::dispatch(strand_, [self, held, continues, w = std::move(w)]() mutable {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(held->size());
    for (const stdx::binary& chunk : *held) {
      if (chunk.size() != 0) buffers.emplace_back(chunk.data(), chunk.size());
    }
    boost::asio::async_write(
        self->stream_, buffers,
        bind_continuing(
            self->strand_, continues,
            [self, held, w = std::move(w)](const boost::system::error_code& error, std::size_t) {
              self->handle_write_done(error, w);
            }));
  });
}

// The handler holds buf until the read completes. The raw pointer is taken before the dispatch, so
// the string must not be resized or reassigned in between.
void ssl_connection::async_read_some(const std::shared_ptr<std::string>& buf) {
  char* raw_buf = buf->data();
  TD_ASSERT(raw_buf == buf->data());
  auto self = std::static_pointer_cast<ssl_connection>(shared_from_this());
  boost::asio::dispatch(strand_, [self, buf, raw_buf] {
    // Every read starts at the end of a handler (the handshake's, or the previous read's): bytes
    // the stream already holds, the rest of a record, are handed on by the same worker.
    self->stream_.async_read_some(
        boost::asio::buffer(raw_buf, buf->size()),
        bind_continuing(
            self->strand_, true,
            [self, buf](const boost::system::error_code& error, std::size_t bytes_transferred) {
              self->handle_read_some(error, buf, bytes_transferred);
            }));
  });
}

// Writes a single line when verification succeeded, and adds version and subject only when it
// failed. OpenSSL also reports X509_V_OK when the peer sent no certificate, so that line alone
// does not show that there was one.
void ssl_connection::log_peer() {
  SSL* ssl = stream_.native_handle();
  if (ssl == nullptr) return;
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) {
    TD_LOG(applog::INFO) << name() << "ssl peer certificate verify result: 0";
    return;
  }
  TD_LOG(applog::WARNING) << name() << "ssl peer certificate verify result: " << result
                          << " (FAILED)";
  TD_LOG(applog::INFO) << name() << "ssl version: " << SSL_version(ssl);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    TD_LOG(applog::INFO) << name() << "ssl peer certificate subject: " << subject_line(peer);
  } else {
    TD_LOG(applog::INFO) << name() << "ssl no peer certificate";
  }
}

// The peer is logged even if the socket is no longer open. An open socket is cancelled, which ends
// pending operations with an error, and shut down; the descriptor itself is released in the
// destructor.
void ssl_connection::close_socket() {
  TD_LOG(applog::DEBUG) << name() << "socket shutdown";
  log_peer();
  boost::asio::ip::tcp::socket& s = socket();
  if (s.is_open()) {
    // No close notification: the peer sees the TCP stream end.
    boost::system::error_code ignored;
    s.cancel(ignored);
    s.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  }
  TD_LOG(applog::DEBUG) << name() << "socket shutdown complete";
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ssl_server> ssl_server::create(const service_pool& pool, bool loopback_only,
                                               std::shared_ptr<tls_context> ctx,
                                               std::optional<std::uint16_t> port,
                                               boost::asio::ip::address address) {
  return std::make_shared<ssl_server>(passkey{}, pool, loopback_only, std::move(ctx), port,
                                      address);
}

ssl_server::ssl_server(passkey, const service_pool& pool, bool loopback_only,
                       std::shared_ptr<tls_context> ctx, std::optional<std::uint16_t> port,
                       const boost::asio::ip::address& address)
    : acceptor_server(pool, false, "SSL_SERVER", address, port), m_context(std::move(ctx)) {
  m_loopback_only = loopback_only;
}

// A non-zero connection_threads() gives each accepted connection a pool of its own, while zero
// puts it on the server's pool. If m_context is null, each connection makes its own context.
void ssl_server::start_accept() {
  accept_into(connection_threads() != 0
                  ? ssl_connection::create_with_pool(connection_threads(), m_context)
                  : ssl_connection::create(m_pool, m_context));
}

// ---------------------------------------------------------------------------------------------

void connect_client(connection& c, int kind, const std::shared_ptr<message_processor>& processor,
                    const std::string& host, const std::string& service, bool check_host) {
  // The connection must already be owned by a shared pointer, or shared_from_this throws.
  std::shared_ptr<connection> self = c.shared_from_this();
  connect_client(c, create_protocol(kind, self, processor, c.make_strand(), true), host, service,
                 check_host);
}

void connect_client(connection& c, std::shared_ptr<protocol> p, const std::string& host,
                    const std::string& service, bool check_host) {
  // Set before connect so that the name is in place when the handshake starts. If expect_host
  // throws, no connection is attempted. For a connection that is not TLS the cast gives null and
  // check_host has no effect, as there is no certificate to compare.
  if (check_host) {
    if (auto* tls = dynamic_cast<ssl_connection*>(&c)) tls->expect_host(host);
  }
  c.connect(std::move(p), host, service);
}

}  // namespace comm
