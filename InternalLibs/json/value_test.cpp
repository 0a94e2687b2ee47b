/*
 * Exercises json::value through its public interface: construction, strict getters that throw,
 * lenient conversions, equality and ordering, object members, and storage shared between copies
 * until one of them is written, also across threads. One helper builds object values and another
 * turns a thrown bad_get into its text, so tests can compare whole messages. Several tests loop
 * over tables and stream the input into the failure message, which identifies the failing row. The
 * tests share no state, and random input comes from a fixed seed.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "json/base64.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace value_test {
namespace {

// Inserts through operator[], so a repeated name keeps the last value given. The list's elements
// are const, so each value is copied into the object.
value object_of(std::initializer_list<std::pair<const char*, value>> members) {
  value o = value::make_object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// Catches bad_get alone; another exception type escapes and fails the calling test. The fallback
// text matches none of the expected messages, so a call that wrongly succeeds shows up as a plain
// text mismatch.
std::string bad_get_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const bad_get& e) {
    return e.what();
  }
  return "no exception";
}

// The table checks three views of one fact in each row: the kind, the member type_name() and the
// free type_name() applied to the held typeid.
TEST(Value, KindsTypeNamesAndConstructors) {
  struct {
    value v;
    kind k;
    const char* name;
  } cases[] = {
      {value(), kind::null, "null"},
      {value(true), kind::boolean, "boolean"},
      {value(std::int64_t{-5}), kind::integer, "integer"},
      {value(-5), kind::integer, "integer"},
      {value(4000000000u), kind::integer, "integer"},
      {value(static_cast<unsigned short>(65535)), kind::integer, "integer"},
      {value(1.5), kind::real, "real"},
      {value("text"), kind::string, "string"},
      {value(std::string("text")), kind::string, "string"},
      {value(stdx::binary(std::string("b"))), kind::binary, "binary"},
      {value::make_array(), kind::array, "array"},
      {value::make_object(), kind::object, "object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.k) << c.name;
    EXPECT_STREQ(c.v.type_name(), c.name);
    EXPECT_STREQ(type_name(c.v.type()), c.name);
  }
  // Reals are held as double, so float is not a held type and gets the fallback name.
  EXPECT_STREQ(type_name(typeid(float)), "unknown");
  // 4000000000 does not fit a signed 32-bit integer: widening it through one would give
  // -294967296.
  EXPECT_EQ(value(4000000000u).get_integer(), 4000000000);  // zero-extended
  EXPECT_EQ(value(-1).get_integer(), -1);                   // sign-extended
  EXPECT_TRUE(value(true).type() == typeid(bool));
  EXPECT_TRUE(value(2.0).type() == typeid(double));
}

// The message names the requested kind first and the held kind second. The as_ conversions report
// the same way when the held kind has no conversion to the target.
TEST(Value, EveryBadGetText) {
  const value s("x");
  EXPECT_EQ(bad_get_text([&] { s.get_integer(); }),
            "json::bad_get: expected integer but found string");
  EXPECT_EQ(bad_get_text([&] { value(1.0).get_integer(); }),
            "json::bad_get: expected integer but found real");
  EXPECT_EQ(bad_get_text([&] { value().get_boolean(); }),
            "json::bad_get: expected boolean but found null");
  // get_real is strict even for an integer; as_real is the call that widens 5 to 5.0.
  EXPECT_EQ(bad_get_text([&] { value(1).get_real(); }),
            "json::bad_get: expected real but found integer");
  EXPECT_EQ(bad_get_text([&] { value(true).get_string(); }),
            "json::bad_get: expected string but found boolean");
  EXPECT_EQ(bad_get_text([&] { s.get_binary(); }),
            "json::bad_get: expected binary but found string");
  EXPECT_EQ(bad_get_text([&] { value::make_object().get_array(); }),
            "json::bad_get: expected array but found object");
  EXPECT_EQ(bad_get_text([&] { value::make_array().get_object_ref(); }),
            "json::bad_get: expected object but found array");
  EXPECT_EQ(bad_get_text([&] { value(true).as_real(); }),
            "json::bad_get: expected real but found boolean");
  EXPECT_EQ(bad_get_text([&] { value(7).as_string(); }),
            "json::bad_get: expected string but found integer");
  EXPECT_EQ(bad_get_text([&] { value().as_binary(); }),
            "json::bad_get: expected binary but found null");
  // The null fallback covers a missing member of an object, not a lookup in something that is no
  // object.
  EXPECT_EQ(bad_get_text([&] { s.member_or_null("a"); }),
            "json::bad_get: expected object but found string");
  // A bad_get is a boost::bad_get and a std::exception.
  EXPECT_THROW(s.get_array(), boost::bad_get);
  EXPECT_EQ(s.get_string(), "x");  // unchanged
}

TEST(Value, GettersWithDefaults) {
  EXPECT_TRUE(value(true).get_boolean_or(false));
  EXPECT_TRUE(value(1).get_boolean_or(true));
  EXPECT_EQ(value(3).get_integer_or(9), 3);
  // A kind mismatch yields the default without numeric conversion: 3.0 gives 9, not 3.
  EXPECT_EQ(value(3.0).get_integer_or(9), 9);
  EXPECT_EQ(value("s").string_or("d"), "s");
  EXPECT_EQ(value(1).string_or("d"), "d");
}

// Numbers are false only when they equal zero, which NaN does not. Strings are false only for ""
// and "0", so "00" and "false" are true. Binaries, arrays and objects go by size, not content: one
// zero byte or one null element is enough for true.
TEST(Value, AsBool) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    value v;
    bool expected;
  } cases[] = {
      {value(), false},
      {value(false), false},
      {value(true), true},
      {value(0), false},
      {value(-3), true},
      {value(0.0), false},
      {value(-0.0), false},
      {value(nan), true},
      {value(0.5), true},
      {value(""), false},
      {value("0"), false},
      {value("false"), true},
      {value("00"), true},
      {value(stdx::binary()), false},
      {value(stdx::binary(std::string("\0", 1))), true},
      {value::make_array(), false},
      {value(make_array(value())), true},
      {value::make_object(), false},
      {object_of({{"a", value()}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.as_bool(), c.expected) << c.v;
}

TEST(Value, AsReal) {
  // Underflow is accepted and gives 0 for 1e-400, whereas overflow, as in 1e999, is rejected
  // below.
  struct {
    const char* text;
    double expected;
  } good[] = {{"1e3", 1000}, {"-2.5", -2.5}, {"+4", 4}, {"1.", 1},
              {".5", 0.5},   {"1E-2", 0.01}, {"0", 0},  {"1e-400", 0}};
  for (const auto& c : good) EXPECT_DOUBLE_EQ(value(c.text).as_real(), c.expected) << c.text;
  // The whole text must be a decimal number: surrounding blanks, trailing characters, an exponent
  // without digits, hexadecimal and the names inf and nan are refused, although strtod would take
  // several of these.
  for (const char* bad :
       {"", " 1", "1 ", "1x", "x", "e5", ".", "1e", "1e+", "--1", "inf", "nan", "0x10", "1e999"}) {
    EXPECT_THROW(value(bad).as_real(), boost::bad_lexical_cast) << bad;
  }
  try {
    value("1x").as_real();
  } catch (const boost::bad_lexical_cast& e) {
    // The exception carries the string type that value stores, not std::string or const char*, so
    // handlers that inspect source_type() depend on it.
    EXPECT_TRUE(e.source_type() == typeid(stdx::const_string));
    EXPECT_TRUE(e.target_type() == typeid(double));
  }
  EXPECT_EQ(value(5).as_real(), 5.0);
  EXPECT_EQ(value(2.5).as_real(), 2.5);
}

TEST(Value, AsStringAndAsBinaryGoThroughBase64) {
  // The explicit length 8 keeps the leading zero byte, at which a plain literal would end: three
  // escaped bytes plus the five of "hello".
  const stdx::binary bytes(std::string("\x00\xff\x10hello", 8));
  const value b(bytes);
  const stdx::const_string text = b.as_string();
  EXPECT_EQ(text, detail::base64_encode(bytes));
  EXPECT_EQ(value(text).as_binary(), bytes);
  EXPECT_TRUE(b.as_binary().owner() == bytes.owner());  // shared, not copied
  // A single base64 character carries 6 bits, too few for one byte.
  EXPECT_THROW(value("Q").as_binary(), invalid_base64);
  const value s("same");
  EXPECT_TRUE(s.as_string().shares_storage_with(s.get_string()));
}

TEST(Value, Equality) {
  // Kind is part of equality, so 1 and 1.0 differ; the same holds for members inside objects, as
  // tested below.
  EXPECT_NE(value(1), value(1.0));
  EXPECT_EQ(value(), value());
  EXPECT_EQ(value("ab"), value(std::string("ab")));
  EXPECT_NE(value("ab"), value(stdx::binary(std::string("ab"))));
  EXPECT_EQ(object_of({{"a", 1}}), object_of({{"a", 1}}));
  EXPECT_NE(object_of({{"a", 1}}), object_of({{"a", 1.0}}));
  EXPECT_NE(object_of({{"a", 1}}), object_of({{"b", 1}}));
  EXPECT_NE(value::make_object(), value::make_array());
  EXPECT_NE(value(make_array(value(1))), value(make_array(2, value(1))));
  const value nan(std::nan(""));
  EXPECT_NE(nan, nan);
  const value nan_array(make_array(nan));
  EXPECT_NE(nan_array, nan_array);  // element-wise, even on one storage
}

TEST(Value, OrderingByKindThenContent) {
  // Kind ranks before content, which is why the integer 2 precedes the real -1.5. Arrays compare
  // element by element with a prefix first: [1], [1,1], [2]. Objects compare entry by entry, key
  // before value, so {a:2, b:0} precedes {b:0}.
  const std::vector<value> ascending = {
      value(),
      value(false),
      value(true),
      value(std::numeric_limits<std::int64_t>::min()),
      value(2),
      value(-1.5),
      value(0.5),
      value(""),
      value("B"),
      value("a"),
      value("ab"),
      value(stdx::binary(std::string("\x01"))),
      value(stdx::binary(std::string("\x80"))),
      value::make_array(),
      value(make_array(value(1))),
      value(make_array(2, value(1))),
      value(make_array(value(2))),
      value::make_object(),
      object_of({{"a", 1}}),
      object_of({{"a", 2}}),
      object_of({{"a", 2}, {"b", 0}}),
      object_of({{"b", 0}}),
  };
  // Compares all 22 × 22 pairs, in both directions and with i equal to j, so a wrong rank, an
  // asymmetric result or a value less than itself is caught.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Value, RandomValuesAreConsistentlyOrdered) {
  std::mt19937_64 rng(3);
  std::vector<value> values;
  for (int i = 0; i < 60; ++i) values.push_back(testing::random_value(rng, {.max_depth = 2}));
  for (const value& a : values) {
    // Would fail for a NaN, which is unequal to itself, so this test relies on random_value
    // producing none.
    EXPECT_EQ(a, value(a));
    EXPECT_FALSE(a < a);
    for (const value& b : values) {
      EXPECT_FALSE(a < b && b < a);
      // Equality and ordering must agree: two values are equal exactly when neither is less.
      EXPECT_EQ(a == b, !(a < b) && !(b < a)) << a << " / " << b;
    }
  }
}

TEST(Value, MembersReadWriteErase) {
  value o = value::make_object();
  EXPECT_TRUE(o.member_or_null("absent").is_null());
  // Comparing addresses shows that a missing member yields a reference to the one shared null, not
  // a new value.
  EXPECT_EQ(&o.member_or_null("absent"), &value::null_value());
  EXPECT_EQ(o.count("absent"), 0u);
  const value& co = o;
  EXPECT_TRUE(co["absent"].is_null());
  EXPECT_EQ(o.count("absent"), 0u);
  // The bare expression is the test: on a non-const object, operator[] inserts a null member
  // merely by being evaluated, unlike the const overload above.
  o["absent"];
  EXPECT_EQ(o.count("absent"), 1u);
  EXPECT_TRUE(o["absent"].is_null());
  o[std::string("k")] = 3;
  EXPECT_EQ(o.erase("k"), 1u);
  EXPECT_EQ(o.erase("k"), 0u);
}

TEST(Value, CopiesShareAndWritesDetach) {
  value a = object_of({{"list", value(make_array(value("x")))}});
  value b = a;
  EXPECT_TRUE(a.get_object().shares_storage_with(b.get_object()));
  // This write crosses two levels that b shares with a, the object and the list in it. Both must
  // detach, or a would see the second element.
  b["list"].push_back(value(2));
  b["new"] = true;
  EXPECT_EQ(a.get_object().count("new"), 0u);
  EXPECT_EQ(a["list"].get_array().size(), 1u);
  EXPECT_EQ(b["list"].get_array().size(), 2u);
  // The untouched string inside is still shared by both trees.
  EXPECT_TRUE(a.member_or_null("list").at(0).get_string().shares_storage_with(
      b.member_or_null("list").at(0).get_string()));
}

TEST(Value, AssignmentAcrossKindsAndFromOwnElement) {
  value v = object_of({{"inner", value(make_array(value("s")))}});
  // The assignment must secure the source before it releases the old content; releasing the object
  // first would destroy the array being assigned.
  v = v.member_or_null("inner");  // the source lives inside the target
  ASSERT_TRUE(v.is_array());
  v = v.at(0);
  EXPECT_EQ(v, value("s"));
  v = 5;
  EXPECT_EQ(v.get_integer(), 5);
  value w("w");
  v.swap(w);
  EXPECT_EQ(v, value("w"));
  EXPECT_EQ(w, value(5));
  value moved = std::move(v);
  EXPECT_EQ(moved, value("w"));
  v = moved;  // a moved-from value can be assigned again
  EXPECT_EQ(v, moved);
}

TEST(Value, CopiesAcrossThreads) {
  value shared = object_of({{"name", "photo"}, {"ids", value(make_array(1000, value(7)))}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture copies the value, so each thread starts from its own handle on the one shared
    // storage, and the threads' copies and releases contend on its count.
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        value c = shared;
        value d = c;
        // ASSERT_TRUE returns from the lambda on failure, which ends this thread's loop but not
        // the other threads.
        ASSERT_TRUE(c == d);
        d["mine"] = i;  // detaches this copy only
      }
    });
  }
  for (auto& t : threads) t.join();
  // Valid only after the joins, when the captured copies are gone. Any other count would mean a
  // lost or surplus release among the concurrent copies.
  EXPECT_EQ(shared.get_object().use_count(), 1);
  EXPECT_EQ(shared.count("mine"), 0u);
}

}  // namespace
}  // namespace value_test
}  // namespace json
