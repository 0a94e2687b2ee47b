/*
 * Exercises the conversions in both directions with valid text of each UTF-8 length and with
 * malformed input, then opens real files through a UTF-16 name. The non-ASCII literals are written
 * as byte escapes, so the expected bytes do not depend on the source file's encoding.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_environment.hpp"

namespace {

TEST(Utf8ToWide, ConvertsValidAndRejectsInvalid) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},              // two bytes, one unit
      {"\xE2\x82\xAC", u"\u20AC"},          // three bytes
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // four bytes, a surrogate pair
      {"\xC3", u""},                        // truncated
      {"\xC0\xAF", u""},                    // overlong
      {"\xED\xA0\x80", u""},                // an encoded surrogate
      {"\xF4\x90\x80\x80", u""},            // above U+10FFFF
      {"ok\xFF", u""},                      // not UTF-8 at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::utf8_to_wide(c.utf8), c.wide) << c.utf8;
    // The counted overload must agree with the string_view one, also for a count of 0.
    EXPECT_EQ(platform::utf8_to_wide(c.utf8.data(), static_cast<int>(c.utf8.size())), c.wide);
  }
}

TEST(Utf8ToWide, TerminatedTextLeavesTheTerminatorOut) {
  // The escape \xA9 ends at x, which is no hex digit: three bytes, two units.
  const std::u16string two = platform::utf8_to_wide("\xC3\xA9x", -1);
  EXPECT_EQ(two, u"\u00E9x");
  EXPECT_EQ(platform::utf8_to_wide("abc", 2), u"ab");
}

TEST(WideToUtf8, RoundTripsAndRejectsUnpairedSurrogates) {
  EXPECT_EQ(platform::wide_to_utf8(u""), "");
  EXPECT_EQ(platform::wide_to_utf8(u"caf\u00E9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // A high surrogate with nothing after it; the next case has a low one with no high one before
  // it, and the valid 'a' is dropped as well.
  EXPECT_EQ(platform::wide_to_utf8(std::u16string(1, u'\xD800')), "");
  EXPECT_EQ(platform::wide_to_utf8(std::u16string{u'a', u'\xDC00'}), "");
  EXPECT_EQ(platform::wide_to_ansi(u"\u00E9"), "\xC3\xA9");
  const char16_t terminated[] = u"ab";
  const std::string narrow = platform::wide_to_narrow(terminated, -1, platform::code_page::utf8);
  EXPECT_EQ(narrow, "ab");
  EXPECT_EQ(narrow.size(), 2u);  // no terminating zero inside the string
}

TEST(NativeWidePath, KeepsForwardSlashes) {
  EXPECT_EQ(platform::to_native_wide_path("/home/x/Bilder/\xC3\xA9t\xC3\xA9"),
            u"/home/x/Bilder/\u00E9t\u00E9");
}

TEST(FopenWide, OpensFilesByUtf16Name) {
  platform::testing::temp_environment env("platform_fopen");
  const std::string name = (env.dir() / "\xC3\xA9t\xC3\xA9.bin").string();
  std::FILE* out = platform::fopen_wide(platform::utf8_to_wide(name), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("data", out);
  std::fclose(out);
  std::FILE* in = platform::fopen_wide(platform::utf8_to_wide(name), "rb");
  ASSERT_NE(in, nullptr);
  // Zero-filled and larger than the file, so the text stays terminated for EXPECT_STREQ, and a
  // count of 4 shows that the file ends there.
  char text[8] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, in), 4u);
  std::fclose(in);
  EXPECT_STREQ(text, "data");
  EXPECT_EQ(platform::fopen_wide(platform::utf8_to_wide((env.dir() / "missing").string()), "rb"),
            nullptr);
  // The lone surrogate converts to an empty name, which is refused before fopen is called.
  EXPECT_EQ(platform::fopen_wide(std::u16string(1, u'\xD800'), "rb"), nullptr);
}

}  // namespace
