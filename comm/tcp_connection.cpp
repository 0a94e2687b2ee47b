/*
 * Carries a connection's bytes over a plain TCP socket and keeps the raw byte counter in step.
 * Data leaves by one of three paths: an asynchronous write of a whole batch, an immediate
 * non-blocking send, or sendfile for file spans. The asynchronous paths report to the base class
 * through handle_write_done and handle_read_some. Their handlers hold a shared pointer to the
 * connection, so it stays alive until they have run.
 */
#include "comm/tcp_connection.hpp"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <csignal>

#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "applog/assert.hpp"
#include "comm/managed_shared_ptr.hpp"

namespace comm {

// SIGPIPE is blocked for this thread only while sendfile runs, and the previous mask is restored
// afterwards. If the caller had it blocked already, a pending signal may be the caller's own and
// is left alone.
ssize_t send_file_part(int socket, const json::file_span& span) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  // sendfile advances this copy, not the span; the caller moves the span on by the returned count.
  off_t offset = span.offset;
  const ssize_t n = ::sendfile(socket, span.file->fd(), &offset, span.length);
  // Saved at once, because the signal calls below may overwrite errno and send_file_some decides
  // by it.
  const int error = errno;
  sigset_t pending;
  // Raised by this call (also one that sent some bytes first): taken back before the signal is
  // let through again.
  if (!sigismember(&before, SIGPIPE) && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE)) {
    // A zero timeout makes sigtimedwait take the pending signal without waiting.
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

std::shared_ptr<tcp_connection> tcp_connection::create(const service_pool& pool) {
  return boostx::make_managed<tcp_connection>(passkey{}, pool);
}

std::shared_ptr<tcp_connection> tcp_connection::create(unsigned threads) {
  return boostx::make_managed<tcp_connection>(passkey{}, threads);
}

tcp_connection::tcp_connection(passkey, const service_pool& pool)
    : connection(pool, false),
      socket_(io_service(), [this](std::size_t n) { raw_counter().add_out(n); }) {}

tcp_connection::tcp_connection(passkey, unsigned threads)
    : connection(threads),
      socket_(io_service(), [this](std::size_t n) { raw_counter().add_out(n); }) {}

// The error_code overload keeps a failing close from throwing out of the destructor.
tcp_connection::~tcp_connection() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

void tcp_connection::set_keep_alive(bool on) {
  socket().set_option(boost::asio::socket_base::keep_alive(on));
}

// These endpoint calls throw when the socket is not connected.
void tcp_connection::update_endpoints(const scoped_lock& lock) {
  store_endpoint(lock, true, socket().local_endpoint());
  store_endpoint(lock, false, socket().remote_endpoint());
}

void tcp_connection::async_connect(resolver_iterator it) {
  connect_socket(socket(), it);
}

void tcp_connection::async_write(const batch& b, writer w) {
  auto held = std::make_shared<batch>(b);  // keeps the bytes alive until the completion
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(held->size());
  for (const stdx::binary& chunk : *held) {
    if (chunk.size() != 0) buffers.emplace_back(chunk.data(), chunk.size());
  }
  boost::asio::async_write(socket_, buffers,
                           [self = shared_from_this(), held, w = std::move(w)](
                               const boost::system::error_code& error, std::size_t) {
                             self->handle_write_done(error, w);
                           });
}

// Returns how many bytes the kernel took, which may be less than the batch. Zero stands for an
// empty batch, more than 64 non-empty chunks, a full socket or an error alike; no error is
// reported from here.
std::size_t tcp_connection::write_now(const batch& b) {
  constexpr std::size_t most = 64;  // an iovec array on the stack; longer batches go async
  iovec parts[most];
  std::size_t count = 0;
  std::size_t total = 0;
  for (const stdx::binary& chunk : b) {
    if (chunk.size() == 0) continue;
    if (count == most) return 0;
    parts[count].iov_base = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
    parts[count].iov_len = chunk.size();
    total += chunk.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  // Counted before the send, as the asynchronous writes count theirs: the peer may have the
  // bytes, and read the statistics, before this thread goes on.
  raw_counter().add_out(total);
  ssize_t n;
  do {
    n = ::sendmsg(socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  // Takes back what was counted but not sent: of 1000 bytes with 600 accepted, 400 are subtracted
  // and 600 returned.
  if (sent < total) raw_counter().take_out(total - sent);
  return sent;
}

// Waits until the socket is writable before the first sendfile. Files have no writer to pass on,
// so completions carry a null one.
void tcp_connection::async_send_file(json::file_span span) {
  boost::system::error_code ignored;
  // The kernel call must not block a worker; asio only sets this for its own operations.
  socket().native_non_blocking(true, ignored);
  socket().async_wait(boost::asio::socket_base::wait_write,
                      [self = shared_from_this(), this,
                       span = std::move(span)](const boost::system::error_code& error) mutable {
                        if (error) {
                          handle_write_done(error, nullptr);
                        } else {
                          send_file_some(std::move(span));
                        }
                      });
}

// Runs on after partial sends, moving offset and length together. A span of 100 bytes of which 60
// went out continues at offset + 60 with 40 left. n never exceeds the length, so the subtraction
// cannot wrap.
void tcp_connection::send_file_some(json::file_span span) {
  while (span.length > 0) {
    const ssize_t n = send_file_part(socket().native_handle(), span);
    if (n > 0) {
      raw_counter().add_out(static_cast<std::size_t>(n));
      span.offset += static_cast<std::uint32_t>(n);
      span.length -= static_cast<std::uint32_t>(n);
    } else if (n == 0) {
      // A zero result with length still to go means that the file is shorter than the span.
      file_ended(span);
      return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket is full: the rest of the span goes back to waiting, and this worker is free
      // meanwhile.
      start_socket_send_file(std::move(span));
      return;
    } else if (errno != EINTR) {
      handle_write_done(boost::system::error_code(errno, boost::system::system_category()),
                        nullptr);
      return;
    }
  }
  json::file_span_sent(span);
  handle_write_done({}, nullptr);
}

void tcp_connection::async_read_some(const std::shared_ptr<std::string>& buf) {
  char* raw_buf = buf->data();
  TD_ASSERT(raw_buf == buf->data());
  socket().async_read_some(
      boost::asio::buffer(raw_buf, buf->size()),
      [self = shared_from_this(), buf, this](const boost::system::error_code& error,
                                             std::size_t bytes_transferred) {
        if (!error) raw_counter().add_in(bytes_transferred);
        self->handle_read_some(error, buf, bytes_transferred);
      });
}

// Shuts down without closing, so the descriptor number stays taken until the destructor. Another
// worker may still be inside sendfile or sendmsg with it, and a reused number would send its bytes
// elsewhere.
void tcp_connection::close_socket() {
  boost::asio::ip::tcp::socket& s = socket();
  if (!s.is_open()) return;
  boost::system::error_code ignored;
  s.cancel(ignored);
  s.shutdown(boost::asio::socket_base::shutdown_both, ignored);
}

}  // namespace comm
