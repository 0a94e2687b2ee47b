#include "applog/queued_sink.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/file_sink.hpp"
#include "applog/module.hpp"
#include "applog/testing.hpp"

namespace {

using applog::testing::recording_sink;

// The lines of a batch as the target saw them, one per entry.
std::vector<std::string> split_lines(const std::vector<recording_sink::write_call>& calls) {
  std::vector<std::string> lines;
  for (const auto& c : calls) {
    EXPECT_FALSE(c.text.empty());
    EXPECT_EQ(c.text.back(), '\n');
    if (c.date_line) {
      lines.push_back("date:" + std::string(c.new_day ? "new:" : "") + c.text);
      continue;
    }
    for (std::size_t from = 0, end; (end = c.text.find('\n', from)) != std::string::npos;
         from = end + 1)
      lines.push_back(c.text.substr(from, end - from + 1));
  }
  return lines;
}

// The target receives the same lines and date lines in the same order, ordinary lines joined
// into runs, date lines alone with their flags; the levels are the target's.
TEST(QueuedSink, PassesLinesOnInOrder) {
  auto target = std::make_shared<recording_sink>(applog::INFO);
  applog::queued_sink queued(target);
  EXPECT_EQ(queued.level(applog::module(), -1), applog::INFO);
  queued.write("- Tue, 05 Mar 2013\n", true, false);
  queued.write("one\n", false, false);
  queued.write("two\n", false, false);
  queued.write("- Wed, 06 Mar 2013\n", true, true);
  queued.write("three\n", false, false);
  queued.flush();
  EXPECT_EQ(split_lines(target->calls()),
            (std::vector<std::string>{"date:- Tue, 05 Mar 2013\n", "one\n", "two\n",
                                      "date:new:- Wed, 06 Mar 2013\n", "three\n"}));
  for (const auto& c : target->calls()) EXPECT_EQ(c.date_line, c.text.starts_with("- "));
}

// Lines of many threads: every line arrives once, each thread's lines in its order.
TEST(QueuedSink, KeepsEveryThreadsOrder) {
  auto target = std::make_shared<recording_sink>(applog::INFO);
  constexpr int threads = 8, lines = 2000;
  {
    auto queued = std::make_shared<applog::queued_sink>(target);
    std::latch start(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < lines; ++i)
          queued->write(std::to_string(t) + " " + std::to_string(i) + "\n", false, false);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  const std::vector<std::string> got = split_lines(target->calls());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * lines));
  std::map<int, int> next;
  for (const std::string& line : got) {
    const int t = std::stoi(line);
    EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[t]++) << line;
  }
}

// The child of the test below: `threads` threads log without end into the file sink, behind a
// queued sink or not, while the main thread writes one line and then dies at once, nothing run
// after the statement.
[[noreturn]] void log_then_die(const std::filesystem::path& dir, int threads, bool queued) {
  auto file = std::make_shared<applog::file_sink>(dir, "tdq", 10, applog::INFO);
  std::shared_ptr<applog::sink> sink = file;
  if (queued) sink = std::make_shared<applog::queued_sink>(file);
  std::latch busy(threads + 1);
  for (int t = 0; t < threads; ++t) {
    std::thread([&, t] {
      sink->write("busy " + std::to_string(t) + "\n", false, false);
      busy.count_down();
      for (long i = 0;; ++i)
        sink->write("busy " + std::to_string(t) + " " + std::to_string(i) + "\n", false, false);
    }).detach();
  }
  busy.arrive_and_wait();
  sink->write("the last line\n", false, false);
  ::kill(::getpid(), SIGKILL);
  ::_exit(2);
}

// A line is in the file when its statement returns, also while other threads write, with the
// file sink alone (as the engine logs) and behind the queue: the lines just before a crash are
// the ones a log is kept for.
TEST(QueuedSink, LastLineBeforeAKillIsInTheFile) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("queued_sink_kill_" + std::to_string(::getpid()));
  for (const bool queued : {false, true}) {
    for (const int threads : {0, 1, 4, 8}) {
      for (int run = 0; run < 25; ++run) {
        SCOPED_TRACE(std::string(queued ? "queued, " : "alone, ") + "threads " +
                     std::to_string(threads) + ", run " + std::to_string(run));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) log_then_die(dir, threads, queued);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        std::string text;
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
          std::ifstream in(e.path());
          std::stringstream content;
          content << in.rdbuf();
          text += content.str();
        }
        EXPECT_NE(("\n" + text).find("\nthe last line\n"), std::string::npos);
      }
    }
  }
  fs::remove_all(dir);
}

// Registered through the logger: a record reaches the target once flushed.
TEST(QueuedSink, ReceivesRecordsThroughTheLogger) {
  auto target = std::make_shared<recording_sink>(applog::INFO);
  const auto queued = applog::make_queued_sink(target);
  TD_LOG(applog::INFO) << "through the queue";
  TD_LOG(applog::DEBUG) << "not admitted";
  queued->flush();
  applog::remove_sink(queued);
  const std::vector<std::string> got = target->lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("INFO: through the queue\n")) << got[0];
}

}  // namespace
