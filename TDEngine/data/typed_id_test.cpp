/*
 * Checks the JSON forms of ids and their use as column values. The JSON tests share a fixture that
 * restores the process-wide written form and captures the log, and several of them walk a table of
 * JSON texts with the expected outcome of each. The last test does without the fixture and uses an
 * in-memory database to see that an id column carries the bare number through assignment, binding,
 * loading and SQL text.
 */
#include "typed_id.hpp"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "dba/test_support.hpp"
#include "dba/testing_tables.hpp"
#include "json/decode_json.hpp"

namespace Data {
namespace {

json::value J(const std::string& text) { return json::decode_json(text); }

// Keeps the run's written form as it was and records ERROR lines.
class id_json_test : public ::testing::Test {
 protected:
  // The form is one atomic for the whole process, so a form left behind would carry over into
  // later tests.
  void SetUp() override { saved_ = id_json_encoding(); }
  void TearDown() override { set_id_json_encoding(saved_); }

  std::uint32_t saved_ = 0;
  dba::testing::log_capture log_;
};

TEST_F(id_json_test, WritesTheRunsFormForEveryTypeAndNullAsNull) {
  const struct {
    std::uint32_t encoding;
    const char* image;
    const char* call;
    const char* handle;
  } cases[] = {
      {86397, R"({"i":42})", R"({"c":-7})", R"({"ah":3})"},  // 86397 % 3 == 0
      {1, R"(["i",42])", R"(["c",-7])", R"(["ah",3])"},
      {2, R"("i42")", R"("c-7")", R"("ah3")"},
  };
  // Each remainder of the encoding by 3 is taken once: 86397 = 3 * 28799 gives the object form, 1
  // the array, 2 the string.
  for (const auto& c : cases) {
    set_id_json_encoding(c.encoding);
    EXPECT_EQ(id_to_json(Lib::ImageId(42)), J(c.image)) << c.encoding;
    EXPECT_EQ(id_to_json(Temp::CallId(-7)), J(c.call)) << c.encoding;
    EXPECT_EQ(id_to_json(UiArrayHandle(3)), J(c.handle)) << c.encoding;
    EXPECT_TRUE(id_to_json(Lib::ClusterId()).is_null());
    // Every written form reads back.
    EXPECT_EQ(id_from_json<Lib::ImageId>(id_to_json(Lib::ImageId(42))), Lib::ImageId(42));
    EXPECT_EQ(id_from_json<Temp::CallId>(id_to_json(Temp::CallId(-7))), Temp::CallId(-7));
  }
  EXPECT_LT(id_json_encoding(), 86400u);
}

TEST_F(id_json_test, PrefixesAreSharedAndDistinct) {
  EXPECT_EQ(id_json_prefix<Lib::AlbumId>(), "a");
  EXPECT_EQ(id_json_prefix<User::PeerGroupId>(), "h");
  EXPECT_EQ(id_json_prefix<UiQueryHandle>(), "qh");
  EXPECT_TRUE(id_json_prefix<Lib::FaceId>().shares_storage_with(id_json_prefix<Lib::FaceId>()));
  EXPECT_EQ(Lib::ImageId().value, null_id);
  EXPECT_LT(Lib::ImageId(3), Lib::ImageId(17));
}

TEST_F(id_json_test, PersonIdsInTheTaggedIntegerForm) {
  // 42 * 16 + 9 = 681, where 9 is the tag of type number 4, 2 * 4 + 1.
  EXPECT_EQ(to_json(Lib::PersonId(42)), json::value(681));
  EXPECT_TRUE(to_json(Lib::PersonId()).is_null());
  // The full 64-bit value moves: the high bits of the low word reach the high word.
  EXPECT_EQ(to_json(Lib::PersonId(0x10000000)).get_integer(), 0x100000009);
  EXPECT_EQ(id_from_json<Lib::PersonId>(json::value(681)), Lib::PersonId(42));
  // 2^40 becomes 2^44 + 9, and dropping the low four bits on reading gives 2^40 back.
  EXPECT_EQ(id_from_json<Lib::PersonId>(to_json(Lib::PersonId(1LL << 40))),
            Lib::PersonId(1LL << 40));
}

TEST_F(id_json_test, ReadsEveryForm) {
  const struct {
    const char* json;
    std::int64_t image;
  } cases[] = {
      {R"({"i":42})", 42},
      {R"({"i":42,"x":1})", 42},
      {R"(["i",42])", 42},
      {R"("i42")", 42},
      {"677", 42},
      {R"({"i":-666666666})", null_id},
      {R"(["i",-666666666])", null_id},
      {R"("i-666666666")", null_id},
      {R"({"i":-5})", -5},  // not checked further
  };
  // 677 holds image 42 as 42 * 16 + 5. The three texts with -666666666 show that the null number
  // is read like any other, although the writers put JSON null in its place.
  for (const auto& c : cases) {
    EXPECT_EQ(id_from_json<Lib::ImageId>(J(c.json)).value, c.image) << c.json;
  }
  EXPECT_EQ(id_from_json<Lib::AlbumId>(json::value(-13)), Lib::AlbumId(-13));
  // The sum is 155: its low four bits are 11, the group tag, and 155 >> 4 is 9.
  EXPECT_EQ(id_from_json<Lib::GroupId>(json::value(16 * 9 + 11)), Lib::GroupId(9));
  EXPECT_EQ(id_from_json<User::PeerId>(J(R"(["r",5])")), User::PeerId(5));
  EXPECT_EQ(id_from_json<Lib::EmailId>(J(R"("e5")")), Lib::EmailId(5));
  // One check at the end covers all the reads above: an accepted form logs nothing.
  EXPECT_TRUE(log_.text().empty()) << log_.text();
}

TEST_F(id_json_test, ReadFailures) {
  // The three outcomes are separate exception types, and a caller of the reader has to expect
  // each: std::invalid_argument, json::bad_get for a wrong JSON kind, and boost::bad_lexical_cast
  // for a prefix not followed by one whole number.
  enum kind { invalid, bad_get, bad_cast };
  const struct {
    const char* json;
    kind expected;
    const char* log;  // what the ERROR record holds, or "" for none
  } image_cases[] = {
      {"null", bad_get, ""},
      {"true", bad_get, ""},
      {"4.5", bad_get, ""},
      {"{}", bad_get, ""},
      {R"({"i":"42"})", bad_get, ""},
      {R"(["i",42,7])", invalid, ""},
      {R"(["i"])", invalid, ""},
      {R"(["f",42])", invalid, ""},
      {R"([1,42])", bad_get, ""},
      {R"(["i","42"])", bad_get, ""},
      {R"("xi42")", invalid, ""},
      {R"("i")", bad_cast, ""},  // the prefix alone, or not followed by one whole number
      {R"("i4x")", bad_cast, ""},
      {R"("i 4")", bad_cast, ""},
      {R"("i99999999999999999999")", bad_cast, ""},
      {"0", invalid, "id 0 has invalid type [i,2]"},
      {"681", invalid, "id 681 has invalid type [i,2]"},
      {"-13", invalid, "negative id -13"},
  };
  for (const auto& c : image_cases) {
    // Cleared before each case, so an ERROR line from one case can neither satisfy nor fail the
    // log check of the next.
    log_.clear();
    const json::value v = J(c.json);
    if (c.expected == invalid) {
      // Caught by hand instead of with EXPECT_THROW because the message is compared too; the line
      // after the call is reached only if nothing was thrown.
      try {
        id_from_json<Lib::ImageId>(v);
        ADD_FAILURE() << c.json;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid id") << c.json;
      }
    } else if (c.expected == bad_cast) {
      EXPECT_THROW(id_from_json<Lib::ImageId>(v), boost::bad_lexical_cast) << c.json;
    } else {
      EXPECT_THROW(id_from_json<Lib::ImageId>(v), json::bad_get) << c.json;
    }
    if (*c.log) {
      EXPECT_TRUE(log_.contains(c.log)) << c.json << ": " << log_.text();
    } else {
      EXPECT_TRUE(log_.text().empty()) << c.json << ": " << log_.text();
    }
  }

  try {
    // Image ids have a tag, so null gets past the tag test and fails in get_integer, whose message
    // names the wanted and the found kind.
    id_from_json<Lib::ImageId>(json::value());
    ADD_FAILURE();
  } catch (const json::bad_get& e) {
    EXPECT_STREQ(e.what(), "json::bad_get: expected integer but found null");
  }
  log_.clear();
  // 677 & 15 is 5, the image tag, while a person id needs 9.
  EXPECT_THROW(id_from_json<Lib::PersonId>(json::value(677)), std::invalid_argument);
  EXPECT_TRUE(log_.contains("id 677 has invalid type [p,4]")) << log_.text();

  // The untagged types refuse every scalar, without a log line.
  log_.clear();
  // Without a tag there is no integer form, so even 5 is refused, and this happens before the kind
  // of scalar is looked at.
  for (const char* text : {"5", "null", "true", "1.5"}) {
    EXPECT_THROW(id_from_json<Temp::CallId>(J(text)), std::invalid_argument) << text;
    EXPECT_THROW(id_from_json<Lib::TransferId>(J(text)), std::invalid_argument) << text;
  }
  EXPECT_TRUE(log_.text().empty()) << log_.text();

  // An array handle passes the album test but is not an album id.
  const json::value handle = J(R"("ah12")");
  // The test sees only that the text starts with "a"; the reader cuts that off and cannot convert
  // the remaining "h12".
  EXPECT_TRUE(is_json_id<Lib::AlbumId>(handle));
  EXPECT_THROW(id_from_json<Lib::AlbumId>(handle), boost::bad_lexical_cast);
}

TEST_F(id_json_test, IsJsonId) {
  const struct {
    const char* json;
    bool image, album, peer;
  } cases[] = {
      {R"({"i":42})", true, false, false},
      {R"({"i":"42"})", false, false, false},
      {R"({"a":null})", false, false, false},
      {R"(["i",42])", true, false, false},
      {R"(["i",42,1])", false, false, false},
      {R"(["r","5"])", false, false, false},
      {R"(["r",5])", false, false, true},
      {R"("i")", true, false, false},  // the rest is not examined
      {R"("ah12")", false, true, false},
      {"677", true, false, false},
      {"19", false, true, false},  // tag 3
      {"0", false, false, false},
      {"-13", false, false, false},
      {"-29", false, false, false},  // -29 & 15 == 3, but negative
      {"85", true, false, false},    // 5 * 16 + 5; a peer id has no integer form
      {"null", false, false, false},
      {"1.5", false, false, false},
  };
  // The three types are asked about the same value; their prefixes and tags differ, so at most one
  // of them says yes in each row.
  for (const auto& c : cases) {
    const json::value v = J(c.json);
    EXPECT_EQ(is_json_id<Lib::ImageId>(v), c.image) << c.json;
    EXPECT_EQ(is_json_id<Lib::AlbumId>(v), c.album) << c.json;
    EXPECT_EQ(is_json_id<User::PeerId>(v), c.peer) << c.json;
  }
}

}  // namespace
}  // namespace Data

namespace dba {
namespace {

// Two id columns are enough here: a key that takes a row id and a plain column that takes the null
// id.
struct images : table {
  explicit images(const db_sqlite& db) : table("main.images", db) {}
  void primary_key(key_columns& key) override { key.push_back(&imageid); }
  column<Data::Lib::ImageId, NOT_NULL | CONST> imageid{*this, "imageid"};
  column<Data::Lib::PersonId> personid{*this, "personid"};
};

TEST(id_columns, StoreThePlainRowId) {
  const db_sqlite db = db_sqlite::open_memory();
  images t(db);
  EXPECT_STREQ(t.imageid.sql_type(), "INTEGER");

  // A new row id is stored unchanged, the null id like any other number.
  t.imageid.value().set_rowid(1LL << 40);
  EXPECT_EQ(t.imageid.get(), Data::Lib::ImageId(1LL << 40));
  t.personid.set(Data::Lib::PersonId());
  EXPECT_EQ(t.personid.value().sql_literal(), "-666666666");

  // The columns have no declared type, so SQLite applies no conversion and keeps the integers as
  // they are bound.
  sqlite::exec("CREATE TABLE images(imageid, personid);", db.write_db());
  sqlite::statement insert(db.write_db(), "INSERT INTO images VALUES (?1, ?2)");
  t.imageid.value().bind(insert, 1);
  t.personid.value().bind(insert, 2);
  insert.step();
  // The null id assigned above is dropped first, so that the value checked below comes from the
  // SELECT.
  t.personid.value().clear_assignment();
  t.set_values_pending(false);
  testing::load_rows(t, "SELECT imageid, personid FROM images", {&t.imageid, &t.personid});
  EXPECT_EQ(t.imageid.get().value, 1LL << 40);
  EXPECT_TRUE(t.personid.get().is_null());
  EXPECT_FALSE(t.personid.is_null()) << "the null id is a value, not NULL";

  const std::string a = t.alias();
  EXPECT_EQ(detail::text_for(t.imageid == Data::Lib::ImageId(5)), a + ".imageid = 5");
  EXPECT_EQ(detail::text_for(t.personid == t.imageid), a + ".personid = " + a + ".imageid");
  // std::set sorts by the id's number, hence 3,17,42 in the SQL whatever the order written here.
  const std::set<Data::Lib::ImageId> ids = {Data::Lib::ImageId(42), Data::Lib::ImageId(3),
                                            Data::Lib::ImageId(17)};
  EXPECT_EQ(detail::text_for(in_values(t.imageid, ids)), a + ".imageid IN (3,17,42)");
  EXPECT_EQ(detail::text_for(literal(Data::User::PeerId(-1))), "-1");
}

}  // namespace
}  // namespace dba
