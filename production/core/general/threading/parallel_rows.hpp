// parallel_rows: how the image transformations share a loop over rows among threads.
//
// WHAT THIS REPRESENTS: one call runs body(first, last) over consecutive ranges [first, last)
// that cover [begin, end) exactly once. The calling thread works through the ranges itself;
// helper threads of a process-wide pool join in while there is work left. Ranges are claimed
// one at a time from a shared counter, so a helper that the scheduler has not run yet (every
// other core busy) takes nothing and holds nobody up: the call waits only for ranges that a
// helper has actually started. Idle helpers sleep in an atomic wait (after the standard
// library's brief check: a dozen pauses and four yields); nothing spins.
//
// Every range is computed the same way whichever thread claims it, so a body that writes each
// output row from its inputs alone gives the same bits for any thread count and any split.
//
// THREADS: the thread count is the calling thread's OpenMP setting (omp_get_max_threads(), so
// omp_set_num_threads() governs it). Work below kMinParallelSamples samples runs on the calling
// thread: waking helpers costs more than it saves there (measured on a busy 8-core machine,
// where a five-tap filter of 2^17 samples split among all threads still ended later than on
// one, and one of 2^18 ended sooner). A body runs on the calling thread when
// it is already inside a body (no nesting). Any number of threads may call at once; they share
// the helpers. The first exception a body throws is rethrown in the caller once every started
// range is finished; ranges not yet started are then skipped.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

inline constexpr long long kMinParallelSamples = 1 << 18;

inline bool parallel_worthwhile(long long samples) { return samples >= kMinParallelSamples; }

namespace parallel_rows_detail {

using Range_Function = void (*)(void* body, int first, int last);

void run(int begin, int end, long long samples_per_item, int min_grain, Range_Function f,
         void* body);

}  // namespace parallel_rows_detail

// Runs body(first, last) over [begin, end). samples_per_item is the work of one item (samples
// read or written), which sets both the small-work rule and how many items a claim takes;
// min_grain is the fewest items per claim (for bodies with a fixed cost per range).
template <typename Body>
void parallel_rows(int begin, int end, long long samples_per_item, Body&& body, int min_grain = 1) {
  if (end <= begin) return;
  using B = std::remove_reference_t<Body>;
  parallel_rows_detail::run(
      begin, end, samples_per_item, min_grain,
      [](void* b, int first, int last) { (*static_cast<B*>(b))(first, last); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Working memory of the calling thread, reused across calls: at least `count` elements of T,
// 64-byte aligned, contents unspecified. It grows to the largest request of its slot and is
// released when the thread ends. Each slot serves one user at a time: a buffer stays valid until
// the next call for the same slot on the same thread.
enum class Scratch_Slot { strip, band, rows, levels, kCount };

void* thread_scratch_bytes(Scratch_Slot slot, std::size_t bytes);

template <typename T>
T* thread_scratch(Scratch_Slot slot, std::size_t count) {
  return static_cast<T*>(thread_scratch_bytes(slot, count * sizeof(T)));
}
