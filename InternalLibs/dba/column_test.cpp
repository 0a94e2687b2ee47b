/*
 * Exercises typed table columns against an in-memory SQLite database: the names and SQL they
 * render, how they read rows, and how they take assigned values. A query fills a table object's
 * rows, a cursor on the table picks the current one, and a column's value is taken from that row
 * when it is read. An assigned value or expression takes the place of the row's value and holds
 * the cursor until an edit is done. Further tests cover row ids, function values, references,
 * joins and composites built from several columns.
 */
#include "dba/column.hpp"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <memory>
#include <opencv2/core/types.hpp>
#include <string>

#include "dba/composite_value.hpp"
#include "dba/logic_error.hpp"
#include "dba/test_support.hpp"
#include "dba/testing_tables.hpp"

namespace dba {
namespace {

using testing::expect_error;

// The members depend on their order: `t_` is built from `db_`, and `log_` comes first so that it
// is destroyed last and outlives the table and the database.
class column_test : public ::testing::Test {
 protected:
  // The rows differ where the tests need it: x is NULL only on the second row and z only on the
  // third, `hidden` holds 1, 0 and 7, and one name contains a quote.
  void SetUp() override {
    sqlite::exec(
        "CREATE TABLE things(id, x, y, z, hidden, name);"
        "INSERT INTO things VALUES (1, 10, 20, 30, 1, 'O''Brien'),"
        " (2, NULL, 21, 31, 0, NULL), (3, 12, 22, NULL, 7, 'c');",
        db_.write_db());
  }

  // The pointers must stand in the order of the select list, since nothing else ties a result
  // column to its member here. ORDER BY makes row n hold id n + 1. Returns the number of rows, 3.
  std::uint32_t load_all() {
    return testing::load_rows(t_, "SELECT id, x, y, z, hidden, name FROM things ORDER BY id",
                              {&t_.id, &t_.x, &t_.y, &t_.z, &t_.hidden, &t_.name});
  }

  testing::log_capture log_;
  db_sqlite db_ = db_sqlite::open_memory();
  testing::things t_{db_};
};

TEST_F(column_test, Declaration) {
  EXPECT_EQ(t_.full_name(), "main.things");
  EXPECT_EQ(t_.column_list().size(), 6u);
  EXPECT_STREQ(t_.x.sql_type(), "INTEGER");
  EXPECT_STREQ(t_.name.sql_type(), "TEXT");
  EXPECT_EQ(t_.name.default_text(), "''");
  EXPECT_EQ(t_.id.flags(), NOT_NULL | CONST);
  // The flag picks the form: true gives the name qualified by schema and table, false the one
  // qualified by the object's alias.
  EXPECT_EQ(t_.x.select_text(true), "main.things.x");
  EXPECT_EQ(t_.x.select_text(false), t_.alias() + ".x");
  EXPECT_EQ(t_.x.select_name(true), "x");
  EXPECT_EQ(t_.x.select_name(false), t_.alias() + ".x");
  EXPECT_TRUE(t_.x.valid());
  EXPECT_EQ(t_.x.value_type(), typeid(std::int32_t));
  {
    testing::things temp(db_, "temp.more");
    EXPECT_EQ(temp.schema_name(), "temp");
    EXPECT_EQ(temp.table_name(), "more");
    EXPECT_EQ(temp.alias(), "t00" + detail::little_endian_base36(temp.serial()));
    EXPECT_EQ(temp.log_prefix(), "DB[" + std::to_string(temp.serial()) + "] ");
  }
  // The least significant digit comes first: 36 is 0 + 1*36, so "01"; 1295 is 35 + 35*36, so "zz";
  // 1296 is 36*36 and needs a third digit, "001".
  const struct {
    std::uint64_t serial;
    const char* digits;
  } serials[] = {{0, "0"}, {10, "a"}, {35, "z"}, {36, "01"}, {1295, "zz"}, {1296, "001"}};
  for (const auto& s : serials) EXPECT_EQ(detail::little_endian_base36(s.serial), s.digits);
}

// A column writes its piece when first read; copies taken before that, as whatever expression
// type, and the bare pieces of a boolean column (without its "=1") still hold it.
TEST_F(column_test, CopiesOfAnUnreadColumnHoldItsPiece) {
  testing::things fresh(db_);
  const sql_number number = fresh.x;
  const sql_boolean condition = fresh.hidden;
  const detail::expression plain = fresh.name;
  // The qualified call bypasses any override in the column's own type and reaches the base's
  // pieces directly.
  const detail::expression::piece_list bare = fresh.y.detail::expression::pieces();
  const std::string a = fresh.alias();
  EXPECT_EQ(detail::text_for(number), a + ".x");
  EXPECT_EQ(detail::text_for(condition), a + ".hidden=1");
  EXPECT_EQ(detail::text_for(plain), a + ".name");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare.front().text, a + ".y");
  EXPECT_EQ(bare.front().name, "y");
  EXPECT_EQ(bare.front().table, &fresh);
  // Given a table and a name, the text uses that name in place of the table's alias.
  EXPECT_EQ(detail::text_for(fresh.z == 3, &fresh, "p"), "p.z = 3");
}

TEST_F(column_test, ReadsRowsLazilyAndPerRow) {
  ASSERT_EQ(load_all(), 3u);
  // Loading already puts the cursor on the first row, so no `next()` is needed before reading.
  EXPECT_EQ(t_.current_row(), 0u);
  EXPECT_EQ(t_.id.get(), 1);
  EXPECT_EQ(t_.name.get(), "O'Brien");
  EXPECT_TRUE(t_.hidden.get());
  EXPECT_EQ(t_.name.value().sql_literal(), "'O''Brien'");
  EXPECT_EQ(t_.hidden.value().sql_literal(), "TRUE");

  EXPECT_EQ(t_.next(), 1u);
  EXPECT_TRUE(t_.x.is_null());
  // NULL can be read without an exception through the optional, which is then empty; `get()` below
  // throws for the same value.
  EXPECT_FALSE(static_cast<const std::optional<std::int32_t>&>(t_.x));
  expect_error([&] { t_.x.get(); }, "attempt to get NULL value");
  EXPECT_EQ(t_.x.value().sql_literal(), "NULL");
  EXPECT_FALSE(t_.hidden.get());
  EXPECT_EQ(t_.hidden.value().sql_literal(), "FALSE");

  EXPECT_EQ(t_.next(), 2u);
  EXPECT_TRUE(t_.hidden.get()) << "any non-zero integer is true";
  EXPECT_EQ(t_.x.get(), 12);

  // Past the rows: nothing is available.
  EXPECT_EQ(t_.next(), 3u);
  EXPECT_FALSE(t_.x.value().is_available());
  // Cleared so that the text searched below can only come from the next error.
  log_.clear();
  expect_error([&] { t_.x.get(); }, "value not available");
  const std::string log = log_.text();
  EXPECT_NE(log.find("value not available\n  SELECT main.things.x\n  FROM main.things\n  ROW 3 / 3"
                     " [invalid row]"),
            std::string::npos)
      << log;
  expect_error([&] { t_.x.is_null(); }, "value not available");
  expect_error([&] { t_.next(); }, "increment past end of rows");

  // A row number past the end is clamped to the row count, here from 5 to 3, while `before_first`
  // is kept as it is, so that the `next()` after it lands on row 0.
  EXPECT_EQ(t_.set_row(5), 3u);
  EXPECT_EQ(t_.set_row(detail::base::before_first), detail::base::before_first);
  EXPECT_FALSE(t_.x.value().is_available());
  EXPECT_EQ(t_.next(), 0u);
  EXPECT_EQ(t_.x.get(), 10);
}

TEST_F(column_test, AssignedValuesReadBackOnAnyRow) {
  load_all();
  // Past the last row there is nothing to read, so whatever the columns return from here on must
  // come from the assignments.
  t_.set_row(3);
  t_.x.set(99);
  EXPECT_TRUE(t_.values_pending());
  EXPECT_TRUE(t_.x.value().is_set());
  EXPECT_TRUE(t_.x.value().is_available());
  EXPECT_EQ(t_.x.get(), 99);
  EXPECT_EQ(t_.x.value().sql_literal(), "99");
  t_.name.set_null();
  EXPECT_TRUE(t_.name.is_null());

  // The cursor may not move within the rows while values wait for an edit.
  expect_error([&] { t_.set_row(0); }, "no insert or update following the setting of values");
  // The refused move has left the cursor where it was.
  EXPECT_EQ(t_.current_row(), 3u);
  expect_error([&] { t_.clear_rows(); }, "no insert or update following the setting of values");

  // Assigning from another column copies its current value, or NULL.
  t_.y.set(t_.x);
  // The value copied is the 99 assigned to x above, not one from a row: the cursor stands past the
  // rows.
  EXPECT_EQ(t_.y.get(), 99);

  // An expression replaces the value; the cache stays.
  expect_error([&] { t_.x.value().expression(); }, "expression not set");
  // The sum is not computed here: it is kept as an SQL expression, which is why `is_set()` turns
  // false while `has_expression()` turns true.
  t_.x.set(t_.x + 1);
  EXPECT_FALSE(t_.x.value().is_set());
  EXPECT_TRUE(t_.x.value().has_expression());
  EXPECT_EQ(detail::text_for(t_.x.value().expression()), t_.alias() + ".x + 1");
  t_.x.value().clear_assignment();
  EXPECT_FALSE(t_.x.value().has_expression());
}

// A move visits only the values read or assigned since the last one: each of them, also those
// read again after a new read of the rows and those an edit has written, shows the new row.
TEST_F(column_test, AMoveForgetsEveryValueReadOrAssigned) {
  load_all();
  EXPECT_EQ(t_.x.get(), 10);
  EXPECT_EQ(t_.y.get(), 20);
  load_all();
  EXPECT_EQ(t_.x.get(), 10);
  EXPECT_EQ(t_.next(), 1u);
  EXPECT_TRUE(t_.x.is_null());
  EXPECT_EQ(t_.y.get(), 21);

  t_.z.set(5);
  t_.y.set(t_.y + 1);
  EXPECT_EQ(t_.z.get(), 5);
  t_.set_values_pending(false);  // as a successful edit leaves them
  EXPECT_EQ(t_.next(), 2u);
  // The assigned 5 is gone after the move, and z shows the NULL of the third row.
  EXPECT_FALSE(t_.z.value().is_set());
  EXPECT_TRUE(t_.z.is_null());
  EXPECT_FALSE(t_.y.value().has_expression());
  EXPECT_EQ(t_.name.get(), "c");
  EXPECT_EQ(t_.x.get(), 12);
  EXPECT_EQ(t_.y.get(), 22);

  t_.set_row(0);
  EXPECT_EQ(t_.x.get(), 10);
  EXPECT_EQ(t_.z.get(), 30);
}

TEST_F(column_test, SetFromANullColumn) {
  load_all();
  t_.next();
  t_.z.set(t_.x);  // x is NULL on row 1
  // An assigned NULL still counts as set, which tells it apart from a column that was never
  // assigned.
  EXPECT_TRUE(t_.z.value().is_set());
  EXPECT_TRUE(t_.z.is_null());
}

TEST_F(column_test, BindsOnlyAvailableValues) {
  sqlite::statement stmt(db_.write_db(), "SELECT ?1, typeof(?1)");
  // No rows are loaded and nothing is assigned, so there is no value at all; that is an error,
  // whereas a NULL assigned on purpose binds as SQL NULL.
  expect_error([&] { t_.x.value().bind(stmt, 1); }, "no value available to bind");
  t_.x.set_null();
  t_.x.value().bind(stmt, 1);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1))), "null");

  // A new statement is needed because SQLite refuses to bind to one that has been stepped and not
  // reset.
  sqlite::statement again(db_.write_db(), "SELECT ?1, typeof(?1)");
  t_.hidden.set(true);
  t_.hidden.value().bind(again, 1);
  ASSERT_TRUE(again.step());
  EXPECT_EQ(sqlite3_column_int64(again.get(), 0), 1);
}

TEST_F(column_test, RowIds) {
  // A row id makes the value readable without marking it as assigned. It must fit the column's
  // type: 1 << 40 fits the 64-bit id, while x is 32-bit and takes 2147483647 but throws for one
  // more.
  t_.id.value().set_rowid(1LL << 40);
  EXPECT_EQ(t_.id.get(), 1LL << 40);
  EXPECT_FALSE(t_.id.value().is_set());
  t_.x.value().set_rowid(2147483647);
  EXPECT_EQ(t_.x.get(), 2147483647);
  EXPECT_THROW(t_.x.value().set_rowid(2147483648LL), boost::numeric::positive_overflow);
  EXPECT_THROW(t_.x.value().set_rowid(-2147483649LL), boost::numeric::negative_overflow);
  expect_error([&] { t_.name.value().set_rowid(1); }, "cannot set column to rowid (type mismatch)");
  expect_error([&] { t_.hidden.value().set_rowid(1); },
               "cannot set column to rowid (type mismatch)");
  t_.z.set(3);
  expect_error([&] { t_.z.value().set_rowid(1); }, "rowid cannot overwrite set value");
  t_.z.value().clear_assignment();
}

// A select-list entry that is not a column: its value reads rows but takes no row id.
class counted : public detail::selectable {
 public:
  // Registering returns the name of the entry, the table's alias followed by "_f" and a number
  // counted from 0. The destructor has to unregister, or the table would keep an entry for an
  // object that is gone.
  counted(table& owner, bool with_value)
      : selectable(owner), name_(owner.register_function(*this, false)), with_value_(with_value) {}
  ~counted() override { owner_table().unregister_function(*this); }
  std::string select_text(bool) const override { return "COUNT(*)"; }
  std::string select_name(bool) const override { return "n"; }
  // Without a value of its own the entry falls back to the base, whose `value()` throws.
  detail::scalar_value_base& value() override {
    return with_value_ ? value_ : detail::selectable::value();
  }
  const std::type_info& value_type() const override { return typeid(std::int64_t); }

  scalar_value<type_ops<std::int64_t>> value_{*this};
  std::string name_;
  bool with_value_;
};

TEST_F(column_test, FunctionValues) {
  counted n(t_, true);
  EXPECT_EQ(t_.function_list().size(), 1u);
  EXPECT_EQ(n.name_, t_.alias() + "_f0");
  testing::load_rows(t_, "SELECT COUNT(*) FROM things", {&n});
  EXPECT_EQ(n.value_.get(), 3);
  EXPECT_FALSE(n.value().is_set());
  expect_error([&] { n.value().set_rowid(1); }, "cannot set rowid on function value");
  // The count query gave a single row, so one step already leaves the rows.
  t_.next();
  expect_error([&] { n.value_.get(); }, "value not available");

  counted bare(t_, false);
  EXPECT_EQ(bare.name_, t_.alias() + "_f1");
  expect_error([&] { bare.value(); }, "no access to value from invalid column");
}

TEST_F(column_test, References) {
  testing::things parent(db_, "main.parents");
  testing::pairs two(db_);

  t_.id.references(parent);   // NOT NULL: cascade both ways
  t_.x.references(parent.x);  // nullable: set null on delete, restrict on update
  ASSERT_EQ(t_.id.reference_list().size(), 1u);
  EXPECT_EQ(t_.id.reference_list()[0].column, &parent.id);
  EXPECT_EQ(t_.id.reference_list()[0].on_delete, cascade_action);
  EXPECT_EQ(t_.id.reference_list()[0].on_update, cascade_action);
  // A reference is recorded at both ends: the referring column lists its target, and the target
  // lists the column that refers to it, with the same actions.
  ASSERT_EQ(parent.x.referrer_list().size(), 1u);
  EXPECT_EQ(parent.x.referrer_list()[0].column, &t_.x);
  EXPECT_EQ(parent.x.referrer_list()[0].on_delete, set_null_action);
  EXPECT_EQ(parent.x.referrer_list()[0].on_update, restrict_action);

  expect_error([&] { t_.x.references(t_.x); }, "cannot reference self");
  expect_error([&] { t_.x.references(parent.name); }, "referenced column has different type");
  expect_error([&] { t_.id.references(two); }, "referenced table has multi-column primary key");
  EXPECT_EQ(t_.x.reference_list().size(), 1u) << "failed declarations record nothing";

  db_sqlite other_db = db_sqlite::open_memory();
  testing::things elsewhere(other_db);
  expect_error([&] { t_.x.references(elsewhere.x); },
               "referenced column must be from same database");

  parent.z.counts(t_.id);  // parent's key and t_.id are both 64-bit
  // The count is recorded with the column whose rows are counted, not with the one that holds the
  // number.
  EXPECT_EQ(t_.id.counter_list().size(), 1u);
  expect_error([&] { parent.z.counts(t_.x); }, "referenced column has different type");
  expect_error([&] { two.a.counts(t_.id); }, "table must have single primary key column");
  expect_error([&] { parent.z.counts(parent.z); }, "cannot reference self");
}

TEST_F(column_test, JoinedPartsShareOneDatabase) {
  // Each base takes its own database, so that a mismatch can be provoked. Both parts share one
  // serial, and the digits before it in the alias tell them apart: "t01" marks the second.
  struct joined : testing::things, testing::pairs {
    joined(const db_sqlite& a, const db_sqlite& b) : testing::things(a), testing::pairs(b) {}
  };
  db_sqlite other = db_sqlite::open_memory();
  expect_error([&] { joined j(db_, other); }, "cannot join tables from different databases");
  joined j(db_, db_);
  EXPECT_EQ(j.table_list().size(), 2u);
  EXPECT_EQ(j.testing::pairs::alias(), "t01" + detail::little_endian_base36(j.serial()));
  // Here true adds the aliases, unlike in `select_text()`, where true leaves them out.
  EXPECT_EQ(j.from_text(true), "main.things " + j.testing::things::alias() + " JOIN main.pairs " +
                                   j.testing::pairs::alias());
  EXPECT_EQ(j.from_text(false), "main.things JOIN main.pairs");
}

TEST_F(column_test, ClosedDatabase) {
  auto gone = std::make_unique<db_sqlite>(db_sqlite::open_memory());
  testing::things orphan(*gone);
  // The table does not keep the database open: once the handle is gone, using the table throws,
  // also when it is only the target of a reference.
  gone.reset();
  expect_error([&] { orphan.database(); }, "database closed");
  expect_error([&] { t_.x.references(orphan.x); }, "database closed");
}

TEST_F(column_test, CompositeValues) {
  sqlite::exec(
      "CREATE TABLE boxes(x, y, w, h);"
      "INSERT INTO boxes VALUES (1, 2, 3, 4), (1, 2, NULL, 4);",
      db_.write_db());
  testing::things b(db_, "main.boxes");
  // The columns w and h are read into z and id, as the table type has no members of those names.
  testing::load_rows(b, "SELECT x, y, w, h FROM boxes", {&b.x, &b.y, &b.z, &b.id});
  const auto rect = make_composite<cv::Rect>(b.x, b.y, b.z, b.x);
  const auto point = make_composite<cv::Point>(b.x, b.y);
  const auto size = make_composite<cv::Size>(b.x, b.y);
  EXPECT_FALSE(rect.is_null());
  // The height is taken from x, hence the 1 at the end.
  EXPECT_EQ(std::optional<cv::Rect>(rect), cv::Rect(1, 2, 3, 1));
  EXPECT_EQ(std::optional<cv::Point>(point), cv::Point(1, 2));
  EXPECT_EQ(std::optional<cv::Size>(size), cv::Size(1, 2));
  b.next();
  // The composites were made before the move and still follow the cursor. One NULL part makes the
  // whole NULL: w is missing on this row, so the rectangle is NULL, while the point, which does
  // not use it, stays (1, 2).
  EXPECT_TRUE(rect.is_null());
  EXPECT_FALSE(std::optional<cv::Rect>(rect));
  EXPECT_EQ(std::optional<cv::Point>(point), cv::Point(1, 2));
}

TEST_F(column_test, UncommittedValuesAreReportedWhenTheObjectCloses) {
  testing::log_capture warnings(applog::WARNING);
  {
    // The inner scope ends the table before the log is checked, since the warning is written when
    // the table is destroyed.
    testing::things temp(db_);
    temp.x.set(1);
  }
  EXPECT_TRUE(warnings.contains("] table closed with non-committed values"));
}

}  // namespace
}  // namespace dba
