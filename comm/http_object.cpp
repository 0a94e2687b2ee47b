#include "comm/http_object.hpp"

#include <algorithm>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cctype>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/reason_phrases.hpp"
#include "json/decode_json.hpp"
#include "json/text_form.hpp"

namespace comm {

// Fields whose values are credentials: they go on the wire but never into the log.
bool is_secret_field(std::string_view name) {
  static constexpr std::string_view secret[] = {"authorization", "proxy-authorization", "cookie",
                                                "set-cookie"};
  for (std::string_view s : secret) {
    if (name.size() == s.size() &&
        std::equal(name.begin(), name.end(), s.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

namespace {

// A header line as the log shows it: a credential's value is replaced.
std::string field_line_for_log(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || !is_secret_field(std::string_view(line).substr(0, colon)))
    return line;
  return line.substr(0, colon) + ": <not logged>";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string s) {
  for (char& c : s) c = lower(c);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a piece of a request target, decoded where it decodes, names a login or registration
// method.  Every name of the path counts: the server calls its first one, others may route on
// the last.
bool names_credential_method(const std::string& path) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    std::string name = path.substr(from, slash - from);
    try {
      name = url_decode(name);
    } catch (const boost::bad_lexical_cast&) {
      // Checked as sent: decoding never hides a word the raw text shows.
    }
    if (is_credential_method(name)) return true;
    if (slash == std::string::npos) return false;
    from = slash + 1;
  }
}

// A piece of a query, decoded where it decodes (checked as sent where it does not).
std::string decoded_for_log(const std::string& text) {
  try {
    return url_decode(text);
  } catch (const boost::bad_lexical_cast&) {
    return text;
  }
}

// The key a configuration call's decoded "Name" parameter names: a query value is JSON text (a
// string in quotes), read here as the call's arguments are; text that is no JSON string is
// taken as it stands, so that it is still matched.
std::string config_key_for_log(const std::string& value) {
  try {
    const json::value v = json::decode_json(value);
    if (v.is_string()) return std::string(v.get_string().view());
  } catch (const std::exception&) {
    // Not JSON: the call itself refuses it, and the text is compared as sent.
  }
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(std::string_view s) {
  std::size_t from = 0, to = s.size();
  while (from < to && is_space(s[from])) ++from;
  while (to > from && is_space(s[to - 1])) --to;
  return std::string(s.substr(from, to - from));
}

// A control character other than tab (CR and LF included), which would let a value end its
// header line or start another one.
bool has_control(const std::string& s, bool allow_tab) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(allow_tab && c == '\t')) || u == 0x7f) return true;
  }
  return false;
}

// An unsigned decimal or hexadecimal number of 32 bits, digits only (no sign, no blanks).
std::optional<std::uint32_t> parse_unsigned(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * base + d;
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t decimal_or_bad_cast(const std::string& text) {
  const std::optional<std::uint32_t> v = parse_unsigned(text, 10);
  if (!v) throw boost::bad_lexical_cast();
  return *v;
}

// Everything pushed into `from` (chunks, then the end) goes on into `to`.
void forward(const json::binary_pusher& from, const json::binary_pusher& to) {
  from.set_value_handler([to](const boost::optional<stdx::binary>& chunk) {
    if (chunk) {
      to(*chunk);
    } else {
      to();
    }
  });
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) throw boost::bad_lexical_cast();
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool header_name_less::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

namespace {

// http_date's text for the second of `secs`.
std::string format_http_date(std::time_t secs) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// http_date's text, formatted once per second and thread: every reply carries it.  Valid until
// the thread asks again.
const std::string& http_date_of_thread(std::chrono::system_clock::time_point t) {
  thread_local std::time_t shown = 0;
  thread_local std::string text;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (text.empty() || secs != shown) {
    text = format_http_date(secs);
    shown = secs;
  }
  return text;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
  return format_http_date(std::chrono::system_clock::to_time_t(t));
}

// ---- headers and body ---------------------------------------------------------------------

void http_object::set_header(const std::string& name, const std::string& value) {
  TD_ASSERT(!name.empty() && name.find(':') == std::string::npos);
  store_header(name, value);
}

void http_object::store_header(std::string name, std::string value) {
  if (has_control(name, false) || has_control(value, true)) {
    throw std::logic_error("invalid http header");
  }
  m_headers.try_emplace(std::move(name)).first->second = std::move(value);
}

std::string& http_object::header_ref(const std::string& name) { return m_headers[name]; }

const std::string& http_object::header(const std::string& name) const {
  static const std::string empty;
  const auto it = m_headers.find(name);
  return it == m_headers.end() ? empty : it->second;
}

bool http_object::keep_alive() const {
  const auto it = m_headers.find("Connection");
  return it != m_headers.end() && to_lower(it->second) == "keep-alive";
}

bool http_object::connection_close() const {
  const auto it = m_headers.find("Connection");
  return it != m_headers.end() && to_lower(it->second) != "keep-alive";
}

void http_object::apply_content_type(const std::optional<std::string>& content_type) {
  if (content_type) {
    TD_ASSERT(!content_type->empty());
    set_header("Content-Type", *content_type);
  } else {
    TD_ASSERT(m_headers.count("Content-Type"));
  }
}

void http_object::set_content(const std::optional<std::string>& content_type,
                              json::binary_puller body) {
  apply_content_type(content_type);
  const std::uint32_t size = body.final_size() ? *body.final_size() : body.total_size();
  set_header("Content-Length", std::to_string(size));
  pushed_.reset();
  pulled_file_ = json::unread_file_span(body);
  pulled_.emplace(std::move(body));
}

void http_object::set_content(const std::optional<std::string>& content_type,
                              json::binary_pusher body) {
  apply_content_type(content_type);
  if (!body.final_size()) throw std::logic_error("must have size of pushed content");
  set_header("Content-Length", std::to_string(*body.final_size()));
  pulled_.reset();
  pulled_file_.reset();
  pushed_.emplace();
  // The producer pushes into `body`; everything it pushes is recorded for rendering.
  json::binary_pusher recorder = pushed_->pusher();
  forward(body, recorder);
}

void http_object::set_content(const stdx::const_string& body,
                              const std::optional<std::string>& content_type) {
  set_content(content_type, json::binary_puller(stdx::binary(body)));
}

// ---- rendering ----------------------------------------------------------------------------

namespace {

using field_list = std::vector<http_object::field>;

// The field named `name` in `fields` (kept in header order), or where it would go.
field_list::iterator field_place(field_list& fields, std::string_view name) {
  return std::lower_bound(fields.begin(), fields.end(), name,
                          [](const http_object::field& f, std::string_view n) {
                            return header_name_less()(f.first, n);
                          });
}

bool names(const field_list& fields, field_list::iterator at, std::string_view name) {
  return at != fields.end() && !header_name_less()(name, at->first);
}

// Sets `name` to `value`; a field already there keeps its spelling of the name.
void put_field(field_list& fields, std::string_view name, std::string_view value) {
  const auto at = field_place(fields, name);
  if (names(fields, at, name)) {
    at->second = value;
  } else {
    fields.emplace(at, name, value);
  }
}

// "Name: value\r\n" for each header; for the log, credentials' values as "<not logged>".
void append_fields(std::string& out, const field_list& fields, bool for_log) {
  for (const auto& [name, value] : fields) {
    out.append(name).append(": ");
    out.append(for_log && is_secret_field(name) ? std::string_view("<not logged>") : value);
    out.append("\r\n");
  }
}

std::string fields_text(const field_list& fields, bool for_log) {
  std::string out;
  append_fields(out, fields, for_log);
  return out;
}

}  // namespace

std::chrono::system_clock::time_point http_object::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::pair<writer, std::shared_ptr<two_stage_buffer>> http_object::render(
    std::uint32_t buffer_size, bool keep_alive, std::uint32_t pulled_batch_size) const {
  std::string head;
  head.reserve(256);
  write_start_line(head);
  // The message's headers seen through views, with the added ones merged in header order: a
  // copy of the map would cost each header its node and strings on every reply.  The lists are
  // the thread's, kept between replies with their room (nothing below renders again).
  thread_local field_list headers;
  thread_local field_list extra;
  headers.assign(m_headers.begin(), m_headers.end());
  extra.clear();
  extra_headers(extra);
  for (const auto& [name, value] : extra) {
    const auto at = field_place(headers, name);
    if (!names(headers, at, name)) headers.emplace(at, name, value);
  }
  if (keep_alive) {
    put_field(headers, "Connection", "keep-alive");
    put_field(headers, "Keep-Alive", "300");
  } else {
    put_field(headers, "Connection", "close");
    if (const auto at = field_place(headers, "Keep-Alive"); names(headers, at, "Keep-Alive")) {
      headers.erase(at);
    }
  }
  // The log's form is made only when the line is written: most requests log no DEBUG.
  TD_LOG(applog::DEBUG) << "http_object: " << start_line_for_log(head) << applog::lines{"\r\n"}
                        << applog::lines{fields_text(headers, true)};
  head += "\r\n";
  append_fields(head, headers, false);
  head += "\r\n";

  const auto expect = field_place(headers, "Expect");
  const bool stage_two = names(headers, expect, "Expect") && expect->second == "100-continue";
  stdx::binary head_bytes(std::move(head));

  writer body;
  if (pulled_) {
    auto buffer = std::make_shared<pull_buffer>(
        stage_two ? stdx::binary() : head_bytes, stdx::binary(),
        pull_buffer::source_of(pulled_->puller()), std::max(buffer_size, pulled_batch_size));
    body = make_writer(std::move(buffer));
    if (pulled_file_ && !stage_two) body = file_writer{head_bytes, *pulled_file_, std::move(body)};
  } else if (pushed_) {
    auto buffer = std::make_shared<pushpull_buffer>(stdx::binary(), buffer_size);
    json::binary_pusher out = pushpull_buffer::pusher(buffer);
    if (!stage_two) out(head_bytes);
    json::binary_pusher replay = pushed_->repush();
    forward(replay, out);
    body = make_writer(std::move(buffer));
  } else if (!stage_two) {
    body = make_writer(std::make_shared<pull_buffer>(
        head_bytes, stdx::binary(), [] { return std::optional<stdx::binary>(); }, buffer_size));
  }
  if (!stage_two) return {std::move(body), nullptr};
  auto two = std::make_shared<two_stage_buffer>(head_bytes, std::move(body));
  return {make_writer(two), two};
}

// ---- parsing ------------------------------------------------------------------------------

bool http_object::read_line(const std::string& input, std::size_t& cursor) {
  if (cursor >= input.size()) return false;
  const std::string_view rest = std::string_view(input).substr(cursor);
  const std::size_t newline = rest.find('\n');
  const bool ended = newline != std::string_view::npos;
  const std::string_view text = rest.substr(0, newline);
  // Counted for the head and for each chunk-size line: no line may grow without bound.
  if ((head_bytes_ += text.size() + (ended ? 1 : 0)) > max_head_bytes) {
    throw std::logic_error("http head too large");
  }
  cursor += text.size() + (ended ? 1 : 0);
  // Appended a run at a time, without its CRs.
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t cr = std::min(text.find('\r', from), text.size());
    line_.append(text.substr(from, cr - from));
    from = cr + 1;
  }
  return ended;
}

bool http_object::parse_head(const std::shared_ptr<two_stage_buffer>& stage_two,
                             const std::string& input, std::size_t& cursor) {
  for (;;) {
    if (cursor >= input.size()) return true;
    if (!read_line(input, cursor)) return true;
    TD_LOG(applog::DEBUG) << "http_object: "
                          << (start_line_parsed_ ? field_line_for_log(line_)
                                                 : start_line_for_log(line_));
    if (!start_line_parsed_) {
      interim_ = parse_start_line(line_);
      line_.clear();
      start_line_parsed_ = true;
      if (stage_two) {
        if (interim_) {
          TD_LOG(applog::DEBUG) << "http_object: starting stage two";
          stage_two->start_stage_two();
        } else {
          TD_LOG(applog::DEBUG) << "http_object: cancel stage two";
          stage_two->cancel_stage_two();
        }
      }
    } else if (!line_.empty()) {
      if (++header_lines_ > max_header_count) throw std::logic_error("too many http headers");
      const std::size_t colon = line_.find(':');
      if (colon == std::string::npos) throw std::logic_error("invalid http header");
      const std::string_view line(line_);
      std::string name = trim(line.substr(0, colon));
      if (name.empty()) throw std::logic_error("invalid http header");
      store_header(std::move(name), trim(line.substr(colon + 1)));
      line_.clear();
    } else if (!interim_) {
      TD_LOG(applog::DEBUG) << "http_object headers complete";
      head_bytes_ = 0;
      return false;
    } else {
      start_line_parsed_ = false;  // the real status line follows the interim response
    }
  }
}

void http_object::push_body(const char* data, std::size_t n) {
  TD_LOG(applog::TRACE) << "http_object read " << n << " bytes";
  (*received_)(stdx::const_string(data, n));
  m_recv_total += static_cast<std::uint32_t>(n);
}

void http_object::end_body() {
  if (end_pushed_) return;
  end_pushed_ = true;
  (*received_)();
}

bool http_object::body_complete() {
  end_body();
  complete_ = true;
  return false;
}

bool http_object::parse_body(std::size_t& cursor, const std::string& input) {
  if (!received_) {
    received_record_.emplace();
    received_ = received_record_->pusher();
  }
  if (complete_) return false;
  const bool chunked = to_lower(header("Transfer-Encoding")) == "chunked";
  if (chunked) {
    for (;;) {
      if (cursor >= input.size()) return true;
      if (chunk_remaining_ != 0) {
        const std::size_t n = std::min<std::size_t>(chunk_remaining_, input.size() - cursor);
        push_body(input.data() + cursor, n);
        cursor += n;
        chunk_remaining_ -= static_cast<std::uint32_t>(n);
        continue;
      }
      if (!read_line(input, cursor)) return true;
      head_bytes_ = 0;
      if (!line_.empty()) TD_LOG(applog::DEBUG) << "http_object chunk: " << line_;
      if (last_chunk_seen_) {
        if (line_.empty()) return body_complete();
        line_.clear();  // a trailer line: not used
        continue;
      }
      if (line_.empty()) continue;  // the line end after chunk data
      const std::optional<std::uint32_t> size =
          parse_unsigned(trim(line_.substr(0, line_.find(';'))), 16);
      line_.clear();
      if (!size) throw std::logic_error("invalid http chunk size");
      if (*size == 0) {
        last_chunk_seen_ = true;
        end_body();  // the trailer and the final empty line are still to be read
      }
      chunk_remaining_ = *size;
    }
  }
  const auto length = m_headers.find("Content-Length");
  if (length != m_headers.end()) {
    const std::uint32_t len = decimal_or_bad_cast(length->second);
    TD_ASSERT(m_recv_total <= len);
    const std::size_t n = std::min<std::size_t>(len - m_recv_total, input.size() - cursor);
    if (n != 0) push_body(input.data() + cursor, n);
    cursor += n;
    return m_recv_total == len ? body_complete() : true;
  }
  if (!body_until_close() || cursor >= input.size()) return body_complete();
  push_body(input.data() + cursor, input.size() - cursor);
  cursor = input.size();
  return true;
}

json::string_pusher http_object::received_body() const {
  if (!received_record_) return json::string_pusher(stdx::const_string());
  return received_record_->repush();
}

// ---- requests -----------------------------------------------------------------------------

http_request::http_request() {
  if (*http_default_user_agent != '\0') set_header("User-Agent", http_default_user_agent);
}

http_request::http_request(const std::string& url) : http_request() {
  auto [host, uri] = parse_url(url);
  set_header("Host", host);
  uri_ = uri;
}

std::pair<std::string, std::string> http_request::parse_url(const std::string& url) {
  const std::string lowered = to_lower(url);
  std::string rest;
  std::string default_port;
  if (lowered.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    default_port = http_default_port;
  } else if (lowered.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    default_port = https_default_port;
  } else {
    throw std::logic_error("invalid url (unknown protocol)");
  }
  const std::size_t slash = rest.find('/');
  const std::string authority = to_lower(rest.substr(0, slash));
  const std::string uri = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority, port = default_port;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw std::logic_error("invalid url (no host specified)");
  return {port == default_port ? host : host + ":" + port, uri};
}

std::string http_request::method() const {
  if (!method_.empty()) return method_;
  return headers().count("Content-Type") && headers().count("Content-Length") ? "POST" : "GET";
}

void http_request::set_uri(const std::string& uri) {
  TD_ASSERT(!uri.empty() && uri[0] == '/');
  uri_ = uri;
}

void http_request::write_start_line(std::string& out) const {
  out += method() + " " + uri_ + " HTTP/1.1";
}

bool http_request::parse_start_line(const std::string& line) {
  const std::size_t sp = line.find(' ');
  const std::size_t v = line.rfind(" HTTP/");
  if (sp == 0 || sp == std::string::npos || v == std::string::npos || sp == v) {
    throw std::logic_error("invalid http request");
  }
  const std::string_view text(line);
  std::string version = trim(text.substr(v + 6));
  if (version != "1.0" && version != "1.1") throw std::logic_error("unsupported http version");
  method_ = trim(text.substr(0, sp));
  uri_ = trim(text.substr(sp + 1, v - sp - 1));
  version_ = std::move(version);
  return false;
}

std::string http_request::start_line_for_log(const std::string& line) const {
  const std::size_t query = line.find('?');
  if (query == std::string::npos) return line;
  const std::size_t version = line.rfind(" HTTP/");
  const std::size_t end = version != std::string::npos && version > query ? version : line.size();
  if (names_credential_method(line.substr(0, query)))
    return line.substr(0, query) + "?<not logged>" + line.substr(end);
  // Other methods' secrets are found by the argument's name, as in the JSON log lines; a value
  // that names a secret itself (an object with a password member) is hidden as well, and so is
  // the value a configuration call sets or reads for a secret key.
  struct parameter {
    std::string text, key, value;
  };
  std::vector<parameter> parameters;
  for (std::size_t from = query + 1; from <= end;) {
    const std::size_t amp = std::min(line.find('&', from), end);
    std::string text = line.substr(from, amp - from);
    const std::size_t eq = text.find('=');
    std::string key = decoded_for_log(text.substr(0, eq));
    std::string value =
        eq == std::string::npos ? std::string() : decoded_for_log(text.substr(eq + 1));
    parameters.push_back({std::move(text), std::move(key), std::move(value)});
    from = amp + 1;
  }
  std::vector<std::string> config_keys;
  for (const parameter& p : parameters) {
    if (p.key == config_key_member) config_keys.push_back(config_key_for_log(p.value));
  }
  std::string shown = line.substr(0, query + 1);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const parameter& p = parameters[i];
    const std::size_t eq = p.text.find('=');
    const bool secret =
        eq != std::string::npos &&
        (json::is_secret_member_name(p.key) || json::is_secret_member_name(p.value) ||
         std::any_of(config_keys.begin(), config_keys.end(),
                     [&](const std::string& key) { return is_secret_keyed_value(key, p.key); }));
    if (i > 0) shown += '&';
    shown += secret ? p.text.substr(0, eq) + "=<not logged>" : p.text;
  }
  return shown + line.substr(end);
}

// ---- replies ------------------------------------------------------------------------------

http_reply::http_reply() : reason_(reason_phrase(500)) {
  if (*http_server_name != '\0') set_header("Server", http_server_name);
}

void http_reply::set_status(std::uint32_t code) {
  status_ = code;
  reason_ = reason_phrase(code);
}

void http_reply::write_start_line(std::string& out) const {
  out.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ").append(reason_);
}

void http_reply::extra_headers(std::vector<field>& out) const {
  out.emplace_back("Cache-Control", "no-cache");
  out.emplace_back("Date", http_date_of_thread(now()));
}

bool http_reply::parse_start_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line + " ") {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty() || (words[0] != "HTTP/1.0" && words[0] != "HTTP/1.1")) {
    throw std::logic_error("unrecognized http version");
  }
  if (words.size() < 2) throw std::logic_error("invalid http reply code");
  status_ = decimal_or_bad_cast(words[1]);
  reason_.clear();
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (i > 2) reason_ += ' ';
    reason_ += words[i];
  }
  return status_ == 100;
}

}  // namespace comm
