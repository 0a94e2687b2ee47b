// A sink that hands its lines to another sink in batches, written by one thread at a time.
//
// A line is appended to a queue.  When nobody is writing, the logging thread writes the queue
// to the target itself (a quiet moment's line is in place when the statement returns, as with
// the target alone); while another thread writes, it only appends, and the writing thread takes
// the line along.  A thread writes at most two rounds, then hands the rest to the sink's own
// thread.  Runs of ordinary lines reach the target joined into one text (one write of a file
// sink instead of one per line), date lines on their own, so the target sees exactly the lines
// and date lines it would have seen, in the order in which they reached this sink: the lines of
// one thread (and of one connection) keep their order.  The levels are the target's.
//
// flush() returns once everything queued before it reached the target; the destructor passes
// on what is still queued.
//
// Thread-safe.  The writer thread never logs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applog/sink.hpp"

namespace applog {

class queued_sink : public sink {
 public:
  explicit queued_sink(std::shared_ptr<sink> target);
  ~queued_sink() override;
  queued_sink(const queued_sink&) = delete;
  queued_sink& operator=(const queued_sink&) = delete;

  log_level level(const module& m, log_level inherited) const override {
    return target_->level(m, inherited);
  }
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
  void run();
  // Writes the queue to the target outside the lock; the caller holds the writing role.
  void write_queue(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<sink> target_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the sink's thread: work handed over, or stop
  std::condition_variable done_;  // flush(): the writing role was let go
  std::vector<item> queue_;
  std::string spare_;      // a buffer with capacity, for the next run of lines
  bool writing_ = false;   // a thread holds the writing role
  bool sleeping_ = false;  // the sink's thread waits on wake_
  bool stopping_ = false;
  std::thread writer_;
};

// Wraps `target` in a queued_sink and registers the wrapper (not the target).
std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target);

}  // namespace applog
