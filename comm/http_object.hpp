// HTTP/1.x messages: built and rendered into a connection writer, or parsed incrementally from
// received bytes.
//
//   comm::http_object   headers (names case-insensitive, kept in case-insensitive order), the
//                       body, the parser state, render()
//   comm::http_request  method, request target, version; parse_url for http:// and https://
//   comm::http_reply    status code and reason phrase; "Server", "Date", "Cache-Control"
//
// Bodies stream: a body to send is a binary puller or pusher, recorded so that the message can be
// rendered more than once; a received body is pushed chunk by chunk into a string pusher whose
// record received_body() replays from the start.
//
// Received input is checked: the head is capped (max_head_bytes, max_header_count), a chunk
// size that cannot be read is an error, and a request without Content-Length or chunked coding
// has an empty body.  Malformed input throws std::logic_error (boost::bad_lexical_cast "bad
// cast" for a bad number); the caller decides what happens to the connection.
//
// Thread-safety: none; a message is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/buffer.hpp"
#include "comm/replay_buffer.hpp"
#include "json/pull_types.hpp"
#include "json/typed_pushers.hpp"

namespace comm {

inline constexpr const char* http_default_port = "80";
inline constexpr const char* https_default_port = "443";
inline constexpr const char* http_default_user_agent = "Mozilla/5.0";
inline constexpr const char* http_server_name = "Corvantis, Inc.";

// A received head may not be longer than this (start line, headers and line ends) ...
inline constexpr std::size_t max_head_bytes = 16 * 1024;
// ... nor hold more header lines than this.
inline constexpr std::size_t max_header_count = 100;

// Orders header names as ASCII case-insensitive text.
struct header_name_less {
  bool operator()(std::string_view a, std::string_view b) const;
};

// "%a, %d %b %Y %H:%M:%S GMT" in English, e.g. "Tue, 08 Mar 2011 14:05:09 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

class http_object {
 public:
  using header_map = std::map<std::string, std::string, header_name_less>;
  // A header as rendered: views of text that outlives the rendering.
  using field = std::pair<std::string_view, std::string_view>;
  using clock_type = std::function<std::chrono::system_clock::time_point()>;

  virtual ~http_object() = default;

  // Replaces the header of that name (the first spelling of the name stays).  Requires: `name`
  // not empty and without ':'.  Throws std::logic_error "invalid http header" when the name or
  // value holds CR, LF or another control character (tab allowed in values).
  void set_header(const std::string& name, const std::string& value);
  std::string& header_ref(const std::string& name);
  const std::string& header(const std::string& name) const;
  const header_map& headers() const { return m_headers; }
  bool keep_alive() const;
  bool connection_close() const;

  // The body, with "Content-Type" (given, or already set) and "Content-Length".
  void set_content(const std::optional<std::string>& content_type, json::binary_puller body);
  // Requires an announced final size (std::logic_error "must have size of pushed content").
  void set_content(const std::optional<std::string>& content_type, json::binary_pusher body);
  void set_content(const stdx::const_string& body, const std::optional<std::string>& content_type);

  // The head and body as one writer; with "Expect: 100-continue" the head alone first and the
  // body as the second stage of the returned two-stage buffer (else null).  Batches hold at
  // least `buffer_size` bytes but the last; a pulled body's at least `pulled_batch_size` (0: the
  // same), since it is read on demand and only its batch is held.  A body that is a file puller
  // not yet read makes the writer a comm::file_writer (head and open file), unless the head goes
  // first alone.
  std::pair<writer, std::shared_ptr<two_stage_buffer>> render(
      std::uint32_t buffer_size, bool keep_alive, std::uint32_t pulled_batch_size = 0) const;

  // Reads head lines from input[cursor...]; true while more input is needed.  A given stage-two
  // buffer is started by an interim 100 status and cancelled by any other.
  bool parse_head(const std::shared_ptr<two_stage_buffer>& stage_two, const std::string& input,
                  std::size_t& cursor);
  // Reads body bytes after the head; true while more input is needed.
  bool parse_body(std::size_t& cursor, const std::string& input);
  // A new pusher replaying the received body from its start (empty when none was received).
  json::string_pusher received_body() const;
  std::uint32_t received_total() const { return m_recv_total; }

  // The time "Date" shows (tests set it).
  void set_clock(clock_type clock) { clock_ = std::move(clock); }

 protected:
  http_object() = default;

  virtual void write_start_line(std::string& out) const = 0;
  // Appends the headers the message adds where it has none of that name, in header order; their
  // text stays valid until the calling thread renders again.
  virtual void extra_headers(std::vector<field>& out) const = 0;
  // True for an interim 100 status.
  virtual bool parse_start_line(const std::string& line) = 0;
  // Whether a body without length or chunked coding runs to the end of the connection.
  virtual bool body_until_close() const = 0;
  // The start line as the log shows it.
  virtual std::string start_line_for_log(const std::string& line) const { return line; }

  std::chrono::system_clock::time_point now() const;

 private:
  // set_header without the checks of the name's form (the parser has made them).
  void store_header(std::string name, std::string value);
  // Sets "Content-Type" when given; else requires it to be set already.
  void apply_content_type(const std::optional<std::string>& content_type);
  // Reads one line into line_; false when the input ended first.
  bool read_line(const std::string& input, std::size_t& cursor);
  void push_body(const char* data, std::size_t n);
  void end_body();
  // Ends the body (if not yet) and marks the message complete; returns false.
  bool body_complete();

  header_map m_headers;
  std::string line_;
  bool start_line_parsed_ = false;
  bool interim_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t header_lines_ = 0;
  std::uint32_t m_recv_total = 0;
  std::uint32_t chunk_remaining_ = 0;
  bool last_chunk_seen_ = false;
  bool end_pushed_ = false;
  bool complete_ = false;
  std::optional<json::string_pusher> received_;
  std::optional<json::repush_buffer<json::string_pusher>> received_record_;
  std::optional<json::repull_buffer> pulled_;
  // The pulled body as an open file, when it is one: a plain connection sends it unread.
  std::optional<json::file_span> pulled_file_;
  std::optional<json::repush_buffer<json::binary_pusher>> pushed_;
  clock_type clock_;
};

// Percent escapes ("%41" is "A"; a "%" with fewer than two characters after it stays) and "+" as
// a space.  Throws boost::bad_lexical_cast ("bad cast") for an escape that is not two hex digits.
std::string url_decode(std::string_view text);

// Header fields whose values are credentials ("Authorization", "Proxy-Authorization", "Cookie",
// "Set-Cookie", any case): they go on the wire but never into the log.
bool is_secret_field(std::string_view name);

class http_request : public http_object {
 public:
  // With "User-Agent" set to the default user agent.
  http_request();
  // Also "Host" and the target from `url` (parse_url).
  explicit http_request(const std::string& url);

  // (Host header value, request target) of an http:// or https:// URL.  Throws
  // std::logic_error "invalid url (unknown protocol)" / "invalid url (no host specified)".
  static std::pair<std::string, std::string> parse_url(const std::string& url);

  // The method set, else "POST" with Content-Type and Content-Length, else "GET".
  std::string method() const;
  void set_method(std::string m) { method_ = std::move(m); }
  const std::string& uri() const { return uri_; }
  // Requires: starts with "/".
  void set_uri(const std::string& uri);
  const std::string& version() const { return version_; }

 protected:
  void write_start_line(std::string& out) const override;
  void extra_headers(std::vector<field>&) const override {}
  bool parse_start_line(const std::string& line) override;
  bool body_until_close() const override { return false; }
  // Without the query when the target names a login or registration method: in a GET call the
  // query holds the call's arguments, credentials among them.  Otherwise the values of secret
  // arguments are left out as the call lines leave them out (without_secrets), names matched
  // after decoding.
  std::string start_line_for_log(const std::string& line) const override;

 private:
  std::string method_;
  std::string uri_ = "/";
  std::string version_;
};

class http_reply : public http_object {
 public:
  // Status 500, with "Server" set to the server name.
  http_reply();

  void set_status(std::uint32_t code);
  std::uint32_t status() const { return status_; }
  const std::string& reason() const { return reason_; }

 protected:
  void write_start_line(std::string& out) const override;
  void extra_headers(std::vector<field>& out) const override;
  bool parse_start_line(const std::string& line) override;
  bool body_until_close() const override { return true; }

 private:
  std::uint32_t status_ = 500;
  std::string reason_;
};

}  // namespace comm
