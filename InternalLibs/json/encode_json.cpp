#include "json/encode_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/base64.hpp"
#include "json/text_scan.hpp"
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
const char kHex[] = "0123456789abcdef";

// The output passes through a block on the stack that is appended to the string whenever it
// fills, so that the many short pieces (punctuation, numbers, keys) cost a copy each and no
// capacity check of the string.  The write position is not kept here: the encoding functions
// take it and give back the next one, so that it stays in a register (a position held in this
// object would be read again after every character stored, as a char may alias it).  The small
// functions are forced inline because whether GCC inlines them otherwise depends on what else
// is compiled with this file (they are most of the encoder's time when called).
class block_writer {
 public:
  explicit block_writer(std::string& out) : out_(out) {}
  block_writer(const block_writer&) = delete;
  block_writer& operator=(const block_writer&) = delete;

  char* begin() { return buf_; }
  // `p` when `len` (<= kSize) more bytes fit after it, else the start of the emptied block.
  [[gnu::always_inline]] char* room(char* p, std::size_t len) {
    return len <= static_cast<std::size_t>(buf_ + kSize - p) ? p : flush(p);
  }
  [[gnu::always_inline]] char* put(char* p, char c) {
    p = room(p, 1);
    *p = c;
    return p + 1;
  }
  [[gnu::always_inline]] char* write(char* p, const char* s, std::size_t len) {
    if (len > static_cast<std::size_t>(buf_ + kSize - p)) return write_long(p, s, len);
    std::memcpy(p, s, len);
    return p + len;
  }
  // Appends the bytes before `p` to the output and returns the start of the emptied block.
  [[gnu::noinline]] char* flush(char* p) {
    out_.append(buf_, p);
    return buf_;
  }
  std::string& output() { return out_; }

 private:
  static constexpr std::size_t kSize = 2048;
  [[gnu::noinline]] char* write_long(char* p, const char* s, std::size_t len) {
    p = flush(p);
    if (len > kSize / 2) {
      out_.append(s, len);
      return p;
    }
    std::memcpy(p, s, len);
    return p + len;
  }

  std::string& out_;
  char buf_[kSize];
};

// Writes the escaped `text` at `p` and returns the position after it.  `Checked`: each byte that
// belongs to no valid UTF-8 sequence is written as U+FFFD.
template <bool Checked>
[[gnu::always_inline]] inline char* escape_to(block_writer& out, char* p, std::string_view text) {
  const char* q = text.data();
  const char* const end = q + text.size();
  const char* run = q;  // start of the bytes not yet written
  while ((q = next_stop<json_stops<true, Checked>>(q, end)) != end) {
    const auto c = static_cast<unsigned char>(*q);
    if (Checked && c >= 0x80) {
      // A run of sequences (a word in another script) without going back to the search each time.
      const char* const first = q;
      for (std::size_t n; q != end && static_cast<unsigned char>(*q) >= 0x80 &&
                          (n = utf8_sequence_size(q, end)) != 0;)
        q += n;
      if (q != first) continue;
      p = out.write(p, run, static_cast<std::size_t>(q - run));
      p = out.write(p, utf8_replacement.data(), utf8_replacement.size());
    } else {
      p = out.write(p, run, static_cast<std::size_t>(q - run));
      p = out.room(p, 6);
      *p++ = '\\';
      if (const char e = kEscape[c]; e == 'u') {
        const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(p, u, 5);
        p += 5;
      } else {
        *p++ = e;
      }
    }
    run = ++q;
  }
  return out.write(p, run, static_cast<std::size_t>(end - run));
}

// The same for a string or key of a value.  (Flattened: GCC leaves const_string's accessors out
// of line in a large unity batch, and they were a tenth of the encoder's time.)
template <bool Checked>
[[gnu::flatten]] char* escape_to(block_writer& out, char* p, const stdx::const_string& text) {
  return escape_to<Checked>(out, p, text.view());
}

template <bool Checked>
void append_escaped_to(std::string_view text, std::string& out) {
  block_writer writer(out);
  writer.flush(escape_to<Checked>(writer, writer.begin(), text));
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
char* encode(block_writer& out, char* p, const value& v) {
  switch (v.kind()) {
    case kind::null:
      return out.write(p, kNull, sizeof kNull - 1);
    case kind::boolean:
      return v.get_boolean() ? out.write(p, kTrue, sizeof kTrue - 1)
                             : out.write(p, kFalse, sizeof kFalse - 1);
    case kind::integer:
      p = out.room(p, 24);
      return std::to_chars(p, p + 24, v.get_integer()).ptr;
    case kind::real:
      p = out.room(p, 32);
      return p + format_real(p, 32, v.get_real());
    case kind::string:
      p = escape_to<Checked>(out, out.put(p, '"'), v.get_string());
      return out.put(p, '"');
    case kind::binary: {
      const auto& b = v.get_binary();
      p = out.put(p, '"');
      const std::size_t n = base64_encoded_size(b.size());
      if (n <= 256) {
        p = out.room(p, n);
        base64_encode_to(p, b.data(), b.size());
        p += n;
      } else {
        p = out.flush(p);
        base64_append(out.output(), b.data(), b.size());
      }
      return out.put(p, '"');
    }
    case kind::array: {
      p = out.put(p, '[');
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) p = out.put(p, ',');
        first = false;
        p = encode<Checked>(out, p, e);
      }
      return out.put(p, ']');
    }
    case kind::object: {
      p = out.put(p, '{');
      bool first = true;
      for (const auto& [key, member] : v.get_object()) {
        p = out.room(p, 2);
        if (!first) *p++ = ',';
        first = false;
        *p++ = '"';
        p = escape_to<Checked>(out, p, key);
        p = out.room(p, 2);
        *p++ = '"';
        *p++ = ':';
        p = encode<Checked>(out, p, member);
      }
      return out.put(p, '}');
    }
  }
  return p;
}

template <bool Checked>
void encode_to(std::string& out, const value& v) {
  block_writer writer(out);
  writer.flush(encode<Checked>(writer, writer.begin(), v));
}

}  // namespace

void append_escaped(std::string_view text, std::string& out) {
  append_escaped_to<false>(text, out);
}

void append_escaped_valid_utf8(std::string_view text, std::string& out) {
  append_escaped_to<true>(text, out);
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

void encode_json(std::string& out, const value& v) { detail::encode_to<false>(out, v); }

std::string encode_json(const value& v) {
  std::string out;
  encode_json(out, v);
  return out;
}

void encode_json_valid_utf8(std::string& out, const value& v) { detail::encode_to<true>(out, v); }

std::string encode_json_valid_utf8(const value& v) {
  std::string out;
  encode_json_valid_utf8(out, v);
  return out;
}

}  // namespace json
