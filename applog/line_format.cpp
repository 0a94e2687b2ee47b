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

void append_escaped(std::string& out, std::string_view text, bool own_lines) {
  static const char hex[] = "0123456789abcdef";
  const auto escaped = [&](unsigned char c) {
    if (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F)) return false;
    return c != '\t' && !(own_lines && (c == '\n' || c == '\r'));
  };
  // Runs of plain bytes, the most of every text, are appended whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escaped(c)) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else if (!out.empty() && static_cast<unsigned char>(out.back()) == 0xC2) {
      // U+0080 ... U+009F: a terminal may take it for an escape, as it takes ESC.
      out.back() = '\\';
      out += "u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));  // a continuation byte of another character
    }
  }
  out.append(text, plain, text.size() - plain);
}

std::string padded_label(std::string_view name) {
  std::string label(name);
  if (label.size() < label_width) label.append(label_width - label.size(), ' ');
  return label;
}

}  // namespace applog
