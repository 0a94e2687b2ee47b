/*
 * Pins the exact text that encode_json gives for a value, so that a changed byte fails a test.
 * Fixed cases cover key order, scalars, escapes and binaries; two seeded loops then compare the
 * encoder with a second writer, a plain ostream for reals and the log form for whole values. Most
 * checks go through encoded(), which starts from an empty string; the append test calls
 * encode_json itself. The tests share no state, so their order does not matter.
 */
#include "json/encode_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "json/base64.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace {

std::string encoded(const value& v) {
  std::string out;
  encode_json(out, v);
  return out;
}

TEST(EncodeJson, ObjectKeysInComparatorOrder) {
  value o = value::make_object();
  // Inserted before "a" but expected after it: an encoder that kept insertion order would fail
  // here.
  o["b"] = 1;
  value a = value::make_array();
  a.push_back(true);
  a.push_back(value());
  o["a"] = a;
  EXPECT_EQ(encoded(o), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(encoded(value::make_object()), "{}");
  EXPECT_EQ(encoded(value::make_array()), "[]");
}

TEST(EncodeJson, Scalars) {
  const double inf = std::numeric_limits<double>::infinity();
  // The reals sit on both sides of the points where "%g" changes form: 123456.0 has decimal
  // exponent 5 and stays plain, 1234567.0 has 6 and is rounded to 1.23457e+06; 0.0001 stays plain,
  // 0.00001 becomes 1e-05.
  const std::pair<value, const char*> cases[] = {
      {value(), "null"},
      {value(true), "true"},
      {value(false), "false"},
      {value(0), "0"},
      {value(-42), "-42"},
      {value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {value(1.0), "1"},
      {value(0.1), "0.1"},
      {value(3.14159265), "3.14159"},
      {value(1234567.0), "1.23457e+06"},
      {value(123456.0), "123456"},
      {value(0.0001), "0.0001"},
      {value(0.00001), "1e-05"},
      {value(-0.0), "-0"},
      {value(1e300), "1e+300"},
      {value(std::nan("")), "null"},
      {value(inf), "null"},
      {value(-inf), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(encoded(v), text);
}

TEST(EncodeJson, RealsMatchTheDefaultStreamForm) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 2000; ++i) {
    const double r = std::ldexp(mantissa(rng), exponent(rng));
    std::ostringstream os;
    // Keeps the decimal point a '.' whatever the global locale is.
    os.imbue(std::locale::classic());
    os << r;
    EXPECT_EQ(encoded(value(r)), os.str());
  }
}

TEST(EncodeJson, EscapeTable) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(encoded(value(all)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(encoded(value("\x01\x7f/\xc3\xa9")), "\"\\u0001\\u007f/\xc3\xa9\"");
  EXPECT_EQ(encoded(value("\"\\\t")), R"("\"\\\t")");
  // 0x20 and 0x7E are the first and last ASCII characters outside the escaped ranges. 0x80 and
  // 0xFF are not valid UTF-8, yet encode_json copies them unchanged.
  EXPECT_EQ(encoded(value(std::string(" ~\x80\xff", 4))), "\" ~\x80\xff\"");
  value o = value::make_object();
  o["k\"\n"] = "v";
  EXPECT_EQ(encoded(o), R"({"k\"\n":"v"})");  // keys are escaped like strings
}

TEST(EncodeJson, BinariesAsQuotedBase64) {
  EXPECT_EQ(encoded(value(stdx::binary(std::string("ab")))), "\"YWI=\"");
  EXPECT_EQ(encoded(value(stdx::binary())), "\"\"");
  EXPECT_EQ(encoded(value("")), "\"\"");
}

TEST(EncodeJson, LongStringsAndBinariesBesideSmallPieces) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? "\"\n" : "ab";
  std::string bytes(5000, '\0');
  // 31 is odd, so 256 bytes in a row take 256 different values.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const value v(array_type{1, value(text), value(stdx::binary(bytes.data(), bytes.size())), 2.5,
                           value(text)});
  std::string expected = "[1,\"";
  // The expected text is built with the detail functions, so this test checks how long and short
  // pieces are joined, not the escapes themselves.
  detail::append_escaped(text, expected);
  expected +=
      "\",\"" + detail::base64_encode(stdx::binary(bytes.data(), bytes.size())).str() + "\",2.5,\"";
  detail::append_escaped(text, expected);
  expected += "\"]";
  EXPECT_EQ(encoded(v), expected);
}

TEST(EncodeJson, AppendsAndIgnoresNothingElse) {
  std::string out = "prefix:";
  encode_json(out, value(make_array(2, value("x"))));
  EXPECT_EQ(out, "prefix:[\"x\",\"x\"]");
}

// Encoding is the first half of the round trip; the decoder's tests read these texts back.
TEST(EncodeJson, RandomValuesEncodeToWellFormedText) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 300; ++i) {
    const value v = testing::random_value(rng);
    const std::string text = encoded(v);
    // Deterministic, compact, and free of raw control characters.
    EXPECT_EQ(encoded(value(v)), text);
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
    // for a control character.
    for (char c : text) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << text;
    std::ostringstream log;
    log << v;  // with no settings the log form of a value is its JSON text, masking aside
    // The first letter is left out so that both "Password" and "password" match; a text holding
    // either word may be masked in the log and is not compared.
    if (text.find("assword") == std::string::npos && text.find("ecret") == std::string::npos) {
      EXPECT_EQ(log.str(), text);
    }
  }
}

}  // namespace
}  // namespace json
