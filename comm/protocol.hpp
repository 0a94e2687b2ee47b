// comm::protocol: the wire protocol of one connection, between the byte stream (comm::connection)
// and the conversation that consumes its messages (comm::message_processor).
//
// A server-side connection picks the protocol kind from its first received bytes
// (detect_protocol), asks its server's factory for a message processor, and binds the two with
// create_protocol.  Received chunks are decoded one at a time on the protocol's strand
// (process_input); a chunk whose decoding throws marks the protocol failed, closes the connection
// once its queued writes are out, and every later chunk is discarded.
//
// Ownership: the connection holds its protocol strongly until it shuts down; the protocol holds
// its processor strongly and its connection weakly; the processor holds the protocol weakly.
//
// The concrete protocols register a maker per kind (register_protocol_maker) so that this layer
// never depends on them.
//
// Thread-safety: process_input, close, interrupt, notify_connected and disconnected may be called
// from any thread; receive() is only ever called on the strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "applog/leak_detector.hpp"
#include "applog/logger.hpp"
#include "comm/locked.hpp"
#include "comm/service_pool.hpp"
#include "json/typed_pushers.hpp"
#include "json/value.hpp"
#include "json/value_pusher.hpp"
#include "stdext/binary.hpp"

namespace comm {

class call_context;
class connection;
class protocol;

// The engine's identification text, sent as "idString" in the answer to "version"; set once at
// start-up (defaults to the HTTP user agent).
void set_engine_id_string(std::string text);
std::string engine_id_string();

// The receiving side of a protocol: the conversation.  Its hooks run without any lock of the
// connection or protocol held.
class message_processor {
 public:
  virtual ~message_processor() = default;
  // Called once by create_protocol with the new protocol (keep it weakly).
  virtual void set_protocol(const std::shared_ptr<protocol>& p) = 0;
  // The stream is up and the protocol in place.
  virtual void connected() {}
  // The server asks the conversation to end itself.
  virtual void interrupt() {}
  // The connection has shut down (called once).
  virtual void connection_shutdown() {}
  // A call has begun: its arguments arrive through `args`; answer through `context`.
  virtual void call_arrived(const std::string& method, const json::object_pusher& args,
                            const call_context& context) = 0;
  // A binary call has begun.  By default answered with comm::malformed_call.
  virtual void binary_call_arrived(const stdx::binary& key, const json::binary_pusher& payload,
                                   const call_context& context);
  // A notification has begun: its value arrives through `data`.
  virtual void notification_arrived(const std::string& name, const json::value_pusher& data) = 0;
};

class protocol : private applog::leak_counted<protocol> {
 public:
  enum kind_type { UNKNOWN = 0, HTTP = 1, JSON = 2, AMF3 = 3 };

  virtual ~protocol();
  protocol(const protocol&) = delete;
  protocol& operator=(const protocol&) = delete;

  // The completion of an outgoing call: `final` false for a call status, true for the reply
  // that ends the call.
  class call_callback_base {
   public:
    virtual ~call_callback_base() = default;
    virtual void call(bool final, json::object_pusher& message) = 0;
  };
  template <class F>
  class call_callback : public call_callback_base {
   public:
    explicit call_callback(F f) : f_(std::move(f)) {}
    void call(bool final, json::object_pusher& message) override { f_(final, message); }

   private:
    F f_;
  };
  using callback_ptr = std::shared_ptr<call_callback_base>;

  virtual int kind() const = 0;
  // Sends a notification; false when it was not sent.
  virtual bool notify(const std::string& name, const json::value& data, applog::log_level level,
                      bool ping) = 0;
  // Sends the ping request or the ping reply; false when it was not sent.
  virtual bool ping(bool request) = 0;
  // Sends a call with `id` (not null); `callback` completes it.  Throws std::logic_error
  // "duplicate call id" or comm::connection_failure "call failed".
  virtual void send_call_raw(const json::value& id, const std::string& method,
                             const json::value& args, callback_ptr callback,
                             applog::log_level level, bool ping) = 0;
  // send_call_raw with the next id.
  virtual void send_call(const std::string& method, const json::value& args, callback_ptr callback,
                         applog::log_level level) = 0;
  // The caller of the call completed by `callback` stopped waiting for it (a time-out).  The
  // RPC protocols drop the callback and ignore the call's late reply; by default nothing.
  virtual void abandon_call(const callback_ptr& /*callback*/) {}
  // Asks the connection to close once everything already queued has been written.
  void close();
  // Called by the connection once, at the end of its shutdown: the processor's
  // connection_shutdown hook.
  virtual void disconnected();

  // The connection, or comm::connection_failure "connection not available" once it is gone.
  std::shared_ptr<comm::connection> connection() const;
  std::shared_ptr<comm::connection> try_connection() const { return connection_.lock(); }
  const std::shared_ptr<message_processor>& processor() const { return processor_; }
  const std::string& name() const { return name_; }
  // The strand the conversation's messages are handled on.
  const std::shared_ptr<service_pool::strand>& strand() const { return strand_; }

  void notify_connected();
  void interrupt();
  // Hands `chunk` (emptied) to receive() on the strand: at once when the caller already runs
  // the strand, else queued.  Queued from a worker of the pool, the task runs after the
  // caller's handler on that worker (unless an idle one takes it first): callers are read
  // completions that return right after handing on.
  static void process_input(const std::shared_ptr<protocol>& self, std::string& chunk);
  // Runs receive() with no new bytes on the strand, after what it is doing: for input a protocol
  // left unparsed until another thread's event (a reply) let it go on.  Never inline, so that
  // a call answered inside another call's handler never starts the next call on that thread.
  static void receive_later(const std::shared_ptr<protocol>& self);
  // The end-of-writes request of close() on a connection at hand.
  static void close_connection(comm::connection& c);
  // Adds the messages that began in one chunk to the connection's received-message count.
  void count_messages(unsigned count);

  // The conversation's parameters, negotiated by the first call ("version" when the engine is
  // the server).  A version of 0 means not yet negotiated.
  int max_message_type() const;
  std::uint32_t max_message_size() const;
  int protocol_version() const;
  std::string peer_id_string() const;
  // The largest call, notification or status receive() takes: the negotiated max message size
  // unless the conversation set its own bound.  A reply to a call of ours is not bounded.
  std::uint32_t receive_limit() const;
  void set_receive_limit(std::uint32_t bytes) { receive_limit_ = bytes; }

  // Client side: the parameters put into the arguments of the first call.
  json::value get_parameters() const;
  // Client side: adopts the parameters in the "data" of the reply to the first call.  A missing
  // or non-integer "protocolVersion" or a non-string "idString" throws json::bad_get.
  void set_parameters(const json::value& reply_data);
  // Server side: the answer to "version".  Throws std::logic_error "must specify
  // protocolVersion", std::out_of_range "minimum protocolVersion is 1" / "minimum
  // maxMessageType is 2" / "minimum maxMessageSize is 256", json::bad_get for a member of the
  // wrong kind.
  json::value negotiate_version(const json::value& args);

  // The AMF3 codec options (always false for other kinds); written under the mutex, read
  // without it while encoding and decoding.
  bool amf3_chunk_encode() const { return amf3_chunk_encode_; }
  bool amf3_optimize_decode() const { return amf3_optimize_decode_; }
  bool amf3_stream_extension() const { return amf3_stream_extension_; }

  static constexpr std::uint32_t default_max_message_size = 0x1000000;

 protected:
  // Requires: `p` not null (asserts "p").  `max_message_type`: 4 for the RPC protocols, 2 for
  // HTTP.
  protocol(const std::shared_ptr<comm::connection>& c, std::shared_ptr<message_processor> p,
           int max_message_type, std::shared_ptr<service_pool::strand> strand);

  // Decodes one received chunk; runs on the strand, one chunk at a time.  May throw: the
  // protocol then fails (see the file comment).
  virtual void receive(std::string& chunk) = 0;

 private:
  void process_some(std::string& chunk);

  const std::string name_;
  const std::shared_ptr<service_pool::strand> strand_;
  const std::shared_ptr<message_processor> processor_;
  const std::weak_ptr<comm::connection> connection_;
  std::atomic<bool> failed_{false};

  struct parameters {
    std::int32_t version = 0;
    std::int32_t max_message_type;
    std::uint32_t max_message_size = default_max_message_size;
    std::string id_string;
  };
  mutable mutex mutex_;
  guarded<parameters> parameters_;
  std::atomic<bool> amf3_chunk_encode_{false};
  std::atomic<bool> amf3_optimize_decode_{false};
  std::atomic<bool> amf3_stream_extension_{false};
  std::atomic<std::uint32_t> receive_limit_{0};  // 0: the negotiated size
};

// The kind of a stream from its first chunk: 0 unknown, 1 HTTP (an upper-case letter), 3 AMF3
// (a line feed), 2 JSON ("{" or other white space).
int detect_protocol(const std::string& first_chunk);

// Makes the protocol of one kind; registered by the protocol implementations.
using protocol_maker = std::function<std::shared_ptr<protocol>(
    const std::shared_ptr<connection>& c, const std::shared_ptr<message_processor>& p,
    const std::shared_ptr<service_pool::strand>& strand, bool client_side)>;

// Installs `maker` for `kind` (an empty maker removes it); returns the maker it replaces.
protocol_maker register_protocol_maker(int kind, protocol_maker maker);

// Logs "setting protocol to HTTP/JSON/AMF3", makes the protocol of `kind`, binds it to the
// processor (set_protocol) and returns it.  A kind without maker: ERROR "unknown protocol" and
// std::logic_error "unknown protocol".
std::shared_ptr<protocol> create_protocol(int kind, const std::shared_ptr<connection>& c,
                                          const std::shared_ptr<message_processor>& p,
                                          const std::shared_ptr<service_pool::strand>& strand,
                                          bool client_side);

}  // namespace comm
