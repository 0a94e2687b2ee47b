/*
 * Converts between UTF-8 and UTF-16 by way of single code points, and opens files by UTF-16 name.
 * The public functions go through decode_utf8 or encode_utf8, which stop at the first invalid
 * sequence; their callers then drop the partial output and return an empty string. An empty result
 * therefore stands for either empty or invalid input.
 */
#include "platform/text.hpp"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool decode_utf8(std::string_view in, std::u16string& out) {
  // Enough for any input: sequences of one to three bytes give one unit and four bytes give two.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(in.substr(i));
    if (length == 0) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 82
    // AC the lead gives 2, the next byte makes it 0x82 and the last 0x20AC.
    char32_t cp = lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return true;
}

bool encode_utf8(std::u16string_view in, std::string& out) {
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it; the bounds test must come
      // first, as the high one may be the last unit.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    append_utf8(out, cp);
  }
  return true;
}

std::string narrow(std::u16string_view text) {
  std::string out;
  if (!encode_utf8(text, out)) return {};
  return out;
}

std::u16string_view terminated_or_counted(const char16_t* units, int count) {
  if (units == nullptr) return {};
  if (count < 0) return std::u16string_view(units);
  return std::u16string_view(units, static_cast<std::size_t>(count));
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  // The second byte's range rules out overlong forms, surrogates and code points over U+10FFFF.
  std::size_t n;
  unsigned min = 0x80, max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 followed by less than A0 would encode below U+0800, and ED followed by A0 or more would
    // be a surrogate, as ED A0 80 is U+D800.
    n = 3, min = lead == 0xE0 ? 0xA0 : 0x80, max = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 needs 90 or more to reach U+10000; F4 90 would already be U+110000.
    n = 4, min = lead == 0xF0 ? 0x90 : 0x80, max = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    // ASCII, stray continuation bytes, C0 and C1 (always overlong) and F5 upwards end here.
    return 0;
  }
  // The size is tested first, so a cut sequence is refused before its missing bytes are read.
  if (s.size() < n || byte(1) < min || byte(1) > max) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

std::u16string utf8_to_wide(const char* bytes, int count) {
  if (bytes == nullptr) return {};
  if (count < 0) return utf8_to_wide(std::string_view(bytes));
  return utf8_to_wide(std::string_view(bytes, static_cast<std::size_t>(count)));
}

std::u16string utf8_to_wide(std::string_view text) {
  std::u16string out;
  if (!decode_utf8(text, out)) return {};
  return out;
}

std::string wide_to_narrow(const char16_t* units, int count, code_page /*UTF-8 either way*/) {
  return narrow(terminated_or_counted(units, count));
}

std::string wide_to_utf8(std::u16string_view text) { return narrow(text); }

std::string wide_to_ansi(std::u16string_view text) { return narrow(text); }

std::u16string to_native_wide_path(const std::filesystem::path& p) {
  return utf8_to_wide(p.native());
}

std::FILE* fopen_wide(std::u16string_view path, const std::string& mode) {
  const std::string narrow = wide_to_utf8(path);
  // Empty covers a path that failed to convert too. An embedded zero would make fopen open a
  // shorter name than the one given.
  if (narrow.empty() || narrow.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  // "e": close-on-exec, so that no program the engine starts holds the file.
  return std::fopen(narrow.c_str(), (mode + "e").c_str());
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform
