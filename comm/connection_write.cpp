// The outgoing side of comm::connection: the queue of writers, served one at a time, one batch
// on the socket at a time, deflated once the stream is compressed.
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/crypto.hpp"

namespace comm {
namespace {

connection::inline_writes*& current_inline_writes() {
  thread_local connection::inline_writes* scope = nullptr;
  return scope;
}

thread_local int continuing_writes = 0;

// Marks the writes started in its scope as ones whose thread returns to the pool right after.
class continuing_scope {
 public:
  continuing_scope() { ++continuing_writes; }
  ~continuing_scope() { --continuing_writes; }
  continuing_scope(const continuing_scope&) = delete;
  continuing_scope& operator=(const continuing_scope&) = delete;
};

}  // namespace

bool connection::write(bool ping, writer w) {
  // The state lock is held while queueing so that a writer is never queued behind a shutdown
  // that has already emptied the queue (it would be started on a closed socket).
  scoped_lock state(mutex_);
  if (m_reason[state] != ACTIVE) return false;
  scoped_lock lock(write_mutex_);
  if (m_write_closed[lock]) return false;
  if (ping) m_ping_pending = true;
  if (!w) m_write_closed[lock] = true;
  m_write_queue[lock].push_back(std::move(w));
  if (!m_write_in_progress[lock]) start_write(lock);
  return true;
}

void connection::start_write(scoped_lock& lock) {
  TD_ASSERT(!m_write_in_progress[lock] && !m_write_queue[lock].empty());
  writer w = std::move(m_write_queue[lock].front());
  m_write_queue[lock].pop_front();
  if (!w) {
    TD_LOG(applog::INFO) << m_name << "queued shutdown";
    boost::asio::post(*m_io_service, [self = shared_from_this()] {
      scoped_lock state(self->mutex_);
      self->shutdown(state, LOCAL_REQUEST);
    });
    return;
  }
  {
    scoped_lock stats(stats_mutex_);
    ++m_messages_out[stats];
  }
  TD_LOG(applog::TRACE) << m_name << "starting write";
  m_write_in_progress[lock] = true;
  // Never run here: the caller of write() may hold locks its writer needs.
  if (inline_writes* scope = current_inline_writes()) {
    scope->held_.push_back({shared_from_this(), std::move(w)});
    return;
  }
  post_writer(std::move(w));
}

void connection::post_writer(writer w) {
  boost::asio::post(*m_io_service, [self = shared_from_this(), w = std::move(w)]() mutable {
    self->run_writer(std::move(w));
  });
}

void connection::run_writer(writer w) {
  if (const file_writer* f = w.target<file_writer>(); f != nullptr && takes_files()) {
    write_file(*f);
  } else if (binary_message* m = w.target<binary_message>()) {
    // Its one batch at once: no writer to ask, nor a callback to hand it.
    handle_write(nullptr, batch{std::move(m->bytes)});
  } else {
    serve(std::move(w));
  }
}

void connection::serve(writer w) {
  const auto served = std::make_shared<const writer>(std::move(w));
  (*served)(callback_for(served));
}

connection::inline_writes::inline_writes() : outer_(current_inline_writes()) {
  current_inline_writes() = this;
}

connection::inline_writes::~inline_writes() {
  current_inline_writes() = outer_;
  for (held_start& h : held_) h.c->post_writer(std::move(h.w));
}

void connection::inline_writes::run() {
  // Taken out first: a writer may write again (into a queue that is now busy, so nothing new
  // comes here from this connection, but another connection's write might).
  decltype(held_) now;
  now.swap(held_);
  const continuing_scope continuing;
  for (std::size_t i = 0; i < now.size(); ++i) {
    try {
      now[i].c->run_writer(std::move(now[i].w));
    } catch (...) {
      for (++i; i < now.size(); ++i) held_.push_back(std::move(now[i]));
      throw;
    }
  }
}

bool connection::takes_files() {
  if (!sends_files()) return false;
  scoped_lock c(compression_mutex_);
  if (m_deflate[c]) return false;
  m_compression_decided[c] = true;
  return true;
}

void connection::write_file(const file_writer& f) {
  {
    scoped_lock lock(write_mutex_);
    if (!m_write_in_progress[lock]) return;  // shut down meanwhile
  }
  m_cooked.add_out(f.head.size() + f.file.length);
  TD_LOG(applog::TRACE) << m_name << "write " << f.head.size() << " bytes, then " << f.file.length
                        << " of a file";
  if (f.head.empty()) {
    start_socket_send_file(f.file);
    return;
  }
  writer body = [self = shared_from_this(), file = f.file](const write_callback&) {
    self->start_socket_send_file(file);
  };
  start_socket_write(batch{f.head}, std::move(body));
}

void connection::start_socket_send_file(json::file_span span) {
  scoped_lock state(mutex_);
  if (m_closed[state]) return;
  async_send_file(std::move(span));
}

void connection::file_ended(const json::file_span& rest) {
  log_failed_pull(json::file_shrank(rest.offset, rest.offset + rest.length));
  handle_write_done({}, nullptr);
}

write_callback connection::callback_for(const served_writer& w) {
  return [self = shared_from_this(), w](const batch& b) { self->handle_write(w, b); };
}

void connection::handle_write(const served_writer& served, const batch& write_buffers) {
  {
    scoped_lock lock(write_mutex_);
    if (!m_write_in_progress[lock]) return;  // shut down meanwhile
  }
  // An empty batch, or one that ends with the end marker, is the writer's last; so is a batch
  // written without a writer.
  bool last = !served || write_buffers.empty();
  std::size_t total = 0, parts = 0;
  for (auto it = write_buffers.begin(); it != write_buffers.end();) {
    if (is_end_marker(*it)) {
      last = true;
      TD_ASSERT(++it == write_buffers.end());
      break;
    }
    if (it->size() != 0) {
      total += it->size();
      ++parts;
    }
    ++it;
  }
  m_cooked.add_out(total);
  // The writer goes with its batch to the socket only when it has more to write.
  const auto remaining = [&] { return last ? writer() : *served; };

  zlib_deflate* deflater = nullptr;
  {
    scoped_lock c(compression_mutex_);
    m_compression_decided[c] = true;
    deflater = m_deflate[c].get();
  }
  if (deflater != nullptr) {
    std::vector<boost::asio::const_buffer> kept;
    kept.reserve(parts);
    for (const stdx::binary& chunk : write_buffers) {
      if (is_end_marker(chunk)) break;
      if (chunk.size() != 0) kept.emplace_back(chunk.data(), chunk.size());
    }
    std::string compressed;
    try {
      // One writer at a time: the deflater is used by this handler only.
      deflater->deflate(compressed, kept, last ? zlib_deflate::SYNC_FLUSH : zlib_deflate::NO_FLUSH);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << m_name << "failed to deflate: " << e.what();
      scoped_lock state(mutex_);
      shutdown(state, FAILURE);
      return;
    }
    const std::size_t size = compressed.size();
    TD_LOG(applog::TRACE) << m_name << "write " << size << " bytes (compressed from " << total
                          << ")";
    if (size != 0) {
      start_socket_write(batch{stdx::binary(std::move(compressed))}, remaining());
    } else if (!last) {
      (*served)(callback_for(served));
    } else {
      finish_writer();
    }
    return;
  }
  if (total != 0) {
    TD_LOG(applog::TRACE) << m_name << "write " << total << " bytes (" << parts << " buffers)";
    start_socket_write(write_buffers, remaining());
  } else {
    finish_writer();
  }
}

void connection::start_socket_write(const batch& b, writer w) {
  // Started under the state lock, so that the operation never overlaps close_socket(); the
  // transport only starts it.
  scoped_lock state(mutex_);
  if (m_closed[state]) return;
  if (w) {
    async_write(b, std::move(w));
    return;
  }
  // The writer's last batch: when the socket takes it whole at once (a short reply usually), it
  // is done here, without a completion handed to a worker that may be asleep.  The send runs
  // without the lock: on loopback it hands the bytes to the peer, who may answer (and have the
  // next read of this connection wait for the lock) before it returns.  One writer at a time
  // keeps the bytes in order; a close meanwhile fails the send, and the rest is not started.
  state.unlock();
  const std::size_t sent = write_now(b);
  if (sent == 0) {
    state.lock();
    if (!m_closed[state]) async_write(b, nullptr);
    return;
  }
  batch rest;
  std::size_t skip = sent;
  for (const stdx::binary& chunk : b) {
    if (is_end_marker(chunk)) break;
    if (skip >= chunk.size()) {
      skip -= chunk.size();
    } else {
      rest.emplace_back(chunk, skip);
      skip = 0;
    }
  }
  if (!rest.empty()) {
    state.lock();
    if (!m_closed[state]) async_write(rest, nullptr);
    return;
  }
  handle_write_done({}, nullptr);
}

void connection::finish_writer() {
  TD_LOG(applog::TRACE) << m_name << "write done";
  scoped_lock lock(write_mutex_);
  m_write_in_progress[lock] = false;
  if (!m_write_queue[lock].empty()) start_write(lock);
}

void connection::handle_write_done(const boost::system::error_code& error, writer w) {
  add_random_time();
  if (error) {
    TD_LOG(applog::WARNING) << m_name << "write: " << error.message();
    scoped_lock state(mutex_);
    shutdown(state, FAILURE);
    return;
  }
  {
    scoped_lock lock(write_mutex_);
    if (!m_write_in_progress[lock]) return;
    if (!w) {
      TD_LOG(applog::TRACE) << m_name << "write done";
      m_write_in_progress[lock] = false;
      if (!m_write_queue[lock].empty()) start_write(lock);
      return;
    }
  }
  const continuing_scope continuing;
  serve(std::move(w));
}

bool connection::write_continues() { return continuing_writes > 0; }

void connection::start_compression() {
  scoped_lock lock(compression_mutex_);
  if (m_compression_decided[lock] || m_deflate[lock] || m_inflate[lock]) {
    throw std::logic_error("compression already started");
  }
  TD_LOG(applog::INFO) << m_name << "deflate compression enabled";
  m_deflate[lock] = std::make_unique<zlib_deflate>();
  m_inflate[lock] = std::make_unique<zlib_inflate>();
  m_compression_decided[lock] = true;
}

bool connection::is_compressed() const {
  if (transport_compressed()) return true;
  scoped_lock lock(compression_mutex_);
  return m_deflate[lock] != nullptr;
}

}  // namespace comm
