// comm::udp_finder: finding another engine of the same user on the local network.
//
// The engine that wants to be found creates a finder: a UDP socket on a port the system picks
// and a random 12-character key, both published to its peers through the relay.  A searcher
// that holds the key broadcasts one 16-byte AES-128 block (ECB, no padding, key = MD5 of the key
// text) holding an 8-byte nonce and eight zero bytes; the finder answers with the nonce, four
// zero bytes and its TLS port (big-endian), encrypted the same way.  The searcher then connects
// to the sender's address at that port; trust comes from the verified TLS connection, the
// datagrams only tell where to look.  The format is fixed: other engines speak it.
//
// Every datagram is checked before use (length, zero bytes, nonce, port range); anything else is
// logged at INFO and dropped unanswered.  A datagram longer than the receive buffer arrives cut
// and fails the length check; "message too long" and "connection refused" errors are logged and
// receiving goes on.  Only cancellation or a closed socket ends a receive loop.
//
// Thread-safety: a finder and each search use their socket (and timer) on one strand only;
// stop() and the token's destruction post their work there.  The search callback is called
// exactly once, on a pool thread, and must not block it.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comm/service_pool.hpp"

namespace comm {

// One 16-byte AES-128 block.
using aes_block = std::array<unsigned char, 16>;

// Encrypts (or decrypts) one block with AES-128 under `key`, no mode or padding; false when the
// cipher cannot be set up.
bool aes_block_crypt(const aes_block& key, const aes_block& in, aes_block& out, bool encrypt);

// Where a search is sent and how long it waits.  Tests use 127.0.0.1 and a short time-out.
struct udp_search_settings {
  boost::asio::ip::address_v4 destination = boost::asio::ip::address_v4::broadcast();
  std::chrono::milliseconds timeout{5000};
};

class udp_finder : public std::enable_shared_from_this<udp_finder> {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;
  using callback = std::function<void(std::optional<endpoint>)>;

  using search_settings = udp_search_settings;

  class client_state;
  // Holding it keeps the search running; dropping it ends the search (empty result).
  class cancel_token {
   public:
    explicit cancel_token(std::shared_ptr<client_state> s) : state_(std::move(s)) {}
    ~cancel_token();
    cancel_token(const cancel_token&) = delete;
    cancel_token& operator=(const cancel_token&) = delete;

   private:
    std::shared_ptr<client_state> state_;
  };

  // A finder answering with `answer` (the TLS server's port), receiving on `pool`.  Throws
  // std::runtime_error "udp_finder: key generation failed", or boost::system::system_error.
  static std::shared_ptr<udp_finder> create(std::uint16_t answer, const service_pool& pool);
  ~udp_finder();

  // The bound port (host order); throws boost::system::system_error.
  std::uint16_t local_port() const;
  const std::string& key() const { return key_; }
  // Ends the receive loop and closes the socket (on the finder's strand).
  void stop();

  // One search for the finder holding `key` at `port`.  `done` is called once on a pool thread:
  // with the finder's address and TLS port, or empty on time-out, failure or cancellation.
  // Throws (and never calls `done`) when the nonce, cipher, socket or send fails.
  static std::shared_ptr<cancel_token> find(const service_pool& pool, const std::string& key,
                                            int port, callback done,
                                            const search_settings& settings = {});

  // The 12 key characters from 12 random bytes (low 6 bits each, base64 alphabet).
  static std::string make_key(const unsigned char* random12);
  static aes_block aes_key_of(const std::string& key);

  udp_finder(const service_pool& pool, std::uint16_t answer, std::string key);

  // Pending receives (the buffer and the sender), used by the receive helper.
  struct receive_state;
  void handle_receive(const std::shared_ptr<receive_state>& r,
                      const boost::system::error_code& error, std::size_t bytes);

 private:
  void start_receive();

  std::shared_ptr<service_pool::strand> strand_;
  std::uint32_t answer_;
  std::string key_;
  aes_block aes_key_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace comm
