// A mutex whose guarded data can only be reached through a lock of it.
//
//     comm::mutex mutex_;
//     comm::guarded<bool> m_complete{mutex_, false};
//     ...
//     comm::scoped_lock lock(mutex_);
//     TD_ASSERT(!m_complete[lock]);     // asserts "lock" when `lock` does not hold mutex_
//
// A scoped_lock may be released and taken again inside its scope (to call out without the
// mutex held).  Reaching a guarded member through a lock that does not hold its mutex fails
// TD_ASSERT with the text "lock" (applog::assertion_failure).
//
// Thread-safety: the mutex is a plain std::mutex; guarded values follow it.
#pragma once

#include <mutex>
#include <utility>

#include "applog/assert.hpp"

namespace comm {

class mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

 private:
  friend class scoped_lock;
  std::mutex m_;
};

class scoped_lock {
 public:
  explicit scoped_lock(mutex& m) : mutex_(&m), lock_(m.m_) {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }
  bool holds(const mutex& m) const { return mutex_ == &m && lock_.owns_lock(); }

 private:
  mutex* mutex_;
  std::unique_lock<std::mutex> lock_;
};

template <class T>
class guarded {
 public:
  template <class... Args>
  explicit guarded(mutex& m, Args&&... args) : mutex_(&m), value_(std::forward<Args>(args)...) {}
  guarded(const guarded&) = delete;
  guarded& operator=(const guarded&) = delete;

  T& operator[](const scoped_lock& lock) {
    check(lock);
    return value_;
  }
  const T& operator[](const scoped_lock& lock) const {
    check(lock);
    return value_;
  }

 private:
  void check(const scoped_lock& l) const {
    const bool lock = l.holds(*mutex_);
    TD_ASSERT(lock);
  }

  mutex* mutex_;
  T value_;
};

}  // namespace comm
