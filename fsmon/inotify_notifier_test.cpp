#include "fsmon/inotify_notifier.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/test_environment.hpp"

namespace fs = std::filesystem;
using fsmon::item;

namespace {

void write_file(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// A notifier on a fresh tree; a guard stops it if a test waits for an item that never comes.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(guard_mutex_);
      done_ = true;
    }
    guard_wake_.notify_all();
    if (guard_.joinable()) guard_.join();
  }
  void start() {
    notifier_ = std::make_shared<fsmon::inotify_notifier>(root_.string(),
                                                          fsmon::name_list{"Tandorelle Data"});
    guard_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(guard_mutex_);
      if (!guard_wake_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; }))
        notifier_->stop();
    });
  }
  std::vector<item> take(std::size_t n) {
    std::vector<item> got;
    while (got.size() < n) got.push_back(notifier_->next_change());
    return got;
  }

  platform::testing::temp_environment env_{"fsmon_notifier"};
  const fs::path root_ = env_.dir() / "root";
  const fs::path outside_ = env_.dir() / "outside";
  std::shared_ptr<fsmon::inotify_notifier> notifier_;
  std::thread guard_;
  std::mutex guard_mutex_;
  std::condition_variable guard_wake_;
  bool done_ = false;
};

TEST_F(NotifierTest, CreateWriteDeleteAndAttributes) {
  fs::create_directories(root_ / "d");
  start();
  write_file(root_ / "a.jpg");
  fs::permissions(root_ / "a.jpg", fs::perms::owner_read, fs::perm_options::add);
  fs::permissions(root_ / "d", fs::perms::others_read, fs::perm_options::remove);  // no item
  fs::remove(root_ / "a.jpg");
  write_file(root_ / "back\\slash.jpg");
  EXPECT_EQ(take(5), (std::vector<item>{{fsmon::CREATE_FILE, "a.jpg"},
                                        {fsmon::MODIFY_FILE, "a.jpg"},
                                        {fsmon::MODIFY_FILE, "a.jpg"},
                                        {fsmon::REMOVE_DIR, "a.jpg"},
                                        {fsmon::CREATE_FILE, "back\\slash.jpg"}}));
}

TEST_F(NotifierTest, NewFoldersAreWatchedBeforeTheirItem) {
  start();
  fs::create_directories(root_ / "n/sub");
  // The CREATE_DIR of "n" is handed out after "n" and "n/sub" are watched.
  EXPECT_EQ(take(1), (std::vector<item>{{fsmon::CREATE_DIR, "n"}}));
  write_file(root_ / "n/sub/x.jpg");
  // "sub" may have been made before "n" was watched (then its CREATE_DIR is not seen), but it
  // is watched either way.
  item next;
  do next = notifier_->next_change();
  while (next.kind == fsmon::CREATE_DIR);
  EXPECT_EQ(next, item(fsmon::CREATE_FILE, "n/sub/x.jpg"));
}

TEST_F(NotifierTest, RenamesRewriteWatchedPaths) {
  fs::create_directories(root_ / "old/inner");
  write_file(root_ / "f.jpg");
  start();
  fs::rename(root_ / "f.jpg", root_ / "g.jpg");
  fs::rename(root_ / "old", root_ / "new");
  write_file(root_ / "new/inner/x.jpg");
  EXPECT_EQ(take(4), (std::vector<item>{{fsmon::RENAME_FILE, "g.jpg", "f.jpg"},
                                        {fsmon::RENAME_DIR, "new", "old"},
                                        {fsmon::CREATE_FILE, "new/inner/x.jpg"},
                                        {fsmon::MODIFY_FILE, "new/inner/x.jpg"}}));
}

TEST_F(NotifierTest, MovesOutAndIn) {
  fs::create_directories(root_ / "leaving/below");
  fs::create_directories(outside_ / "arriving/below");
  start();
  const std::size_t watched = notifier_->watch_count();
  fs::rename(root_ / "leaving", outside_ / "leaving");
  EXPECT_EQ(take(1), (std::vector<item>{{fsmon::REMOVE_DIR, "leaving"}}));
  EXPECT_EQ(notifier_->watch_count(), watched - 2);
  // Writes in the folder that left are not ours any more.
  write_file(outside_ / "leaving/below/gone.jpg");
  fs::rename(outside_ / "arriving", root_ / "arriving");
  EXPECT_EQ(take(1), (std::vector<item>{{fsmon::CREATE_DIR, "arriving"}}));
  write_file(root_ / "arriving/below/y.jpg");
  EXPECT_EQ(take(2), (std::vector<item>{{fsmon::CREATE_FILE, "arriving/below/y.jpg"},
                                        {fsmon::MODIFY_FILE, "arriving/below/y.jpg"}}));
}

TEST_F(NotifierTest, SkippedNamesAreNeitherWatchedNorReported) {
  fs::create_directories(root_ / "Tandorelle Data");
  fs::create_directories(root_ / "a/.b");
  fs::create_directories(root_ / "Tandorelle Data 2019");
  write_file(root_ / "visible.jpg");
  write_file(root_ / ".was_hidden.jpg");
  start();
  write_file(root_ / "Tandorelle Data/library.db");
  write_file(root_ / "a/.b/x.jpg");
  write_file(root_ / ".dot.jpg");
  fs::rename(root_ / "visible.jpg", root_ / ".now_hidden.jpg");  // a move out
  fs::rename(root_ / ".was_hidden.jpg", root_ / "shown.jpg");    // a move in
  write_file(root_ / "Tandorelle Data 2019/y.jpg");              // a prefix is not the name
  EXPECT_EQ(take(4), (std::vector<item>{{fsmon::REMOVE_DIR, "visible.jpg"},
                                        {fsmon::CREATE_FILE, "shown.jpg"},
                                        {fsmon::CREATE_FILE, "Tandorelle Data 2019/y.jpg"},
                                        {fsmon::MODIFY_FILE, "Tandorelle Data 2019/y.jpg"}}));
}

TEST_F(NotifierTest, RecursiveRemovalThenTheRootItself) {
  fs::create_directories(root_ / "t/u");
  write_file(root_ / "t/u/z.jpg");
  start();
  fs::remove_all(root_ / "t");
  EXPECT_EQ(take(3), (std::vector<item>{{fsmon::REMOVE_DIR, "t/u/z.jpg"},
                                        {fsmon::REMOVE_DIR, "t/u"},
                                        {fsmon::REMOVE_DIR, "t"}}));
  fs::remove(root_);
  EXPECT_EQ(take(1), (std::vector<item>{{fsmon::REMOVE_ROOT, ""}}));
}

TEST_F(NotifierTest, RootMovedAway) {
  start();
  fs::rename(root_, env_.dir() / "elsewhere");
  EXPECT_EQ(take(1), (std::vector<item>{{fsmon::RENAME_ROOT, ""}}));
}

TEST_F(NotifierTest, StopWakesAWaitingCallAndEveryLaterOne) {
  start();
  std::thread stopper([this] {
    // Stopping before or during the wait must end it alike.
    notifier_->stop();
  });
  EXPECT_THROW(notifier_->next_change(), fsmon::change_notifier::aborted);
  stopper.join();
  EXPECT_THROW(notifier_->next_change(), fsmon::change_notifier::aborted);
}

TEST_F(NotifierTest, MissingRootFailsConstruction) {
  EXPECT_THROW(fsmon::inotify_notifier((env_.dir() / "missing").string(), {}), std::runtime_error);
}

TEST_F(NotifierTest, LostEventsYieldRescanWithWatchesRenewed) {
  fs::create_directories(root_ / "many");
  start();
  for (int i = 0; i < 20000; ++i) write_file(root_ / "many" / (std::to_string(i) + ".jpg"));
  item next;
  do next = notifier_->next_change();
  while (next.kind != fsmon::RESCAN);
  EXPECT_EQ(notifier_->watch_count(), 2u);
  write_file(root_ / "many/after.jpg");
  do next = notifier_->next_change();
  while (next.kind != fsmon::CREATE_FILE || next.path != "many/after.jpg");
}

}  // namespace
