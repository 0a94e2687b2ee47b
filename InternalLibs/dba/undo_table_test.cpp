/*
 * Runs the cycle of mark, restore and purge against a database file. The notes table writes its
 * hook and purge function calls into calls_, so a test can compare their order and arguments.
 * stored() reads the file from outside and shows marked rows too, while visible() counts through
 * the table and leaves them out. A typical test marks rows with delete_committed, then undeletes
 * or resets the returned set and checks these views. The fixture starts with rows 1 to 5, all
 * live.
 */
#include "dba/undo_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

using testing::expect_error;
using ids = undo_table::row_ids;

// An undo table whose hooks and purge functions record what they receive.
struct notes : undo_table {
  explicit notes(const db_sqlite& db, std::vector<std::string>& calls)
      : undo_table("main.notes", db, "_df"), calls(calls) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }

  column<std::int64_t, NOT_NULL | CONST> id{*this, "id"};
  column<std::string> text{*this, "text"};

  static std::string join(const ids& rows) {
    std::string s;
    for (auto id : rows) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
  }
  void deletePreHook(const sql_boolean& c) override {
    calls.push_back("delete pre " + detail::text_for(c, this, ""));
  }
  void deletePostHook(const sql_boolean& c) override {
    calls.push_back("delete post " + detail::text_for(c, this, ""));
  }
  void undeletePreHook(const ids& rows) override { calls.push_back("undelete pre " + join(rows)); }
  void undeletePostHook(const ids& rows) override {
    calls.push_back("undelete post " + join(rows));
  }
  void deletedCountHook(std::int32_t n) override { calls.push_back("count " + std::to_string(n)); }
  purge_pre_function purgePreHookFunction() override {
    calls.push_back("ask purge pre");
    // Captures the vector the member refers to, not the table object, so the function stays usable
    // after the table is gone. The same holds for the count function below.
    return [&calls = calls](const ids& rows) { calls.push_back("purge pre " + join(rows)); };
  }
  purged_count_function purgedCountFunction() override {
    calls.push_back("ask purged count");
    return [&calls = calls](const db_sqlite&, std::int64_t n) {
      calls.push_back("purged " + std::to_string(n));
    };
  }

  std::vector<std::string>& calls;
};

class undo_table_test : public testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    file_ = path("library.db");
    db_ = db_sqlite::open(file_);
    t_ = std::make_unique<notes>(db_, calls_);
    unique_transaction tr(db_);
    t_->create_table();
    for (int i = 1; i <= 5; ++i) {
      t_->id.set(i);
      t_->text.set("n" + std::to_string(i));
      t_->insert();
    }
    tr.commit();
    calls_.clear();
  }

  // Commits before returning, so a test that later resets the set outside a level sees the purge
  // run at once.
  undo_table::row_ids_ptr delete_committed(const sql_boolean& where) {
    unique_transaction tr(db_);
    auto rows = t_->delete_rows(where);
    tr.commit();
    return rows;
  }
  // What another reader sees: "id:_df" of every row.
  std::string stored() {
    // A live row prints as "2:-" and a marked one as "1:1"; a purged row is missing from the list.
    return testing::run_sqlite3(file_, "SELECT group_concat(id||':'||ifnull(_df,'-')) FROM notes");
  }
  std::uint32_t visible() { return t_->count(select_set(*t_), sql_boolean::constant(true)); }

  std::string file_;
  db_sqlite db_;
  std::vector<std::string> calls_;
  // Declared last and so destroyed first, while the vector it refers to still exists.
  std::unique_ptr<notes> t_;
};

TEST_F(undo_table_test, the_flag_column_comes_first_and_is_not_selected) {
  EXPECT_EQ(
      t_->create_table_sql(),
      "CREATE TABLE main.notes(\n\t_df\tINTEGER,\n\tid\tINTEGER PRIMARY KEY,\n\ttext\tTEXT);\n");
  // The condition passed in is constant true, so the "_df IS NULL" in the text comes from the
  // table's own condition alone.
  EXPECT_EQ(detail::text_for(t_->select_sql(sql_boolean::constant(true),
                                            sql_boolean::constant(true), select_set(*t_), {}, {})),
            "SELECT " + t_->alias() + ".id, " + t_->alias() + ".text FROM main.notes " +
                t_->alias() + " WHERE " + t_->alias() + "._df IS NULL");
  EXPECT_EQ(stored(), "1:-,2:-,3:-,4:-,5:-\n");
}

TEST_F(undo_table_test, delete_marks_hides_and_release_purges) {
  // Of rows 1 to 5 the first part matches 4 and 5 and the second matches 1.
  auto rows = delete_committed(greater(t_->id, 3) || t_->id == 1);
  EXPECT_EQ(*rows, (ids{1, 4, 5}));
  // The parentheses matter: without them the flag test would bind to "id > 3" only and row 1 could
  // be marked again. The purge functions are asked for before the rows are selected, and the count
  // comes before the post hook.
  EXPECT_EQ(calls_, (std::vector<std::string>{"delete pre _df IS NULL AND (id > 3 OR id = 1)",
                                              "ask purged count", "ask purge pre", "count 3",
                                              "delete post _df IS NULL AND (id > 3 OR id = 1)"}));
  EXPECT_EQ(stored(), "1:1,2:-,3:-,4:1,5:1\n");
  EXPECT_EQ(visible(), 2u);

  // Deleting again selects nothing: the own condition hides the marked rows.
  calls_.clear();
  auto again = delete_committed(greater(t_->id, 3));
  EXPECT_TRUE(again->empty());
  // The purge functions are requested before the select, so they appear even though nothing
  // matched; the count and post hooks are skipped.
  EXPECT_EQ(calls_, (std::vector<std::string>{"delete pre _df IS NULL AND id > 3",
                                              "ask purged count", "ask purge pre"}));
  again.reset();

  calls_.clear();
  testing::log_capture log(applog::INFO);
  rows.reset();
  // The pre function gets the ids while the rows still exist; the count then gets minus the three
  // rows deleted.
  EXPECT_EQ(calls_, (std::vector<std::string>{"purge pre 1,4,5", "purged -3"}));
  EXPECT_TRUE(
      log.contains("DB: DELETE FROM main.notes WHERE _ROWID_ IN (1,4,5) AND _df IS NOT NULL"));
  EXPECT_TRUE(log.contains("DB: 3 rows affected"));
  EXPECT_EQ(stored(), "2:-,3:-\n");
}

TEST_F(undo_table_test, undelete_restores_and_empties_the_set_after_commit) {
  auto rows = delete_committed(t_->id == 2 || t_->id == 3);
  calls_.clear();
  {
    unique_transaction tr(db_);
    t_->undelete_rows(rows);
    EXPECT_EQ(rows->size(), 2u);  // emptied only by the commit
    tr.commit();
  }
  EXPECT_TRUE(rows->empty());
  // The post hook still sees both ids because the set is emptied after the commit, not by
  // undelete_rows itself.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"undelete pre 2,3", "count -2", "undelete post 2,3"}));
  EXPECT_EQ(visible(), 5u);
  calls_.clear();
  rows.reset();
  // The set is empty by now, so its deleter returns before it starts a purge.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(stored(), "1:-,2:-,3:-,4:-,5:-\n");

  // An empty or absent set calls nothing.
  unique_transaction tr(db_);
  t_->undelete_rows(nullptr);
  t_->undelete_rows(std::make_shared<const ids>());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(undo_table_test, a_rolled_back_undelete_keeps_the_set_and_its_purge) {
  auto rows = delete_committed(t_->id == 2);
  {
    unique_transaction tr(db_);
    t_->undelete_rows(rows);
  }  // rolled back
  // The clearing was registered for after a commit, which never came.
  EXPECT_EQ(*rows, (ids{2}));
  EXPECT_EQ(stored(), "1:-,2:1,3:-,4:-,5:-\n");
  // Row 2 carries its mark again after the rollback, so the release still removes it.
  rows.reset();
  EXPECT_EQ(stored(), "1:-,3:-,4:-,5:-\n");
}

TEST_F(undo_table_test, a_release_inside_a_level_purges_once_the_level_has_ended) {
  auto rows = delete_committed(t_->id == 4);
  const std::string marked = "delete post _df IS NULL AND id = 4";
  {
    shared_transaction tr(db_);
    rows.reset();
    // The last recorded call is still that of the delete, so the reset has not purged anything
    // yet.
    EXPECT_EQ(calls_.back(), marked);
  }
  // Leaving the scope ended the SHARED level, and the waiting purge ran then.
  EXPECT_EQ(calls_.back(), "purged -1");

  rows = delete_committed(t_->id == 5);
  {
    unique_transaction tr(db_);
    // The purge opens a UNIQUE level of its own, so it also has to wait when the current level is
    // UNIQUE.
    rows.reset();
    EXPECT_EQ(calls_.back(), "delete post _df IS NULL AND id = 5");
    tr.commit();
  }
  EXPECT_EQ(calls_.back(), "purged -1");
  EXPECT_EQ(stored(), "1:-,2:-,3:-\n");
}

// A long set of rows is prepared as one JSON list; the log still shows every id, and the rows
// marked, restored and purged are the same as with the literal list.
TEST_F(undo_table_test, long_sets_log_their_ids_and_mark_restore_and_purge_the_same_rows) {
  {
    unique_transaction tr(db_);
    for (int i = 6; i <= 300; ++i) {
      t_->id.set(i);
      t_->insert();
    }
    tr.commit();
  }
  ids wanted;
  for (std::int64_t i = 3; i <= 400; i += 2) wanted.insert(i);  // 149 rows, 51 ids of none
  ids live;
  // The odd ids from 3 to 299, (299 - 3) / 2 + 1 = 149 of them, are the wanted ids that have a
  // row.
  for (std::int64_t i = 3; i <= 300; i += 2) live.insert(i);
  std::string listed;  // "3,5,7,...,399"
  for (const std::int64_t i : wanted) listed += (listed.empty() ? "" : ",") + std::to_string(i);

  testing::log_capture log(applog::INFO);
  auto rows = delete_committed(in_id_set(t_->id, wanted));
  EXPECT_EQ(*rows, live);
  // The log names every wanted id, also those without a row, because it shows the condition and
  // not the rows found.
  EXPECT_TRUE(log.contains("EXEC UPDATE main.notes SET _df=1 WHERE _df IS NULL AND id IN (" +
                           listed + ");"));
  EXPECT_TRUE(log.contains("149 rows affected"));
  EXPECT_EQ(visible(), 300u - 149u);

  const std::string marked = notes::join(live);
  {
    unique_transaction tr(db_);
    t_->undelete_rows(rows);
    tr.commit();
  }
  // The restore works from the set, so its list holds just the ids that were marked, unlike the
  // list in the delete's condition.
  EXPECT_TRUE(log.contains("EXEC UPDATE main.notes SET _df=NULL WHERE _ROWID_ IN (" + marked +
                           ") AND _df IS NOT NULL;"));
  EXPECT_EQ(visible(), 300u);

  // The committed undelete emptied the first set, so a new delete is needed to have something to
  // purge. Assigning over the old set releases it without effect.
  rows = delete_committed(in_id_set(t_->id, wanted));
  calls_.clear();
  rows.reset();
  EXPECT_EQ(calls_, (std::vector<std::string>{"purge pre " + marked, "purged -149"}));
  EXPECT_TRUE(log.contains("DB: SELECT _ROWID_ FROM main.notes WHERE _ROWID_ IN (" + marked +
                           ") AND _df IS NOT NULL"));
  EXPECT_TRUE(log.contains("DB: DELETE FROM main.notes WHERE _ROWID_ IN (" + marked +
                           ") AND _df IS NOT NULL"));
  EXPECT_EQ(visible(), 300u - 149u);
  // visible() gives 151 for marked and for purged rows alike; counting in the file shows that the
  // 149 rows are really gone.
  EXPECT_EQ(testing::run_sqlite3(file_, "SELECT count(*) FROM notes"), "151\n");
}

TEST_F(undo_table_test, counts_that_disagree_are_logged) {
  auto rows = delete_committed(less(t_->id, 3));
  unique_transaction tr(db_);
  // Clears the mark of row 1 behind the set's back, so the undelete of ids 1 and 2 finds only row
  // 2 still marked.
  t_->exec("UPDATE main.notes SET _df=NULL WHERE id=1;");
  testing::log_capture log(applog::WARNING);
  t_->undelete_rows(rows);
  EXPECT_TRUE(log.contains("undelete of 2 rows only affected 1 rows"));
}

// Rows a purge of all marked rows took before the set's release are no fault; rows that went
// another way are, also when a purge of all was rolled back.
TEST_F(undo_table_test, a_purge_of_rows_removed_meanwhile_warns_unless_all_were_purged) {
  const std::string line = "DB: delete of 2 rows only affected 0 rows";
  const struct {
    const char* what;
    bool purge_all, commit, warned;
  } cases[] = {{"purged with all marked rows", true, true, false},
               {"removed by hand", false, true, true},
               {"purge of all rolled back, removed by hand", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = delete_committed(t_->id == 1 || t_->id == 2);
    {
      unique_transaction tr(db_);
      if (c.purge_all) {
        EXPECT_EQ(t_->deleteWhere_not_null(), 2);
      }
      if (c.commit) tr.commit();
    }
    // Where the purge of all was rolled back or never ran, rows 1 and 2 are still in the table and
    // are removed here by plain SQL.
    if (!c.commit || !c.purge_all) {
      unique_transaction tr(db_);
      t_->exec("DELETE FROM main.notes WHERE id < 3;");
      tr.commit();
    }
    testing::log_capture warnings(applog::WARNING), info(applog::INFO);
    rows.reset();
    EXPECT_EQ(warnings.contains(line), c.warned);
    EXPECT_TRUE(info.contains(line));
    // The pre function runs even when no row is left and gets an empty set. The count function is
    // not called, since nothing was deleted.
    EXPECT_EQ(calls_.back(), "purge pre ");
    // Puts rows 1 and 2 back as live rows, so that the next case can delete them again.
    unique_transaction tr(db_);
    t_->exec("INSERT INTO main.notes(id) VALUES (1),(2);");
    tr.commit();
  }
}

TEST_F(undo_table_test, a_refused_purge_is_logged_and_leaves_the_rows_marked) {
  auto rows = delete_committed(t_->id == 1);
  // The purge is expected to fail while this object is held.
  auto snoop = detail::snoop_handler::create();
  testing::log_capture log(applog::WARNING);
  // The failure must not leave the set's deleter as an exception; it ends in the log.
  rows.reset();
  EXPECT_TRUE(log.contains("DB: exception during cleanup: "));
  snoop.reset();
  // Row 1 keeps its mark, but the ids went with the set, so from now on deleteWhere_not_null is
  // what can remove the row.
  EXPECT_EQ(stored(), "1:1,2:-,3:-,4:-,5:-\n");
}

TEST_F(undo_table_test, edits_need_a_unique_level_and_no_pending_values) {
  expect_error([&] { t_->delete_rows(t_->id == 1); },
               "attempt to modify database without unique_transaction");
  // A set made this way has the ordinary deleter, so dropping it purges nothing.
  expect_error([&] { t_->undelete_rows(std::make_shared<const ids>(ids{1})); },
               "attempt to modify database without unique_transaction");
  unique_transaction tr(db_);
  // Setting a value without an insert or update leaves the table with values pending, which both
  // methods refuse even inside a UNIQUE level.
  t_->text.set("x");
  expect_error([&] { t_->delete_rows(t_->id == 1); },
               "no insert or update following the setting of values");
  expect_error([&] { t_->undelete_rows(std::make_shared<const ids>(ids{1})); },
               "no insert or update following the setting of values");
  // Withdraws the assignment and the pending state, so that neither is left on the table when the
  // level ends.
  t_->text.value().clear_assignment();
  t_->set_values_pending(false);
}

}  // namespace
}  // namespace dba
