#include "dba/db_sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "applog/assert.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace {

using dba::testing::run_sqlite3;

class DbSqliteTest : public dba::testing::temp_dir_test {
 protected:
  static std::int64_t count_rows(const dba::db_sqlite& db, const std::string& table) {
    dba::shared_transaction tr(db, true);
    auto stmt = tr.read_handle()->prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(stmt.step());
    std::int64_t n = -1;
    stmt.column_int64(0, n);
    return n;
  }
  static void exec_unique(const dba::db_sqlite& db, const std::string& sql) {
    dba::unique_transaction tr(db);
    tr.read_handle()->exec(sql);
    tr.commit();
  }
};

TEST_F(DbSqliteTest, OpeningCreatesTheFileWithTwoConnections) {
  const std::string file = path("library.db");
  const auto db = dba::db_sqlite::open(file);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(db.log_prefix(), "DB[library.db]: ");
  EXPECT_EQ(dba::db_name_prefix("library.db"), "DB[library.db]: ");
  EXPECT_NE(db.read_db(), nullptr);
  EXPECT_NE(db.write_db()->get(), db.read_db()->get());
  EXPECT_FALSE(db.exclusive());
  EXPECT_EQ(db.get_user_version(), 0);
  EXPECT_EQ(db.pragma("recursive_triggers"), "1");  // the read connection answers here
  exec_unique(db, "CREATE TABLE t(a);");
  EXPECT_EQ(db.pragma("page_size"), "4096");
}

// The engine's files are SQLite's own: no layer of ours in between that a reader of the files, or
// another program in the same process, would have to know of.
TEST_F(DbSqliteTest, ConnectionsUseSqlitesDefaultFileLayer) {
  const auto db = dba::db_sqlite::open(path("library.db"));
  const sqlite3_vfs* const default_layer = sqlite3_vfs_find(nullptr);
  ASSERT_NE(default_layer, nullptr);
  EXPECT_STREQ(default_layer->zName, "unix");
  // Only the layers SQLite registers itself: its Unix variants and the in-memory one.
  for (const sqlite3_vfs* layer = default_layer; layer; layer = layer->pNext)
    EXPECT_TRUE(std::string_view(layer->zName).starts_with("unix") ||
                std::string_view(layer->zName) == "memdb")
        << layer->zName;
  EXPECT_EQ(sqlite3_vfs_find("dba_private"), nullptr);
  for (sqlite3* connection : {db.write_db()->get(), db.read_db()->get()}) {
    char* name = nullptr;
    ASSERT_EQ(sqlite3_file_control(connection, "main", SQLITE_FCNTL_VFSNAME, &name), SQLITE_OK);
    EXPECT_STREQ(name, "unix");
    sqlite3_free(name);
  }
}

TEST_F(DbSqliteTest, ExclusiveModeLocksOtherProcessesOut) {
  const std::string file = path("user.db");
  {
    const auto db = dba::db_sqlite::open(file);
    db.set_exclusive();
    EXPECT_TRUE(db.exclusive());
    exec_unique(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
    // Reads now run through the write connection, which holds the file.
    {
      dba::shared_transaction tr(db);
      EXPECT_EQ(tr.read_handle()->db(), db.write_db());
    }
    EXPECT_EQ(count_rows(db, "t"), 1);
    EXPECT_NE(run_sqlite3(file, "SELECT COUNT(*) FROM t;").find("database is locked"),
              std::string::npos);
  }
  EXPECT_EQ(run_sqlite3(file, "SELECT COUNT(*) FROM t;"), "1\n");
}

// A process killed in the middle of a transaction leaves a journal that the next opener rolls
// back.  In exclusive mode the writer then keeps the attached file locked, so nothing else of the
// connection may need to read it.
TEST_F(DbSqliteTest, AnExclusiveConnectionAttachesAFileACrashLeftAJournalIn) {
  namespace fs = std::filesystem;
  const std::string digest = "SELECT COUNT(*), hex(sha3_query('SELECT a FROM f ORDER BY rowid'));";
  fs::create_directories(path("crash"));
  std::string before;
  {
    const auto db = dba::db_sqlite::open(path("lib.db"));
    db.attach("faces", path("faces.db"));
    exec_unique(db,
                "CREATE TABLE faces.f(a);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO faces.f SELECT randomblob(1000) FROM n;");
    before = run_sqlite3(path("faces.db"), digest);
    dba::unique_transaction tr(db);
    // A cache of two pages spills the change into the file: the journal is needed to undo it.
    tr.read_handle()->exec("PRAGMA faces.cache_size = 2;");
    tr.read_handle()->exec("UPDATE faces.f SET a = randomblob(1000);");
    // The files as a kill at this moment leaves them.
    for (const char* name : {"lib.db", "faces.db", "faces.db-journal"})
      fs::copy_file(path(name), path(std::string("crash/") + name));
  }
  {
    // A journal that must be rolled back starts with its magic number.
    std::ifstream journal(path("crash/faces.db-journal"), std::ios::binary);
    std::string magic(8, '\0');
    journal.read(magic.data(), 8);
    ASSERT_EQ(magic, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7");
  }
  {
    const auto db = dba::db_sqlite::open(path("crash/lib.db"));
    db.set_exclusive();
    db.set_busy_timeout();
    db.attach("faces", path("crash/faces.db"));
    EXPECT_EQ(db.read_db(), nullptr);
    EXPECT_EQ(count_rows(db, "faces.f"), 300);
  }
  EXPECT_EQ(run_sqlite3(path("crash/faces.db"), digest), before);  // the change was undone
}

TEST_F(DbSqliteTest, InMemoryDatabaseHasOneExclusiveConnection) {
  const auto db = dba::db_sqlite::open_memory();
  EXPECT_EQ(db.log_prefix(), "DB[temp]: ");
  EXPECT_EQ(db.path(), "temp");
  EXPECT_TRUE(db.exclusive());
  EXPECT_EQ(db.read_db(), nullptr);
  exec_unique(db, "CREATE TABLE temp.background_calls(id);");
  EXPECT_TRUE(db.table_exists("temp", "background_calls"));
  EXPECT_EQ(count_rows(db, "temp.background_calls"), 0);
}

TEST_F(DbSqliteTest, NonExclusiveReadersJoinAnOpenWriteTransaction) {
  const auto db = dba::db_sqlite::open(path("a.db"));
  {
    dba::shared_transaction tr(db);
    EXPECT_EQ(tr.read_handle()->db(), db.read_db());
  }
  exec_unique(db, "CREATE TABLE t(a);");
  dba::upgrade_transaction writer(db);
  writer.read_handle()->exec("INSERT INTO t VALUES(1);");
  // Another thread's reader shares the writer's SQLite transaction and sees its change.
  std::int64_t seen = -1;
  std::thread([&] { seen = count_rows(db, "t"); }).join();
  EXPECT_EQ(seen, 1);
}

// A reader open when the database turns exclusive finishes on the read connection, and a reader
// of another thread joins it meanwhile; once it is gone the writer takes the file and every
// later read, from any thread, runs on the writer and sees its commits.
TEST_F(DbSqliteTest, ReadersOpenWhenTheDatabaseTurnsExclusiveFinishOnTheirConnection) {
  const auto db = dba::db_sqlite::open(path("lib.db"));
  exec_unique(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  std::promise<sqlite::db::db_ptr> opened;
  std::promise<void> release;
  std::thread reader([&, done = release.get_future()] {
    dba::shared_transaction tr(db);
    EXPECT_EQ(count_rows(db, "t"), 1);  // the file's shared lock is held from here on
    opened.set_value(tr.read_handle()->db());
    done.wait();
  });
  const sqlite::db::db_ptr reader_db = opened.get_future().get();
  EXPECT_EQ(reader_db, db.read_db());
  db.set_exclusive();
  EXPECT_TRUE(db.exclusive());
  std::async(std::launch::async, [&] {
    dba::shared_transaction tr(db);
    EXPECT_EQ(tr.read_handle()->db(), reader_db);
    EXPECT_EQ(count_rows(db, "t"), 1);
  }).get();
  release.set_value();
  reader.join();

  exec_unique(db, "INSERT INTO t VALUES(2);");
  std::async(std::launch::async, [&] {
    dba::shared_transaction tr(db);
    EXPECT_EQ(tr.read_handle()->db(), db.write_db());
    EXPECT_EQ(count_rows(db, "t"), 2);
  }).get();
}

// Callers keep what they read beside the count: it must move with every change a reader of the
// exclusive database could see, a rollback of what they saw included, and stay for the rest.
TEST_F(DbSqliteTest, TheChangeCountMovesWithWhatReadersSee) {
  const auto db = dba::db_sqlite::open(path("count.db"));
  db.set_exclusive();
  exec_unique(db, "CREATE TABLE t(a);");
  const auto source = dba::db_sqlite::open(path("source.db"));
  exec_unique(source, "CREATE TABLE t(a); INSERT INTO t VALUES(7);");
  // The count while a row that is undone afterwards was there.
  std::optional<std::uint64_t> seen;
  const auto insert_then = [&](dba::unique_transaction& tr) {
    tr.read_handle()->exec("INSERT INTO t VALUES(3);");
    seen = db.change_count();
  };
  struct {
    const char* what;
    std::function<void()> step;
    bool changes;
  } cases[] = {
      {"a read", [&] { count_rows(db, "t"); }, false},
      {"a committed insert", [&] { exec_unique(db, "INSERT INTO t VALUES(1);"); }, true},
      {"a commit that writes no row", [&] { exec_unique(db, "UPDATE t SET a = 2 WHERE a = 5;"); },
       false},
      {"an insert rolled back",
       [&] {
         dba::unique_transaction tr(db);
         insert_then(tr);
       },
       true},
      {"a nested level rolled back",
       [&] {
         dba::unique_transaction outer(db);
         {
           dba::unique_transaction inner(db);
           insert_then(inner);
         }
         outer.commit();
       },
       true},
      {"a copy of another database", [&] { db.backup_from(source); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen.reset();
    const std::uint64_t before = db.change_count();
    c.step();
    const std::uint64_t after = db.change_count();
    EXPECT_EQ(after != before, c.changes);
    EXPECT_GE(after, before);
    if (seen) {
      EXPECT_NE(after, *seen);
    }
    EXPECT_EQ(db.change_count(), after);
  }
  EXPECT_EQ(count_rows(db, "t"), 1);  // the copy's row
  // Beside a reader connection a reader may hold an older snapshot: no two counts agree.
  EXPECT_NE(source.change_count(), source.change_count());
}

TEST_F(DbSqliteTest, UserVersionNeedsAUniqueLevel) {
  const auto db = dba::db_sqlite::open(path("v.db"));
  try {
    db.set_user_version(3);
    FAIL();
  } catch (const dba::logic_error& e) {
    EXPECT_STREQ(e.what(), "must be in unique transaction");
  }
  {
    dba::unique_transaction tr(db);
    db.set_user_version(3);
    tr.commit();
  }
  EXPECT_EQ(db.get_user_version(), 3);
  EXPECT_FALSE(db.in_unique_transaction());
}

TEST_F(DbSqliteTest, NamesInSqlTextAreChecked) {
  const auto db = dba::db_sqlite::open(path("n.db"));
  exec_unique(db, "CREATE TABLE t(a);");
  EXPECT_TRUE(db.table_exists("main", "t"));
  EXPECT_FALSE(db.table_exists("main", "x"));
  // The table name is bound: a quote in it cannot change the statement.
  EXPECT_FALSE(db.table_exists("main", "t' OR '1'='1"));
  for (const char* bad : {"main; DROP TABLE t", "", "1x", "a-b", "a b"}) {
    EXPECT_THROW(db.table_exists(bad, "t"), dba::logic_error) << bad;
    EXPECT_THROW(db.attach(bad, path("x.db")), dba::logic_error);
  }
  EXPECT_THROW(db.pragma("user_version = 5"), dba::logic_error);
  EXPECT_THROW(db.analyze("t; DROP TABLE t"), dba::logic_error);
  EXPECT_EQ(db.master_table_name("temp"), "temp.sqlite_temp_master");
  EXPECT_EQ(db.master_table_name("faces"), "faces.sqlite_master");
}

TEST_F(DbSqliteTest, AttachesOnBothConnections) {
  auto db = dba::db_sqlite::open(path("lib.db"));
  db.attach("faces", path("it's faces.db"));  // the path is quoted as a literal
  exec_unique(db, "CREATE TABLE faces.f(a); INSERT INTO faces.f VALUES(1);");
  EXPECT_TRUE(db.table_exists("faces", "f"));
  EXPECT_TRUE(std::filesystem::exists(path("it's faces.db")));
  dba::shared_transaction tr(db);  // not exclusive: the read connection
  auto stmt = tr.read_handle()->prepare("SELECT COUNT(*) FROM faces.f");
  ASSERT_TRUE(stmt.step());
}

TEST_F(DbSqliteTest, MaintenanceStatements) {
  const auto db = dba::db_sqlite::open(path("m.db"));
  exec_unique(db, "CREATE TABLE t(a); CREATE INDEX t_a ON t(a); INSERT INTO t VALUES(1);");
  db.analyze("");
  db.analyze("main.t");
  EXPECT_TRUE(db.table_exists("main", "sqlite_stat1"));
  db.vacuum();
  {
    dba::upgrade_transaction tr(db);
    EXPECT_THROW(db.vacuum(), applog::assertion_failure);
  }
  // The idle ANALYZE of a library runs without a level of its own, beside a reader's.
  {
    dba::shared_transaction reader(db);
    std::thread([&] { db.analyze("t"); }).join();
  }
  EXPECT_FALSE(db.current_transaction());
  EXPECT_EQ(count_rows(db, "t"), 1);
}

TEST_F(DbSqliteTest, BusyFlagsAreRaisedByEveryPreparedStatement) {
  const auto db = dba::db_sqlite::open_memory();
  auto flag = db.busy_flag();
  auto dropped = db.busy_flag();
  dropped.reset();
  EXPECT_FALSE(*flag);
  count_rows(db, "sqlite_master");
  EXPECT_TRUE(*flag);
}

TEST_F(DbSqliteTest, InternalDataIsOnePerTypeAndSerialised) {
  const auto db = dba::db_sqlite::open_memory();
  EXPECT_THROW(db.internal_data(typeid(int)), dba::logic_error);
  {
    dba::upgrade_transaction tr(db);
    try {
      db.internal_data(typeid(int));
      FAIL();
    } catch (const dba::logic_error& e) {
      EXPECT_STREQ(e.what(), "must be in a shared or unique transaction");
    }
  }
  {
    dba::shared_transaction tr(db);
    auto data = db.internal_data(typeid(int));
    EXPECT_FALSE(data->object);
    data->object = std::make_shared<int>(42);
  }
  std::atomic<bool> first_released{false};
  std::atomic<bool> second_saw_release{false};
  dba::shared_transaction tr(db);
  auto held = db.internal_data(typeid(int));
  std::thread other([&] {
    dba::shared_transaction tr2(db);
    auto data = db.internal_data(typeid(int));  // waits for `held`
    second_saw_release = first_released.load();
    EXPECT_EQ(*std::static_pointer_cast<int>(data->object), 42);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give the other thread a chance
  first_released = true;
  held.reset();
  other.join();
  EXPECT_TRUE(second_saw_release);
}

TEST_F(DbSqliteTest, TransactionSafeFunctionsWaitForTheLockToDrop) {
  const auto db = dba::db_sqlite::open_memory();
  std::vector<std::string> calls;
  dba::call_transaction_safe(db, [&](const dba::db_sqlite& d) {
    calls.push_back(d.current_transaction() ? "in level" : "no level");
  });
  {
    dba::shared_transaction tr(db);
    dba::call_transaction_safe(db, [&](const dba::db_sqlite& d) {
      calls.push_back(d.current_transaction() ? "in level" : "after shared");
    });
    calls.push_back("shared ends");
  }
  {
    dba::upgrade_transaction up(db);
    {
      dba::unique_transaction tr(db);
      dba::call_transaction_safe(db, [&](const dba::db_sqlite& d) {
        calls.push_back(d.current_transaction() == nullptr ? "none" : "upgrade held");
      });
      tr.commit();
    }
    dba::call_transaction_safe(db, [&](const dba::db_sqlite&) { calls.push_back("at once"); });
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"no level", "shared ends", "after shared",
                                             "upgrade held", "at once"}));
  EXPECT_THROW(dba::call_transaction_safe(db, nullptr), std::bad_function_call);
}

}  // namespace
