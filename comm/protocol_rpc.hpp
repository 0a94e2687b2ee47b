// comm::protocol_rpc: the RPC message layer shared by the JSON text and AMF3 protocols, and the
// two protocols themselves.
//
// A message is one object whose reserved keys say what it is: "type" 1 call ("id", "method",
// "args"), 2 reply ("id", "code", then "data" or "error"), 3 notification ("kind", "data"),
// 4 call status ("id", "data"); binary forms carry "enc" (and "key").  The empty object is a
// ping request; the ping reply is null (AMF3) or a lone line feed (JSON).  Incoming messages are
// read while they arrive: a call is dispatched as soon as its header is in and its arguments
// stream into the handler.
//
// Every call stored as pending completes exactly once with final true: by its reply, or with
// "code" 7 "connection closed" when the protocol ends first.  A reply that lacks its "data" or
// "error" is dropped (the connection stays); its call ends with an error reply made here.  Call
// statuses leave it pending.
//
// Nothing is answered, notified or pinged before the conversation is ready: the first reply
// received, or the first reply or error reply sent.
//
// Thread-safety: receive() runs on the strand; the sending operations may be called from any
// thread.  The pending-calls mutex is held across the whole of send_call_raw, so a reply cannot
// overtake the storing of its callback; it is released before any callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "comm/protocol.hpp"
#include "json/decoder_input.hpp"
#include "json/pull_types.hpp"

namespace comm {

// The log form of a value in call log lines: strings cut at 128 characters, 3 members,
// binaries as "BINARY", secrets hidden (without_secrets).
std::string log_text(const json::value& v);
// `v` with the value of every member named as a secret (json::is_secret_member_name) replaced
// by "<not logged>", whatever its kind (a query value "1234" arrives as a number), at any depth,
// and the credential fields of an "HTTP-Headers" member likewise.  An object whose "Name" names
// a secret key (a name taken as a secret member's, or one given to add_secret_key_names) has
// its "Data" and "Default" hidden as well: the configuration calls carry a key's value there.
json::value without_secrets(const json::value& v);
// Configuration keys whose values are secrets although their names do not say so.
void add_secret_key_names(std::span<const std::string_view> names);
// Whether member `member` of a configuration call whose "Name" is `key` carries a secret: its
// "Data" and "Default" when `key` is a secret key's (the rule of without_secrets, for a log
// line that shows the arguments in another form).
bool is_secret_keyed_value(std::string_view key, std::string_view member);
// The member in which a configuration call names its key.
inline constexpr std::string_view config_key_member = "Name";
// The same for a value that may still stream: its buffered part, never consuming it.
std::string log_text(const json::value_puller& v);
// True for login and registration methods ("login", "register", "registration",
// "authenticate", "certificate", "username" in any case, anywhere in the name): their arguments
// and replies carry credentials (account secrets, keys, signatures, certificates) that the
// masked form cannot all recognise, so call log lines leave them out.
bool is_credential_method(std::string_view method);

class protocol_rpc : public protocol, public std::enable_shared_from_this<protocol_rpc> {
 public:
  ~protocol_rpc() override;

  bool notify(const std::string& name, const json::value& data, applog::log_level level,
              bool ping) override;
  bool ping(bool request) override;
  void send_call_raw(const json::value& id, const std::string& method, const json::value& args,
                     callback_ptr callback, applog::log_level level, bool ping) override;
  void send_call(const std::string& method, const json::value& args, callback_ptr callback,
                 applog::log_level level) override;
  // Drops the call's callback; its id stays marked for the grace period.  A reply or call status
  // to a call given up (marked, or dropped after the grace period) is ignored: it never closes
  // the connection.
  void abandon_call(const callback_ptr& callback) override;
  void set_abandon_grace(std::chrono::milliseconds grace) { abandon_grace_ = grace; }
  static constexpr std::chrono::milliseconds default_abandon_grace{60000};

  // Encodes a whole message and queues it; with `final` (a reply) the conversation becomes
  // ready once the connection accepted it; with `ping` the ping request goes first.
  bool send_message(const json::value& message, bool final, bool ping) {
    return send_pulled(json::value_puller(message), final, ping);
  }
  // The same for a message that may still stream: it is pulled and encoded only as the
  // connection writes, so a result larger than memory (a file's bytes) is never held whole, and
  // members leave in the order the puller yields them.  A puller that fails half-way leaves a
  // cut message behind: the connection ends after what is queued.
  virtual bool send_pulled(const json::value_puller& message, bool final, bool ping) = 0;
  // Queues a message whose content the caller pushes into `message` afterwards.
  virtual bool send_streamed(const json::value_pusher& message, bool final) = 0;
  // The bytes of the ping request or the ping reply.
  virtual const stdx::binary& ping_text(bool request) const = 0;

  bool ready() const { return ready_; }
  // The protocol of `kind` (JSON or AMF3) for `c`.
  static std::shared_ptr<protocol_rpc> make(int kind, const std::shared_ptr<comm::connection>& c,
                                            const std::shared_ptr<message_processor>& p,
                                            const std::shared_ptr<service_pool::strand>& strand);

 protected:
  // Not for direct use: make() or create_protocol().
 public:
  protocol_rpc(const std::shared_ptr<comm::connection>& c,
               const std::shared_ptr<message_processor>& p,
               const std::shared_ptr<service_pool::strand>& strand);

 protected:
  void receive(std::string& chunk) override;
  // A decoder for the next message, handing its top-level value to message_handler.
  virtual json::decoder_input_fn make_decoder() = 0;
  // Sees the bytes from `in.pos` on before the message's decoder is handed them (those the
  // message may still take); may throw to refuse them.  By default nothing.
  virtual void check_input(const json::decoder_input_type& /*in*/) {}
  // The callback of a new decoder: hands each message to message_handler.
  json::value_callback message_callback();
  // JSON skips white space between messages.
  virtual bool skips_white_space() const = 0;

  void set_ready() { ready_ = true; }
  // Held while a reply is handed to the connection and the conversation marked ready, and while
  // notify checks readiness and hands its message over: a notification never passes the first
  // reply, and none is dropped once that reply is on its way (the peer may act on it at once).
  std::mutex& ready_mutex() { return ready_mutex_; }
  // Encoder buffer and write chunk sizes: four times larger on a loopback connection.
  std::uint32_t encoder_buffer_size(comm::connection& c) { return loopback(c) ? 16384 : 4096; }
  std::uint32_t write_chunk_size(comm::connection& c) { return loopback(c) ? 8192 : 2048; }

 private:
  class rpc_handler;
  friend class rpc_handler;

  void message_handler(const json::value_pusher& message);
  // A call that arrived whole, holding the four keys of a call and nothing else: dispatched at
  // once, as the reader would after filing its members.  False (nothing done) for any other
  // message, which the reader then takes.
  bool receive_whole_call(const json::value& message);
  // The message being read is a reply handed to the call of ours that waited for it.
  bool reading_awaited_reply() const;
  void receive_call(rpc_handler& h);
  // Hands the call on to the conversation, answered through a new context for `id`.
  void call_arrived(const json::value& id, const json::value& method,
                    const json::object_pusher& args);
  void receive_reply(rpc_handler& h);
  // A reply without its "data" (code 0) or "error": dropped, the connection kept; its call, when
  // pending, is completed with an error so that its caller never waits for nothing.
  void drop_reply(rpc_handler& h);
  void complete_with_error(call_callback_base& callback, const json::value& id, std::int64_t code,
                           const std::string& text);
  void receive_call_status(rpc_handler& h);
  void receive_notification(rpc_handler& h);

  // Asked of the connection on first use: the protocol is made under the connection's lock.
  bool loopback(comm::connection& c);
  // For an answer whose call is not pending: true (logged) when it belongs to a call given up.
  // Forgets the marks older than the grace period.  Requires pending_mutex_.
  bool ignore_late(const scoped_lock& lock, const json::value& id, const char* what);

  std::atomic<bool> ready_{false};
  std::mutex ready_mutex_;
  std::atomic<int> loopback_{-1};
  mutex id_mutex_;
  guarded<std::int64_t> last_id_;
  mutex pending_mutex_;
  guarded<std::map<json::value, callback_ptr>> pending_;
  // Given-up calls and when they are forgotten.
  guarded<std::map<json::value, std::chrono::steady_clock::time_point>> abandoned_{pending_mutex_};
  // Numbered calls up to this id were given up and then forgotten.
  guarded<std::int64_t> dropped_up_to_{pending_mutex_, 0};
  std::atomic<std::chrono::milliseconds> abandon_grace_{default_abandon_grace};
  // The message being decoded and its bytes so far; empty between messages.
  json::decoder_input_fn decoder_;
  // The reader of the latest message, released when the protocol ends before the message does.
  std::weak_ptr<rpc_handler> reading_;
  std::uint64_t message_bytes_ = 0;
};

// Installs the JSON (2) and AMF3 (3) protocol makers.
void register_rpc_protocols();

}  // namespace comm
