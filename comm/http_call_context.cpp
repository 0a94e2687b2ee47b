/*
 * Turns the result or error of one call into a single HTTP response and hands it to the
 * connection's protocol. Both send_reply overloads choose between a result that describes its own
 * response and one sent as JSON text; the pushed form decides member by member in object_handler,
 * the pulled form after reading the whole object. Every path ends in send(), which drops the weak
 * protocol pointer, and that empty pointer is the mark of an answered context. The destructor
 * relies on it to answer a call that nobody else answered.
 */
#include "comm/http_call_context.hpp"

#include <cctype>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>

#include "applog/logger.hpp"
#include "comm/error_text.hpp"
#include "comm/message_keys.hpp"
#include "comm/protocol_http.hpp"
#include "json/encode_json.hpp"
#include "json/push_encode_json.hpp"

namespace comm::detail {
namespace {

constexpr std::uint32_t encoder_buffer_size = 4096;

// False for bytes of 0x80 and above whether char is signed or not, so such names take the slower
// path through the locale in trim().
bool is_visible_ascii(char c) { return c > ' ' && c < '\x7f'; }

// White space as the global locale classifies it.
std::string trim(std::string_view s) {
  // Visible ASCII is no locale's white space: most names need no locale (copying the global one
  // takes a lock every thread shares).
  if (s.empty() || (is_visible_ascii(s.front()) && is_visible_ascii(s.back()))) {
    return std::string(s);
  }
  const std::locale locale;
  // The two scans share their bounds, so a string of nothing but white space ends with from == to
  // and gives an empty string, which set_headers() then skips.
  std::size_t from = 0, to = s.size();
  while (from < to && std::isspace(s[from], locale)) ++from;
  while (to > from && std::isspace(s[to - 1], locale)) --to;
  return std::string(s.substr(from, to - from));
}

bool is_string_member(const json::object_type& members, std::string_view key) {
  const auto it = members.find(key);
  return it != members.end() && it->second.is_string();
}

// `members` as one object (key order with "Content" last), `content` put back under "Content".
json::value rebuilt(const json::object_type& members, const std::optional<json::value>& content) {
  json::value whole = make_http_object();
  for (const auto& [key, value] : members) whole[key.view()] = value;
  if (content) whole[keys::content.view()] = *content;
  return whole;
}

}  // namespace

// Collects the members of a streamed result until its "Content" can stream as the body, or
// until the object ends (then the whole object goes out as JSON).
class http_context::object_handler : public std::enable_shared_from_this<object_handler> {
 public:
  explicit object_handler(std::shared_ptr<http_context> context) : context_(std::move(context)) {}

  void on_range(json::object_pusher::iterator first, json::object_pusher::iterator last) {
    // Once the body streams, later ranges are ignored: a member that arrives after "Content" does
    // not become a header.
    if (handled_) return;
    // An empty range marks the end of the object. Reaching it unhandled means no "Content" could
    // stream, so the collected members go out together.
    if (first == last) {
      TD_LOG(applog::DEBUG) << "http_context: json encode non-http object";
      context_->send_json(json::encode_json_valid_utf8(rebuilt(members_, std::nullopt)));
      handled_ = true;
      return;
    }
    for (; first != last && !handled_; ++first) {
      const auto& member = *first;
      if (is_content_key(member.first.view()) && streams(member.second)) {
        stream(member.second);
      } else {
        collect(member.first, member.second);
      }
    }
  }

 private:
  bool streams(const json::value_pusher& content) const {
    // The order of members matters here: "Content-Type" and "Content-Length" must already be
    // stored in members_. The length must also fit the 32-bit size given to the body, so
    // 4294967295 streams and 4294967296 does not.
    if (!content.is_string() && !content.is_binary()) return false;
    const auto length = members_.find("Content-Length");
    return is_string_member(members_, "Content-Type") && length != members_.end() &&
           length->second.is_integer() && length->second.get_integer() >= 0 &&
           length->second.get_integer() <= std::numeric_limits<std::uint32_t>::max();
  }

  void stream(const json::value_pusher& content) {
    // Set before the protocol is looked up, so that with the protocol gone the rest of the object
    // is ignored too.
    handled_ = true;
    std::shared_ptr<protocol_http_server> p = context_->lock();
    if (!p) return;
    const std::int64_t length = members_.find("Content-Length")->second.get_integer();
    json::binary_pusher body;
    if (content.is_binary()) {
      body = content.get_binary_pusher();
    } else {
      // The text's bytes as they are: no encoding.
      const json::string_pusher text = content.get_string_pusher();
      // The size known to the pusher comes first; the "Content-Length" member fills in only when
      // there is none. The size is set before the handler, which may start passing chunks on.
      if (text.final_size()) body.set_final_size(*text.final_size());
      text.set_value_handler([body](const boost::optional<stdx::const_string>& chunk) {
        if (chunk) {
          body(stdx::binary(*chunk));
        } else {
          // A call without a chunk ends the body, as the empty optional ended the text.
          body();
        }
      });
    }
    if (!body.final_size()) body.set_final_size(static_cast<std::uint32_t>(length));
    // Headers go first because missing_content_type() looks at what was really set.
    context_->set_headers(members_);
    context_->reply_.set_content(context_->missing_content_type(), body);
    TD_LOG(applog::DEBUG) << p->name() << "http_context: streaming content";
    context_->send(p, 200);
  }

  void collect(const stdx::const_string& key, const json::value_pusher& value) {
    // A value still being pushed cannot be stored yet. Its handler holds this object by
    // shared_ptr, so members_ is still there when the value completes.
    if (value.is_complete()) {
      members_[key] = value.final_value();
      return;
    }
    // The member's value is stored once complete; delivery resumes after it.
    value.set_parent_handler(
        [self = shared_from_this(), key, value] { self->members_[key] = value.final_value(); });
  }

  const std::shared_ptr<http_context> context_;
  bool handled_ = false;
  json::object_type members_;
};

http_context::http_context(const std::weak_ptr<protocol_http_server>& protocol)
    : protocol_(protocol) {}

http_context::~http_context() {
  // An answered context has already let go of its protocol and returns here, so no second reply is
  // sent. Exceptions stop in this destructor, since one leaving it would end the process.
  std::shared_ptr<protocol_http_server> p = protocol_.lock();
  if (!p) return;
  try {
    send_error(call_interrupted());
    TD_LOG(applog::INFO) << p->name() << "http_context: call interrupted";
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << p->name() << "http_context: interrupted reply failed: "
                            << current_exception_text();
  }
}

std::shared_ptr<protocol_http_server> http_context::lock() const {
  std::shared_ptr<protocol_http_server> p = protocol_.lock();
  if (!p) TD_LOG(applog::WARNING) << "http_context: protocol not available";
  return p;
}

std::optional<std::string> http_context::missing_content_type() const {
  // A "Content-Type" member refused as a header (control characters) leaves none.
  if (reply_.headers().count("Content-Type")) return std::nullopt;
  return std::string("application/octet-stream");
}

void http_context::set_headers(const json::object_type& members) {
  for (const auto& [key, value] : members) {
    const std::string name = trim(key.view());
    // A colon would end the name early on the wire, so "a:b" is skipped, as is a name that trims
    // to nothing.
    if (name.empty() || name.find(':') != std::string::npos) continue;
    // Strings are used without JSON quotes; other values take their JSON text, so the integer 42
    // becomes "42".
    const std::string text =
        value.is_string() ? std::string(value.get_string().view()) : json::encode_json(value);
    try {
      reply_.set_header(name, text);
    } catch (const std::logic_error&) {
      // A value that could end its header line would let a result write its own headers.
      TD_LOG(applog::WARNING) << "http_context: header not set: " << name;
    }
  }
}

void http_context::send(const std::shared_ptr<protocol_http_server>& p, std::uint32_t status) {
  reply_.set_status(status);
  p->send_reply(reply_);
  // Marks the context as answered. If send_reply() throws, this is not reached and the destructor
  // still tries to answer.
  protocol_.reset();
}

void http_context::send_json(const std::string& text) {
  std::shared_ptr<protocol_http_server> p = lock();
  if (!p) return;
  reply_.set_content(stdx::const_string(text), std::string("application/json"));
  send(p, 200);
}

void http_context::send_reply(const json::value_puller& result) {
  std::shared_ptr<protocol_http_server> p = lock();
  if (!p) return;
  if (result.kind() != json::kind::object) {
    send_json(json::encode_json_valid_utf8(result.to_value()));
    return;
  }
  // "Content" is kept as a puller while the other members are read into values, because the choice
  // between body and JSON needs all of them. A repeated key keeps its last value.
  json::object_puller puller = result.get_object_puller();
  json::object_type members;
  std::optional<json::value_puller> content;
  while (std::optional<std::pair<stdx::const_string, json::value_puller>> m = puller()) {
    if (is_content_key(m->first.view())) {
      content = m->second;
    } else {
      members[m->first] = m->second.to_value();
    }
  }
  // Without a string "Content-Type" the object is ordinary data, so "Content" is read in full and
  // put back among its members.
  if (!content || !is_string_member(members, "Content-Type")) {
    std::optional<json::value> whole;
    if (content) whole = content->to_value();
    send_json(json::encode_json_valid_utf8(rebuilt(members, whole)));
    return;
  }
  set_headers(members);
  if (content->is_string() || content->is_binary()) {
    // An announced size lets the body stream; without one set_content reads it whole.
    reply_.set_content(missing_content_type(), content->get_binary_puller());
  } else {
    reply_.set_content(stdx::const_string(json::encode_json_valid_utf8(content->to_value())),
                       missing_content_type());
  }
  send(p, 200);
}

void http_context::send_reply(const json::value_pusher& result) {
  // Only an early way out that saves encoding a result nobody can receive; the protocol is looked
  // up again when the reply is sent.
  if (!lock()) return;
  if (result.is_object()) {
    auto handler = std::make_shared<object_handler>(shared_from_this());
    result.get_object_pusher().set_range_handler(
        [handler](json::object_pusher::iterator first, json::object_pusher::iterator last) {
          handler->on_range(std::move(first), std::move(last));
        });
    return;
  }
  TD_LOG(applog::DEBUG) << "http_context: json encode non-object";
  json::string_pusher text;
  // Nothing is sent until the whole text is there, as send_json() takes a finished string. The
  // handler's shared_ptr keeps the context from being destroyed, and so from answering 504, in the
  // meantime.
  text.set_final_handler([self = shared_from_this()](const stdx::const_string& whole) {
    self->send_json(std::string(whole.view()));
  });
  json::push_encode_json(text, result, encoder_buffer_size);
}

void http_context::send_error(const comm::exception& error) {
  std::shared_ptr<protocol_http_server> p = lock();
  if (!p) return;
  reply_ = http_reply();  // nothing of a response begun before the failure
  reply_.set_content(stdx::const_string(error.page()), std::string("text/html"));
  send(p, error.code());
}

}  // namespace comm::detail
