// A blocking first-in first-out queue between producer threads and one consumer, which can be
// shut down for good.
//
// WHAT THIS OBJECT REPRESENTS: a queue of values with a shut-down flag.  `pop` blocks while the
// queue is empty; its wait is a boost::thread interruption point, so a consumer on a
// boost::thread can be interrupted there.  Once `stop` has run, every `push` and `pop` throws
// `shutdown` (which derives from no standard exception, so handlers of std::exception let it
// pass) and whatever was queued is gone.
//
// Thread-safety: every operation may run on any thread; each holds the queue's mutex for its
// whole length and never runs user code under it other than T's copy.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace stdx {

template <class T>
class synced_queue {
 public:
  struct shutdown {};

  synced_queue() = default;
  synced_queue(const synced_queue&) = delete;
  synced_queue& operator=(const synced_queue&) = delete;

  void push(const T& value) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (stopped_) throw shutdown();
    const bool was_empty = items_.empty();
    items_.push_back(value);
    if (was_empty) ready_.notify_one();
  }

  // Appends every value of [first, last) under one lock, waking a waiter once; the number of
  // values queued ahead of them.
  template <class It>
  std::size_t push_all(It first, It last) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    const std::size_t ahead = items_.size();
    if (first == last) return ahead;
    if (stopped_) throw shutdown();
    items_.insert(items_.end(), first, last);
    if (ahead == 0) ready_.notify_one();
    return ahead;
  }

  // The front value; `empty_after` tells whether the queue is empty once it is taken.
  T pop(bool& empty_after) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    for (;;) {
      if (std::optional<T> value = take_front(empty_after)) return std::move(*value);
      ready_.wait(lock);
    }
  }

  // As pop, but gives up at `deadline` with nothing (the queue unchanged).
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline, bool& empty_after) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    for (;;) {
      if (std::optional<T> value = take_front(empty_after)) return value;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return std::nullopt;
      ready_.wait_for(lock,
                      boost::chrono::nanoseconds(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
    }
  }

  bool empty() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return items_.empty();
  }
  std::size_t size() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return items_.size();
  }
  bool stopped() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return stopped_;
  }

  // Sets the shut-down flag, discards what is queued and wakes every waiter.
  void stop() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    stopped_ = true;
    items_.clear();
    ready_.notify_all();
  }

 private:
  // Under the mutex: throws once stopped, else takes the front value if there is one.
  std::optional<T> take_front(bool& empty_after) {
    if (stopped_) throw shutdown();
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    empty_after = items_.empty();
    return value;
  }

  mutable boost::mutex mutex_;
  boost::condition_variable ready_;
  std::deque<T> items_;
  bool stopped_ = false;
};

}  // namespace stdx
