#include "applog/queued_sink.hpp"

#include <boost/exception/exception.hpp>
#include <chrono>

#include "applog/assert.hpp"

namespace applog {
namespace {

// How long the writer, woken by a line, waits for more before it writes.
constexpr std::chrono::milliseconds gather_time{2};
// The largest buffer kept for the next run of lines.
constexpr std::size_t max_spare_capacity = 1024 * 1024;

}  // namespace
queued_sink::queued_sink(std::shared_ptr<sink> target) : target_(std::move(target)) {
  TD_ASSERT(target_ != nullptr);
  writer_ = std::thread([this] { run(); });
}

queued_sink::~queued_sink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void queued_sink::write(const std::string& text, bool date_line, bool new_day) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!date_line && !queue_.empty() && !queue_.back().date_line) {
      queue_.back().text += text;
    } else {
      // A run of lines starts in the buffer the writer gave back, which has grown already.
      queue_.push_back(item{std::move(spare_), date_line, new_day});
      spare_.clear();
      queue_.back().text.assign(text);
    }
    wake = sleeping_;
    sleeping_ = false;
  }
  // Only a sleeping writer needs the system call; a busy one looks at the queue again.
  if (wake) wake_.notify_one();
}

void queued_sink::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++flushers_;
  wake_.notify_one();
  done_.wait(lock, [&] { return queue_.empty() && !writing_; });
  --flushers_;
}

void queued_sink::run() {
  std::vector<item> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      done_.notify_all();
      if (stopping_) return;
      sleeping_ = true;
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      sleeping_ = false;
      // The lines of the next moment go out with the first one, and their threads need not
      // wake the writer again; a flush or the end cuts the wait short.
      wake_.wait_for(lock, gather_time, [&] { return stopping_ || flushers_ != 0; });
      continue;
    }
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const item& i : batch) {
      // The target's failure must not end the writer; the core drops such errors too.
      try {
        target_->write(i.text, i.date_line, i.new_day);
      } catch (const std::exception&) {
      } catch (const boost::exception&) {
      }
    }
    lock.lock();
    if (!batch.front().date_line && batch.front().text.capacity() <= max_spare_capacity &&
        batch.front().text.capacity() > spare_.capacity()) {
      spare_.swap(batch.front().text);
      spare_.clear();
    }
    batch.clear();
    writing_ = false;
  }
}

std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target) {
  auto s = std::make_shared<queued_sink>(std::move(target));
  add_sink(s);
  return s;
}

}  // namespace applog
