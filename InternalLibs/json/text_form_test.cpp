/*
 * Checks the log text of json values by comparing whole output strings, so each blank, comma and
 * line break counts. Most cases go through `text`, which puts all four settings on a new stream
 * before writing, so no setting leaks from one check to the next. Objects are expected in key
 * order, whatever order `object_of` was given.
 */
#include "json/text_form.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace json {
namespace text_form_test {
namespace {

value object_of(std::initializer_list<std::pair<const char*, value>> members) {
  value o = value::make_object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}
value array_of(std::initializer_list<value> elements) { return value(array_type(elements)); }

// The defaults switch each setting off: 0 means no limit, and a null placeholder or unit leaves
// binaries encoded and lines unbroken.
template <class T>
std::string text(const T& v, long max_len = 0, const char* placeholder = nullptr, long items = 0,
                 const char* unit = nullptr) {
  std::ostringstream os;
  os << max_string_length(max_len) << binary_placeholder(placeholder) << max_items(items)
     << indent_unit(unit) << v;
  return os.str();
}

TEST(TextForm, OneLineWithoutSettings) {
  EXPECT_EQ(text(array_of({1, 2, 3})), "[1,2,3]");
  EXPECT_EQ(text(object_of({{"a", 1}, {"b", value::make_array()}})), R"({"a":1,"b":[]})");
  EXPECT_EQ(text(value::make_object()), "{}");
  // `text` always sets something, even if only to the defaults, so a bare stream is needed to
  // cover settings that were never stored.
  std::ostringstream fresh;  // a stream that never had a setting
  fresh << object_of({{"a", array_of({1, object_of({{"x", 1}, {"y", 2}})})}});
  EXPECT_EQ(fresh.str(), R"({"a":[1,{"x":1,"y":2}]})");
}

TEST(TextForm, SimpleValues) {
  // Nesting alone doesn't make a value complex: the object has one member, and its array holds
  // only a scalar.
  EXPECT_TRUE(is_simple(array_of({1, "s", object_of({{"a", array_of({1})}})})));
  EXPECT_TRUE(is_simple(value::make_object()));
  EXPECT_FALSE(is_simple(object_of({{"a", 1}, {"b", 2}})));
  // One member is not enough when the value inside it has two.
  EXPECT_FALSE(is_simple(object_of({{"a", object_of({{"x", 1}, {"y", 2}})}})));
  EXPECT_FALSE(is_simple(array_of({1, object_of({{"a", 1}, {"b", 2}})})));
}

TEST(TextForm, MaxItemsCapsArraysAndNonSimpleMembers) {
  EXPECT_EQ(text(array_of({1, 2, 3, 4, 5}), 0, nullptr, 3), "[1,2,3,...]");
  // Exactly at the cap nothing is left out, so no mark may appear.
  EXPECT_EQ(text(array_of({1, 2, 3}), 0, nullptr, 3), "[1,2,3]");
  EXPECT_EQ(text(array_of({1, 2, 3, 4}), 0, nullptr, 3), "[1,2,3,...]");
  const value pair = object_of({{"x", 1}, {"y", 2}});
  const value o = object_of({{"a", pair}, {"b", pair}, {"c", 3}});
  // b is the second non-simple member and is dropped, while the scalar c after it stays. The mark
  // comes last, not where b would have been.
  EXPECT_EQ(text(o, 0, nullptr, 1), R"({"a":{"x":1,"y":2},"c":3,...})");
  EXPECT_EQ(text(o, 0, nullptr, 2), R"({"a":{"x":1,"y":2},"b":{"x":1,"y":2},"c":3})");
  // A non-simple array is capped the same way.
  EXPECT_EQ(text(array_of({pair, pair, pair}), 0, nullptr, 2),
            R"([{"x":1,"y":2},{"x":1,"y":2},...])");
}

TEST(TextForm, CutStringsAndBinaryPlaceholder) {
  EXPECT_EQ(text(value("abcdefgh"), 4), "\"abcd\"++");
  EXPECT_EQ(text(value("abcdef"), 3), "\"abc\"++");
  EXPECT_EQ(text(value("abc"), 3), "\"abc\"");
  EXPECT_EQ(text(value("a\nbc"), 2), "\"a\\n\"++");  // cut by bytes before escaping
  // Keys are cut like values, with the mark before the colon. Sorting uses the full keys, so k
  // comes first.
  EXPECT_EQ(text(object_of({{"long-key", 1}, {"k", 2}}), 4), R"({"k":2,"long"++:1})");
  const value bin(stdx::binary(std::string(1000, 'z')));
  // The second binary is empty and still shows the placeholder.
  EXPECT_EQ(text(array_of({bin, value(stdx::binary())}), 0, "BINARY"), "[BINARY,BINARY]");
  // The bytes 0x61 0x62 split into the 6-bit groups 24, 22 and 8, which are Y, W and I, plus one
  // padding sign.
  EXPECT_EQ(text(value(stdx::binary(std::string("ab")))), "\"YWI=\"");
  std::ostringstream os;
  os << max_string_length(3);
  detail::write_string(stdx::const_string("abcdef"), os);
  EXPECT_EQ(os.str(), "\"abc\"++");
}

TEST(TextForm, IndentedLayout) {
  // Two members make this non-simple, which forces each container around it onto several lines.
  const value inner = object_of({{"x", 1}, {"y", 2}});
  const value o = object_of({{"a", array_of({inner, inner})}, {"b", 3}});
  EXPECT_EQ(text(o, 0, nullptr, 0, "  "),
            "{\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"x\": 1,\n"
            "      \"y\": 2\n"
            "    },\n"
            "    {\n"
            "      \"x\": 1,\n"
            "      \"y\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"b\": 3\n"
            "}");
  // Simple containers stay on one line inside the indented layout.
  EXPECT_EQ(
      text(object_of({{"a", array_of({1, 2})}, {"b", object_of({{"c", 1}})}}), 0, nullptr, 0, "\t"),
      "{\n\t\"a\": [1,2],\n\t\"b\": {\"c\":1}\n}");
  // The mark stands at the members' indentation, on its own line.
  EXPECT_EQ(text(object_of({{"a", inner}, {"b", inner}}), 0, nullptr, 1, "  "),
            "{\n  \"a\": {\n    \"x\": 1,\n    \"y\": 2\n  },\n  ...\n}");
  // One non-simple element breaks the whole array, so the scalar 1 gets its own line too.
  EXPECT_EQ(text(array_of({1, inner}), 0, nullptr, 0, "  "),
            "[\n  1,\n  {\n    \"x\": 1,\n    \"y\": 2\n  }\n]");
}

TEST(TextForm, SecretsAreMaskedInEveryLayout) {
  const value login = object_of({{"Password", "hunter2"}, {"User", "ann"}});
  EXPECT_EQ(text(login), R"({"Password":<STRING>,"User":"ann"})");
  EXPECT_EQ(text(login, 0, nullptr, 0, "  "),
            "{\n  \"Password\": <STRING>,\n  \"User\": \"ann\"\n}");
  // A single-member object is written on one line, and still masked, as a value or directly.
  const value alone = object_of({{"Password", "hunter2"}});
  // The next three checks reach masking by different routes: the one-line object writer, the same
  // writer inside an array, and the general writer when the object is streamed directly.
  EXPECT_EQ(text(alone), R"({"Password":<STRING>})");
  EXPECT_EQ(text(array_of({alone})), R"([{"Password":<STRING>}])");
  EXPECT_EQ(text(alone.get_object()), R"({"Password":<STRING>})");
  // Other names of secrets, in any case.
  EXPECT_EQ(text(object_of({{"newPassword", "x"}, {"client_SECRET", "y"}, {"passwd", "z"}})),
            R"({"client_SECRET":<STRING>,"newPassword":<STRING>,"passwd":"z"})");
  // Only strings are masked.
  EXPECT_EQ(text(object_of({{"Password", 1234}})), R"({"Password":1234})");
  EXPECT_TRUE(is_secret_member_name("Password"));
  EXPECT_FALSE(is_secret_member_name("User"));
}

TEST(TextForm, ArraysAndObjectsStreamedDirectly) {
  EXPECT_EQ(text(array_type{1, 2}), "[1,2]");
  // The empty object as a value is simple; streamed directly it reaches the early return of the
  // general writer instead.
  EXPECT_EQ(text(value::make_object().get_object()), "{}");
  // A bare const_string doesn't take the JSON form: no quotes are added and none are escaped.
  EXPECT_EQ(text(stdx::const_string("raw \"text\"")), "raw \"text\"");
}

}  // namespace
}  // namespace text_form_test
}  // namespace json
