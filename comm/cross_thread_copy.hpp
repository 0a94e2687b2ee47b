// boostx::cross_thread_copy<T>: hands one value from the thread that produces it (a reply's
// decoder) to the thread that waits for it.  The producer gets callback(); the waiter wakes when
// a value is stored or when every copy of the callback is gone without storing one (the
// producer gave up), and then gets nothing.
//
// Thread-safety: callback() is asked for before any value is stored, by the waiting side;
// the callback may be called and destroyed on any thread.  The waits are interruption points
// of boost::thread.
#pragma once

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <memory>

#include "applog/assert.hpp"

namespace boostx {

template <class T>
class cross_thread_copy {
  struct holder;
  struct internal {
    boost::mutex mutex;
    boost::condition_variable condition;
    std::shared_ptr<T> value;
    std::weak_ptr<holder> callbacks;
  };
  // Shared by every copy of the callback; its end with no value stored wakes the waiter.
  struct holder {
    explicit holder(std::shared_ptr<internal> s) : state(std::move(s)) {}
    ~holder() {
      boost::lock_guard<boost::mutex> lock(state->mutex);
      state->condition.notify_all();
    }
    std::shared_ptr<internal> state;
  };

 public:
  class callback_type {
   public:
    explicit callback_type(std::shared_ptr<holder> h) : holder_(std::move(h)) {}
    void operator()(std::shared_ptr<T> value) const {
      internal& s = *holder_->state;
      boost::lock_guard<boost::mutex> lock(s.mutex);
      s.value = std::move(value);
      s.condition.notify_all();
    }

   private:
    std::shared_ptr<holder> holder_;
  };

  callback_type callback() {
    boost::lock_guard<boost::mutex> lock(state_->mutex);
    TD_ASSERT(!state_->value);
    std::shared_ptr<holder> h = state_->callbacks.lock();
    if (!h) {
      h = std::make_shared<holder>(state_);
      state_->callbacks = h;
    }
    return callback_type(std::move(h));
  }

  std::shared_ptr<T> wait() {
    boost::unique_lock<boost::mutex> lock(state_->mutex);
    while (!state_->value && !state_->callbacks.expired()) state_->condition.wait(lock);
    return state_->value;
  }

  std::shared_ptr<T> timed_wait(std::chrono::milliseconds duration) {
    const auto deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(duration.count());
    boost::unique_lock<boost::mutex> lock(state_->mutex);
    while (!state_->value && !state_->callbacks.expired()) {
      if (state_->condition.wait_until(lock, deadline) == boost::cv_status::timeout) break;
    }
    return state_->value;
  }

 private:
  std::shared_ptr<internal> state_ = std::make_shared<internal>();
};

}  // namespace boostx
