/*
 * Checks the base64 functions from both sides: known vectors, a long round trip, input the decoder
 * tolerates, input it refuses with the exact message, and the group encoder on its own. The small
 * helpers turn binaries and exceptions into plain strings, so most cases are tables of input and
 * expected text.
 */
#include "json/base64.hpp"

#include <gtest/gtest.h>

#include "applog/assert.hpp"

namespace json::detail {
namespace {

std::string encode(const std::string& bytes) {
  return base64_encode(stdx::binary(bytes.data(), bytes.size())).str();
}
std::string decode(std::string_view text) { return std::string(base64_decode(text).chars()); }
// "no error" matches neither message of the decoder, so a missing throw shows up as a mismatch.
std::string decode_error(std::string_view text) {
  try {
    decode(text);
  } catch (const invalid_base64& e) {
    return e.what();
  }
  return "no error";
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes);
  }
}

// 256 leaves remainder 1 when divided by 3, so over the rows each byte value lands in every
// position of a group. The total of 10240 bytes also ends in a one-byte tail.
TEST(Base64, AllByteValuesRoundTripWithoutLineBreaks) {
  std::string bytes;
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  const std::string text = encode(bytes);
  EXPECT_EQ(text.size(), base64_encoded_size(bytes.size()));
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decode(text), bytes);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
}

TEST(Base64, LenientDecoding) {
  // The case with control characters gives its length explicitly, because a view made from the
  // bare literal would stop at the NUL.
  const std::pair<std::string_view, std::string> cases[] = {
      {"QQ==", "A"},
      {"QQ=", "A"},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"Q Q\r\n= =", "A"},  // white space skipped inside a group
      {"QQ==QUI=", "AAB"},  // padding in the middle does not stop decoding
      {"QR==", "A"},        // unused low bits are not checked
      {"QQ=x", "A"},        // the fourth slot is not examined after "="
      {std::string_view("\x01Q\x7fQ\x00", 5), "A"},
      {"  \t\n", ""},
      {"Zm9v\nYmFy\n", "foobar"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode(text), bytes) << text;
}

TEST(Base64, ErrorTexts) {
  // A string error means one character was left over at the end, as in "QUJDQ" after its full
  // group; a character error means a slot held something outside the alphabet, including "=" in
  // the first two.
  const std::pair<std::string_view, const char*> cases[] = {
      {"Q", "invalid base64 string"},
      {" Q ", "invalid base64 string"},
      {"QUJDQ", "invalid base64 string"},
      {"Q===", "invalid base64 character"},
      {"=QQQ", "invalid base64 character"},
      {"QQ*=", "invalid base64 character"},
      {"QUJ-", "invalid base64 character"},
      {"QQ\x80=", "invalid base64 character"},
      {"\xc3\xa9QQ", "invalid base64 character"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(decode_error(text), message) << text;
}

TEST(Base64, GroupEncoder) {
  // These bits split into 62, 63, 62, 63, which reaches the last two alphabet characters. With two
  // bytes the third value is 60, "8"; with one byte the second is 48, "w".
  const std::uint8_t in[] = {0xfb, 0xff, 0xbf};
  // The fifth byte stays zero and ends the string for EXPECT_STREQ, as the encoder writes four
  // characters and no terminator.
  char out[5] = {};
  base64_encode3(out, in, 3);
  EXPECT_STREQ(out, "+/+/");
  base64_encode3(out, in, 2);
  EXPECT_STREQ(out, "+/8=");
  base64_encode3(out, in, 1);
  EXPECT_STREQ(out, "+w==");
  try {
    base64_encode3(out, in, 4);
    FAIL();
  } catch (const applog::assertion_failure& e) {
    EXPECT_NE(std::string(e.what()).find("!\"base64_encode3: invalid len\""), std::string::npos);
  }
  EXPECT_THROW(base64_encode3(out, in, 0), applog::assertion_failure);
}

}  // namespace
}  // namespace json::detail
