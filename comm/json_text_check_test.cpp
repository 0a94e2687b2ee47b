#include "comm/json_text_check.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "json/decode_json.hpp"

namespace comm {
namespace {

// The check fed `text` in two chunks, cut at `split`.
struct outcome {
  bool failed = false;
  bool complete = false;
  std::size_t used = 0;
};
outcome check_split(const std::string& text, std::size_t split) {
  json_text_check check;
  outcome o;
  try {
    o.used = check.feed(text.data(), text.data() + split);
    if (!check.complete()) o.used += check.feed(text.data() + split, text.data() + text.size());
  } catch (const std::logic_error&) {
    o.failed = true;
  }
  o.complete = check.complete();
  return o;
}

// Everything the decoder reads as one value passes, whole and cut at every byte, and the check
// ends where the value does: the decoder's leniencies (separators missing, doubled, leading,
// trailing, "," for ":", a key without value, vertical tab and form feed as white space, values
// back to back) and standard documents of every kind.
TEST(JsonTextCheck, PassesWhatTheDecoderReads) {
  const std::string cases[] = {
      // the decoder's leniencies
      "[1,]",
      R"({"a":1,})",
      "[1,,2]",
      "[,1]",
      "[1 2]",
      R"({"a",1})",
      R"({"a"})",
      R"(["a""b"])",
      "[1,\v2]",
      "[1,\f2]",
      R"({,"a"::1,,})",
      R"({"a":})",
      R"({"a" "b"})",
      R"({"a":1 "b":2})",
      "[[1][2]{}]",
      R"({"a":[1]"b":{}"c"})",
      "[\v1\f,\r\n\t]",
      R"({"a":"\q\/"})",
      "[01, 1.0, -0, 1E2, 0.5e-3]",
      // standard documents
      "[]",
      "{}",
      R"({"":0})",
      "[null, true, false]",
      "[[[[]]]]",
      "[1e5, -123, 1E22, 0.25]",
      R"(["\\\"\/\b\f\n\r\t"])",
      R"({"a":"b\u00e9\ud83d\ude00","c":{"d":[]}})",
      R"({"type":1,"id":2,"method":"m","args":{"a":[1,true,null,"x\"}"]}})",
      R"("a string")",
      R"(["\u0022]"])",
      " [ ] ",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_NO_THROW(json::decode_json(text));
    const std::size_t end = text.find_last_not_of(' ') + 1;
    for (std::size_t split = 0; split <= text.size(); ++split) {
      const outcome o = check_split(text, split);
      EXPECT_FALSE(o.failed) << split;
      EXPECT_TRUE(o.complete) << split;
      EXPECT_EQ(o.used, end) << split;
    }
  }
}

// A chunk that ends inside a token no byte can make a message of ends the connection then; the
// same token ended in its chunk, and every byte the decoder refuses itself, is left to the
// decoder, whose error names what it found.  Numbers are the decoder's to convert.
TEST(JsonTextCheck, RefusesATokenThatCanNeverEndAsAValue) {
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {"[nulx", true},   {"[nul", false},      {R"({"a":truth)", true},  {R"({"a":tru)", false},
      {"[x", true},      {"[:1", true},        {R"({"a":x)", true},      {"[falsee", true},
      {"123", true},     {"true", true},       {"nul", false},           {"-", true},
      {"[nulx]", false}, {"[1x", false},       {R"({"a":1e)", false},    {"{1", false},
      {"[}", false},     {R"({"a":])", false}, {R"({"a":"nulx)", false}, {"[\"\\u12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json_text_check check;
    bool refused = false;
    try {
      check.feed(c.text.data(), c.text.data() + c.text.size());
    } catch (const std::logic_error& e) {
      refused = true;
      EXPECT_EQ(std::string(e.what()).rfind("malformed JSON text (unexpected byte 0x", 0), 0u);
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_FALSE(check.complete());
  }
  // Cut after the bad byte, the token's end is not there yet.
  const std::string text = "[nulx]";
  EXPECT_TRUE(check_split(text, 5).failed);
  EXPECT_FALSE(check_split(text, 6).failed);
}

}  // namespace
}  // namespace comm
