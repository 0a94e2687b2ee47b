#include "TDEngine/data/libdb/library_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/testing/forked_child.hpp"
#include "applog/sink.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

namespace fs = std::filesystem;
using dba::testing::run_sqlite3;

// Lets a test wait for a line that another thread logs.
class log_waiter : public applog::filter_sink {
 public:
  log_waiter() : filter_sink(applog::INFO) {}
  void write(const std::string& text, bool, bool) override {
    std::lock_guard lock(mutex_);
    text_ += text;
    changed_.notify_all();
  }
  // Whether `part` was logged; the limit only guards against a hang.
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return text_.find(part) != std::string::npos; });
  }
  bool contains(const std::string& part) {
    std::lock_guard lock(mutex_);
    return text_.find(part) != std::string::npos;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

class library_db_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    base_ = path("lib");
    fs::create_directory(base_);
    log_ = std::make_shared<log_waiter>();
    applog::add_sink(log_);
    // Until a test starts a worker, an expired wait stays queued.
    LibDB::set_idle_analysis({pool_, std::chrono::milliseconds(0)});
  }
  void TearDown() override {
    LibDB::clear_current();
    LibDB::set_idle_analysis({});
    pool_.start(1);
    pool_.join();
    applog::remove_sink(log_);
    temp_dir_test::TearDown();
  }

  std::shared_ptr<LibDB> created() {
    auto lib = LibDB::make(base_);
    lib->create();
    return lib;
  }
  std::shared_ptr<LibDB> opened(bool no_idle_analysis = true) {
    auto lib = LibDB::make(base_);
    lib->open(no_idle_analysis);
    return lib;
  }
  std::string file(const std::string& name, const std::string& folder = LibDB::data_folder) {
    return (fs::path(base_) / folder / name).string();
  }
  static void set_config(const dba::db_sqlite& db, const std::string& key, const json::value& v) {
    dba::unique_transaction tr(db);
    Lib::Config(db).set(key, v);
    tr.commit();
  }
  // The library made by create, closed, its data folder then renamed to `folder`.
  void make_library_in(const std::string& folder) {
    auto lib = created();
    set_config(*lib, "mark", "kept");
    lib->close();
    fs::rename(fs::path(base_) / LibDB::data_folder, fs::path(base_) / folder);
  }

  comm::service_pool pool_{0, "LIBDBTEST"};
  std::string base_;
  std::shared_ptr<log_waiter> log_;
};

// Every file of a created library is complete, current and locked against other processes
// while open.
TEST_F(library_db_test, a_created_library_has_five_sound_files) {
  auto lib = created();
  EXPECT_TRUE(log_->contains("LibDB[" + base_ + "] create started"));
  EXPECT_TRUE(log_->contains("ATTACH DATABASE '" + file("faces.db") + "' AS faces"));
  EXPECT_TRUE(log_->contains("busy timeout 1000ms"));
  for (const char* name : {"library.db", "faces.db"})
    EXPECT_NE(run_sqlite3(file(name), "SELECT count(*) FROM sqlite_master").find("locked"),
              std::string::npos)
        << name;
  lib->close();

  EXPECT_EQ(run_sqlite3(file("library.db"), "PRAGMA user_version"), "31\n");
  const struct {
    const char* file;
    const char* table;
  } files[] = {{"library.db", "faces"},
               {"faces.db", "face_extracted"},
               {"templates.db", "face_templates"},
               {"images.db", "image_thumbnails"},
               {"parcelyn.db", "parcelyn_emails"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    EXPECT_EQ(run_sqlite3(file(f.file), "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(run_sqlite3(file(f.file), std::string("SELECT count(*) FROM sqlite_master WHERE "
                                                    "type='table' AND name='") +
                                            f.table + "'"),
              "1\n");
  }
}

TEST_F(library_db_test, create_open_and_find_refuse_what_is_not_a_library) {
  using action = std::function<void()>;
  const std::string missing = path("missing");
  const std::string plain_file = path("plain");
  std::ofstream(plain_file) << "not a database";
  const auto create_in = [](const std::string& base) {
    return [base] { LibDB::make(base)->create(); };
  };
  const auto open_in = [](const std::string& base) {
    return [base] { LibDB::make(base)->open(); };
  };
  const struct {
    const char* name;
    action setup;
    action run;
    const char* message;
  } cases[] = {
      {"create, empty base", [] {}, create_in(""), "invalid base path"},
      {"open, empty base", [] {}, open_in(""), "invalid base path"},
      {"create, no folder", [] {}, create_in(missing), "base path directory not found"},
      {"open, a file as base", [] {}, open_in(plain_file), "base path directory not found"},
      {"open, empty folder", [] {}, open_in(base_), "library not found"},
      {"open, data folder without file",
       [&] { fs::create_directory(file("", LibDB::data_folder)); }, open_in(base_),
       "library not found"},
      {"create twice", [&] { created()->close(); }, create_in(base_), "library exists"},
      {"find, missing file", [] {}, [&] { LibDB::find(missing); }, "library not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_);
    fs::create_directory(base_);
    c.setup();
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_EQ(std::string(c.message) == "invalid base path",
                dynamic_cast<const std::invalid_argument*>(&e) != nullptr);
    }
  }
  // A file that is not a database fails in the database layer.
  EXPECT_ANY_THROW(LibDB::find(plain_file));
}

// The older hidden data folder takes the place of a missing one; it never replaces one.
TEST_F(library_db_test, the_older_data_folder_is_renamed_when_needed) {
  const auto mark = [](const dba::db_sqlite& db) {
    Lib::Config config(db);
    return Lib::Config::get(config, "mark");
  };
  make_library_in(LibDB::old_data_folder);
  {
    auto lib = created();  // continues with the old file: not "library exists"
    EXPECT_EQ(mark(*lib), json::value("kept"));
    lib->close();
  }
  EXPECT_FALSE(fs::exists(fs::path(base_) / LibDB::old_data_folder));

  fs::rename(fs::path(base_) / LibDB::data_folder, fs::path(base_) / LibDB::old_data_folder);
  {
    auto lib = opened();
    EXPECT_EQ(mark(*lib), json::value("kept"));
    lib->close();
  }
  EXPECT_FALSE(fs::exists(fs::path(base_) / LibDB::old_data_folder));

  // Both present: the current folder wins, the old one stays as it is.
  fs::copy(fs::path(base_) / LibDB::data_folder, fs::path(base_) / LibDB::old_data_folder);
  run_sqlite3(file(LibDB::main_file), "UPDATE config_vars SET val='5' WHERE name='mark'");
  EXPECT_EQ(mark(*opened()), json::value(5));
  EXPECT_TRUE(fs::exists(file(LibDB::main_file, LibDB::old_data_folder)));

  // An empty current folder beside an old library: the rename refuses to replace it.
  fs::remove_all(fs::path(base_) / LibDB::data_folder);
  fs::create_directory(fs::path(base_) / LibDB::data_folder);
  try {
    opened();
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_TRUE(fs::exists(file(LibDB::main_file, LibDB::old_data_folder)));
}

TEST_F(library_db_test, a_missing_attached_file_is_made_again_at_open) {
  created()->close();
  fs::remove(file("templates.db"));
  opened()->close();
  EXPECT_EQ(run_sqlite3(file("templates.db"), ".tables"), "face_templates\n");
}

// In a forked child: the default file layer, except that once armed, removing a commit's
// super-journal (the moment the commit becomes whole) reports on the pipe and waits there to be
// killed.
class stop_at_super_journal_removal {
 public:
  static void install(int pipe) {
    pipe_ = pipe;
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "stop_at_super_journal_removal";
    vfs_.pNext = nullptr;
    vfs_.xDelete = &remove;
    sqlite3_vfs_register(&vfs_, 1);
  }
  static inline bool armed = false;

 private:
  static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
    if (armed && std::string_view(name).find("-mj") != std::string_view::npos) {
      const char byte = 'k';
      if (::write(pipe_, &byte, 1) == 1)
        for (;;) ::pause();
    }
    return base_->xDelete(base_, name, sync_dir);
  }
  static inline int pipe_ = -1;
  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
};

// A commit over several of the library's files, killed before it removes its super-journal.  One
// that changed pages leaves journals that name it, and SQLite's recovery at the next open rolls
// them back and removes it; one that changed nothing (a write transaction committed empty, as the
// engine's holds often are) leaves it named by no journal, for the open to remove.  SQLite makes a
// super-journal readable by all less the umask, but only in the data folder, which is the user's.
TEST_F(library_db_test, a_super_journal_left_by_a_kill_is_removed_at_the_next_open) {
  const mode_t umask_before = ::umask(022);
  created()->close();
  const auto kill_in_commit = [&](const std::string& transaction) {
    Logic::testing::run_forked(
        [&](int pipe) {
          stop_at_super_journal_removal::install(pipe);
          auto lib = opened();
          stop_at_super_journal_removal::armed = true;
          sqlite::exec(transaction, lib->write_db());
          ADD_FAILURE() << "the commit removed no super-journal";
        },
        true);
  };
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::path(base_) / LibDB::data_folder))
      found.insert(entry.path().filename().string());
    return found;
  };
  const auto super_journal = [&] {
    for (const std::string& name : names())
      if (name.starts_with("library.db-mj")) return name;
    return std::string();
  };
  const auto mode_of = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(file(name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(""), 0700u) << "the data folder";

  kill_in_commit("BEGIN; CREATE TABLE main.killed(x); CREATE TABLE faces.killed(x); COMMIT;");
  ASSERT_NE(super_journal(), "");
  opened()->close();
  EXPECT_EQ(super_journal(), "");
  for (const char* name : {"library.db", "faces.db"})
    EXPECT_EQ(run_sqlite3(file(name), "SELECT count(*) FROM sqlite_master WHERE name='killed'"),
              "0\n")
        << name;
  EXPECT_FALSE(log_->contains("removed a stale super-journal"));

  kill_in_commit("BEGIN IMMEDIATE; COMMIT;");
  const std::string left = super_journal();
  ASSERT_NE(left, "");
  // Not the library's super-journals: another database's, and names SQLite never gives one.
  const std::set<std::string> others{"faces.db-mj0A1B2C9D3", "library.db-mjabcdef9ab",
                                     "library.db-mj0A1B2C9D3.txt", "library.db-mj"};
  for (const std::string& name : others) std::ofstream(file(name)) << "not ours";
  auto lib = opened();
  EXPECT_TRUE(log_->contains("LibDB[" + base_ + "] removed a stale super-journal: " + left));
  for (const std::string& name : names()) {
    if (others.count(name)) continue;
    EXPECT_TRUE(name.ends_with(".db") || name.ends_with(".db-journal")) << name;
    EXPECT_EQ(mode_of(name), 0600u) << name;
  }
  lib->close();
  ::umask(umask_before);
}

TEST_F(library_db_test, find_opens_one_file_with_its_main_tables) {
  created()->close();
  const std::shared_ptr<dba::db_sqlite> db = LibDB::find(file(LibDB::main_file));
  EXPECT_TRUE(db->find_table("main.images"));
  EXPECT_FALSE(db->find_table("faces.face_extracted"));
  EXPECT_FALSE(db->exclusive());
  EXPECT_EQ(db->get_user_version(), 31);
}

TEST_F(library_db_test, the_current_library) {
  try {
    LibDB::db();
    ADD_FAILURE() << "no error";
  } catch (const comm::handle_error& e) {
    EXPECT_EQ(e.what(), std::string("library not open"));
    EXPECT_EQ(e.kind(), 8);
  }
  auto first = created();
  EXPECT_TRUE(LibDB::set_current(first));
  EXPECT_FALSE(LibDB::set_current(LibDB::make(base_)));
  EXPECT_EQ(LibDB::db(), first);
  // Closed but still current until the library service clears it; work fails below.
  first->close();
  EXPECT_EQ(LibDB::db(), first);
  LibDB::clear_current();
  EXPECT_THROW(LibDB::db(), comm::handle_error);
}

// Activity between two checks defers the analysis; an idle library is analysed table by
// table, each qualified by its schema.
TEST_F(library_db_test, the_idle_analysis_waits_for_quiet_and_analyses_every_indexed_table) {
  auto lib = created();
  {
    // A photo with a face: ANALYZE records nothing for an empty table.
    dba::unique_transaction tr(*lib);
    Lib::Images images(*lib);
    images.imageid.set(Lib::ImageId(1));
    images.file_size.set(1000);
    images.file_hash.set("hash");
    images.image_width.set(640);
    images.image_height.set(480);
    images.image_date.set(boost::posix_time::time_from_string("2020-01-02 03:04:05"));
    images.add_date.set(boost::posix_time::time_from_string("2021-01-01 00:00:00"));
    images.insert();
    Lib::Faces faces(*lib);
    faces.faceid.set(Lib::FaceId(1));
    faces.imageid.set(Lib::ImageId(1));
    faces.insert();
    tr.commit();
  }
  pool_.start(1);
  ASSERT_TRUE(log_->wait_for("DB ANALYZE waiting for idle database"));
  ASSERT_TRUE(log_->wait_for("DB ANALYZE done"));
  EXPECT_TRUE(log_->contains("ANALYZE main.faces\n"));
  EXPECT_TRUE(log_->contains("ANALYZE parcelyn.parcelyn_emails\n"));
  lib->close();
  const std::string stats =
      run_sqlite3(file("library.db"), "SELECT DISTINCT tbl FROM sqlite_stat1");
  for (const char* table : {"faces", "images"})
    EXPECT_NE(stats.find(std::string(table) + "\n"), std::string::npos) << table;
}

TEST_F(library_db_test, without_idle_analysis_nothing_is_armed) {
  created()->close();
  auto lib = opened(true);
  pool_.start(1);
  pool_.join();  // would run an armed analysis before it returns
  EXPECT_FALSE(log_->contains("DB ANALYZE"));
  lib->close();
}

// Closing cancels a pending analysis and lets the files go at once.
TEST_F(library_db_test, close_cancels_the_analysis_and_frees_the_files) {
  auto lib = created();
  lib->close();
  lib.reset();
  opened(true)->close();
  pool_.start(1);
  pool_.join();
  EXPECT_TRUE(log_->contains("LibDB: (timer) system:" +
                             std::to_string(boost::asio::error::operation_aborted)));
  EXPECT_FALSE(log_->contains("DB ANALYZE"));
}

// A close during the analysis stops it before its next table and frees the files.
TEST_F(library_db_test, close_stops_a_running_analysis_before_its_next_table) {
  auto lib = created();
  std::promise<void> holding;
  std::promise<void> release;
  std::thread writer([&, done = release.get_future()] {
    dba::unique_transaction tr(*lib);  // keeps the analysis from its first table
    holding.set_value();
    done.wait();
  });
  holding.get_future().wait();
  pool_.start(1);
  ASSERT_TRUE(log_->wait_for("DB ANALYZE start"));
  std::thread closer([&] { lib->close(); });
  ASSERT_TRUE(log_->wait_for("close: waiting for the analysis to stop"));
  release.set_value();
  writer.join();
  closer.join();
  EXPECT_FALSE(log_->contains("ANALYZE main."));
  lib.reset();
  opened(true)->close();
}

TEST(global_id, identifiers_are_new_and_well_formed) {
  const std::regex form("^td:[a-z2-7]{32}$");
  const std::string a = Lib::make_guid();
  const std::string b = Lib::make_guid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(Lib::base32_text(json::value(stdx::binary("foobar", 6))), "mzxw6ytboi");
}

}  // namespace
}  // namespace Data
