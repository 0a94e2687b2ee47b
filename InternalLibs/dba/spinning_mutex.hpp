// Locks held for a few microseconds by threads that take turns: a thread that found the lock
// taken tries it again a while before it sleeps on it, since sleeping and being woken again
// (two system calls and a trip through the scheduler, longer on a busy machine) costs more than
// the holder's whole turn.  A holder that takes longer makes the others sleep as before.
#pragma once

namespace dba::detail {

// Lets the core's other hardware thread run while this one waits for another core.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// try_take() until it succeeds, a bounded number of times, then take() (which may sleep).
template <class TryTake, class Take>
void take_soon(TryTake&& try_take, Take&& take) {
  constexpr int tries = 1000;
  constexpr int pauses_per_try = 8;
  for (int i = 0; i < tries; ++i) {
    if (try_take()) return;
    for (int j = 0; j < pauses_per_try; ++j) cpu_pause();
  }
  take();
}

// `Mutex` (std::mutex, std::recursive_mutex) whose lock() is take_soon.
template <class Mutex>
class spinning : public Mutex {
 public:
  void lock() {
    take_soon([this] { return Mutex::try_lock(); }, [this] { Mutex::lock(); });
  }
};

}  // namespace dba::detail
