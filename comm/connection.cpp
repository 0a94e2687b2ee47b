/*
 * Runs one TCP connection: it resolves and connects, or takes over a connected socket in start(),
 * then reads chunks, inflates them when the peer compresses, and hands them to a protocol. An
 * outgoing connection is given its protocol at once; an incoming one holds a factory until its
 * first bytes show which protocol to make. Handlers keep the connection alive through
 * shared_from_this and, before going on, check under mutex_ that no shutdown came in between. The
 * write, compression and statistics mutexes are taken inside mutex_ where both are held. Failures
 * along the way end in shutdown(), which returns with the lock released.
 */
#include "comm/connection.hpp"

#include <boost/asio/post.hpp>
#include <sstream>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "comm/error_text.hpp"
#include "comm/protocol.hpp"
#include "platform/shell.hpp"

namespace comm {
namespace {

constexpr std::size_t read_buffer_size = 4096;

// Counts up from 0 across the process, so the log prefixes of connections differ; the first is
// "TCP[0] ".
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

std::string name_for(std::uint64_t serial) { return "TCP[" + std::to_string(serial) + "] "; }

// The end-of-stream error of asio's misc category.
bool is_end_of_stream(const boost::system::error_code& error) {
  return error == boost::asio::error::eof;
}

// RFC 1950: method 8 (deflate) in the low bits of the first byte, header check bits valid.
bool is_zlib_header(unsigned char b0, unsigned char b1) {
  // For example 0x78 0x9c: 0x789c is 30876 = 31 * 996, and the low four bits of 0x78 are 8.
  return (b0 * 256 + b1) % 31 == 0 && (b0 & 0x0f) == 8;
}

}  // namespace

const char* connection::reason_name(int reason) {
  switch (reason) {
    case ACTIVE:
      return "ACTIVE";
    case CONNECT_FAILED:
      return "CONNECT_FAILED";
    case PING_FAILED:
      return "PING_FAILED";
    case LOCAL_REQUEST:
      return "LOCAL_REQUEST";
    case REMOTE_REQUEST:
      return "REMOTE_REQUEST";
    default:
      return "UNKNOWN";
  }
}

void connection::counter_pair::add_in(std::size_t n) {
  scoped_lock lock(*mutex_);
  in_ += static_cast<std::uint32_t>(n);
}

void connection::counter_pair::add_out(std::size_t n) {
  scoped_lock lock(*mutex_);
  out_ += static_cast<std::uint32_t>(n);
}

void connection::counter_pair::take_out(std::size_t n) {
  scoped_lock lock(*mutex_);
  out_ -= static_cast<std::uint32_t>(n);
}

// The pool is made without threads. `threads` is only remembered, and start() or connect() starts
// them once there is work to run.
connection::connection(unsigned threads)
    : serial_(next_serial()),
      m_name(name_for(serial_)),
      m_pool(0, "COMM"),
      m_own_pool(true),
      m_io_service(m_pool.get_io_service_ptr()),
      m_threads_to_start(mutex_, threads) {
  TD_LOG(applog::DEBUG) << m_name << "MUTEX " << static_cast<const void*>(&mutex_);
}

// The caller's pool brings its own threads, so none are left to start. `own_pool` decides whether
// stop() interrupts and joins it. The io_service is taken from m_pool, since `pool` has been moved
// from by then.
connection::connection(service_pool pool, bool own_pool)
    : serial_(next_serial()),
      m_name(name_for(serial_)),
      m_pool(std::move(pool)),
      m_own_pool(own_pool),
      m_io_service(m_pool.get_io_service_ptr()),
      m_threads_to_start(mutex_, 0u) {
  TD_LOG(applog::DEBUG) << m_name << "MUTEX " << static_cast<const void*>(&mutex_);
}

connection::~connection() {
  // Sole owner now: the counters are read without their mutex.
  if (m_raw.in_ + m_raw.out_ > 0) {
    scoped_lock lock(stats_mutex_);
    TD_LOG(applog::DEBUG) << m_name << "raw/cooked/msgs in:" << m_raw.in_ << "/" << m_cooked.in_
                          << "/" << m_messages_in[lock] << " out:" << m_raw.out_ << "/"
                          << m_cooked.out_ << "/" << m_messages_out[lock];
  }
}

// The lock parameter shows that the caller holds mutex_; members guarded by a mutex are reached by
// indexing them with a lock on it.
void connection::store_endpoint(const scoped_lock& lock, bool local, const endpoint& e) {
  (local ? m_local_endpoint : m_remote_endpoint)[lock] = e;
}

void connection::start_threads(scoped_lock& lock) {
  unsigned& count = m_threads_to_start[lock];
  if (count == 0) return;
  m_pool.start(count);
  // Cleared so that a further call starts no second set of threads.
  count = 0;
}

void connection::start(int side, factory_type factory) {
  scoped_lock lock(mutex_);
  // Stored before the handshake is posted, because handle_handshake gives up when it finds neither
  // a factory nor a protocol.
  m_factory[lock] = std::move(factory);
  update_endpoints(lock);
  if (const auto& remote = m_remote_endpoint[lock]) {
    TD_LOG(applog::INFO) << m_name << "connected to " << remote->address().to_string();
  }
  async_handshake(side);
  // Still under the lock: a thread that picks up the handshake at once waits for mutex_ until the
  // state here is complete.
  start_threads(lock);
}

void connection::connect(std::shared_ptr<protocol> p, const std::string& host,
                         const std::string& service) {
  scoped_lock lock(mutex_);
  m_protocol[lock] = std::move(p);
  TD_LOG(applog::INFO) << m_name << "resolving " << host << " (" << service << ")";
  auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(*m_io_service);
  // Kept in a member so that shutdown() can cancel a resolve that is still pending.
  m_resolver[lock] = resolver;
  resolver->async_resolve(
      host, service,
      [self = shared_from_this()](const boost::system::error_code& error,
                                  const boost::asio::ip::tcp::resolver::results_type& results) {
        // The iterator shares ownership of the result list, so it can be carried from one connect
        // attempt to the next.
        self->handle_resolve(error, results.begin());
      });
  start_threads(lock);
}

void connection::handle_resolve(const boost::system::error_code& error, resolver_iterator it) {
  // A default-made iterator is the end mark, so an empty result counts as a failure too.
  if (error || it == resolver_iterator()) {
    if (error) {
      TD_LOG(applog::WARNING) << m_name << "resolver: " << error.message();
    } else {
      TD_LOG(applog::WARNING) << m_name << "resolver: invalid endpoint iterator";
    }
    scoped_lock lock(mutex_);
    shutdown(lock, FAILURE);
    return;
  }
  TD_LOG(applog::INFO) << m_name << "connecting to " << it->endpoint().address().to_string();
  scoped_lock lock(mutex_);
  // A shutdown may have come while the name was being resolved; connecting now would open the
  // socket again after it was closed.
  if (m_closed[lock]) return;
  async_connect(it);
}

// Tries one address. The target is copied before the iterator moves on, and handle_connect gets
// the iterator for the address after it.
void connection::connect_socket(boost::asio::ip::tcp::socket& socket, resolver_iterator it) {
  const endpoint target = it->endpoint();
  boost::system::error_code ignored;
  socket.close(ignored);  // a failed earlier attempt leaves it open
  // Opened here rather than by the connect, so that it is close-on-exec before it connects.
  socket.open(target.protocol(), ignored);
  // If the open failed there is no handle to mark; async_connect then opens the socket itself and
  // reports the error to its handler.
  if (socket.is_open()) platform::close_on_exec(socket.native_handle());
  ++it;
  socket.async_connect(target,
                       [self = shared_from_this(), it](const boost::system::error_code& error) {
                         self->handle_connect(error, it);
                       });
}

void connection::handle_connect(const boost::system::error_code& error, resolver_iterator next) {
  scoped_lock lock(mutex_);
  if (!m_factory[lock] && !m_protocol[lock]) return;  // shut down meanwhile
  if (error) {
    // Only the failure of the last address ends the connection. With two addresses, the first
    // failure finds `next` at the second, and the second finds it at the end.
    if (next != resolver_iterator()) {
      async_connect(next);
      return;
    }
    TD_LOG(applog::WARNING) << m_name << "connect: " << error.message();
    shutdown(lock, FAILURE);
    return;
  }
  m_resolver[lock].reset();
  // An exception must not leave the handler, where it would reach the thread that runs the pool,
  // so it becomes an ordinary connect failure.
  try {
    update_endpoints(lock);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << m_name << "connect: " << e.what();
    shutdown(lock, FAILURE);
    return;
  }
  if (const auto& remote = m_remote_endpoint[lock]) {
    TD_LOG(applog::INFO) << m_name << "connected to " << remote->address().to_string();
  }
  async_handshake(client_side);
}

// Nothing is exchanged with the peer here; the next step is simply posted with no error. It has to
// be posted, not called, because the callers hold mutex_ and handle_handshake takes it.
void connection::async_handshake(int side) {
  boost::asio::post(*m_io_service,
                    [self = shared_from_this(), side] { self->handle_handshake({}, side); });
}

void connection::handle_handshake(const boost::system::error_code& error, int /*side*/) {
  add_random_time();
  scoped_lock lock(mutex_);
  if (error) {
    TD_LOG(applog::WARNING) << m_name << "handshake: " << error.message();
    shutdown_on_error(error, lock);
    return;
  }
  if (!m_factory[lock] && !m_protocol[lock]) return;
  // shutdown() replaces only ACTIVE, so a connection that ends before this point keeps the reason
  // it had from the start.
  m_reason[lock] = ACTIVE;
  TD_LOG(applog::INFO) << m_name << "handshake complete";
  m_connected.notify_all();
  if (std::shared_ptr<protocol> p = m_protocol[lock]) {
    // The processor hears of the connection before the first read starts, as an accepted one
    // does: what it asks of the transport then (a TLS exporter secret, compression) never
    // runs beside a read that is handling the peer's first records.
    lock.unlock();
    p->notify_connected();
    lock.lock();
    if (m_protocol[lock] != p) {
      // Shut down while the processor was told.  The processor may end with `p`: never under
      // this lock, which its own sends take inside theirs.
      lock.unlock();
      return;
    }
  }
  // An incoming connection comes here with only its factory and finds its protocol when the first
  // chunk arrives.
  start_read();
}

void connection::start_read() { start_read(std::make_shared<std::string>(read_buffer_size, '\0')); }

void connection::start_read(const std::shared_ptr<std::string>& buf) { async_read_some(buf); }

void connection::handle_read_some(const boost::system::error_code& error,
                                  const std::shared_ptr<std::string>& buf,
                                  std::size_t bytes_transferred) {
  add_random_time();
  scoped_lock lock(mutex_);
  // Tested before the error: shutdown() clears both and closes the socket, so the error of the
  // read that this ended needs no further handling.
  if (!m_protocol[lock] && !m_factory[lock]) return;
  if (error) {
    TD_LOG(applog::DEBUG) << m_name << "read: " << error.message();
    shutdown_on_error(error, lock);
    return;
  }
  {
    scoped_lock stats(stats_mutex_);
    m_last_activity[stats] = std::chrono::system_clock::now();
    // Input of any kind shows that the peer is alive, so a later failure is not put down to the
    // ping.
    m_ping_pending = false;
  }
  TD_ASSERT(bytes_transferred <= buf->size());
  // The end of the stream arrives as an error, so an empty read just means reading on.
  if (bytes_transferred == 0) {
    start_read(buf);
    return;
  }
  // The bytes leave in a string of their own: the read buffer serves the next read as it is,
  // without being allocated and cleared again for every read.
  std::string data(buf->data(), bytes_transferred);
  add_random_data(data.data(), data.size(), received_data_entropy);
  // On false the connection is shut down and the lock already released, so nothing guarded may be
  // touched.
  if (!expand(lock, data, bytes_transferred)) return;
  m_cooked.add_in(data.size());

  if (std::shared_ptr<protocol> p = m_protocol[lock]) {
    if (!hands_on_inline()) {
      // Handing on and the next read happen under the lock: chunks reach the strand in order,
      // and socket operations never overlap close_socket().
      protocol::process_input(p, data);
      start_read(buf);
      return;
    }
    // Decoded here at once when the strand is free, rather than queued behind this handler (a
    // call's reply then leaves without waiting for the scheduler).  The next read starts only
    // once this chunk holds its place on the strand: running there, or queued on it.
    const std::uint64_t chunk = ++m_chunks_in[lock];
    // dispatch may run the handler before it returns, and the handler takes mutex_ itself.
    lock.unlock();
    p->strand()->dispatch(
        [self = shared_from_this(), p, buf, chunk, taken = std::move(data)]() mutable {
          // Asked for before decoding, so the socket is read while this chunk is worked on. The
          // chunk after it then queues behind this one on the strand, which keeps the order.
          self->start_read_after(chunk, buf);
          protocol::process_input(p, taken);
        });
    start_read_after(chunk, buf);
    return;
  }
  first_data(lock, data, buf);
}

// Starts the read that follows `chunk` exactly once. For chunk 5 the first caller finds
// m_read_after at 4, sets it to 5 and reads; the second finds 5 and returns. If chunk 6 has
// arrived by then, m_chunks_in no longer matches and the late call is dropped as well.
void connection::start_read_after(std::uint64_t chunk, const std::shared_ptr<std::string>& buf) {
  scoped_lock lock(mutex_);
  if (m_closed[lock] || m_chunks_in[lock] != chunk || m_read_after[lock] == chunk) return;
  m_read_after[lock] = chunk;
  start_read(buf);
}

// Replaces `data` with its inflated form, or leaves it alone on a plain connection. Returns false
// after a shutdown, with `lock` released.
bool connection::expand(scoped_lock& lock, std::string& data, std::size_t bytes_transferred) {
  zlib_inflate* inflater = nullptr;
  {
    scoped_lock c(compression_mutex_);
    // The choice is made once, at the start of the stream. Later chunks are not examined, as their
    // first two bytes could look like a zlib header by chance.
    if (!m_compression_decided[c] && !m_inflate[c] && data.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(data[0]);
      const auto b1 = static_cast<unsigned char>(data[1]);
      if (is_zlib_header(b0, b1)) {
        TD_LOG(applog::DEBUG) << m_name << "compression header: 0x" << std::hex << unsigned{b0}
                              << " 0x" << unsigned{b1};
        m_deflate[c] = std::make_unique<zlib_deflate>();
        m_inflate[c] = std::make_unique<zlib_inflate>();
      }
    }
    m_compression_decided[c] = true;
    inflater = m_inflate[c].get();
  }
  if (inflater == nullptr) {
    TD_LOG(applog::TRACE) << m_name << "read " << bytes_transferred << " bytes";
    return true;
  }
  std::string expanded;
  try {
    // One read at a time: the inflater is used by this handler only.
    if (inflater->inflate(expanded, data.data(), static_cast<unsigned>(data.size()))) {
      // A true result marks the end of the peer's deflate stream, which is not expected while the
      // connection is in use, so it is treated as a failure.
      TD_LOG(applog::WARNING) << m_name << "premature deflate stream end";
      shutdown(lock, FAILURE);
      return false;
    }
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << m_name << "failed to inflate: " << e.what();
    shutdown(lock, FAILURE);
    return false;
  }
  TD_LOG(applog::TRACE) << m_name << "read " << bytes_transferred << " bytes (expanded to "
                        << expanded.size() << ")";
  data = std::move(expanded);
  return true;
}

void connection::first_data(scoped_lock& lock, std::string& data,
                            const std::shared_ptr<std::string>& buf) {
  try {
    const int kind = detect_protocol(data);
    if (kind == protocol::UNKNOWN) {
      TD_LOG(applog::WARNING) << m_name << "failed to determine protocol";
      shutdown(lock, FAILURE);
      return;
    }
    // Copied because the factory is called without the lock: it may call back into this
    // connection, and a shutdown may clear the member meanwhile.
    const factory_type factory = m_factory[lock];
    lock.unlock();
    std::shared_ptr<message_processor> processor = factory(shared_from_this(), kind);
    lock.lock();
    if (!processor) {
      TD_LOG(applog::WARNING) << m_name << "failed to construct message_processor";
      shutdown(lock, FAILURE);
      return;
    }
    // shutdown() clears the factory, so an empty one means that it ran while the lock was
    // released.
    if (!m_factory[lock]) {
      TD_LOG(applog::WARNING) << m_name
                              << "connection shutdown while constructing message_processor";
      // Released first, so that `processor` is let go without mutex_ held.
      lock.unlock();
      return;
    }
    std::shared_ptr<protocol> p =
        create_protocol(kind, shared_from_this(), processor, m_pool.make_strand(), false);
    if (!p) {
      TD_LOG(applog::WARNING) << m_name << "failed to construct protocol";
      shutdown(lock, FAILURE);
      return;
    }
    // The protocol is set and the factory cleared under one lock, so the test for "neither is set"
    // cannot mistake the change-over for a shutdown.
    m_protocol[lock] = p;
    m_factory[lock] = nullptr;
    lock.unlock();
    p->notify_connected();
    lock.lock();
    if (m_protocol[lock] != p) return;  // shut down while the processor was told
    // The chunk that showed the protocol is also its first input, so it is handed on before the
    // next read starts.
    protocol::process_input(p, data);
    start_read(buf);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << m_name << "failed to construct message_processor: "
                            << current_exception_text();
    // The exception may come from the factory or notify_connected, which run unlocked, or from a
    // step under the lock; shutdown() needs it held.
    if (!lock.holds(mutex_)) lock.lock();
    shutdown(lock, FAILURE);
  }
}

// The peer closing its end in order is a REMOTE_REQUEST; a reset or another error is a FAILURE.
// Like shutdown(), it returns with the lock released.
void connection::shutdown_on_error(const boost::system::error_code& error, scoped_lock& lock) {
  if (is_end_of_stream(error)) {
    TD_LOG(applog::INFO) << m_name << "shutdown: " << error.message();
    shutdown(lock, REMOTE_REQUEST);
  } else {
    TD_LOG(applog::WARNING) << m_name << "shutdown: " << error.message();
    shutdown(lock, FAILURE);
  }
}

// Must be called with mutex_ held and returns with it released. It may run more than once: the
// first reason given after ACTIVE stays, so a FAILURE that follows a LOCAL_REQUEST does not
// replace it.
void connection::shutdown(scoped_lock& lock, SHUTDOWN_REASON reason) {
  SHUTDOWN_REASON& current = m_reason[lock];
  if (current == ACTIVE) {
    TD_ASSERT(reason != ACTIVE);
    current = reason;
    // A failure while a ping is still unanswered is put down to the ping.
    if (current == FAILURE && m_ping_pending) current = PING_FAILED;
  }
  TD_LOG(applog::DEBUG) << m_name << "reason: " << reason_name(current);
  m_factory[lock] = nullptr;
  // Moved out so that a second shutdown finds no protocol to tell, and so that this one is told,
  // and perhaps destroyed, after the unlock.
  std::shared_ptr<protocol> p = std::move(m_protocol[lock]);
  if (const auto& resolver = m_resolver[lock]) resolver->cancel();
  std::deque<writer> dropped;
  {
    scoped_lock write_lock(write_mutex_);
    m_write_in_progress[write_lock] = false;
    dropped.swap(m_write_queue[write_lock]);
  }
  close_socket();
  // Set before the notification, since wait_closed tests it when it wakes.
  m_closed[lock] = true;
  m_connected.notify_all();
  lock.unlock();
  dropped.clear();  // outside the lock: a writer may own a producer with its own locks
  if (p) p->disconnected();
}

void connection::stop() {
  add_random_time();
  {
    scoped_lock lock(mutex_);
    shutdown(lock, LOCAL_REQUEST);
  }
  // The join comes after mutex_ is released, because a handler still running in the pool may need
  // it to finish. A pool that is not owned is left running for its other users.
  if (m_own_pool) {
    TD_LOG(applog::DEBUG) << m_name << "interrupt and join with threads";
    m_pool.interrupt();
    m_pool.join();
  }
  TD_LOG(applog::DEBUG) << m_name << "stop complete";
}

void connection::request_shutdown() {
  scoped_lock lock(mutex_);
  if (std::shared_ptr<protocol> p = m_protocol[lock]) {
    // Posted so that interrupt() runs without mutex_; the captured pointer keeps the protocol
    // alive until then.
    boost::asio::post(*m_io_service, [p] { p->interrupt(); });
  }
}

bool connection::is_loopback() {
  scoped_lock lock(mutex_);
  // The address may not have been stored yet, so it is asked for once more; a failure counts as
  // not loopback.
  if (!m_remote_endpoint[lock]) {
    try {
      update_endpoints(lock);
    } catch (const std::exception&) {
      TD_LOG(applog::WARNING) << m_name
                              << "while determining enpoints: " << current_exception_text();
      return false;
    }
  }
  const std::optional<endpoint>& remote = m_remote_endpoint[lock];
  if (!remote) return false;
  const std::string text = remote->address().to_string();
  // For IPv4 the whole 127 block counts, for IPv6 only its single loopback address.
  return remote->address().is_v4() ? text.rfind("127.", 0) == 0 : text == "::1";
}

connection::endpoint connection::remote_endpoint() {
  scoped_lock lock(mutex_);
  if (!m_remote_endpoint[lock]) throw std::runtime_error("remote endpoint not known");
  return *m_remote_endpoint[lock];
}

connection::endpoint connection::local_endpoint() {
  scoped_lock lock(mutex_);
  if (!m_local_endpoint[lock]) throw std::runtime_error("local endpoint not known");
  return *m_local_endpoint[lock];
}

// Both times are cut to whole seconds before they are subtracted, so input at 10.9 s seen from
// 12.1 s gives 12 - 10 = 2. The result is 0 before the first input and when the system clock has
// been set back.
unsigned connection::idle_seconds() {
  using namespace std::chrono;
  scoped_lock lock(stats_mutex_);
  const auto& last = m_last_activity[lock];
  if (!last) return 0;
  const auto now = time_point_cast<seconds>(system_clock::now());
  const auto then = time_point_cast<seconds>(*last);
  return now > then ? static_cast<unsigned>((now - then).count()) : 0;
}

// Adds to the number of messages received; the byte counters are not touched.
void connection::add_bytes(unsigned messages) {
  if (messages == 0) return;
  scoped_lock lock(stats_mutex_);
  m_messages_in[lock] += messages;
}

connection::SHUTDOWN_REASON connection::reason() {
  scoped_lock lock(mutex_);
  return m_reason[lock];
}

connection::SHUTDOWN_REASON connection::wait_closed(std::chrono::milliseconds timeout) {
  scoped_lock lock(mutex_);
  // The condition is also notified when the handshake completes, so the predicate sends the waiter
  // back to sleep until a shutdown or the timeout. After a timeout on a live connection the
  // returned reason is still ACTIVE.
  m_connected.wait_for(lock, timeout, [&] { return m_closed[lock]; });
  return m_reason[lock];
}

connection::statistics connection::stats() {
  scoped_lock lock(stats_mutex_);
  // The values are matched to the fields of the result by position: raw, cooked and messages, each
  // in and then out.
  return {m_raw.in_,     m_raw.out_,          m_cooked.in_,
          m_cooked.out_, m_messages_in[lock], m_messages_out[lock]};
}

}  // namespace comm
