#include "applog/queued_sink.hpp"

#include <boost/exception/exception.hpp>

#include "applog/assert.hpp"

namespace applog {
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
      queue_.push_back(item{text, date_line, new_day});
    }
    wake = sleeping_;
    sleeping_ = false;
  }
  // Only a sleeping writer needs the system call; a busy one looks at the queue again.
  if (wake) wake_.notify_one();
}

void queued_sink::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return queue_.empty() && !writing_; });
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
    batch.clear();
    lock.lock();
    writing_ = false;
  }
}

std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target) {
  auto s = std::make_shared<queued_sink>(std::move(target));
  add_sink(s);
  return s;
}

}  // namespace applog
