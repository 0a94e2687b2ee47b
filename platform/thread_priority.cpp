/*
 * Lowers the calling thread's nice value to a target derived from the process's, logging the value
 * before and after.
 */
#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "applog/logger.hpp"

namespace platform {
namespace {

constexpr int below_normal_step = 5;
constexpr int lowest_step = 10;
constexpr int weakest_nice = 19;

int nice_of(int which, id_t who) {
  // -1 is a valid nice value, so only errno, cleared beforehand, can tell a failure.
  errno = 0;
  const int value = getpriority(which, who);
  return errno == 0 ? value : 0;
}

void lower_by(int step) {
  const int previous = current_thread_priority();
  TD_LOG(applog::INFO) << "Previous Thread Priority: " << previous;
  // The base is the process's value, so repeated calls on a worker thread do not add up: from 0,
  // below normal gives 5 both times.
  const int target =
      std::min(weakest_nice, nice_of(PRIO_PROCESS, static_cast<id_t>(getpid())) + step);
  if (target > previous && setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), target) != 0) {
    // Saved before logging can change errno.
    const int error = errno;
    TD_LOG(applog::WARNING) << "SetThreadPriority Error: " << error;
  }
  TD_LOG(applog::INFO) << "New Thread Priority: " << current_thread_priority();
}

}  // namespace

int current_thread_priority() { return nice_of(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

void set_thread_priority_below_normal() { lower_by(below_normal_step); }

void set_thread_priority_lowest() { lower_by(lowest_step); }

}  // namespace platform
