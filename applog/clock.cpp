#include "applog/clock.hpp"

#include <time.h>

#include <atomic>

namespace applog {
namespace {

class machine_clock final : public clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }

  time_point coarse_now() const override { return machine_coarse_now(); }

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
}  // namespace

namespace clock_state {
constinit std::atomic<const clock*> installed{nullptr};
constinit std::atomic<std::uint64_t> generation{0};
}  // namespace clock_state

const clock& system_clock() { return machine_clock_instance(); }

void set_clock(const clock* c) {
  clock_state::generation.fetch_add(1, std::memory_order_acq_rel);
  clock_state::installed.store(c, std::memory_order_release);
}

const clock& current_clock() {
  const clock* c = clock_state::installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : machine_clock_instance();
}

}  // namespace applog
