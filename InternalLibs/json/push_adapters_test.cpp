/*
 * Checks the pushers that value_pusher hands out for converting between text and bytes, by pushing
 * chunks into the source and looking at what the target received. A table fixes the exact sequence
 * of calls, further tests cover shared storage, refused conversions and an error raised by the
 * target, and a randomised test compares whole outputs. A target is observed through a handler
 * installed before the first push, or through final_value where no handler is installed.
 */
#include "json/push_adapters.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "json/base64.hpp"
#include "json/testing/push_watch.hpp"

namespace json {
namespace {

using testing::trace;

// Takes the length from the string, so zero bytes inside it are kept.
stdx::binary bytes_of(const std::string& s) { return stdx::binary(s.data(), s.size()); }

// A trace entry is one call on the target: "s:" with the chunk's text, or "s:end". Literals with
// zero bytes carry an explicit length, 4 for "s:\0\1". For "ab", "cdefg" the first chunk gives
// empty text as both bytes stay pending, the second gives the groups of abc and def, and g follows
// at the end as Zw==.
TEST(PushAdapters, ChunksAndEndsReachTheTargetOnePerCall) {
  struct {
    const char* name;
    int mode;                     // to_binary_pusher mode
    std::vector<std::string> in;  // byte chunks pushed into the binary pusher
    trace expected;               // what the string pusher receives
  } cases[] = {
      {"base64 of 00 01 in one chunk", 2, {std::string("\0\1", 2)}, {"s:", "s:AAE=", "s:end"}},
      {"raw 00 01 in one chunk", 1, {std::string("\0\1", 2)}, {std::string("s:\0\1", 4), "s:end"}},
      {"base64 empty stream", 2, {}, {"s:end"}},
      {"raw empty stream", 1, {}, {"s:end"}},
      {"base64 empty chunk", 2, {""}, {"s:", "s:end"}},
      {"raw empty chunk", 1, {""}, {"s:", "s:end"}},
      {"base64 pending group not completed", 2, {"a", "b"}, {"s:", "s:", "s:YWI=", "s:end"}},
      {"base64 1 byte pending at the end", 2, {"abcd"}, {"s:YWJj", "s:ZA==", "s:end"}},
      {"base64 2 bytes pending at the end", 2, {"abcde"}, {"s:YWJj", "s:ZGU=", "s:end"}},
      {"base64 nothing pending at the end", 2, {"abc", "def"}, {"s:YWJj", "s:ZGVm", "s:end"}},
      {"base64 pending completed by the next chunk",
       2,
       {"ab", "cdefg"},
       {"s:", "s:YWJjZGVm", "s:Zw==", "s:end"}},
      {"raw bytes that are not text pass unchanged",
       1,
       {std::string("\xff\0\xc3", 3)},
       {std::string("s:\xff\0\xc3", 5), "s:end"}},
  };
  for (const auto& c : cases) {
    string_pusher target;
    trace t;
    testing::watch_string(target, t, "s");
    const binary_pusher source = value_pusher(target).to_binary_pusher(c.mode);
    for (const std::string& chunk : c.in) source(bytes_of(chunk));
    source();
    EXPECT_EQ(t, c.expected) << c.name;
    // The value_pusher was built from a copy, yet the end shows on target itself, because copies
    // of a pusher share their state.
    EXPECT_TRUE(target.is_complete()) << c.name;
  }
}

TEST(PushAdapters, TextBecomesBytesWithoutCopying) {
  binary_pusher target;
  std::vector<stdx::binary> received;
  target.set_value_handler([&](const boost::optional<stdx::binary>& c) {
    if (c) received.push_back(*c);
  });
  const string_pusher source = value_pusher(target).to_string_pusher();
  // Only the address is kept. The text itself goes out of scope below, and the received chunk is
  // what keeps the storage alive.
  const char* text_data;
  {
    const stdx::const_string text(std::string("some text"));
    text_data = text.data();
    source(text);
    // An empty text must arrive as a chunk of size 0 and not be taken for the end.
    source("");
  }  // the producer has dropped its text
  source();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(reinterpret_cast<const char*>(received[0].data()), text_data);  // the same storage
  EXPECT_EQ(received[0].chars(), "some text");
  EXPECT_EQ(received[1].size(), 0u);
  EXPECT_TRUE(target.is_complete());
}

TEST(PushAdapters, ConversionsKeepTheSameKindAndRefuseScalars) {
  const string_pusher s;
  const binary_pusher b;
  EXPECT_TRUE(value_pusher(s).to_string_pusher().same_pusher(s));
  // The mode has no effect if the pusher already takes bytes.
  EXPECT_TRUE(value_pusher(b).to_binary_pusher(2).same_pusher(b));
  EXPECT_THROW(value_pusher(1).to_string_pusher(), boost::bad_get);
  EXPECT_THROW(value_pusher().to_binary_pusher(1), boost::bad_get);
  EXPECT_THROW(value_pusher(array_pusher(stdx::vector<value>())).to_string_pusher(),
               boost::bad_get);
  s();
  b();
}

TEST(PushAdapters, ATargetErrorReachesTheProducerWithTheAdapterUpToDate) {
  string_pusher target;
  const binary_pusher source = value_pusher(target).to_binary_pusher(2);
  source(bytes_of("abcd"));  // "YWJj" pushed, "d" pending
  target();                  // the target ends early
  // "ef" completes the pending "d" to a whole group, but the target has ended and refuses it. The
  // assertion passes through the adapter to this call, and the target's text stays at the first
  // group.
  EXPECT_THROW(source(bytes_of("ef")), applog::assertion_failure);
  EXPECT_EQ(target.final_value(), "YWJj");
}

// Cuts `bytes` at random places into chunks (empty ones included).
std::vector<std::string> random_cuts(const std::string& bytes, std::mt19937_64& rng) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A length of 0 adds an empty chunk and does not advance. The last length may reach past the
    // end; substr then returns what is left, and the loop stops as at is no longer below the size.
    // Empty input gives no chunks.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
    chunks.push_back(bytes.substr(at, n));
    at += n;
  }
  return chunks;
}

TEST(PushAdapters, AnyChunkingGivesTheSameOutput) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 400; ++round) {
    std::string bytes(std::uniform_int_distribution<std::size_t>(0, 40)(rng), '\0');
    // Drawn as int because std::uniform_int_distribution is not defined for char types.
    for (char& c : bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    const std::vector<std::string> chunks = random_cuts(bytes, rng);

    // bytes -> base64 text: whole groups per chunk, the same text as encoding at once.
    {
      string_pusher target;
      std::size_t chunk_calls = 0;
      target.set_value_handler([&](const boost::optional<stdx::const_string>& c) {
        if (!c) return;
        ++chunk_calls;
        EXPECT_EQ(c->size() % 4, 0u);
      });
      const binary_pusher source = value_pusher(target).to_binary_pusher(2);
      for (const std::string& c : chunks) source(bytes_of(c));
      source();
      // One call per byte chunk, plus at most one for the padded last group.
      EXPECT_LE(chunk_calls, chunks.size() + 1);
    }
    {
      // The same chunks again, now without a handler on the target, so that it collects the text
      // for final_value.
      string_pusher target;
      const binary_pusher source = value_pusher(target).to_binary_pusher(2);
      for (const std::string& c : chunks) source(bytes_of(c));
      source();
      EXPECT_EQ(target.final_value(), detail::base64_encode(bytes_of(bytes)));
    }
    // bytes -> raw text.
    {
      string_pusher target;
      const binary_pusher source = value_pusher(target).to_binary_pusher(1);
      for (const std::string& c : chunks) source(bytes_of(c));
      source();
      EXPECT_EQ(target.final_value().str(), bytes);
    }
    // text -> bytes.
    {
      binary_pusher target;
      const string_pusher source = value_pusher(target).to_string_pusher();
      for (const std::string& c : chunks) source(stdx::const_string(c));
      source();
      // Random bytes need not be valid text; the comparison shows that they pass through a string
      // pusher unchanged.
      EXPECT_EQ(target.final_value().chars(), bytes);
    }
  }
}

}  // namespace
}  // namespace json
