/*
 * Holds what the wire protocols have in common: feeding received bytes to the parser on a strand,
 * negotiating limits with the peer, and creating the protocol that fits a connection. Bytes enter
 * through process_input and reach the derived class's receive() by way of process_some, where a
 * failure ends the conversation for good. The negotiated values sit in parameters_ under mutex_,
 * and both sides of a negotiation can only lower the size and type limits. Makers are registered
 * by kind and must be in place before create_protocol is called.
 */
#include "comm/protocol.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/continuation.hpp"
#include "comm/error_text.hpp"
#include "comm/exception.hpp"
#include "comm/http_object.hpp"
#include "comm/message_keys.hpp"

namespace comm {
namespace {

struct maker_registry {
  std::mutex mutex;
  std::map<int, protocol_maker> makers;
};

maker_registry& registry() {
  // Built on first use, so a maker can be registered even during static initialisation.
  static maker_registry r;
  return r;
}

const char* kind_name(int kind) {
  switch (kind) {
    case protocol::HTTP:
      return "HTTP";
    case protocol::JSON:
      return "JSON";
    case protocol::AMF3:
      return "AMF3";
    default:
      // create_protocol relies on this null to turn away kinds that have no name.
      return nullptr;
  }
}

struct id_string_holder {
  std::mutex mutex;
  std::string text = http_default_user_agent;
};

id_string_holder& id_holder() {
  static id_string_holder h;
  return h;
}

// A member that is present and not null.

bool flag(const json::value& args, const char* key) {
  // Anything but an object, and an object without the key, count as false.
  return args.is_object() && args[key].get_boolean_or(false);
}

// Sizes are 32 bits wide; a larger offer means "no smaller limit than ours".
std::uint32_t clamp_size(std::int64_t size) {
  constexpr std::int64_t top = std::numeric_limits<std::uint32_t>::max();
  // 5000000000 becomes 4294967295. Callers must rule out negative sizes first: the cast would turn
  // -1 into that same maximum.
  return static_cast<std::uint32_t>(size > top ? top : size);
}

}  // namespace

void set_engine_id_string(std::string text) {
  std::lock_guard<std::mutex> lock(id_holder().mutex);
  id_holder().text = std::move(text);
}

std::string engine_id_string() {
  std::lock_guard<std::mutex> lock(id_holder().mutex);
  return id_holder().text;
}

// The connection is held weakly, so a protocol does not keep it alive and each use has to lock it.
// Version 0 stands for "not negotiated yet".
protocol::protocol(const std::shared_ptr<comm::connection>& c,
                   std::shared_ptr<message_processor> processor, int max_message_type,
                   std::shared_ptr<service_pool::strand> strand)
    : name_(c->name()),
      strand_(std::move(strand)),
      processor_(std::move(processor)),
      connection_(c),
      parameters_(mutex_, parameters{0, max_message_type, default_max_message_size, {}}) {
  const bool p = processor_ != nullptr;
  TD_ASSERT(p);
}

protocol::~protocol() {
  TD_LOG(applog::DEBUG) << name_ << "protocol destructor";
  // The protocol expects to be the last owner of its processor; another owner is only logged, and
  // the processor then lives on.
  if (processor_.use_count() != 1) {
    TD_LOG(applog::INFO) << name_ << "message_processor is not unique (" << processor_.use_count()
                         << ")";
  }
}

// Throws once the connection is gone. Methods that may run that late, such as close(), lock
// connection_ themselves and do nothing instead.
std::shared_ptr<comm::connection> protocol::connection() const {
  std::shared_ptr<comm::connection> c = connection_.lock();
  if (!c) throw connection_failure("connection not available");
  return c;
}

void protocol::close() {
  if (std::shared_ptr<comm::connection> c = connection_.lock()) close_connection(*c);
}

void protocol::close_connection(comm::connection& c) { c.write(false, writer()); }

void protocol::disconnected() { processor_->connection_shutdown(); }

void protocol::notify_connected() { processor_->connected(); }

void protocol::interrupt() { processor_->interrupt(); }

void protocol::count_messages(unsigned count) {
  if (std::shared_ptr<comm::connection> c = connection_.lock()) c->add_bytes(count);
}

// Leaves chunk empty on both paths, so the caller can refill it at once. The queued task owns the
// bytes and holds self, so the protocol stays alive until the task has run.
void protocol::process_input(const std::shared_ptr<protocol>& self, std::string& chunk) {
  // Inline only on the strand itself: asio's dispatch would also run it inline on any idle
  // worker, and the connection calls this with its state lock held.
  if (self->strand_->running_in_this_thread()) {
    std::string taken = std::move(chunk);
    // A moved-from string has no specified content, so it is cleared explicitly.
    chunk.clear();
    self->process_some(taken);
    return;
  }
  // Queued as the continuation of the caller, a read completion that ends right after this: on
  // a worker of the pool the task waits for that worker instead of waking another one, which on
  // an idle machine would cost a sleeping core's wake-up per message.
  self->strand_->post(
      as_continuation([self, taken = std::move(chunk)]() mutable { self->process_some(taken); }));
  chunk.clear();
}

// Gives receive() another turn on the strand without new bytes, so that it can go on with input it
// already holds.
void protocol::receive_later(const std::shared_ptr<protocol>& self) {
  self->strand_->post([self] {
    if (self->failed_) return;  // no new bytes to discard
    std::string none;
    self->process_some(none);
  });
}

// The first error is final: failed_ is set, the connection is closed, and chunks still in the
// queue are discarded here instead of being parsed from the middle of a broken message. Exceptions
// not derived from std::exception, such as boost::thread_interrupted, pass through.
void protocol::process_some(std::string& chunk) {
  if (failed_) {
    TD_LOG(applog::INFO) << name_ << "read data discarded due to previous error";
    return;
  }
  try {
    receive(chunk);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << name_
                            << "exception during process_some: " << current_exception_text();
    failed_ = true;
    close();
  }
}

int protocol::max_message_type() const {
  scoped_lock lock(mutex_);
  return parameters_[lock].max_message_type;
}

std::uint32_t protocol::max_message_size() const {
  scoped_lock lock(mutex_);
  return parameters_[lock].max_message_size;
}

std::uint32_t protocol::receive_limit() const {
  // Read once, so the test and the returned value agree. 0 means no limit of its own, and the
  // negotiated size applies.
  const std::uint32_t own = receive_limit_;
  return own != 0 ? own : max_message_size();
}

int protocol::protocol_version() const {
  scoped_lock lock(mutex_);
  return parameters_[lock].version;
}

std::string protocol::peer_id_string() const {
  scoped_lock lock(mutex_);
  return parameters_[lock].id_string;
}

json::value protocol::get_parameters() const {
  json::value result = json::value::make_object();
  {
    scoped_lock lock(mutex_);
    const parameters& p = parameters_[lock];
    // Before any negotiation the version is 0, but the lowest one that may be offered is 1.
    result["protocolVersion"] = json::value(p.version > 0 ? p.version : 1);
    result["maxMessageType"] = json::value(p.max_message_type);
    result["maxMessageSize"] = json::value(static_cast<std::int64_t>(p.max_message_size));
  }
  if (kind() == AMF3) {
    result["amf3_optimize_decode"] = json::value(true);
    result["amf3_stream_extension"] = json::value(true);
  }
  return result;
}

// Takes over the peer's answer to get_parameters(). A limit is accepted only if it is lower than
// ours: with a maximum type of 3, an answer of 2 gives 2 and an answer of 5 leaves 3.
void protocol::set_parameters(const json::value& reply) {
  scoped_lock lock(mutex_);
  if (kind() == AMF3) {
    amf3_optimize_decode_ = flag(reply, "amf3_optimize_decode");
    amf3_stream_extension_ = flag(reply, "amf3_stream_extension");
  }
  parameters& p = parameters_[lock];
  const std::int64_t version = reply["protocolVersion"].get_integer();
  if (version != 1) TD_LOG(applog::ERROR) << name_ << "invalid protocol version: " << version;
  p.version = static_cast<std::int32_t>(version);
  const json::value& type = reply["maxMessageType"];
  if (type.is_integer() && type.get_integer() < p.max_message_type) {
    p.max_message_type = static_cast<std::int32_t>(type.get_integer());
  }
  // A negative size is no size at all: keep ours.
  const json::value& size = reply["maxMessageSize"];
  if (size.is_integer() && size.get_integer() >= 0 &&
      clamp_size(size.get_integer()) < p.max_message_size) {
    p.max_message_size = clamp_size(size.get_integer());
  }
  if (const json::value* id = given_member(reply, "idString")) p.id_string = id->get_string();
}

// Answers the peer's offer with the smaller of both limits. The new limits are worked out in
// locals and stored only after the checks, so an offer that is refused by an exception leaves
// parameters_ as it was.
json::value protocol::negotiate_version(const json::value& args) {
  json::value result = json::value::make_object();
  if (kind() == AMF3) {
    scoped_lock lock(mutex_);
    amf3_chunk_encode_ = flag(args, "amf3_chunk_encode");
    amf3_optimize_decode_ = flag(args, "amf3_optimize_decode");
    amf3_stream_extension_ = flag(args, "amf3_stream_extension");
    result["amf3_optimize_decode"] = json::value(true);
    result["amf3_stream_extension"] = json::value(true);
  }
  const json::value* version = given_member(args, "protocolVersion");
  if (!version) throw std::logic_error("must specify protocolVersion");
  if (version->get_integer() < 1) throw std::out_of_range("minimum protocolVersion is 1");

  scoped_lock lock(mutex_);
  parameters& p = parameters_[lock];
  std::int32_t type = p.max_message_type;
  if (const json::value* asked = given_member(args, "maxMessageType")) {
    const std::int64_t t = asked->get_integer();
    if (t < 2) throw std::out_of_range("minimum maxMessageType is 2");
    // With an own maximum of 3, an offer of 5 gives 3 and an offer of 2 gives 2, while 1 has been
    // refused above.
    if (t < type) type = static_cast<std::int32_t>(t);
  }
  std::uint32_t size = p.max_message_size;
  if (const json::value* asked = given_member(args, "maxMessageSize")) {
    const std::int64_t s = asked->get_integer();
    if (s < 256) throw std::out_of_range("minimum maxMessageSize is 256");
    size = std::min(size, clamp_size(s));
  }
  if (const json::value* id = given_member(args, "idString")) p.id_string = id->get_string();
  // Capped before the cast, so a huge version number cannot wrap to a negative one.
  p.version = static_cast<std::int32_t>(
      std::min<std::int64_t>(version->get_integer(), std::numeric_limits<std::int32_t>::max()));
  p.max_message_type = type;
  p.max_message_size = size;

  // The answer is 1 even when the peer names a higher version.
  result["protocolVersion"] = json::value(1);
  result["idString"] = json::value(engine_id_string());
  result["maxMessageType"] = json::value(type);
  result["maxMessageSize"] = json::value(static_cast<std::int64_t>(size));
  return result;
}

// The first byte alone decides. HTTP requests begin with a capital letter and JSON messages with a
// brace or white space. The newline is left out of that white space because its value, 0x0A, is
// the object marker of AMF3.
int detect_protocol(const std::string& first_chunk) {
  if (first_chunk.empty()) return protocol::UNKNOWN;
  const char c = first_chunk[0];
  if (c >= 'A' && c <= 'Z') return protocol::HTTP;
  if (c == '\n') return protocol::AMF3;
  if (c == '{' || c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
    return protocol::JSON;
  }
  return protocol::UNKNOWN;
}

// Returns the maker that was replaced, so a caller can put it back later. An empty maker
// unregisters the kind; the erase is needed because the subscript above creates an entry even for
// a kind never seen.
protocol_maker register_protocol_maker(int kind, protocol_maker maker) {
  maker_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  protocol_maker previous = std::move(r.makers[kind]);
  if (maker) {
    r.makers[kind] = std::move(maker);
  } else {
    r.makers.erase(kind);
  }
  return previous;
}

// The maker is copied under the registry's lock and called after its release, so a maker may use
// the registry itself without deadlock. A kind without a name and one without a maker both end in
// logic_error.
std::shared_ptr<protocol> create_protocol(int kind, const std::shared_ptr<comm::connection>& c,
                                          const std::shared_ptr<message_processor>& p,
                                          const std::shared_ptr<service_pool::strand>& strand,
                                          bool client_side) {
  protocol_maker maker;
  if (const char* name = kind_name(kind)) {
    maker_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.makers.find(kind);
    if (it != r.makers.end()) maker = it->second;
    TD_LOG(applog::INFO) << c->name() << "setting protocol to " << name;
  }
  if (!maker) {
    TD_LOG(applog::ERROR) << c->name() << "unknown protocol";
    throw std::logic_error("unknown protocol");
  }
  std::shared_ptr<protocol> made = maker(c, p, strand, client_side);
  // The processor learns of its protocol before the caller gets it, so it can already send when
  // the first input arrives.
  if (made) p->set_protocol(made);
  return made;
}

}  // namespace comm
