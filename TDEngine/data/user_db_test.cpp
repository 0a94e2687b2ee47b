/*
 * Tests opening, upgrading, refusing and sharing the user database, and feeding its random seed
 * back. The tests prepare files with `run_sqlite3`, open them through UserDB and then inspect them
 * from outside again. Since an open UserDB locks its file exclusively, a test must let go of its
 * last pointer before an outside read can succeed. The installed database is shared by the whole
 * process, so the fixture clears it after each test.
 */
#include "TDEngine/data/user_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "TDEngine/data/config_tables.hpp"
#include "dba/handles.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

using dba::testing::log_capture;
using dba::testing::run_sqlite3;

class user_db_test : public dba::testing::temp_dir_test {
 protected:
  // Released before the base class cleans up, so the connection is not still held by the process
  // when the next test starts.
  void TearDown() override {
    UserDB::release();
    temp_dir_test::TearDown();
  }
  std::string file() const { return path("tandorelle.db"); }
  std::string bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Does not install the database: the returned pointer is its only owner, and dropping it closes
  // the file.
  std::shared_ptr<UserDB> open() {
    auto db = UserDB::create();
    db->open(file());
    return db;
  }
  static bool has_table(const dba::db_sqlite& db, const std::string& name) {
    // Temporary tables live on the connection that writes.
    dba::unique_transaction tr(db);
    auto stmt = tr.read_handle()->prepare("SELECT count(*) FROM " + name);
    // A count gives one row even for an empty table, so true says that the table exists, not that
    // it has rows.
    return stmt.step();
  }
};

TEST_F(user_db_test, a_missing_file_is_created_at_the_current_version) {
  ::umask(022);
  log_capture log(applog::INFO);
  {
    const auto db = open();
    EXPECT_TRUE(log.contains("UserDB: upgrading from version 0 to version 9"));
    EXPECT_TRUE(log.contains("db upgraded to version 9"));
    EXPECT_TRUE(has_table(*db, "temp.peer_engines"));
    EXPECT_TRUE(has_table(*db, "temp.peer_libraries"));
    EXPECT_EQ(User::Config(*db).get("db/min_version"), json::value(3));
    // Exclusive locking keeps other processes out while the engine runs.
    EXPECT_NE(run_sqlite3(file(), "SELECT 1 FROM config_vars").find("database is locked"),
              std::string::npos);
  }
  // The block above has ended and closed the database, so this read no longer meets the lock.
  EXPECT_EQ(run_sqlite3(file(), "PRAGMA user_version"), "9\n");
  // The two temporary tables are missing from the list because they belong to the connection and
  // are never written to this file.
  EXPECT_EQ(run_sqlite3(file(),
                        "SELECT group_concat(name, ' ') FROM (SELECT name FROM "
                        "sqlite_master WHERE type = 'table' ORDER BY name)"),
            "config_vars peer_groups peer_profile peers peers_in_groups reg_outbox\n");
  EXPECT_EQ(run_sqlite3(file(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(run_sqlite3(file(), "SELECT val FROM config_vars WHERE name='db/min_version'"), "3\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Under umask 022 a new file would be readable by everyone; 0600 shows that `open` narrowed it
  // after SQLite created it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(user_db_test, a_current_file_is_only_given_its_temporary_tables) {
  // Creates a version 9 file and closes it at once, as nothing keeps the result. The mode is then
  // widened so that the second open has something to restrict.
  open();
  ::chmod(file().c_str(), 0644);
  log_capture log(applog::INFO);
  const auto db = open();
  EXPECT_TRUE(log.contains("UserDB: version 9"));
  EXPECT_FALSE(log.contains("upgrading"));
  EXPECT_TRUE(log.contains("UserDB: restricting access to "));
  EXPECT_TRUE(has_table(*db, "temp.peer_libraries"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(user_db_test, an_old_file_gains_the_missing_columns_and_tables) {
  // A version 5 file whose peers table lacks later columns and already holds a row, which the
  // upgrade must keep.
  run_sqlite3(file(),
              "CREATE TABLE config_vars(name TEXT PRIMARY KEY, val TEXT);"
              "CREATE TABLE peers(peerid INTEGER PRIMARY KEY, account_id TEXT);"
              "INSERT INTO peers VALUES(1, 'a'); PRAGMA user_version = 5;");
  log_capture log(applog::INFO);
  open().reset();
  EXPECT_TRUE(log.contains("UserDB: upgrading from version 5 to version 9"));
  // The old row keeps its values and reads 0 in both added columns.
  EXPECT_EQ(run_sqlite3(file(), "SELECT peerid, account_id, peer_sn, peer_state FROM peers"),
            "1|a|0|0\n");
  EXPECT_EQ(run_sqlite3(file(), "PRAGMA user_version"), "9\n");
}

// A newer file opens only when its "db/min_version" admits this program; a refused file is
// left byte for byte as it was.
TEST_F(user_db_test, a_newer_file_opens_only_when_its_minimum_version_allows) {
  struct newer_case {
    const char* name;
    const char* min_version_row;  // nullptr: no row
    bool opens;
  };
  // The files are at version 12 and the program at 9. An entry of 9 admits it and 10 does not;
  // with no entry, or one that is not an integer, the file's own 12 counts and is too high.
  for (const newer_case& c :
       {newer_case{"min 9", "9", true}, newer_case{"min 10", "10", false},
        newer_case{"absent", nullptr, false}, newer_case{"text", "'\\\"9\\\"'", false}}) {
    SCOPED_TRACE(c.name);
    // Each case builds its file anew, or CREATE TABLE would meet the table of the case before.
    std::filesystem::remove(file());
    std::string sql = "CREATE TABLE config_vars(name TEXT PRIMARY KEY, val TEXT);";
    if (c.min_version_row)
      sql += std::string("INSERT INTO config_vars VALUES('db/min_version', ") + c.min_version_row +
             ");";
    run_sqlite3(file(), sql + "PRAGMA user_version = 12;");
    ::chmod(file().c_str(), 0600);
    const std::string before = bytes();
    if (c.opens) {
      const auto db = open();
      EXPECT_TRUE(has_table(*db, "temp.peer_engines"));
    } else {
      dba::testing::expect_error<std::runtime_error>(
          [&] { open(); }, "user database is too new for this version of tandorelle");
    }
    // Holds for the accepted file too: opening it adds temporary tables only, and its version
    // stays at 12.
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(run_sqlite3(file(), "PRAGMA user_version"), "12\n");
  }
}

TEST_F(user_db_test, get_needs_an_installed_database) {
  dba::testing::expect_error<std::runtime_error>([] { UserDB::get(); }, "db not open");
  const auto db = open();
  UserDB::install(db);
  EXPECT_EQ(UserDB::get(), db);
  // The local pointer still owns the database here, yet `get` must fail: a release empties the
  // shared slot whoever else holds on.
  UserDB::release();
  dba::testing::expect_error<std::runtime_error>([] { UserDB::get(); }, "db not open");
}

// What reaches the random pool: the stored text of the seed with its entropy estimate, then
// SQLite's 256 bytes.
TEST_F(user_db_test, the_random_seed_is_fed_back_at_the_next_start) {
  struct feed {
    std::size_t length;
    double entropy;
  };
  std::vector<feed> fed;
  const User::Config::random_feed record = [&](const void*, std::size_t n, double e) {
    fed.push_back({n, e});
  };
  // Fails in `get`, before the callback is reached; the count of one feed checked further down
  // would show it otherwise.
  dba::testing::expect_error<std::runtime_error>([&] { User::Config::seed_ssl_random(record); },
                                                 "db not open");
  UserDB::install(open());
  {
    log_capture log(applog::INFO);
    EXPECT_FALSE(User::Config::seed_ssl_random(record));
    EXPECT_FALSE(log.contains("adding to ssl rand entropy"));
    EXPECT_TRUE(log.contains("User::Config: seeding from sqlite"));
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].length, 256u);
    EXPECT_EQ(fed[0].entropy, 256.0);
  }
  {
    dba::unique_transaction tr(*UserDB::get());
    // A row without a value must behave like no row, and the save below must be able to replace
    // it.
    tr.read_handle()->exec("INSERT INTO config_vars VALUES('random/seed', NULL)");
    tr.commit();
  }
  fed.clear();
  EXPECT_FALSE(User::Config::seed_ssl_random(record));  // a NULL row counts as none

  User::Config::save_random_seed(stdx::binary(std::string(768, 'x')));
  EXPECT_EQ(User::Config(*UserDB::get()).get("random/seed").get_binary().size(), 768u);
  fed.clear();
  log_capture log(applog::INFO);
  EXPECT_TRUE(User::Config::seed_ssl_random(record));
  EXPECT_TRUE(log.contains("User::Config: adding to ssl rand entropy 768"));
  ASSERT_EQ(fed.size(), 2u);
  // 768 bytes become 768 / 3 * 4 = 1024 characters of text, and the two quotes make 1026. The
  // entropy estimate leaves the quotes out and comes back to 768.
  EXPECT_EQ(fed[0].length, 1026u);
  EXPECT_EQ(fed[0].entropy, 768.0);
}

}  // namespace
}  // namespace Data
