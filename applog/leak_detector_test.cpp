/*
 * Checks the report line on detectors made locally, whose destruction the test controls, and the
 * exact count on the process-wide detector of a tracked type used by several threads.
 */
#include "applog/leak_detector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "applog/testing.hpp"

namespace leak_test {
// The base is private, so detector has to be made public again for the tests to reach it.
struct connection : private applog::leak_counted<connection> {
  using applog::leak_counted<connection>::detector;
};
}  // namespace leak_test

namespace {

using applog::testing::recording_sink;
using applog::testing::scoped_sink;
using ::testing::ElementsAre;
using ::testing::EndsWith;

TEST(LeakDetector, ReportsObjectsNeverDestroyed) {
  auto sink = std::make_shared<recording_sink>(applog::ERROR);
  scoped_sink registered(sink);
  {
    applog::leak_detector leaky(typeid(leak_test::connection));
    leaky.increment();
    leaky.increment();
    leaky.increment();
    leaky.decrement();
    applog::leak_detector clean(typeid(int));
    clean.increment();
    clean.decrement();
  }
  // 3 - 1 leaves 2 for the first detector; the int detector is back at 0 and must add no line.
  EXPECT_THAT(sink->lines(), ElementsAre(EndsWith(" ERROR: leak_detector: 2 objects of type "
                                                  "leak_test::connection\n")));
}

TEST(LeakDetector, CountsTrackedObjectsExactlyAcrossThreads) {
  auto& detector = leak_test::connection::detector();
  const auto before = detector.count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        leak_test::connection c;
        leak_test::connection copy(c);
      }
    });
  }
  std::optional<leak_test::connection> kept;
  kept.emplace();
  for (auto& t : threads) t.join();
  // The 8000 objects made by the threads, half of them copies, are gone after the joins; only kept
  // remains.
  EXPECT_EQ(detector.count(), before + 1);
  kept.reset();
  EXPECT_EQ(detector.count(), before);
  EXPECT_EQ(detector.type_name(), "leak_test::connection");
}

}  // namespace
