/*
 * Checks the whole-buffer conversions between json::value and AMF3, and the choice between AMF3
 * and JSON by first byte. Fixed vectors, written as hex text, pin the wire format, while round
 * trips through encode_amf3 and decode_amf3 cover random and large values. Failure cases expect
 * parse_error, and one also inspects the captured log.
 */
#include "json/whole_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applog/testing.hpp"
#include "json/decoder_input.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace whole_value_test {
namespace {

using testing::hex;
using testing::unhex;

stdx::binary bytes_of(const std::string& hex_text) { return stdx::binary(unhex(hex_text)); }

TEST(WholeValue, DecodesAmf3Vectors) {
  value id = value::make_object();
  id["id"] = 5;
  // 268435456 is 2^28, one above the largest AMF3 integer, so it travels as a double. The expected
  // value is an integer, and value equality tells kinds apart, so the decoder must turn the whole
  // number back.
  const struct {
    const char* bytes;
    value v;
  } cases[] = {
      {"09 01 01", value::make_array()},
      {"0a 0b 01 01", value::make_object()},
      {"0a 0b 01 05 69 64 04 05 01", id},
      {"04 05 ff", value(5)},  // bytes after the value are ignored
      {"05 41 b0 00 00 00 00 00 00", value(268435456)},
      {"0c 05 00 ff", value(stdx::binary("\x00\xff", 2))},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_amf3(bytes_of(c.bytes)), c.v) << c.bytes;
}

TEST(WholeValue, EncodesAmf3AndReadsItBack) {
  value id = value::make_object();
  id["id"] = 5;
  const stdx::binary b = encode_amf3(id);
  EXPECT_EQ(hex(b.chars()), "0a 0b 01 05 69 64 04 05 01");
  EXPECT_EQ(decode_amf3(b), id);

  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    const value v = testing::random_value(rng);
    // The encoder asserts on empty keys, hence the stripping. The expected side starts from the
    // unstripped v, so as_read_from_amf3 has to account for that removal too.
    EXPECT_EQ(decode_amf3(encode_amf3(testing::without_empty_keys(v))),
              testing::as_read_from_amf3(v))
        << v;
  }
  // Large enough for several buffers and pieces passed through.
  value big = value::make_array();
  // Lengths run from 700 to 749, each above the 512-byte copy threshold, and total 36225 bytes,
  // more than four 8192-byte buffers.
  for (int i = 0; i < 50; ++i) big.push_back(std::string(700 + i, char('a' + i % 26)));
  EXPECT_EQ(decode_amf3(encode_amf3(big)), big);
}

TEST(WholeValue, TruncatedAmf3FailsAtTheEndOfTheStream) {
  // The sink must accept DEBUG and be installed before decoding, since the expected line is logged
  // at that level.
  auto sink = std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
  applog::testing::scoped_sink scoped(sink);
  EXPECT_THROW(decode_amf3(bytes_of("06 07 61")), parse_error);
  EXPECT_THROW(decode_amf3(stdx::binary()), parse_error);
  std::string log;
  for (const auto& l : sink->lines()) log += l;
  EXPECT_THAT(log, ::testing::HasSubstr("decode_amf3: sending end-of-stream"));
}

TEST(WholeValue, DecodePicksTheFormatByTheFirstByte) {
  // A blank is 0x20, the lowest byte that selects JSON.
  EXPECT_EQ(decode(stdx::binary(std::string("  {}"))), value::make_object());
  EXPECT_EQ(decode(stdx::binary(std::string("123"))), value(123));
  EXPECT_EQ(decode(stdx::binary(std::string("[1] [2]"))), make_array(1, value(1)));
  EXPECT_EQ(decode(stdx::binary(std::string("\"x\""))), value("x"));
  EXPECT_EQ(decode(bytes_of("04 7f")), value(127));
  // A line feed is below 0x20: read as AMF3, which this text is not.
  EXPECT_THROW(decode(stdx::binary(std::string("\n{}"))), parse_error);
  // An empty buffer selects AMF3 and then fails for want of a value.
  EXPECT_THROW(decode(stdx::binary()), parse_error);
}

}  // namespace
}  // namespace whole_value_test
}  // namespace json
