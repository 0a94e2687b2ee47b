#include "json/encode_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/base64.hpp"
#include "json/utf8_text.hpp"

namespace json {
namespace detail {

namespace {

const char kNull[] = "null";
const char kTrue[] = "true";
const char kFalse[] = "false";

// For each byte: 0 when copied unchanged, else the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t[0x7F] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();
// The same, with every byte from 0x80 up marked for the UTF-8 check ('8').
constexpr std::array<char, 256> make_checked_table() {
  std::array<char, 256> t = make_escape_table();
  for (int c = 0x80; c < 0x100; ++c) t[c] = '8';
  return t;
}
constexpr std::array<char, 256> kEscapeChecked = make_checked_table();
const char kHex[] = "0123456789abcdef";

// Appends straight to a string (for callers outside the encoder).
struct string_sink {
  std::string& out;
  void write(const char* p, std::size_t n) { out.append(p, n); }
};

// Collects small pieces in a local buffer and appends them to the output in blocks, so that
// the many short appends of numbers and punctuation cost a copy each and no capacity check of
// the string.
class buffered_sink {
 public:
  explicit buffered_sink(std::string& out) : out_(out) {}
  ~buffered_sink() { flush(); }
  buffered_sink(const buffered_sink&) = delete;
  buffered_sink& operator=(const buffered_sink&) = delete;

  void put(char c) {
    if (n_ == kSize) flush();
    buf_[n_++] = c;
  }
  void write(const char* p, std::size_t len) {
    if (len > kSize - n_) {
      flush();
      if (len > kSize / 2) {
        out_.append(p, len);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, len);
    n_ += len;
  }
  // Room for `len` (<= kSize) characters; commit() how many were written.
  char* room(std::size_t len) {
    if (len > kSize - n_) flush();
    return buf_ + n_;
  }
  void commit(std::size_t len) { n_ += len; }
  // The output itself, with everything buffered so far appended.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  static constexpr std::size_t kSize = 2048;
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kSize];
};

// `Checked`: each byte that belongs to no valid UTF-8 sequence is written as U+FFFD.
template <bool Checked, class Sink>
void escape_to(Sink& sink, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet written
  for (; p != end; ++p) {
    const char e = (Checked ? kEscapeChecked : kEscape)[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    if (Checked && e == '8') {
      const std::size_t n = utf8_sequence_size(p, end);
      if (n != 0) {
        p += n - 1;
        continue;
      }
      sink.write(run, static_cast<std::size_t>(p - run));
      sink.write(utf8_replacement.data(), utf8_replacement.size());
      run = p + 1;
      continue;
    }
    sink.write(run, static_cast<std::size_t>(p - run));
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      sink.write(u, 6);
    } else {
      const char s[2] = {'\\', e};
      sink.write(s, 2);
    }
    run = p + 1;
  }
  sink.write(run, static_cast<std::size_t>(end - run));
}

std::size_t format_real(char* buf, std::size_t size, double r) {
  if (!std::isfinite(r)) {
    std::memcpy(buf, kNull, sizeof kNull - 1);
    return sizeof kNull - 1;
  }
  // The same text as a default-formatted stream in the classic locale ("%g", 6 digits).
  auto res = std::to_chars(buf, buf + size, r, std::chars_format::general, 6);
  return static_cast<std::size_t>(res.ptr - buf);
}

template <bool Checked>
void encode(buffered_sink& out, const value& v) {
  switch (v.kind()) {
    case kind::null:
      out.write(kNull, sizeof kNull - 1);
      return;
    case kind::boolean:
      if (v.get_boolean())
        out.write(kTrue, sizeof kTrue - 1);
      else
        out.write(kFalse, sizeof kFalse - 1);
      return;
    case kind::integer: {
      char* p = out.room(24);
      out.commit(static_cast<std::size_t>(std::to_chars(p, p + 24, v.get_integer()).ptr - p));
      return;
    }
    case kind::real:
      out.commit(format_real(out.room(32), 32, v.get_real()));
      return;
    case kind::string:
      out.put('"');
      escape_to<Checked>(out, v.get_string().view());
      out.put('"');
      return;
    case kind::binary: {
      const auto& b = v.get_binary();
      out.put('"');
      const std::size_t n = base64_encoded_size(b.size());
      if (n <= 256) {
        base64_encode_to(out.room(n), b.data(), b.size());
        out.commit(n);
      } else {
        base64_append(out.flushed(), b.data(), b.size());
      }
      out.put('"');
      return;
    }
    case kind::array: {
      out.put('[');
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out.put(',');
        first = false;
        encode<Checked>(out, e);
      }
      out.put(']');
      return;
    }
    case kind::object: {
      out.put('{');
      bool first = true;
      for (const auto& [key, member] : v.get_object()) {
        if (!first) out.put(',');
        first = false;
        out.put('"');
        escape_to<Checked>(out, key.view());
        out.put('"');
        out.put(':');
        encode<Checked>(out, member);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

void append_escaped(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + text.size() / 10);
  string_sink sink{out};
  escape_to<false>(sink, text);
}

void append_escaped_valid_utf8(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + text.size() / 10);
  string_sink sink{out};
  escape_to<true>(sink, text);
}

void append_integer(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_real(std::string& out, double r) {
  char buf[32];
  out.append(buf, format_real(buf, sizeof buf, r));
}

}  // namespace detail

void encode_json(std::string& out, const value& v) {
  detail::buffered_sink sink(out);
  detail::encode<false>(sink, v);
}

std::string encode_json(const value& v) {
  std::string out;
  encode_json(out, v);
  return out;
}

void encode_json_valid_utf8(std::string& out, const value& v) {
  detail::buffered_sink sink(out);
  detail::encode<true>(sink, v);
}

std::string encode_json_valid_utf8(const value& v) {
  std::string out;
  encode_json_valid_utf8(out, v);
  return out;
}

}  // namespace json
