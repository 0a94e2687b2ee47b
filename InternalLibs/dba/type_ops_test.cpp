/*
 * Checks type_ops in two ways: the SQL text produced for a value, and what an in-memory SQLite
 * database hands back for it. The fixture's round_trip stores a value through bind, while
 * read_stored stores it as SQL text; both then load it through a typed column. Both also drop and
 * recreate the same table, so one test can call them repeatedly with different types. Log output
 * is captured as well, because a JSON value that fails to decode reads as null and only the log
 * tells that apart from a stored null.
 */
#include "dba/type_ops.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <cmath>
#include <limits>
#include <memory>

#include "dba/test_support.hpp"
#include "dba/testing_tables.hpp"
#include "json/decode_json.hpp"

namespace dba {
namespace {

using boost::posix_time::time_from_string;

// The value 7 differs from the enumerator's position, so the tests show that the underlying number
// is what gets written.
enum class shade { light = 1, dark = 7 };

template <class T>
struct one_value : table {
  explicit one_value(const db_sqlite& db) : table("main.vals", db) {}
  // v is the only column declared here, so it also serves as the key.
  void primary_key(key_columns& key) override { key.push_back(&v); }
  column<T> v{*this, "v"};
};

class type_ops_test : public ::testing::Test {
 protected:
  // Writes `value` and a NULL through bind, reads both back through a column and returns the
  // value read; also checks the NULL row and that the literal reads back the same from SQLite.
  template <class T>
  T round_trip(const T& value) {
    // The columns have no declared type, so SQLite applies no type affinity and v keeps the
    // storage class that bind gave it. n exists only to fix the row order.
    sqlite::exec("DROP TABLE IF EXISTS vals; CREATE TABLE vals(n, v);", db_.write_db());
    one_value<T> t(db_);
    for (int n = 0; n < 2; ++n) {
      sqlite::statement insert(db_.write_db(), "INSERT INTO vals VALUES (?1, ?2)");
      insert.bind_int64(1, n);
      if (n == 0) {
        t.v.set(value);
      } else {
        t.v.set_null();
      }
      t.v.value().bind(insert, 2);
      insert.step();
      // The insert used a hand-made statement, so the assignment state is reset by hand before the
      // handle is used again.
      t.v.value().clear_assignment();
      t.set_values_pending(false);
    }
    // Ordering by n puts the value first and the NULL second, which the reads below depend on.
    EXPECT_EQ(testing::load_rows(t, "SELECT v FROM vals ORDER BY n", {&t.v}), 2u);
    // Copied out before next() moves to the NULL row.
    const T read = t.v.get();
    t.next();
    EXPECT_TRUE(t.v.is_null());
    EXPECT_EQ(t.v.value().sql_literal(), "NULL");
    return read;
  }
  // Stores `sql` (an SQL expression) and reads it through a column of T.
  template <class T>
  T read_stored(const std::string& sql) {
    // The text is spliced in as an expression, so a caller storing a string must include the SQL
    // quotes, as in "'[1]'".
    sqlite::exec(
        "DROP TABLE IF EXISTS vals; CREATE TABLE vals(v); INSERT INTO vals VALUES (" + sql + ");",
        db_.write_db());
    one_value<T> t(db_);
    testing::load_rows(t, "SELECT v FROM vals", {&t.v});
    // Conversion from the stored form happens on access, so a JSON decoding error surfaces here.
    return t.v.get();
  }

  testing::log_capture log_;
  db_sqlite db_ = db_sqlite::open_memory();
};

TEST_F(type_ops_test, SqlTypesAndLiterals) {
  // The .75 shows that the fraction is cut off, not rounded: the literal ends in 09, not 10.
  const auto t = time_from_string("2010-03-07 14:05:09.75");
  // The explicit length is needed because the first byte is NUL, which would end a plain C string.
  const stdx::binary bytes("\x00\x01", 2);
  const json::value object = json::decode_json(R"({"a":[1,"it's"]})");
  // The float row expects the digits of the widened double: 0.1f is 0.10000000149011612 as a
  // double, so its literal differs from that of the double 0.1.
  const struct {
    const char* sql_type;
    std::string literal;
    std::string expected_type;
    std::string expected_literal;
  } cases[] = {
      {type_ops<std::string>::sql_type, type_ops<std::string>::to_sql("it's"), "TEXT", "'it''s'"},
      {type_ops<std::filesystem::path>::sql_type, type_ops<std::filesystem::path>::to_sql("/a/b c"),
       "TEXT", "'/a/b c'"},
      {type_ops<boost::posix_time::ptime>::sql_type, type_ops<boost::posix_time::ptime>::to_sql(t),
       "TEXT", "'20100307T140509'"},
      {type_ops<json::value>::sql_type, type_ops<json::value>::to_sql(object), "TEXT",
       R"('{"a":[1,"it''s"]}')"},
      {type_ops<json::array_type>::sql_type, type_ops<json::array_type>::to_sql({}), "TEXT",
       "ARRAY"},
      {type_ops<json::object_type>::sql_type, type_ops<json::object_type>::to_sql({}), "TEXT",
       "OBJECT"},
      {type_ops<stdx::binary>::sql_type, type_ops<stdx::binary>::to_sql(bytes), "BLOB", "BLOB"},
      {type_ops<bool>::sql_type, type_ops<bool>::to_sql(true), "INTEGER", "TRUE"},
      {type_ops<bool>::sql_type, type_ops<bool>::to_sql(false), "INTEGER", "FALSE"},
      {type_ops<std::int32_t>::sql_type, type_ops<std::int32_t>::to_sql(-5), "INTEGER", "-5"},
      {type_ops<std::uint32_t>::sql_type, type_ops<std::uint32_t>::to_sql(4294967295u), "INTEGER",
       "4294967295"},
      {type_ops<std::int64_t>::sql_type, type_ops<std::int64_t>::to_sql(-666666666), "INTEGER",
       "-666666666"},
      {type_ops<float>::sql_type, type_ops<float>::to_sql(0.1f), "FLOAT", "0.10000000149011612"},
      {type_ops<double>::sql_type, type_ops<double>::to_sql(0.1), "FLOAT", "0.10000000000000001"},
      {type_ops<float>::sql_type, type_ops<float>::to_sql(NAN), "FLOAT", "NULL"},
      {type_ops<double>::sql_type, type_ops<double>::to_sql(-INFINITY), "FLOAT", "-1e999"},
      {type_ops<shade>::sql_type, type_ops<shade>::to_sql(shade::dark), "INTEGER", "7"},
  };
  for (const auto& c : cases) {
    // expected_type is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(c.sql_type, c.expected_type) << c.expected_literal;
    EXPECT_EQ(c.literal, c.expected_literal);
  }
  EXPECT_EQ(type_ops<boost::posix_time::ptime>::to_text(boost::posix_time::not_a_date_time).text,
            "not-a-date-time");
  EXPECT_EQ(type_ops<boost::posix_time::ptime>::to_text(boost::posix_time::pos_infin).text,
            "+infinity");
}

TEST_F(type_ops_test, JsonPlaceholdersInLoggedSql) {
  // The limit counts the string before encoding: 257 characters become STRING, while 256 are
  // written out in full, giving a literal of 260 with the JSON and SQL quotes. Scalars are quoted
  // too, since they are stored as JSON text.
  const struct {
    json::value v;
    std::string literal;
  } cases[] = {
      {json::decode_json("[1]"), "ARRAY"},
      {json::decode_json(R"({"a":1})"), "OBJECT"},
      {json::value(stdx::binary("ab", 2)), "BASE64"},
      {json::value(std::string(257, 'x')), "STRING"},
      {json::value(std::string(256, 'x')), "'\"" + std::string(256, 'x') + "\"'"},
      {json::value(42), "'42'"},
      {json::value(), "'null'"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_ops<json::value>::log_literal(c.v), c.literal);
}

TEST_F(type_ops_test, EveryTypeRoundTripsThroughSqlite) {
  EXPECT_EQ(round_trip<std::string>("it's"), "it's");
  EXPECT_EQ(round_trip<std::filesystem::path>("/photos/été 1.jpg"), "/photos/été 1.jpg");
  // Only whole seconds are stored, so the value read back lacks the fraction.
  EXPECT_EQ(round_trip(time_from_string("2010-03-07 14:05:09.75")),
            time_from_string("2010-03-07 14:05:09"));
  const json::value v = json::decode_json(R"({"a":[1,2.5,"x"],"b":null})");
  EXPECT_EQ(round_trip(v), v);
  const json::array_type a = json::decode_json(R"([1,"two"])").get_array();
  EXPECT_EQ(round_trip(a), a);
  const json::object_type o = json::decode_json(R"({"k":true})").get_object();
  EXPECT_EQ(round_trip(o), o);
  const stdx::binary b("\x00\xff\x10", 3);
  EXPECT_EQ(round_trip(b), b);
  EXPECT_TRUE(round_trip(true));
  EXPECT_FALSE(round_trip(false));
  // Written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(round_trip<std::int32_t>(-2147483647 - 1), -2147483647 - 1);
  EXPECT_EQ(round_trip<std::uint32_t>(4294967295u), 4294967295u);
  EXPECT_EQ(round_trip<std::int64_t>(-(1LL << 62)), -(1LL << 62));
  // Widening a float to double is exact, so narrowing it again yields the same float.
  EXPECT_EQ(round_trip(0.1f), 0.1f);
  EXPECT_EQ(round_trip(0.1), 0.1);
  EXPECT_EQ(round_trip(shade::dark), shade::dark);
  EXPECT_TRUE(log_.text().empty()) << log_.text();
}

TEST_F(type_ops_test, LiteralsReadBackExactly) {
  // Covers the largest float and the smallest normal magnitude. 16777217 is 2^24 + 1, which a
  // float cannot hold, so that literal is already rounded before the test uses it.
  for (const float f : {0.1f, 3.4028235e38f, -1.17549435e-38f, 16777217.0f}) {
    EXPECT_EQ(read_stored<float>(type_ops<float>::to_sql(f)), f);
  }
  for (const double d : {0.1, 1.0 / 3, 1e308, -4.9e-324}) {
    EXPECT_EQ(read_stored<double>(type_ops<double>::to_sql(d)), d);
  }
  // The literal is 1e999, which overflows to infinity when SQLite parses it.
  EXPECT_EQ(read_stored<double>(type_ops<double>::to_sql(INFINITY)), INFINITY);
  EXPECT_EQ(read_stored<std::string>(type_ops<std::string>::to_sql("a'b''c")), "a'b''c");

  // A literal finds the value bound for it.
  sqlite::exec("CREATE TABLE floats(v); ", db_.write_db());
  sqlite::statement insert(db_.write_db(), "INSERT INTO floats VALUES (?1)");
  type_ops<float>::bind(insert, 1, 0.1f);
  insert.step();
  // SQLite compares doubles here, so a shorter literal such as 0.1 would name a different double
  // and the count would be 0.
  sqlite::statement find(db_.write_db(),
                         "SELECT COUNT(*) FROM floats WHERE v = " + type_ops<float>::to_sql(0.1f));
  ASSERT_TRUE(find.step());
  EXPECT_EQ(sqlite3_column_int(find.get(), 0), 1);
}

TEST_F(type_ops_test, StoredValuesOutOfRange) {
  EXPECT_TRUE(read_stored<bool>("7"));
  // 4294967297 is 2^32 + 1, and keeping the low 32 bits leaves 1.
  EXPECT_EQ(read_stored<std::int32_t>("4294967297"), 1) << "SQLite's own narrowing";
  // One above the largest 32-bit unsigned value, so the range check throws instead of wrapping to
  // 0.
  EXPECT_THROW(read_stored<std::uint32_t>("4294967296"), boost::numeric::positive_overflow);
  EXPECT_THROW(read_stored<std::uint32_t>("-1"), boost::numeric::negative_overflow);
  EXPECT_THROW(read_stored<float>("1e39"), boost::numeric::positive_overflow);
  EXPECT_THROW(read_stored<float>("-1e39"), boost::numeric::negative_overflow);
  // The largest float itself must pass, so the upper bound is inclusive.
  EXPECT_EQ(read_stored<float>("3.4028234663852886e38"), std::numeric_limits<float>::max());
}

TEST_F(type_ops_test, MalformedStoredJson) {
  EXPECT_TRUE(read_stored<json::value>("'{\"a\":'").is_null());
  EXPECT_TRUE(log_.contains("dba: failed to parse json data: '{\"a\":' ")) << log_.text();
  // Cleared so that the next check can only match the message of its own read.
  log_.clear();
  EXPECT_THROW(read_stored<json::array_type>("'[1,'"), std::exception);
  EXPECT_TRUE(log_.contains("dba: failed to parse json data: '[1,' "));
  log_.clear();
  // The text is valid JSON, so decoding succeeds; the kind mismatch is logged first and get_object
  // then throws.
  EXPECT_THROW(read_stored<json::object_type>("'[1]'"), json::bad_get);
  EXPECT_TRUE(log_.contains("dba: expected json object but got array '[1]'"));
  log_.clear();
  EXPECT_THROW(read_stored<json::array_type>("'7'"), json::bad_get);
  EXPECT_TRUE(log_.contains("dba: expected json array but got integer '7'"));
}

TEST_F(type_ops_test, RowsThatAreNeverReadAreNeverConverted) {
  sqlite::exec("CREATE TABLE vals(v); INSERT INTO vals VALUES ('not json'), ('[2]');",
               db_.write_db());
  one_value<json::array_type> t(db_);
  testing::load_rows(t, "SELECT v FROM vals", {&t.v});
  // Moves past the undecodable row without calling get() on it.
  t.next();
  EXPECT_EQ(t.v.get().size(), 1u);
  EXPECT_FALSE(t.v.is_null());
  // Decoding the first row would have logged a parse failure, so an empty log shows that loading
  // kept it as plain text.
  EXPECT_TRUE(log_.text().empty()) << log_.text();
}

}  // namespace
}  // namespace dba
