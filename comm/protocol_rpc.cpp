/*
 * Exchanges JSON messages with a peer: calls (type 1), replies (2), notifications (3) and call
 * statuses (4). Incoming bytes go through receive to a decoder and then message_handler, which
 * dispatches a complete plain call directly and gives other objects to an rpc_handler that files
 * members as they arrive. Outgoing calls wait in pending_, under pending_mutex_, until a reply, a
 * dropped reply, a timeout or the destructor takes them out. Notifications and pings are refused
 * until ready_ is set, which receive_reply does. The first part replaces secrets in values before
 * they are logged.
 */
#include "comm/protocol_rpc.hpp"

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "applog/assert.hpp"
#include "comm/call_context.hpp"
#include "comm/connection.hpp"
#include "comm/error_text.hpp"
#include "comm/exception.hpp"
#include "comm/http_object.hpp"
#include "comm/message_keys.hpp"
#include "json/stream_settings.hpp"
#include "json/text_form.hpp"

namespace comm {
namespace protocol_rpc_detail {

// A reserved slot filled with a complete value, at once or when the value completes.  Named,
// not file-local: the message reader, a class with linkage, holds slots.
struct value_slot {
  // Empty until the whole value is in, so testing it tells the reader whether the key can be used
  // yet.
  std::optional<json::value> value;
  // Holds an unfinished value; the handler set in file_value reads the final value from here.
  json::value_pusher pending;
};

}  // namespace protocol_rpc_detail

namespace {

using protocol_rpc_detail::value_slot;

// Throws for any other kind, so a message with "type":"1" fails while its member is being filed,
// before any dispatch.
std::int64_t integer_of(const json::value_pusher& v) {
  if (v.kind() != json::kind::integer) {
    throw json::bad_get("integer", json::type_name(v.kind()));
  }
  return v.get_integer();
}

// Shared by both log_text overloads. The stream settings bound what one value can add to the log:
// strings by 128, containers by 3 items, binary data by a placeholder word.
template <class Value>
std::string log_form(const Value& v) {
  std::ostringstream os;
  os << json::max_string_length(128) << json::binary_placeholder("BINARY") << json::max_items(3)
     << json::indent_unit("  ") << v;
  return os.str();
}

// Configuration keys whose names do not say that their values are secrets.  Every logged call
// with a "Name" asks, from any connection's thread, while the names are given once as the engine
// starts: readers take the current set with one atomic load, and a writer publishes a new set.
// A replaced set is kept, since a reader may still be looking into it; there are only ever a few.
struct secret_keys {
  using name_set = std::set<std::string, std::less<>>;
  // Serialises writers, so that two of them cannot copy the same old set and lose each other's
  // names.
  std::mutex writer;
  // Owns each set ever published, which keeps a pointer loaded from current valid for the life of
  // the process's static.
  std::vector<std::unique_ptr<const name_set>> published;
  // The newest set; null until the first names are added, which readers must allow for.
  std::atomic<const name_set*> current{nullptr};
};

// A function-local static is built on first use, so names can be added or asked for during another
// file's static initialisation.
secret_keys& extra_secret_keys() {
  static secret_keys keys;
  return keys;
}

// The acquire load pairs with the release store in add_secret_key_names: a reader that sees the
// new pointer also sees the filled set. std::less<> lets the string_view be looked up without
// building a string.
bool is_secret_key_name(std::string_view key) {
  if (json::is_secret_member_name(key)) return true;
  const secret_keys::name_set* names = extra_secret_keys().current.load(std::memory_order_acquire);
  return names != nullptr && names->find(key) != names->end();
}

// A configuration call names its key in "Name" and carries the key's value in "Data" (set) or
// "Default" (get): when the key is a secret's, so are they.
constexpr std::string_view k_keyed_values[] = {"Data", "Default"};

// A "Name" that is missing or not a string names no key, and the object's other members are then
// judged by their own names alone.
bool names_secret_key(const json::object_type& o) {
  const auto key = o.find(config_key_member);
  return key != o.end() && key->second.is_string() &&
         is_secret_key_name(key->second.get_string().view());
}

bool is_keyed_value(std::string_view name) {
  for (std::string_view v : k_keyed_values)
    if (name == v) return true;
  return false;
}

// Whether member `name` of an object is hidden; `keyed`: the object names a secret key.
bool hidden_member(std::string_view name, bool headers, bool keyed) {
  // Header fields have their own list of secret names; the "Name" rule is not applied among them.
  if (headers) return is_secret_field(name);
  return json::is_secret_member_name(name) || (keyed && is_keyed_value(name));
}

// Whether `v` holds a member without_secrets would change.
bool holds_secret(const json::value& v, bool headers) {
  if (v.is_array()) {
    for (const json::value& e : v.get_array())
      if (holds_secret(e, false)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  // With "random/seed" added as a key, {"Name":"random/seed","Default":"x"} is keyed, so "Default"
  // counts as hidden though its own name says nothing.
  const bool keyed = !headers && names_secret_key(v.get_object());
  for (const auto& [name, member] : v.get_object()) {
    if (hidden_member(name.view(), headers, keyed)) return true;
    // Header rules reach one level down: members of "HTTP-Headers" are judged as header fields,
    // and whatever is nested inside those is judged as ordinary members again.
    if (holds_secret(member, !headers && name.view() == "HTTP-Headers")) return true;
  }
  return false;
}

// Rebuilds just the arrays and objects on the way to a secret; other parts are returned unchanged.
// Past the first line v must be an array or an object, since holds_secret is false for every other
// kind, so get_object below cannot meet a scalar.
json::value hide_secrets(const json::value& v, bool headers) {
  if (!holds_secret(v, headers)) return v;
  if (v.is_array()) {
    json::array_type shown;
    for (const json::value& e : v.get_array()) shown.push_back(hide_secrets(e, false));
    return json::value(std::move(shown));
  }
  const bool keyed = !headers && names_secret_key(v.get_object());
  json::object_type shown;
  for (const auto& [name, member] : v.get_object()) {
    // The whole member is replaced, whatever its kind, so not even the shape of a secret object is
    // shown.
    if (hidden_member(name.view(), headers, keyed))
      shown[name] = json::value("<not logged>");
    else
      shown[name] = hide_secrets(member, !headers && name.view() == "HTTP-Headers");
  }
  return json::value(std::move(shown));
}

}  // namespace

json::value without_secrets(const json::value& v) { return hide_secrets(v, false); }

// Copies the current set, adds the names and publishes the copy; earlier names stay in force and
// repeated ones change nothing. The published set is never altered, since readers look into it
// without a lock.
void add_secret_key_names(std::span<const std::string_view> names) {
  secret_keys& keys = extra_secret_keys();
  std::lock_guard<std::mutex> lock(keys.writer);
  // Relaxed is enough here: the pointer was stored by an earlier holder of the same mutex, which
  // already orders the two.
  const secret_keys::name_set* old = keys.current.load(std::memory_order_relaxed);
  auto grown = old != nullptr ? std::make_unique<secret_keys::name_set>(*old)
                              : std::make_unique<secret_keys::name_set>();
  for (std::string_view name : names) grown->emplace(name);
  // Must come after the names are filled in; the release order makes them visible to a reader that
  // loads this pointer.
  keys.current.store(grown.get(), std::memory_order_release);
  keys.published.push_back(std::move(grown));
}

// Lets a caller without a JSON object apply the same rule: with "reg/rsakey" added, that key with
// "Data" gives true, and with "Name" gives false.
bool is_secret_keyed_value(std::string_view key, std::string_view member) {
  return is_keyed_value(member) && is_secret_key_name(key);
}

std::string log_text(const json::value& v) { return log_form(without_secrets(v)); }
std::string log_text(const json::value_puller& v) { return log_form(v); }

// Looks for the words anywhere in the lower-cased name, so "userLogin" matches through "login".
// "registration" needs its own entry because it does not contain "register".
bool is_credential_method(std::string_view method) {
  std::string lower(method);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word :
       {"login", "register", "registration", "authenticate", "certificate", "username"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Refuses the call with an error reply, looking at neither the key nor the payload.
void message_processor::binary_call_arrived(const stdx::binary&, const json::binary_pusher&,
                                            const call_context& context) {
  context.send_error(malformed_call());
}

// The reader of one incoming message: files the reserved keys as they arrive and dispatches
// the message once the keys it needs are in.  Holds its protocol weakly, since the protocol
// holds the decoder that holds this reader.
class protocol_rpc::rpc_handler : public std::enable_shared_from_this<rpc_handler> {
 public:
  explicit rpc_handler(std::weak_ptr<protocol_rpc> p) : protocol(std::move(p)) {}
  ~rpc_handler() { TD_LOG(applog::TRACE) << "request_handler destructed"; }

  // Runs for each batch of members and once more with an empty range at the end of the object.
  // Keys may come in any order, so members are filed first and the dispatch conditions are tested
  // again after each batch.
  void on_range(json::object_pusher::iterator first, json::object_pusher::iterator last) {
    // Set once the message has been dispatched or refused; members that come later must not
    // dispatch it a second time.
    if (done) return;
    std::shared_ptr<protocol_rpc> p = protocol.lock();
    if (!p) return;
    const bool end = first == last;
    for (; first != last; ++first) {
      empty = false;
      const auto& member = *first;
      file(*p, member.first.view(), member.second);
    }
    if (type) {
      TD_LOG(applog::DEBUG) << p->name() << "received message type: " << *type;
      if (*type < 1 || *type > p->max_message_type()) {
        done = true;
        throw std::logic_error("invalid message type");
      }
      switch (*type) {
        case 1:
          // At the end an incomplete call is passed on too, so that receive_call can send an error
          // to a caller that gave an id.
          if ((id.value && method.value && args) || end) p->receive_call(*this);
          break;
        case 2:
          // A reply is ready with "enc", with code 0 and "data", or with another code and a
          // finished "error". Code 0 with just an "error" never qualifies and goes to drop_reply
          // at the end, so its caller is still answered.
          if (id.value && (enc || (code && ((*code == 0 && data) || (*code != 0 && error.value)))))
            p->receive_reply(*this);
          else if (end)
            p->drop_reply(*this);
          break;
        case 3:
          if (kind.value && data) p->receive_notification(*this);
          break;
        default:
          if (id.value && (enc || data)) p->receive_call_status(*this);
          break;
      }
    } else if (end) {
      // An object without any member is a ping and is answered; one that had members but no "type"
      // is an error.
      if (!empty) throw std::logic_error("invalid message received");
      TD_LOG(applog::INFO) << p->name() << "ping received";
      p->ping(false);
    }
  }

  // Lets go of the message's parts.  They and the message's own handler (which holds this
  // reader) keep each other alive until the message ends; one the protocol drops unfinished (a
  // cut connection, a message over the limit) would otherwise keep them, and whatever their
  // handlers hold, for ever.
  void release() {
    done = true;
    for (value_slot* slot : {&id, &method, &kind, &error, &key})
      slot->pending = json::value_pusher();
    args.reset();
    data.reset();
    enc.reset();
    reply.reset();
  }

  std::weak_ptr<protocol_rpc> protocol;
  std::optional<std::int64_t> type, code;
  value_slot id, method, kind, error, key;
  // Kept as pushers because a message may be dispatched while these are still arriving; the
  // receiver gets the rest through the same pusher.
  std::optional<json::value_pusher> args, data, enc;
  // The reply handed to an outgoing call's callback; kept while its data still arrives.
  std::optional<json::object_pusher> reply;
  bool empty = true;
  bool done = false;

 private:
  // A repeated key replaces the earlier one, and an unknown key is logged and skipped, so a peer
  // may send extra members.
  void file(const protocol_rpc& p, std::string_view k, const json::value_pusher& v) {
    if (k == "type") {
      type = integer_of(v);
    } else if (k == "code") {
      code = integer_of(v);
    } else if (k == "id") {
      file_value(id, v);
    } else if (k == "method") {
      file_value(method, v);
    } else if (k == "kind") {
      file_value(kind, v);
    } else if (k == "error") {
      file_value(error, v);
    } else if (k == "key") {
      file_value(key, v);
    } else if (k == "args") {
      args = v;
    } else if (k == "data") {
      data = v;
    } else if (k == "enc") {
      enc = v;
    } else {
      TD_LOG(applog::WARNING) << p.name() << "unexpected key '" << k << "'";
    }
  }

  void file_value(value_slot& slot, const json::value_pusher& v) {
    // Without this, a repeated key whose new value is still arriving would leave the old value
    // looking ready for dispatch.
    slot.value.reset();
    if (v.is_complete()) {
      slot.value = v.final_value();
      return;
    }
    // The slot keeps the pusher; its completion (before the object resumes) files the value.
    slot.pending = v;
    // The slot lives inside the reader, so its address is used only after the weak pointer has
    // been locked. A strong pointer here would make the reader own itself through the pusher in
    // its slot.
    v.set_parent_handler([self = weak_from_this(), s = &slot] {
      if (std::shared_ptr<rpc_handler> h = self.lock()) s->value = s->pending.final_value();
    });
  }
};

protocol_rpc::protocol_rpc(const std::shared_ptr<comm::connection>& c,
                           const std::shared_ptr<message_processor>& p,
                           const std::shared_ptr<service_pool::strand>& strand)
    : protocol(c, p, 4, strand), last_id_(id_mutex_, 0), pending_(pending_mutex_) {}

// Asks the connection once and remembers the answer in loopback_: negative means not asked yet, 0
// no, 1 yes.
bool protocol_rpc::loopback(comm::connection& c) {
  int known = loopback_;
  if (known < 0) loopback_ = known = c.is_loopback() ? 1 : 0;
  return known == 1;
}

// Every call still waiting gets its answer here, as an error with code 7. The map is swapped out
// under the lock and the callbacks run after it is released, since they are outside code.
protocol_rpc::~protocol_rpc() {
  if (std::shared_ptr<rpc_handler> unfinished = reading_.lock()) unfinished->release();
  std::map<json::value, callback_ptr> cancelled;
  {
    scoped_lock lock(pending_mutex_);
    cancelled.swap(pending_[lock]);
  }
  if (cancelled.empty()) return;
  TD_LOG(applog::INFO) << name() << "canceling " << cancelled.size() << " calls";
  for (auto& [id, callback] : cancelled) complete_with_error(*callback, id, 7, "connection closed");
}

// Gives the callback the same shape as a reply from the peer, for example
// {"type":2,"id":3,"code":7,"error":"connection closed"}, so it needs no separate path for local
// failures.
void protocol_rpc::complete_with_error(call_callback_base& callback, const json::value& id,
                                       std::int64_t code, const std::string& text) {
  json::object_pusher message(4u);
  message.push_member(keys::type, json::value(2));
  message.push_member(keys::id, id);
  message.push_member(keys::code, json::value(code));
  message.push_member(keys::error, json::value(text));
  message();
  // A throwing callback is logged and goes no further: the destructor calls this in a loop, and
  // the remaining calls must still be answered.
  try {
    callback.call(true, message);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << name() << "exception in reply handler: " << current_exception_text();
  }
}

bool protocol_rpc::notify(const std::string& name_of, const json::value& data,
                          applog::log_level level, bool ping_first) {
  // Held over both the test of ready_ and the send. False tells the caller that the notification
  // was not sent.
  std::lock_guard lock(ready_mutex_);
  if (!ready_) {
    TD_LOG(level) << name() << "not sending notification[" << name_of
                  << "]: " << applog::lines{log_text(data)};
    return false;
  }
  json::value message = make_message_object();
  message[keys::type.view()] = json::value(3);
  message[keys::kind.view()] = json::value(name_of);
  message[keys::data.view()] = data;
  TD_LOG(level) << name() << "notification[" << name_of << "]: " << applog::lines{log_text(data)};
  return send_message(message, false, ping_first);
}

// Sends a ping, or the answer to one when request is false. Returns false when the protocol is not
// ready or its connection is already gone.
bool protocol_rpc::ping(bool request) {
  if (!ready_) return false;
  std::shared_ptr<comm::connection> c = try_connection();
  if (!c) return false;
  TD_LOG(applog::DEBUG) << name() << (request ? "sending ping request" : "sending ping reply");
  return c->write(false, make_binary_writer(ping_text(request)));
}

void protocol_rpc::send_call_raw(const json::value& id, const std::string& method,
                                 const json::value& args, callback_ptr callback,
                                 applog::log_level level, bool ping_first) {
  TD_ASSERT(!id.is_null());
  // Held from the duplicate check until the callback is stored. A fast reply on another thread
  // then waits in receive_reply for this lock and finds its entry, although the message goes out
  // first.
  scoped_lock lock(pending_mutex_);
  std::map<json::value, callback_ptr>& pending = pending_[lock];
  if (pending.count(id)) throw std::logic_error("duplicate call id");
  json::value message = make_message_object();
  message[keys::type.view()] = json::value(1);
  message[keys::id.view()] = id;
  message[keys::method.view()] = json::value(method);
  message[keys::args.view()] = args;
  // The arguments are replaced in a copy made for the log; the message that is sent keeps them.
  if (is_credential_method(method)) {
    json::value shown = message;
    shown[keys::args.view()] = json::value("<not logged>");
    TD_LOG(level) << name() << "outgoing call[" << id << "] " << applog::lines{log_text(shown)};
  } else {
    TD_LOG(level) << name() << "outgoing call[" << id << "] " << applog::lines{log_text(message)};
  }
  if (!send_message(message, false, ping_first)) throw connection_failure("call failed");
  // Stored only after a successful send, so a call that throws leaves no entry behind and its
  // callback is not called later by the destructor.
  pending[id] = std::move(callback);
}

// Numbers calls from 1 upwards. The id lock is released before sending, so calls made at the same
// time from two threads may go out in either order.
void protocol_rpc::send_call(const std::string& method, const json::value& args,
                             callback_ptr callback, applog::log_level level) {
  std::int64_t id;
  {
    scoped_lock lock(id_mutex_);
    id = ++last_id_[lock];
  }
  send_call_raw(json::value(id), method, args, std::move(callback), level, false);
}

// Searches by callback because the caller does not know the id. The callback is not called here;
// if a reply has already taken the entry, nothing is found and no mark is left.
void protocol_rpc::abandon_call(const callback_ptr& callback) {
  scoped_lock lock(pending_mutex_);
  std::map<json::value, callback_ptr>& pending = pending_[lock];
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->second != callback) continue;
    TD_LOG(applog::INFO) << name() << "call[" << it->first << "] timed out";
    abandoned_[lock][it->first] = std::chrono::steady_clock::now() + abandon_grace_.load();
    pending.erase(it);
    break;
  }
  ignore_late(lock, json::value(), "");  // forgets the expired marks
}

// Tells whether a message for an id that is not pending belongs to a call given up earlier; the
// caller must hold pending_mutex_. Expired marks are folded into one number: after marks 4 and 7
// expire, dropped_up_to is 7, so a late reply to 5 or 7 is ignored, while one to 9 returns false
// and the caller throws.
bool protocol_rpc::ignore_late(const scoped_lock& lock, const json::value& id, const char* what) {
  auto& abandoned = abandoned_[lock];
  std::int64_t& dropped_up_to = dropped_up_to_[lock];
  const auto now = std::chrono::steady_clock::now();
  for (auto it = abandoned.begin(); it != abandoned.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    // Marks are visited in id order, not by expiry, and a later pass may drop a smaller id; max
    // keeps the number from going back.
    if (it->first.is_integer()) dropped_up_to = std::max(dropped_up_to, it->first.get_integer());
    it = abandoned.erase(it);
  }
  if (id.is_null()) return false;
  if (auto it = abandoned.find(id); it != abandoned.end()) {
    TD_LOG(applog::INFO) << name() << "late " << what << " to timed-out call[" << id << "] ignored";
    // A reply is the last message of a call, so its mark can go; after a call status more may
    // follow.
    if (std::string_view(what) == "reply") abandoned.erase(it);
    return true;
  }
  if (id.is_integer() && id.get_integer() >= 1 && id.get_integer() <= dropped_up_to) {
    TD_LOG(applog::WARNING) << name() << "late " << what << " to dropped call[" << id
                            << "] ignored";
    return true;
  }
  return false;
}

// True from the moment receive_reply has handed the message to a waiting callback until that
// message ends.
bool protocol_rpc::reading_awaited_reply() const {
  const std::shared_ptr<rpc_handler> r = reading_.lock();
  return r && r->reply.has_value();
}

// Takes one chunk, which may hold part of a message, several messages, or the end of one and the
// start of the next. The decoder and message_bytes_ stay in the object between calls, so a message
// can span any number of chunks.
void protocol_rpc::receive(std::string& chunk) {
  json::decoder_input_type input{&chunk, chunk.begin()};
  unsigned begun = 0;
  const std::uint32_t limit = receive_limit();
  // The decoder is handed only the bytes the message may still take: a call over the limit is
  // refused while it is read, before its end could dispatch it (its handler never runs).  A
  // reply that a call of ours waits for is not bounded: another engine answers with a whole
  // photo.  The bytes past the limit wait until the message is known to be one.
  auto feed = [&] {
    for (;;) {
      const std::size_t from = static_cast<std::size_t>(input.pos - chunk.begin());
      // With a limit of 100 and 90 bytes already read, a chunk of 30 gives the decoder 10 and puts
      // 20 aside. If the message ends within the 10, the 20 are put back for the next message; if
      // not, they are read on for an awaited reply and otherwise the message is refused.
      const std::uint64_t allowed = reading_awaited_reply()  ? UINT64_MAX
                                    : limit > message_bytes_ ? limit - message_bytes_
                                                             : 0;
      std::string beyond;
      if (chunk.size() - from > allowed) {
        beyond.assign(chunk, from + allowed);
        chunk.resize(from + allowed);
        // Changing the string may invalidate its iterators, so the position is rebuilt from the
        // saved offset.
        input.pos = chunk.begin() + static_cast<std::ptrdiff_t>(from);
      }
      const std::size_t size = chunk.size();
      check_input(input);
      decoder_(input);
      // Null data means the decoder used up the whole piece and the message goes on.
      if (!input.data) {
        message_bytes_ += size - from;
        if (beyond.empty()) return;
        if (!reading_awaited_reply()) throw std::length_error("message larger than maxMessageSize");
        chunk = std::move(beyond);
        input = json::decoder_input_type{&chunk, chunk.begin()};
        continue;
      }
      const std::size_t to = static_cast<std::size_t>(input.pos - chunk.begin());
      message_bytes_ += to - from;
      if (!beyond.empty()) {
        chunk += beyond;
        input.pos = chunk.begin() + static_cast<std::ptrdiff_t>(to);
      }
      return;
    }
  };
  // Finishes the message left open by an earlier chunk. If it ends here, input.data stays set and
  // the loop goes on with what follows it.
  if (decoder_) feed();
  while (input.data) {
    decoder_ = nullptr;
    reading_.reset();  // the message it read has ended
    message_bytes_ = 0;
    // Done before the end test, so white space at the end of a chunk does not start a decoder or
    // count as a message.
    if (skips_white_space()) {
      while (input.pos != chunk.end() &&
             (*input.pos == ' ' || (*input.pos >= '\t' && *input.pos <= '\r'))) {
        ++input.pos;
      }
    }
    if (input.pos == chunk.end()) break;
    decoder_ = make_decoder();
    ++begun;
    feed();
  }
  // Counts messages by their start: one spread over three chunks is counted once, with the first.
  count_messages(begun);
}

json::value_callback protocol_rpc::message_callback() {
  return [self = weak_from_this()](json::value_pusher message) {
    if (std::shared_ptr<protocol_rpc> p = self.lock()) p->message_handler(message);
  };
}

// Null is the answer to a ping and an object is a message; anything else throws.
void protocol_rpc::message_handler(const json::value_pusher& message) {
  if (message.is_null()) {
    TD_LOG(applog::DEBUG) << name() << "null received -- ping reply";
    return;
  }
  if (!message.is_object()) throw std::logic_error("object expected");
  // Most calls arrive in one read: they need no reader filing pushers member by member.
  if (message.is_complete() && receive_whole_call(message.final_value())) {
    reading_.reset();  // no reader of an earlier message is left to release
    return;
  }
  auto handler = std::make_shared<rpc_handler>(weak_from_this());
  reading_ = handler;
  // The handler's strong pointer keeps the reader alive for as long as the message is; reading_
  // merely observes it.
  message.get_object_pusher().set_range_handler(
      [handler](json::object_pusher::iterator first, json::object_pusher::iterator last) {
        handler->on_range(first, last);
      });
}

// Returns false before any side effect, so message_handler can give the same message to a reader.
// {"type":1,"id":7,"method":"x","args":{}} is taken here; a call with "enc" or one extra member is
// not.
bool protocol_rpc::receive_whole_call(const json::value& message) {
  const json::object_type& members = message.get_object();
  if (members.size() != 4) return false;
  // Four distinct keys, none other than these: each is there.
  const json::value* found[4] = {};
  for (const auto& [key, member] : members) {
    const std::string_view k = key.view();
    const int i = k == keys::type.view()     ? 0
                  : k == keys::id.view()     ? 1
                  : k == keys::method.view() ? 2
                  : k == keys::args.view()   ? 3
                                             : -1;
    if (i < 0) return false;
    found[i] = &member;
  }
  const json::value& type = *found[0];
  const json::value& id = *found[1];
  const json::value& method = *found[2];
  const json::value& args = *found[3];
  // The reader's checks, in its order; whatever it would refuse or log beyond them stays its.
  if (!type.is_integer() || type.get_integer() != 1 || max_message_type() < 1) return false;
  if (id.is_null() || !method.is_string() || !args.is_object()) return false;
  TD_LOG(applog::DEBUG) << name() << "received message type: " << type.get_integer();
  call_arrived(id, method, json::object_pusher(args.get_object()));
  return true;
}

void protocol_rpc::call_arrived(const json::value& id, const json::value& method,
                                const json::object_pusher& args) {
  // The context gets a weak pointer, so a handler that keeps it for a late answer does not keep
  // the protocol alive.
  const call_context context(std::make_shared<detail::rpc_context>(id, weak_from_this()));
  processor()->call_arrived(std::string(method.get_string().view()), args, context);
}

// Reached when id, method and args are in, or at the end of the message with whatever came. A
// missing or null id throws, as there would be nothing to address an error to; other faults are
// answered with a malformed-call error.
void protocol_rpc::receive_call(rpc_handler& h) {
  h.done = true;
  if (!h.id.value || h.id.value->is_null()) throw std::logic_error("null call id");
  if (h.method.value && h.method.value->is_string() && h.args && h.args->is_object()) {
    call_arrived(*h.id.value, *h.method.value, h.args->get_object_pusher());
    return;
  }
  call_context context(std::make_shared<detail::rpc_context>(*h.id.value, weak_from_this()));
  // A call with "enc" in place of method and args arrives here at its end, since on_range
  // dispatches earlier only when those two are present.
  if (h.enc && (h.enc->is_string() || h.enc->is_binary())) {
    stdx::binary key;
    if (h.key.value && (h.key.value->is_string() || h.key.value->is_binary())) {
      try {
        key = h.key.value->as_binary();
      } catch (const std::exception&) {
        TD_LOG(applog::WARNING) << name() << "failed to decode key: " << current_exception_text();
        context.send_error(malformed_call());
      }
    }
    const json::binary_pusher payload =
        h.enc->is_binary() ? h.enc->get_binary_pusher() : h.enc->to_binary_pusher(0);
    processor()->binary_call_arrived(key, payload, context);
    return;
  }
  context.send_error(malformed_call());
}

void protocol_rpc::receive_reply(rpc_handler& h) {
  h.done = true;
  const json::value& id = *h.id.value;
  TD_LOG(applog::DEBUG) << name() << "received reply id: " << id;
  // A reply with any id sets this, before the id is looked up, and so lets notifications and pings
  // out.
  ready_ = true;
  callback_ptr callback;
  {
    scoped_lock lock(pending_mutex_);
    std::map<json::value, callback_ptr>& pending = pending_[lock];
    auto it = pending.find(id);
    if (it == pending.end()) {
      if (ignore_late(lock, id, "reply")) return;
      throw std::logic_error("unexcepted reply");
    }
    // Taken out under the lock and called after it is released: the callback may make another
    // call, and send_call_raw takes the same mutex. Erasing the entry also ensures that a second
    // reply cannot call it again.
    callback = std::move(it->second);
    pending.erase(it);
  }
  // Type, id and "enc" make three members; otherwise there are four, with the code and either data
  // or error. When a reply carries both "enc" and a code, the callback sees only "enc".
  json::object_pusher message(h.enc ? 3u : 4u);
  message.push_member(keys::type, json::value(2));
  message.push_member(keys::id, id);
  if (h.enc) {
    message({keys::enc, *h.enc});
  } else {
    message.push_member(keys::code, json::value(*h.code));
    if (*h.code != 0) {
      message.push_member(keys::error, *h.error.value);
    } else {
      message({keys::data, *h.data});
    }
  }
  message();
  // Set before the callback runs; from here reading_awaited_reply is true and receive no longer
  // bounds this message.
  h.reply = message;
  TD_LOG(applog::TRACE) << name() << "reply callback";
  try {
    callback->call(true, message);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << name() << "exception in reply handler: " << current_exception_text();
  }
}

// Handles a reply that ended without the parts its code calls for. {"type":2,"id":5,"code":3}
// gives the caller code 3 with an empty text, and one with code 0 or no code gives unknown_error.
// An id that nobody waits for is ignored, not thrown for as in receive_reply.
void protocol_rpc::drop_reply(rpc_handler& h) {
  h.done = true;
  const bool failed = h.code && *h.code != 0;
  TD_LOG(applog::WARNING) << name() << "reply without " << (failed ? "error" : "data")
                          << " dropped";
  if (!h.id.value || h.id.value->is_null()) return;
  callback_ptr callback;
  {
    scoped_lock lock(pending_mutex_);
    std::map<json::value, callback_ptr>& pending = pending_[lock];
    auto it = pending.find(*h.id.value);
    if (it == pending.end()) return;
    callback = std::move(it->second);
    pending.erase(it);
  }
  // The caller still gets its one answer: the kind the peer named, or unknown_error.
  if (failed) {
    complete_with_error(*callback, *h.id.value, *h.code, "");
  } else {
    complete_with_error(*callback, *h.id.value, unknown_error::kind_value, "reply without data");
  }
}

void protocol_rpc::receive_call_status(rpc_handler& h) {
  h.done = true;
  const json::value& id = *h.id.value;
  TD_LOG(applog::DEBUG) << name() << "received call status id: " << id;
  callback_ptr callback;
  {
    scoped_lock lock(pending_mutex_);
    std::map<json::value, callback_ptr>& pending = pending_[lock];
    auto it = pending.find(id);
    if (it == pending.end()) {
      if (ignore_late(lock, id, "call status")) return;
      throw std::logic_error("unexcepted call status");
    }
    // Copied, not moved: the call stays pending, so more statuses and the final reply can still
    // reach it.
    callback = it->second;
  }
  json::object_pusher message(3u);
  message.push_member(keys::type, json::value(4));
  message.push_member(keys::id, id);
  if (h.enc) {
    message({keys::enc, *h.enc});
  } else {
    message({keys::data, *h.data});
  }
  message();
  TD_LOG(applog::TRACE) << name() << "call status callback";
  try {
    // False marks an answer that is not the last; replies and local errors pass true.
    callback->call(false, message);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << name()
                            << "exception in call status handler: " << current_exception_text();
  }
}

// The data may still be arriving when the processor gets it. Before ready_ is set the notification
// is logged by kind and dropped, not kept for later.
void protocol_rpc::receive_notification(rpc_handler& h) {
  h.done = true;
  const std::string kind(h.kind.value->get_string().view());
  if (!ready_) {
    TD_LOG(applog::INFO) << name() << "not ready for notification: " << kind;
    return;
  }
  processor()->notification_arrived(kind, *h.data);
}

}  // namespace comm
