// Tests only: a clock for peer connections that moves only when the test says, so idle
// timers, reply deadlines and expiry fall due exactly when a test wants them to.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TDEngine/peers/peer_connection.hpp"

namespace Logic::testing {

// A clock that moves only when told, and the jobs armed on it.
class manual_clock {
 public:
  using time_point = PeerConnectionSettings::clock::time_point;

  time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<armed>(armed{now_ + delay, std::move(job), false});
    jobs_.push_back(entry);
    return [this, weak = std::weak_ptr<armed>(entry)] {
      std::lock_guard lock(mutex_);
      if (auto e = weak.lock()) e->cancelled = true;
    };
  }
  // Moves the clock and runs every job that falls due on the way, in time order.
  void advance(std::chrono::milliseconds by) {
    time_point target;
    {
      std::lock_guard lock(mutex_);
      target = now_ + by;
    }
    for (;;) {
      std::shared_ptr<armed> next;
      {
        std::lock_guard lock(mutex_);
        for (const auto& e : jobs_)
          if (!e->cancelled && e->due <= target && (!next || e->due < next->due)) next = e;
        if (!next) {
          now_ = target;
          return;
        }
        next->cancelled = true;
        now_ = std::max(now_, next->due);
      }
      next->job();
    }
  }
  // Connection settings whose clock and timers are this clock's; LAN searches stay on loopback.
  PeerConnectionSettings settings() {
    PeerConnectionSettings s;
    s.now = [this] { return now(); };
    s.schedule = [this](std::chrono::milliseconds d, std::function<void()> job) {
      return schedule(d, std::move(job));
    };
    s.finder.destination = boost::asio::ip::address_v4::loopback();
    return s;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : jobs_) n += !e->cancelled;
    return n;
  }

 private:
  struct armed {
    time_point due;
    std::function<void()> job;
    bool cancelled;
  };
  mutable std::mutex mutex_;
  time_point now_ = time_point(std::chrono::hours(24 * 365 * 50));
  std::vector<std::shared_ptr<armed>> jobs_;
};

}  // namespace Logic::testing
