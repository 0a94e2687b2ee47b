#include "json/utf8_text.hpp"

#include <cstdint>
#include <cstring>

namespace json {

namespace {

constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bytes 0xC2 to 0xF4 begin the sequences of 2, 3 and 4 bytes.
std::size_t sequence_size(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p != end) {
    // ASCII, the commonest text by far, 8 bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHighs) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_size(p, end);
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

std::size_t unfinished_utf8_tail(std::string_view text) {
  // Back over at most 3 continuation bytes to the lead byte that could own them.
  for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[text.size() - k]);
    if (c < 0x80) return 0;
    if (c >= 0xC0) {
      if (k >= sequence_size(c)) return 0;
      // The bytes present must be the start of a valid sequence: complete it with continuation
      // bytes that every lead accepts in its last places and check that.
      std::string probe(text.substr(text.size() - k));
      const unsigned char second = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      while (probe.size() < sequence_size(c)) {
        probe.push_back(static_cast<char>(probe.size() == 1 ? second : 0x80));
      }
      return utf8_sequence_size(probe.data(), probe.data() + probe.size()) != 0 ? k : 0;
    }
  }
  return 0;
}

namespace {

// Appends `text` with each byte that belongs to no valid sequence as `replacement`; `valid` is
// the length of its valid prefix when the caller knows it already.
void append_repaired(std::string_view text, std::string_view replacement, std::string& out,
                     std::size_t valid) {
  for (;;) {
    out.append(text.substr(0, valid));
    if (valid == text.size()) return;
    out.append(replacement);
    text.remove_prefix(valid + 1);
    valid = valid_utf8_prefix(text);
  }
}

// `text` itself when it is valid, else its repaired copy; each byte is read once.
stdx::const_string repaired(const stdx::const_string& text, std::string_view replacement) {
  const std::size_t valid = valid_utf8_prefix(text.view());
  if (valid == text.size()) return text;
  std::string out;
  out.reserve(text.size() + 2 * replacement.size());
  append_repaired(text.view(), replacement, out, valid);
  return stdx::const_string(std::move(out));
}

}  // namespace

void append_valid_utf8(std::string_view text, std::string& out) {
  append_repaired(text, utf8_replacement, out, valid_utf8_prefix(text));
}

stdx::const_string valid_utf8(const stdx::const_string& text) {
  return repaired(text, utf8_replacement);
}

stdx::const_string valid_utf8_same_length(const stdx::const_string& text) {
  return repaired(text, "?");
}

const stdx::const_string& utf8_chunks::recut(const stdx::const_string& chunk) {
  std::string joined;
  joined.swap(carry_);
  if (joined.empty()) {
    const std::size_t tail = unfinished_utf8_tail(chunk.view());
    if (tail == 0) return chunk;
    carry_.assign(chunk.view().substr(chunk.size() - tail));
    recut_ = stdx::const_string(chunk.view().substr(0, chunk.size() - tail));
    return *recut_;
  }
  joined.append(chunk.view());
  const std::size_t tail = unfinished_utf8_tail(joined);
  carry_.assign(std::string_view(joined).substr(joined.size() - tail));
  joined.resize(joined.size() - tail);
  recut_ = stdx::const_string(std::move(joined));
  return *recut_;
}

stdx::const_string utf8_chunks::finish() {
  std::string rest;
  rest.swap(carry_);
  return stdx::const_string(std::move(rest));
}

}  // namespace json
