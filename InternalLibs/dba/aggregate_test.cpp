#include "dba/aggregate.hpp"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <map>
#include <set>
#include <string>

#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/test_support.hpp"
#include "dba/testing_tables.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {


class aggregate_test : public ::testing::Test {
 protected:
  void SetUp() override {
    unique_transaction tr(db_);
    t_.create_table();
    tr.read_handle()->exec(
        "INSERT INTO things(id, x, y, z, hidden, name) VALUES (1, 0, 20, 30, 1, 'b'),"
        " (2, NULL, 20, 31, 0, 'A'), (3, 2147483647, 22, NULL, 1, 'b'), (4, 7, 23, 1, 0, NULL);");
    tr.commit();
  }

  testing::log_capture log_{applog::INFO};
  db_sqlite db_ = db_sqlite::open_memory();
  testing::things t_{db_};
  const std::string a_ = t_.alias();
};

TEST_F(aggregate_test, DistinctValues) {
  EXPECT_EQ(select_distinct_values(t_.name, sql_true), (std::set<std::string>{"A", "b"}));
  EXPECT_TRUE(log_.contains("SELECT DISTINCT " + a_ + ".name FROM main.things " + a_ + " WHERE " +
                            a_ + ".name IS NOT NULL"));
  EXPECT_TRUE(log_.contains("2 distinct values"));
  EXPECT_EQ(select_distinct_ids(t_.id, greater(t_.y, 20)), (std::set<std::int64_t>{3, 4}));
  EXPECT_EQ(select_distinct_values(t_.name, t_.y == 99), std::set<std::string>{});
  EXPECT_TRUE(log_.contains("0 distinct values"));

  // The queries leave the cursor and the rows of the table object alone.
  ASSERT_EQ(t_.select(t_.id == 4), 1u);
  select_distinct_values(t_.x, sql_true);
  EXPECT_EQ(t_.row_count(), 1u);
  EXPECT_EQ(t_.x.get(), 7);

  // An aggregate adds no IS NOT NULL test; MAX over no rows is one NULL row, skipped.
  aggregate<std::int64_t, aggregate_max> highest{t_.id};
  EXPECT_EQ(select_distinct_values(highest, sql_true), (std::set<std::int64_t>{4}));
  EXPECT_TRUE(
      log_.contains("SELECT DISTINCT MAX(" + a_ + ".id) AS " + a_ + "_a0 FROM main.things " + a_));
  EXPECT_EQ(select_distinct_values(highest, t_.id == 99), std::set<std::int64_t>{});
}

TEST_F(aggregate_test, DistinctKeys) {
  // The last row of a key wins; rows with a NULL key or value never arrive.
  EXPECT_EQ(select_distinct_keys(t_.name, t_.z, sql_true),
            (std::map<std::string, std::int32_t>{{"A", 31}, {"b", 30}}));
  EXPECT_TRUE(log_.contains(" WHERE " + a_ + ".name IS NOT NULL AND " + a_ + ".z IS NOT NULL"));
  EXPECT_TRUE(log_.contains("2 distinct keys"));
  EXPECT_EQ(select_distinct_keys(t_.id, t_.y, sql_true),
            (std::map<std::int64_t, std::int32_t>{{1, 20}, {2, 20}, {3, 22}, {4, 23}}));
  // Signed values read in their whole range.
  unique_transaction tr(db_);
  tr.read_handle()->exec("UPDATE things SET x = -5 WHERE id = 1;");
  EXPECT_EQ(select_distinct_keys(t_.id, t_.x, sql_true),
            (std::map<std::int64_t, std::int32_t>{{1, -5}, {3, 2147483647}, {4, 7}}));
  // Two rows of key b: the one stepped last wins.
  EXPECT_EQ(select_distinct_keys(t_.name, t_.x, sql_true),
            (std::map<std::string, std::int32_t>{{"b", 2147483647}}));
  {
    unique_transaction inner(db_);
    inner.read_handle()->exec("UPDATE things SET x = 2147483648 WHERE id = 4;");
    EXPECT_THROW(select_distinct_keys(t_.id, t_.x, sql_true), boost::numeric::positive_overflow);
  }
  EXPECT_EQ(select_distinct_keys(t_.name, t_.name, t_.y == 99),
            (std::map<std::string, std::string>{}));
  EXPECT_TRUE(log_.contains("0 distinct keys"));
}

TEST_F(aggregate_test, FunctionColumns) {
  function<bool> big{t_, greater(t_.x, 0)};
  EXPECT_EQ(big.select_name(false), a_ + "_f0");
  EXPECT_EQ(big.select_text(false), a_ + ".x > 0 AS " + a_ + "_f0");
  // In a condition it is its select name, without "=1".
  EXPECT_EQ(detail::text_for(big && t_.hidden), a_ + "_f0 AND " + a_ + ".hidden=1");

  // A whole-table select reads it after the columns.
  ASSERT_EQ(t_.select(sql_true, order_by(t_.id)), 4u);
  EXPECT_TRUE(log_.contains("SELECT " + a_ + ".id, " + a_ + ".x, " + a_ + ".y, " + a_ + ".z, " +
                            a_ + ".hidden, " + a_ + ".name, " + a_ + ".x > 0 AS " + a_ +
                            "_f0 FROM main.things " + a_ + " ORDER BY " + a_ + ".id"));
  std::string values;
  for (; t_.current_row() < t_.row_count(); t_.next())
    values += big.is_null() ? "N" : big.get() ? "1" : "0";
  EXPECT_EQ(values, "0N11");

  // Functions and aggregates share one count; the names of live entries stay distinct.
  aggregate<std::uint32_t, aggregate_count_distinct> people{t_.name};
  EXPECT_EQ(people.select_text(false), "COUNT(DISTINCT " + a_ + ".name) AS " + a_ + "_a1");
  aggregate<std::uint32_t, aggregate_sum> total{t_.y};
  EXPECT_EQ(total.select_text(true), "SUM(main.things.y) AS " + a_ + "_a2");
  EXPECT_EQ(t_.function_list().size(), 3u);
  ASSERT_EQ(select_set(people, total).select(sql_true), 1u);
  EXPECT_EQ(people.get(), 2u);
  EXPECT_EQ(total.get(), 85u);
}

TEST_F(aggregate_test, DatabaseClosed) {
  db_sqlite db = db_sqlite::open_memory();
  auto t = std::make_unique<testing::things>(db);
  db = db_sqlite();
  try {
    select_distinct_values(t->name, sql_true);
    ADD_FAILURE();
  } catch (const logic_error& e) {
    EXPECT_STREQ(e.what(), "database closed");
  }
}

}  // namespace
}  // namespace dba
