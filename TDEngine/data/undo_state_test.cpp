/*
 * Tests undo records against SQLite files. The undo functions write numbers into table t, and
 * `rows` reads the file by its path rather than through `db_`, so the checks see committed data.
 * Handles come from records or are built by hand; the latter rely on the state's counter, which
 * gives out 1, 2, 3 and so on in the order things are first added.
 */
#include "TDEngine/data/undo_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

using dba::testing::expect_error;

void exec(const dba::db_sqlite& db, const std::string& sql) {
  dba::unique_transaction tr(db);
  tr.read_handle()->exec(sql);
  tr.commit();
}

// Undo functions: write their argument, or each held id, into t.
void insert_arg(const dba::db_sqlite& db, const json::value& args) {
  // Under `apply` this transaction is nested in the outer one, so its commit lasts only if the
  // whole undo commits. The retry test depends on that.
  dba::unique_transaction tr(db);
  tr.read_handle()->exec("INSERT INTO t VALUES(" + std::to_string(args.get_integer()) + ")");
  tr.commit();
}
void insert_held(const dba::db_sqlite& db, const undo_state::held_value& ids) {
  // A set iterates in ascending order, which fixes the order of the rows the tests expect.
  for (const std::int64_t id : *ids) insert_arg(db, id);
}
// Gives `undo_fn_ret` a result to pass on. `apply` drops that result, so the 1 in the set never
// reaches t.
undo_state::held_value returns_ids(const dba::db_sqlite& db, const json::value& args) {
  insert_arg(db, args);
  return std::make_shared<const std::set<std::int64_t>>(std::set<std::int64_t>{1});
}

class undo_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    db_ = dba::db_sqlite::open(path("a.db"));
    exec(db_, "CREATE TABLE t(a)");
  }
  // On an empty table group_concat gives NULL, printed as an empty line, so "\n" in the tests
  // means no rows.
  std::string rows() const {
    return dba::testing::run_sqlite3(path("a.db"), "SELECT group_concat(a) FROM t");
  }
  static undo_state::held_value ids(std::set<std::int64_t> s) {
    return std::make_shared<const std::set<std::int64_t>>(std::move(s));
  }

  dba::db_sqlite db_;
  undo_state state_;
};

TEST_F(undo_test, applies_operations_in_order_and_held_values_once) {
  undo_state::record r(state_);
  r.add_fn(db_, 1, &insert_arg);
  r.add_ret(db_, ids({2, 3}), &insert_held);
  r.add_void(db_, 4, std::make_shared<undo_state::undo_fn_ret>(&returns_ids));
  // The handle is db 1 with ops [[2,1],[3,4],[5,4]]. The 4 in the second operation is the id of
  // the held set; the 4 in the third is the number to insert.
  const json::value handle = r.to_json();
  EXPECT_EQ(handle["db"], json::value(1));
  EXPECT_EQ(handle["ops"].get_array().size(), 3u);
  state_.apply(handle);
  EXPECT_EQ(rows(), "1,2,3,4\n");
  // The second time the held value is gone: nothing at all is applied.
  expect_error<std::invalid_argument>([&] { state_.apply(handle); }, "invalid undo operation");
  // The first operation inserts another 1 before the missing value stops the run, so unchanged
  // rows prove the rollback.
  EXPECT_EQ(rows(), "1,2,3,4\n");
}

TEST_F(undo_test, a_failed_apply_keeps_its_values_for_a_retry) {
  bool fail_now = true;
  // The lambda below must convert to a plain function pointer, so it cannot capture; a static
  // pointer lets it reach the local flag.
  static bool* failing;
  failing = &fail_now;
  undo_state::record r(state_);
  // Recorded before the failing function, so 5 is already inserted and its value already used when
  // the exception comes. The empty table and the successful retry then check both the rollback and
  // the kept value.
  r.add_ret(db_, ids({5}), &insert_held);
  r.add_fn(db_, json::value(), [](const dba::db_sqlite&, const json::value&) {
    if (*failing) throw std::runtime_error("undo failed");
  });
  expect_error<std::runtime_error>([&] { state_.apply(r.to_json()); }, "undo failed");
  EXPECT_EQ(rows(), "\n");
  fail_now = false;
  state_.apply(r.to_json());
  EXPECT_EQ(rows(), "5\n");
}

TEST_F(undo_test, identifiers_name_one_thing_each) {
  undo_state::record r(state_);
  const auto fn = std::make_shared<undo_state::undo_fn_void>(&insert_arg);
  r.add_void(db_, 1, fn);                                                       // db 1, fn 2
  r.add_void(db_, 2, fn);                                                       // fn 2 again
  r.add_void(db_, 3, std::make_shared<undo_state::undo_fn_void>(&insert_arg));  // fn 3
  r.add_ret(db_, ids({1}), &insert_held);                                       // plain 4, value 5
  r.add_ret(db_, ids({2}), &insert_held);                                       // plain 4, value 6
  // The shared holder keeps id 2, while a second holder around the same function gets 3: holders
  // are told apart by address. Functions given to `add_ret` are told apart by the function itself,
  // hence 4 twice.
  EXPECT_EQ(json::value(r.to_json()["ops"]),
            json::value(json::array_type{json::array_type{2, 1}, json::array_type{2, 2},
                                         json::array_type{3, 3}, json::array_type{4, 5},
                                         json::array_type{4, 6}}));

  dba::db_sqlite other = dba::db_sqlite::open(path("b.db"));
  expect_error<std::logic_error>([&] { r.add_fn(other, 1, &insert_arg); },
                                 "cannot mix operations from different databases");
  // The database is checked before anything is appended, so the refused add leaves the record at
  // its five operations.
  EXPECT_EQ(r.to_json()["ops"].get_array().size(), 5u);
}

TEST_F(undo_test, malformed_or_foreign_handles_fail_and_change_nothing) {
  undo_state::record r(state_);
  r.add_ret(db_, ids({7}), &insert_held);  // db 1, plain 2, value 3
  dba::db_sqlite other = dba::db_sqlite::open(path("b.db"));
  exec(other, "CREATE TABLE t(a)");
  undo_state::record on_other(state_);
  on_other.add_ret(other, ids({8}), &insert_held);  // db 4, plain 2, value 5

  const auto handle = [](json::value db, json::value ops) {
    json::value h = json::value::make_object();
    h["db"] = std::move(db);
    h["ops"] = std::move(ops);
    return h;
  };
  using json::array_type;
  struct bad_case {
    const char* name;
    json::value handle;
    const char* error;
  };
  // Each handle departs in one point from the valid one, db 1 with [[2,3]]. Function 2 serves both
  // databases, so in the last case only the database stored with value 5 gives the mismatch away.
  const bad_case cases[] = {
      {"unknown db", handle(99, array_type{array_type{2, 3}}), "invalid undo record"},
      {"short op", handle(1, array_type{array_type{2}}), "invalid undo operation"},
      {"unknown function", handle(1, array_type{array_type{77, 3}}), "invalid undo operation"},
      {"unknown value", handle(1, array_type{array_type{2, 77}}), "invalid undo operation"},
      {"value named twice", handle(1, array_type{array_type{2, 3}, array_type{2, 3}}),
       "invalid undo operation"},
      {"value of another db", handle(1, array_type{array_type{2, 5}}), "invalid undo operation"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error<std::invalid_argument>([&] { state_.apply(c.handle); }, c.error);
  }
  // The repeated value had inserted 7 once before its second use was refused; that row must be
  // gone too.
  EXPECT_EQ(rows(), "\n");
  EXPECT_THROW(state_.apply(json::value(1)), json::bad_get);
  EXPECT_THROW(state_.apply(handle(json::value(), array_type{})), json::bad_get);
  // The function id is read as an integer before any lookup, so text there is a malformed handle
  // and not an unknown function.
  EXPECT_THROW(state_.apply(handle(1, array_type{array_type{"x", 3}})), json::bad_get);
  state_.apply(handle(99, array_type{}));  // nothing to do, whatever the db

  // Another conversation knows none of it.
  undo_state other_state;
  expect_error<std::invalid_argument>([&] { other_state.apply(r.to_json()); },
                                      "invalid undo record");
  // Value 3 is still held after all the failed attempts above, so the real handle works.
  state_.apply(r.to_json());
  EXPECT_EQ(rows(), "7\n");

  // Once every holder let go of the connection.
  undo_state::record late(state_);
  late.add_fn(other, 1, &insert_arg);
  // Drops the last owner of the connection: the state has only a weak pointer and the record only
  // a number.
  other = dba::db_sqlite();
  expect_error<dba::logic_error>([&] { state_.apply(late.to_json()); }, "database closed");
}

// Edits on two threads add to records while a third thread applies one.
TEST_F(undo_test, edits_and_applies_run_side_by_side) {
  undo_state::record prepared(state_);
  for (int i = 0; i < 50; ++i) prepared.add_ret(db_, ids({1000 + i}), &insert_held);
  const json::value handle = prepared.to_json();
  auto edit = [&](int base) {
    for (int i = 0; i < 50; ++i) {
      // The transaction comes before the adds, the same order in which `apply` takes the database
      // and then the mutex. The reverse order could deadlock with the applying thread.
      dba::unique_transaction tr(db_);
      undo_state::record r(state_);
      r.add_fn(db_, base + i, &insert_arg);
      r.add_ret(db_, ids({base + i}), &insert_held);
      tr.commit();
    }
  };
  std::thread a(edit, 0), b(edit, 100);
  state_.apply(handle);
  a.join();
  b.join();
  // The editing threads only record and never write to t, so the 50 rows are the held ids 1000 to
  // 1049.
  EXPECT_EQ(dba::testing::run_sqlite3(path("a.db"), "SELECT count(*) FROM t"), "50\n");
}

}  // namespace
}  // namespace Data
