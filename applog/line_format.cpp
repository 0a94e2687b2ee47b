#include "applog/line_format.hpp"

namespace applog {
namespace {

constexpr std::size_t label_width = 8;

void append_two_digits(std::string& out, long value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

const char* level_name(log_level level) {
  static const char* const names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  if (level < 0) return "NONE";
  return level <= TRACE ? names[level] : "";
}

void append_line_prefix(std::string& out, std::chrono::microseconds time_of_day,
                        std::string_view label, log_level level) {
  using namespace std::chrono;
  const long total_ms = static_cast<long>(duration_cast<milliseconds>(time_of_day).count());
  const long ms = total_ms % 1000;
  const long seconds = total_ms / 1000;
  out += "- ";
  append_two_digits(out, seconds / 3600 % 24);
  out.push_back(':');
  append_two_digits(out, seconds / 60 % 60);
  out.push_back(':');
  append_two_digits(out, seconds % 60);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  append_two_digits(out, ms % 100);
  out.push_back(' ');
  out += label;
  out.push_back(' ');
  out += level_name(level);
  out += ": ";
  if (level >= DEBUG) out.append(static_cast<std::size_t>(level - 2), '\t');
}

std::string date_line_text(std::chrono::sys_days day) {
  using namespace std::chrono;
  static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const year_month_day ymd(day);
  std::string text = "- ";
  text += weekdays[weekday(day).c_encoding()];
  text += ", ";
  append_two_digits(text, static_cast<long>(static_cast<unsigned>(ymd.day())));
  text.push_back(' ');
  text += months[static_cast<unsigned>(ymd.month()) - 1];
  text.push_back(' ');
  text += std::to_string(static_cast<int>(ymd.year()));
  text.push_back('\n');
  return text;
}

namespace {

const char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, const char* form, unsigned value, int digits) {
  out += form;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(hex_digits[value >> shift & 0xF]);
}

// The length of the UTF-8 sequence that `lead` starts, 0 for a byte that starts none (a
// continuation byte, the overlong leads C0 and C1, and F5 ... FF).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC2) return lead < 0x80 ? 1 : 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF5 ? 4 : 0;
}

// True when `byte` may stand at `position` (1 to 3) of a sequence that `lead` starts.  The
// second byte's narrower ranges keep out overlong forms (E0, F0), surrogates (ED) and code
// points above U+10FFFF (F4).
bool continues(unsigned char lead, std::size_t position, unsigned char byte) {
  if (position == 1) {
    switch (lead) {
      case 0xE0:
        return byte >= 0xA0 && byte <= 0xBF;
      case 0xED:
        return byte >= 0x80 && byte <= 0x9F;
      case 0xF0:
        return byte >= 0x90 && byte <= 0xBF;
      case 0xF4:
        return byte >= 0x80 && byte <= 0x8F;
      default:
        break;
    }
  }
  return (byte & 0xC0) == 0x80;
}

// The code point of a whole character of 2 or 3 bytes that a line must not carry raw: a C1
// control (a terminal may take it for an escape, as it takes ESC), a line or paragraph separator
// or a bidirectional control (a viewer breaks the line there or shows what follows reversed);
// else 0.
unsigned escaped_character(const unsigned char* c, std::size_t length) {
  if (length == 2 && c[0] == 0xC2 && c[1] <= 0x9F) return c[1];
  if (length == 3 && c[0] == 0xE2 &&
      ((c[1] == 0x80 && c[2] >= 0xA8 && c[2] <= 0xAE) ||
       (c[1] == 0x81 && c[2] >= 0xA6 && c[2] <= 0xA9)))
    return 0x2000u | (c[1] & 0x3Fu) << 6 | (c[2] & 0x3Fu);
  return 0;
}

void append_character(std::string& out, const unsigned char* c, std::size_t length) {
  if (const unsigned code = escaped_character(c, length); code != 0)
    append_hex(out, "\\u", code, 4);
  else
    out.append(reinterpret_cast<const char*>(c), length);
}

void append_bytes_escaped(std::string& out, const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) append_hex(out, "\\x", bytes[i], 2);
}

// The number of bytes at the end of `out` that begin a character the text appended before cut
// short (only a valid beginning is left there raw), or 0.
std::size_t cut_character(const std::string& out) {
  if (out.empty() || static_cast<unsigned char>(out.back()) < 0x80) return 0;
  for (std::size_t k = 1; k <= 3 && k <= out.size(); ++k) {
    const auto b = static_cast<unsigned char>(out[out.size() - k]);
    if ((b & 0xC0) != 0x80) return sequence_length(b) > k ? k : 0;
  }
  return 0;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool own_lines) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  // A character cut between two insertions: its first bytes wait raw at the end of `out`, and
  // are written escaped when this text does not go on with it.
  if (const std::size_t cut = cut_character(out); cut != 0 && size != 0) {
    unsigned char c[4];
    std::size_t n = 0;
    for (; n < cut; ++n) c[n] = static_cast<unsigned char>(out[out.size() - cut + n]);
    out.resize(out.size() - cut);
    const std::size_t length = sequence_length(c[0]);
    while (n < length && i < size && continues(c[0], n, bytes[i])) c[n++] = bytes[i++];
    if (n == length)
      append_character(out, c, n);
    else if (i == size)
      out.append(reinterpret_cast<const char*>(c), n);  // still cut: the next text may end it
    else
      append_bytes_escaped(out, c, n);
  }
  // Runs of plain text, the most of every text, are appended whole.
  std::size_t plain = i;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\t' || (own_lines && (c == '\n' || c == '\r'))) {
        ++i;
        continue;
      }
      out.append(text, plain, i - plain);
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else
        append_hex(out, "\\x", c, 2);
      plain = ++i;
      continue;
    }
    const std::size_t length = sequence_length(c);
    std::size_t n = 1;
    while (n < length && i + n < size && continues(c, n, bytes[i + n])) ++n;
    if (n == length) {
      const unsigned code = escaped_character(bytes + i, n);
      i += n;
      if (code == 0) continue;  // the most characters stay in the run
      out.append(text, plain, i - n - plain);
      append_hex(out, "\\u", code, 4);
      plain = i;
    } else if (length != 0 && i + n == size) {
      i = size;  // cut by the end of the text: left raw for the next insertion or the line's end
    } else {
      out.append(text, plain, i - plain);
      append_hex(out, "\\x", c, 2);
      plain = ++i;
    }
  }
  out.append(text, plain, size - plain);
}

void finish_escaped(std::string& out) {
  if (const std::size_t cut = cut_character(out); cut != 0) {
    unsigned char c[3];
    for (std::size_t n = 0; n < cut; ++n)
      c[n] = static_cast<unsigned char>(out[out.size() - cut + n]);
    out.resize(out.size() - cut);
    append_bytes_escaped(out, c, cut);
  }
}

std::string padded_label(std::string_view name) {
  std::string label(name);
  if (label.size() < label_width) label.append(label_width - label.size(), ' ');
  return label;
}

}  // namespace applog
