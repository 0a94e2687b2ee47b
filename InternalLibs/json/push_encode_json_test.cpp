/*
 * Checks the push encoder's text, its chunk borders and the moment at which chunks leave, using a
 * collector attached to the target. Complete values mostly go through push_chunks, which expects
 * the target to be ended when the encoder returns. Streamed values come from streamed and
 * produce_into: the first makes empty pushers, the second fills them after the encoder has
 * attached. Fixed sources then cover shared storage, base64 across chunk borders, escaped keys and
 * a buffer that is too small.
 */
#include "json/push_encode_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "json/encode_json.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace {

// Encodes a complete value through the push encoder.
std::vector<stdx::const_string> push_chunks(const value_pusher& v, std::uint32_t size = 4096) {
  string_pusher target;
  auto out = testing::collect(target);
  push_encode_json(target, v, size);
  EXPECT_TRUE(out->ended);
  return out->chunks;
}

std::string push_text(const value& v) { return testing::joined(push_chunks(value_pusher(v))); }

TEST(PushEncodeJson, WritesTheStreamsTextForm) {
  value members = value::make_object();
  // "b" goes in before "a" to show that members are written in key order, not in the order of
  // insertion.
  members["b"] = 1;
  members["a"] = make_array(1, true);
  members["a"].push_back(value());
  const struct {
    value v;
    const char* text;
  } cases[] = {
      {value(), "null"},
      {value(false), "false"},
      {value(-42), "-42"},
      {value(1.0 / 3.0), "0.333333333333"},
      {value(0.1), "0.1"},
      {value(std::numeric_limits<double>::infinity()), "null"},
      {value(std::nan("")), "null"},
      {value(""), "\"\""},
      {value(stdx::binary()), "\"\""},
      {value(stdx::binary("abcd", 4)), "\"YWJjZA==\""},
      {value("\x7f"), "\"\x7f\""},
      {value("\x7f\n"), "\"\\u007f\\n\""},
      {value::make_array(), "[]"},
      {value::make_object(), "{}"},
      {members, "{\"a\":[true,null],\"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(push_text(c.v), c.text) << c.v;
}

// A producer that hands over every string, binary, array and object as an empty pusher and then
// fills it (texts in one chunk), so that the encoder reads all of it through its handlers.
void produce_into(const value& v, const value_pusher& into);
// Containers, strings and binaries come back empty, whatever v holds; a scalar has nothing to
// stream and is returned complete.
value_pusher streamed(const value& v) {
  switch (v.kind()) {
    case kind::string: {
      string_pusher p;
      return value_pusher(p);
    }
    case kind::binary: {
      binary_pusher p;
      return value_pusher(p);
    }
    case kind::array: {
      array_pusher p;
      return value_pusher(p);
    }
    case kind::object: {
      object_pusher p;
      return value_pusher(p);
    }
    default:
      return value_pusher(v);
  }
}
// `into` must be the pusher that streamed() made for the same v, since the getters depend on its
// kind.
void produce_into(const value& v, const value_pusher& into) {
  switch (v.kind()) {
    case kind::string:
      into.get_string_pusher()(v.get_string());
      into.get_string_pusher()();
      return;
    case kind::binary:
      into.get_binary_pusher()(v.get_binary());
      into.get_binary_pusher()();
      return;
    case kind::array:
      for (const value& e : v.get_array()) {
        const value_pusher child = streamed(e);
        // The child is pushed while still empty and filled before the next element follows.
        // Filling it first would make it complete, and the encoder could then take it whole.
        into.get_array_pusher()(child);
        produce_into(e, child);
      }
      into.get_array_pusher()();
      return;
    case kind::object:
      for (const auto& [k, m] : v.get_object()) {
        const value_pusher child = streamed(m);
        into.get_object_pusher()(std::make_pair(k, child));
        produce_into(m, child);
      }
      into.get_object_pusher()();
      return;
    default:
      return;
  }
}

// A complete value is written whole, without handlers: the chunks must be those its pushers give
// when they deliver the same content through the handlers, at any buffer size and threshold.
TEST(PushEncodeJson, CompleteValueGivesTheChunksOfItsStreamedForm) {
  std::mt19937_64 rng(24);
  for (int i = 0; i < 300; ++i) {
    const value v = testing::random_value(rng);
    // Small buffers make flushes frequent. The size is at least 32 and the threshold at most 32,
    // so the encoder's requirements hold for any pair drawn.
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(32, 80)(rng);
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(1, 32)(rng);
    // `produce` runs once the encoder is attached and supplies the content; for a complete value
    // it does nothing.
    const auto encode = [&](const value_pusher& source, auto&& produce) {
      string_pusher target;
      auto out = testing::collect(target);
      detail::push_encode_json(target, source, size, threshold);
      produce();
      EXPECT_TRUE(out->ended);
      std::vector<std::string> chunks;
      for (const auto& c : out->chunks) chunks.push_back(c.str());
      return chunks;
    };
    const value_pusher source = streamed(v);
    const auto by_handlers = encode(source, [&] { produce_into(v, source); });
    // The lists of chunks are compared, not the joined text, so a border that moves by one byte
    // fails too.
    EXPECT_EQ(encode(value_pusher(v), [] {}), by_handlers) << v;
  }
}

TEST(PushEncodeJson, TextFollowsThePushesAndLargePiecesAreNotCopied) {
  string_pusher source;
  string_pusher target;
  auto out = testing::collect(target);
  push_encode_json(target, value_pusher(source), 4096);
  EXPECT_TRUE(out->chunks.empty());  // the opening quote waits in the buffer

  const stdx::const_string big(std::string(5000, 'x'));
  source(big);
  // 5000 bytes reach the threshold of 1024, so the waiting quote is flushed as a chunk of its own
  // and the piece follows it.
  ASSERT_EQ(out->chunks.size(), 2u);
  EXPECT_EQ(out->chunks[0].str(), "\"");
  EXPECT_TRUE(out->chunks[1].shares_storage_with(big));
  source(stdx::const_string("tail"));
  // "tail" is below the threshold and stays in the buffer until the source ends.
  EXPECT_EQ(out->chunks.size(), 2u);
  EXPECT_FALSE(out->ended);
  source();
  ASSERT_EQ(out->chunks.size(), 3u);
  EXPECT_EQ(out->chunks[2].str(), "tail\"");
  EXPECT_TRUE(out->ended);
}

TEST(PushEncodeJson, BinaryInSinglesGivesTheSameBase64) {
  binary_pusher source;
  string_pusher target;
  auto out = testing::collect(target);
  push_encode_json(target, value_pusher(source), 1024);
  // The first three bytes complete one group, +/+/, and the fourth is left over and becomes AQ==
  // at the end. Each byte arrives alone, so the group exists only if the carry works across
  // chunks.
  for (const char* b : {"\xfb", "\xff", "\xbf", "\x01"}) source(stdx::binary(b, 1));
  source();
  EXPECT_EQ(testing::joined(out->chunks), "\"+/+/AQ==\"");
}

TEST(PushEncodeJson, ChunksStayWithinTheBufferAndAreNeverEmpty) {
  value a = value::make_array();
  // Lengths run from 0 to 36: empty strings, strings under the threshold of 16 that are copied,
  // and pieces longer than the buffers of 32 and 33 bytes.
  for (int i = 0; i < 400; ++i) {
    a.push_back(std::string(i % 37, 'q'));
    a.push_back(i * 1000003);
  }
  for (std::uint32_t size : {32u, 33u, 100u}) {
    string_pusher target;
    auto out = testing::collect(target);
    detail::push_encode_json(target, value_pusher(a), size, 16);
    testing::expect_chunk_bounds(out->chunks, size, 16);
    std::string expected;
    encode_json(expected, a);
    EXPECT_EQ(testing::joined(out->chunks), expected) << size;
  }
}

TEST(PushEncodeJson, ObjectKeysNeedingEscapesAreWrittenOnce) {
  value o = value::make_object();
  // The newline takes two characters when escaped, so this key is written as 1202 bytes, above the
  // threshold of 1024. It sorts after the quoted key, because a quote is a smaller byte than 'k'.
  o[std::string(1200, 'k') + "\n"] = 1;
  o["\"q\""] = value(stdx::binary("\x00", 1));
  const auto chunks = push_chunks(value_pusher(o), 1024);
  // The long key is a chunk of its own; the rest is buffered text.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].str(), "{\"\\\"q\\\"\":\"AA==\",\"");
  EXPECT_EQ(chunks[1].str(), std::string(1200, 'k') + "\\n");
  EXPECT_EQ(chunks[2].str(), "\":1}");
}

TEST(PushEncodeJson, BufferBelowTheThresholdIsAnAssertion) {
  string_pusher target;
  // 1000 would satisfy the minimum of 32 but is below the fixed copy threshold of 1024.
  EXPECT_THROW(push_encode_json(target, value_pusher(1), 1000), applog::assertion_failure);
}

}  // namespace
}  // namespace json
