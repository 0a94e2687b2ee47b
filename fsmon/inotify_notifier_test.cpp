#include "fsmon/inotify_notifier.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fsmon/monitor.hpp"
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

// Folders holding files alone need not be listed at the start, but every folder of the tree is
// watched, and changes deep in it and in such a folder later are reported.
TEST_F(NotifierTest, EveryFolderOfATreeIsWatched) {
  for (const char* d : {"a/b/c", "a/d", "e"}) fs::create_directories(root_ / d);
  for (const char* f : {"a/x.jpg", "a/b/c/y.jpg", "a/d/z.jpg", "e/w.jpg"}) write_file(root_ / f);
  start();
  EXPECT_EQ(notifier_->watch_count(), 6u);  // the root, a, a/b, a/b/c, a/d and e
  fs::create_directories(root_ / "e/new");
  EXPECT_EQ(take(1), (std::vector<item>{{fsmon::CREATE_DIR, "e/new"}}));
  write_file(root_ / "a/b/c/v.jpg");
  EXPECT_EQ(take(2), (std::vector<item>{{fsmon::CREATE_FILE, "a/b/c/v.jpg"},
                                        {fsmon::MODIFY_FILE, "a/b/c/v.jpg"}}));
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
  // What the consumer does on RESCAN: compare the whole tree, which finds every file.
  fsmon::tree_state nothing_known;
  fsmon::queue found;
  fsmon::monitor::create(root_.string(), {})->diff_tree(nothing_known, found, {});
  EXPECT_EQ(found.size(), 20000u);
  write_file(root_ / "many/after.jpg");
  do next = notifier_->next_change();
  while (next.kind != fsmon::CREATE_FILE || next.path != "many/after.jpg");
}

}  // namespace

namespace {

// inotifywait as the oracle: for each event it prints on a visible path, our notifier hands out
// the matching item, in the same order.
TEST_F(NotifierTest, EveryEventInotifywaitSeesHasItsItemInOrder) {
  if (std::system("command -v inotifywait >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "inotifywait is not installed";
  fs::create_directories(root_ / "keep/sub");
  write_file(root_ / "keep/old.jpg");
  start();
  const std::string events = (env_.dir() / "events.txt").string();
  const std::string command =
      "inotifywait -m -r -q -e create,delete,moved_from,moved_to,"
      "close_write --format '%e|%w%f' '" +
      root_.string() + "' > '" + events + "' 2>&1 & echo $!";
  FILE* started = popen(command.c_str(), "r");
  char pid_text[32] = {};
  ASSERT_TRUE(fgets(pid_text, sizeof pid_text, started));
  pclose(started);
  const pid_t oracle = static_cast<pid_t>(std::stol(pid_text));
  // The oracle prints nothing until its watches are set: make names until one is printed.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 1000000) << "inotifywait printed nothing";
    write_file(root_ / ("ready" + std::to_string(i)));
    std::ifstream in(events);
    std::string line;
    if (std::getline(in, line)) break;
    std::this_thread::yield();
  }
  write_file(root_ / "keep/sub/a.jpg");
  fs::rename(root_ / "keep/old.jpg", root_ / "keep/new.jpg");
  fs::rename(root_ / "keep/sub", root_ / "keep/moved");
  write_file(root_ / "keep/moved/b.jpg");
  fs::remove(root_ / "keep/new.jpg");
  write_file(root_ / "end.marker");

  // Our items up to the marker, the readiness files left out.
  std::vector<item> ours;
  for (;;) {
    item next = notifier_->next_change();
    if (next.path.rfind("ready", 0) == 0) continue;
    if (next.path == "end.marker" && next.kind == fsmon::MODIFY_FILE) break;
    ours.push_back(next);
  }
  // The oracle's lines up to the same marker.
  std::vector<std::string> lines;
  for (bool done = false; !done;) {
    lines.clear();
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
      if (line.find("/ready") != std::string::npos) continue;
      lines.push_back(line);
      if (line == "CLOSE_WRITE,CLOSE|" + (root_ / "end.marker").string()) done = true;
    }
    std::this_thread::yield();
  }
  ::kill(oracle, SIGTERM);
  // Translate the oracle's lines into the items they stand for; a MOVED_FROM and its MOVED_TO
  // are one rename.
  std::vector<item> expected;
  std::string moved_from;
  const std::string prefix = root_.string() + "/";
  for (const std::string& line : lines) {
    const std::string kind = line.substr(0, line.find('|'));
    const std::string path = line.substr(line.find('|') + 1).substr(prefix.size());
    const bool dir = kind.find("ISDIR") != std::string::npos;
    if (kind.rfind("CREATE", 0) == 0)
      expected.emplace_back(dir ? fsmon::CREATE_DIR : fsmon::CREATE_FILE, path);
    else if (kind.rfind("CLOSE_WRITE", 0) == 0)
      expected.emplace_back(fsmon::MODIFY_FILE, path);
    else if (kind.rfind("DELETE", 0) == 0)
      expected.emplace_back(fsmon::REMOVE_DIR, path);
    else if (kind.rfind("MOVED_FROM", 0) == 0)
      moved_from = path;
    else if (kind.rfind("MOVED_TO", 0) == 0)
      expected.emplace_back(dir ? fsmon::RENAME_DIR : fsmon::RENAME_FILE, path, moved_from);
  }
  expected.pop_back();  // the marker's own MODIFY_FILE
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(expected.size(), 8u);
}

}  // namespace
