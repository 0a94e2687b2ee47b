/*
 * Checks the exact AMF3 bytes that push_encode_amf3 writes, both for ready values and for values
 * still arriving. An encoding connects a value to a collecting output first, so a test that feeds
 * a pusher afterwards can look at the bytes between two pushes as well as after the end. Results
 * are compared as hex text of the joined output, or chunk by chunk where the split itself matters.
 * Broken contracts are expected as exceptions out of the very push or call that meets them.
 */
#include "json/amf3_push_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "json/amf3_pull_encoder.hpp"
#include "json/testing/encoder_testing.hpp"

namespace json {
namespace {

using testing::hex;

// The stream object's class name as an inline AMF3 string: the header 0x25 is 18 << 1 | 1, for the
// 18 bytes of text after it.
const std::string kStringClass = "25 61 6d 66 33 2e 73 74 72 65 61 6d 2e 73 74 72 69 6e 67";

// An encoding in progress: the output collected as it is pushed.
struct encoding {
  // Has to be declared before out: members are initialised in declaration order, and collect needs
  // a constructed output.
  binary_pusher output;
  std::shared_ptr<testing::collected<binary_pusher>> out = testing::collect(output);

  encoding(const value_pusher& v, amf3_stream_type type = amf3_stream_objects, bool chunk = false,
           std::uint32_t size = 4096) {
    // The collector is already attached at this point, since out is initialised before the
    // constructor body runs. That matters for scalars, which are written and ended within this
    // call.
    push_encode_amf3(v, output, size, type, chunk);
  }
  // Joins the chunks first, so the result does not show where the output was split; tests of the
  // split read out->chunks.
  std::string bytes() const { return hex(testing::joined(out->chunks)); }
};

TEST(Amf3PushEncoder, ScalarsAreWrittenAndEndedAtOnce) {
  encoding plain{value_pusher(5)};
  ASSERT_EQ(plain.out->chunks.size(), 1u);
  EXPECT_EQ(plain.bytes(), "04 05");
  EXPECT_TRUE(plain.out->ended);

  encoding framed(value_pusher(5), amf3_no_streams, true);
  ASSERT_EQ(framed.out->chunks.size(), 1u);
  // With framing, a two-byte big-endian length precedes the payload, 00 02 for the bytes 04 05,
  // and the empty frame 00 00 ends the output.
  EXPECT_EQ(framed.bytes(), "00 02 04 05 00 00");
  EXPECT_TRUE(framed.out->ended);
}

TEST(Amf3PushEncoder, StringsOfKnownAndUnknownLength) {
  const stdx::const_string ab("ab"), c("c"), de("de");
  {
    string_pusher s(3u);
    // The braces matter with a single argument: encoding e(value_pusher(s)) would declare a
    // function e that takes a parameter s.
    encoding e{value_pusher(s)};
    s(ab);
    s(c);
    s();
    EXPECT_EQ(e.bytes(), "06 07 61 62 63");
    EXPECT_TRUE(e.out->ended);
  }
  {
    string_pusher s;
    encoding e(value_pusher(s), amf3_stream_objects);
    s(ab);
    EXPECT_EQ(e.bytes(), "");  // held back until the length or a second piece is known
    s(c);
    s(de);
    EXPECT_FALSE(e.out->ended);
    s();
    // The held piece "ab" and the "c" that forced the stream share one block of 3 bytes, while
    // "de" gets a block of its own. Block lengths are plain counts (03, 02), not shifted like the
    // string header 07 = 3 << 1 | 1, and a zero length ends the stream.
    EXPECT_EQ(e.bytes(), "0a 07 " + kStringClass + " 03 61 62 63 02 64 65 00");
  }
  // A single piece followed by the end gives a plain string under both stream types, because its
  // length is known before anything had to be written. Two pieces do so only without streams,
  // where they are held and joined.
  for (auto type : {amf3_no_streams, amf3_stream_objects}) {
    string_pusher two;
    encoding e2(value_pusher(two), type);
    two(ab);
    two(c);
    two();
    string_pusher one;
    encoding e1(value_pusher(one), type);
    one(stdx::const_string("abc"));
    one();
    if (type == amf3_no_streams) {
      EXPECT_EQ(e2.bytes(), "06 07 61 62 63");
    }
    EXPECT_EQ(e1.bytes(), "06 07 61 62 63");
  }
}

TEST(Amf3PushEncoder, SecondStreamObjectNamesItsClassByReference) {
  array_pusher a(2u);
  string_pusher s1, s2;
  encoding e{value_pusher(a)};
  a(value_pusher(s1));
  s1(stdx::const_string("a"));
  s1(stdx::const_string("b"));
  s1();
  a(value_pusher(s2));
  s2(stdx::const_string("c"));
  s2(stdx::const_string("d"));
  s2();
  a();
  // The second object repeats the inline traits byte 07, but its class name shrinks to 00: a
  // string reference (low bit 0) to index 0.
  EXPECT_EQ(e.bytes(), "09 05 01 0a 07 " + kStringClass + " 02 61 62 00 0a 07 00 02 63 64 00");
}

TEST(Amf3PushEncoder, ObjectsAfterAStreamObjectReferenceTheirOwnTraits) {
  // The stream object's traits take index 0 at the reader, the anonymous traits index 1.
  array_pusher a(3u);
  string_pusher s;
  encoding e{value_pusher(a)};
  a(value_pusher(s));
  s(stdx::const_string("a"));
  s(stdx::const_string("b"));
  s();
  a(value_pusher(value::make_object()));
  a(value_pusher(value::make_object()));
  a();
  // The first plain object writes its traits inline (0b, then an empty class name). The second
  // refers to them with 05 = 1 << 2 | 1, that is traits index 1; counting without the stream
  // object would give 01 and name the wrong traits.
  EXPECT_EQ(e.bytes(), "09 07 01 0a 07 " + kStringClass + " 02 61 62 00 0a 0b 01 01 0a 05 01");
}

TEST(Amf3PushEncoder, ArraysOfUnknownCount) {
  {
    array_pusher a;
    encoding e(value_pusher(a), amf3_no_streams);
    // Already the first element is refused: unlike string pieces, elements are not held back until
    // the count is known.
    EXPECT_THROW(a(value_pusher(1)), std::runtime_error);
  }
  {
    array_pusher a;
    encoding e(value_pusher(a), amf3_stream_objects);
    a(value_pusher(1));
    a(value_pusher(true));
    a();
    // The elements follow the class name directly, 04 01 for the integer and 03 for true, and a
    // single 00 closes the list.
    EXPECT_EQ(e.bytes(), "0a 07 23 61 6d 66 33 2e 73 74 72 65 61 6d 2e 61 72 72 61 79 04 01 03 00");
  }
  {
    array_pusher a;
    encoding e(value_pusher(a), amf3_no_streams);
    a();
    // An array that ends without elements needs no stream, so amf3_no_streams accepts it as an
    // ordinary array of count 0.
    EXPECT_EQ(e.bytes(), "09 01 01");
  }
  {
    // Another stream type refuses every stream.
    string_pusher s;
    // The enum has int as its fixed underlying type, so a value without an enumerator is well
    // defined here.
    encoding e(value_pusher(s), amf3_stream_type(2));
    // No exception yet: one piece is merely held, and the stream is attempted when the second
    // arrives.
    s(stdx::const_string("a"));
    try {
      s(stdx::const_string("b"));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& x) {
      EXPECT_STREQ(x.what(), "attempt to stream string");
    }
  }
}

TEST(Amf3PushEncoder, ContentShortOfTheAnnouncementIsAnError) {
  auto sink = std::make_shared<applog::testing::recording_sink>(applog::ERROR);
  // Captures the error lines of all the blocks below; the messages are checked together at the
  // end, by their count of missing bytes or values.
  applog::testing::scoped_sink scoped(sink);
  {
    string_pusher s(3u);
    encoding e{value_pusher(s)};
    s(stdx::const_string("ab"));
    EXPECT_THROW(s(), applog::assertion_failure);
  }
  {
    // Nothing at all arrived: the same error, not an empty string sent as valid.
    string_pusher s(3u);
    encoding e{value_pusher(s)};
    EXPECT_THROW(s(), applog::assertion_failure);
    EXPECT_FALSE(e.out->ended);
  }
  {
    binary_pusher b(4u);
    encoding e{value_pusher(b)};
    EXPECT_THROW(b(), applog::assertion_failure);
  }
  {
    array_pusher a(2u);
    encoding e{value_pusher(a)};
    EXPECT_THROW(a(), applog::assertion_failure);
  }
  std::string log;
  for (const auto& l : sink->lines()) log += l;
  EXPECT_THAT(log, ::testing::HasSubstr("string stream termianted with 1 bytes remaining"));
  EXPECT_THAT(log, ::testing::HasSubstr("string stream termianted with 3 bytes remaining"));
  EXPECT_THAT(log, ::testing::HasSubstr("binary stream termianted with 4 bytes remaining"));
  EXPECT_THAT(log, ::testing::HasSubstr("array stream termianted with 2 values remaining"));

  // Announced as empty and empty: fine.
  string_pusher s(boost::optional<std::uint32_t>(0));
  encoding e{value_pusher(s)};
  s();
  // An announced size of 0 is fulfilled by no pieces at all, giving the header 01 = 0 << 1 | 1.
  EXPECT_EQ(e.bytes(), "06 01");
}

TEST(Amf3PushEncoder, RepeatedKeysAreReferences) {
  value o = value::make_object();
  o["id"] = 5;
  value a = make_array(2, o);
  encoding e{value_pusher(a)};
  // In the second object 01 refers to traits index 0 and 00 to string index 0, the key "id". In
  // the first, the key is inline as 05 69 64, with 05 = 2 << 1 | 1.
  EXPECT_EQ(e.bytes(), "09 05 01 0a 0b 01 05 69 64 04 05 01 0a 01 00 04 05 01");
  value bad = value::make_object();
  // An empty key is encoded as 01, the very byte that ends an object's members, so a reader would
  // stop there; the encoder has to refuse it.
  bad[""] = 1;
  binary_pusher output;
  EXPECT_THROW(push_encode_amf3(value_pusher(bad), output, 4096, amf3_no_streams, false),
               applog::assertion_failure);
}

TEST(Amf3PushEncoder, PiecesFromTheThresholdOnGoOutWhole) {
  for (std::size_t n : {1023u, 1024u}) {
    const stdx::const_string piece(std::string(n, 'z'));
    string_pusher s(static_cast<std::uint32_t>(n));
    encoding e{value_pusher(s)};
    s(piece);
    s();
    if (n == 1023) {
      ASSERT_EQ(e.out->chunks.size(), 1u);
      // Marker and length take 3 bytes: 1023 << 1 | 1 = 2047 needs two U29 bytes. The piece is
      // copied in behind them, into the same chunk.
      EXPECT_EQ(e.out->chunks[0].size(), 3u + n);
    } else {
      ASSERT_EQ(e.out->chunks.size(), 2u);
      EXPECT_EQ(e.out->chunks[0].size(), 3u);
      // Comparing addresses, not contents, proves that the output shares the piece's storage.
      EXPECT_EQ(e.out->chunks[1].data(), reinterpret_cast<const std::uint8_t*>(piece.data()));
    }
  }
}

TEST(Amf3PushEncoder, FramesABigPieceWithoutAnEmptyFrame) {
  std::string bytes(70000, '\0');
  // The varying pattern makes a lost or shifted byte show up in the comparisons below, which equal
  // bytes would hide.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const stdx::binary big(bytes.data(), bytes.size());
  binary_pusher b(70000u);
  encoding e(value_pusher(b), amf3_no_streams, true);
  b(big);
  b();
  ASSERT_GE(e.out->chunks.size(), 3u);
  // The value's header gets a frame of its own, 4 bytes long: the marker 0c and 70000 << 1 | 1 =
  // 140001 in three U29 bytes.
  EXPECT_EQ(hex(e.out->chunks[0].chars()), "00 04 0c 88 c5 61");
  const std::string framed(e.out->chunks[1].chars());
  // A frame holds at most 65535 bytes, so the piece needs two: 2 + 65535 + 2 + 4465 = 70004. The
  // second length therefore sits at 65537, 11 71 being 4465, and its data starts at 65539.
  ASSERT_EQ(framed.size(), 70004u);
  EXPECT_EQ(hex(framed.substr(0, 2)), "ff ff");
  EXPECT_EQ(hex(framed.substr(65537, 2)), "11 71");
  EXPECT_EQ(framed.substr(65539), bytes.substr(65535));
  EXPECT_EQ(hex(e.out->chunks.back().chars()), "00 00");
  auto payload = testing::deframe(testing::joined(e.out->chunks));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->substr(4), bytes);

  // The same piece arriving when the buffer holds its header only.
  binary_pusher b2(70000u);
  array_pusher a(1u);
  encoding e2(value_pusher(a), amf3_no_streams, true, 4096);
  a(value_pusher(b2));
  b2(stdx::binary());  // nothing yet
  b2(big);
  b2();
  a();
  auto p2 = testing::deframe(testing::joined(e2.out->chunks));
  ASSERT_TRUE(p2);
  // 3 bytes of array header, 4 of binary header and the data. A zero-length frame in between would
  // read as the end mark and cut the payload short.
  EXPECT_EQ(p2->size(), 3u + 4u + 70000u);
}

TEST(Amf3PushEncoder, SizesBelowTheMinimumAreAssertions) {
  binary_pusher output;
  EXPECT_THROW(push_encode_amf3(value_pusher(1), output, 1000, amf3_no_streams, false),
               applog::assertion_failure);
  // A frame's length field has two bytes, so with framing a buffer of 65536 is one too large.
  EXPECT_THROW(push_encode_amf3(value_pusher(1), output, 65536, amf3_no_streams, true),
               applog::assertion_failure);
}

}  // namespace
}  // namespace json
