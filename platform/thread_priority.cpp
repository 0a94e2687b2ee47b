#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "applog/logger.hpp"

namespace platform {
namespace {

constexpr int below_normal_step = 5;
constexpr int weakest_nice = 19;

int nice_of(int which, id_t who) {
  errno = 0;
  const int value = getpriority(which, who);
  return errno == 0 ? value : 0;
}

void lower_to(int target) {
  const int previous = current_thread_priority();
  TD_LOG(applog::INFO) << "Previous Thread Priority: " << previous;
  if (target > previous && setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), target) != 0) {
    const int error = errno;
    TD_LOG(applog::WARNING) << "SetThreadPriority Error: " << error;
  }
  TD_LOG(applog::INFO) << "New Thread Priority: " << current_thread_priority();
}

}  // namespace

int current_thread_priority() { return nice_of(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

void set_thread_priority_below_normal() {
  lower_to(std::min(weakest_nice,
                    nice_of(PRIO_PROCESS, static_cast<id_t>(getpid())) + below_normal_step));
}

// The weakest nice value, not a step below normal: where priorities are strict, work at the
// lowest waits for the work below normal (a grid's decodes, the library thread), and so it
// nearly does here.  At the process's value + 10, four face-detection workers took about a
// third of three processors from a grid's decodes.
void set_thread_priority_lowest() { lower_to(weakest_nice); }

}  // namespace platform
