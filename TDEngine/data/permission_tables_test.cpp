/*
 * Drives the configuration's permission table functions against a library file. A test writes
 * account entries as raw configuration values, then asks for tables through the account functions.
 * Results are checked as returned names, as table objects registered on the connection and as
 * tables in the file itself. Reopening matters because registration reads the configuration again,
 * so it shows whether a stored name leads back to its table.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"

namespace Data::Lib {
namespace {

using dba::testing::expect_error;
using dba::testing::log_capture;

// Config objects are built from db_ at each use, so after reopen() they work on the new
// connection. Table pointers fetched before a reopen belong to the old one.
class permission_tables_test : public testing::library_test {
 protected:
  // Stores `value` under the permission entry of `account` (written as the UI's direct write
  // of the library configuration would).
  void store(const std::string& account, const json::value& value) {
    // The account goes into the key unchanged, without the check ensure_table_permissions makes,
    // so a test can store an entry for a name such as "a$b".
    edit([&] { Config(db_).set("account/" + account + "/table/album_permissions", value); });
  }
  std::string ensure(const std::string& account) {
    std::string name;
    edit([&] { name = Config(db_).ensure_table_permissions(account); });
    return name;
  }
  // Registers the tables again on a new connection, as an open does.
  void reopen() {
    // The old handle is let go first: in the next assignment the right side runs before the left
    // is replaced, so the old handle would otherwise last through the open.
    db_ = {};
    db_ = dba::db_sqlite::open(file_);
    // These schemas hold tables that register_tables adds when main_only is false, so they are
    // attached before it runs.
    for (const char* schema : {"faces", "templates", "images", "parcelyn"})
      db_.attach(schema, path(std::string(schema) + ".db"));
    register_tables(db_, false);
  }
};

// For 3 and 10 the highest number is 10, so the new table gets 11; comparing the names as text
// would rank 3 highest. "album_perms_07" is refused as a table name but still counts as 7, which
// gives 8.
TEST_F(permission_tables_test, new_tables_are_numbered_above_every_number_in_use) {
  const struct {
    const char* name;
    std::vector<json::value> stored;
    const char* expected;
  } cases[] = {
      {"none", {}, "album_perms_1"},
      {"numeric order", {"album_perms_3", "album_perms_10"}, "album_perms_11"},
      {"letter after prefix", {"album_perms_x7"}, "album_perms_1"},
      {"other kinds and texts", {json::value(5), "perms_4", "ALBUM_PERMS_9"}, "album_perms_1"},
      {"leading zero still taken", {"album_perms_07"}, "album_perms_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    // Each value gets its own account, acct1, acct2 and so on, since a second value under one
    // account would replace the first.
    for (const json::value& v : c.stored) store("acct" + std::to_string(++n), v);
    EXPECT_EQ(ensure("new/one"), c.expected);
    // The slash of "new/one" is stored as "$", which keeps the account one segment of the key.
    EXPECT_EQ(Config(db_).get("account/new$one/table/album_permissions"), json::value(c.expected));
    // Without this cleanup, the numbers of one case would raise the result of the next.
    edit([&] {
      Config(db_).exec(std::string("DROP TABLE main.") + c.expected);
      Config(db_).deleteWhere(dba::sql_boolean::constant(true));
    });
    // The old connection still has an object registered for the dropped table, and several cases
    // create album_perms_1 again.
    reopen();
  }
}

TEST_F(permission_tables_test, a_created_table_is_usable_at_once_and_after_reopening) {
  EXPECT_EQ(Config(db_).get_table_permissions("smith"), "");
  EXPECT_EQ(ensure("smith"), "album_perms_1");
  EXPECT_EQ(ensure("jones"), "album_perms_2");
  // The stored name is returned before any number is chosen, so a repeated call makes no third
  // table.
  EXPECT_EQ(ensure("smith"), "album_perms_1");
  EXPECT_EQ(Config(db_).get_table_permissions("smith"), "album_perms_1");
  EXPECT_EQ(sql("library.db",
                "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'album_perms%' "
                "ORDER BY name"),
            "album_perms_1\nalbum_perms_2\n");

  // The albums table's triggers cover the new table: a purged album takes its grants along.
  auto permissions = db_.find_table<AlbumsPermissions>("main.album_perms_2");
  // An assertion, because the pointer is dereferenced below.
  ASSERT_TRUE(permissions);
  Albums albums(db_);
  edit([&] {
    albums.albumid.set(AlbumId(1));
    albums.album_name.set("a");
    albums.insert();
    permissions->albumid.set(AlbumId(1));
    permissions->entityid.set("peer");
    permissions->permission.set(AlbumsPermissions::permission_type(1));
    permissions->insert();
  });
  // No reopen has happened since the table was created, so the cascade depends on the trigger sync
  // done in ensure_table_permissions.
  edit([&] { albums.delete_rows(albums.albumid == AlbumId(1)); });
  EXPECT_EQ(sql("library.db", "SELECT count(*) FROM album_perms_2"), "0\n");

  reopen();
  EXPECT_TRUE(db_.find_table("main.album_perms_1"));
  EXPECT_TRUE(db_.find_table("main.album_perms_2"));
  EXPECT_EQ(Config(db_).album_permission_tables(),
            (std::set<std::string>{"album_perms_1", "album_perms_2"}));
}

// Names the configuration may hold but this code never makes are not used as tables, and an
// open goes on without them.
TEST_F(permission_tables_test, unusable_names_are_skipped_at_open) {
  store("a", "album_perms_3");
  store("b", "album_perms_3");  // shared by two accounts: registered once
  // In order: two leading zeros, 2^32 (one more than 32 bits hold), a letter, no digits, a missing
  // prefix and a value that is not a string.
  const json::value skipped[] = {"album_perms_0",  "album_perms_07", "album_perms_4294967296",
                                 "album_perms_x7", "album_perms_",   "other",
                                 json::value(5)};
  int n = 0;
  for (const json::value& v : skipped) store("bad" + std::to_string(++n), v);
  // Capturing starts before the reopen because the warnings are written while the tables are
  // registered.
  log_capture log(applog::WARNING);
  reopen();
  EXPECT_TRUE(db_.find_table("main.album_perms_3"));
  for (const char* name : {"main.album_perms_0", "main.album_perms_07", "main.album_perms_x7"})
    EXPECT_FALSE(db_.find_table(name)) << name;
  EXPECT_TRUE(log.contains("album permission table name 'album_perms_x7' skipped"));
  EXPECT_TRUE(log.contains("album permission table name of type integer skipped"));
  EXPECT_EQ(Config(db_).get_table_permissions("bad1"), "");
  EXPECT_EQ(Config(db_).get_table_permissions("b"), "album_perms_3");
}

TEST_F(permission_tables_test, errors) {
  // "a$b" would share the entry of "a/b".
  store("a$b", "album_perms_5");
  EXPECT_EQ(Config(db_).get_table_permissions("a/b"), "album_perms_5");
  // The entry exists, but the lookup refuses the account name itself and so returns an empty name.
  EXPECT_EQ(Config(db_).get_table_permissions("a$b"), "");
  expect_error<std::invalid_argument>([&] { ensure("a$b"); }, "invalid account name");

  // Digits that no 32-bit number holds leave no number to choose safely.
  for (const char* stored : {"album_perms_", "album_perms_4294967296", "album_perms_4294967295"}) {
    SCOPED_TRACE(stored);
    // The first name has no digits and the second overflows, so both throw while being parsed. The
    // third parses as the 32-bit maximum and throws because no number follows it.
    store("big", stored);
    EXPECT_THROW(ensure("other"), std::out_of_range);
  }

  dba::db_sqlite bare = dba::db_sqlite::open(path("bare.db"));
  Config config(bare);
  // The table is created inside this transaction, which the test never commits.
  dba::unique_transaction tr(bare);
  config.create_table();
  log_capture log;
  expect_error<std::runtime_error>([&] { config.ensure_table_permissions("smith"); },
                                   "albums table not found");
  EXPECT_TRUE(log.contains("albums table not registered"));
}

}  // namespace
}  // namespace Data::Lib
