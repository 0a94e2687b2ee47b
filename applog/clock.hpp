// Where the logger and the file sink take the time from.
//
// The logger reads the clock once per record it formats, and a coarse reading for a record that
// no sink admits (to notice a day change without the cost of a precise reading); local dates
// and times of day come from the UTC offset in force at an instant.  Tests install a clock of
// their own to cross midnight without waiting.
//
// Implementations must be safe for concurrent use from any thread.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace applog {

class clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~clock() = default;

  // The current instant.
  virtual time_point now() const = 0;
  // The current instant, possibly a few milliseconds behind now(); used only to decide whether
  // a day boundary may have passed.
  virtual time_point coarse_now() const { return now(); }
  // Local time minus UTC at instant `t` (east of Greenwich is positive).
  virtual std::chrono::seconds utc_offset(std::chrono::sys_seconds t) const = 0;
};

// The machine's clock and time zone.
const clock& system_clock();

// Makes `c` the logger's clock; nullptr restores system_clock().  The caller keeps `c` alive
// while it is installed.  Meant for tests; records opened concurrently may still use the
// previous clock.
void set_clock(const clock* c);

// The logger's clock in force.
const clock& current_clock();

namespace clock_state {
// Read inline by the path of a record that no sink admits.
extern std::atomic<const clock*> installed;  // null: the machine's clock
extern std::atomic<std::uint64_t> generation;
}  // namespace clock_state

// Changes with every set_clock, so that what was computed from an earlier clock is not reused
// (a new clock may live at the address of an old one).
inline std::uint64_t clock_generation() {
  return clock_state::generation.load(std::memory_order_acquire);
}

// The machine's coarse clock, read from the vDSO page without touching the time-stamp counter.
inline clock::time_point machine_coarse_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return clock::time_point(std::chrono::duration_cast<clock::time_point::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// current_clock().coarse_now(), without a call through the clock object for the machine's clock.
inline clock::time_point coarse_now_in_force() {
  const clock* c = clock_state::installed.load(std::memory_order_acquire);
  return c != nullptr ? c->coarse_now() : machine_coarse_now();
}

}  // namespace applog
