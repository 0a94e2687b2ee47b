/*
 * Checks how the desktop UI pauses and resumes detection, publishes "EngineStatus", announces a
 * shutdown and adds up usage figures. The direct cases put a fake_desktop over a fake_detection,
 * so the queue length and the guards are in the test's hands; the server cases go through sockets
 * and real conversations. The published status outlives a case, so the cases that check it set it
 * to k_unset first, which tells an untouched status from a published 0, 1 or 2.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "comm/test_log.hpp"
#include "dba/test_support.hpp"

namespace Logic {
namespace {

using testing::text;

// Face detection by the service's own rules: a queue of images whose estimate is 0 while any
// pause guard is held.
class fake_detection : public FaceDetection {
 public:
  explicit fake_detection(std::int64_t images) : images_(images) {}
  queue_status status() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // 3 images give 7.5 seconds without a guard and 0 with one, which is how LocalUI tells working
    // from paused.
    return {images_, guards_ > 0 ? 0.0 : 2.5 * static_cast<double>(images_)};
  }
  std::shared_ptr<void> pause() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++guards_;
    // The guard keeps a plain pointer, so the fake must outlive its guards. In the table case
    // import_guard is declared after detection and is therefore destroyed before it.
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> lock(mutex_);
      --guards_;
    });
  }
  bool is_paused() override { return guards() > 0; }
  void enqueue(Data::Lib::ImageId, const dba::db_sqlite&) override {}
  void process_now(Data::Lib::ImageId, const dba::db_sqlite&) override {}
  int guards() {
    std::lock_guard<std::mutex> lock(mutex_);
    return guards_;
  }

 private:
  std::mutex mutex_;
  std::int64_t images_;
  int guards_ = 0;
};

// Overrides face_detection() so that the UI works on the given object and not on the process-wide
// source.
class fake_desktop : public LocalUI {
 public:
  explicit fake_desktop(std::shared_ptr<FaceDetection> d) : detection_(std::move(d)) {}

 protected:
  std::shared_ptr<FaceDetection> face_detection() override { return detection_; }

 private:
  std::shared_ptr<FaceDetection> detection_;
};

constexpr std::int64_t k_unset = 77;  // "EngineStatus" before each case: not set by the case

// Each row runs its calls in order on a new UI, then compares the log, the guard count, the
// published status and the UI's own state.
TEST(LocalUiTest, PauseAndResumeFollowTheTransitionTable) {
  struct row {
    std::int64_t images;
    bool import_paused;  // another holder (the import) keeps a guard throughout
    std::vector<std::string> calls;
    // What the UI itself answers, against what was published in the next field. They part when a
    // pause finds detection held back already: the UI's state becomes 0 and the status stays
    // k_unset.
    std::int64_t state_after;
    std::int64_t status_after;
    const char* last_line;
    int guards_after;  // the import's included
  };
  const std::vector<row> rows = {
      {0, false, {"resumeProcessing"}, 1, k_unset, "Engine already in Monitoring State", 0},
      {0, false, {"pauseProcessing"}, 0, 0, "Engine monitoring -> Engine Idle", 1},
      {3, false, {"pauseProcessing"}, 0, 0, "Engine Processing -> Engine Idle", 1},
      {3, true, {"pauseProcessing"}, 0, k_unset, "Engine already in Idle state", 1},
      {0, true, {"pauseProcessing"}, 0, k_unset, "Engine already in Idle state", 1},
      {0, false, {"pauseProcessing", "pauseProcessing"}, 0, 0, "Engine already in Idle state", 1},
      {0, false, {"pauseProcessing", "resumeProcessing"}, 1, 1, "Engine Idle -> Monitoring", 0},
      {3, false, {"pauseProcessing", "resumeProcessing"}, 2, 2, "Engine Idle -> Processing", 0},
      {0,
       false,
       {"pauseProcessing", "resumeProcessing", "resumeProcessing"},
       1,
       1,
       "Engine already in Monitoring State",
       0},
      {3,
       false,
       {"pauseProcessing", "resumeProcessing", "resumeProcessing"},
       2,
       2,
       "Engine already in Processing State",
       0},
      // A resume acts on the stored state: detection still waits for the import's guard.
      {3, true, {"pauseProcessing", "resumeProcessing"}, 2, 2, "Engine Idle -> Processing", 1},
  };
  for (const row& r : rows) {
    // The rows share the same checks, so a failure needs the row's queue length, import flag and
    // last call to be found.
    SCOPED_TRACE(std::to_string(r.images) + (r.import_paused ? " import " : " ") + r.calls.back());
    Notifier::set_status("EngineStatus", k_unset);
    auto detection = std::make_shared<fake_detection>(r.images);
    // Taken before the calls run, so that a pause finds detection held back already.
    std::shared_ptr<void> import_guard = r.import_paused ? detection->pause() : nullptr;
    const int others = r.import_paused ? 1 : 0;
    auto ui = std::make_shared<fake_desktop>(detection);
    EXPECT_EQ(text(testing::call(*ui, "getEngineStatus").value), "1");  // new: 1 whatever runs
    comm::testing::log_capture log(applog::INFO);
    // Each of these methods answers null, also when it changes nothing; the outcome shows only in
    // the log, the guards and the states.
    for (const std::string& method : r.calls) {
      EXPECT_EQ(text(testing::call(*ui, method).value), "null") << method;
    }
    const std::vector<std::string> info = log.messages(applog::INFO);
    std::string last;
    // Each resume also logs a "Start" and an "End" line, and a pause a "Start" line. Only messages
    // that begin with "Engine " name the transition, and the last of them belongs to the last
    // call.
    for (const std::string& m : info) {
      if (m.rfind("Engine ", 0) == 0) last = m;
    }
    EXPECT_EQ(last, r.last_line);
    EXPECT_EQ(detection->guards(), r.guards_after);
    EXPECT_EQ(Notifier::get_status("EngineStatus"), r.status_after);
    EXPECT_EQ(text(testing::call(*ui, "getEngineStatus").value), std::to_string(r.state_after));
    // Destroying the UI must give back its own guard and leave the import's alone.
    ui.reset();
    EXPECT_EQ(detection->guards(), others);
  }
}

TEST(LocalUiTest, APausedDesktopLeavingResumesDetectionAndSetsTheRealState) {
  Notifier::set_status("EngineStatus", k_unset);
  auto detection = std::make_shared<fake_detection>(0);
  auto ui = std::make_shared<fake_desktop>(detection);
  testing::call(*ui, "pauseProcessing");
  EXPECT_EQ(detection->guards(), 1);
  EXPECT_EQ(Notifier::get_status("EngineStatus"), 0);
  // No resume was called. The destructor drops the guard and, with an empty queue and no guard
  // left, publishes 1.
  ui.reset();
  EXPECT_EQ(detection->guards(), 0);
  EXPECT_EQ(Notifier::get_status("EngineStatus"), 1);
}

TEST(LocalUiTest, EngineStatusReachesAnotherClientAndRemoteUisCannotPause) {
  Notifier::set_status("EngineStatus", k_unset);
  testing::ui_server server;
  testing::json_client desktop(server.port()), other(server.port());
  // An answered call shows that the second conversation is running before the status changes, so
  // it is there to be notified.
  ASSERT_EQ(text(other.call("getEngineStatus")["data"]), "1");
  ASSERT_EQ(text(desktop.call("pauseProcessing")["data"]), "null");
  EXPECT_EQ(text(other.notification("EngineStatus")), R"({"data":0,"kind":"EngineStatus"})");
  EXPECT_TRUE(idle_face_detection()->is_paused());
  ASSERT_EQ(text(desktop.call("resumeProcessing")["data"]), "null");
  EXPECT_EQ(text(other.notification("EngineStatus")), R"({"data":1,"kind":"EngineStatus"})");
  EXPECT_FALSE(idle_face_detection()->is_paused());

  // The row is for local UIs only, so a remote conversation gets the error of an unknown method.
  auto remote = RemoteUI::create(std::make_shared<testing::recording_parent>());
  EXPECT_EQ(testing::call(*remote, "pauseProcessing").code, comm::exception::METHOD_NOT_FOUND);
}

TEST(LocalUiTest, TheServerStoppingSendsShutdownNowAndWaitsForTheClientToLeave) {
  std::shared_ptr<UiServer> server = make_comm_ui_server(2, std::nullopt);
  server->set_factory({});
  auto client = std::make_unique<testing::json_client>(server->local_port());
  // Makes sure that the conversation is up before the stop begins.
  ASSERT_EQ(client->call("getEngineStatus")["code"].get_integer(), 0);
  // The grace is only a guard: the stop returns once the client has gone.
  std::thread stopping([&] { server->stop(std::chrono::seconds(60)); });
  EXPECT_EQ(text(client->notification("ShutdownNow")), R"({"data":null,"kind":"ShutdownNow"})");
  // The client has to go before the join: the stop waits for it, and this thread is the one that
  // keeps it open.
  client.reset();
  stopping.join();
}

// Usage figures go to the database that Data::UserDB::get() returns, so each case installs one of
// its own in a temporary directory.
class UsageReportTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    auto db = Data::UserDB::create();
    db->open(path("tandorelle.db"));
    Data::UserDB::install(db);
  }
  void TearDown() override {
    // The database is released before the base class tears down the directory that holds its file.
    Data::UserDB::release();
    temp_dir_test::TearDown();
  }
  json::value usage() { return Data::User::Config(*Data::UserDB::get()).get_prefixed("usage/ui_"); }
};

TEST_F(UsageReportTest, NumericFiguresAddUpAsRealsAndOtherValuesStoreNothing) {
  auto ui = std::make_shared<fake_desktop>(std::make_shared<fake_detection>(0));
  // Stores x as 2; the text and the object are passed over without spoiling the rest of the
  // report.
  ui->notification("UsageReport", testing::parse(R"({"x":2,"t":"text","o":{}})"));
  // x becomes 2 + 2 = 4, and y starts at 0.5.
  ui->notification("UsageReport", testing::parse(R"({"x":2,"y":0.5})"));
  // An array or a bare number is not an object, so the report is dropped before the database is
  // opened for it.
  ui->notification("UsageReport", testing::parse("[1,2]"));
  ui->notification("UsageReport", testing::parse("7"));
  const json::value stored = usage();
  EXPECT_EQ(text(stored), R"({"x":4,"y":0.5})");
  // The sum prints as 4, so the text alone would not show that an integer figure is stored as a
  // real.
  EXPECT_TRUE(stored["x"].is_real());

  comm::testing::log_capture log(applog::INFO);
  // Other names go on to the base class, which logs them and adds nothing to the figures.
  ui->notification("Other", testing::parse(R"({"x":1})"));
  EXPECT_EQ(text(usage()), R"({"x":4,"y":0.5})");
  EXPECT_NE(log.all_messages().find("received notification[Other]: "), std::string::npos);
}

}  // namespace
}  // namespace Logic
