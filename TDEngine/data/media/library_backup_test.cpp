/*
 * Checks the snapshot against the real main file with the sqlite3 and openssl command-line tools,
 * then under concurrent commits, and last against a write transaction that never yields. The
 * fixture makes a library with a two-row table, and the tests write snapshots to files so that
 * outside tools can judge them. Each test also checks that no ".tmp" file is left in the data
 * folder.
 */
#include "TDEngine/data/media/library_backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "dba/handles.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "icache/test_support.hpp"
#include "json/base64.hpp"

namespace Data {
namespace {

using dba::testing::run_sqlite3;

class LibraryBackup : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    library_ = LibDB::make(dir_.string());
    library_->create();
    exec(
        "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);"
        "INSERT INTO notes(text) VALUES ('a'), ('b');");
  }
  // A test may already have closed and dropped the library, hence the check for null.
  void TearDown() override {
    if (library_) library_->close();
    library_.reset();
    temp_dir_test::TearDown();
  }
  void exec(const std::string& sql) {
    dba::unique_transaction tr(*library_);
    tr.read_handle()->exec(sql);
    tr.commit();
  }
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(library_->data_path()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  // Writes the snapshot's bytes to `name` and returns its path.
  std::string save(const json::value& snapshot, const std::string& name) {
    icache::testing::write_file(path(name),
                                std::string(snapshot["ciphertext"].get_binary().chars()));
    return path(name);
  }

  std::shared_ptr<LibDB> library_;
};

TEST_F(LibraryBackup, TheSnapshotIsTheMainFileAsItStands) {
  const json::value first = backup_database(*library_);
  const json::value second = backup_database(*library_);
  EXPECT_TRUE(temporary_files().empty());
  // Nothing is written between the two backups, so even the raw bytes must agree.
  EXPECT_EQ(first["ciphertext"], second["ciphertext"]);
  const std::string copy = save(first, "copy.db");
  // The library is closed first so that the sqlite3 tool reads a main file that this process no
  // longer holds open.
  library_->close();
  library_.reset();
  const std::string main = (dir_ / LibDB::data_folder / LibDB::main_file).string();
  EXPECT_EQ(run_sqlite3(copy, ".dump"), run_sqlite3(main, ".dump"));
  EXPECT_EQ(run_sqlite3(copy, "SELECT group_concat(text) FROM notes;"), "a,b\n");

  if (!icache::testing::have_tool("openssl")) GTEST_SKIP() << "no openssl tool";
  const stdx::binary hash =
      json::detail::base64_decode(std::string(first["cipherhash"].get_string()));
  std::string hex;
  for (const std::uint8_t b : hash) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // 48 hexadecimal digits are 24 bytes: the backup hash is the first 24 bytes of the SHA-256
  // digest.
  EXPECT_EQ(hex,
            icache::testing::run_command("openssl dgst -sha256 -r '" + copy + "'").substr(0, 48));
}

TEST_F(LibraryBackup, CommitsRunningBesideTheBackupLeaveAConsistentCopy) {
  std::atomic<int> commits{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      exec("INSERT INTO notes(text) VALUES (hex(randomblob(2000)));");
      ++commits;
    }
  });
  while (commits < 20) std::this_thread::yield();
  // At least 20 commits have finished by now and the writer is still running, so the backup truly
  // competes with it.
  const json::value snapshot = backup_database(*library_);
  stop = true;
  writer.join();
  const std::string copy = save(snapshot, "copy.db");
  EXPECT_EQ(run_sqlite3(copy, "PRAGMA integrity_check;"), "ok\n");
  const int rows = std::stoi(run_sqlite3(copy, "SELECT count(*) FROM notes;"));
  // The 2 rows of the fixture and the 20 awaited commits must be in the copy. Commits made during
  // the backup may or may not be, so the final count, read after the join, is only an upper bound.
  EXPECT_GE(rows, 2 + 20);
  EXPECT_LE(rows, 2 + commits.load());
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(LibraryBackup, AWriteHeldOpenPastTheLimitFailsAndLeavesNoCopy) {
  // A clock of the test's own: the sleep hook moves it forward, so the 3000 ms limit passes
  // without real waiting.
  auto now = dba::backup_pacing::clock::now();
  dba::backup_pacing pacing;
  pacing.time_limit = std::chrono::milliseconds(3000);
  pacing.now = [&] { return now; };
  std::vector<std::string> seen;
  pacing.sleep = [&](std::chrono::milliseconds ms) {
    now += ms;
    // The hook runs in the middle of the backup, the one moment when the temporary file and its
    // mode can be observed.
    for (const std::string& name : temporary_files()) {
      struct stat st {};
      ASSERT_EQ(::stat((library_->data_path() / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
      seen.push_back(name);
    }
  };
  // Held open across the call below, so the backup keeps finding the library busy until its time
  // limit.
  dba::upgrade_transaction open_write(*library_);
  EXPECT_THROW(backup_database(*library_, pacing), sqlite::busy_error);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::regex_match(seen.front(), std::regex("library-[0-9a-f]{16}\\.tmp")));
  EXPECT_TRUE(temporary_files().empty());
}

}  // namespace
}  // namespace Data
