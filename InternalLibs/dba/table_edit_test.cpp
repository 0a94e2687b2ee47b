/*
 * Runs the inserts, updates and deletes of a table against a database in memory and checks the
 * rows, the log lines and the hook calls that result. The fixture creates two tables and commits
 * three rows of things, and each test then opens its own unique_transaction. Log texts serve as
 * evidence of the SQL, the hooks append to a list that shows their order, and sets of prepared
 * statements show whether one was reused. Tests that provoke errors must reset the assigned values
 * and the pending flag themselves before going on.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/test_support.hpp"
#include "dba/testing_tables.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace table_edit_test {
namespace {

using testing::expect_error;

// A table with an auto-increment key whose hooks record what they receive.
struct autos : table {
  explicit autos(const db_sqlite& db) : table("main.autos", db) {}
  // A single key, so create_table writes it inline as PRIMARY KEY AUTOINCREMENT.
  void primary_key(key_columns& key) override { key.push_back(&id); }

  // NOT NULL without a default: an insert must either name this column as its key or find a value
  // set on it.
  column<std::int64_t, NOT_NULL | AUTOINCREMENT> id{*this, "id"};
  column<std::string, NOT_NULL> name{*this, "name"};
  // The default is SQL text, which goes into an INSERT as it stands when n has no value.
  column<std::int32_t> n{*this, "n", "5"};
  column<std::string> note{*this, "note"};

  // Mutable because the insert hooks are const.
  mutable std::vector<std::string> calls;
  void insertPreHook(const insert_args& a) const override {
    // Marks whether a condition and a rowid were passed, so "insert post where 3" is the post hook
    // of an insertWhere whose last row got rowid 3.
    calls.push_back(std::string("insert pre") + (a.where ? " where" : "") +
                    (a.rowid ? " " + std::to_string(*a.rowid) : ""));
  }
  void insertPostHook(const insert_args& a) const override {
    calls.push_back(std::string("insert post") + (a.where ? " where" : "") +
                    (a.rowid ? " " + std::to_string(*a.rowid) : ""));
  }
  void updatePreHook(const sql_boolean& c) override {
    // The text is written with the table's alias, unlike the executed statement, which uses the
    // full name.
    calls.push_back("update pre " + detail::text_for(c));
  }
  void updatePostHook(const sql_boolean& c) override {
    calls.push_back("update post " + detail::text_for(c));
  }
  void deletePreHook(const sql_boolean& c) override {
    calls.push_back("delete pre " + detail::text_for(c));
  }
  void deletePostHook(const sql_boolean& c) override {
    calls.push_back("delete post " + detail::text_for(c));
  }
};

// Holds account data: its values are not logged unless asked.
struct secrets : autos {
  // Uses the same database table as autos and differs only in the default for hiding.
  explicit secrets(const db_sqlite& db) : autos(db) { set_values_hidden(true); }
};

// Collects the statements now open on the write connection. Equal sets before and after an edit
// mean that it left no additional statement behind.
std::set<sqlite3_stmt*> prepared_statements(const db_sqlite& db) {
  std::set<sqlite3_stmt*> all;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.write_db()->get(), nullptr); s;
       s = sqlite3_next_stmt(db.write_db()->get(), s))
    all.insert(s);
  return all;
}

class table_edit_test : public ::testing::Test {
 protected:
  void SetUp() override {
    unique_transaction tr(db_);
    a_.create_table();
    t_.create_table();
    // The NULLs in x and z are there for the conditions: a comparison with NULL selects no row.
    tr.read_handle()->exec(
        "INSERT INTO things(id, x, y, z, hidden, name) VALUES (1, 10, 20, 30, 1, 'b'),"
        " (2, NULL, 20, 31, 0, 'A'), (3, 12, 22, NULL, 1, 'c');");
    // Committed, so that a test's own rollback returns to these rows.
    tr.commit();
  }

  // Gives the result as text, with "|" between columns, a line break after each row and nothing
  // for a NULL. It reads through the write connection and therefore sees changes not yet
  // committed.
  std::string rows(const std::string& sql) {
    std::string text;
    sqlite::statement s(db_.write_db(), sql);
    while (s.step()) {
      for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
        const auto* v = sqlite3_column_text(s.get(), i);
        text += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "");
      }
      text += "\n";
    }
    return text;
  }

  // Order matters here: the capture is built before the database and outlives it, and the tables
  // need the database before them.
  testing::log_capture log_{applog::DEBUG};
  db_sqlite db_ = db_sqlite::open_memory();
  autos a_{db_};
  testing::things t_{db_};
  const std::string ta_ = t_.alias();
};

TEST_F(table_edit_test, Insert) {
  unique_transaction tr(db_);
  // The quote must appear doubled in the logged literal.
  a_.name.set("it's");
  a_.insert(&a_.id);
  // The key is missing from the column list because it was passed to insert. The unset n and note
  // are written as their default and NULL.
  EXPECT_TRUE(log_.contains("EXEC INSERT INTO main.autos (name,n,note) VALUES ('it''s',5,NULL)"));
  EXPECT_TRUE(log_.contains("1 rows affected"));
  EXPECT_TRUE(log_.contains("setting primary key value: 1"));
  // The rowid written back to the key stays after the assignments are cleared.
  EXPECT_EQ(a_.id.get(), 1);
  EXPECT_FALSE(a_.values_pending());
  EXPECT_EQ(a_.has_values(), 0u);
  EXPECT_EQ(a_.calls, (std::vector<std::string>{"insert pre", "insert post 1"}));

  // The statement is prepared once and reused.
  a_.name.set("second");
  a_.note.set("n");
  // The first insert with both name and note set, so its shape "vdv" gets a new statement. The
  // snapshot below is taken after it, and the third insert must add nothing.
  a_.insert(&a_.id, true);
  EXPECT_TRUE(log_.contains("VALUES (?,5,?)"));
  EXPECT_EQ(a_.id.get(), 2);
  const std::set<sqlite3_stmt*> before = prepared_statements(db_);
  a_.name.set("third");
  a_.note.set("m");
  a_.insert(&a_.id, true);
  EXPECT_EQ(prepared_statements(db_), before);

  // A table holding account data hides values by default; the caller may show them.
  secrets s(db_);
  // The same shape as the very first insert, but the hidden literal appears as "?" without the
  // caller asking for it.
  s.name.set("password");
  s.insert(&s.id);
  EXPECT_TRUE(log_.contains("VALUES (?,5,NULL)"));
  EXPECT_FALSE(log_.contains("'password'"));
  s.name.set("shown");
  // An explicit false wins over the table's own setting.
  s.insert(&s.id, false);
  EXPECT_TRUE(log_.contains("INSERT INTO main.autos (name,n,note) VALUES ('shown',5,NULL)"));
  tr.commit();
  // A line ending in "|" is a row whose note is NULL.
  EXPECT_EQ(rows("SELECT id, name, n, note FROM autos ORDER BY id"),
            "1|it's|5|\n2|second|5|n\n3|third|5|m\n4|password|5|\n5|shown|5|\n");
}

// An insert's lines by the level a sink admits: the statement and its count at INFO, the key
// at DEBUG after them, each written only where admitted.
TEST(table_edit_log_test, InsertLinesFollowTheSinksLevel) {
  const struct {
    applog::log_level level;
    std::vector<std::string> lines;
  } cases[] = {
      {applog::INFO, {"INFO: EXEC INSERT", "INFO: 1 rows affected"}},
      {applog::DEBUG,
       {"INFO: EXEC INSERT", "INFO: 1 rows affected", "DEBUG: setting primary key value: 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(applog::level_name(c.level));
    const db_sqlite db = db_sqlite::open_memory();
    autos a(db);
    unique_transaction tr(db);
    a.create_table();
    a.name.set("first");
    // Done before the sink is registered, so the sink sees just the second insert, whose key is 2.
    a.insert(&a.id);
    const auto sink = std::make_shared<applog::testing::recording_sink>(c.level);
    applog::testing::scoped_sink registered(sink);
    a.name.set("second");
    a.insert(&a.id);
    std::vector<std::string> seen;
    for (const std::string& line : sink->lines()) {
      // Picks out the three expected messages and ignores whatever else is logged. The order of
      // seen is the order of writing, so a count logged before its statement would fail the
      // comparison.
      for (const char* part : {"EXEC INSERT", "1 rows affected", "setting primary key value: 2"}) {
        if (line.find(part) == std::string::npos) continue;
        const char* level = line.find(" DEBUG:") != std::string::npos ? "DEBUG: " : "INFO: ";
        seen.push_back(level + std::string(part));
      }
    }
    EXPECT_EQ(seen, c.lines);
    tr.commit();
  }
}

TEST_F(table_edit_test, InsertErrorsLeaveTheValues) {
  // The steps follow the order of checks in insert: pending values, transaction, key, and only
  // then the columns.
  expect_error([&] { a_.insert(&a_.id); }, "insert or update called with no values set");
  a_.name.set("x");
  expect_error([&] { a_.insert(&a_.id); }, "attempt to modify database without unique_transaction");
  unique_transaction tr(db_);
  // Refused before the pre hook, so this attempt adds nothing to calls.
  a_.id.set(4);
  expect_error([&] { a_.insert(&a_.id); }, "cannot set auto increment primary key");
  a_.id.value().clear_assignment();
  // Turns the assignment into an expression, which a VALUES insert does not take.
  a_.n.set(a_.n + 1);
  expect_error([&] { a_.insert(&a_.id); }, "cannot set expression (use insertWhere instead)");
  a_.n.value().clear_assignment();
  a_.name.value().clear_assignment();
  // Keeps one value set, so that the failure is about the missing name and not about an insert
  // without values.
  a_.note.set("only the note");
  expect_error([&] { a_.insert(&a_.id); }, "no value assigned to NOT NULL column 'name'");
  EXPECT_TRUE(a_.values_pending());
  EXPECT_EQ(a_.has_values(), 1u);
  // Five attempts failed but only the last two got past the checks that come before the pre hook.
  EXPECT_EQ(a_.calls, (std::vector<std::string>{"insert pre", "insert pre"}));
  // Resets by hand what clear_assignments does after a successful insert: the value and the flag.
  a_.note.value().clear_assignment();
  a_.set_values_pending(false);
}

TEST_F(table_edit_test, InsertOrIgnore) {
  unique_transaction tr(db_);
  // The key is set explicitly, since this form has no key column to skip.
  a_.id.set(7);
  a_.name.set("first");
  EXPECT_EQ(a_.insert_or_ignore(), 1);
  EXPECT_TRUE(log_.contains(
      "EXEC INSERT OR IGNORE INTO main.autos (id,name,n,note) VALUES (7,'first',5,NULL)"));
  a_.id.set(7);
  a_.name.set("again");
  // Key 7 is taken, so the row is ignored: the count is 0 and no post hook runs, yet the
  // assignments are gone.
  EXPECT_EQ(a_.insert_or_ignore(), 0);
  EXPECT_FALSE(a_.values_pending());
  EXPECT_EQ(a_.has_values(), 0u);
  EXPECT_EQ(a_.calls, (std::vector<std::string>{"insert pre", "insert post 7", "insert pre"}));
  tr.commit();
  EXPECT_EQ(rows("SELECT id, name FROM autos"), "7|first\n");
}

TEST_F(table_edit_test, InsertWhere) {
  unique_transaction tr(db_);
  // The cast makes set take the column as an expression, to be read from each source row.
  a_.id.set(static_cast<const detail::expression&>(t_.id));
  a_.name.set(static_cast<const detail::expression&>(t_.name));
  a_.note.set("copied");
  // Of the x values 10, NULL and 12, two are greater than 5; the NULL row does not qualify.
  EXPECT_EQ(a_.insertWhere(greater(t_.x, 5)), 2);
  EXPECT_TRUE(log_.contains("EXEC INSERT OR IGNORE INTO main.autos (id,name,n,note) SELECT " + ta_ +
                            ".id," + ta_ + ".name,5,'copied' FROM main.things " + ta_ + " WHERE " +
                            ta_ + ".x > 5;"));
  // One call of each hook covers both rows, and the rowid passed is that of the last.
  EXPECT_EQ(a_.calls, (std::vector<std::string>{"insert pre where", "insert post where 3"}));
  EXPECT_EQ(rows("SELECT id, name, note FROM autos ORDER BY id"), "1|b|copied\n3|c|copied\n");

  // A second object for the same database table still counts as a different source, because
  // scan_insert compares the objects.
  testing::things other(db_);
  a_.id.set(static_cast<const detail::expression&>(t_.id));
  a_.name.set(static_cast<const detail::expression&>(t_.name));
  // id and name have already made t_ the source when the scan reaches n.
  a_.n.set(static_cast<const detail::expression&>(other.x));
  expect_error<std::logic_error>([&] { a_.insertWhere(sql_true); }, "expression from wrong table");
  a_.n.value().clear_assignment();
  // Plain values replace the two remaining expressions, which leaves insertWhere without a source.
  a_.id.set(5);
  a_.name.set("plain");
  expect_error([&] { a_.insertWhere(sql_true); }, "insertWhere called with no expression set");
  a_.id.value().clear_assignment();
  a_.name.value().clear_assignment();
  a_.set_values_pending(false);
  tr.commit();
}

TEST_F(table_edit_test, Update) {
  unique_transaction tr(db_);
  t_.x.set(5);
  t_.y.set(t_.y + 1);
  EXPECT_EQ(t_.has_values(), 2u);
  // Only row 1 has z 30. Its y goes from 20 to 21, which the hidden update further down relies on.
  EXPECT_EQ(t_.update(t_.z == 30), 1);
  // The compiled text has "?" and full column names, the logged one literals and bare names in its
  // condition.
  EXPECT_TRUE(
      log_.contains("compiling: UPDATE main.things SET x=?, y=main.things.y + 1 WHERE "
                    "main.things.z = ?;"));
  EXPECT_TRUE(log_.contains("EXEC UPDATE main.things SET x=5, y=main.things.y + 1 WHERE z = 30"));
  EXPECT_EQ(t_.has_values(), 0u);
  EXPECT_FALSE(t_.values_pending());

  // sql_true writes no WHERE and changes every row; hide shows "?".
  t_.name.set("all");
  EXPECT_EQ(t_.update(sql_true, true), 3);
  EXPECT_TRUE(log_.contains("EXEC UPDATE main.things SET name=?"));
  t_.hidden.set(false);
  // Row 1 is the only one with y 21, so only its hidden value changes to 0.
  EXPECT_EQ(t_.update_column(t_.y, 21), 1);

  t_.id.set(9);
  expect_error([&] { t_.update(sql_true); }, "attempt to update CONST column 'id'");
  t_.id.value().clear_assignment();
  t_.set_values_pending(false);

  // The current row, by key.
  ASSERT_EQ(t_.select(t_.id == 3), 1u);
  t_.z.set(33);
  EXPECT_EQ(t_.update_unless_key_set(), 1);
  EXPECT_TRUE(log_.contains("EXEC UPDATE main.things SET z=33 WHERE id = 3"));
  // Even the same key is refused once it is assigned.
  t_.id.set(3);
  expect_error([&] { t_.update_unless_key_set(); }, "cannot update with primary key set");
  t_.id.value().clear_assignment();
  t_.set_values_pending(false);
  tr.commit();
  EXPECT_EQ(rows("SELECT id, x, y, z, hidden, name FROM things ORDER BY id"),
            "1|5|21|30|0|all\n2||20|31|0|all\n3|12|22|33|1|all\n");
}

// Updates that differ only in the integers of their condition share one pooled statement,
// which stays correct across transactions and after the schema changes under it.
TEST_F(table_edit_test, UpdateReusesStatementForIntegerConditions) {
  // Both the id and z are bound, so the text is identical in each call. The test for NULL adds a
  // part that holds no integer.
  const auto set_z = [&](std::int32_t id, std::int32_t z) {
    t_.z.set(z);
    return t_.update(t_.id == id && is_not_null(t_.y));
  };
  {
    unique_transaction tr(db_);
    EXPECT_EQ(set_z(1, 100), 1);
    const std::set<sqlite3_stmt*> before = prepared_statements(db_);
    EXPECT_EQ(set_z(2, 200), 1);
    // A key that matches nothing still uses the same statement and is no error.
    EXPECT_EQ(set_z(99, 900), 0);
    EXPECT_EQ(prepared_statements(db_), before);
    EXPECT_TRUE(log_.contains("EXEC UPDATE main.things SET z=200 WHERE id = 2 AND y IS NOT NULL"));
    // Rolled back: nothing of it stays.
  }
  // The seeded z values are back, row 3's NULL included.
  EXPECT_EQ(rows("SELECT id, z FROM things ORDER BY id"), "1|30\n2|31\n3|\n");

  {
    unique_transaction tr(db_);
    // Changes the schema after the statement was first compiled. The update that follows has to
    // work with the added column and index.
    tr.read_handle()->exec("ALTER TABLE things ADD COLUMN extra INTEGER DEFAULT 7;");
    tr.read_handle()->exec("CREATE INDEX things_z ON things(z);");
    EXPECT_EQ(set_z(3, 300), 1);
    tr.commit();
  }
  {
    unique_transaction tr(db_);
    EXPECT_EQ(set_z(1, 101), 1);
    // Drops the index between two updates of one transaction, so the second must not depend on a
    // plan that used it.
    tr.read_handle()->exec("DROP INDEX things_z;");
    // A negative integer takes the same path through the bound condition.
    EXPECT_EQ(set_z(-5, 5), 0);
    EXPECT_EQ(set_z(2, 201), 1);
    tr.commit();
  }
  EXPECT_EQ(rows("SELECT id, z, extra FROM things ORDER BY id"), "1|101|7\n2|201|7\n3|300|7\n");
}

TEST_F(table_edit_test, OwnConditionAndHooks) {
  autos live(db_);
  // From here on live works only on rows without a note, whatever condition a call passes.
  live.add_own_condition(is_null(live.note));
  unique_transaction tr(db_);
  // Row 2 has a note and lies outside the own condition. n is omitted, so the column default 5
  // fills it.
  tr.read_handle()->exec(
      "INSERT INTO autos(id, name, note) VALUES (1, 'a', NULL), (2, 'b', 'gone'), (3, 'c', "
      "NULL);");
  live.n.set(8);
  EXPECT_EQ(live.update(sql_true), 2);
  EXPECT_TRUE(log_.contains("EXEC UPDATE main.autos SET n=8 WHERE note IS NULL"));
  // Row 2 is named but has a note, so one row goes. The parentheses around the OR keep it from
  // escaping the own condition.
  EXPECT_EQ(live.deleteWhere(live.id == 1 || live.id == 2), 1);
  EXPECT_TRUE(log_.contains(
      "EXEC DELETE FROM main.autos WHERE main.autos.note IS NULL AND (main.autos.id = 1 OR "
      "main.autos.id = 2);"));
  const std::string own = live.alias() + ".note IS NULL";
  EXPECT_EQ(live.calls, (std::vector<std::string>{"update pre " + own, "update post " + own,
                                                  "delete pre " + own + " AND (" + live.alias() +
                                                      ".id = 1 OR " + live.alias() + ".id = 2)",
                                                  "delete post " + own + " AND (" + live.alias() +
                                                      ".id = 1 OR " + live.alias() + ".id = 2)"}));
  // A delete that removes nothing calls no post hook.
  live.calls.clear();
  // Row 2 exists, yet the own condition hides it; only the pre hook is recorded.
  EXPECT_EQ(live.deleteWhere(live.id == 2), 0);
  EXPECT_EQ(live.calls.size(), 1u);
  tr.commit();
  EXPECT_EQ(rows("SELECT id, n, note FROM autos ORDER BY id"), "2|5|gone\n3|8|\n");
}

TEST_F(table_edit_test, DeleteWhere) {
  std::set<std::string> modified;
  // Receives the names of the modified tables at commit, which shows that a delete marks its
  // table.
  db_.add_commit_listener([&](const db_sqlite&, const std::set<std::string>& tables) {
    modified = tables;
    return true;
  });
  expect_error([&] { t_.deleteWhere(sql_true); },
               "attempt to modify database without unique_transaction");
  unique_transaction tr(db_);
  t_.x.set(1);
  // Inside a transaction now, so what stops the delete is the pending value alone.
  expect_error([&] { t_.deleteWhere(sql_true); },
               "no insert or update following the setting of values");
  t_.x.value().clear_assignment();
  t_.set_values_pending(false);
  EXPECT_EQ(t_.deleteWhere(t_.x == 10), 1);
  EXPECT_TRUE(log_.contains("EXEC DELETE FROM main.things WHERE main.things.x = 10;"));
  // The condition is always true and there is no own one, so the statement has no WHERE and
  // removes the two rows left.
  EXPECT_EQ(t_.deleteWhere(sql_true), 2);
  EXPECT_TRUE(log_.contains("EXEC DELETE FROM main.things;"));
  tr.commit();
  // Two deletes from one table give one name, as the names are kept in a set.
  EXPECT_EQ(modified, (std::set<std::string>{"main.things"}));
  // A table that the table map does not know is logged; the delete and the commit still succeed.
  EXPECT_TRUE(log_.contains("table main.things not in table map"));
}

}  // namespace
}  // namespace table_edit_test
}  // namespace dba
