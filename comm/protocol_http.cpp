#include "comm/protocol_http.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/call_context.hpp"
#include "comm/connection.hpp"
#include "comm/error_text.hpp"
#include "comm/exception.hpp"
#include "comm/http_call_context.hpp"
#include "comm/protocol_rpc.hpp"
#include "json/decode_json.hpp"
#include "json/stream_settings.hpp"
#include "json/text_form.hpp"

namespace comm {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "localhost", an address in 127.0.0.0/8 or [::1], with or without a port.
bool is_loopback_authority(std::string_view authority) {
  const std::string text = lower(authority);
  std::string host;
  if (!text.empty() && text[0] == '[') {
    const std::size_t end = text.find(']');
    if (end == std::string::npos) return false;
    if (end + 1 < text.size() && text[end + 1] != ':') return false;
    host = text.substr(1, end - 1);
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
  }
  if (host == "localhost" || host == "localhost.") return true;
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

// Why a request comes from another site, or nothing when it does not.
std::optional<std::string> foreign_site(const http_request& request) {
  const auto& headers = request.headers();
  if (const auto host = headers.find("Host");
      host != headers.end() && !is_loopback_authority(host->second)) {
    return "Host " + host->second;
  }
  if (const auto origin = headers.find("Origin"); origin != headers.end()) {
    const std::string& text = origin->second;
    const std::size_t scheme_end = text.find("://");
    const std::string_view authority =
        scheme_end == std::string::npos
            ? std::string_view()
            : std::string_view(text).substr(scheme_end + 3,
                                            text.find('/', scheme_end + 3) - scheme_end - 3);
    if (authority.empty() || !is_loopback_authority(authority)) return "Origin " + text;
  }
  // A browser names every request a page makes; only the engine's own pages ("same-origin")
  // and the user's own typing ("none") may call.  "same-site" is any other server on the
  // loopback, whatever its port, so it is as foreign as "cross-site".  Tools send no such
  // header and are served.
  if (const auto site = headers.find("Sec-Fetch-Site"); site != headers.end()) {
    const std::string value = lower(site->second);
    if (value != "same-origin" && value != "none") return "Sec-Fetch-Site " + site->second;
  }
  return std::nullopt;
}

// A value that is a plain decimal integer (an id, a size: most GET arguments), as decode_json
// reads it; anything else is left to decode_json.
std::optional<json::value> plain_integer(std::string_view text) {
  // 18 digits never overflow; a leading zero or a sign is left to the full reader.
  if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return json::value(v);
}

json::value decoded_value(const std::string& text) {
  if (std::optional<json::value> v = plain_integer(text)) return std::move(*v);
  return json::decode_json(text);
}

// The query parameters into `args` (later ones replace earlier ones).
void parse_query(std::string_view query, json::object_type& args) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t amp = query.find('&', from);
    const std::string_view parameter = query.substr(from, amp - from);
    const std::size_t eq = parameter.find('=');
    if (eq == std::string::npos) {
      args[stdx::const_string(url_decode(parameter))] = json::value(true);
    } else {
      const std::string key = url_decode(parameter.substr(0, eq));
      args[stdx::const_string(key)] = decoded_value(url_decode(parameter.substr(eq + 1)));
    }
    if (amp == std::string::npos) return;
    from = amp + 1;
  }
}

// The arguments as the log shows them (without_secrets).
std::string log_form(const json::object_type& args) {
  std::ostringstream out;
  out << json::max_string_length(128) << json::indent_unit("  ")
      << without_secrets(json::value(args));
  return out.str();
}

}  // namespace

bool is_local_request(const http_request& request) { return !foreign_site(request); }

protocol_http_server::protocol_http_server(const std::shared_ptr<comm::connection>& c,
                                           const std::shared_ptr<message_processor>& p,
                                           const std::shared_ptr<service_pool::strand>& strand)
    : protocol(c, p, 2, strand) {}

bool protocol_http_server::ping(bool) {
  TD_LOG(applog::WARNING) << name() << "cannot ping http connection";
  return false;
}

void protocol_http_server::send_call_raw(const json::value&, const std::string&, const json::value&,
                                         callback_ptr callback, applog::log_level, bool) {
  callback.reset();
  throw std::logic_error("cannot make call from http server");
}

void protocol_http_server::send_call(const std::string&, const json::value&, callback_ptr callback,
                                     applog::log_level) {
  callback.reset();
  throw std::logic_error("cannot make call from http server");
}

bool protocol_http_server::loopback(comm::connection& c) {
  int known = loopback_;
  if (known < 0) loopback_ = known = c.is_loopback() ? 1 : 0;
  return known == 1;
}

void protocol_http_server::receive(std::string& chunk) {
  scoped_lock lock(mutex_);
  std::string& input = m_input[lock];
  if (input.empty()) {
    input.swap(chunk);
  } else {
    input += chunk;
  }
  if (input.size() > max_pending_input) throw std::logic_error("too much pipelined http input");
  process_buffer(lock);
  const std::uint32_t completed = std::exchange(m_completed[lock], 0u);
  lock.unlock();
  if (completed != 0) count_messages(completed);
}

void protocol_http_server::process_buffer(scoped_lock& lock) {
  for (;;) {
    std::optional<http_request>& request = m_request[lock];
    std::uint32_t& phase = m_phase[lock];
    if (!request || (phase == complete && m_replied[lock])) {
      request.emplace();
      phase = reading_head;
      m_replied[lock] = false;
    }
    if (phase == complete) return;  // waits for its response
    std::string& input = m_input[lock];
    if (input.empty()) return;
    std::size_t cursor = 0;
    if (phase == reading_head) {
      if (request->parse_head(nullptr, input, cursor)) {
        input.clear();  // the parser holds the partial line
        return;
      }
      // The head's bytes go now: the strand, after the call or with new bytes, starts at the
      // body.
      input.erase(0, cursor);
      phase = reading_body;
      lock.unlock();
      request_to_call(*request);
      lock.lock();
      continue;  // the state may have moved on meanwhile
    }
    const bool more = request->parse_body(cursor, input);
    if (request->received_total() > max_request_body) {
      throw std::logic_error("http request body too large");
    }
    if (more) {
      input.clear();
      return;
    }
    phase = complete;
    ++m_completed[lock];
    input.erase(0, cursor);  // a pipelined next request
    if (input.empty() || !m_replied[lock]) return;
  }
}

call_context protocol_http_server::make_context() {
  return call_context(std::make_shared<detail::http_context>(weak_from_this()));
}

void protocol_http_server::request_to_call(const http_request& request) {
  // Everything is read from the request before the call: a reply given at once may let the
  // next pipelined request take its place.
  if (const std::optional<std::string> why = foreign_site(request)) {
    TD_LOG(applog::WARNING) << name() << "http request from another site refused: " << *why;
    make_context().send_error(permission_denied("request from another site refused"));
    return;
  }
  std::string_view path = request.uri();
  path.remove_prefix(std::min(path.size(), path.find_first_not_of('/')));
  const std::size_t q = path.find('?');
  const std::size_t s = path.find('/');
  std::string_view method;
  json::object_type args;
  if (s == std::string::npos || (q != std::string::npos && s > q)) {
    method = path.substr(0, q);
    if (q != std::string::npos) {
      try {
        parse_query(path.substr(q + 1), args);
      } catch (const std::exception&) {
        TD_LOG(applog::ERROR) << name() << "exception while parsing http get arguments: "
                              << current_exception_text();
        make_context().send_error(malformed_call());
        return;
      }
    }
  } else {
    method = path.substr(0, s);
    args["HTTP-Path"] = json::value(path.substr(s + 1));
  }
  const std::string name = url_decode(method);
  json::object_type headers;
  for (const auto& [header, value] : request.headers()) {
    headers[stdx::const_string(header)] = json::value(value);
  }
  args["HTTP-Headers"] = json::value(std::move(headers));
  // Login and registration arguments stay out of the log, as in the RPC call lines.
  TD_LOG(applog::DEBUG) << this->name() << "HTTP GET: " << name << " "
                        << applog::lines{is_credential_method(name) ? "<not logged>"
                                                                    : log_form(args)};
  processor()->call_arrived(name, json::object_pusher(args), make_context());
}

bool protocol_http_server::send_reply(const http_reply& reply) {
  std::shared_ptr<comm::connection> c = connection();
  const bool local = loopback(*c);
  const std::uint32_t buffer_size = local ? 16384 : 4096;
  // A file or other pulled body goes to a local client in a few large writes, not one per
  // buffer: each write costs a round through the connection's writer queue.
  const std::uint32_t pulled_batch_size = local ? 256 * 1024 : 0;
  scoped_lock lock(mutex_);
  std::optional<http_request>& request = m_request[lock];
  if (!request) throw std::logic_error("no http request in progress");
  const bool keep_alive = request->keep_alive();
  std::pair<writer, std::shared_ptr<two_stage_buffer>> render =
      reply.render(buffer_size, keep_alive, pulled_batch_size);
  TD_ASSERT(!render.second);
  c->write(false, std::move(render.first));
  if (!keep_alive) close_connection(*c);
  m_replied[lock] = true;
  // A request already read waits for this reply alone: the strand reads on.  This thread may be
  // inside the call it answers (a worker of its own, still the call's thread): parsed here, the
  // next request's call would run nested in it, and on that worker.
  if (m_phase[lock] == complete) receive_later(shared_from_this());
  return true;
}

void register_http_server_protocol() {
  // The client side keeps the maker installed before (the HTTP client's protocol).
  auto client = std::make_shared<protocol_maker>();
  *client = register_protocol_maker(protocol::HTTP,
                                    [client](const std::shared_ptr<comm::connection>& c,
                                             const std::shared_ptr<message_processor>& p,
                                             const std::shared_ptr<service_pool::strand>& strand,
                                             bool client_side) -> std::shared_ptr<protocol> {
                                      if (!client_side)
                                        return std::make_shared<protocol_http_server>(c, p, strand);
                                      if (*client) return (*client)(c, p, strand, true);
                                      throw std::logic_error("unknown protocol");
                                    });
}

}  // namespace comm
