// Helpers for tests of code that logs: a clock that stands still until told, and a sink that
// keeps what it receives.  Header-only; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "applog/clock.hpp"
#include "applog/logger.hpp"
#include "applog/sink.hpp"

namespace applog::testing {

// A clock that reads what it was set to, in a time zone with a fixed offset from UTC.
class fake_clock : public clock {
 public:
  explicit fake_clock(time_point t = time_point(), std::chrono::seconds offset = {})
      : micros_(
            std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()),
        offset_(offset) {}

  time_point now() const override { return time_point(std::chrono::microseconds(micros_.load())); }
  std::chrono::seconds utc_offset(std::chrono::sys_seconds) const override { return offset_; }

  void set(time_point t) {
    micros_ = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }
  void advance(std::chrono::microseconds d) { micros_ += d.count(); }

 private:
  std::atomic<long long> micros_;
  const std::chrono::seconds offset_;
};

// Installs a clock as the logger's for the object's lifetime.
class scoped_clock {
 public:
  explicit scoped_clock(const clock& c) { set_clock(&c); }
  ~scoped_clock() { set_clock(nullptr); }
  scoped_clock(const scoped_clock&) = delete;
  scoped_clock& operator=(const scoped_clock&) = delete;
};

// Keeps every write it receives.
class recording_sink : public filter_sink {
 public:
  struct write_call {
    std::string text;
    bool date_line;
    bool new_day;
  };

  explicit recording_sink(log_level threshold) : filter_sink(threshold) {}

  void write(const std::string& text, bool date_line, bool new_day) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({text, date_line, new_day});
  }
  std::vector<write_call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The texts of the lines received, date lines left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const write_call& c : calls())
      if (!c.date_line) texts.push_back(c.text);
    return texts;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<write_call> calls_;
};

// Registers a sink for the object's lifetime.
class scoped_sink {
 public:
  explicit scoped_sink(std::shared_ptr<sink> s) : sink_(std::move(s)) { add_sink(sink_); }
  ~scoped_sink() { remove_sink(sink_); }
  scoped_sink(const scoped_sink&) = delete;
  scoped_sink& operator=(const scoped_sink&) = delete;

 private:
  std::shared_ptr<sink> sink_;
};

}  // namespace applog::testing
