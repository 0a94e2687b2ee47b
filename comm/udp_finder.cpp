/*
 * Runs both ends of the datagram exchange as chains of single receives. Each end posts its first
 * receive to its strand; receive_on completes it in handle_receive, which either starts the next
 * receive or ends the chain. The finder goes on until its socket is closed, while a client_state
 * ends at a valid reply, the time-out or cancel(), and reports through finish. Both handle_receive
 * methods rely on the same byte layout, so they must change together.
 */
#include "comm/udp_finder.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <stdexcept>

#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "platform/shell.hpp"

namespace comm {

namespace {

using boost::asio::ip::udp;
constexpr std::size_t finder_receive_size = 512;

// Cancellation or a closed socket: the only errors that end a receive loop.
bool aborted(const boost::system::error_code& e) {
  return e == boost::asio::error::operation_aborted || e == boost::asio::error::bad_descriptor;
}

// The first 16 received bytes, decrypted.
bool decrypt_received(const aes_block& key, const std::string& buffer, aes_block& plain) {
  aes_block in{};
  std::memcpy(in.data(), buffer.data(), in.size());
  return aes_block_crypt(key, in, plain, false);
}

void random_or_throw(unsigned char* out, int n, const char* what) {
  if (RAND_bytes(out, n) != 1) throw std::runtime_error(what);
}

}  // namespace

bool aes_block_crypt(const aes_block& key, const aes_block& in, aes_block& out, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  // With padding on, encrypting would append a second 16-byte block past the end of `out`, and
  // decrypting would hold the block back for a padding check. With it off, the update yields all
  // 16 bytes and the final step adds none, so n + tail is 16.
  return ctx &&
         EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                           encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1 && n + tail == 16;
}

std::string udp_finder::make_key(const unsigned char* random12) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key(12, ' ');
  // The mask leaves 0 to 63, an index into the 64 characters: 0x41 gives 1, hence 'B'. As 256 is a
  // multiple of 64, random bytes make each character equally likely.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = alphabet[random12[i] & 0x3f];
  return key;
}

aes_block udp_finder::aes_key_of(const std::string& key) {
  const std::string digest = md5_text(key.data(), key.size());
  aes_block k{};
  std::memcpy(k.data(), digest.data(), k.size());
  return k;
}

// One pending receive: the buffer and the sender, kept alive by the handler.
struct udp_finder::receive_state {
  std::string buffer = std::string(finder_receive_size, '\0');
  udp::endpoint sender;
};

namespace {
// One receive on `socket` into a fresh buffer, completed on `strand` by `owner->handle_receive`.
template <class Owner>
void receive_on(udp::socket& socket, service_pool::strand& strand, std::shared_ptr<Owner> owner) {
  // The handler's copy of `r` keeps the buffer and sender valid until the receive completes, and
  // the owner it holds keeps the socket alive.
  auto r = std::make_shared<udp_finder::receive_state>();
  socket.async_receive_from(
      boost::asio::buffer(r->buffer), r->sender,
      boost::asio::bind_executor(
          strand, [owner = std::move(owner), r](const boost::system::error_code& e, std::size_t n) {
            owner->handle_receive(r, e, n);
          }));
}
}  // namespace

// Members initialise in declaration order, so strand_ must precede socket_, which takes its
// context, and key_ must precede aes_key_. The AES key is derived from the member because the
// parameter has been moved from by then.
udp_finder::udp_finder(const service_pool& pool, std::uint16_t answer, std::string key)
    : strand_(pool.make_strand()),
      answer_(answer),
      key_(std::move(key)),
      aes_key_(aes_key_of(key_)),
      socket_(strand_->context(), udp::endpoint(udp::v4(), 0)) {
  platform::close_on_exec(socket_.native_handle());
}

udp_finder::~udp_finder() { TD_LOG(applog::DEBUG) << "udp_finder: destructed"; }

std::shared_ptr<udp_finder> udp_finder::create(std::uint16_t answer, const service_pool& pool) {
  unsigned char random[12];
  random_or_throw(random, sizeof random, "udp_finder: key generation failed");
  auto finder = std::make_shared<udp_finder>(pool, answer, make_key(random));
  // The loop cannot start in the constructor: start_receive needs shared_from_this, which works
  // only once a shared_ptr owns the object. The pending receive then holds a reference too, so
  // dropping the returned pointer does not end the finder; stop() does.
  boost::asio::post(*finder->strand_, [finder] { finder->start_receive(); });
  return finder;
}

std::uint16_t udp_finder::local_port() const { return socket_.local_endpoint().port(); }

void udp_finder::stop() {
  boost::asio::post(*strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
    self->socket_.close(ignored);
  });
}

void udp_finder::start_receive() {
  // A receive that had already completed when stop() closed the socket still runs its handler and
  // may come back here; the test ends the loop then.
  if (socket_.is_open()) receive_on(socket_, *strand_, shared_from_this());
}

void udp_finder::handle_receive(const std::shared_ptr<receive_state>& r,
                                const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    if (aborted(error)) return;
    // One datagram's error (an ICMP answer to an earlier send, a datagram that did not fit):
    // the socket is still good.
    TD_LOG(applog::WARNING) << "udp_finder: (receive) " << error.message();
    return start_receive();
  }
  if (bytes != 16) {
    TD_LOG(applog::INFO) << "udp_finder: ignore packet of size " << bytes << " bytes from "
                         << r->sender;
    return start_receive();
  }
  aes_block plain{};
  if (!decrypt_received(aes_key_, r->buffer, plain)) {
    TD_LOG(applog::ERROR) << "udp_finder: failed to set aes key";
    return start_receive();
  }
  // The zero bytes also show that the sender used this key: under another key the block decrypts
  // to noise, where eight zeros have a chance of about 1 in 2^64.
  for (std::size_t i = 8; i < 16; ++i) {
    if (plain[i] != 0) {
      TD_LOG(applog::INFO) << "udp_finder: ignoring invalid packet from " << r->sender;
      return start_receive();
    }
  }
  // Bytes 0 to 11 keep the nonce and four zeros. The port follows, most significant byte first:
  // 4433 is 0x1151, written as 00 00 11 51.
  for (int i = 0; i < 4; ++i) plain[12 + i] = (answer_ >> (24 - 8 * i)) & 0xff;
  aes_block out{};
  if (!aes_block_crypt(aes_key_, plain, out, true)) {
    TD_LOG(applog::ERROR) << "udp_finder: failed to set aes key";
    return start_receive();
  }
  TD_LOG(applog::INFO) << "udp_finder: sending reply to " << r->sender;
  boost::system::error_code send_error;
  socket_.send_to(boost::asio::buffer(out), r->sender, 0, send_error);
  if (send_error) TD_LOG(applog::WARNING) << "udp_finder: (send) " << send_error.message();
  start_receive();
}

// One search: its socket and timer are used on its strand only.
class udp_finder::client_state : public std::enable_shared_from_this<client_state> {
 public:
  client_state(const service_pool& pool, const std::string& key, callback done)
      : strand_(pool.make_strand()),
        aes_key_(aes_key_of(key)),
        done_(std::move(done)),
        socket_(strand_->context(), udp::endpoint(udp::v4(), 0)),
        timer_(strand_->context()) {
    platform::close_on_exec(socket_.native_handle());
    socket_.set_option(boost::asio::socket_base::broadcast(true));
    // Only the first 8 bytes are filled; the other 8 keep the zeros of the member's initialiser,
    // which the finder checks for.
    random_or_throw(plain_.data(), 8, "udp_finder: nonce generation failed");
    if (!aes_block_crypt(aes_key_, plain_, request_, true)) {
      throw std::runtime_error("udp_finder: failed to initialize AES");
    }
  }
  ~client_state() { TD_LOG(applog::DEBUG) << "udp_finder: client_state destructed"; }

  // Sends the request (throws on failure), then receives and arms the timer on the strand.
  void start(const udp::endpoint& destination, std::chrono::milliseconds timeout) {
    // The socket is already bound, so a reply that arrives before the posted receive starts waits
    // in the system's buffer.
    socket_.send_to(boost::asio::buffer(request_), destination);
    boost::asio::post(*strand_, [self = shared_from_this(), timeout] {
      // The receive starts before the timer so that the expiry finds one to cancel.
      self->start_receive();
      self->timer_.expires_after(timeout);
      self->timer_.async_wait(boost::asio::bind_executor(
          *self->strand_, [self](const boost::system::error_code& e) { self->on_timer(e); }));
    });
  }

  void cancel() {
    boost::asio::post(*strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->timer_.cancel();
      self->socket_.cancel(ignored);
      self->socket_.close(ignored);
      // A search cancelled before its receive started still owes its caller the answer.
      self->finish(std::nullopt);
    });
  }

 private:
  void start_receive() {
    if (!socket_.is_open()) return finish(std::nullopt);
    receive_on(socket_, *strand_, shared_from_this());
  }

  void on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      TD_LOG(applog::WARNING) << "udp_finder: (timer) " << error.message();
      return;
    }
    boost::system::error_code ignored;
    // Cancelling the pending receive completes it with operation_aborted, and handle_receive then
    // reports the empty result.
    socket_.cancel(ignored);
  }

  void finish(std::optional<udp::endpoint> result) {
    // done_ doubles as the mark of a search still running. It is emptied before the call, so a
    // second finish, such as from cancel() after a reply, does nothing.
    if (!done_) return;
    callback done = std::move(done_);
    done_ = nullptr;
    done(std::move(result));
  }

 public:
  void handle_receive(const std::shared_ptr<receive_state>& r,
                      const boost::system::error_code& error, std::size_t bytes) {
    // cancel() finishes first and leaves its aborted receive to complete here, where nothing more
    // is to be done.
    if (!done_) {
      TD_LOG(applog::INFO) << "udp_finder: (client) done";
      return;
    }
    if (error) {
      TD_LOG(applog::WARNING) << "udp_finder: (client receive) " << error.message();
      if (aborted(error)) return finish(std::nullopt);
      return start_receive();
    }
    if (bytes != 16) {
      TD_LOG(applog::INFO) << "udp_finder: ignore reply of size " << bytes << " bytes from "
                           << r->sender;
      return start_receive();
    }
    aes_block plain{};
    if (!decrypt_received(aes_key_, r->buffer, plain)) {
      TD_LOG(applog::ERROR) << "udp_finder: failed to set aes key";
      return finish(std::nullopt);
    }
    std::uint32_t port = 0;
    // All 32 bits are read so that 70000 is rejected below; cut to 16 bits it would pass as 4464.
    for (int i = 12; i < 16; ++i) port = (port << 8) | plain[i];
    // The 12 bytes compared are the nonce and the four zeros after it. A request echoed back
    // unchanged matches them but carries port 0, so it is dropped too.
    if (std::memcmp(plain.data(), plain_.data(), 12) != 0 || port == 0 || port > 65535) {
      TD_LOG(applog::INFO) << "udp_finder: ignore invalid reply from " << r->sender;
      return start_receive();
    }
    finish(udp::endpoint(r->sender.address(), static_cast<std::uint16_t>(port)));
  }

 private:
  std::shared_ptr<service_pool::strand> strand_;
  aes_block aes_key_;
  callback done_;
  aes_block plain_{};
  aes_block request_{};
  udp::socket socket_;
  boost::asio::steady_timer timer_;
};

udp_finder::cancel_token::~cancel_token() {
  // Posting the cancellation can throw, and an exception leaving a destructor would end the
  // program.
  try {
    state_->cancel();
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "udp_finder: " << e.what();
  }
}

std::shared_ptr<udp_finder::cancel_token> udp_finder::find(const service_pool& pool,
                                                           const std::string& key, int port,
                                                           callback done,
                                                           const search_settings& settings) {
  auto state = std::make_shared<client_state>(pool, key, std::move(done));
  state->start(udp::endpoint(settings.destination, static_cast<std::uint16_t>(port)),
               settings.timeout);
  return std::make_shared<cancel_token>(state);
}

}  // namespace comm
