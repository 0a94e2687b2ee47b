// A sink that hands its lines to another sink on a thread of its own.
//
// The thread that logs only appends the finished line to a queue (and wakes the writer when it
// was idle); the writer thread, once woken, gathers for a moment (2 ms) and passes the queue on
// in batches: runs of ordinary lines joined into one text (one write of a file sink instead of
// one per line), date lines on their own.  The target sees exactly the
// lines and date lines it would have seen, in the order in which they reached this sink, so the
// lines of one thread (and of one connection) keep their order.  The levels are the target's.
//
// flush() returns once everything queued before it reached the target; the destructor
// flushes, so the target has every line when the sink goes.  A line queued just before the
// process dies abnormally may be lost.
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

  const std::shared_ptr<sink> target_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: work or stop
  std::condition_variable done_;  // flush(): a batch reached the target
  std::vector<item> queue_;
  std::string spare_;      // a buffer with capacity, for the next run of lines
  bool writing_ = false;   // the writer holds a batch
  bool sleeping_ = false;  // the writer waits on wake_
  bool stopping_ = false;
  int flushers_ = 0;  // threads waiting in flush()
  std::thread writer_;
};

// Wraps `target` in a queued_sink and registers the wrapper (not the target).
std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target);

}  // namespace applog
