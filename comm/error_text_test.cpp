#include "comm/error_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace comm {
namespace {

// Names quoted in error replies are valid UTF-8 without control characters, whatever came in.
TEST(QuotableName, KeepsValidTextAndEscapesEverythingElse) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"getAlbums", "getAlbums"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {"a\0b"s, "a\\x00b"},
      {"line\nfeed\x7F", "line\\x0Afeed\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"\xC0\x80", "\\xC0\\x80"},          // overlong NUL
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xE2\x82", "\\xE2\\x82"},          // cut short
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quotable_name(c.in), c.out);
  }
}

}  // namespace
}  // namespace comm
