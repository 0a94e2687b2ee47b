// A sink that hands the lines of threads logging at the same moment to another sink in one
// write (group commit).
//
// A line is appended to a queue, and its statement returns only once the target has written
// it: a line logged just before a crash is in the file, as with the target alone.  When nobody
// is writing, the logging thread writes the queue itself; while another thread writes, it
// waits, and the first waiting thread to find the writer gone writes everything queued
// meanwhile, its own line and the lines of the others, at once.  Runs of ordinary lines reach
// the target joined into one text (one write of a file sink instead of one per line), date
// lines on their own, so the target sees exactly the lines and date lines it would have seen,
// in the order in which they reached this sink: the lines of one thread (and of one connection)
// keep their order.  The levels are the target's.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "applog/sink.hpp"

namespace applog {

class queued_sink : public sink {
 public:
  explicit queued_sink(std::shared_ptr<sink> target);
  queued_sink(const queued_sink&) = delete;
  queued_sink& operator=(const queued_sink&) = delete;

  log_level level(const module& m, log_level inherited) const override {
    return target_->level(m, inherited);
  }
  // Returns once the target has written the line.
  void write(const std::string& text, bool date_line, bool new_day) override;

  // Waits until every line queued before the call reached the target.
  void flush();
  const std::shared_ptr<sink>& target() const { return target_; }

 private:
  struct item {
    std::string text;
    bool date_line = false;
    bool new_day = false;
  };
  // Writes the queue to the target outside the lock; the caller holds the writing role.
  void write_queue(std::unique_lock<std::mutex>& lock);
  // Until line number `line` is written: writes the queue when nobody does, else waits.
  void wait_written(std::unique_lock<std::mutex>& lock, std::uint64_t line);

  const std::shared_ptr<sink> target_;
  std::mutex mutex_;
  std::condition_variable written_cv_;  // a writer let go of the writing role
  std::vector<item> queue_;
  std::string spare_;          // a buffer with capacity, for the next run of lines
  std::uint64_t queued_ = 0;   // lines (and date lines) queued since the start
  std::uint64_t written_ = 0;  // of those, the ones the target has written
  bool writing_ = false;       // a thread holds the writing role
};

// Wraps `target` in a queued_sink and registers the wrapper (not the target).
std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target);

}  // namespace applog
