#include "comm/json_text_check.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace comm {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

void json_text_check::malformed(char c) {
  char text[64];
  std::snprintf(text, sizeof text, "malformed JSON text (unexpected byte 0x%02X)",
                static_cast<unsigned>(static_cast<unsigned char>(c)));
  throw std::logic_error(text);
}

void json_text_check::after_value() {
  if (open_.empty())
    done_ = true;
  else
    expect_ = expect::comma_or_close;
}

std::size_t json_text_check::feed(const char* first, const char* last) {
  const char* p = first;
  for (; p != last && !done_; ++p) {
    const char c = *p;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        continue;
      }
      // A string's bytes up to its next quotation mark or backslash need no look of their own.
      while (p != last && *p != '"' && *p != '\\') ++p;
      if (p == last) break;
      if (*p == '\\') {
        escaped_ = true;
      } else {
        in_string_ = false;
        if (string_is_key_)
          expect_ = expect::colon;
        else
          after_value();
      }
      continue;
    }
    if (in_scalar_) {
      if (is_scalar_char(c)) continue;
      in_scalar_ = false;
      after_value();
      if (done_) break;  // the byte after a lone scalar is not the text's
    }
    if (is_blank(c)) continue;
    switch (expect_) {
      case expect::value:
      case expect::value_or_close:
        if (c == '"') {
          in_string_ = true;
          string_is_key_ = false;
        } else if (c == '{') {
          open_.push_back('}');
          expect_ = expect::key_or_close;
        } else if (c == '[') {
          open_.push_back(']');
          expect_ = expect::value_or_close;
        } else if (c == ']' && expect_ == expect::value_or_close) {
          open_.pop_back();
          after_value();
        } else if (is_scalar_char(c)) {
          in_scalar_ = true;
        } else {
          malformed(c);
        }
        break;
      case expect::key:
      case expect::key_or_close:
        if (c == '"') {
          in_string_ = true;
          string_is_key_ = true;
        } else if (c == '}' && expect_ == expect::key_or_close) {
          open_.pop_back();
          after_value();
        } else {
          malformed(c);
        }
        break;
      case expect::colon:
        if (c != ':') malformed(c);
        expect_ = expect::value;
        break;
      case expect::comma_or_close:
        if (c == ',') {
          expect_ = open_.back() == '}' ? expect::key : expect::value;
        } else if (c == open_.back()) {
          open_.pop_back();
          after_value();
        } else {
          malformed(c);
        }
        break;
    }
  }
  return static_cast<std::size_t>(p - first);
}

}  // namespace comm
