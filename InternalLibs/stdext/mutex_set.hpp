// boostx::mutex_set<Key>: one mutex per key, made on demand and dropped when nobody needs it.
//
// WHAT THIS OBJECT REPRESENTS
//   A family of mutexes named by keys.  lock(key) returns a token that holds the key's mutex
//   until its last copy is dropped.  A key's mutex exists while some thread holds or waits for
//   it; the set's own map keeps only weak entries, which a sweep removes once most of them are
//   idle (so the map does not grow with every key ever used).
//
// THREADS
//   lock() may be called from any thread.  The set mutex is held only to find or create the
//   key's entry and to sweep; the wait for a busy key happens after it is released, so a slow
//   holder of one key never delays a request for another.  Dropping a token never takes the set
//   mutex.  The last copy of a token must be dropped on the thread that locked it (the key's
//   mutex is a std::mutex).  Tokens may outlive the set.
//
// RE-ENTRY
//   Key mutexes are not recursive.  A thread that asks for a key it already holds gets
//   std::logic_error instead of waiting for itself for ever; it may lock other keys.  (Two
//   threads that each hold one key and ask for the other's still deadlock, as with any pair of
//   mutexes: callers that nest keys must order them.)
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace boostx {

template <class Key, class Compare = std::less<>>
class mutex_set {
  struct key_mutex {
    std::mutex mutex;
    // The thread that holds `mutex`, or the default id; lets lock() tell re-entry from
    // contention without taking `mutex`.
    std::atomic<std::thread::id> owner{};
  };
  struct passkey {};

 public:
  // Holds one key's mutex; the last copy of the shared_ptr that lock() returns unlocks it.
  class lock_struct {
   public:
    // Waits for the key's mutex.  Only mutex_set makes tokens.
    lock_struct(passkey, std::shared_ptr<std::mutex> set, std::shared_ptr<key_mutex> key)
        : set_(std::move(set)), key_(std::move(key)), lock_(key_->mutex) {
      key_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~lock_struct() { key_->owner.store(std::thread::id(), std::memory_order_relaxed); }
    lock_struct(const lock_struct&) = delete;
    lock_struct& operator=(const lock_struct&) = delete;

   private:
    // Counts this token in the set mutex's use count, which the sweep reads.
    std::shared_ptr<std::mutex> set_;
    std::shared_ptr<key_mutex> key_;
    std::unique_lock<std::mutex> lock_;
  };

  mutex_set() = default;
  mutex_set(const mutex_set&) = delete;
  mutex_set& operator=(const mutex_set&) = delete;

  // Waits until `key` is free and returns the token that holds it.
  // Throws std::logic_error when the calling thread already holds `key`.
  [[nodiscard]] std::shared_ptr<lock_struct> lock(const Key& key) {
    std::shared_ptr<key_mutex> mutex;
    {
      std::lock_guard<std::mutex> guard(*set_mutex_);
      sweep();
      std::weak_ptr<key_mutex>& entry = map_[key];
      mutex = entry.lock();
      if (!mutex) {
        mutex = std::make_shared<key_mutex>();
        entry = mutex;
      }
    }
    // Only this thread stores its own id, so a stale read can never look like re-entry.
    if (mutex->owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
      throw std::logic_error("mutex_set: key already locked by this thread");
    return std::make_shared<lock_struct>(passkey{}, set_mutex_, std::move(mutex));
  }

  // The number of entries in the map, idle ones included (for tests and diagnostics).
  std::size_t size() const {
    std::lock_guard<std::mutex> guard(*set_mutex_);
    return map_.size();
  }

  // The number of threads that hold or wait for `key` (for tests and diagnostics).
  long users(const Key& key) const {
    std::lock_guard<std::mutex> guard(*set_mutex_);
    const auto it = map_.find(key);
    return it == map_.end() ? 0 : it->second.use_count();
  }

 private:
  // Runs under the set mutex, before the requested key is looked up, so the keys used before
  // this request are what is counted.  Sweeps only when the map holds more than 16 entries and
  // fewer than half of them can be live (one per token at most), so the common case is a lookup.
  void sweep() {
    if (map_.size() <= kSweepThreshold) return;
    if (2 * static_cast<std::size_t>(set_mutex_.use_count()) >= map_.size()) return;
    std::erase_if(map_, [](const auto& entry) { return entry.second.expired(); });
  }

  static constexpr std::size_t kSweepThreshold = 16;

  const std::shared_ptr<std::mutex> set_mutex_ = std::make_shared<std::mutex>();
  std::map<Key, std::weak_ptr<key_mutex>, Compare> map_;
};

}  // namespace boostx
