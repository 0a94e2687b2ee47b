#include "json/push_encode_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "applog/assert.hpp"
#include "json/encode_json.hpp"
#include "json/testing/encoder_testing.hpp"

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

TEST(PushEncodeJson, TextFollowsThePushesAndLargePiecesAreNotCopied) {
  string_pusher source;
  string_pusher target;
  auto out = testing::collect(target);
  push_encode_json(target, value_pusher(source), 4096);
  EXPECT_TRUE(out->chunks.empty());  // the opening quote waits in the buffer

  const stdx::const_string big(std::string(5000, 'x'));
  source(big);
  ASSERT_EQ(out->chunks.size(), 2u);
  EXPECT_EQ(out->chunks[0].str(), "\"");
  EXPECT_TRUE(out->chunks[1].shares_storage_with(big));
  source(stdx::const_string("tail"));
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
  for (const char* b : {"\xfb", "\xff", "\xbf", "\x01"}) source(stdx::binary(b, 1));
  source();
  EXPECT_EQ(testing::joined(out->chunks), "\"+/+/AQ==\"");
}

TEST(PushEncodeJson, ChunksStayWithinTheBufferAndAreNeverEmpty) {
  value a = value::make_array();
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
  EXPECT_THROW(push_encode_json(target, value_pusher(1), 1000), applog::assertion_failure);
}

}  // namespace
}  // namespace json
