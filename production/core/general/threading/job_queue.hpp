// Thread_Safe_Fixed_Queue: a bounded, blocking ring of jobs shared by one producer and the
// workers of a pool.
//
// WHAT THIS REPRESENTS
//   A ring of `capacity` slots holding at most capacity - 1 jobs. push waits while the ring is
//   full, pop while it is empty and open; a closed queue still hands out what it holds, then pop
//   returns false at once. give_up_pushes lets a producer stuck on a full ring return instead of
//   waiting for consumers that have stopped (a failed job); reopen clears that state.
//
// THREADS
//   Every operation holds the queue's mutex for its whole run; waits release it. push wakes one
//   waiting pop, pop one waiting push, each only when someone waits and after releasing the
//   mutex (the woken thread then does not find it held); close, reopen wake every pop.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "production/core/general/exception.hpp"

template <typename T>
class Thread_Safe_Queue_Interface {
 public:
  virtual ~Thread_Safe_Queue_Interface() = default;
  // Queues a copy of job, waiting while full. Returns false, queuing nothing, only when it
  // would wait after give_up_pushes.
  virtual bool push(const T& job) = 0;
  // Takes the oldest job into job and returns true; returns false with job default when the
  // queue is empty and closed.
  virtual bool pop(T& job) = 0;
  // Drops every job; wakes nobody.
  virtual void clear() = 0;
  virtual void close() = 0;
  // Opens the queue again and ends an earlier give_up_pushes.
  virtual void reopen() = 0;
  // Producers waiting on a full ring, and later ones, return false instead of waiting.
  virtual void give_up_pushes() = 0;
};

template <typename T>
class Thread_Safe_Fixed_Queue : public Thread_Safe_Queue_Interface<T> {
 public:
  // A capacity below 2 could never take a job and raises ERR_UNIMPLEMENTED.
  explicit Thread_Safe_Fixed_Queue(int capacity) : capacity_(capacity) {
    if (capacity < 2) {
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Thread_Safe_Fixed_Queue::Thread_Safe_Fixed_Queue", 42);
    }
    slots_ = std::make_unique<T[]>(static_cast<std::size_t>(capacity));
  }

  bool push(const T& job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (full()) {
      if (giving_up_) return false;
      ++waiting_producers_;
      not_full_.wait(lock);
      --waiting_producers_;
    }
    tail_ = (tail_ + 1) % capacity_;
    slots_[static_cast<std::size_t>(tail_)] = job;
    ++size_;
    const bool wake = waiting_consumers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  bool pop(T& job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    job = T();
    while (size_ < 1) {
      if (closed_) return false;
      ++waiting_consumers_;
      not_empty_.wait(lock);
      --waiting_consumers_;
    }
    head_ = (head_ + 1) % capacity_;
    T& slot = slots_[static_cast<std::size_t>(head_)];
    job = slot;
    slot = T();
    --size_;
    const bool wake = waiting_producers_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return true;
  }

  void clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    tail_ = head_ = size_ = 0;
    for (int i = 0; i < capacity_; ++i) slots_[static_cast<std::size_t>(i)] = T();
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

  void reopen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    giving_up_ = false;
    not_empty_.notify_all();
  }

  void give_up_pushes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    giving_up_ = true;
    not_full_.notify_all();
  }

  int capacity() const { return capacity_; }
  int size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }
  // Producers waiting in push for a free slot; lets an owner see its back-pressure.
  int waiting_producers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_producers_;
  }

 private:
  bool full() const { return (tail_ + 1) % capacity_ == head_; }

  const int capacity_;
  std::unique_ptr<T[]> slots_;
  int tail_ = 0;
  int head_ = 0;
  int size_ = 0;
  int waiting_producers_ = 0;
  int waiting_consumers_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  bool closed_ = false;
  bool giving_up_ = false;
};
