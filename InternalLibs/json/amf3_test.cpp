/*
 * Checks the AMF3 number primitives against fixed bytes: the variable-length U29, the 29-bit
 * integer and the big-endian double. Values are written, compared as hex and, where the form
 * allows it, read back. The U29 decoder is also fed longer forms than needed and input split
 * between two calls, as happens with chunks.
 */
#include "json/amf3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/testing/encoder_testing.hpp"

namespace json::amf3 {
namespace {

using json::testing::hex;
using json::testing::unhex;

struct u29_case {
  std::uint32_t value;
  const char* shortest;
};

// Pairs on both sides of each change of length, such as 127 and 128. The first three bytes carry 7
// bits each and a fourth carries 8, which gives 29 in all.
const u29_case u29_cases[] = {
    {0, "00"},
    {127, "7f"},
    {128, "81 00"},
    {16383, "ff 7f"},
    {16384, "81 80 00"},
    {0x1FFFFF, "ff ff 7f"},
    {0x200000, "80 c0 80 00"},
    {0x0FFFFFFF, "bf ff ff ff"},
    {0x1FFFFFFF, "ff ff ff ff"},
};

TEST(Amf3U29, WritesTheShortestFormAndReadsItBack) {
  for (const u29_case& c : u29_cases) {
    std::string out;
    append_u29(out, c.value);
    EXPECT_EQ(hex(out), c.shortest) << c.value;
    EXPECT_EQ(out.size(), u29_size(c.value));

    uint_decoder d;
    const char* end = d.feed(out.data(), out.data() + out.size());
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(end, out.data() + out.size());
    EXPECT_EQ(d.value, c.value);
  }
}

// Each form is the value 1 with leading zero groups. The extra 7f must stay unread, so the
// returned end lies one byte before the end of the input.
TEST(Amf3U29, ReadsLongerFormsAndStopsAtTheLastByte) {
  for (const char* form : {"01", "80 01", "80 80 01", "80 80 80 01"}) {
    const std::string bytes = unhex(form) + "\x7f";
    uint_decoder d;
    const char* end = d.feed(bytes.data(), bytes.data() + bytes.size());
    EXPECT_TRUE(d.complete) << form;
    EXPECT_EQ(d.value, 1u) << form;
    EXPECT_EQ(end, bytes.data() + bytes.size() - 1) << form;
  }
}

TEST(Amf3U29, ContinuesAcrossChunksAtEveryPosition) {
  const std::string bytes = unhex("ff ff ff ff");
  // Includes both extremes: a split at 0 feeds an empty range first, and a split at 4 completes in
  // the first call, after which the decoder is not fed again.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    uint_decoder d;
    d.feed(bytes.data(), bytes.data() + split);
    EXPECT_EQ(d.complete, split == bytes.size());
    if (!d.complete) d.feed(bytes.data() + split, bytes.data() + bytes.size());
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.value, u29_max) << split;
  }
}

// Negative values are stored as value + 2^29: -1 becomes 0x1FFFFFFF, and integer_min = -2^28
// becomes 2^28, written c0 80 80 00. One above integer_max no longer fits and is written as a
// double.
TEST(Amf3Integer, TwosComplementOf29Bits) {
  const struct {
    std::int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "04 00"},
      {-1, "04 ff ff ff ff"},
      {integer_min, "04 c0 80 80 00"},
      {integer_max, "04 bf ff ff ff"},
      {integer_max + 1, "05 41 b0 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_integer(out, c.value);
    EXPECT_EQ(hex(out), c.bytes) << c.value;
    // The last case starts with the double marker, so there is no U29 to read back.
    if (out[0] == integer_marker) {
      uint_decoder d;
      d.feed(out.data() + 1, out.data() + out.size());
      EXPECT_EQ(u29_to_integer(d.value), c.value);
    }
  }
}

TEST(Amf3Double, BigEndianBytes) {
  std::string out;
  append_double(out, 3.0);
  // 3.0 is 1.5 * 2^1, so sign and exponent give 400 and the fraction starts with 8.
  EXPECT_EQ(hex(out), "05 40 08 00 00 00 00 00 00");
  EXPECT_EQ(read_double(reinterpret_cast<const std::uint8_t*>(out.data() + 1)), 3.0);
}

TEST(Amf3Double, WholeDoublesOutsideTheIntegerRangeReadAsIntegers) {
  // 2^63 is exact as a double but one more than the largest int64, so it must be refused while
  // -2^63 is accepted. The largest double below it is 2^63 - 1024.
  const double two63 = 9223372036854775808.0;
  const struct {
    double d;
    bool integer;
    std::int64_t i;
  } cases[] = {
      {268435456.0, true, 268435456},
      {-268435457.0, true, -268435457},
      {9007199254740993.0, true, 9007199254740992},  // the nearest double is 2^53
      {-two63, true, std::numeric_limits<std::int64_t>::min()},
      {two63 - 1024, true, std::int64_t(9223372036854774784ll)},
      {-268435456.0, false, 0},
      {3.0, false, 0},
      {268435455.0, false, 0},
      {268435456.5, false, 0},
      {two63, false, 0},
      {-two63 * 2, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {-std::numeric_limits<double>::infinity(), false, 0},
      {std::nan(""), false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t i = 0;
    EXPECT_EQ(double_as_integer(c.d, i), c.integer) << c.d;
    // The output value is compared only on success; a refused double promises nothing about it.
    if (c.integer) {
      EXPECT_EQ(i, c.i) << c.d;
    }
  }
}

}  // namespace
}  // namespace json::amf3
