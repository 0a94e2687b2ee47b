#include "json/utf8_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "json/amf3_pull_encoder.hpp"
#include "json/amf3_push_encoder.hpp"
#include "json/encode_json.hpp"
#include "json/json_stream_text.hpp"
#include "json/pull_encode_json.hpp"
#include "json/push_encode_json.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/whole_value.hpp"
#include "platform/text.hpp"

namespace json {
namespace {

using namespace std::string_literals;

const std::string F(utf8_replacement);

std::string repaired(std::string_view text) {
  std::string out;
  append_valid_utf8(text, out);
  return out;
}

TEST(Utf8Text, ValidPrefixAndRepair) {
  const struct {
    std::string text;
    std::size_t valid;  // npos: all of it
    std::string repaired;
  } cases[] = {
      {"", std::string::npos, ""},
      {"caf\xc3\xa9.jpg", std::string::npos, "caf\xc3\xa9.jpg"},
      {"\xf0\x9f\x98\x80 \xe6\x9d\xb1", std::string::npos, "\xf0\x9f\x98\x80 \xe6\x9d\xb1"},
      {"caf\xe9.jpg", 3, "caf" + F + ".jpg"},  // Latin-1
      {"12345678\xe9", 8, "12345678" + F},     // after a block of 8 ASCII bytes
      {"\xc0\x80", 0, F + F},                  // overlong
      {"\xed\xa0\x80", 0, F + F + F},          // a surrogate
      {"\xf4\x90\x80\x80", 0, F + F + F + F},  // above U+10FFFF
      {"ab\xe2\x82", 2, "ab" + F + F},         // cut at the end
      {"\x80"
       "abc",
       0, F + "abc"},  // a stray continuation byte
      {"\xff\xfe", 0, F + F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::hex(c.text));
    EXPECT_EQ(valid_utf8_prefix(c.text), std::min(c.valid, c.text.size()));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid == std::string::npos);
    EXPECT_EQ(repaired(c.text), c.repaired);
    const stdx::const_string original(c.text);
    const stdx::const_string made = valid_utf8(original);
    EXPECT_EQ(made.view(), c.repaired);
    // Valid text is passed on as it is, not copied.
    if (c.valid == std::string::npos) {
      EXPECT_EQ(made.data(), original.data());
    }
    EXPECT_TRUE(is_valid_utf8(valid_utf8_same_length(original).view()));
    EXPECT_EQ(valid_utf8_same_length(original).size(), c.text.size());
  }
}

// The inline rule the encoders use is the platform's, for every lead and second byte.
TEST(Utf8Text, SequenceSizeIsThePlatformRule) {
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (const char* rest : {"", "\x80", "\xbf\x80", "\x80\x7f", "\xc0\xbf", "a"}) {
        const std::string s = std::string(1, static_cast<char>(lead)) +
                              std::string(1, static_cast<char>(second)) + rest;
        ASSERT_EQ(utf8_sequence_size(s.data(), s.data() + s.size()),
                  platform::utf8_sequence_length(s))
            << testing::hex(s);
      }
    }
    const std::string alone(1, static_cast<char>(lead));
    ASSERT_EQ(utf8_sequence_size(alone.data(), alone.data() + 1),
              platform::utf8_sequence_length(alone));
  }
}

TEST(Utf8Text, UnfinishedTail) {
  const struct {
    std::string text;
    std::size_t tail;
  } cases[] = {{"", 0},           {"ab", 0},           {"ab\xe2\x82", 2},
               {"ab\xe2", 1},     {"\xf0\x9f\x98", 3}, {"ab\xc3\xa9", 0},
               {"ab\xed\xa0", 0}, {"ab\x80", 0},       {"a\xf5", 0},
               {"\xe0\x80", 0},   {"\xf4\x8f", 2}};
  for (const auto& c : cases)
    EXPECT_EQ(unfinished_utf8_tail(c.text), c.tail) << testing::hex(c.text);
}

// However a text is cut into chunks, repairing the re-cut chunks one by one gives what repairing
// the whole text gives: a character split between chunks stays whole.
TEST(Utf8Text, ChunksAreJudgedAsTheWholeText) {
  const std::string texts[] = {"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
                               "caf\xe9 \xe2\x82 x \xed\xa0\x80 \xc3", "\xe2\x82"};
  for (const std::string& text : texts) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        utf8_chunks chunks;
        std::string out;
        for (const std::string_view part :
             {std::string_view(text).substr(0, i), std::string_view(text).substr(i, j - i),
              std::string_view(text).substr(j)}) {
          out += repaired(chunks.next(stdx::const_string(part)).view());
        }
        out += repaired(chunks.finish().view());
        EXPECT_EQ(out, repaired(text)) << testing::hex(text) << " cut at " << i << ", " << j;
      }
    }
  }
}

// A value holding bytes that are no UTF-8, in strings and a key, and what a reader is sent.
value with_bad_bytes() {
  value v = value::make_object();
  v["Name"] = "caf\xe9.jpg";
  v["k\xff"] = "Z\xc3\xbcrich";
  value list = value::make_array();
  for (const char* s : {"\xed\xa0\x80", "ok", "cut \xe2\x82"}) list.push_back(s);
  v["List"] = list;
  v["Id"] = 7;
  return v;
}

value as_sent() {
  value v = value::make_object();
  v["Name"] = "caf" + F + ".jpg";
  v["k" + F] = "Z\xc3\xbcrich";
  value list = value::make_array();
  for (const std::string& s : {F + F + F, std::string("ok"), "cut " + F + F}) list.push_back(s);
  v["List"] = list;
  v["Id"] = 7;
  return v;
}

std::string pulled_json(const value_puller& v) {
  return testing::joined(testing::drain(pull_encode_json(v, 1024)));
}

std::string pushed_json(const value_pusher& source, std::vector<std::function<void()>> script) {
  string_pusher target;
  auto out = testing::collect(target);
  push_encode_json(target, source, 1024);
  for (const auto& step : script) step();
  EXPECT_TRUE(out->ended);
  return testing::joined(out->chunks);
}

value pulled_amf3(const value_puller& v) {
  const std::string bytes = testing::joined(testing::drain(pull_encode_amf3(v, 1024, 64, false)));
  return decode_amf3(stdx::binary(bytes.data(), bytes.size()));
}

value pushed_amf3(const value_pusher& source, std::vector<std::function<void()>> script) {
  binary_pusher output;
  auto out = testing::collect(output);
  push_encode_amf3(source, output, 1024, amf3_no_streams, false);
  for (const auto& step : script) step();
  EXPECT_TRUE(out->ended);
  const std::string bytes = testing::joined(out->chunks);
  return decode_amf3(stdx::binary(bytes.data(), bytes.size()));
}

// Every string of `v` is its counterpart in `original` repaired, with U+FFFD or, where it
// streamed, with "?"; every key is repaired.
void expect_repaired(const value& v, const value& original) {
  if (v.is_string()) {
    const stdx::const_string& s = original.get_string();
    EXPECT_TRUE(v.get_string() == valid_utf8(s) || v.get_string() == valid_utf8_same_length(s))
        << testing::hex(v.get_string().view());
  } else if (v.is_array()) {
    ASSERT_EQ(v.get_array().size(), original.get_array().size());
    for (std::size_t i = 0; i < v.get_array().size(); ++i)
      expect_repaired(v.get_array()[i], original.get_array()[i]);
  } else if (v.is_object()) {
    for (const auto& [key, m] : original.get_object()) {
      const stdx::const_string shown = valid_utf8(key);
      ASSERT_EQ(v.count(shown), 1u) << testing::hex(shown.view());
      expect_repaired(v[shown], m);
    }
  } else {
    EXPECT_EQ(v, original);
  }
}

// Every encoder of what the engine sends writes the repaired text, whole or in pieces; the
// stored text form keeps the bytes as they are.
TEST(Utf8Text, EveryEncoderThatSendsWritesValidUtf8) {
  const value v = with_bad_bytes();
  const value sent = as_sent();
  const std::string text = encode_json(sent);
  ASSERT_TRUE(is_valid_utf8(text));

  EXPECT_NE(encode_json(v).find("caf\xe9.jpg"), std::string::npos);
  EXPECT_EQ(encode_json_valid_utf8(v), text);
  EXPECT_EQ(pulled_json(value_puller(v)), text);
  EXPECT_EQ(pushed_json(value_pusher(v), {}), text);
  EXPECT_EQ(decode_amf3(encode_amf3(v)), sent);
  EXPECT_EQ(pulled_amf3(value_puller(v)), sent);
  EXPECT_EQ(pushed_amf3(value_pusher(v), {}), sent);

  std::mt19937_64 rng(120);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    testing::chunking_options o;
    o.max_piece = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
    EXPECT_EQ(pulled_json(testing::chunked_puller(v, rng, o)), text);
    std::vector<std::function<void()>> script;
    const value_pusher source = testing::scripted_pusher(v, rng, o, script);
    EXPECT_EQ(pushed_json(source, script), text);
    // AMF3 writes a string's length first: one whose size is not announced is read ahead and
    // repaired whole; one that streams may keep its length, its bad bytes made "?".
    o.announce_size = 0;
    EXPECT_EQ(pulled_amf3(testing::chunked_puller(v, rng, o)), sent);
    o.announce_size = 1;
    expect_repaired(pulled_amf3(testing::chunked_puller(v, rng, o)), v);
    script.clear();
    const value_pusher streamed = testing::scripted_pusher(v, rng, o, script);
    expect_repaired(pushed_amf3(streamed, script), v);
  }
}

// Valid text, ASCII or not, goes out byte for byte as before.
TEST(Utf8Text, ValidTextIsSentUnchanged) {
  value v = value::make_object();
  v["Path"] = "/home/ann/Bilder/Caf\xc3\xa9 \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac \"x\"\x7f.jpg";
  v["\xf0\x9f\x98\x80"] = "\x01\n";
  const std::string text = encode_json(v);
  EXPECT_EQ(encode_json_valid_utf8(v), text);
  EXPECT_EQ(pulled_json(value_puller(v)), text);
  EXPECT_EQ(decode_amf3(encode_amf3(v)), v);
}

// The rules byte by byte, as the writers applied them before they read 8 bytes at a time.
std::string escaped_byte_by_byte(std::string_view text, bool checked) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (checked && c >= 0x80) {
      const std::size_t n = utf8_sequence_size(text.data() + i, text.data() + text.size());
      out += n != 0 ? std::string(text.substr(i, n)) : F;
      i += n != 0 ? n : 1;
      continue;
    }
    const std::string_view named = c == '"'    ? "\\\""
                                   : c == '\\' ? "\\\\"
                                   : c == '\b' ? "\\b"
                                   : c == '\f' ? "\\f"
                                   : c == '\n' ? "\\n"
                                   : c == '\r' ? "\\r"
                                   : c == '\t' ? "\\t"
                                               : "";
    if (!named.empty()) {
      out += named;
    } else if (c < 0x20 || c == 0x7F) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

std::size_t valid_prefix_byte_by_byte(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_size(text.data() + i, text.data() + text.size());
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::string repaired_byte_by_byte(std::string_view text, std::string_view replacement) {
  std::string out;
  for (std::size_t valid; !text.empty(); text.remove_prefix(std::min(valid + 1, text.size()))) {
    valid = valid_prefix_byte_by_byte(text);
    out += text.substr(0, valid);
    if (valid < text.size()) out += replacement;
  }
  return out;
}

bool needs_escape_byte_by_byte(std::string_view text) {
  if (valid_prefix_byte_by_byte(text) != text.size()) return true;
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return true;
  return false;
}

// Texts with each byte the writers stop at, each sequence beyond ASCII (whole, cut, invalid) at
// every place of an 8-byte word, and random mixes of them up to lengths that fill the writers'
// 2 KiB block several times.
std::vector<std::string> texts_around_words() {
  // Escaped bytes, plain ones, valid sequences, and invalid ones (stray, cut, a surrogate, above
  // U+10FFFF, never in UTF-8, overlong), and a zero byte.
  const std::string pieces[] = {"\x1f",
                                "\n",
                                "\"",
                                "\\",
                                "\x7f",
                                " ",
                                "~",
                                "a",
                                "\xc3\xa9",
                                "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80",
                                "\x80",
                                "\xc3",
                                "\xe2\x82",
                                "\xed\xa0\x80",
                                "\xf4\x90\x80\x80",
                                "\xff",
                                "\xc0\xaf",
                                "\x00"s};
  std::vector<std::string> texts;
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        texts.push_back(std::string(before, 'x') + piece + std::string(after, 'y'));
      }
    }
  }
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t length = i < 2980 ? rng() % 40 : rng() % 6000;
    std::string text;
    while (text.size() < length) {
      // Mostly ASCII, as real text is.
      text += rng() % 4 != 0 ? std::string(1 + rng() % 12, static_cast<char>('0' + rng() % 40))
                             : pieces[rng() % std::size(pieces)];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// The writers find what to escape and what to check 8 bytes at a time and go on after each
// sequence beyond ASCII: they give what the byte-by-byte rules give, byte for byte.
TEST(Utf8Text, WordAtATimeScansGiveTheByteByByteResult) {
  for (const std::string& text : texts_around_words()) {
    SCOPED_TRACE(testing::hex(text.substr(0, 64)) + " (" + std::to_string(text.size()) + ")");
    const std::size_t valid = valid_prefix_byte_by_byte(text);
    ASSERT_EQ(valid_utf8_prefix(text), valid);
    ASSERT_EQ(is_valid_utf8(text), valid == text.size());
    const stdx::const_string original(text);
    ASSERT_EQ(valid_utf8(original).view(), repaired_byte_by_byte(text, F));
    ASSERT_EQ(valid_utf8_same_length(original).view(), repaired_byte_by_byte(text, "?"));
    std::string out = "<";
    append_valid_utf8(text, out);
    ASSERT_EQ(out, "<" + repaired_byte_by_byte(text, F));
    ASSERT_EQ(detail::needs_escape(original), needs_escape_byte_by_byte(text));

    for (const bool checked : {false, true}) {
      SCOPED_TRACE(checked ? "valid UTF-8 form" : "stored form");
      const std::string escaped = escaped_byte_by_byte(text, checked);
      out = "<";
      if (checked) {
        detail::append_escaped_valid_utf8(text, out);
      } else {
        detail::append_escaped(text, out);
      }
      ASSERT_EQ(out, "<" + escaped);
      value v = value::make_object();
      v[text] = make_array(2, value(text));
      ASSERT_EQ(checked ? encode_json_valid_utf8(v) : encode_json(v),
                "{\"" + escaped + "\":[\"" + escaped + "\",\"" + escaped + "\"]}");
    }
  }
}

}  // namespace
}  // namespace json
