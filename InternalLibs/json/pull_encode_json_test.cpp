/*
 * Checks the JSON text encoder, the escape test beneath it and the settled-text shortcut beside
 * it. The encoder tests wrap a value in a value_puller, drain the encoder and compare the joined
 * chunks with literal text or with the same text made another way. The random tests use fixed
 * seeds and cut values into random pieces, because the text must not depend on how content
 * arrives, apart from how 0x7F is written. Reading a puller uses it up, so a test needing one
 * twice takes the settled text first.
 */
#include "json/pull_encode_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "applog/assert.hpp"
#include "json/base64.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/json_stream_text.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace {

std::vector<stdx::const_string> chunks_of(const value_puller& v, std::uint32_t size = 4096) {
  return testing::drain(pull_encode_json(v, size));
}

std::string text_of(const value& v) { return testing::joined(chunks_of(value_puller(v))); }

// Escaping is decided chunk by chunk, so a 0x7F is raw or escaped depending on its neighbours in
// the chunk; both read back the same.
std::string escaped_7f(std::string text) {
  for (std::size_t p = 0; (p = text.find('\x7f', p)) != std::string::npos;)
    text.replace(p, 1, "\\u007f");
  return text;
}

TEST(JsonStreamText, EscapesOnlyWhatNeedsIt) {
  const stdx::const_string plain("caf\xc3\xa9 / \x7f");
  EXPECT_FALSE(detail::needs_escape(plain));
  EXPECT_FALSE(detail::needs_escape(stdx::const_string()));
  EXPECT_TRUE(detail::escape_if_needed(plain).shares_storage_with(plain));
  for (const char* s : {"\x1f", "a\"b", "a\\b", "\n"})
    EXPECT_TRUE(detail::needs_escape(stdx::const_string(s))) << s;
  // Once escaping is needed, the whole table applies, 0x7F included.
  EXPECT_EQ(detail::escape_if_needed(stdx::const_string("\x7f\n")).str(), "\\u007f\\n");
}

TEST(JsonStreamText, FindsAnEscapeAtEveryPosition) {
  // Bytes around the special ones (and valid UTF-8 beyond ASCII, which never counts) on both
  // sides of every 8-byte boundary.
  const std::string plain = "a\x20\x21\x23\x5b\x5d\x7f\xe2\x82\xac\xc3\xa9/~0123456789";
  EXPECT_FALSE(detail::needs_escape(stdx::const_string(plain)));
  for (char special : {'\0', '\x01', '\x1f', '"', '\\'}) {
    // The plain text is 24 bytes long, three 8-byte words, so each special byte is tried at every
    // offset of each word. Inside a multi-byte character it breaks the UTF-8 and must still be
    // found.
    for (std::size_t pos = 0; pos < plain.size(); ++pos) {
      std::string s = plain;
      s[pos] = special;
      EXPECT_TRUE(detail::needs_escape(stdx::const_string(s))) << int(special) << " at " << pos;
    }
  }
}

TEST(JsonStreamText, Base64InPiecesEqualsBase64AtOnce) {
  const std::string bytes = "\x00\x01\x02\xfd\xfe\xff\x10";
  const stdx::binary whole(bytes.data(), bytes.size());
  std::string carry;
  const std::string at_once =
      detail::encode_base64_chunk(carry, whole) + detail::encode_base64_tail(carry);
  EXPECT_EQ(at_once, detail::base64_encode(whole).str());
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::string text;
    carry.clear();
    for (std::size_t i = 0; i < bytes.size(); i += std::max<std::size_t>(cut, 1))
      text +=
          detail::encode_base64_chunk(carry, stdx::binary(whole, i, std::max<std::size_t>(cut, 1)));
    text += detail::encode_base64_tail(carry);
    EXPECT_EQ(text, at_once) << cut;
    EXPECT_TRUE(carry.empty());
  }
  EXPECT_EQ(detail::encode_base64_tail(carry), "");
}

TEST(PullEncodeJson, WritesTheStreamsTextForm) {
  value members = value::make_object();
  // The key b is added before a, yet the expected text has a first: an object is written in key
  // order. make_array takes a count and a value, so members["a"] starts as [true].
  members["b"] = 1;
  members["a"] = make_array(1, true);
  members["a"].push_back(value());
  // 1/3 stops after 12 digits, NaN and infinity become null because JSON has no form for them, and
  // the bytes 1 and 2 become the base64 text AQI= in quotes.
  const struct {
    value v;
    const char* text;
  } cases[] = {
      {value(), "null"},
      {value(true), "true"},
      {value(false), "false"},
      {value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {value(0.1), "0.1"},
      {value(1.0 / 3.0), "0.333333333333"},
      {value(1234567.0), "1234567"},
      {value(1e20), "1e+20"},
      {value(std::nan("")), "null"},
      {value(-std::numeric_limits<double>::infinity()), "null"},
      {value(""), "\"\""},
      {value(stdx::binary()), "\"\""},
      {value(stdx::binary("\x01\x02", 2)), "\"AQI=\""},
      {value("\x7f"), "\"\x7f\""},
      {value("\x7f\n"), "\"\\u007f\\n\""},
      {value("\"\\\t"), "\"\\\"\\\\\\t\""},
      {value::make_array(), "[]"},
      {value::make_object(), "{}"},
      {members, "{\"a\":[true,null],\"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.v), c.text) << c.v;
}

TEST(PullEncodeJson, LargePiecesPassThroughSharingTheirStorage) {
  // At 5000 bytes the string is over the 1024-byte threshold and needs no escape, so the buffered
  // bracket and quote go out first, then the string's own storage, then the closing pair.
  const stdx::const_string big(std::string(5000, 'x'));
  auto chunks = chunks_of(value_puller(make_array(1, value(big))));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].str(), "[\"");
  EXPECT_TRUE(chunks[1].shares_storage_with(big));
  EXPECT_EQ(chunks[2].str(), "\"]");

  // A key that needs 2000 bytes once escaped is a chunk of its own.
  const std::string key = std::string(1000, 'k') + std::string(500, '\n');
  value o = value::make_object();
  o[key] = 1;
  chunks = chunks_of(value_puller(o));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].str(), "{\"");
  EXPECT_EQ(chunks[1].size(), 2000u);
  EXPECT_EQ(chunks[2].str(), "\":1}");
}

TEST(PullEncodeJson, ChunksNeverExceedTheBufferNorSplitANumber) {
  // The values run from -1500000000 to 1499008997, so signs and lengths vary, and the text of
  // roughly 30,000 bytes fills several chunks of 4096.
  value a = value::make_array();
  for (int i = 0; i < 3000; ++i) a.push_back(std::int64_t(i) * 1000003 - 1500000000);
  auto chunks = chunks_of(value_puller(a), 4096);
  ASSERT_GT(chunks.size(), 2u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), 4096u);
    if (i > 0) {
      const char before = chunks[i - 1].str().back();
      const char after = chunks[i].str().front();
      // A comma stands between any two numbers, so a digit or minus sign ending one chunk with a
      // digit starting the next can only be one number cut in two.
      EXPECT_FALSE((std::isdigit(before) || before == '-') && std::isdigit(after)) << i;
    }
  }
  std::string expected;
  encode_json(expected, a);
  EXPECT_EQ(testing::joined(chunks), expected);
}

TEST(PullEncodeJson, RandomChunkingsGiveTheSameTextAndReadBack) {
  std::mt19937_64 rng(3);
  testing::random_value_options vo;
  vo.max_string_bytes = 120;
  vo.max_items = 8;
  testing::chunking_options co;
  co.max_piece = 40;
  for (int round = 0; round < 300; ++round) {
    const value v = testing::random_value(rng, vo);
    const std::string whole = text_of(v);
    // The buffer is at least 32 and the threshold never exceeds it, as detail::pull_encode_json
    // requires. Buffers this small put chunk boundaries inside ordinary values.
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(32, 200)(rng);
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(1, size)(rng);
    auto chunks = testing::drain(
        detail::pull_encode_json(testing::chunked_puller(v, rng, co), size, threshold));
    testing::expect_chunk_bounds(chunks, size, threshold);
    // The value read back is compared with as_read_from_json(v) and not with v, since the text
    // drops some types: a binary returns as a base64 string and NaN as null.
    EXPECT_EQ(escaped_7f(testing::joined(chunks)), escaped_7f(whole)) << v;
    EXPECT_EQ(decode_json(whole), testing::as_read_from_json(v)) << whole;
  }
}

// A puller of `v` whose content is all at hand: strings and binaries in buffered pieces,
// containers either walking existing storage or holding settled elements pushed and ended.
value_puller settled_puller(const value& v, std::mt19937_64& rng) {
  const bool existing = std::bernoulli_distribution(0.3)(rng);
  testing::chunking_options pieces;
  pieces.max_piece = 5;
  switch (v.kind()) {
    case kind::string:
    case kind::binary: {
      value_puller p = testing::chunked_puller(v, rng, pieces);
      if (v.is_string()) {
        // total_size() pulls every piece into the buffer and drops the handler, which is what
        // settles the puller. A string must not go through get_binary_puller() here: that makes a
        // separate puller, and the pieces would end up in its buffer.
        p.get_string_puller().total_size();
      } else {
        p.get_binary_puller().total_size();
      }
      return p;
    }
    case kind::array: {
      if (existing) return value_puller(v);
      array_puller p;
      for (const value& e : v.get_array()) p.push_back(settled_puller(e, rng));
      // The empty optional ends the puller. Left out, the puller would stay open and
      // append_settled_json would refuse it.
      p.push_back(std::nullopt);
      return p;
    }
    case kind::object: {
      if (existing) return value_puller(v);
      object_puller p;
      for (const auto& [key, m] : v.get_object()) p.push_back(key, settled_puller(m, rng));
      p.push_back(std::nullopt);
      return p;
    }
    default:
      return value_puller(v);
  }
}

// One character is already in the output and the limit is raised by one for it, so each call also
// shows that the limit covers all of out. A refusal comes back as the word none.
std::string settled_text(const value_puller& v, std::size_t limit = 1 << 20) {
  std::string out = "<";
  if (!detail::append_settled_json(v, out, limit + 1)) return "none";
  return out.substr(1);
}

TEST(SettledJsonText, IsTheEncodersTextAndPullsNothing) {
  std::mt19937_64 rng(11);
  testing::random_value_options vo;
  vo.max_string_bytes = 40;
  vo.max_items = 6;
  for (int round = 0; round < 300; ++round) {
    const value v = testing::random_value(rng, vo);
    const value_puller p = settled_puller(v, rng);
    const std::string text = settled_text(p);
    // The same puller, still whole, through the encoder it stands in for.
    EXPECT_EQ(text, testing::joined(chunks_of(p))) << v;
  }
  // A walk over existing storage partly read: the rest, as the encoder writes it.
  const value v = make_array(1, value("a"));
  value_puller p(value(make_array(2, v)));
  // Pulling through this handle moves p as well, since both share one state: of the two elements,
  // one remains.
  const std::optional<value_puller> first = p.get_array_puller()();
  ASSERT_TRUE(first);
  EXPECT_EQ(settled_text(p), "[[\"a\"]]");
  EXPECT_EQ(settled_text(*first), "[\"a\"]");
}

TEST(SettledJsonText, NoneWhenSomethingMustBePulledOrTheTextPassesTheLimit) {
  std::mt19937_64 rng(5);
  const value v = decode_json(R"({"a":[1,"two",{"b":null}],"c":"\u0001"})");
  const std::string whole = text_of(v);
  // Content a handler still produces, at the top or nested in settled pullers.
  array_puller nested;
  // The 1 can be written and the next element cannot, so this refusal comes after text was
  // appended, and out must still end up as it was.
  nested.push_back(value_puller(1));
  nested.push_back(testing::chunked_puller(v, rng));
  nested.push_back(std::nullopt);
  array_puller open;
  open.push_back(value_puller(1));
  const array_type rows = make_array(2, v);
  for (const value_puller& p : {testing::chunked_puller(v, rng), value_puller(nested),
                                value_puller(open), value_puller(stored_rows(rows, 0, 2))}) {
    std::string out = "kept";
    EXPECT_FALSE(detail::append_settled_json(p, out, 1 << 20)) << p;
    EXPECT_EQ(out, "kept");
  }
  // The limit counts what `out` held before.
  EXPECT_EQ(settled_text(value_puller(v), whole.size()), whole);
  EXPECT_EQ(settled_text(value_puller(v), whole.size() - 1), "none");
  const value big(std::string(5000, 'x'));
  EXPECT_EQ(settled_text(value_puller(make_array(1, big)), 4096), "none");
  EXPECT_EQ(settled_text(value_puller(big), 4096), "none");
}

TEST(PullEncodeJson, BufferBelowTheThresholdIsAnAssertion) {
  // 1023 is one below the 1024-byte threshold, and 31 is below the minimum of 32 although its
  // threshold of 8 fits. 1024 is the smallest size the public function accepts.
  EXPECT_THROW(pull_encode_json(value_puller(1), 1023), applog::assertion_failure);
  EXPECT_THROW(detail::pull_encode_json(value_puller(1), 31, 8), applog::assertion_failure);
  EXPECT_NO_THROW(pull_encode_json(value_puller(1), 1024));
}

}  // namespace
}  // namespace json
