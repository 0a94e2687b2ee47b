/*
 * Collects outgoing bytes into batches and hands each batch to a write callback. A buffer that
 * cannot answer a pull yet parks the callback in m_pull_callback; a later push, decision or
 * destructor moves it out and calls it. State shared between threads is touched under mutex_, and
 * the buffers call a write callback themselves only after unlocking, so that it may pull again at
 * once. A stream ends with a default-constructed binary at the back of a batch.
 */
#include "comm/buffer.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <exception>

#include "applog/logger.hpp"

namespace comm {

namespace {
// Callbacks take the batch by const reference, so one shared instance serves all the answers that
// hold nothing but the end marker.
const std::vector<stdx::binary>& end_only() {
  static const std::vector<stdx::binary> batch{stdx::binary()};
  return batch;
}
}  // namespace

void log_failed_pull(const std::exception& e) {
  TD_LOG(applog::WARNING) << "pull_buffer: exception during pull: " << e.what();
}

pull_buffer::pull_buffer(stdx::binary header, stdx::binary trailer, source_type source,
                         std::uint32_t chunk_size)
    : chunk_size_(chunk_size),
      header_(std::move(header)),
      trailer_(std::move(trailer)),
      source_(std::move(source)) {}

pull_buffer::source_type pull_buffer::source_of(json::binary_puller puller) {
  return [puller]() mutable { return puller(); };
}

// The header counts towards the chunk size. Chunks are not split: with a limit of 2048 and chunks
// of 3000 bytes, each batch carries one whole chunk, and the pull that finds the source finished
// delivers the trailer and the end marker.
void pull_buffer::pull(const write_callback& callback) {
  std::vector<stdx::binary> batch;
  std::uint64_t count = 0;
  if (!header_.empty()) {
    count += header_.size();
    batch.push_back(std::move(header_));
    // Leaves header_ empty, so that the next pull does not send it again.
    header_.reset();
  }
  while (source_) {
    std::optional<stdx::binary> chunk;
    try {
      chunk = source_();
    } catch (const boost::exception& e) {
      TD_LOG(applog::WARNING) << "pull_buffer: exception during pull: "
                              << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
      log_failed_pull(e);
    }
    // Also taken after a caught exception, since chunk is then still unset: a failed source ends
    // like a finished one, trailer included. With source_ null, later pulls skip the loop and
    // answer with the end marker alone.
    if (!chunk) {
      source_ = nullptr;
      break;
    }
    count += chunk->size();
    // A zero-length chunk carries nothing, and here it would read as the end marker.
    if (!chunk->empty()) batch.push_back(std::move(*chunk));
    if (count >= chunk_size_) break;
  }
  if (!source_) {
    if (!trailer_.empty()) {
      batch.push_back(std::move(trailer_));
      trailer_.reset();
    }
    batch.emplace_back();
  }
  callback(batch);
}

pushpull_buffer::pushpull_buffer(stdx::binary trailer, std::uint32_t chunk_size)
    : chunk_size_(chunk_size),
      trailer_(mutex_, std::move(trailer)),
      m_pull_callback(mutex_),
      queue_(mutex_),
      pending_(mutex_, 0u),
      m_complete(mutex_, false) {}

// Destructors are noexcept by default; the explicit noexcept(false) lets the rethrow below leave
// this one instead of terminating the program.
pushpull_buffer::~pushpull_buffer() noexcept(false) {
  scoped_lock lock(mutex_);
  if (m_pull_callback[lock]) {
    TD_LOG(applog::WARNING) << "pushpull_buffer: destructor making callback";
    std::vector<stdx::binary> batch = std::move(queue_[lock]);
    // A parked callback implies that the end was not pushed, because push() answers it at the end;
    // so the marker has to be added here.
    batch.emplace_back();
    write_callback callback = std::move(m_pull_callback[lock]);
    lock.unlock();
    try {
      callback(batch);
    } catch (const boost::exception& e) {
      TD_LOG(applog::WARNING) << "pushpull_buffer: exception in destructor: "
                              << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "pushpull_buffer: exception in destructor: " << e.what();
    } catch (...) {
      TD_LOG(applog::FATAL) << "pushpull_buffer: throw in destructor";
      throw;
    }
    TD_LOG(applog::WARNING) << "pushpull_buffer: destructor done";
  } else if (!queue_[lock].empty() || !trailer_[lock].empty()) {
    TD_LOG(applog::INFO) << "pushpull_buffer: destructor (buffer contains " << queue_[lock].size()
                         << (trailer_[lock].empty() ? "" : "+1") << " items)";
  } else {
    TD_LOG(applog::DEBUG) << "pushpull_buffer: destructor";
  }
}

// The handler holds a shared_ptr, so the buffer lives at least as long as the pusher's handler. An
// absent chunk is passed on as the end.
json::binary_pusher pushpull_buffer::pusher(const std::shared_ptr<pushpull_buffer>& buffer) {
  json::binary_pusher p;
  p.set_value_handler([buffer](const boost::optional<stdx::binary>& chunk) {
    buffer->push(chunk ? std::optional<stdx::binary>(*chunk) : std::nullopt);
  });
  return p;
}

// Emptying queue_ and zeroing pending_ go together, so the next batch is measured from zero. Once
// complete, each further call yields the end marker alone, which makes extra pulls after the end
// harmless.
std::vector<stdx::binary> pushpull_buffer::take_batch(const scoped_lock& lock) {
  pending_[lock] = 0;
  std::vector<stdx::binary> batch;
  batch.swap(queue_[lock]);
  if (m_complete[lock]) batch.emplace_back();
  return batch;
}

// With a limit of 2048 and a pull parked, a push of 1000 bytes is queued and a second of 1048
// brings pending_ to 2048, which answers the pull on the pushing thread.
void pushpull_buffer::push(const std::optional<stdx::binary>& chunk) {
  scoped_lock lock(mutex_);
  TD_ASSERT(!m_complete[lock]);
  if (chunk) {
    pending_[lock] += chunk->size();
    if (!chunk->empty()) queue_[lock].push_back(*chunk);
  } else {
    // The trailer joins the queue as an ordinary chunk, ahead of the marker that take_batch()
    // appends.
    stdx::binary& trailer = trailer_[lock];
    if (!trailer.empty()) {
      pending_[lock] += trailer.size();
      queue_[lock].push_back(std::move(trailer));
      trailer.reset();
    }
    m_complete[lock] = true;
  }
  if (m_pull_callback[lock] && (m_complete[lock] || pending_[lock] >= chunk_size_)) {
    std::vector<stdx::binary> batch = take_batch(lock);
    write_callback callback = std::move(m_pull_callback[lock]);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly, and before
    // unlocking: the callback may pull again, and pull() asserts that nothing is parked.
    m_pull_callback[lock] = nullptr;
    lock.unlock();
    callback(batch);
  }
}

void pushpull_buffer::pull(write_callback callback) {
  scoped_lock lock(mutex_);
  TD_ASSERT(!m_pull_callback[lock]);
  if (!m_complete[lock] && pending_[lock] < chunk_size_) {
    m_pull_callback[lock] = std::move(callback);
    return;
  }
  std::vector<stdx::binary> batch = take_batch(lock);
  lock.unlock();
  callback(batch);
}

two_stage_buffer::two_stage_buffer(stdx::binary first, writer second)
    : first_(mutex_, std::move(first)),
      second_(mutex_, std::move(second)),
      m_pull_callback(mutex_),
      decided_(mutex_, false) {}

two_stage_buffer::~two_stage_buffer() {
  scoped_lock lock(mutex_);
  if (!m_pull_callback[lock]) return;
  TD_LOG(applog::WARNING) << "two_stage_buffer: destructor making callback";
  write_callback callback = std::move(m_pull_callback[lock]);
  lock.unlock();
  callback(end_only());
  TD_LOG(applog::WARNING) << "two_stage_buffer: destructor done";
}

// The states are tried in order: the first binary, then parking while undecided, then the second
// writer, then the end. An empty first binary is skipped, so the first pull may already park.
void two_stage_buffer::pull(write_callback callback) {
  scoped_lock lock(mutex_);
  TD_ASSERT(!m_pull_callback[lock]);
  if (!first_[lock].empty()) {
    std::vector<stdx::binary> batch{std::move(first_[lock])};
    first_[lock].reset();
    lock.unlock();
    callback(batch);
  } else if (!decided_[lock]) {
    m_pull_callback[lock] = std::move(callback);
  } else if (second_[lock]) {
    second_[lock](std::move(callback));
  } else {
    lock.unlock();
    callback(end_only());
  }
}

void two_stage_buffer::start_stage_two() { decide(true); }

void two_stage_buffer::cancel_stage_two() { decide(false); }

// Both public calls end here, and decided_ makes the first one final. A parked pull is handed to
// the second writer, which may in turn park it.
void two_stage_buffer::decide(bool start) {
  scoped_lock lock(mutex_);
  if (decided_[lock]) return;
  decided_[lock] = true;
  // Dropping the writer releases whatever it keeps alive and sends later pulls to the end branch
  // of pull().
  if (!start) second_[lock] = nullptr;
  if (!m_pull_callback[lock]) return;
  write_callback callback = std::move(m_pull_callback[lock]);
  m_pull_callback[lock] = nullptr;
  if (second_[lock]) {
    second_[lock](std::move(callback));
    return;
  }
  // Cancelled, or started without a second stage: the stream ends here.
  lock.unlock();
  callback(end_only());
}

void binary_message::operator()(const write_callback& callback) {
  std::vector<stdx::binary> batch;
  batch.reserve(2);
  if (!bytes.empty()) batch.push_back(std::move(bytes));
  // Cleared before the callback runs, so a call made from inside it finds nothing but the end.
  bytes.reset();
  batch.emplace_back();
  callback(batch);
}

writer make_binary_writer(stdx::binary bytes) { return binary_message{std::move(bytes)}; }

}  // namespace comm
