/*
 * Decodes JSON texts whole and in pieces and checks that the value, the error, the shared storage
 * and the log lines come out as expected. Most result checks turn a decode into an outcome, a
 * value or an error text, so that successes and failures go through one comparison: whole() gives
 * the reading of the complete text, and decode_chunked() must give the same one however the bytes
 * are cut. Numbers are measured against boost::lexical_cast and std::from_chars. The protocol
 * tests drive the input function through a recorder, which keeps the pushers handed over and the
 * place where the decoder stopped. The log tests capture the lines in a recording sink, and there
 * the moment at which a decoder is destroyed is part of what is tested.
 */
#include "json/json_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace json_decoder_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What decoding a text gave: the value, or the kind and text of the error.
struct outcome {
  value v;
  std::string error;  // "" when decoding succeeded, else "<kind>: <what>"

  // Two failures are equal when their texts are, whatever v holds; two successes are equal when
  // their values are. A failure never equals a success, since one error is empty and the other is
  // not.
  friend bool operator==(const outcome& a, const outcome& b) {
    return a.error == b.error && (!a.error.empty() || a.v == b.v);
  }
  friend std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return o.error.empty() ? os << o.v : os << o.error;
  }
};

// Runs f and turns what it throws into an outcome. An exception of none of the three kinds passes
// through and fails the test that called it. parse_error is tried before runtime_error, so an
// exception that is both gets the narrower label.
template <class F>
outcome catching(F f) {
  try {
    return {f(), ""};
  } catch (const parse_error& e) {
    return {value(), std::string("parse_error: ") + e.what()};
  } catch (const boost::bad_lexical_cast& e) {
    // bad_lexical_cast derives from std::bad_cast, not from runtime_error, so it needs its own
    // handler. Only the kind is kept: a cast that fails in a test's own reference and one that
    // fails in the decoder then compare equal.
    return {value(), "bad_lexical_cast"};
  } catch (const std::runtime_error& e) {
    return {value(), std::string("runtime_error: ") + e.what()};
  }
}

// Feeds `text` in chunks whose sizes `next_size` picks, then the end of the stream if needed.
outcome decode_chunked(const std::string& text, const std::function<std::size_t()>& next_size) {
  // Making the decoder, feeding it and taking the final value all happen inside catching, so an
  // error at any of these stages becomes the outcome.
  return catching([&] {
    value_pusher result;
    decoder_input_fn input = make_json_push_decoder([&](value_pusher v) { result = v; });
    std::size_t at = 0;
    decoder_input_type in;
    for (;;) {
      // Clamped to what is left: a 10-byte text in sizes of 7 gives chunks of 7 and 3. A size of 0
      // gives an empty chunk and no progress, so next_size must not return 0 for ever.
      const std::size_t n = std::min(next_size(), text.size() - at);
      // A fresh string for each round, because the decoder may take the chunk's storage over and
      // in.pos points into it.
      std::string chunk = text.substr(at, n);
      at += n;
      in = {&chunk, chunk.begin()};
      input(in);
      // Data still set after the call means that the value is complete; bytes behind it are not
      // looked at. Data set to null means that the chunk was used up and more is needed.
      if (in.data != nullptr) break;  // complete
      if (at == text.size()) {
        // Here in.data is null, which makes this call the end of the stream. A top-level "12345"
        // completes only now, since no byte ended it, while an open array fails now.
        input(in);  // end of stream
        break;
      }
    }
    return result.final_value();
  });
}

outcome whole(const std::string& text) {
  return catching([&] { return decode_json(text); });
}

// Members are assigned in the order given, so of two equal keys the later value stays.
value object_of(std::initializer_list<std::pair<const char*, value>> members) {
  value o = value::make_object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// The examples and the leniency of the decoder.
TEST(JsonDecoder, Examples) {
  struct item {
    std::string text;
    value expected;
  };
  const std::vector<item> cases = {
      {"[1,,2,]", value(array_type{value(1), value(2)})},
      {"[1 2]", value(array_type{value(1), value(2)})},
      {"[,]", value::make_array()},
      {R"({"a" 1 "b" 2})", object_of({{"a", value(1)}, {"b", value(2)}})},
      {R"({"a":1,"b"})", object_of({{"a", value(1)}})},
      {R"({"a":1,"b":})", object_of({{"a", value(1)}})},
      {R"({,"a"::1,,"b",2,})", object_of({{"a", value(1)}, {"b", value(2)}})},
      {R"(["a""b"[]{}])",
       value(array_type{value("a"), value("b"), value::make_array(), value::make_object()})},
      {"[1\v2\f3\r\n]", value(array_type{value(1), value(2), value(3)})},
      {"123", value(123)},
      {"1.0", value(1.0)},
      {"1e2", value(100.0)},
      {"-2.5E-1", value(-0.25)},
      {"007", value(7)},
      {"-0", value(0)},
      {"-9223372036854775808", value(std::numeric_limits<std::int64_t>::min())},
      {"[true,false,null]", value(array_type{value(true), value(false), value()})},
      {"  {}  ", value::make_object()},
      {R"("abc" "def")", value("abc")},
      {R"({"k":[1,{"x":"y"}]})",
       object_of({{"k", value(array_type{value(1), object_of({{"x", value("y")}})})}})},
      {R"({"k":1,"k":2})", object_of({{"k", value(2)}})},
      {R"({"b":1,"a":2,"b":3,"c":4,"a":5})",
       object_of({{"a", value(5)}, {"b", value(3)}, {"c", value(4)}})},
      // Escapes.
      {R"("\u00e9")", value("\xc3\xa9")},
      {R"("\u00E9\u0041\u20ac")", value("\xc3\xa9"
                                        "A\xe2\x82\xac")},
      {R"("\ud83d\ude00")", value("\xf0\x9f\x98\x80")},
      {R"("\ud83dx")", value("\xef\xbf\xbdx")},
      {R"("\ude00")", value("\xef\xbf\xbd")},
      {R"("\ud83d")", value("\xef\xbf\xbd")},
      {R"("\ud83d\ud83d\ude00")", value("\xef\xbf\xbd\xf0\x9f\x98\x80")},
      {R"("\ud83d\n")", value("\xef\xbf\xbd\n")},
      {R"("\b\f\n\r\t\/\\\"\q")", value("\b\f\n\r\t/\\\"q")},
      {"\"a\tb\nc\x01\xff\"", value("a\tb\nc\x01\xff")},
      {R"("\u0000")", value(std::string(1, '\0'))},
  };
  // The parentheses around the outcome keep the comma inside its braces from splitting the macro's
  // arguments.
  for (const item& c : cases) EXPECT_EQ(whole(c.text), (outcome{c.expected, ""})) << c.text;
}

// A string inside a container that ends in the chunk is read in place, escapes and all: it must
// read as its own frame reads it (whole texts), and fail the same way.
TEST(JsonDecoder, StringsWithEscapesInsideContainers) {
  struct item {
    std::string text;
    std::string expected;  // the string's value, or the error
  };
  // The last text ends in a backslash, which escapes the bracket that the test adds: the string
  // never closes, and the end of the stream is reported by the array around it.
  const std::vector<item> cases = {
      {R"("a\"b")", "a\"b"},
      {R"("\\")", "\\"},
      {R"("/home/\"Sea\"/x")", "/home/\"Sea\"/x"},
      {R"("\u00e9\u0041")", "\xc3\xa9\x41"},
      {R"("\ud83d\ude00 ok")", "\xf0\x9f\x98\x80 ok"},
      {R"("x\ud83d")", "x\xef\xbf\xbd"},
      {R"("\ud83dx\ude00")", "\xef\xbf\xbdx\xef\xbf\xbd"},
      {R"("\b\f\n\r\t\/\q")", "\b\f\n\r\t/q"},
      {R"("\u12x4")", "parse_error: json string decoder failed (invalid unicode escape)"},
      {R"("\u12")", "parse_error: json string decoder failed (invalid unicode escape)"},
      {R"("ab\)", "runtime_error: json array decoder failed (close bracket expected)"},
  };
  for (const item& c : cases) {
    // The mark "error: " is found in both "parse_error: " and "runtime_error: ". An expected
    // string that contained it would be taken for an error, so the cases must not use one.
    const bool fails = c.expected.find("error: ") != std::string::npos;
    const outcome expected =
        fails ? outcome{value(), c.expected} : outcome{value(array_type{value(c.expected)}), ""};
    EXPECT_EQ(whole("[" + c.text + "]"), expected) << c.text;
    // Fed one byte at a time, no string ends inside a chunk: each is read by its own frame.
    for (const std::string& text :
         {"[" + c.text + "]", "[" + c.text + "," + c.text + "]", R"({"k":)" + c.text + "}"})
      EXPECT_EQ(whole(text), decode_chunked(text, [] { return 1; })) << text;
  }
}

// The count is tested before it goes down, so n copies are appended, and none when n is zero or
// negative.
std::string repeated(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

TEST(JsonDecoder, Errors) {
  struct item {
    std::string text;
    std::string error;
  };
  // A colon does not end a number, so "[1:2]" has the one token "1:2", whose conversion fails.
  // 9223372036854775808 is 2^63, one above the largest 64-bit integer. An unclosed string fails as
  // a string at the top level but as its container inside one. The last two texts open 513 levels,
  // one more than json_max_depth; 300 arrays and 213 objects show that both kinds count towards
  // the same limit.
  const std::vector<item> cases = {
      {"]", "parse_error: json value decoder failed (premature end)"},
      {",", "parse_error: json value decoder failed (premature end)"},
      {R"({"a" ]})", "parse_error: json value decoder failed (premature end)"},
      {"abc", "parse_error: json value decoder failed (invalid json value)"},
      {"+1", "parse_error: json value decoder failed (invalid json value)"},
      {"[nul]", "parse_error: json value decoder failed (invalid json value)"},
      {"1x", "bad_lexical_cast"},
      {"-", "bad_lexical_cast"},
      {"1.2.3", "bad_lexical_cast"},
      {"[1:2]", "bad_lexical_cast"},
      {"9223372036854775808", "bad_lexical_cast"},
      {"-99999999999999999999", "bad_lexical_cast"},
      {"", "runtime_error: json value decoder failed (premature end)"},
      {" \n ", "runtime_error: json value decoder failed (premature end)"},
      {"[1", "runtime_error: json array decoder failed (close bracket expected)"},
      {R"([["abc)", "runtime_error: json array decoder failed (close bracket expected)"},
      {R"({"a":1)", "runtime_error: json object decoder failed (close brace expected)"},
      {R"({"a)", "runtime_error: json object decoder failed (close brace expected)"},
      {R"("abc)", "parse_error: json string decoder failed (close quotes expected)"},
      {R"("abc\)", "parse_error: json string decoder failed (close quotes expected)"},
      {"{a:1}", "parse_error: json string decoder failed (open quotes expected)"},
      {R"("\u12x4")", "parse_error: json string decoder failed (invalid unicode escape)"},
      {R"("\u")", "parse_error: json string decoder failed (invalid unicode escape)"},
      {std::string(513, '['), "parse_error: json decoder failed (nesting too deep)"},
      {std::string(300, '[') + repeated(R"({"a":)", 213),
       "parse_error: json decoder failed (nesting too deep)"},
  };
  for (const item& c : cases) {
    EXPECT_EQ(whole(c.text), (outcome{value(), c.error})) << c.text;
    // Byte by byte, the error must keep both its kind and its words, wherever in the token or
    // nesting it is noticed.
    EXPECT_EQ(decode_chunked(c.text, [] { return 1; }), (outcome{value(), c.error})) << c.text;
  }
}

// The counterpart of the 513-level errors: exactly json_max_depth levels must still decode.
TEST(JsonDecoder, DeepNestingWithinTheLimitDecodes) {
  const std::string text = std::string(512, '[') + std::string(512, ']');
  value v = decode_json(text);
  int depth = 0;
  // Goes down through the first elements. The innermost array is empty and is counted before the
  // break, so 511 arrays with one element and the empty one make 512. The break also comes before
  // the step expression, which would otherwise set p to null for the condition to dereference.
  for (const value* p = &v; p->is_array(); p = p->get_array().empty() ? nullptr : &p->at(0)) {
    ++depth;
    if (p->get_array().empty()) break;
  }
  EXPECT_EQ(depth, 512);
}

// Documents whose chunking must not matter: the examples, tricky splits and random values.
std::vector<std::string> chunking_documents() {
  // The last four literals stop in the middle of a value, so their reference outcome is an error,
  // which must not depend on the chunking either. "12345" is complete but needs the end of the
  // stream to finish.
  std::vector<std::string> docs = {
      R"({"a":[1,2.5,"x\u00e9\ud83d\ude00y",{"b":null}],"c":"\"\\\/","d":true})",
      R"([1,,2,] )",
      R"({"a" 1 "b" 2 "c"})",
      R"("long string with \n escapes \u0041\u0042 and a lone \ud800 surrogate")",
      R"({"k":-12345678901234,"r":-1.5e-7,"z":0})",
      "12345",
      "[\"abc",
      "{\"k\":\"\\u12",
      "[1,2",
      "tru",
  };
  // The generator is made anew with the same seed at each call, so the tests that use these
  // documents work on the same ones.
  std::mt19937_64 rng(42);
  testing::random_value_options o;
  o.binaries = false;
  o.max_string_bytes = 64;
  for (int i = 0; i < 60; ++i) {
    std::string text;
    encode_json(text, testing::random_value(rng, o));
    docs.push_back(text);
  }
  return docs;
}

TEST(JsonDecoder, ChunkingDoesNotChangeTheResult) {
  std::mt19937_64 rng(7);
  for (const std::string& doc : chunking_documents()) {
    // The reference is the decoder's own reading of the whole text: this test shows agreement
    // between chunkings, not that the value is right.
    const outcome expected = whole(doc);
    EXPECT_EQ(decode_chunked(doc, [] { return 1; }), expected) << doc;
    EXPECT_EQ(decode_chunked(doc, [] { return 2; }), expected) << doc;
    EXPECT_EQ(decode_chunked(doc, [] { return 7; }), expected) << doc;
    for (int round = 0; round < 5; ++round) {
      // Sizes run from 0 to 9, so empty chunks turn up between the others and must change nothing.
      // The generator carries on from round to round, which gives new cuts each time.
      EXPECT_EQ(decode_chunked(
                    doc, [&] { return std::uniform_int_distribution<std::size_t>(0, 9)(rng); }),
                expected)
          << doc;
    }
  }
}

TEST(JsonDecoder, EncodedValuesDecodeEqual) {
  // A round trip through encoder and decoder: a mistake in either one shows up here as an unequal
  // value.
  std::mt19937_64 rng(2024);
  testing::random_value_options o;
  o.binaries = false;  // a binary is written as base64 text and reads back as a string
  for (int i = 0; i < 300; ++i) {
    const value v = testing::random_value(rng, o);
    std::string text;
    encode_json(text, v);
    ASSERT_EQ(decode_json(text), v) << text;
  }
}

// Objects of few members are put in order as they are read, more by the map: either way each
// key once, the later of two equal ones kept, whatever order they come in.
TEST(JsonDecoder, MembersInAnyOrderGiveTheSameObject) {
  for (int n : {2, 15, 16, 17, 40}) {
    std::string text = "{";
    value expected = value::make_object();
    for (int i = n; i > 0; --i) {
      // The last digit goes first: 17 gives "k717" and 9 gives "k99". With more than ten members
      // the keys therefore arrive in neither rising nor falling order. They stay distinct because
      // the whole number follows the digit.
      const std::string key = "k" + std::to_string(i % 10) + std::to_string(i);
      text += "\"" + key + "\":" + std::to_string(i) + ",";
      expected[key] = value(i);
    }
    // This is the key written first, with value n. It is repeated at the end with 0, so for n = 17
    // the object must hold 17 members and "k717" must be 0.
    const std::string first = "k" + std::to_string(n % 10) + std::to_string(n);
    text += "\"" + first + "\":0}";
    expected[first] = value(0);
    EXPECT_EQ(whole(text), (outcome{expected, ""})) << text;
    EXPECT_EQ(decode_chunked(text, [] { return 3; }), (outcome{expected, ""})) << text;
  }
}

// A hostile message of many members in random order: the object is built in a number of key
// comparisons near n log n (a sorted-block layout alone would stay cheap in comparisons but not in
// moves; the container's own test counts those).  The object spans two chunks, so that its members
// are pushed and the consumer's comparator builds it.
TEST(JsonDecoder, ManyMembersInRandomOrderTakeBoundedComparisons) {
  constexpr std::size_t n = 200000;
  std::vector<std::size_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = i;
  // The fixed seed keeps the order, and with it the number of comparisons, the same from run to
  // run.
  std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
  std::string rest;
  for (std::size_t id : ids) rest += ",\"m" + std::to_string(id) + "\":" + std::to_string(id);
  rest += "}";
  // Cuts the first member off, without its leading comma. From ,"m5":5,"m9":9} the second comma is
  // at 7, so first becomes {"m5":5 and rest keeps ,"m9":9} after the erase. The cut must come
  // before the erase, which removes those bytes.
  std::string first = "{" + rest.substr(1, rest.find(',', 1) - 1);
  rest.erase(0, rest.find(',', 1));

  value_pusher result;
  decoder_input_fn input = make_json_push_decoder([&](value_pusher v) { result = v; });
  decoder_input_type in{&first, first.begin()};
  input(in);
  // The object is still open after one member, so its remaining members have to reach a pusher
  // that was already handed over.
  ASSERT_EQ(in.data, nullptr);
  in = {&rest, rest.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);

  // Declared before the value built with the predicate, so the counter outlives anything that
  // still holds the reference to it.
  std::size_t comparisons = 0;
  const key_predicate counting([&](const stdx::const_string& a, const stdx::const_string& b) {
    ++comparisons;
    return a < b;
  });
  const value v = result.final_value(counting);
  ASSERT_EQ(v.get_object().size(), n);
  EXPECT_EQ(v["m12345"], value(12345));
  // For 200000 members log2 is about 17.6, so the limit is about 7 million comparisons. Comparing
  // each new key with those before it would take about 20 billion.
  EXPECT_LT(double(comparisons), 2 * n * std::log2(double(n)));
}

TEST(JsonDecoder, RealsReadAsLexicalCastReadsThem) {
  std::mt19937_64 rng(5);
  // These stand at the edges of double: the largest finite value, the smallest normal one, the
  // smallest subnormal, and 1e-400, which is below them all.
  const char* const fixed[] = {
      "1e308", "2.2250738585072014e-308",          "4.9e-324", "0.1",
      "-0.0",  "123456789012345678901234567890.5", "1e-400",   "1.7976931348623157e308"};
  std::vector<std::string> tokens(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 2000; ++i) {
    std::ostringstream t;
    // Exponents from -320 to 310 reach past both ends of the range of double. Where
    // boost::lexical_cast fails on such a token, the failure is the expected outcome.
    t << std::uniform_int_distribution<long long>(-1e15, 1e15)(rng) << "."
      << std::uniform_int_distribution<int>(0, 999999)(rng) << "e"
      << std::uniform_int_distribution<int>(-320, 310)(rng);
    tokens.push_back(t.str());
  }
  for (const std::string& t : tokens) {
    outcome expected = catching([&] { return value(boost::lexical_cast<double>(t)); });
    EXPECT_EQ(whole(t), expected) << t;
  }
}

// Reals whose digits and exponent are small are computed with one operation: the result must be
// the correctly rounded one, to the bit (sign of zero included), on both sides of the limits of
// that path (19 digits, 2^53, powers of ten up to 22).
TEST(JsonDecoder, ShortRealsAreCorrectlyRounded) {
  std::mt19937_64 rng(11);
  // 9007199254740992 is 2^53; one more than that lies halfway between two doubles and rounds to
  // the even one, 2^53 itself. 1e22 is the largest power of ten that a double holds exactly, 1e23
  // is not exact. 4.35 is 435 / 100 with both numbers exact, so a single division rounds only
  // once.
  std::vector<std::string> tokens = {"-0.0",
                                     "0e5",
                                     "9007199254740992.5e-1",
                                     "9007199254740993e0",
                                     "1e22",
                                     "1e23",
                                     "123e-22",
                                     "123e-23",
                                     "0.1e1",
                                     "1.0000000000000000001",
                                     "4.35"};
  for (int i = 0; i < 4000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    const int digits = std::uniform_int_distribution<int>(1, 20)(rng);
    const int point = std::uniform_int_distribution<int>(0, digits)(rng);
    for (int d = 0; d < digits; ++d) {
      // A point drawn at 0 or at the number of digits is not written, so a token neither starts
      // nor ends with one.
      if (d == point && d != 0) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 2) t += "e" + std::to_string(std::uniform_int_distribution<int>(-26, 26)(rng));
    // Without a point or an exponent the token would be read as an integer, and get_real below
    // needs a real. "12" becomes "12.5".
    if (t.find_first_of(".e") == std::string::npos) t += ".5";
    tokens.push_back(t);
  }
  for (const std::string& t : tokens) {
    // Added to the pointer as 0 or 1, this skips the sign, which is put back by negating. "-0.0"
    // thus gives a negative zero.
    const bool negative = t[0] == '-';
    double expected = 0;
    std::from_chars(t.data() + negative, t.data() + t.size(), expected);
    if (negative) expected = -expected;
    // Alone, the token is ended by the end of the text; in brackets, by the "]".
    for (const std::string& text : {t, "[" + t + "]"}) {
      const value v = decode_json(text);
      const double got = v.is_array() ? v.at(0).get_real() : v.get_real();
      // Compared as bits, because == holds 0.0 and -0.0 equal and would miss a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << text;
    }
  }
}

TEST(JsonDecoder, IntegersReadAsLexicalCastReadsThem) {
  std::mt19937_64 rng(7);
  // Both sides of 18 digits (read directly) and 19 (checked), the limits, and leading zeros.
  std::vector<std::string> tokens = {"0",
                                     "-0",
                                     "999999999999999999",
                                     "-999999999999999999",
                                     "1000000000000000000",
                                     "9223372036854775807",
                                     "9223372036854775808",
                                     "-9223372036854775808",
                                     "-9223372036854775809",
                                     "99999999999999999999",
                                     "0000000000000000000000042"};
  for (int i = 0; i < 2000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    // The largest 64-bit integer has 19 digits, so tokens of 20 and 21 digits mostly overflow;
    // their expected outcome is the failed cast.
    const int digits = std::uniform_int_distribution<int>(1, 21)(rng);
    for (int d = 0; d < digits; ++d) t += static_cast<char>('0' + rng() % 10);
    tokens.push_back(t);
  }
  for (const std::string& t : tokens) {
    outcome expected = catching([&] { return value(boost::lexical_cast<std::int64_t>(t)); });
    EXPECT_EQ(whole(t), expected) << t;
    // Inside a container the token is read in place, at the top by its own frame.
    if (expected.error.empty()) expected.v = value(array_type{expected.v});
    // An expected error is not wrapped: the failed conversion leaves the array as the same
    // exception that it is at the top level.
    EXPECT_EQ(whole("[" + t + "]"), expected) << t;
  }
}

// Repeated keys and short strings share one storage; the decoder keeps no share of it once done.
TEST(JsonDecoder, RepeatedTextsShareOneStorageAndNoShareIsLeft) {
  const int n = 1000;
  // The first n - 1 copies end in a comma and the last is written out without one.
  const value v =
      decode_json("[" + repeated(R"({"key":"val","n":1},)", n - 1) + R"({"key":"val","n":1}])");
  const array_type& items = v.get_array();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(n));
  // Bound by reference on purpose: a copy of the key or the text would hold a share of its own and
  // make the counts below n + 1.
  const auto& [key, text] = *items.at(0).get_object().begin();
  for (const value& item : items) {
    const auto& [k, t] = *item.get_object().begin();
    ASSERT_TRUE(k.shares_storage_with(key) &&
                t.get_string().shares_storage_with(text.get_string()));
  }
  // One share for each of the 1000 objects. A share still held by the decoder would give 1001.
  EXPECT_EQ(key.use_count(), n);
  EXPECT_EQ(text.get_string().use_count(), n);
}

// Texts that the cache tells apart only by their middle bytes (same length, first and last
// bytes), at the lengths around its kept prefix and its caps, each read back as written and
// sharing with its own repeats only.
TEST(JsonDecoder, CachedTextsDifferingInTheMiddleStayApart) {
  for (const std::size_t n : {4, 15, 16, 17, 31, 32, 33, 40, 64, 65}) {
    // n must be at least 2, or n - 2 would wrap around. For n = 4 the texts are "kaaz" and "kabz".
    const std::string a = "k" + std::string(n - 2, 'a') + "z";
    std::string b = a;
    b[n / 2] = 'b';
    std::string text = "[";
    for (int i = 0; i < 3; ++i)
      text += "{\"" + a + "\":\"" + b + "\",\"" + b + "\":\"" + a + "\"},";
    // Follows the comma of the last object, so the outer array has four elements: three objects
    // and this array of both texts.
    text += "[\"" + a + "\",\"" + b + "\"]]";
    SCOPED_TRACE(n);
    const value v = decode_json(text);
    const array_type& items = v.get_array();
    ASSERT_EQ(items.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      const object_type& o = items.at(i).get_object();
      ASSERT_EQ(o.size(), 2u);
      EXPECT_EQ(o.get(std::string_view(a)), value(b));
      EXPECT_EQ(o.get(std::string_view(b)), value(a));
    }
    EXPECT_EQ(items.at(3), value(array_type{value(a), value(b)}));
    const object_type& first = items.at(0).get_object();
    const object_type& last = items.at(2).get_object();
    // Both objects hold the same two keys, so walking them in step compares equal keys.
    for (auto i = first.begin(), j = last.begin(); i != first.end(); ++i, ++j) {
      // Keys are shared up to 64 bytes and string values up to 32. At n = 40 the keys of the first
      // and last object share storage while their values do not; at 65 neither do.
      EXPECT_EQ(i->first.shares_storage_with(j->first), n <= 64);
      EXPECT_EQ(i->second.get_string().shares_storage_with(j->second.get_string()), n <= 32);
    }
  }
}

// decode_json reads the caller's text in place: it is left as it was.
TEST(JsonDecoder, DecodeJsonLeavesTheTextAsItWas) {
  for (const std::string original : {R"("a long string that is one whole chunk")",
                                     R"({"key":"value","k\u00e9y":["x\"y",1,2.5]})", "  17"}) {
    // A std::string copy has its own storage, so a byte written into text while decoding would
    // show up against original.
    const std::string text = original;
    const value v = decode_json(text);
    EXPECT_EQ(text, original);
    EXPECT_FALSE(v.is_null());
  }
}

// ---- the input protocol ----

struct recorder {
  // Declared before input and therefore destroyed after it: the decoder goes first, while the
  // pushers it handed out still exist.
  std::vector<value_pusher> received;
  // The callback holds this recorder's address, so a recorder must stay where it was made; a copy
  // would go on filling the first one's list.
  decoder_input_fn input =
      make_json_push_decoder([this](value_pusher v) { received.push_back(v); });

  // Feeds one chunk; returns whether the value became complete.
  bool feed(std::string& chunk) {
    in = {&chunk, chunk.begin()};
    input(in);
    return in.data != nullptr;
  }
  // Kept between calls, so that a test can see where the decoder stopped, or call input again with
  // the null data of an unfinished value to end the stream.
  decoder_input_type in;
};

TEST(JsonDecoderInput, EmptyChunkNeedsMoreInput) {
  recorder r;
  std::string empty;
  // An empty chunk has data that is set but holds no bytes, which is different from null data: it
  // must not count as the end of the stream.
  EXPECT_FALSE(r.feed(empty));
  EXPECT_EQ(r.in.data, nullptr);
  EXPECT_TRUE(r.received.empty());
  std::string rest = "[]";
  EXPECT_TRUE(r.feed(rest));
  EXPECT_EQ(r.received.at(0).final_value(), value::make_array());
}

TEST(JsonDecoderInput, TopLevelNumberCompletesAtEndOfStream) {
  recorder r;
  std::string chunk = "123";
  EXPECT_FALSE(r.feed(chunk));
  EXPECT_TRUE(r.received.empty());
  r.input(r.in);  // end of stream
  // Data stays null although the value is now complete, so after an end of stream only the pusher
  // received tells of success. One more call is an error.
  EXPECT_EQ(r.in.data, nullptr);
  ASSERT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].final_value(), value(123));
  EXPECT_THAT([&] { r.input(r.in); }, ::testing::ThrowsMessage<applog::assertion_failure>(
                                          HasSubstr("!\"push_input called on complete stream\"")));

  recorder blank;
  std::string with_blank = "123 ";
  EXPECT_TRUE(blank.feed(with_blank));
  // The blank ends the number but is not consumed: pos stays on it, at index 3, for whoever reads
  // on.
  EXPECT_EQ(blank.in.pos - with_blank.begin(), 3);
}

TEST(JsonDecoderInput, TwoValuesInOneChunk) {
  std::string chunk = R"({"a":1} [2])";
  recorder first;
  ASSERT_TRUE(first.feed(chunk));
  // The object takes the bytes 0 to 6, so pos is 7, on the blank before the second value.
  EXPECT_EQ(first.in.pos - chunk.begin(), 7);
  recorder second;
  decoder_input_type rest = first.in;
  second.input(rest);
  ASSERT_NE(rest.data, nullptr);
  // A value that ends with the chunk's last byte leaves pos at the end with data still set, so
  // completion shows in data and not in bytes being left over.
  EXPECT_EQ(rest.pos, chunk.end());
  EXPECT_EQ(first.received.at(0).final_value(), object_of({{"a", value(1)}}));
  EXPECT_EQ(second.received.at(0).final_value(), value(array_type{value(2)}));
}

// One message after another on a connection: the later decoder shares the texts the earlier one
// read, and the texts hold no share of them once they go.
TEST(JsonDecoderInput, DecodersGivenTheSameTextsShareTheEarlierValuesTexts) {
  std::shared_ptr<decoder_texts> texts = make_decoder_texts();
  std::vector<value> values;
  for (int i = 0; i < 2; ++i) {
    std::string chunk = R"({"method":"GetStatus"} )";
    std::vector<value_pusher> received;
    // Made inside the loop, so that the first decoder is gone before the second one uses the same
    // texts, as one decoder at a time requires.
    decoder_input_fn input =
        make_json_push_decoder([&](value_pusher v) { received.push_back(v); }, texts);
    decoder_input_type in{&chunk, chunk.begin()};
    input(in);
    ASSERT_NE(in.data, nullptr);
    values.push_back(received.at(0).final_value());
  }
  EXPECT_EQ(values[0], values[1]);
  const auto& [key, text] = *values[0].get_object().begin();
  const auto& [later_key, later_text] = *values[1].get_object().begin();
  EXPECT_TRUE(later_key.shares_storage_with(key));
  EXPECT_TRUE(later_text.get_string().shares_storage_with(text.get_string()));
  texts.reset();
  // One share for each of the two values. With texts released nothing else may hold the key, or
  // the count would be higher.
  EXPECT_EQ(key.use_count(), 2);
  EXPECT_EQ(text.get_string().use_count(), 2);
}

TEST(JsonDecoderInput, CallbackComesAsSoonAsTheKindIsKnown) {
  recorder r;
  std::string a = "  [1,";
  EXPECT_FALSE(r.feed(a));
  ASSERT_EQ(r.received.size(), 1u);
  // The blanks are skipped and "[" settles the kind, so the array's pusher is there while the
  // array is still open.
  EXPECT_TRUE(r.received[0].is_array());
  EXPECT_FALSE(r.received[0].is_complete());
  std::string b = "\"x\"]";
  EXPECT_TRUE(r.feed(b));
  EXPECT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].final_value(), value(array_type{value(1), value("x")}));
}

TEST(JsonDecoderInput, MembersReachAStreamingConsumerInDocumentOrder) {
  recorder r;
  std::vector<std::string> seen;
  std::string a = R"({"b":1,"a":[2],"b":3,"s":"x)";
  EXPECT_FALSE(r.feed(a));
  // Attached after the first chunk, the handler must still get the members that were read before
  // it.
  r.received.at(0).get_object_pusher().set_range_handler(
      [&](stdx::forward_iterator<std::pair<stdx::const_string, value_pusher>> b,
          stdx::forward_iterator<std::pair<stdx::const_string, value_pusher>> e) {
        for (; b != e; ++b) seen.push_back((*b).first.str());
      });
  std::string c = R"(y","c":{"d":[]}})";
  EXPECT_TRUE(r.feed(c));
  // "b" comes twice: a streaming consumer sees repeated keys as they stand in the text, and they
  // are merged only when a value is built.
  EXPECT_THAT(seen, ElementsAre("b", "a", "b", "s", "c"));
}

TEST(JsonDecoderInput, ChunkInsideAStringIsTakenOver) {
  recorder r;
  std::vector<stdx::const_string> chunks;
  std::string first = R"({"k":"ab)";
  EXPECT_FALSE(r.feed(first));
  r.received.at(0).get_object_pusher().set_range_handler(
      [&](stdx::forward_iterator<std::pair<stdx::const_string, value_pusher>> b,
          stdx::forward_iterator<std::pair<stdx::const_string, value_pusher>> e) {
        for (; b != e; ++b)
          (*b).second.get_string_pusher().set_value_handler(
              [&](boost::optional<stdx::const_string> c) {
                // An optional without a value brings no text and is left out of the list.
                if (c) chunks.push_back(*c);
              });
      });
  // Far longer than what std::string stores inside itself, so the bytes are on the heap and can
  // change owner without moving. The address is noted before the call, because middle is empty
  // afterwards.
  std::string middle(100000, 'x');
  const char* bytes = middle.data();
  EXPECT_FALSE(r.feed(middle));
  EXPECT_EQ(r.in.data, nullptr);
  EXPECT_TRUE(middle.empty());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].data(), bytes);  // the same bytes, not a copy
  std::string last = "cd\"}";
  EXPECT_TRUE(r.feed(last));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].str() + chunks[1].str() + chunks[2].str(),
            "ab" + std::string(100000, 'x') + "cd");

  // A key may be taken over as well.
  recorder key;
  std::string k1 = "{\"", k2(5000, 'k'), k3 = "\":1}";
  key.feed(k1);
  key.feed(k2);
  EXPECT_TRUE(k2.empty());
  EXPECT_TRUE(key.feed(k3));
  EXPECT_EQ(key.received[0].final_value()[std::string(5000, 'k')], value(1));
}

TEST(JsonDecoderInput, EscapeSplitAfterAnyByte) {
  const std::string text = R"(["\u00e9\ud83d\ude00\n"])";
  for (std::size_t cut1 = 1; cut1 < text.size(); ++cut1) {
    // cut2 may equal cut1, which makes the middle chunk empty, but it stays below the size, so the
    // last chunk holds at least the "]" and completes the value. The 24 bytes give 276 ways to
    // cut.
    for (std::size_t cut2 = cut1; cut2 < text.size(); ++cut2) {
      recorder r;
      std::string a = text.substr(0, cut1), b = text.substr(cut1, cut2 - cut1),
                  c = text.substr(cut2);
      r.feed(a);
      r.feed(b);
      ASSERT_TRUE(r.feed(c));
      ASSERT_EQ(r.received.at(0).final_value(),
                value(array_type{value("\xc3\xa9\xf0\x9f\x98\x80\n")}))
          << cut1 << " " << cut2;
    }
  }
}

// One stream's decoders, each fed its value whole or in pieces: every value reads as it reads
// alone, whichever decoder's storage it reuses, and one that never completes is dropped with the
// lone decoder's lines.
TEST(JsonDecoderStream, EachValueReadsAsAloneAndAnUnfinishedOneIsDropped) {
  std::vector<value_pusher> received;
  auto stream = std::make_unique<json_decoder_stream>(
      [&](value_pusher v) { received.push_back(v); }, make_decoder_texts());
  std::vector<std::string> docs;
  // The loop below never signals the end of the stream, so only values that close themselves will
  // do; "12345" would not complete.
  for (const std::string& doc : chunking_documents())
    if (whole(doc).error.empty() && (doc[0] == '{' || doc[0] == '[')) docs.push_back(doc);
  // Guards against a filter that lets nothing through and a loop that then checks nothing.
  ASSERT_GE(docs.size(), 3u);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{1}, std::size_t{5}}) {
    for (const std::string& doc : docs) {
      received.clear();
      // Lives for one round, so a finished decoder is gone before the stream is asked for the next
      // one.
      decoder_input_fn input = stream->next();
      decoder_input_type in{};
      for (std::size_t at = 0; at < doc.size() && in.data == nullptr; at += piece) {
        std::string chunk = doc.substr(at, piece);
        in = {&chunk, chunk.begin()};
        input(in);
      }
      ASSERT_NE(in.data, nullptr) << doc;
      ASSERT_EQ(received.size(), 1u) << doc;
      EXPECT_EQ(received[0].final_value(), decode_json(doc)) << doc << " in " << piece;
    }
  }
  // Installed only now, so the lines checked below come from the unfinished decoder alone.
  auto sink = std::make_shared<applog::testing::recording_sink>(applog::TRACE);
  const applog::testing::scoped_sink scoped(sink);
  decoder_input_fn unfinished = stream->next();
  std::string chunk = "{\"a\":[1";
  decoder_input_type in{&chunk, chunk.begin()};
  unfinished(in);
  stream.reset();  // a decoder may outlive its stream
  EXPECT_TRUE(sink->lines().empty());
  // Drops the decoder, and only this may log. The line names the object, the outermost open value,
  // although the array inside it is open too.
  unfinished = nullptr;
  EXPECT_THAT(sink->lines(),
              ElementsAre(HasSubstr("ERROR: push_decode_json: destructed before object complete")));
}

// ---- logs and pushers' exceptions ----

class JsonDecoderLog : public ::testing::Test {
 protected:
  // The decoder's own lines (the push framework and the assertions log too).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& l : sink_->lines())
      if (l.find("push_decode_json") != std::string::npos || l.find("json: ") != std::string::npos)
        out.push_back(l);
    return out;
  }
  // Must stay above scoped_: members are initialised in the order of their declaration, and
  // scoped_ is made from this one.
  std::shared_ptr<applog::testing::recording_sink> sink_ =
      std::make_shared<applog::testing::recording_sink>(applog::TRACE);
  applog::testing::scoped_sink scoped_{sink_};
};

TEST_F(JsonDecoderLog, InvalidDataShowsTheTokensFirstBytes) {
  EXPECT_THROW(decode_json("abc"), parse_error);
  EXPECT_THROW(decode_json("[abcdefghijklmnopqrstuvwxyz]"), parse_error);
  std::vector<std::string> warnings;
  for (const std::string& l : lines())
    if (l.find("WARNING") != std::string::npos) warnings.push_back(l);
  // Of the 26 letters only 16 are shown, 61 to 70. The newline right behind the last byte is
  // matched too, so a longer dump would fail.
  EXPECT_THAT(warnings,
              ElementsAre(HasSubstr("WARNING: json: invalid data: 61 62 63\n"),
                          HasSubstr("WARNING: json: invalid data: 61 62 63 64 65 66 67 68 69 6a "
                                    "6b 6c 6d 6e 6f 70\n")));
}

// A decoder dropped unfinished (a message refused or cut off) names its outermost open value
// once, at ERROR, however deep the message and however its bytes came; the pushers it handed out
// go without their lines.
TEST_F(JsonDecoderLog, DroppedUnfinishedNamesTheOutermostValueOnceAtError) {
  const struct {
    std::string text;
    const char* line;  // null: complete, no line
    bool refused;      // in one chunk: refused before its value was handed over
  } cases[] = {
      {"\"half", "destructed before string complete", false},
      {"[\"half", "destructed before array complete", false},
      {"{\"a\":12", "destructed before object complete", false},
      {" 12", "destructed before value known", false},
      {"[1]", nullptr, false},
      {std::string(511, '[') + "\"half", "destructed before array complete", false},
      {std::string(300, '[') + repeated(R"({"a":)", 200), "destructed before array complete",
       false},
      {std::string(513, '['), "destructed before array complete", true},              // too deep
      {repeated(R"({"a":)", 100) + "x}", "destructed before object complete", true},  // invalid
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.text.size()}) {
      // Fed in one chunk, a refused text fails before its value is handed over, so no kind is
      // known to name. In smaller pieces an earlier call has already handed the value over: 513
      // brackets in sevens fail in the 74th piece, long after the first one showed an array.
      const char* line =
          c.refused && piece == c.text.size() ? "destructed before value known" : c.line;
      sink_->clear();
      {
        // The inner block ends the recorder, and with it the decoder, before the lines are read.
        recorder r;
        try {
          for (std::size_t at = 0; at < c.text.size(); at += piece) {
            std::string chunk = c.text.substr(at, piece);
            r.feed(chunk);
          }
        } catch (const std::exception&) {
          // refused; the caller logs why
        }
      }
      // Takes all lines of the sink, not just the decoder's own, so that lines from the pushers
      // would be noticed. Only the dump of the invalid token is left out.
      std::vector<std::string> all;
      for (const std::string& l : sink_->lines())
        if (l.find("json: invalid data") == std::string::npos) all.push_back(l);
      if (line == nullptr) {
        EXPECT_THAT(all, ElementsAre()) << c.text << " in pieces of " << piece;
      } else {
        EXPECT_THAT(all, ElementsAre(HasSubstr(std::string("ERROR: push_decode_json: ") + line)))
            << c.text.substr(0, 40) << " in pieces of " << piece;
      }
    }
  }
}

// A pusher whose consumer throws on the second chunk.
struct throwing_consumer {
  int chunks = 0;
  void attach(const value_pusher& v) {
    // The handler keeps this consumer's address, so the consumer must outlive the pushers it is
    // attached to.
    v.get_string_pusher().set_value_handler([this](boost::optional<stdx::const_string> c) {
      // A call without text is not counted, because the && stops before the increment. With "ab"
      // and then "cd" the second chunk throws.
      if (c && ++chunks == 2) throw std::runtime_error("consumer failed");
    });
  }
};

struct counting_handler : detail::exception_handler_base {
  explicit counting_handler(int& calls) : calls(calls) {}
  bool handle(const boost::exception&) override { return ++calls, true; }
  bool handle(const std::exception&) override { return ++calls, true; }
  // A reference to the test's own variable, because the decoder owns the handler and may destroy
  // it before the count is read. Returning true above marks the exception as dealt with.
  int& calls;
};

TEST_F(JsonDecoderLog, PushersExceptionsAreLoggedAndRethrown) {
  throwing_consumer consumer;
  decoder_input_fn input = make_json_push_decoder([&](value_pusher v) { consumer.attach(v); });
  std::string a = "\"ab", b = "cd\"";
  decoder_input_type in{&a, a.begin()};
  input(in);
  in = {&b, b.begin()};
  EXPECT_THAT([&] { input(in); }, ::testing::ThrowsMessage<std::runtime_error>("consumer failed"));
  // Exactly one line: the decoder is still alive here, so nothing about its destruction has been
  // logged yet.
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("WARNING: push_decode_json: consumer failed")));
}

TEST_F(JsonDecoderLog, ExceptionHandlerMaySwallowThem) {
  throwing_consumer consumer;
  int calls = 0;
  value_pusher result;
  // The decoder takes ownership of the handler, so the test does not delete it.
  decoder_input_fn input = make_json_push_decoder(new counting_handler(calls), [&](value_pusher v) {
    result = v;
    consumer.attach(v);
  });
  std::string a = "\"ab", b = "cd\"";
  decoder_input_type in{&a, a.begin()};
  input(in);
  in = {&b, b.begin()};
  // Must return normally: the handler accepts the exception, and decoding goes on to the closing
  // quotation mark, so the value completes although its consumer failed. The exception is logged
  // all the same.
  input(in);
  EXPECT_NE(in.data, nullptr);  // complete
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(result.is_complete());
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("push_decode_json: consumer failed")));
}

}  // namespace
}  // namespace json_decoder_test
}  // namespace json
