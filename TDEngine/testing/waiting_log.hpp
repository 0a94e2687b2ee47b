// A log sink for tests that wait for a line another thread writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "applog/logger.hpp"
#include "applog/testing.hpp"

namespace Logic::testing {

// How long a test waits for what another thread does before it fails: a guard only.
inline constexpr std::chrono::seconds guard{60};

// Keeps every log message (the text after the level) and lets a test wait for one.
class waiting_log : public applog::filter_sink {
 public:
  waiting_log() : applog::filter_sink(applog::TRACE) {}
  void write(const std::string& text, bool date_line, bool) override {
    if (date_line) return;
    if (std::getenv("REG_TEST_VERBOSE")) std::fprintf(stderr, "%s", text.c_str());
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
    changed_.notify_all();
  }
  // Waits until `n` lines contain `part`; false after the guard.
  bool wait(const std::string& part, std::size_t n = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return count_locked(part) >= n; });
  }
  // Waits until a line containing `then` follows the first line containing `first`.
  bool wait_after(const std::string& first, const std::string& then) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
      const auto contains = [](const std::string& part) {
        return [&part](const std::string& line) { return line.find(part) != std::string::npos; };
      };
      const auto at = std::find_if(lines_.begin(), lines_.end(), contains(first));
      return at != lines_.end() &&
             std::find_if(at + 1, lines_.end(), contains(then)) != lines_.end();
    });
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return count_locked(part);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }

 private:
  std::size_t count_locked(const std::string& part) const {
    std::size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace Logic::testing
