#include "applog/queued_sink.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// Lines of many threads: every line arrives once, each thread's lines in its order, and the
// sink's end passes on what is still queued.
TEST(QueuedSink, KeepsEveryThreadsOrderAndFlushesAtTheEnd) {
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
