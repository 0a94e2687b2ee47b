#include "dba/select.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/test_support.hpp"
#include "dba/testing_tables.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace select_test {
namespace {


using testing::expect_error;

// things JOIN pairs ON things.id = pairs.a
struct things_with_pairs : testing::things, testing::pairs {
  explicit things_with_pairs(const db_sqlite& db) : testing::things(db), testing::pairs(db) {
    where_and(testing::things::id == testing::pairs::a);
  }
};

// things LEFT JOIN pairs ON things.id = pairs.a
struct things_maybe_pairs : testing::things, left_join<testing::pairs> {
  explicit things_maybe_pairs(const db_sqlite& db)
      : testing::things(db), left_join<testing::pairs>(db) {
    where_and(testing::things::id == testing::pairs::a);
  }
};

// A clock that returns the readings it was given, one per call.
std::int64_t readings[4];
int next_reading = 0;
std::int64_t scripted_clock() { return readings[next_reading++ % 4]; }

class select_test : public ::testing::Test {
 protected:
  void SetUp() override {
    unique_transaction tr(db_);
    t_.create_table();
    testing::pairs(db_).create_table();
    tr.read_handle()->exec(
        "INSERT INTO things(id, x, y, z, hidden, name) VALUES (1, 10, 20, 30, 1, 'b'),"
        " (2, NULL, 20, 31, 0, 'A'), (3, 12, 22, NULL, 1, 'c');"
        "INSERT INTO pairs(a, b) VALUES (1, 100), (1, 101), (3, 300);");
    tr.commit();
  }
  void TearDown() override { set_query_clock(nullptr); }

  // The connection's prepared statements, in the pool or out.
  std::set<sqlite3_stmt*> statements() const {
    std::set<sqlite3_stmt*> all;
    sqlite3* c = db_.write_db()->get();
    for (sqlite3_stmt* s = sqlite3_next_stmt(c, nullptr); s; s = sqlite3_next_stmt(c, s))
      all.insert(s);
    return all;
  }

  testing::log_capture log_{applog::INFO};
  db_sqlite db_ = db_sqlite::open_memory();
  testing::things t_{db_};
  const std::string a_ = t_.alias();
};

TEST_F(select_test, SelectTexts) {
  const std::string all = "SELECT " + a_ + ".id, " + a_ + ".x, " + a_ + ".y, " + a_ + ".z, " + a_ +
                          ".hidden, " + a_ + ".name FROM main.things " + a_;
  const auto text = [&](const select_set& s, const sql_boolean& where, const order_by& o = {},
                        const select_limit& l = {}) {
    return detail::text_for(t_.select_sql(where, sql_true, s, o, l));
  };
  const select_set whole(t_);
  EXPECT_EQ(text(whole, sql_true), all);
  EXPECT_EQ(text(whole, t_.x == 3 || t_.y == 4),
            all + " WHERE " + a_ + ".x = 3 OR " + a_ + ".y = 4");
  EXPECT_EQ(text(select_set(t_.name, t_.x, t_.name), sql_true),
            "SELECT " + a_ + ".name, " + a_ + ".x FROM main.things " + a_);
  EXPECT_EQ(text(distinct(t_.name), sql_true),
            "SELECT DISTINCT " + a_ + ".name FROM main.things " + a_);
  EXPECT_EQ(
      text(select_set(t_.x), sql_true,
           order_by{
               {t_.x}, {t_.y, descending}, {t_.z, ascending_nocase}, {t_.name, descending_nocase}}),
      "SELECT " + a_ + ".x FROM main.things " + a_ + " ORDER BY " + a_ + ".x, " + a_ + ".y DESC, " +
          a_ + ".z COLLATE NOCASE, " + a_ + ".name COLLATE NOCASE DESC");

  const struct {
    select_limit limit;
    const char* suffix;
  } limits[] = {
      {{10, 0}, " LIMIT 0, 10"}, {{-1, 20}, " LIMIT 20, -1"}, {{0, 0}, ""}, {{-1, 0}, ""}};
  for (const auto& l : limits) {
    EXPECT_EQ(text(select_set(t_.x), sql_true, {}, l.limit),
              "SELECT " + a_ + ".x FROM main.things " + a_ + l.suffix);
  }

  // An own condition (what an undo table adds) comes first; an OR argument is wrapped.
  testing::things owned(db_);
  owned.add_own_condition(is_null(owned.z));
  const std::string o = owned.alias();
  EXPECT_EQ(detail::text_for(owned.select_sql(sql_true, sql_true, select_set(owned.x), {}, {})),
            "SELECT " + o + ".x FROM main.things " + o + " WHERE " + o + ".z IS NULL");
  EXPECT_EQ(detail::text_for(
                owned.select_sql(owned.x == 1 || owned.y == 2, sql_true, select_set(owned.x), {}, {})),
            "SELECT " + o + ".x FROM main.things " + o + " WHERE " + o + ".z IS NULL AND (" + o +
                ".x = 1 OR " + o + ".y = 2)");

  // A condition on either side alone is written as the two joined by AND would be: a bare
  // boolean column compares to 1, FALSE absorbs the other side.
  const struct {
    testing::things& table;
    const sql_boolean& where;
    std::string condition;
  } alone[] = {
      {t_, t_.hidden, a_ + ".hidden=1"},
      {t_, sql_false, "0=1"},
      {owned, owned.hidden, o + ".z IS NULL AND " + o + ".hidden=1"},
      {owned, sql_false, "0=1"},
  };
  for (const auto& c : alone) {
    const std::string alias = c.table.alias();
    EXPECT_EQ(
        detail::text_for(c.table.select_sql(c.where, sql_true, select_set(c.table.x), {}, {})),
        "SELECT " + alias + ".x FROM main.things " + alias + " WHERE " + c.condition);
  }
}

TEST_F(select_test, AggregatesGroupAndHave) {
  aggregate<std::uint32_t, aggregate_count> n{t_.id};
  const std::string x = a_ + ".x";
  EXPECT_EQ(n.select_text(false), "COUNT(" + a_ + ".id) AS " + a_ + "_a0");
  EXPECT_EQ(n.select_text(true), "COUNT(main.things.id) AS " + a_ + "_a0");
  EXPECT_EQ(detail::text_for(t_.select_sql(sql_true, sql_true, select_set(n), {}, {})),
            "SELECT COUNT(" + a_ + ".id) AS " + a_ + "_a0 FROM main.things " + a_);
  EXPECT_EQ(detail::text_for(t_.select_sql(sql_true, greater(n, 1), select_set(t_.y, n, t_.hidden),
                                           order_by(n, descending), {})),
            "SELECT " + a_ + ".y, COUNT(" + a_ + ".id) AS " + a_ + "_a0, " + a_ +
                ".hidden FROM main.things " + a_ + " GROUP BY " + a_ + ".y, " + a_ +
                ".hidden HAVING " + a_ + "_a0 > 1 ORDER BY " + a_ + "_a0 DESC");
  expect_error([&] { t_.select_sql(sql_true, greater(n, 1), select_set(t_.y), {}, {}); },
               "having clause with no aggregates");

  // Run: the rows of y = 20 are counted together.
  ASSERT_EQ(t_.select(order_by(t_.y), select_set(t_.y, n), sql_true, greater(n, 1), {}), 1u);
  EXPECT_EQ(t_.y.get(), 20);
  EXPECT_EQ(n.get(), 2u);
}

TEST_F(select_test, SelectFillsTheColumnsAndTheCursor) {
  ASSERT_EQ(t_.select(sql_true, order_by(t_.name, ascending_nocase)), 3u);
  EXPECT_EQ(t_.current_row(), 0u);
  std::string names;
  while (t_.current_row() < t_.row_count()) {
    names += t_.name.get();
    names += t_.x.is_null() ? "-" : std::to_string(t_.x.get());
    t_.next();
  }
  EXPECT_EQ(names, "A-b10c12");
  expect_error([&] { t_.next(); }, "increment past end of rows");
  EXPECT_EQ(t_.set_row(detail::base::before_first), detail::base::before_first);
  EXPECT_EQ(t_.next(), 0u);
  EXPECT_EQ(t_.set_row(5), 3u);

  // A narrower select drops the other columns' rows too.
  ASSERT_EQ(select_set(t_.id, t_.id).select(t_.hidden), 2u);
  EXPECT_EQ(t_.id.get(), 1);
  expect_error([&] { t_.x.get(); }, "value not available");

  // No row: the cursor stands at the end.
  EXPECT_EQ(t_.select(t_.x == 99), 0u);
  EXPECT_EQ(t_.current_row(), 0u);
  expect_error([&] { t_.id.get(); }, "value not available");
  expect_error([&] { t_.next(); }, "increment past end of rows");

  // Pending values forbid a select.
  t_.x.set(5);
  expect_error([&] { t_.select(); }, "no insert or update following the setting of values");
  t_.x.value().clear_assignment();
  t_.set_values_pending(false);
}

TEST_F(select_test, Joins) {
  things_with_pairs j(db_);
  const std::string a = j.testing::things::alias();
  const std::string b = j.testing::pairs::alias();
  EXPECT_EQ(b, "t01" + detail::little_endian_base36(j.serial()));
  EXPECT_EQ(j.from_text(true), "main.things " + a + " JOIN main.pairs " + b);
  EXPECT_EQ(detail::text_for(j.select_sql(sql_true, sql_true, select_set(j.name, j.b), {}, {})),
            "SELECT " + a + ".name, " + b + ".b FROM main.things " + a + " JOIN main.pairs " + b +
                " ON " + a + ".id = " + b + ".a");
  ASSERT_EQ(j.select(order_by(j.b), select_set(j.name, j.b), sql_true, sql_true, {}), 3u);
  EXPECT_EQ(j.name.get(), "b");
  EXPECT_EQ(j.b.get(), 100);
  EXPECT_EQ(j.count(select_set(j), sql_true), 3u);
  EXPECT_EQ(j.count(distinct(j.name), sql_true), 2u);

  things_maybe_pairs l(db_);
  EXPECT_EQ(l.from_text(false), "main.things LEFT JOIN main.pairs");
  ASSERT_EQ(l.select(order_by{{l.id}, {l.b}}, select_set(l.id, l.b), sql_true, sql_true, {}), 4u);
  l.set_row(2);
  EXPECT_EQ(l.id.get(), 2);
  EXPECT_TRUE(l.b.is_null());
}

TEST_F(select_test, Count) {
  EXPECT_EQ(t_.count(select_set(t_), sql_true), 3u);
  EXPECT_TRUE(log_.contains("SELECT COUNT(*) FROM main.things " + a_ + ";"));
  EXPECT_TRUE(log_.contains("count: 3"));
  EXPECT_EQ(select_set(t_.x).count(sql_true), 2u);  // NULLs are not counted
  EXPECT_EQ(distinct(t_.y).count(sql_true), 2u);
  EXPECT_TRUE(log_.contains("SELECT COUNT(DISTINCT " + a_ + ".y) FROM main.things " + a_ + ";"));
  EXPECT_EQ(select_set(t_.x).count(greater(t_.x, 10)), 1u);

  aggregate<std::uint32_t, aggregate_count> n{t_.id};
  expect_error([&] { select_set(t_.x, t_.y).count(sql_true); }, "cannot count multiple columns");
  expect_error([&] { select_set(n).count(sql_true); }, "cannot count an aggregate");

  // count leaves the cursor and the values alone, even with values pending.
  ASSERT_EQ(t_.select(t_.id == 1), 1u);
  t_.x.set(7);
  EXPECT_EQ(t_.count(select_set(t_), sql_true), 3u);
  EXPECT_EQ(t_.x.get(), 7);
  t_.x.value().clear_assignment();
  t_.set_values_pending(false);
}

TEST_F(select_test, TimingLines) {
  set_query_clock(&scripted_clock);
  const struct {
    std::int64_t query_us;
    std::int64_t read_us;
    applog::log_level level;
    std::string line;
  } cases[] = {
      {40'000, 59'999, applog::INFO, " 3 rows"},
      {50'000, 100'000, applog::INFO, " 3 rows (50ms query + 100ms read)"},
      {400'000, 600'000, applog::WARNING, " 3 rows (400ms query + 600ms read)"},
  };
  for (const auto& c : cases) {
    readings[0] = 1'000'000;
    readings[1] = 1'000'000 + c.query_us;
    readings[2] = 2'000'000;
    readings[3] = 2'000'000 + c.read_us;
    next_reading = 0;
    testing::log_capture warnings(applog::WARNING);
    log_.clear();
    ASSERT_EQ(t_.select(), 3u);
    EXPECT_EQ(next_reading, 4);
    const std::string expected = t_.log_prefix() + c.line.substr(1);
    EXPECT_TRUE(log_.contains(expected)) << log_.text();
    EXPECT_EQ(warnings.contains(expected), c.level == applog::WARNING) << c.line;
    if (c.line == " 3 rows") { EXPECT_FALSE(log_.contains("ms query")); }
  }
}

std::int64_t fixed_clock() { return 5'000'000; }

// Rows handed over one at a time are the rows a select keeps, under the same log lines, and
// none of them is left behind.
TEST_F(select_test, SelectEachHandsOverTheRowsOneAtATime) {
  set_query_clock(&fixed_clock);  // timing lines alike however busy the machine
  const applog::testing::fake_clock log_time;  // and their time stamps
  const applog::testing::scoped_clock still(log_time);
  things_maybe_pairs l(db_);
  const select_set read(l.id, l.name, l.b);
  const order_by order{{l.id}, {l.b}};
  const auto row_text = [&] {
    return std::to_string(l.id.get()) + l.name.get() +
           (l.b.is_null() ? std::string("-") : std::to_string(l.b.get())) + " ";
  };
  log_.clear();
  ASSERT_EQ(l.select(order, read, sql_true, sql_true, {}), 4u);
  std::string kept;
  for (; l.current_row() < l.row_count(); l.next()) kept += row_text();
  EXPECT_EQ(kept, "1b100 1b101 2A- 3c300 ");
  const std::string kept_log = log_.text();

  log_.clear();
  std::string handed;
  EXPECT_EQ(read.select_each(
                [&] {
                  EXPECT_EQ(l.row_count(), 1u);
                  EXPECT_EQ(l.current_row(), 0u);
                  handed += row_text();
                },
                sql_true, sql_true, order),
            4u);
  EXPECT_EQ(handed, kept);
  EXPECT_EQ(log_.text(), kept_log);
  EXPECT_EQ(l.row_count(), 0u);
  expect_error([&] { l.id.get(); }, "value not available");

  // No row: nothing handed over.
  EXPECT_EQ(read.select_each([] { ADD_FAILURE(); }, l.id == 9), 0u);
}

// What the consumer throws ends the select; its statement goes back to the pool reset, so the
// next run of the same text starts from the first row.
TEST_F(select_test, SelectEachPassesOnWhatTheConsumerThrows) {
  const select_set read(t_.id);
  int seen = 0;
  EXPECT_THROW(read.select_each(
                   [&] {
                     if (++seen == 2) throw std::runtime_error("enough");
                   },
                   sql_true, sql_true, order_by(t_.id)),
               std::runtime_error);
  EXPECT_EQ(seen, 2);
  std::string ids;
  EXPECT_EQ(read.select_each([&] { ids += std::to_string(t_.id.get()); }, sql_true, sql_true,
                             order_by(t_.id)),
            3u);
  EXPECT_EQ(ids, "123");

  // Values assigned by the consumer and never written stop the next row.
  expect_error([&] { read.select_each([&] { t_.x.set(1); }, sql_true); },
               "no insert or update following the setting of values");
  t_.x.value().clear_assignment();
  t_.set_values_pending(false);
}

// The consumer runs without the connection: a read of the same database by another thread gets
// through while the consumer of a row waits for it.
TEST_F(select_test, SelectEachLetsOtherThreadsReadDuringTheConsumer) {
  const select_set read(t_.id);
  std::future<std::uint32_t> other;
  bool other_done = false;
  EXPECT_EQ(read.select_each(
                [&] {
                  if (other.valid()) return;
                  other = std::async(std::launch::async, [this] {
                    testing::things mine(db_);
                    return mine.select(mine.id == 2);
                  });
                  // A guard only: held through the consumer, the connection would stop the read.
                  other_done =
                      other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
                },
                sql_true, sql_true, order_by(t_.id)),
            3u);
  EXPECT_TRUE(other_done);
  EXPECT_EQ(other.get(), 1u);
}

// The timing line measures the read, not the consumer: 3 seconds spent on the rows are left out.
std::int64_t consumer_clock_us = 0;
std::int64_t consumer_clock() { return consumer_clock_us; }

TEST_F(select_test, SelectEachTimesTheReadAlone) {
  set_query_clock(&consumer_clock);
  testing::log_capture warnings(applog::WARNING);
  log_.clear();
  EXPECT_EQ(t_.select_each({}, select_set(t_), sql_true, sql_true, {},
                           [] { consumer_clock_us += 1'000'000; }),
            3u);
  EXPECT_EQ(consumer_clock_us, 3'000'000);
  EXPECT_TRUE(log_.contains(t_.log_prefix() + "3 rows")) << log_.text();
  EXPECT_FALSE(log_.contains("ms read")) << log_.text();
  EXPECT_EQ(warnings.text(), "");
}

TEST_F(select_test, Subqueries) {
  testing::pairs p(db_);
  const sql_query q = select_set(p.a).sql(greater(p.b, 100));
  ASSERT_EQ(t_.select(in_subquery(t_.id, q), order_by(t_.id)), 2u);
  EXPECT_EQ(t_.id.get(), 1);
  EXPECT_EQ(select_set(t_.id).count(exists(q)), 3u);
  expect_error([&] { in_subquery(t_.id, select_set(p.a, p.b).sql(sql_true)); },
               "subquery selects more than one column");
}

// Selects, counts and distinct reads that differ only in integers share one prepared statement
// (the integers are bound), while the log shows each one with its integers written out.
TEST_F(select_test, IntegersAreBoundButLoggedAsWritten) {
  testing::pairs p(db_);
  const auto select_in = [&](testing::things& t, testing::pairs& pairs, std::int32_t id,
                             std::int32_t b) {
    // The sub-select's integer is bound too.
    const sql_query q = select_set(pairs.a).sql(greater(pairs.b, b));
    return t.select(t.id == id && in_subquery(t.id, q) && like(t.name, "%"));
  };
  const auto select_one = [&](std::int32_t id, std::int32_t b) { return select_in(t_, p, id, b); };
  ASSERT_EQ(select_one(1, 100), 1u);
  EXPECT_EQ(t_.name.get(), "b");
  ASSERT_EQ(select_distinct_values(t_.name, t_.id == 2).size(), 1u);
  ASSERT_EQ(select_set(t_.id).count(greater(t_.id, 1)), 2u);
  const std::set<sqlite3_stmt*> before = statements();
  const std::string pa = p.alias();
  log_.clear();
  EXPECT_EQ(select_one(3, 299), 1u);
  EXPECT_EQ(t_.name.get(), "c");
  EXPECT_EQ(select_one(3, 300), 0u);
  EXPECT_EQ(select_one(2, -7), 0u);
  // Objects made anew (other aliases) run the same statements.
  testing::things t2(db_);
  testing::pairs p2(db_);
  EXPECT_EQ(select_in(t2, p2, 1, 100), 1u);
  EXPECT_EQ(t2.name.get(), "b");
  EXPECT_TRUE(log_.contains(" WHERE " + t2.alias() + ".id = 1 AND ")) << log_.text();
  EXPECT_EQ(select_distinct_values(t_.name, t_.id == 3), std::set<std::string>{"c"});
  EXPECT_EQ(select_set(t_.id).count(greater(t_.id, 2)), 1u);
  EXPECT_EQ(statements(), before);
  EXPECT_TRUE(log_.contains(" WHERE " + a_ + ".id = 3 AND " + a_ + ".id IN (SELECT " + pa +
                            ".a FROM main.pairs " + pa + " WHERE " + pa + ".b > 299) AND " + a_ +
                            ".name LIKE '%'"))
      << log_.text();
  EXPECT_TRUE(log_.contains(".b > -7)")) << log_.text();
  EXPECT_TRUE(log_.contains("SELECT DISTINCT " + a_ + ".name FROM main.things " + a_ + " WHERE " +
                            a_ + ".id = 3"))
      << log_.text();
  EXPECT_TRUE(log_.contains("SELECT COUNT(" + a_ + ".id) FROM main.things " + a_ + " WHERE " + a_ +
                            ".id > 2;"))
      << log_.text();
}

// Joins, counts and distinct reads made on new objects each time (other aliases) run the
// statements the first objects prepared, whichever table part the select list names first, also
// with sub-selects whose table object is gone before they run.  (An aggregate's select name
// still carries its object's serial.)
TEST_F(select_test, ReadsOnNewObjectsReuseTheirStatements) {
  const auto statements = [&] {
    std::set<std::string> all;
    sqlite3* c = db_.write_db()->get();
    for (sqlite3_stmt* s = sqlite3_next_stmt(c, nullptr); s; s = sqlite3_next_stmt(c, s))
      all.insert(sqlite3_sql(s));
    return all;
  };
  const auto pairs_above = [&](std::int64_t b) {
    testing::pairs p(db_);
    return select_set(p.a).sql(greater(p.b, b));
  };
  const auto round = [&] {
    std::string seen;
    things_with_pairs j(db_);
    select_set(j.b, j.name).select(greater(j.b, 100), sql_true, order_by(j.b, descending));
    for (; j.current_row() < j.row_count(); j.next())
      seen += std::to_string(j.b.get()) + j.name.get() + " ";
    seen += std::to_string(j.count(distinct(j.name), sql_true)) + " ";

    testing::things t(db_);
    seen += std::to_string(t.count(select_set(t), t.x == 10)) + " ";
    for (const std::string& name : select_distinct_values(
             t.name, in_subquery(t.id, pairs_above(100)) && in_subquery(t.id, pairs_above(200))))
      seen += name;
    return seen;
  };
  const std::string first = round();
  EXPECT_EQ(first, "300c 101b 2 1 c");
  const std::set<std::string> prepared = statements();
  for (const std::string& sql : prepared) EXPECT_EQ(sql.find("t0"), std::string::npos) << sql;
  EXPECT_EQ(round(), first);
  EXPECT_EQ(round(), first);
  EXPECT_EQ(statements(), prepared);
}

// A select of a fixed shape builds its condition on the first run only, yet each run logs and
// reads what the plain select of the same condition on the same objects logs and reads, on the
// statement the plain select prepared.
TEST_F(select_test, ShapedSelectsLogAndReadAsPlainOnes) {
  set_query_clock(&fixed_clock);  // timing lines alike however busy the machine
  const applog::testing::fake_clock log_time;  // and their time stamps
  const applog::testing::scoped_clock still(log_time);
  const auto condition = [](testing::things& t, testing::pairs& p, std::int64_t id,
                            std::int64_t b) {
    const sql_query q = select_set(p.a).sql(greater(p.b, b) && p.a == id);
    return t.id == id && in_subquery(t.id, q);
  };
  select_shape shape;
  int built = 0;
  std::set<sqlite3_stmt*> first_statements;
  // {id, b, rows}: a row, none (the sub-select's integer), none (the id), a negative integer.
  const struct {
    std::int64_t id, b;
    std::uint32_t rows;
  } cases[] = {{1, 100, 1}, {1, 101, 0}, {2, 0, 0}, {3, -7, 1}, {3, 299, 1}};
  for (const auto& c : cases) {
    // New objects each time: other aliases.
    testing::things t(db_);
    testing::pairs p(db_);
    log_.clear();
    ASSERT_EQ(select_set(t.name, t.x).select(condition(t, p, c.id, c.b)), c.rows);
    const std::string plain_log = log_.text();
    const std::string plain_name = c.rows ? t.name.get() : "";
    log_.clear();
    EXPECT_EQ(shape.select(select_set(t.name, t.x), {&t, &p}, {c.id, c.b, c.id},
                           [&] {
                             ++built;
                             return condition(t, p, c.id, c.b);
                           }),
              c.rows);
    EXPECT_EQ(log_.text(), plain_log);
    EXPECT_EQ(t.row_count(), c.rows);
    if (c.rows != 0) {
      EXPECT_EQ(t.name.get(), plain_name);
    }
    if (first_statements.empty()) first_statements = statements();
    EXPECT_EQ(statements(), first_statements);
  }
  EXPECT_EQ(built, 1);
}

// A first run whose text the lists do not describe is a caller's mistake: it fails, keeps
// nothing, and a later run with the right lists is kept.
TEST_F(select_test, ShapedSelectsCheckTheirListsOnTheFirstRun) {
  testing::pairs p(db_);
  const auto by_id = [&](std::int64_t id) { return t_.id == id; };
  select_shape shape;
  EXPECT_THROW(shape.select(select_set(t_.name), {&p}, {1}, [&] { return by_id(1); }),
               applog::assertion_failure);
  EXPECT_THROW(shape.select(select_set(t_.name), {&t_}, {2}, [&] { return by_id(1); }),
               applog::assertion_failure);
  EXPECT_THROW(shape.select(select_set(t_.name), {&t_}, {1, 1}, [&] { return by_id(1); }),
               applog::assertion_failure);
  // A number other than an integer has no slot: its text would stay that of the first run.
  EXPECT_THROW(shape.select(select_set(t_.name), {&t_}, {1},
                            [&] { return by_id(1) && less(t_.x, 11.5); }),
               applog::assertion_failure);
  int built = 0;
  for (const std::int64_t id : {3, 1}) {
    ASSERT_EQ(shape.select(select_set(t_.name), {&t_}, {id},
                           [&] {
                             ++built;
                             return by_id(id);
                           }),
              1u);
    EXPECT_EQ(t_.name.get(), id == 3 ? "c" : "b");
  }
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(log_.contains("SELECT " + a_ + ".name FROM main.things " + a_ + " WHERE " + a_ +
                            ".id = 1\n"))
      << log_.text();
}

}  // namespace
}  // namespace select_test
}  // namespace dba
