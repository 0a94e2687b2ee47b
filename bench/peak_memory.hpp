// Benchmarks only: the peak resident memory a run adds, measured in a child process so that
// earlier runs do not hide it.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace bench {

// MiB the child's peak grew by while `run` ran, after `prepare` (not counted); at most 250
// (an exit status carries it), -1 when the child failed.
inline long child_peak_mib(const std::function<void()>& prepare, const std::function<void()>& run) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    prepare();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    run();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::_Exit(static_cast<int>(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 250)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench
