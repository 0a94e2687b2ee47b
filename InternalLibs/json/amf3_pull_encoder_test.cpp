/*
 * Checks the pull encoder by draining it and comparing the bytes that come out. Exact hex vectors
 * fix the format, tests on separate chunks check where the output is cut and which memory it
 * points to, and a random test compares awkward chunkings with a plain encoding of the same value.
 * The helpers build the puller, drain it and either keep the chunk borders or join them into one
 * hex string. The last test covers the conditions under which the encoder must throw instead of
 * producing output.
 */
#include "json/amf3_pull_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace amf3_pull_encoder_test {
namespace {

using testing::hex;
using testing::unhex;

// Keeps the chunk borders, so callers can check sizes and sharing; the defaults are unframed with
// a buffer large enough that small values come out as one chunk.
std::vector<stdx::binary> encode_chunks(const value_puller& v, std::uint32_t buffer_size = 8192,
                                        std::uint32_t threshold = 512, bool chunk = false) {
  return testing::drain(pull_encode_amf3(v, buffer_size, threshold, chunk));
}

// Joins the chunks before the comparison, so a vector stays valid wherever the output happens to
// be cut.
std::string encode_hex(const value& v, bool chunk = false) {
  return hex(testing::joined(encode_chunks(value_puller(v), 8192, 512, chunk)));
}

value object_of(std::initializer_list<std::pair<const char*, value>> members) {
  value o = value::make_object();
  for (const auto& [k, m] : members) o[k] = m;
  return o;
}

TEST(Amf3PullEncoder, WritesTheVectorsOfTheFormat) {
  // Integers take 7 bits per byte with the high bit meaning "more follows", but a fourth byte
  // carries 8: 128 gives 81 00 and 2097152 gives 80 c0 80 00. Outside -2^28 to 2^28-1 they become
  // doubles, so 2^53+1 is rounded to 2^53. Inline lengths are written as length * 2 + 1, so "abc"
  // has the header 07; key references are index * 2.
  const struct {
    value v;
    const char* bytes;
  } cases[] = {
      {value(), "01"},
      {value(true), "03"},
      {value(false), "02"},
      {value(0), "04 00"},
      {value(127), "04 7f"},
      {value(128), "04 81 00"},
      {value(16383), "04 ff 7f"},
      {value(16384), "04 81 80 00"},
      {value(2097151), "04 ff ff 7f"},
      {value(2097152), "04 80 c0 80 00"},
      {value(-1), "04 ff ff ff ff"},
      {value(268435455), "04 bf ff ff ff"},
      {value(-268435456), "04 c0 80 80 00"},
      {value(268435456), "05 41 b0 00 00 00 00 00 00"},
      {value(-268435457), "05 c1 b0 00 00 01 00 00 00"},
      {value((std::int64_t(1) << 53) + 1), "05 43 40 00 00 00 00 00 00"},
      {value(1.5), "05 3f f8 00 00 00 00 00 00"},
      // A whole real stays a double.
      {value(3.0), "05 40 08 00 00 00 00 00 00"},
      {value(""), "06 01"},
      {value("abc"), "06 07 61 62 63"},
      {value(stdx::binary()), "0c 01"},
      {value(stdx::binary("\x00\xff", 2)), "0c 05 00 ff"},
      {value::make_array(), "09 01 01"},
      {value::make_object(), "0a 0b 01 01"},
      {object_of({{"id", 5}}), "0a 0b 01 05 69 64 04 05 01"},
      // A later object references the traits and the key.
      {make_array(2, object_of({{"id", 5}})),
       "09 05 01 0a 0b 01 05 69 64 04 05 01 0a 01 00 04 05 01"},
      {make_array(2, value::make_object()), "09 05 01 0a 0b 01 01 0a 01 01"},
      // A string value takes index 0 but is never referenced: the key "abc" is written inline
      // and takes index 1, which the second object references.
      {[] {
         // The key reference 02 is index 1 doubled. The final "abc" is spelled out again although
         // the same text is already known as a key.
         value a = value::make_array();
         a.push_back("abc");
         a.push_back(object_of({{"abc", 1}}));
         a.push_back(object_of({{"abc", 2}}));
         a.push_back("abc");
         return a;
       }(),
       "09 09 01 06 07 61 62 63 0a 0b 01 07 61 62 63 04 01 01 0a 01 02 04 02 01 06 07 61 62 63"},
      // The empty string takes no index.
      {[] {
         // The second object refers to "k" as 00, index 0; if the empty string had been counted,
         // this would be 02.
         value a = value::make_array();
         a.push_back("");
         a.push_back(object_of({{"k", 1}}));
         a.push_back(object_of({{"k", 2}}));
         return a;
       }(),
       "09 07 01 06 01 0a 0b 01 03 6b 04 01 01 0a 01 00 04 02 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_hex(c.v), c.bytes) << c.v;
}

TEST(Amf3PullEncoder, NonFiniteRealsAreDoubles) {
  EXPECT_EQ(encode_hex(value(std::numeric_limits<double>::infinity())),
            "05 7f f0 00 00 00 00 00 00");
  // Each byte prints as two digits and a space, so 8 characters cover the marker and the first two
  // bytes; the remaining NaN payload bits are not pinned down.
  EXPECT_EQ(encode_hex(value(std::nan(""))).substr(0, 8), "05 7f f8");
}

TEST(Amf3PullEncoder, SmallValueIsOneChunkThenTheEnd) {
  binary_puller out = pull_encode_amf3(value_puller(object_of({{"id", 5}})), 8192, 512, false);
  auto first = out();
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(first->chars()), "0a 0b 01 05 69 64 04 05 01");
  EXPECT_FALSE(out());
  // The end must be repeatable: pulling again after it yields nothing, not an error or more bytes.
  EXPECT_FALSE(out());
}

TEST(Amf3PullEncoder, FramedSmallValueIsOneChunkWithTheEndFrame) {
  // 00 02 is the payload length, 04 05 the integer and 00 00 the empty frame that ends the output.
  EXPECT_EQ(encode_hex(value(5), true), "00 02 04 05 00 00");
  auto chunks = encode_chunks(value_puller(object_of({{"id", 5}})), 4096, 1024, true);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(hex(chunks[0].chars()), "00 09 0a 0b 01 05 69 64 04 05 01 00 00");
}

TEST(Amf3PullEncoder, PiecesAtTheThresholdGoOutWholeAndShared) {
  // One byte below the threshold, exactly at it, and well above it, even above the buffer size.
  for (std::uint32_t n : {1023u, 1024u, 5000u}) {
    const stdx::const_string text(std::string(n, 'x'));
    auto chunks = encode_chunks(value_puller(text), 4096, 1024, false);
    if (n < 1024) {
      ASSERT_EQ(chunks.size(), 1u) << n;
      // The 3 extra bytes are the marker and a two-byte header: 1023 * 2 + 1 = 2047 needs more
      // than 7 bits.
      EXPECT_EQ(chunks[0].size(), n + 3) << n;
    } else {
      ASSERT_EQ(chunks.size(), 2u) << n;
      EXPECT_EQ(hex(chunks[0].chars()).substr(0, 2), "06");
      // Equal addresses, not just equal bytes, prove that the piece was passed on without a copy.
      EXPECT_EQ(chunks[1].data(), reinterpret_cast<const std::uint8_t*>(text.data())) << n;
      EXPECT_EQ(chunks[1].size(), n);
    }
  }
}

TEST(Amf3PullEncoder, APieceThatDoesNotFitOpensTheNextChunk) {
  // Buffer 40, threshold 32: the 2 header bytes and 30 copied bytes, then 31 bytes that no
  // longer fit.
  string_puller s(61);
  // The pieces must add up to the announced 61, or the encoder would assert. Both are below the
  // threshold, so they are copied, and 32 + 31 = 63 exceeds the buffer of 40.
  s.set_handler([n = 0]() mutable -> std::optional<stdx::const_string> {
    if (n == 2) return std::nullopt;
    return stdx::const_string(std::string(n++ == 0 ? 30 : 31, 'a'));
  });
  auto chunks = encode_chunks(value_puller(s), 40, 32, false);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 2u + 30u);  // 06 7b and 30 bytes
  EXPECT_EQ(chunks[1].size(), 31u);
}

TEST(Amf3PullEncoder, FramesABigPieceIn64KFrames) {
  std::string bytes(70000, '\0');
  // Since 13 is odd, the pattern repeats only every 256 bytes, so a byte lost or doubled at the
  // frame border shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  const stdx::binary b(bytes.data(), bytes.size());
  auto chunks = encode_chunks(value_puller(b), 4096, 1024, true);
  ASSERT_EQ(chunks.size(), 3u);
  // The first frame holds 4 bytes: the marker and 70000 * 2 + 1 = 140001 in three bytes.
  EXPECT_EQ(hex(chunks[0].chars()), "00 04 0c 88 c5 61");
  const std::string framed(chunks[1].chars());
  // 70000 bytes plus two frame headers of 2 bytes each.
  ASSERT_EQ(framed.size(), 70004u);
  EXPECT_EQ(hex(framed.substr(0, 2)), "ff ff");
  EXPECT_EQ(framed.substr(2, 65535), bytes.substr(0, 65535));
  // The second header follows the first header and its payload, at 2 + 65535 = 65537, and holds
  // the rest: 70000 - 65535 = 4465 = 0x1171.
  EXPECT_EQ(hex(framed.substr(65537, 2)), "11 71");
  EXPECT_EQ(framed.substr(65539), bytes.substr(65535));
  EXPECT_EQ(hex(chunks[2].chars()), "00 00");
}

TEST(Amf3PullEncoder, ReadsAheadForTheLengthOfPullersWithoutOne) {
  auto sink = std::make_shared<applog::testing::recording_sink>(applog::TRACE);
  // Must be in place before anything is encoded, since the log lines are the evidence for reading
  // ahead.
  applog::testing::scoped_sink scoped(sink);
  std::mt19937_64 rng(7);
  const value v = [] {
    value a = value::make_array();
    a.push_back("some text");
    a.push_back(stdx::binary("bytes", 5));
    return a;
  }();
  testing::chunking_options never;
  never.announce_size = 0;
  // With such small pieces, the length 5 expected in the log has to be summed over several of
  // them.
  never.max_piece = 2;
  EXPECT_EQ(hex(testing::joined(encode_chunks(testing::chunked_puller(v, rng, never)))),
            encode_hex(v));
  std::string log;
  for (const auto& l : sink->lines()) log += l;
  EXPECT_THAT(log, ::testing::HasSubstr("amf3_pull_array: pulling to get length"));
  EXPECT_THAT(log, ::testing::HasSubstr("amf3_pull_string: pulling to get length"));
  EXPECT_THAT(log, ::testing::HasSubstr("amf3_pull_binary: pulling to get length"));
  EXPECT_THAT(log, ::testing::HasSubstr("amf3_pull_binary: sending binary of length 5"));
}

TEST(Amf3PullEncoder, ChunkBoundsHoldForRandomValuesAndChunkings) {
  std::mt19937_64 rng(12);
  testing::random_value_options vo;
  vo.max_string_bytes = 200;
  vo.max_items = 8;
  testing::chunking_options co;
  co.max_piece = 120;
  for (int round = 0; round < 300; ++round) {
    // An empty key makes the encoder assert, so such keys are removed first; they have a test of
    // their own.
    const value v = testing::without_empty_keys(testing::random_value(rng, vo));
    // The reference is unframed and uses the default sizes; every chunking below must reproduce
    // it.
    const std::string whole = testing::joined(encode_chunks(value_puller(v)));
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(40, 300)(rng);
    // The upper limit size - 2 keeps the framed rounds within copy_threshold + 2 <= buffer_size: a
    // buffer of 40 allows at most 38. Zero is included.
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(0, size - 2)(rng);
    // Odd rounds are framed, even ones are not.
    const bool chunk = round % 2 == 1;
    auto chunks = encode_chunks(testing::chunked_puller(v, rng, co), size, threshold, chunk);
    testing::expect_chunk_bounds(chunks, size, threshold);
    const std::string out = testing::joined(chunks);
    if (chunk) {
      auto payload = testing::deframe(out);
      ASSERT_TRUE(payload) << v;
      EXPECT_EQ(*payload, whole) << v;
    } else {
      EXPECT_EQ(out, whole) << v;
    }
  }
}

TEST(Amf3PullEncoder, BrokenContractsAreAssertions) {
  // The sizes are checked by the call itself, so these cases need no drain. Each is one past its
  // limit: 15 under 16, 101 over 100, and 65537 over C_64K, which is itself still allowed.
  EXPECT_THROW(pull_encode_amf3(value_puller(1), 15, 0, false), applog::assertion_failure);
  EXPECT_THROW(pull_encode_amf3(value_puller(1), 100, 101, false), applog::assertion_failure);
  EXPECT_THROW(pull_encode_amf3(value_puller(1), 65537, 1024, true), applog::assertion_failure);
  EXPECT_NO_THROW(pull_encode_amf3(value_puller(1), 65536, 1024, true));

  // In AMF3 an empty key marks the end of an object's members, so writing one would cut the object
  // short for a reader.
  value empty_key = value::make_object();
  empty_key[""] = 1;
  EXPECT_THROW(testing::drain(pull_encode_amf3(value_puller(empty_key), 64, 32, false)),
               applog::assertion_failure);

  // A string that ends short of its announced length.
  string_puller s(5);
  // Delivers 3 of the 5 announced bytes. The length is written ahead of the content, so the
  // shortfall cannot be corrected afterwards and has to be an error.
  s.set_handler([done = false]() mutable -> std::optional<stdx::const_string> {
    if (done) return std::nullopt;
    done = true;
    return stdx::const_string("abc");
  });
  EXPECT_THROW(testing::drain(pull_encode_amf3(value_puller(s), 64, 32, false)),
               applog::assertion_failure);
}

}  // namespace
}  // namespace amf3_pull_encoder_test
}  // namespace json
