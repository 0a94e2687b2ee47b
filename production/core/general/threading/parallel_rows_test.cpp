#include "production/core/general/threading/parallel_rows.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs parallel_rows over [begin, end) and counts how often each item was handed out.
std::vector<int> item_counts(int begin, int end, long long samples_per_item, int min_grain) {
  std::vector<std::atomic<int>> counts(end - begin);
  std::atomic<bool> bad_range{false};
  parallel_rows(
      begin, end, samples_per_item,
      [&](int first, int last) {
        if (first < begin || last > end || first >= last) bad_range = true;
        for (int i = first; i < last && !bad_range; ++i) counts[i - begin].fetch_add(1);
      },
      min_grain);
  EXPECT_FALSE(bad_range);
  return std::vector<int>(counts.begin(), counts.end());
}

TEST(ParallelRows, EveryItemExactlyOnce) {
  struct Case {
    int begin, end;
    long long samples_per_item;
    int min_grain;
  };
  const Case cases[] = {
      {0, 1, 1 << 20, 1},   // one item, however large
      {-5, 3000, 128, 1},   // many small items, negative start
      {0, 1000, 4000, 1},   // rows of a large plane
      {7, 50, 100000, 16},  // fewer items than a grain
      {0, 10, 10, 1},       // below the small-work rule: the calling thread alone
      {0, 333, 5000, 32},   // grains that do not divide the items
  };
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    for (const Case& c : cases) {
      const std::vector<int> counts = item_counts(c.begin, c.end, c.samples_per_item, c.min_grain);
      for (size_t i = 0; i < counts.size(); ++i)
        ASSERT_EQ(counts[i], 1) << "item " << c.begin + static_cast<int>(i) << " threads "
                                << threads;
    }
  }
  omp_set_num_threads(omp_get_num_procs());
  int calls = 0;
  parallel_rows(5, 5, 1 << 20, [&](int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ParallelRows, ABodyInsideABodyRunsOnItsThread) {
  omp_set_num_threads(4);
  std::atomic<int> foreign{0};
  parallel_rows(0, 64, 1 << 16, [&](int first, int last) {
    const std::thread::id outer = std::this_thread::get_id();
    parallel_rows(first * 100, last * 100, 1 << 16, [&](int, int) {
      if (std::this_thread::get_id() != outer) foreign.fetch_add(1);
    });
  });
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(foreign.load(), 0);
}

TEST(ParallelRows, TheFirstExceptionReachesTheCallerAndThePoolGoesOn) {
  omp_set_num_threads(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_rows(0, 1000, 1 << 16,
                             [&](int first, int) {
                               ran.fetch_add(1);
                               if (first >= 100) throw std::runtime_error("row failed");
                             }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 1000);  // ranges after the failure were skipped
  EXPECT_EQ(item_counts(0, 1000, 1 << 16, 1), std::vector<int>(1000, 1));
  omp_set_num_threads(omp_get_num_procs());
}

// A call never waits for helpers that did not come: with every helper held inside another
// caller's bodies, a second caller does its whole loop on its own thread and returns.
TEST(ParallelRows, ACallCompletesWhileEveryHelperIsBusyElsewhere) {
  omp_set_num_threads(omp_get_num_procs());
  std::latch started(1);
  std::latch release(1);
  std::thread blocked([&] {
    std::atomic<bool> first{true};
    parallel_rows(0, 1 << 12, 1 << 16, [&](int, int) {
      if (first.exchange(false)) started.count_down();
      release.wait();
    });
  });
  started.wait();
  EXPECT_EQ(item_counts(0, 5000, 1 << 12, 1), std::vector<int>(5000, 1));
  release.count_down();
  blocked.join();
}

TEST(ParallelRows, ConcurrentCallersShareTheHelpers) {
  omp_set_num_threads(omp_get_num_procs());
  constexpr int kCallers = 4;
  std::vector<std::int64_t> sums(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::atomic<std::int64_t> sum{0};
        parallel_rows(0, 2000, 1 << 14, [&](int first, int last) {
          std::int64_t s = 0;
          for (int i = first; i < last; ++i) s += i;
          sum.fetch_add(s);
        });
        sums[c] += sum.load();
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (std::int64_t s : sums) EXPECT_EQ(s, 50LL * (1999 * 2000 / 2));
}

}  // namespace
