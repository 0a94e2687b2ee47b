#include "json/encode_json.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "json/base64.hpp"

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

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + s.size() / 10 + 2);
  out.push_back('"');
  append_escaped(s, out);
  out.push_back('"');
}

void encode(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::null:
      out.append(kNull, sizeof kNull - 1);
      return;
    case kind::boolean:
      if (v.get_boolean())
        out.append(kTrue, sizeof kTrue - 1);
      else
        out.append(kFalse, sizeof kFalse - 1);
      return;
    case kind::integer:
      append_integer(out, v.get_integer());
      return;
    case kind::real:
      append_real(out, v.get_real());
      return;
    case kind::string:
      append_string(out, v.get_string().view());
      return;
    case kind::binary: {
      const auto& b = v.get_binary();
      out.reserve(out.size() + base64_encoded_size(b.size()) + 2);
      out.push_back('"');
      base64_append(out, b.data(), b.size());
      out.push_back('"');
      return;
    }
    case kind::array: {
      out.push_back('[');
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        encode(out, e);
      }
      out.push_back(']');
      return;
    }
    case kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key.view());
        out.push_back(':');
        encode(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_escaped(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet appended
  for (; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char s[2] = {'\\', e};
      out.append(s, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
}

void append_integer(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_real(std::string& out, double r) {
  if (!std::isfinite(r)) {
    out.append(kNull, sizeof kNull - 1);
    return;
  }
  // The same text as a default-formatted stream in the classic locale ("%g", 6 digits).
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::general, 6);
  out.append(buf, res.ptr);
}

}  // namespace detail

void encode_json(std::string& out, const value& v) { detail::encode(out, v); }

}  // namespace json
