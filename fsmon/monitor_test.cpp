/*
 * Tests a folder monitor against real files in a temporary directory. The comparison tests put a
 * remembered tree next to what is on disk, run one diff and check both the queued changes and what
 * is left of the remembered tree. The walk test lists a new folder without a remembered tree. The
 * thread tests replace the source of changes with a scripted one, so the test decides what the
 * monitor's thread sees and then checks the queue and the log. Directory listings have no fixed
 * order, so results with several created files are sorted or searched before they are compared.
 */
#include "fsmon/monitor.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "applog/testing.hpp"
#include "platform/test_environment.hpp"

namespace fs = std::filesystem;
using fsmon::item;

namespace monitor_test {
namespace {

void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Empties the queue without ever popping from an empty one: the first answer comes from the queue,
// each later one from the flag that pop updates.
std::vector<item> drain(fsmon::queue& q) {
  std::vector<item> out;
  bool empty = q.empty();
  while (!empty) out.push_back(q.pop(empty));
  return out;
}

// Builds the remembered entry that matches the file as it is now. The size is cut to 32 bits and
// the time has whole seconds, so a test gets a match by storing this value and a change by
// altering one part of it.
fsmon::file_state state_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {static_cast<std::uint32_t>(st.st_size), boost::posix_time::from_time_t(st.st_mtime)};
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  std::shared_ptr<fsmon::monitor> make() {
    return fsmon::monitor::create(root_.string(), {"Tandorelle Data"});
  }
  // Runs one comparison with a fresh monitor and queue. The caller's state is passed by reference
  // and the diff removes entries from it, so a state that has been used once can't stand for the
  // same tree again.
  std::vector<item> diff(fsmon::tree_state& state, const fsmon::file_filter& filter = {}) {
    fsmon::queue q;
    make()->diff_tree(state, q, filter);
    return drain(q);
  }

  platform::testing::temp_environment env_{"fsmon_monitor"};
  // Must stay declared after env_, because members are initialised in declaration order and this
  // path is built from env_.
  const fs::path root_ = env_.dir() / "root";
};

// Covers each outcome of a comparison in one tree. An entry equal to the file on disk gives no
// item, a file the filter refuses is not reported as new, and a hidden or ignored folder is not
// entered, so a remembered folder with a hidden name counts as removed.
TEST_F(MonitorTest, DiffReportsWhatChangedAndConsumesWhatMatched) {
  write_file(root_ / "same.jpg", "1234");
  write_file(root_ / "a/resized.jpg", "12345");
  write_file(root_ / "a/retimed.jpg", "1234");
  write_file(root_ / "a/New.jpg");
  write_file(root_ / "a/new.txt");
  write_file(root_ / "a/.b/hidden.jpg");
  write_file(root_ / "a/Tandorelle Data/x.jpg");
  write_file(root_ / "Tandorelle Data 2019/kept.jpg");
  fs::create_directories(root_ / "empty");

  fsmon::tree_state state;
  state[""]["same.jpg"] = state_of(root_ / "same.jpg");
  // Five bytes on disk against four remembered, with equal times: the size alone must be enough
  // for a MODIFY_FILE.
  state["a"]["resized.jpg"] = {4, state_of(root_ / "a/resized.jpg").mtime};
  // Four bytes on both sides and a time one second older: here the time alone must be enough.
  state["a"]["retimed.jpg"] = {
      4, state_of(root_ / "a/retimed.jpg").mtime - boost::posix_time::seconds(1)};
  state["a"]["new.jpg"] = {1, {}};  // only the letter case differs from the file on disk
  state["a"]["gone.jpg"] = {1, {}};
  state["a/.b"]["hidden.jpg"] = state_of(root_ / "a/.b/hidden.jpg");
  state["vanished"]["v.jpg"] = {1, {}};
  state["vanished/below"]["w.jpg"] = {1, {}};

  const auto jpg = [](const std::string& rel) { return rel.ends_with(".jpg"); };
  std::vector<item> got = diff(state, jpg);
  // Orders items by their text, so two items with the same text fall together in the set. Equal
  // sizes of set and vector therefore prove that nothing was queued twice.
  const std::set<item, decltype([](const item& l, const item& r) {
                   return fsmon::to_string(l) < fsmon::to_string(r);
                 })>
      items(got.begin(), got.end());
  EXPECT_EQ(items.size(), got.size());
  const std::vector<item> expected{
      {fsmon::MODIFY_FILE, "a/resized.jpg"}, {fsmon::MODIFY_FILE, "a/retimed.jpg"},
      {fsmon::CREATE_FILE, "a/New.jpg"},     {fsmon::REMOVE_FILE, "a/gone.jpg"},
      {fsmon::REMOVE_FILE, "a/new.jpg"},     {fsmon::CREATE_FILE, "Tandorelle Data 2019/kept.jpg"},
      {fsmon::REMOVE_DIR, "a/.b"},           {fsmon::REMOVE_DIR, "vanished"},
      {fsmon::REMOVE_DIR, "vanished/below"}};
  // Equal counts, no duplicates and each expected item found once together mean that the two lists
  // hold the same items, whatever order the directory listing had.
  EXPECT_EQ(got.size(), expected.size());
  for (const item& e : expected) EXPECT_EQ(items.count(e), 1u) << e;
  // The folder's own removals follow its listing; the stored folders left come last, in order.
  ASSERT_GE(got.size(), 3u);
  // The assertion before this keeps the unsigned index from wrapping below zero. The last three
  // items are the leftover folders in key order: "a/.b", "vanished", "vanished/below".
  EXPECT_EQ(got[got.size() - 3], item(fsmon::REMOVE_DIR, "a/.b")) << got[got.size() - 3];
  // Five folders were remembered; the entries for "" and "a" were consumed because those folders
  // were listed.
  EXPECT_EQ(state.size(), 3u);  // only the folders reported removed are left
}

TEST_F(MonitorTest, DiffOfFourGigabytesNeverMatchesAThirtyTwoBitSize) {
  { std::ofstream(root_ / "big.tif"); }
  // Cut to 32 bits, this size is 7, the very size remembered below, and the time is read after the
  // resize so that it matches too. Only a comparison in the full width can tell the two apart.
  fs::resize_file(root_ / "big.tif", (std::uint64_t{1} << 32) + 7);  // sparse
  fsmon::tree_state state;
  state[""]["big.tif"] = {7, state_of(root_ / "big.tif").mtime};
  EXPECT_EQ(diff(state), (std::vector<item>{{fsmon::MODIFY_FILE, "big.tif"}}));
}

// With nothing remembered, each accepted file is a new one. The second run takes a state of its
// own, so that it starts as empty as the first.
TEST_F(MonitorTest, DiffOfAnEmptyStateQueuesEveryFileTheFilterTakes) {
  write_file(root_ / "x/y/a.jpg");
  write_file(root_ / "x/b.txt");
  fsmon::tree_state state;
  EXPECT_EQ(diff(state, [](const std::string& rel) { return rel.ends_with(".jpg"); }),
            (std::vector<item>{{fsmon::CREATE_FILE, "x/y/a.jpg"}}));
  fsmon::tree_state again;
  EXPECT_EQ(diff(again).size(), 2u);  // no filter: every file
}

// The root may itself be a symbolic link, and paths are still reported relative to it. Inside, a
// link to a file counts as a file under its own name, a link to a folder is not entered (or
// "linked_dir/a.jpg" would be a third item), and a link without a target gives nothing.
TEST_F(MonitorTest, DiffThroughASymlinkedRootAndSymlinksInside) {
  write_file(root_ / "real/a.jpg");
  fs::create_directory_symlink(root_ / "real", root_ / "linked_dir");  // not followed
  fs::create_symlink(root_ / "real/a.jpg", root_ / "linked.jpg");      // its target
  fs::create_symlink(root_ / "nowhere.jpg", root_ / "dangling.jpg");
  const fs::path alias = env_.dir() / "alias";
  fs::create_directory_symlink(root_, alias);
  fsmon::tree_state state;
  fsmon::queue q;
  // Calls create directly because make() would use the real path of the root instead of the alias.
  fsmon::monitor::create(alias.string(), {})->diff_tree(state, q, {});
  const std::vector<item> got = drain(q);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_NE(std::find(got.begin(), got.end(), item(fsmon::CREATE_FILE, "linked.jpg")), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), item(fsmon::CREATE_FILE, "real/a.jpg")), got.end());
}

TEST_F(MonitorTest, DiffTreatsAFileRemovedBeforeItsStatAsAbsent) {
  // Every stored file is deleted as soon as the listing reaches the new one; those listed after
  // it vanish between the listing and their stat.
  fsmon::tree_state state;
  for (int i = 0; i < 50; ++i) {
    const std::string name = std::to_string(i) + ".jpg";
    write_file(root_ / name);
    state[""][name] = state_of(root_ / name);
  }
  write_file(root_ / "trigger.jpg");
  // The filter serves as a hook into the middle of the listing. It may run more than once, which
  // does no harm, since fs::remove just returns false for a file that is already gone.
  const auto remove_all = [&](const std::string& rel) {
    for (int i = 0; i < 50; ++i) fs::remove(root_ / (std::to_string(i) + ".jpg"));
    return rel == "trigger.jpg";
  };
  const std::vector<item> got = diff(state, remove_all);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), item(fsmon::CREATE_FILE, "trigger.jpg"));
  // How many stored files are listed before the trigger depends on the directory order, so the
  // test checks the kind of the later items and not their number.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].kind, fsmon::REMOVE_FILE);
}

// Root lists every folder: while it runs, this thread checks file access as an unprivileged
// user (a file-system uid other than 0 drops the capabilities that bypass permissions), so the
// locked folder is unlistable for the diff also under root.
class unprivileged_file_access {
 public:
  // setfsuid changes only the calling thread, so the code under test must run on the thread that
  // created this object. Without root rights nothing is switched, as permissions already apply.
  unprivileged_file_access() : root_(::geteuid() == 0) {
    if (root_) ::setfsuid(65534);
  }
  ~unprivileged_file_access() {
    if (root_) ::setfsuid(0);
  }

 private:
  // Remembers the decision of the constructor, so the destructor undoes exactly what was done.
  const bool root_;
};

// A folder that can't be listed says nothing about its content, so neither its entry nor those
// below it may be reported as removed. "lockedness" isn't on disk and must be reported, which
// shows that the match ends at a path separator.
TEST_F(MonitorTest, DiffLeavesAnUnlistableFolderAsItWas) {
  write_file(root_ / "locked/below/a.jpg");
  // The unprivileged user must be able to reach and list the root. Otherwise the root would be
  // unlistable as well, and the test would not show how a single locked folder is handled.
  for (const fs::path& p : {env_.dir(), root_}) {
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  // Comes after the file below it has been written, because without permissions an ordinary user
  // could no longer create anything there.
  fs::permissions(root_ / "locked", fs::perms::none);
  fsmon::tree_state state;
  state["locked"]["a.jpg"] = {1, {}};
  state["locked/below"]["a.jpg"] = {1, {}};
  state["lockedness"]["b.jpg"] = {1, {}};  // shares the prefix, not the folder
  std::vector<item> got;
  {
    // The inner block ends the switch before the permissions are restored: changing the mode of a
    // folder owned by root needs the rights given up here.
    unprivileged_file_access as_user;
    got = diff(state);
  }
  EXPECT_EQ(got, (std::vector<item>{{fsmon::REMOVE_DIR, "lockedness"}}));
  // Opens the folder again so that an ordinary user can delete the temporary tree.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

// Both remembered pictures are still on disk unchanged. "lib/Data" is reported because the library
// rules forbid entering it, while "lib/Originals" is allowed and matches.
TEST_F(MonitorTest, DiffReportsANowRestrictedFolderAsRemoved) {
  write_file(root_ / "lib/iPhoto.ipspot");
  write_file(root_ / "lib/AlbumData.xml");
  write_file(root_ / "lib/Data/x.jpg");
  write_file(root_ / "lib/Originals/y.jpg");
  // An empty "Modified" is enough, but it must exist: without it "lib" is not a library of the
  // older layout, and "Data" would be an ordinary folder.
  fs::create_directories(root_ / "lib/Modified");
  fsmon::tree_state state;
  state["lib/Data"]["x.jpg"] = state_of(root_ / "lib/Data/x.jpg");
  state["lib/Originals"]["y.jpg"] = state_of(root_ / "lib/Originals/y.jpg");
  EXPECT_EQ(diff(state, [](const std::string& r) { return r.ends_with(".jpg"); }),
            (std::vector<item>{{fsmon::REMOVE_DIR, "lib/Data"}}));
}

TEST_F(MonitorTest, WalkQueuesEveryVisibleFileDepthFirstWithoutAFilter) {
  write_file(root_ / "n/a.txt");
  write_file(root_ / "n/.h/b.jpg");
  write_file(root_ / "n/Tandorelle Data/c.jpg");
  write_file(root_ / "n/d/e.jpg");
  fsmon::queue q;
  // The walk starts at "n", yet the queued paths stay relative to the root, as in "n/d/e.jpg".
  make()->walk_tree(q, "n");
  std::vector<item> got = drain(q);
  std::sort(got.begin(), got.end(), [](auto& l, auto& r) { return l.path < r.path; });
  EXPECT_EQ(
      got, (std::vector<item>{{fsmon::CREATE_FILE, "n/a.txt"}, {fsmon::CREATE_FILE, "n/d/e.jpg"}}));
  fsmon::queue none;
  make()->walk_tree(none, "n/.h");  // a hidden new folder: nothing
  EXPECT_TRUE(none.empty());
}

// A notifier that hands out what the test gives it.
class scripted_notifier : public fsmon::change_notifier {
 public:
  // Sets the flag under the mutex, so a thread that is about to wait can't miss the wake-up. The
  // flag is not reset, so a stopped notifier can't be used for another run.
  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
  }
  // Called on the monitor's thread, while give and stop come from the test's. It sleeps until
  // there is an item or a stop, and hands items out in the order they were given.
  item next_change() override {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return stopped_ || !items_.empty(); });
    if (items_.empty()) throw aborted();  // what was given before the stop still comes
    item next = items_.front();
    items_.erase(items_.begin());
    return next;
  }
  void give(item i) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(i));
    wake_.notify_all();
  }

 private:
  // Guards items_ and stopped_, which both threads use.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<item> items_;
  bool stopped_ = false;
};

class MonitorThreadTest : public MonitorTest {
 protected:
  // The base class must create the root first. The factory captures this fixture and is therefore
  // replaced again in TearDown, before the fixture is destroyed.
  void SetUp() override {
    MonitorTest::SetUp();
    applog::add_sink(log_);
    fsmon::set_notifier_factory([this](const std::string&, const fsmon::name_list&) {
      // Keeps a second reference, so the test can feed the notifier the monitor uses. Until the
      // monitor asks for one notifier_ is null, so tests call start before give.
      notifier_ = std::make_shared<scripted_notifier>();
      return notifier_;
    });
  }
  void TearDown() override {
    fsmon::set_notifier_factory({});
    applog::remove_sink(log_);
  }
  bool logged(const std::string& text) const {
    for (const std::string& line : log_->lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Unlike drain, this pops without asking whether anything is there. The thread tests call it
  // right after give and rely on the queue's pop to wait for the other thread.
  item pop(fsmon::queue& q) {
    bool empty = false;
    return q.pop(empty);
  }

  std::shared_ptr<applog::testing::recording_sink> log_ =
      std::make_shared<applog::testing::recording_sink>(applog::INFO);
  std::shared_ptr<scripted_notifier> notifier_;
};

// Follows one thread from start to its own end. A new folder gives its own item first and then one
// for each file found in it, so the reader of the queue knows the folder before its content.
TEST_F(MonitorThreadTest, NewFolderIsQueuedBeforeItsFilesAndRootRemovalEndsTheThread) {
  write_file(root_ / "n/a.jpg");
  fsmon::queue q;
  auto m = make();
  m->start(q);
  EXPECT_TRUE(m->running());
  // A second start only logs. The changes given afterwards still arrive, so the first thread and
  // its notifier remain in use.
  m->start(q);
  EXPECT_TRUE(logged("start request while already running"));
  notifier_->give({fsmon::CREATE_DIR, "n"});
  notifier_->give({fsmon::CREATE_DIR, "gone"});  // walk fails: logged, the thread goes on
  notifier_->give({fsmon::REMOVE_ROOT, ""});
  EXPECT_EQ(pop(q), item(fsmon::CREATE_DIR, "n"));
  EXPECT_EQ(pop(q), item(fsmon::CREATE_FILE, "n/a.jpg"));
  EXPECT_EQ(pop(q), item(fsmon::CREATE_DIR, "gone"));
  EXPECT_EQ(pop(q), item(fsmon::REMOVE_ROOT, ""));
  // The log is read after this join, when the thread has written its last line.
  m->stop();  // joins the thread that ended by itself
  EXPECT_FALSE(m->running());
  EXPECT_TRUE(logged("exception while walking directory 'gone': "));
  EXPECT_TRUE(logged("root removed"));
  EXPECT_TRUE(logged("thread terminated"));
}

// Covers the two ways to end the thread from outside: a stopped queue, noticed at the next change,
// and a stopped notifier.
TEST_F(MonitorThreadTest, QueueShutdownAndStopEndTheThread) {
  fsmon::queue q;
  auto m = make();
  m->stop();  // never started: only its two lines
  EXPECT_TRUE(logged("stop request") && logged("stopped"));
  m->start(q);
  q.stop();
  // Gives the thread something to queue, which is how it meets the stopped queue. The item is
  // delivered even if the stop that follows is quicker, since the notifier hands out pending items
  // first.
  notifier_->give({fsmon::CREATE_FILE, "a.jpg"});
  m->stop();
  EXPECT_FALSE(m->running());
  EXPECT_TRUE(logged("queue shutdown"));

  // The first queue has been stopped, so the restart needs a new one.
  fsmon::queue second;
  m->start(second);  // a new notifier and thread
  m->stop();
  EXPECT_TRUE(logged("change notifier shutdown"));
}

}  // namespace
}  // namespace monitor_test
