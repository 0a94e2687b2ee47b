// The backup manager and the library copy download against the fake backup server
// (TDEngine/testing/fake_backup.py).  The manager's timer and the conversations' idle timers are
// manual: a test fires them, so the hourly cycle runs without waiting.
#include "TDEngine/backup/backup_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "TDEngine/backup/backup_download.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/testing/backup_test_support.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "dba/test_support.hpp"

namespace backup_manager_test {

using Logic::BackupDownload;
using Logic::BackupManager;
using Logic::testing::fake_backup_server;
using Logic::testing::manual_timers;
using namespace std::chrono_literals;

// The same seed gives the same bytes on each run, so a failing comparison can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Gives each test a fake server, a manager and manual timers. The timers are declared before the
// manager, so they outlive it when the fixture is destroyed.
class BackupManagerTest : public Logic::testing::backup_test {
 protected:
  void SetUp() override {
    backup_test::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be tested here.
    // TearDown() still runs afterwards, hence its null checks.
    if (IsSkipped()) return;
    users_ = open_user_db("tandorelle.db");
    Logic::testing::store_engine_identity();
  }
  void TearDown() override {
    // The manager stops first, while the server, the library and the user database it works with
    // still exist.
    if (manager_) manager_->stop();
    manager_.reset();
    server_.reset();
    if (library_) library_->close();
    library_.reset();
    users_.reset();
    backup_test::TearDown();
  }

  // May be called several times in one test: each call makes a new server and manager on the same
  // timers. The script tells the fake which replies to change.
  void start(const std::string& script = "{}", std::chrono::seconds authentication_wait = 60s) {
    server_ = std::make_unique<fake_backup_server>((dir_ / "store").string(), script);
    auto settings = Logic::testing::backup_settings(server_->port(), timers_, idle_timers_);
    settings.connection.authentication_wait = authentication_wait;
    // Taken before create(), which arms the manager's first timer; later it would count that timer
    // too.
    base_ = timers_.count();
    manager_ = BackupManager::create(library_, settings);
  }
  // Fires the `n`-th timer of the manager made last, which must wait `delay`.
  void fire(std::size_t n, std::chrono::seconds delay) {
    // `n` counts from 1: with base_ at 2, fire(1) waits for the third timer armed on timers_.
    const auto timer = timers_.wait_armed(base_ + n);
    // A failed ASSERT here leaves only fire(), not the test that called it.
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->delay, delay);
    timers_.expire(timer);
  }
  std::shared_ptr<Data::UserDB> users_;
  manual_timers timers_, idle_timers_;
  std::unique_ptr<fake_backup_server> server_;
  std::shared_ptr<BackupManager> manager_;
  // How many timers had been armed before the present manager was made.
  std::size_t base_ = 0;
};

// The first conversation completes its work, so the hourly timer that follows must connect to
// nothing, while get_connection() still opens a new conversation.
TEST_F(BackupManagerTest, CompletedWorkPutsTheTimerToSleepButCallersStillConnect) {
  start();
  fire(1, 1s);
  ASSERT_TRUE(log_->wait("backup: work complete"));
  EXPECT_TRUE(log_->wait("common name: "));
  // The finished conversation stays open until its idle timer fires. Only its end lets
  // connect_result() arm the manager's second timer.
  const auto idle = idle_timers_.wait_armed(1);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->delay, 30s);
  idle_timers_.expire(idle);
  fire(2, 3600s);
  // A different text from the "sleeping for 1 hour" of timer_handler(), which is counted below.
  EXPECT_TRUE(log_->wait("sleeping for 01:00:00"));
  EXPECT_TRUE(manager_->work_done());
  // Completed work is no failure, so the counter stays at 1.
  EXPECT_EQ(manager_->backoff(), 1u);
  // The handler logs first and arms last, so once the third timer exists the counts below are
  // settled.
  ASSERT_TRUE(timers_.wait_armed(base_ + 3));
  EXPECT_EQ(log_->count("sleeping for 1 hour"), 1u);
  EXPECT_EQ(server_->calls("authenticate"), 1u);

  const BackupManager::connection_type handle = manager_->get_connection();
  ASSERT_TRUE(handle);
  // The fake's line of the call may still be on its way to the reader when the reply is in.
  EXPECT_TRUE(server_->wait_call("authenticate", 2));
  EXPECT_EQ(server_->calls("authenticate"), 2u);
  // This conversation was opened by connect(true), so it has the idle time meant for callers.
  EXPECT_EQ(handle.first->idle_seconds(), Logic::BackupConnection::idle_for_caller);
}

// An attempt that ends without completing its work: the next comes an hour later, at the same
// server, with the counter doubled.
TEST_F(BackupManagerTest, AnUnfinishedConversationIsRetriedAnHourLater) {
  // One case ends before authentication and one after it; both must count as a single failure.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"refused", R"({"replies": {"authenticate": [{"code": 5, "error": "no"}]}})"},
      {"cut after authenticating", R"({"replies": {"startUploadLibrary": [{"close": true}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    fire(1, 1s);
    fire(2, 3600s);
    EXPECT_EQ(manager_->backoff(), 2u);
    EXPECT_EQ(manager_->endpoint().port, server_->port());
    EXPECT_FALSE(manager_->work_done());
    // Firing the second timer made the manager connect again, which the server sees as another
    // authentication.
    ASSERT_TRUE(server_->wait_call("authenticate", 2));
    // A manager left running could arm more timers on the shared timers_ and upset the numbering
    // of the next case.
    manager_->stop();
  }
}

// Two callers at once get the conversation the timer had opened, and the same hold token, with no
// second authentication.
TEST_F(BackupManagerTest, CallersShareTheWorkingConversationAndItsHold) {
  start(R"({"replies": {"startUploadLibrary": [{"hold": true}]}})");
  fire(1, 1s);
  // The server now holds back the upload's reply, so the conversation is surely live when both
  // callers ask.
  ASSERT_FALSE(server_->events().wait_event("held").empty());
  auto first = std::async(std::launch::async, [this] { return manager_->get_connection(); });
  const BackupManager::connection_type second = manager_->get_connection();
  const BackupManager::connection_type one = first.get();
  ASSERT_TRUE(one);
  EXPECT_EQ(one.first, second.first);
  EXPECT_EQ(one.second, second.second);
  EXPECT_EQ(server_->calls("authenticate"), 1u);
  server_->events().send(R"({"cmd": "release"})");
}

// The caller connects before the first timer fires and gives up when the 1 s authentication wait
// runs out.
TEST_F(BackupManagerTest, ASilentServerGivesCallersNothingAndIsTriedAgainAnHourLater) {
  start(R"({"replies": {"authenticate": [{"silence": true}]}})", 1s);
  const BackupManager::connection_type handle = manager_->get_connection();
  EXPECT_FALSE(handle.first);
  EXPECT_FALSE(handle.second);
  EXPECT_TRUE(log_->wait("BackupManager::get_connection() failed"));
  // Timer 1 came from create() and was never fired; the failed conversation replaced it with timer
  // 2, an hour long.
  fire(2, 3600s);
  EXPECT_EQ(manager_->backoff(), 2u);
  EXPECT_TRUE(log_->wait("backup: authenticated"));
}

// Stopped before its first timer fires, the manager has no TLS context, so get_connection()
// returns an empty pair and the server sees no call.
TEST_F(BackupManagerTest, AStoppedManagerGivesNothing) {
  start();
  manager_->stop();
  EXPECT_FALSE(manager_->get_connection());
  EXPECT_TRUE(log_->wait("BackupManager: not started"));
  EXPECT_EQ(server_->calls("authenticate"), 0u);
}

// What download_library returns or throws for the fake's instance "7" (150,000 bytes) and "8"
// (none) under a script.
TEST_F(BackupManagerTest, LibraryDownload) {
  // Takes three chunks: 65,536 + 65,536 + 18,928 bytes.
  const std::string bytes = random_bytes(150'000, 7);
  // Each case changes the start reply or the chunks. With 150,001 announced, three chunks leave
  // one byte missing and a fourth call gets an empty reply; with 100,000, two full chunks are
  // enough and all 131,072 bytes come back.
  const struct {
    const char* script;
    const char* id;
    std::string expected;  // the bytes, or "error: " and a part of the error's text
    // The exact number of downloadChunk calls, counting the one whose reply makes the download
    // fail.
    std::size_t chunks;
  } cases[] = {
      {"{}", "7", bytes, 3},
      {R"({"base64_chunks": true})", "7", bytes, 3},
      {"{}", "8", "", 0},
      {"{}", "99", "error: not found", 0},
      {R"({"replies": {"startDownloadLibrary": [{"raw": {"size": 5, "handle": null}}]}})", "7",
       "error: null handle from server", 0},
      {R"({"replies": {"startDownloadLibrary": [{"raw": {"size": -1, "handle": "h"}}]}})", "7",
       "error: invalid size from server", 0},
      {R"({"replies": {"startDownloadLibrary": [{"raw": {"size": 4294967296, "handle": "h"}}]}})",
       "7", "error: invalid size from server", 0},
      {R"({"replies": {"startDownloadLibrary": [{"raw": "x"}]}})", "7",
       "error: json::bad_get: expected object", 0},
      {R"({"replies": {"startDownloadLibrary": [{"raw": {"handle": "h"}}]}})", "7",
       "error: json::bad_get: expected integer", 0},
      {R"({"replies": {"downloadChunk": [null, {"raw": ""}]}})", "7",
       "error: empty chunk from server", 2},
      {R"({"replies": {"downloadChunk": [{"raw": 5}]}})", "7", "error: json::bad_get", 1},
      {R"({"chunk_extra": 70000})", "7", "error: oversize download", 2},
      // A server that announces more than it has, or less.
      {R"({"replies": {"startDownloadLibrary": [{"size": 150001}]}})", "7",
       "error: empty chunk from server", 4},
      {R"({"replies": {"startDownloadLibrary": [{"size": 100000}]}})", "7",
       bytes.substr(0, 131'072), 2},
  };
  std::ofstream((dir_ / "store" / "instance-7.db").string(), std::ios::binary) << bytes;
  // Creates an empty file: instance 8 exists with size 0, unlike 99, which is not found.
  std::ofstream((dir_ / "store" / "instance-8.db").string(), std::ios::binary);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " id " + c.id);
    start(c.script);
    const BackupManager::connection_type handle = manager_->get_connection();
    ASSERT_TRUE(handle);
    std::string got;
    try {
      const stdx::binary b = BackupDownload::download_library(*handle.first, c.id);
      got.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    // The prefix is 7 characters long; what follows it need only occur somewhere in the error's
    // text.
    if (c.expected.rfind("error: ", 0) == 0) {
      EXPECT_NE(got.find(c.expected.substr(7)), std::string::npos) << got;
    } else {
      // Compared inside EXPECT_TRUE so that a failure prints the size and not 150,000 raw bytes.
      EXPECT_TRUE(got == c.expected) << got.size() << " bytes";
    }
    // The fake reports a call on its own stream, maybe after its reply came.
    if (c.chunks > 0) {
      EXPECT_TRUE(server_->wait_call("downloadChunk", c.chunks));
    }
    // The wait above is satisfied by enough calls; this also catches one too many.
    EXPECT_EQ(server_->calls("downloadChunk"), c.chunks);
    // `handle` is still alive here, so each case also releases a hold after the manager's pool has
    // ended.
    manager_->stop();
  }
}

// 131,073 is two chunks and one byte. The second request ends at 131,072, one short of the size,
// so it is still "more"; the third asks for a full chunk although one byte is left.
TEST_F(BackupManagerTest, AChunkRequestNamesItsOffsetAndTheLastOneIsComplete) {
  std::ofstream((dir_ / "store" / "instance-7.db").string(), std::ios::binary)
      << random_bytes(131'073, 1);
  start();
  const BackupManager::connection_type handle = manager_->get_connection();
  ASSERT_TRUE(handle);
  EXPECT_EQ(BackupDownload::download_library(*handle.first, "7").size(), 131'073u);
  ASSERT_TRUE(server_->wait_call("downloadChunk", 3));
  std::vector<std::string> requests;
  // The server's events hold other calls too, so only the chunk requests are picked, in the order
  // they came.
  for (const json::value& e : server_->events().events()) {
    if (td_testing::event_process::is(e, "call") &&
        e["method"].get_string().view() == "downloadChunk") {
      const json::value& a = e["args"];
      requests.push_back(std::to_string(a["offset"].get_integer()) + "/" +
                         std::to_string(a["size"].get_integer()) + "/" +
                         (a["complete"].get_boolean() ? "complete" : "more"));
    }
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"0/65536/more", "65536/65536/more",
                                                "131072/65536/complete"}));
  handle.first->try_protocol()->close();
  // The close may take effect on another thread, so the test waits for it before asking again.
  ASSERT_TRUE(td_testing::eventually([&] { return handle.first->is_shut_down(); }));
  try {
    // Must throw at the first check, before any call is made.
    BackupDownload::download_library(*handle.first, "7");
    ADD_FAILURE() << "a closed conversation downloaded";
  } catch (const comm::connection_failure& e) {
    EXPECT_STREQ(e.what(), "connection shutdown");
  }
}

// A library with backup on holds a manager; closing it mid-upload stops the conversation before
// the database closes, so a late reply changes nothing.
TEST_F(BackupManagerTest, ClosingTheLibraryMidUploadWritesNothingAfterwards) {
  server_ = std::make_unique<fake_backup_server>(
      (dir_ / "store").string(), R"({"replies": {"startUploadLibrary": [{"hold": true}]}})");
  // Has to come before the library opens, because for_library() copies these settings when it
  // makes the manager.
  BackupManager::configure(Logic::testing::backup_settings(server_->port(), timers_, idle_timers_));
  library_->close();
  library_.reset();
  // Stored as a boolean, the only type for_library() accepts as on.
  Logic::testing::store_user_config("backup/enabled", json::value(true));
  Logic::Library::open((dir_ / "library").string(), Logic::idle_face_detection()).reset();
  ASSERT_TRUE(Logic::Library::current()->backup());
  // start() was not used here, so base_ is 0 and this is the very first timer.
  fire(1, 1s);
  // Makes sure the upload is waiting for its reply when the library closes.
  ASSERT_FALSE(server_->events().wait_event("held").empty());
  Logic::Library::close();
  // Clears the process-wide settings, which refer to this test's server port and timers, so that
  // later managers do not get them.
  BackupManager::configure(std::nullopt);
  EXPECT_TRUE(log_->wait_after("stopping backup", "BackupManager::stop() done"));
  // The conversation's connection ended with the stop: the held reply finds nobody.
  ASSERT_FALSE(server_->events().wait_event("closed").empty());
  // The upload never got its start reply, so it cannot have sent a chunk.
  EXPECT_EQ(server_->calls("uploadChunk"), 0u);
  // Checks the closed library's file from outside with the sqlite3 tool, which prints "ok" for an
  // intact database.
  EXPECT_EQ(dba::testing::run_sqlite3(
                (dir_ / "library" / Data::LibDB::data_folder / Data::LibDB::main_file).string(),
                "PRAGMA integrity_check;"),
            "ok\n");
}

}  // namespace backup_manager_test
