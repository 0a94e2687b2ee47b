/*
 * Keeps one process-wide count of running operations under a mutex; the end that brings it to zero
 * wakes all waiters, so every begin needs exactly one end.
 */
#include "TDEngine/faces/image_work.hpp"

#include <condition_variable>
#include <mutex>

namespace Logic {

namespace {

struct work_count {
  std::mutex mutex;
  std::condition_variable idle;
  unsigned running = 0;
};

work_count& counter() {
  static work_count c;
  return c;
}

}  // namespace

void image_work_begin() {
  std::lock_guard lock(counter().mutex);
  ++counter().running;
}

void image_work_end() {
  work_count& c = counter();
  std::lock_guard lock(c.mutex);
  if (--c.running == 0) c.idle.notify_all();
}

bool wait_image_work_idle(std::chrono::milliseconds limit) {
  work_count& c = counter();
  std::unique_lock lock(c.mutex);
  // A count already at zero returns true without waiting.
  return c.idle.wait_for(lock, limit, [&] { return c.running == 0; });
}

}  // namespace Logic
