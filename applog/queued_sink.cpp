#include "applog/queued_sink.hpp"

#include <boost/exception/exception.hpp>

#include "applog/assert.hpp"

namespace applog {
namespace {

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
  std::unique_lock<std::mutex> lock(mutex_);
  if (!date_line && !queue_.empty() && !queue_.back().date_line) {
    queue_.back().text += text;
  } else {
    // A run of lines starts in the buffer given back last, which has grown already.
    queue_.push_back(item{std::move(spare_), date_line, new_day});
    spare_.clear();
    queue_.back().text.assign(text);
  }
  // The thread writing takes this line along before it lets go.
  if (writing_) return;
  // Nobody writes: this thread does, so that a quiet moment's line is in place on return.
  // A second round is the most it takes on for others; then the sink's thread goes on.
  writing_ = true;
  for (int round = 0;; ++round) {
    write_queue(lock);
    if (queue_.empty()) break;
    if (round == 1) {
      writing_ = false;
      if (sleeping_) wake_.notify_one();
      return;
    }
  }
  writing_ = false;
  done_.notify_all();
}

void queued_sink::write_queue(std::unique_lock<std::mutex>& lock) {
  std::vector<item> batch;
  batch.swap(queue_);
  lock.unlock();
  for (const item& i : batch) {
    // The target's failure must not reach the logging code; the core drops such errors too.
    try {
      target_->write(i.text, i.date_line, i.new_day);
    } catch (const std::exception&) {
    } catch (const boost::exception&) {
    }
  }
  lock.lock();
  if (!batch.empty() && !batch.front().date_line &&
      batch.front().text.capacity() <= max_spare_capacity &&
      batch.front().text.capacity() > spare_.capacity()) {
    spare_.swap(batch.front().text);
    spare_.clear();
  }
}

void queued_sink::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void queued_sink::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    sleeping_ = true;
    wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !writing_); });
    sleeping_ = false;
    if (queue_.empty() || writing_) {
      if (stopping_ && !writing_) return;
      continue;
    }
    writing_ = true;
    while (!queue_.empty()) write_queue(lock);
    writing_ = false;
    done_.notify_all();
  }
}

std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target) {
  auto s = std::make_shared<queued_sink>(std::move(target));
  add_sink(s);
  return s;
}

}  // namespace applog
