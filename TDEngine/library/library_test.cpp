#include "TDEngine/library/library.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TDEngine/backup/backup_manager.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/events/library_events.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/faces/face_detection_service.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/testing/vm_steps.hpp"
#include "applog/assert.hpp"
#include "applog/sink.hpp"
#include "comm/exception.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "fsmon/change_notifier.hpp"

namespace fs = std::filesystem;
using Logic::Library;

namespace {

using clock_type = std::chrono::steady_clock;

// Keeps the lines it receives and lets a test wait for one.
class waiting_sink : public applog::filter_sink {
 public:
  waiting_sink() : filter_sink(applog::INFO) {}
  void write(const std::string& text, bool date_line, bool) override {
    if (date_line) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
    changed_.notify_all();
  }
  // A line that never comes ends the test (an exception), not only this helper; `fault` says
  // what its absence means.
  void wait_for(const std::string& text, std::size_t times = 1,
                std::chrono::seconds guard = std::chrono::seconds(20),
                const std::string& fault = "") {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, guard, [&] { return count_locked(text) >= times; }))
      throw std::runtime_error("never logged: " + text + (fault.empty() ? "" : " (" + fault + ")"));
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }
  // The index of the first line holding `text` at or after `from`; npos when none.
  std::size_t find(const std::string& text, std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return i;
    return std::string::npos;
  }

 private:
  std::size_t count_locked(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class fake_detection : public Logic::FaceDetection {
 public:
  queue_status status() override { return {}; }
  bool is_paused() override { return false; }
  // Like the engine's services: a guard that owns a null pointer.
  pause_guard pause() override {
    std::lock_guard lock(mutex_);
    ++pauses;
    return pause_guard(static_cast<void*>(nullptr), [](void*) {});
  }
  void enqueue(Data::Lib::ImageId image, const dba::db_sqlite&) override {
    std::lock_guard lock(mutex_);
    queued.push_back(image.value);
    queued_changed_.notify_all();
  }
  void wait_queued(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!queued_changed_.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return queued.size() >= n; }))
      throw std::runtime_error("fewer than " + std::to_string(n) + " photos queued for detection");
  }
  void process_now(Data::Lib::ImageId image, const dba::db_sqlite&) override {
    std::lock_guard lock(mutex_);
    now.push_back(image.value);
  }
  // Unknown until tried: true unless `try_models`.
  bool can_detect(bool try_models) override {
    if (try_models) ++tries;
    return detects.load() || (!try_models && !known.load());
  }
  std::vector<std::int64_t> queued_copy() {
    std::lock_guard lock(mutex_);
    return queued;
  }
  void clear_queued() {
    std::lock_guard lock(mutex_);
    queued.clear();
  }

  std::mutex mutex_;
  std::condition_variable queued_changed_;
  std::atomic<bool> detects{true};
  std::atomic<bool> known{true};
  std::atomic<int> tries{0};
  int pauses = 0;
  std::vector<std::int64_t> queued, now;
};

// Records each change; every one writes a row, so that the held transaction has something to
// commit.  A change named "gate" blocks until the test opens it.
class recording_changes : public Library::file_changes {
 public:
  void process_file(Library::detail& library, const std::string& rel) override {
    record(library, "file " + rel);
    if (rel == "gate") {
      std::unique_lock lock(mutex_);
      at_gate_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return gate_open_; });
    }
    if (rel == "fails") throw std::runtime_error("file not found");
    if (on_file) on_file(rel);
  }
  void rename_file(Library::detail& l, const std::string& r, const std::string& o) override {
    record(l, "rename_file " + r + " " + o);
  }
  void rename_dir(Library::detail& l, const std::string& r, const std::string& o) override {
    record(l, "rename_dir " + r + " " + o);
  }
  void remove_dir(Library::detail& l, const std::string& r) override {
    record(l, "remove_dir " + r);
  }

  void wait_at_gate() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return at_gate_; }))
      throw std::runtime_error("the library thread never came to the gate");
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // The next "gate" holds the library thread again (after the last one has passed).
  void close_gate() {
    std::lock_guard lock(mutex_);
    at_gate_ = false;
    gate_open_ = false;
  }
  void wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() >= n; }))
      throw std::runtime_error("fewer than " + std::to_string(n) + " changes handled");
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  std::size_t handled() {
    std::lock_guard lock(mutex_);
    return calls.size();
  }

  std::function<void(const std::string&)> on_file;
  std::vector<std::string> calls;
  std::vector<std::string> announced;
  std::vector<std::string> announced_copy() {
    std::lock_guard lock(mutex_);
    return announced;
  }

 private:
  // Each change leaves a row of its own beside the last one's name, and announces itself once
  // committed.
  void record(Library::detail& library, const std::string& what) {
    {
      dba::unique_transaction t(library.db());
      Data::Lib::Config config(library.db());
      config.set("test/last", json::value(what));
      config.set("test/seen/" + what, json::value(true));
      Data::Lib::detail::after_commit(library.db(), [this, what] {
        std::lock_guard lock(mutex_);
        announced.push_back(what);
      });
      t.commit();
    }
    std::lock_guard lock(mutex_);
    calls.push_back(what);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool at_gate_ = false;
  bool gate_open_ = false;
};

class LibraryTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    applog::add_sink(log_);
    users_ = Data::UserDB::create();
    users_->open(path("tandorelle.db"));
    Data::UserDB::install(users_);
    base_ = path("photos");
    fs::create_directories(base_);
    Library::set_counter_sink([this](const std::string& name, std::int64_t value) {
      std::lock_guard lock(counters_mutex_);
      counters_.emplace_back(name, value);
    });
    Library::set_file_changes(changes_);
    Library::set_retry_clock({[this] { return clock_now(); }});
    // Time stands still for the groups of changes: only their size, or a thread that waits for
    // the database, ends one before the queue runs empty.
    Library::group_limits group;
    group.changes = 50;
    group.yield_after = clock_type::duration::zero();
    group.now = [] { return clock_type::time_point(); };
    Library::set_group_limits(group);
  }
  void TearDown() override {
    changes_->open_gate();  // a test that failed while the thread waits at the gate
    Library::close();
    fsmon::set_notifier_factory({});
    Library::set_file_changes({});
    Library::set_counter_sink({});
    Library::set_retry_clock({});
    Library::set_group_limits({});
    Data::UserDB::release();
    users_.reset();
    applog::remove_sink(log_);
    temp_dir_test::TearDown();
  }

  clock_type::time_point clock_now() {
    std::lock_guard lock(counters_mutex_);
    return clock_;
  }
  void advance_clock(std::chrono::seconds s) {
    std::lock_guard lock(counters_mutex_);
    clock_ += s;
  }
  std::vector<std::pair<std::string, std::int64_t>> counters() {
    std::lock_guard lock(counters_mutex_);
    return counters_;
  }
  std::vector<std::int64_t> values_of(const std::string& name, std::size_t from = 0) {
    std::vector<std::int64_t> out;
    const auto all = counters();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].first == name) out.push_back(all[i].second);
    return out;
  }
  json::value basepath() {
    dba::shared_transaction t(*users_);
    return Data::User::Config(*users_).get("library_basepath");
  }
  void write_file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((fs::path(base_) / rel).parent_path());
    std::ofstream(fs::path(base_) / rel) << text;
  }
  void push(const fsmon::item& change) { Library::current()->queue().push(change); }
  // Opens a new library and waits until its start-up reconciliation is done.
  Library::transaction_ptr create_idle() {
    auto t = Library::create(base_, detection_);
    t.reset();
    log_->wait_for("checking for images that need face detection");
    return t;
  }

  // Every real COMMIT of the library's database records how many changes were handled by then.
  void record_commits() {
    sqlite3_commit_hook(
        Library::current()->db().write_db()->get(),
        [](void* p) {
          auto* self = static_cast<LibraryTest*>(p);
          self->commit_after_.push_back(self->changes_->handled());
          return 0;
        },
        this);
  }
  // What a copy of the library's file holds, as a crash would leave it: the change last
  // recorded ("(none)" for none), or with `seen` the changes recorded each by a row of its own.
  std::string last_change_in_a_copy() {
    const auto values = config_in_a_copy("name = 'test/last'");
    return values.empty() ? "(none)" : values.front();
  }
  std::vector<std::string> changes_seen_in_a_copy() {
    return config_in_a_copy("name LIKE 'test/seen/%' ORDER BY name");
  }
  std::vector<std::string> config_in_a_copy(const std::string& where) {
    const fs::path copy = fs::path(path("copy.db"));
    fs::copy_file(Library::current()->db().path(), copy, fs::copy_options::overwrite_existing);
    sqlite3* raw = nullptr;
    sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    const bool seen = where.find("test/seen") != std::string::npos;
    sqlite3_prepare_v2(raw,
                       ("SELECT " + std::string(seen ? "substr(name, 11)" : "val") +
                        " FROM config_vars WHERE " + where)
                           .c_str(),
                       -1, &stmt, nullptr);
    std::vector<std::string> values;
    while (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return values;
  }
  void stop_recording_commits() {
    sqlite3_commit_hook(Library::current()->db().write_db()->get(), nullptr, nullptr);
  }

  std::vector<std::size_t> commit_after_;  // written by the LIBRARY thread while recording
  std::shared_ptr<waiting_sink> log_ = std::make_shared<waiting_sink>();
  std::shared_ptr<Data::UserDB> users_;
  std::string base_;
  std::shared_ptr<fake_detection> detection_ = std::make_shared<fake_detection>();
  std::shared_ptr<recording_changes> changes_ = std::make_shared<recording_changes>();
  std::mutex counters_mutex_;
  std::vector<std::pair<std::string, std::int64_t>> counters_;
  clock_type::time_point clock_;
};

TEST_F(LibraryTest, CreateReopenAndCloseWithTheirCountersAndLog) {
  EXPECT_TRUE(Library::create(base_, detection_));
  log_->wait_for("] resuming face detection");
  EXPECT_EQ(Library::getLibraryPath(), base_);
  EXPECT_EQ(basepath(), json::value(base_));
  const auto all = counters();
  ASSERT_GE(all.size(), 5u);
  const std::vector<std::pair<std::string, std::int64_t>> first(all.begin(), all.begin() + 5);
  EXPECT_EQ(first, (std::vector<std::pair<std::string, std::int64_t>>{{"LibraryMonitor", 2},
                                                                      {"RecognitionReady", 0},
                                                                      {"BackupStatus", 0},
                                                                      {"ImagesToBackup", 0},
                                                                      {"ImagesToRestore", 0}}));
  EXPECT_EQ(values_of("LibraryMonitor"), (std::vector<std::int64_t>{2, 0}));
  EXPECT_EQ(values_of("FilesTotal"), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(detection_->pauses, 1);

  // The same folder again: refused, nothing changes.
  EXPECT_THROW(
      {
        try {
          Library::open(base_, detection_);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "library is already open");
          throw;
        }
      },
      std::logic_error);
  EXPECT_EQ(Library::getLibraryPath(), base_);
  EXPECT_EQ(log_->count("Lib: attempt to open '" + base_ + "' while library '" + base_ +
                        "' is already open"),
            1u);
  EXPECT_FALSE(Library::start(detection_));  // already open: quietly nothing

  Library::close();
  Library::close();  // nothing open: nothing happens
  const std::string prefix = "Lib[" + base_ + "] ";
  std::size_t at = 0;
  for (const char* step : {"stop requested", "stopping monitor", "stopping consumer",
                           "stopping recognition", "close db", "stop done", "closed"}) {
    at = log_->find(prefix + step, at);
    ASSERT_NE(at, std::string::npos) << step;
  }
  EXPECT_EQ(Library::getLibraryPath(), "");
  EXPECT_THROW(Data::LibDB::db(), comm::handle_error);

  // The remembered library opens at start.
  EXPECT_TRUE(Library::start(detection_));
  EXPECT_EQ(Library::getLibraryPath(), base_);
}

TEST_F(LibraryTest, ALibraryCreatedBesideTheOpenOneIsClosedAgain) {
  create_idle();
  const auto current = Data::LibDB::db();
  const std::string other = base_ + "_other";
  fs::create_directories(other);
  const auto made = Library::detail::create_database(other);
  Library::detail::release_database(made);
  EXPECT_FALSE(*made);  // its connection and its idle timer are gone
  EXPECT_EQ(Data::LibDB::db(), current);
  EXPECT_TRUE(*current);
  fs::remove_all(other);
}

TEST_F(LibraryTest, StartWithoutOrWithABrokenRememberedFolder) {
  EXPECT_FALSE(Library::start(detection_));
  EXPECT_EQ(log_->count("Lib"), 0u);
  {
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set("library_basepath", json::value(path("nolibrary")));
    t.commit();
  }
  fs::create_directories(path("nolibrary"));
  EXPECT_FALSE(Library::start(detection_));
  EXPECT_EQ(log_->count("Lib: exception on open: library not found"), 1u);
  EXPECT_EQ(Library::current(), nullptr);
}

TEST_F(LibraryTest, AFailedOpenLeavesNoThreadPointerOrRememberedPath) {
  {
    auto made = Data::LibDB::make(base_);
    made->create();
    made->close();
  }
  fsmon::set_notifier_factory(
      [](const std::string&, const fsmon::name_list&) -> std::shared_ptr<fsmon::change_notifier> {
        throw std::runtime_error("cannot watch");
      });
  EXPECT_THROW(Library::open(base_, detection_), std::runtime_error);
  EXPECT_EQ(Library::current(), nullptr);
  EXPECT_THROW(Data::LibDB::db(), comm::handle_error);
  EXPECT_TRUE(basepath().is_null());
  EXPECT_EQ(log_->count("LIBRARY"), 0u);  // its thread never started
  EXPECT_EQ(log_->count("Lib[" + base_ + "] closed"), 1u);
  // Nothing holds the files: the library opens again.
  fsmon::set_notifier_factory({});
  EXPECT_TRUE(Library::open(base_, detection_));
}

TEST_F(LibraryTest, StaticRequestsNeedALibrary) {
  EXPECT_THROW(Library::putImageInAlbum("a.jpg", Data::Lib::AlbumId(1)), applog::assertion_failure);
  EXPECT_THROW(Library::processImageNow(Data::Lib::ImageId(1)), applog::assertion_failure);
  create_idle();
  Library::putImageInAlbum("a.jpg", Data::Lib::AlbumId(1));
  Library::putImageInAlbum("a.jpg", Data::Lib::AlbumId(2));
  Library::setImageCaption("a.jpg", "first");
  Library::setImageCaption("a.jpg", "second");
  EXPECT_EQ(Library::current()->pending_albums().at("a.jpg"), Data::Lib::AlbumId(2));
  EXPECT_EQ(Library::current()->pending_captions().at("a.jpg"), "second");
  Library::processImageNow(Data::Lib::ImageId(7));
  EXPECT_EQ(detection_->now, std::vector<std::int64_t>{7});
  try {
    Library::getBackupServerConnection();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "backup not enabled");
  }
}

TEST_F(LibraryTest, StartUpQueuesWhatChangedWhileClosed) {
  write_file("same.jpg", "1234");
  write_file("changed.jpg", "12345");
  write_file("new.jpg");
  write_file("notes.txt");
  write_file("Tandorelle Data 2019/kept.jpg");
  {
    auto made = Data::LibDB::make(base_);
    made->create();
    const auto mtime = [&](const char* rel) {
      return boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(
          std::chrono::file_clock::to_sys(fs::last_write_time(fs::path(base_) / rel))));
    };
    dba::unique_transaction t(*made);
    Data::Lib::Images images(*made);
    Data::Lib::ImagesFiles files(*made);
    struct row {
      std::int64_t id;
      const char* path;
      std::uint32_t size;
      bool dated;
      bool present;
      int processed;
    } rows[] = {{1, "same.jpg", 4, true, true, 0},
                {2, "changed.jpg", 4, true, true, 2},
                {3, "gone.jpg", 1, true, false, 0},
                {4, "/abs/a.jpg", 1, true, true, 1},
                {5, "undated.jpg", 1, false, true, 2}};
    for (const row& r : rows) {
      images.imageid.set(Data::Lib::ImageId(r.id));
      images.file_size.set(r.size);
      images.file_hash.set("hash" + std::to_string(r.id));
      images.image_width.set(1);
      images.image_height.set(1);
      images.image_date.set(boost::posix_time::time_from_string("2020-01-02 03:04:05"));
      images.add_date.set(boost::posix_time::time_from_string("2021-01-01 00:00:00"));
      images.present.set(r.present);
      images.processed.set(Data::Lib::Images::processed_flag(r.processed));
      images.insert();
      files.file_path.set(r.path);
      if (r.dated)
        files.file_date.set(fs::exists(fs::path(base_) / r.path)
                                ? mtime(r.path)
                                : boost::posix_time::time_from_string("2020-01-01 00:00:00"));
      files.imageid.set(Data::Lib::ImageId(r.id));
      files.insert();
    }
    t.commit();
    made->close();
  }
  Library::open(base_, detection_).reset();
  log_->wait_for("] resuming face detection");
  std::vector<std::string> got = changes_->copy();
  std::sort(got.begin(), got.end());
  // Only a first component named exactly like the data folder is the data folder.
  EXPECT_EQ(got, (std::vector<std::string>{"file /abs/a.jpg", "file Tandorelle Data 2019/kept.jpg",
                                           "file changed.jpg", "file gone.jpg", "file new.jpg",
                                           "file undated.jpg"}));
  EXPECT_EQ(values_of("FilesTotal").front(), 6);
  // Present images not yet processed twice, least processed first.
  EXPECT_EQ(detection_->queued_copy(), (std::vector<std::int64_t>{1, 4}));

  // Where the engine cannot detect faces, a reopen queues only the photo never processed: the
  // one processed once has had all this run can give it.  Whether it can is tried when such a
  // photo is found, unless it is known.
  for (const bool known : {true, false}) {
    Library::close();
    detection_->clear_queued();
    detection_->detects = false;
    detection_->known = known;
    detection_->tries = 0;
    Library::open(base_, detection_).reset();
    log_->wait_for("] resuming face detection", known ? 2 : 3);
    EXPECT_EQ(detection_->queued_copy(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(detection_->tries.load(), known ? 0 : 1);
  }
}

// Once a change is handled, the look for photos due for detection reads what is due, not the
// library: counted in SQLite VM steps on the library's connections while a library of photos
// that need nothing grows twentyfold, with usable models (due below 2) and without (below 1).
TEST_F(LibraryTest, TheLookForDuePhotosReadsWhatIsDueNotTheLibrary) {
  for (const bool models : {true, false}) {
    SCOPED_TRACE(models ? "with models" : "without models");
    Library::close();
    detection_->clear_queued();
    detection_->detects = models;
    base_ = path(models ? "with" : "without");
    fs::create_directories(base_);
    const std::size_t looks = log_->count("checking for images that need face detection");
    Library::create(base_, detection_).reset();
    log_->wait_for("checking for images that need face detection", looks + 1);
    const dba::db_sqlite& db = Library::current()->db();
    const auto add_photos = [&](std::int64_t first, int n, int processed) {
      dba::unique_transaction t(db);
      Data::Lib::Images images(db);
      for (std::int64_t id = first; id < first + n; ++id) {
        images.imageid.set(Data::Lib::ImageId(id));
        images.file_size.set(1);
        images.file_hash.set("hash" + std::to_string(id));
        images.image_width.set(1);
        images.image_height.set(1);
        images.image_date.set(boost::posix_time::time_from_string("2020-01-02 03:04:05"));
        images.add_date.set(boost::posix_time::time_from_string("2021-01-01 00:00:00"));
        images.present.set(true);
        images.processed.set(Data::Lib::Images::processed_flag(processed));
        images.insert();
      }
      t.commit();
    };
    // The photos are added by the change "gate" itself, on the library thread (a writer on
    // another thread would wait for the thread's group of changes), so that no look runs
    // meanwhile; the look after it, which queues the one photo never processed again, is the
    // round measured.
    const auto steps_of_a_round = [&](std::size_t round, auto add) {
      std::unique_ptr<Logic::testing::vm_steps> counter;
      changes_->on_file = [&](const std::string& rel) {
        if (rel != "gate") return;
        add();
        counter = std::make_unique<Logic::testing::vm_steps>(db);
      };
      changes_->open_gate();
      push({fsmon::CREATE_FILE, "gate"});
      detection_->wait_queued(round);
      changes_->on_file = {};
      return counter->stop();
    };
    const int done = models ? 2 : 1;
    const std::uint64_t small = steps_of_a_round(1, [&] {
      add_photos(1, 1, 0);
      add_photos(2, 100, done);
    });
    const std::uint64_t large = steps_of_a_round(2, [&] { add_photos(102, 1900, done); });
    EXPECT_LT(large, 2 * small) << small << " VM steps at 101 photos";
    EXPECT_EQ(detection_->queued_copy(), (std::vector<std::int64_t>{1, 1}));
  }
}

TEST_F(LibraryTest, LiveChangesReachTheHandler) {
  create_idle();
  write_file("a.jpg");
  changes_->wait_for_count(2);
  fs::rename(fs::path(base_) / "a.jpg", fs::path(base_) / "b.jpg");
  fs::create_directories(fs::path(base_) / "d");
  fs::remove_all(fs::path(base_) / "d");
  changes_->wait_for_count(4);
  EXPECT_EQ(changes_->copy(),
            (std::vector<std::string>{"file a.jpg", "file a.jpg", "rename_file b.jpg a.jpg",
                                      "remove_dir d"}));
}

// The changes of a burst are committed together, in groups of a bounded size, and the queue
// running empty commits what was taken.
TEST_F(LibraryTest, ABurstIsCommittedInGroupsWithThrottledCounters) {
  create_idle();
  record_commits();
  push({fsmon::CREATE_FILE, "gate"});
  changes_->wait_at_gate();
  const std::size_t counters_before = counters().size();
  const int pauses_before = detection_->pauses;
  for (int i = 0; i < 120; ++i) push({fsmon::MODIFY_FILE, "f" + std::to_string(i)});
  changes_->open_gate();
  changes_->wait_for_count(121);
  log_->wait_for("] resuming face detection", 2);
  stop_recording_commits();

  // The gate's pop left the queue empty; then groups of 50 and the rest.
  EXPECT_EQ(commit_after_, (std::vector<std::size_t>{1, 51, 101, 121}));
  EXPECT_EQ(changes_seen_in_a_copy().size(), 121u);
  EXPECT_EQ(changes_->announced_copy().size(), 121u);
  std::vector<std::int64_t> in_queue{0, 119};
  for (int n = 110; n >= 10; n -= 10) in_queue.push_back(n);
  in_queue.push_back(0);
  EXPECT_EQ(values_of("FilesInQueue", counters_before), in_queue);
  EXPECT_EQ(values_of("FilesTotal", counters_before), (std::vector<std::int64_t>{0, 119, 0}));
  const auto monitor = values_of("LibraryMonitor", counters_before);
  ASSERT_GE(monitor.size(), 3u);
  EXPECT_EQ(monitor.front(), 0);
  EXPECT_EQ(monitor[1], 1);
  EXPECT_EQ(monitor.back(), 0);
  EXPECT_EQ(detection_->pauses, pauses_before + 1);
}

// A reader on another thread waits for the group under way, which commits for it after the
// change at hand: what it reads is in the file, and nothing was announced before.
TEST_F(LibraryTest, AReaderWaitsForTheGroupAndReadsOnlyWhatIsInTheFile) {
  create_idle();
  const std::vector<fsmon::item> burst{{fsmon::CREATE_FILE, "gate"}, {fsmon::CREATE_FILE, "a"},
                                       {fsmon::CREATE_FILE, "b"}};
  Library::current()->queue().push_all(burst.begin(), burst.end());
  changes_->wait_at_gate();  // "gate" is written, in a group that is not committed
  const dba::db_sqlite db = Library::current()->db();
  auto read = std::async(std::launch::async, [&] {
    dba::shared_transaction t(db);
    const std::string last(Data::Lib::Config(db).get("test/last").as_string());
    return std::make_pair(last, last_change_in_a_copy());
  });
  // Until the reader waits, or (the fault) has read past the open group.
  const auto guard = clock_type::now() + std::chrono::seconds(30);
  while (db.lock_waiters() == 0 &&
         read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_LT(clock_type::now(), guard) << "the reader neither waits nor reads";
    std::this_thread::yield();
  }
  if (read.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    const auto [seen, in_the_file] = read.get();
    FAIL() << "read beside an open group: " << seen << ", in the file " << in_the_file;
  }
  EXPECT_TRUE(changes_->announced_copy().empty());
  changes_->open_gate();
  const auto [last, in_the_file] = read.get();
  EXPECT_EQ("\"" + last + "\"", in_the_file) << "what the reader saw is not in the file";
  changes_->wait_for_count(3);
  log_->wait_for("] resuming face detection", 2);
  EXPECT_EQ(changes_seen_in_a_copy(), (std::vector<std::string>{"file a", "file b", "file gate"}));
}

TEST_F(LibraryTest, TheEnginesDetectionWorkersPauseForABurstAndResumeAfterIt) {
  Logic::FaceDetectionWorkers::settings settings;
  settings.process = [](Logic::detection_entry&, Logic::detection_worker&) {};
  const auto workers = Logic::FaceDetectionWorkers::start(1, std::move(settings));
  Library::create(base_, workers).reset();
  log_->wait_for("] resuming face detection");
  // A lone change is handled without a pause, after the guard of the line before is gone.
  push({fsmon::MODIFY_FILE, "lone"});
  changes_->wait_for_count(1);
  EXPECT_FALSE(workers->is_paused());

  push({fsmon::CREATE_FILE, "gate"});
  changes_->wait_at_gate();
  push({fsmon::MODIFY_FILE, "after"});
  push({fsmon::MODIFY_FILE, "last"});
  changes_->open_gate();
  changes_->wait_for_count(4);
  log_->wait_for("] resuming face detection", 2);
  push({fsmon::MODIFY_FILE, "lone"});
  changes_->wait_for_count(5);
  EXPECT_FALSE(workers->is_paused());
  // One pause for the start-up scan and one for the burst: a held guard is not taken again.
  EXPECT_EQ(log_->count("FaceDetection: paused"), 2u);
  EXPECT_EQ(log_->count("] pausing face detection"), 1u);
  Library::close();
  workers->stop();
}

// A change that fails is logged and rolled back alone; the others of its group are committed
// together, and only they are announced.
TEST_F(LibraryTest, AFailedChangeLeavesTheOthersOfItsGroupCommitted) {
  create_idle();
  record_commits();
  push({fsmon::CREATE_FILE, "gate"});
  changes_->wait_at_gate();
  for (const char* rel : {"a", "fails", "b"}) push({fsmon::MODIFY_FILE, rel});
  changes_->open_gate();
  changes_->wait_for_count(4);
  log_->wait_for("] resuming face detection", 2);
  stop_recording_commits();
  EXPECT_EQ(commit_after_, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(log_->count("] exception: file not found"), 1u);
  EXPECT_EQ(changes_seen_in_a_copy(), (std::vector<std::string>{"file a", "file b", "file gate"}));
  EXPECT_EQ(changes_->announced_copy(),
            (std::vector<std::string>{"file gate", "file a", "file b"}));
}

// A change failing for lack of space takes its whole group with it: every change of the group
// is kept and lands, once there is space, in the file.
TEST_F(LibraryTest, AGroupFailingForLackOfSpaceIsKeptWholeAndLandsLater) {
  create_idle();
  std::atomic<bool> full{true};
  changes_->on_file = [&full](const std::string& rel) {
    if (full && rel == "b") throw sqlite::full_error("SQLITE_FULL database or disk is full");
  };
  const std::vector<fsmon::item> burst{{fsmon::CREATE_FILE, "gate"}, {fsmon::CREATE_FILE, "a"},
                                       {fsmon::CREATE_FILE, "b"}};
  Library::current()->queue().push_all(burst.begin(), burst.end());
  changes_->wait_at_gate();
  changes_->open_gate();
  log_->wait_for("] no space for the library database, changes kept to retry: ");
  log_->wait_for("] checking for images that need face detection", 2);
  EXPECT_TRUE(changes_seen_in_a_copy().empty());
  EXPECT_TRUE(changes_->announced_copy().empty());
  full = false;
  advance_clock(std::chrono::seconds(5));
  log_->wait_for("] space for the library database again", 1, std::chrono::seconds(12),
                 "the kept changes were not taken again after their back-off");
  EXPECT_EQ(changes_->copy(), (std::vector<std::string>{"file gate", "file a", "file b",
                                                         "file gate", "file a", "file b"}));
  EXPECT_EQ(changes_seen_in_a_copy(), (std::vector<std::string>{"file a", "file b", "file gate"}));
  EXPECT_EQ(changes_->announced_copy(),
            (std::vector<std::string>{"file gate", "file a", "file b"}));
}

// At an open, only the unfinished copies this engine wrote (under its hidden numbered name, or
// the hidden photo name of older builds) are removed; a browser's download in progress, another
// program's ".part" file or an older engine's one (which cannot be told from them) stays, as do
// files of that hidden shape that are no photo or lie in the data folder.
TEST_F(LibraryTest, AnOpenRemovesOnlyTheEnginesOwnUnfinishedCopies) {
  create_idle();
  Library::close();
  const std::map<std::string, bool> removed{{"Trip/.tandorelle-0123456789abcdef.part", true},
                                            {"Trip/.tandorelle-0123456789abcdeg.part", false},
                                            {"Trip/.tandorelle-one.jpg.part", true},
                                            {".tandorelle-two.JPEG.part", true},
                                            {"Downloads/holiday.jpg.part", false},
                                            {"Trip/three.jpg.part", false},
                                            {"Trip/.tandorelle-notes.txt.part", false},
                                            {"Trip/.tandorelle-.part", false},
                                            {"Tandorelle Data/.tandorelle-four.jpg.part", false}};
  for (const auto& [rel, unused] : removed) {
    write_file(rel);
    fs::last_write_time(fs::path(base_) / rel,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  Library::open(base_, detection_).reset();
  log_->wait_for("checking for images that need face detection", 2);
  for (const auto& [rel, gone] : removed)
    EXPECT_EQ(fs::exists(fs::path(base_) / rel), !gone) << rel;
  EXPECT_EQ(log_->count("removed an unfinished copy: "), 3u);
  EXPECT_EQ(log_->count("removed an unfinished copy: 'Trip/.tandorelle-one.jpg.part'"), 1u);
}

// The clock stands still but where the test moves it, so the thread waits out each back-off
// until then; the gate shows what it took meanwhile.
TEST_F(LibraryTest, ChangesKeptForLackOfSpaceWaitForTheirBackOffAndComeInOnceThereIsSpace) {
  create_idle();
  std::atomic<bool> full{true};
  changes_->on_file = [&full](const std::string&) {
    if (full) throw sqlite::full_error("SQLITE_FULL database or disk is full");
  };
  const auto push_both = [](const char* first, const char* second) {
    const std::vector<fsmon::item> both{{fsmon::CREATE_FILE, first}, {fsmon::CREATE_FILE, second}};
    Library::current()->queue().push_all(both.begin(), both.end());
  };
  const std::string idle = "] checking for images that need face detection";
  const std::string no_space = "] no space for the library database, changes kept to retry: ";
  const std::string still = "] still no space for the library database, changes kept: ";
  const std::string again = "] space for the library database again";

  push_both("a", "b");
  log_->wait_for(idle, 2);  // both failed, and the thread waits
  full = false;
  advance_clock(std::chrono::seconds(5));
  log_->wait_for(again, 1, std::chrono::seconds(12),
                 "the kept changes were not taken again after their back-off");
  EXPECT_EQ(changes_->copy(), (std::vector<std::string>{"file a", "file b", "file a", "file b"}));

  full = true;
  push_both("c", "d");
  log_->wait_for(idle, 4);
  // A change of the folder sends the kept ones back behind it, once.
  push({fsmon::CREATE_FILE, "gate"});
  changes_->wait_at_gate();
  EXPECT_EQ(changes_->handled(), 7u);
  changes_->open_gate();
  log_->wait_for(still);
  EXPECT_EQ(changes_->handled(), 9u);

  full = false;
  push({fsmon::CREATE_FILE, "e"});
  log_->wait_for(again, 2);
  EXPECT_EQ(changes_->copy(),
            (std::vector<std::string>{"file a", "file b", "file a", "file b", "file c", "file d",
                                      "file gate", "file c", "file d", "file e", "file gate",
                                      "file c", "file d"}));
  EXPECT_EQ(log_->count(no_space), 2u);
  EXPECT_EQ(log_->count(still), 1u);
  EXPECT_EQ(log_->count(still + "3"), 1u);
}

TEST_F(LibraryTest, RemovingTheBaseFolderStopsTheLibraryAndANewOneOpens) {
  create_idle();
  std::error_code removed;
  fs::remove_all(base_, removed);
  ASSERT_FALSE(removed) << removed.message();
  log_->wait_for("] library base directory removed");
  log_->wait_for("Lib[" + base_ + "] thread terminated");
  EXPECT_EQ(Library::getLibraryPath(), "");
  EXPECT_THROW(Data::LibDB::db(), comm::handle_error);
  EXPECT_THROW(push({fsmon::CREATE_FILE, "late"}), fsmon::queue::shutdown);

  const std::string other = path("other");
  fs::create_directories(other);
  EXPECT_TRUE(Library::create(other, detection_));  // the stopping library is closed first
  EXPECT_EQ(Library::getLibraryPath(), other);
}

TEST(LibraryImageFiles, Table) {
  struct {
    const char* rel;
    bool image;
  } cases[] = {
      {"a.jpg", true},
      {"x/y/b.JPEG", true},
      {"c.tif", true},
      {"d.Tiff", true},
      {"e.png", true},
      {"f.gif", false},
      {"g", false},
      {"dir.jpg/h", false},
      {"/x/a.jpg", false},
      {".hidden/a.jpg", false},
      {"x/.b/a.jpg", true},
      {"Tandorelle Data/a.jpg", false},
      {"Tandorelle Data 2019/a.jpg", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Library::detail::is_image_file(c.rel), c.image) << c.rel;
}

}  // namespace
