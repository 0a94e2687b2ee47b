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
  wait_written(lock, ++queued_);
}

void queued_sink::wait_written(std::unique_lock<std::mutex>& lock, std::uint64_t line) {
  while (written_ < line) {
    if (writing_) {
      written_cv_.wait(lock);
      continue;
    }
    writing_ = true;
    const std::uint64_t last = queued_;
    write_queue(lock);
    written_ = last;
    writing_ = false;
    // The threads whose lines were in the batch return; the first of the others writes next.
    written_cv_.notify_all();
  }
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
  wait_written(lock, queued_);
}

std::shared_ptr<queued_sink> make_queued_sink(std::shared_ptr<sink> target) {
  auto s = std::make_shared<queued_sink>(std::move(target));
  add_sink(s);
  return s;
}

}  // namespace applog
