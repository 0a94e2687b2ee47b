#include "applog/clock.hpp"

#include <time.h>

#include <atomic>

namespace applog {
namespace {

class machine_clock final : public clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }

  time_point coarse_now() const override {
    // The coarse clock is read from the vDSO page without touching the time-stamp counter.
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return time_point(std::chrono::duration_cast<time_point::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }

  std::chrono::seconds utc_offset(std::chrono::sys_seconds t) const override {
    const time_t raw = static_cast<time_t>(t.time_since_epoch().count());
    struct tm local;
    if (localtime_r(&raw, &local) == nullptr) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
  }
};

// Never destroyed: records are still opened while static objects of other files are torn
// down at exit, and a destroyed clock would be called through its base's pure virtuals.
const machine_clock& machine_clock_instance() {
  static const machine_clock* const instance = new machine_clock();
  return *instance;
}
std::atomic<const clock*> installed_clock{nullptr};
constinit std::atomic<std::uint64_t> generation{0};

}  // namespace

const clock& system_clock() { return machine_clock_instance(); }

void set_clock(const clock* c) {
  generation.fetch_add(1, std::memory_order_acq_rel);
  installed_clock.store(c, std::memory_order_release);
}

std::uint64_t clock_generation() { return generation.load(std::memory_order_acquire); }

const clock& current_clock() {
  const clock* c = installed_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : machine_clock_instance();
}

}  // namespace applog
