#include "comm/json_text_check.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "json/json_decoder.hpp"

namespace comm {
namespace {

// The decoder's white space: 0x09 to 0x0D and the blank.
bool is_decoder_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ends_decoder_token(char c) { return c == ',' || c == ']' || c == '}' || is_decoder_space(c); }

// The literal a token beginning with `first` may become; empty when none.
std::string_view decoder_literal(char first) {
  switch (first) {
    case 'n':
      return "null";
    case 't':
      return "true";
    case 'f':
      return "false";
    default:
      return {};
  }
}

[[noreturn]] void malformed(char c) {
  char text[64];
  std::snprintf(text, sizeof text, "malformed JSON text (unexpected byte 0x%02X)",
                static_cast<unsigned>(static_cast<unsigned char>(c)));
  throw std::logic_error(text);
}

}  // namespace

void json_text_check::value_done() {
  if (open_.empty())
    done_ = true;
  else if (open_.back() == frame::object_value)
    open_.back() = frame::object_key;
}

void json_text_check::start_token(char c) {
  mode_ = mode::token;
  number_ = c == '-' || (c >= '0' && c <= '9');
  literal_first_ = c;
  literal_length_ = 1;
  // A message is an object, or null (the answer to a ping): a lone number or true or false
  // never becomes one.
  const std::string_view word = decoder_literal(c);
  hopeless_ = open_.empty() ? word != "null" : !number_ && word.empty();
  bad_byte_ = c;
}

bool json_text_check::take_token(char c) {
  if (ends_decoder_token(c)) {
    mode_ = mode::between;
    if (!number_ && (hopeless_ || literal_length_ != decoder_literal(literal_first_).size())) {
      refused_ = true;  // the decoder refuses the token: "invalid json value"
    } else if (hopeless_) {
      refused_ = true;  // a whole message the protocol refuses: "object expected"
    } else {
      value_done();
    }
    return false;
  }
  if (number_ || hopeless_) return true;
  const std::string_view word = decoder_literal(literal_first_);
  if (literal_length_ < word.size() && word[literal_length_] == c) {
    ++literal_length_;
  } else {
    hopeless_ = true;
    bad_byte_ = c;
  }
  return true;
}

bool json_text_check::take_between(char c) {
  const bool top = open_.empty();
  const frame f = top ? frame::array : open_.back();
  if (is_decoder_space(c)) return true;
  if (!top && (c == ',' || (c == ':' && f != frame::array))) return true;
  if (c == '}' && !top && f != frame::array) {  // a key left without its value is dropped
    open_.pop_back();
    value_done();
    return true;
  }
  if (c == ']' && !top && f == frame::array) {
    open_.pop_back();
    value_done();
    return true;
  }
  if (f == frame::object_key && !top) {
    if (c != '"') return false;  // "open quotes expected"
    mode_ = mode::string;
    string_is_key_ = true;
    return true;
  }
  switch (c) {
    case '"':
      mode_ = mode::string;
      string_is_key_ = false;
      return true;
    case '[':
    case '{':
      if (open_.size() == json::json_max_depth) return false;  // too deep
      open_.push_back(c == '[' ? frame::array : frame::object_key);
      return true;
    case ',':
    case ']':
    case '}':
      return false;  // a value expected: "premature end"
    default:
      start_token(c);
      return true;
  }
}

std::size_t json_text_check::feed(const char* first, const char* last) {
  const char* p = first;
  while (p != last && !done_ && !refused_) {
    switch (mode_) {
      case mode::string: {
        // A string's bytes up to its next quotation mark or backslash need no look of their own.
        const void* stop = std::memchr(p, '"', static_cast<std::size_t>(last - p));
        const char* quote = stop ? static_cast<const char*>(stop) : last;
        const void* backslash = std::memchr(p, '\\', static_cast<std::size_t>(quote - p));
        if (backslash != nullptr) {
          p = static_cast<const char*>(backslash) + 1;
          mode_ = mode::escape;
          break;
        }
        p = quote;
        if (p == last) break;
        ++p;
        mode_ = mode::between;
        if (string_is_key_)
          open_.back() = frame::object_value;
        else
          value_done();
        break;
      }
      case mode::escape:
        // After "u" the decoder takes the next four characters as digits, whatever they are.
        if (*p == 'u') {
          mode_ = mode::unicode;
          escape_left_ = 4;
        } else {
          mode_ = mode::string;
        }
        ++p;
        break;
      case mode::unicode:
        ++p;
        if (--escape_left_ == 0) mode_ = mode::string;
        break;
      case mode::token:
        if (take_token(*p)) ++p;
        break;
      case mode::between:
        if (take_between(*p))
          ++p;
        else
          refused_ = true;
        break;
    }
  }
  if (mode_ == mode::token && hopeless_ && !refused_) malformed(bad_byte_);
  return static_cast<std::size_t>(p - first);
}

}  // namespace comm
