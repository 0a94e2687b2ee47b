/*
 * Runs icache::get against a real scratch folder and checks three things after each call: the
 * files left behind, how often the producer ran, and the log lines. A table covers the
 * single-threaded outcomes; the threaded tests hold a producer inside its call with latches, so
 * that the overlap they need is certain and not a matter of timing. The last tests read during
 * refreshes and kill a process inside its producer. Every test gets its own folder, log sink and
 * cache from the fixture.
 */
#include "icache/image_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include "applog/testing.hpp"
#include "icache/test_support.hpp"

namespace icache {
namespace {

namespace fs = std::filesystem;
using testing::read_whole;
using testing::write_file;

// The members depend on their order: the sink must be installed before cache_ logs its
// construction, and cache_ goes first on destruction, while folder and sink still exist.
class ImageCacheTest : public ::testing::Test {
 protected:
  // Runs after cache_ has been built and drops the line its constructor logged, so tests start
  // with an empty log.
  ImageCacheTest() { sink_->clear(); }

  std::string final_file(const std::string& key) const { return dir_.file(key + ".jpg"); }
  std::string temp_file(const std::string& key) const { return dir_.file(key + "_tmp.jpg"); }

  // A missing file gives nullopt and an empty file gives "", so a test can tell the two apart.
  std::optional<std::string> content(const std::string& path) const {
    if (!fs::exists(path)) return std::nullopt;
    return read_whole(path);
  }

  // The cache's lines, without the "icache[<folder>] " prefix of its per-call lines.
  std::vector<std::string> messages() const {
    // Takes "icache[<folder>] save done" down to "save done". Whatever precedes "icache" is cut,
    // as is the last character of the line, and lines without "icache" are skipped. Constructor
    // and destructor lines have no bracket and keep their full text.
    const std::string prefix = "icache[" + dir_.path() + "] ";
    std::vector<std::string> out;
    for (std::string line : sink_->lines()) {
      const std::size_t at = line.find("icache");
      if (at == std::string::npos) continue;
      line = line.substr(at, line.size() - at - 1);
      if (line.starts_with(prefix)) line.erase(0, prefix.size());
      out.push_back(line);
    }
    return out;
  }
  int count_messages(const std::string& text) const {
    const std::vector<std::string> all = messages();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }

  // Waits (without sleeping) until `n` callers hold or wait for `key`.
  void wait_for_callers(const std::string& key, long n) {
    while (cache_.locks().users(key) < n) std::this_thread::yield();
  }

  testing::scratch_dir dir_;
  std::shared_ptr<applog::testing::recording_sink> sink_ =
      std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
  applog::testing::scoped_sink scoped_{sink_};
  processing cache_{dir_.path()};
};

TEST_F(ImageCacheTest, ConstructionAndDestructionAreLogged) {
  // This folder is never created: building and destroying a cache touches no file.
  const std::string folder = dir_.file("other");
  { processing other(folder); }
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"icache: " + folder, "icache: destructor " + folder}));
}

// The value empty stands for a null std::function, not for a producer that writes an empty file;
// that no file is written at all is writes_nothing.
enum class producer_kind { writes, writes_nothing, writes_then_throws, empty };
enum class error_kind { none, producer_error, filesystem, bad_function_call };

// One call of get for key "k": the files before it, the call itself, then the files, error and log
// lines expected after it. A null text means that the file must not exist.
struct scenario {
  const char* name;
  const char* final_before;  // nullptr: no such file
  const char* temp_before;
  bool refresh;
  producer_kind kind;
  int calls;
  const char* final_after;
  const char* temp_after;
  error_kind error;
  std::vector<std::string> lines;
};

TEST_F(ImageCacheTest, Scenarios) {
  // "processing k" is logged before the lock and any file access, so failed calls have that line
  // too, and nothing after it.
  const std::vector<std::string> produced = {"processing k", "save done"};
  const std::vector<std::string> served = {"processing k", "serving from cache"};
  const std::vector<std::string> failed = {"processing k"};
  using enum producer_kind;
  using enum error_kind;
  // Two groups of rows depend on the order of steps in get. An empty producer is refused before
  // the leftover is removed, so "half" survives there. A producer that writes nothing fails at the
  // sync or rename, because the leftover is already gone and cannot be published in its place.
  const scenario scenarios[] = {
      {"missing: produced", nullptr, nullptr, false, writes, 1, "new", nullptr, none, produced},
      {"present: served", "old", nullptr, false, writes, 0, "old", nullptr, none, served},
      {"refresh: replaced", "old", nullptr, true, writes, 1, "new", nullptr, none, produced},
      {"leftover removed first", nullptr, "half", false, writes, 1, "new", nullptr, none, produced},
      {"leftover, nothing written", nullptr, "half", false, writes_nothing, 1, nullptr, nullptr,
       filesystem, failed},
      {"refresh, nothing written", "old", nullptr, true, writes_nothing, 1, "old", nullptr,
       filesystem, failed},
      {"producer throws", nullptr, nullptr, false, writes_then_throws, 1, nullptr, nullptr,
       producer_error, failed},
      {"refresh, producer throws", "old", "half", true, writes_then_throws, 1, "old", nullptr,
       producer_error, failed},
      {"empty producer, missing", nullptr, "half", false, empty, 0, nullptr, "half",
       bad_function_call, failed},
      {"empty producer, present", "old", nullptr, false, empty, 0, "old", nullptr, none, served},
      {"empty producer, refresh", "old", nullptr, true, empty, 0, "old", nullptr, bad_function_call,
       failed},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // All scenarios share the key "k", so the files of the previous one must go first.
    fs::remove(final_file("k"));
    fs::remove(temp_file("k"));
    if (s.final_before) write_file(final_file("k"), s.final_before);
    if (s.temp_before) write_file(temp_file("k"), s.temp_before);
    sink_->clear();

    int calls = 0;
    producer make = [&](const std::string& path) {
      ++calls;
      EXPECT_EQ(path, temp_file("k"));
      // Appends, so that a leftover that was not removed would show in the result.
      if (s.kind != writes_nothing) std::ofstream(path, std::ios::app) << "new";
      if (s.kind == writes_then_throws) throw std::runtime_error("producer failed");
    };
    // Replaces the counting producer with a null one, so calls stays 0 in these rows.
    if (s.kind == empty) make = nullptr;

    error_kind raised = none;
    try {
      EXPECT_EQ(get(cache_, "k", s.refresh, make), final_file("k"));
    } catch (const std::runtime_error& e) {
      // filesystem_error derives from runtime_error, so one handler catches both and the cast
      // tells them apart. bad_function_call does not derive from it and needs its own handler.
      raised = dynamic_cast<const fs::filesystem_error*>(&e) ? filesystem : producer_error;
    } catch (const std::bad_function_call&) {
      raised = bad_function_call;
    }
    EXPECT_EQ(raised, s.error);
    EXPECT_EQ(calls, s.calls);
    EXPECT_EQ(content(final_file("k")),
              s.final_after ? std::optional<std::string>(s.final_after) : std::nullopt);
    EXPECT_EQ(content(temp_file("k")),
              s.temp_after ? std::optional<std::string>(s.temp_after) : std::nullopt);
    EXPECT_EQ(messages(), s.lines);
  }
}

TEST_F(ImageCacheTest, InvalidKeysAreRefusedBeforeAnythingIsTouched) {
  // These are the files that the keys "a" and "a_tmp" would lead to; the folder must list the same
  // names at the end.
  write_file(dir_.file("a.jpg"), "x");
  write_file(dir_.file("a_tmp.jpg"), "y");
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().string());
    return names;
  };
  const std::set<std::string> before = listing();
  sink_->clear();
  // The key with a NUL is built with its length, since the literal alone would stop after "a". The
  // 65 letters are one over the limit, and the last key is a single letter outside ASCII, two
  // bytes in UTF-8.
  const std::string keys[] = {
      "",    "../a",    "a/b", "A1", "a_tmp", "a.jpg", std::string("a\0b", 3), std::string(65, 'a'),
      "a b", "\xc3\xa9"};
  // Refresh is on in these calls, so a key let through by mistake would run the producer even
  // where its file exists.
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    bool called = false;
    try {
      get(cache_, key, true, [&](const std::string&) { called = true; });
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "icache: invalid key");
    }
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(messages().empty());
  // The key is checked before the lock is taken, so a refused key leaves no entry in the set.
  EXPECT_EQ(cache_.locks().size(), 0u);

  // The longest key and every allowed character.
  for (const std::string& key :
       {std::string(64, 'z'), std::string("0123456789abcdefghijklmnopqrstuvwxyz")})
    EXPECT_EQ(get(cache_, key, false, [](const std::string& p) { write_file(p, "ok"); }),
              final_file(key));
}

// Two callers of one missing key: the second waits for the first and serves its file; with
// refresh it produces again after the first has finished.
TEST_F(ImageCacheTest, SameKeyFromTwoThreadsProducesOnceOrInTurn) {
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "no refresh");
    fs::remove(final_file("k"));
    sink_->clear();
    // entered tells the test that the first producer is running; release keeps it there until the
    // second caller has queued up.
    std::latch entered(1), release(1);
    std::atomic<int> calls{0}, inside{0}, overlaps{0};
    const producer make = [&](const std::string& path) {
      // fetch_add returns the count before the addition, so anything but 0 means that another
      // producer for this key was still inside.
      if (inside.fetch_add(1) != 0) ++overlaps;
      const int call = ++calls;
      // Only the first call waits. With refresh the second call also gets here and must run
      // straight through.
      if (call == 1) {
        entered.count_down();
        release.wait();
      }
      write_file(path, "v" + std::to_string(call));
      inside.fetch_sub(1);
    };
    std::thread first([&] { get(cache_, "k", refresh, make); });
    entered.wait();
    std::thread second([&] { get(cache_, "k", refresh, make); });
    // The holder counts as a user too, so 2 means that the second thread has reached the lock.
    // calls is still 1 then, which shows that it waits outside the producer.
    wait_for_callers("k", 2);
    EXPECT_EQ(calls, 1);
    release.count_down();
    first.join();
    second.join();

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(calls, refresh ? 2 : 1);
    EXPECT_EQ(count_messages("save done"), refresh ? 2 : 1);
    EXPECT_EQ(count_messages("serving from cache"), refresh ? 0 : 1);
    // The text carries the number of the call that wrote it: "v2" shows that the refresh replaced
    // the first file, "v1" that the second caller served it as it was.
    EXPECT_EQ(read_whole(final_file("k")), refresh ? "v2" : "v1");
  }
}

// Were the wait for a busy key done under the set mutex, this test would hang: the waiter for
// "a" would hold the set mutex.
TEST_F(ImageCacheTest, OtherKeyIsServedWhileACallerWaitsForABusyKey) {
  std::latch entered(1), release(1);
  std::thread producer_a([&] {
    get(cache_, "a", false, [&](const std::string& path) {
      entered.count_down();
      release.wait();
      write_file(path, "a");
    });
  });
  entered.wait();
  // The null producer works only because "a.jpg" exists by the time this thread gets the lock. If
  // it had to make the file, bad_function_call would leave the thread and end the process.
  std::thread waiter_a([&] { get(cache_, "a", false, nullptr); });
  wait_for_callers("a", 2);

  get(cache_, "b", false, [](const std::string& path) { write_file(path, "b"); });
  sink_->clear();
  EXPECT_EQ(get(cache_, "b", false, nullptr), final_file("b"));
  EXPECT_EQ(count_messages("serving from cache"), 1);
  // Proves that the first producer was still held up while "b" was made and then served.
  EXPECT_FALSE(fs::exists(final_file("a")));

  release.count_down();
  producer_a.join();
  waiter_a.join();
  EXPECT_EQ(read_whole(final_file("a")), "a");
}

TEST_F(ImageCacheTest, ProducerMayUseOtherKeysButNotItsOwn) {
  bool refused = false;
  std::string other;
  get(cache_, "outer", false, [&](const std::string& path) {
    // The lock of "outer" is held by this same thread, so waiting for it could never end; the set
    // raises an error instead. It is caught here so that the outer call can go on and finish its
    // file.
    try {
      get(cache_, "outer", false, [](const std::string&) {});
    } catch (const std::logic_error&) {
      refused = true;
    }
    other = get(cache_, "inner", false, [](const std::string& p) { write_file(p, "inner"); });
    write_file(path, "outer");
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(read_whole(other), "inner");
  EXPECT_EQ(read_whole(final_file("outer")), "outer");
}

// A version of the refreshed file: its number, then filler that differs per version, so that a
// read that mixes two versions, or stops early, does not match any version.
std::string version_text(int n) {
  // The filler letter repeats every 26 versions (1 and 27 both use 'b'), but the number in the
  // first line still differs. At over 64 KiB a version takes the reader at least nine reads of its
  // 8 KiB buffer, which leaves room for a refresh in between.
  return "version " + std::to_string(n) + "\n" +
         std::string(64 * 1024, static_cast<char>('a' + n % 26));
}

TEST_F(ImageCacheTest, ReadersAlwaysFindOneWholeVersionDuringRefreshes) {
  const std::string path =
      get(cache_, "k", false, [](const std::string& p) { write_file(p, version_text(0)); });
  std::atomic<bool> done{false};
  // Plain ints are enough: only the reader thread changes them, and the test looks at them after
  // join.
  int missing = 0, torn = 0, reads = 0;
  std::thread reader([&] {
    do {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Only ENOENT counts as a missing file. The continue goes to the loop's condition, so the
        // reader still stops once done is set.
        if (errno == ENOENT) ++missing;
        continue;
      }
      // An open descriptor keeps referring to the same file after a rename replaces the name, so
      // all the reads of one round must add up to one version.
      std::string text;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      ++reads;
      const int version = std::atoi(text.c_str() + std::strlen("version "));
      if (!text.starts_with("version ") || text != version_text(version)) ++torn;
    } while (!done);
  });
  for (int i = 1; i <= 200; ++i)
    get(cache_, "k", true, [i](const std::string& p) { write_file(p, version_text(i)); });
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(read_whole(path), version_text(200));
}

// A process that dies inside its producer publishes nothing; the next request starts afresh.
TEST_F(ImageCacheTest, ProducerKilledMidWriteLeavesNoFinalFile) {
  // The child dies by _exit, which runs no destructors and no catch block: the temporary file
  // stays behind, and the scratch folder is not removed under the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    get(cache_, "k", false, [](const std::string& p) {
      write_file(p, "half");
      ::_exit(7);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 7 comes from inside the producer; 0 would mean that get had returned in the child.
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(fs::exists(final_file("k")));

  sink_->clear();
  get(cache_, "k", false, [](const std::string& p) { std::ofstream(p, std::ios::app) << "whole"; });
  // The second producer appends, so a leftover that was not removed would show up as "halfwhole".
  EXPECT_EQ(read_whole(final_file("k")), "whole");
  EXPECT_FALSE(fs::exists(temp_file("k")));
  EXPECT_EQ(count_messages("save done"), 1);
}

}  // namespace
}  // namespace icache
