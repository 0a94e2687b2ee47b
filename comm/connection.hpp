// comm::connection: one byte stream (TCP here, TLS later) under a conversation.
//
// The connection owns the stream's life cycle (resolve and connect, or accept; handshake;
// orderly or failed shutdown with a recorded reason), a queue of outgoing messages (each a
// comm::writer written batch by batch, one batch on the socket at a time), the read loop (one
// 4096-byte buffer, each read's bytes copied out of it), optional zlib deflate in both directions
// (switched on locally with start_compression before any data flows, or by a zlib header in the
// first bytes received), the server side's choice of protocol from the first bytes, statistics and
// an idle clock.
// A transport subclass supplies the socket operations.
//
// Always held in a managed shared pointer (boostx::make_managed, through the transport's
// create()); every asynchronous operation holds a shared pointer to it, so it lives until its
// last pending operation has completed.  Log lines start with "TCP[serial] ".
//
// The end reason: CONNECT_FAILED until the handshake completes, ACTIVE while up, then the first
// of LOCAL_REQUEST (stop, or a queued end of writes), REMOTE_REQUEST (the peer closed),
// FAILURE (any other error; PING_FAILED when it strikes while a ping is unanswered).
//
// Thread-safety: every public member may be called from any thread.  No strand: completions run
// on any worker of the pool and are serialised by the mutexes below, taken in the order
// mutex_ → write_mutex_ → stats_mutex_, and mutex_ → compression_mutex_.  No lock is held while a
// writer, the factory, or the protocol's hooks run, except that create_protocol runs under
// mutex_; nor while a reply's last batch is sent at once (write_now).  stop() must not be called on
// a worker of the connection's own pool.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applog/leak_detector.hpp"
#include "comm/buffer.hpp"
#include "comm/certificates.hpp"
#include "comm/locked.hpp"
#include "comm/service_pool.hpp"
#include "comm/zlib.hpp"

namespace comm {

class protocol;
class message_processor;

class connection : public std::enable_shared_from_this<connection>,
                   private applog::leak_counted<connection> {
 public:
  enum SHUTDOWN_REASON {
    ACTIVE = 0,
    CONNECT_FAILED = 1,
    PING_FAILED = 2,
    LOCAL_REQUEST = 3,
    REMOTE_REQUEST = 4,
    FAILURE = 5
  };
  enum handshake_side { server_side = 0, client_side = 1 };

  using factory_type = std::function<std::shared_ptr<message_processor>(
      const std::shared_ptr<connection>& c, int kind)>;
  using endpoint = boost::asio::ip::tcp::endpoint;
  using resolver_iterator = boost::asio::ip::basic_resolver_iterator<boost::asio::ip::tcp>;
  using batch = std::vector<stdx::binary>;

  // The name the log prints for a reason ("UNKNOWN" for FAILURE and anything beyond).
  static const char* reason_name(int reason);

  virtual ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Server side, right after accepting: remembers the factory, reads the endpoints, starts the
  // handshake and the own pool's threads.  Throws what update_endpoints throws.
  void start(int side, factory_type factory);
  // Client side: resolves host/service, connects to the addresses in turn, handshakes, then
  // calls protocol->notify_connected() before the first read.
  void connect(std::shared_ptr<protocol> p, const std::string& host, const std::string& service);

  // Queues one message; an empty writer asks for an orderly end once everything queued before
  // it is written.  False (the writer dropped unused) when not ACTIVE or after an end request.
  // A ping makes a FAILURE before any further data arrives count as PING_FAILED.
  bool write(bool ping, writer w);
  // Shuts down with LOCAL_REQUEST; with an own pool, interrupts and joins its threads.
  void stop();

  // While one lives on a thread, a writer whose turn comes there (a write() into an idle queue)
  // is not handed to another worker: run() starts it on this thread, and what is still held
  // when the object ends is handed to the pool as usual.  For a caller that holds no lock at
  // run() and has nothing else to do first, such as the reply of a call that has returned: the
  // reply then leaves without waking a second thread.  Scopes nest; each holds what came in it.
  class inline_writes {
   public:
    inline_writes();
    ~inline_writes();
    inline_writes(const inline_writes&) = delete;
    inline_writes& operator=(const inline_writes&) = delete;
    // Starts the held writers in the order they came.  A writer that throws leaves the rest to
    // the destructor.
    void run();

   private:
    friend class connection;
    struct held_start {
      std::shared_ptr<connection> c;
      writer w;
    };
    inline_writes* const outer_;
    boost::container::small_vector<held_start, 1> held_;  // mostly one: a call's reply
  };
  // Posts protocol::interrupt when a protocol is in place.
  void request_shutdown();
  // Deflate both ways; only before any byte was written or received.  Throws std::logic_error
  // "compression already started" otherwise.
  void start_compression();
  bool is_compressed() const;

  // True for a peer on 127.0.0.0/8 or ::1.
  bool is_loopback();
  // Throws std::runtime_error "remote endpoint not known" before the endpoints were read.
  endpoint remote_endpoint();
  // Throws std::runtime_error "local endpoint not known" before the endpoints were read.
  endpoint local_endpoint();
  // Whole seconds since data was last received (0 before any).
  unsigned idle_seconds();
  void add_bytes(unsigned messages);

  const std::string& name() const { return m_name; }
  // A new strand of the connection's pool (for the protocol of a conversation).
  std::shared_ptr<service_pool::strand> make_strand() const { return m_pool.make_strand(); }
  std::uint64_t serial() const { return serial_; }
  SHUTDOWN_REASON reason();
  // Waits until the connection is closed or `timeout` passes; returns the reason then.
  SHUTDOWN_REASON wait_closed(std::chrono::milliseconds timeout);

  struct statistics {
    std::uint32_t raw_in = 0, raw_out = 0, cooked_in = 0, cooked_out = 0;
    std::uint32_t messages_in = 0, messages_out = 0;
  };
  statistics stats();

  virtual x509_certificate peer_certificate() { return nullptr; }
  virtual void set_keep_alive(bool on) = 0;
  virtual bool transport_compressed() const = 0;
  // Bytes both ends derive from the session under `name`; empty without a finished TLS
  // handshake.  Only for the processor's connected(): once reads run, TLS may be handling the
  // peer's post-handshake records beside it.
  virtual stdx::binary named_secret(const std::string& /*name*/) { return {}; }

  // Entry points of the transports' completions (any pool thread, no lock held).
  void handle_resolve(const boost::system::error_code& error, resolver_iterator it);
  void handle_connect(const boost::system::error_code& error, resolver_iterator next);
  void handle_handshake(const boost::system::error_code& error, int side);
  void handle_write_done(const boost::system::error_code& error, writer w);
  void handle_read_some(const boost::system::error_code& error,
                        const std::shared_ptr<std::string>& buf, std::size_t bytes_transferred);

 protected:
  // Counts bytes of the socket (the transport adds to it).
  class counter_pair {
   public:
    explicit counter_pair(mutex& m) : mutex_(&m) {}
    void add_in(std::size_t n);
    void add_out(std::size_t n);
    // Takes back bytes counted out ahead that were not sent after all.
    void take_out(std::size_t n);

   private:
    friend class connection;
    mutex* mutex_;
    std::uint32_t in_ = 0;
    std::uint32_t out_ = 0;
  };

  // Its own numbered "COMM" pool, whose `threads` start with start() or connect().
  explicit connection(unsigned threads);
  connection(service_pool pool, bool own_pool);

  virtual void async_connect(resolver_iterator it) = 0;
  // What async_connect does on the stream's TCP socket: tries `it`, then the entries after it.
  void connect_socket(boost::asio::ip::tcp::socket& socket, resolver_iterator it);
  // Stores the socket's local, then remote endpoint (store_endpoint); throws
  // boost::system::system_error, possibly after storing the local one.
  virtual void update_endpoints(const scoped_lock& lock) = 0;
  virtual void async_handshake(int side);
  // Writes every non-empty binary of `b` in order; completes with handle_write_done.
  virtual void async_write(const batch& b, writer w) = 0;
  // Writes of `b`'s bytes, in order, what the socket takes at once without waiting; returns
  // how many.  0 (the default) when the transport cannot, or on any error (the asynchronous
  // write that follows meets and reports it).  Called without the state lock, possibly beside
  // close_socket() and a read: it may use only the socket's descriptor, which stays open until
  // the destructor.
  virtual std::size_t write_now(const batch& /*b*/) { return 0; }
  // True while this thread starts a writer held by inline_writes, or a writer's next batch from
  // the completion of its last: the thread returns to the pool right after, so a transport may
  // queue the completion of a write started now on it instead of waking another worker.
  static bool write_continues();
  // Whether async_send_file works: the transport's socket takes a file's bytes from the kernel.
  virtual bool sends_files() const { return false; }
  // Sends the bytes of `span` once the socket can take them and completes with
  // handle_write_done (no writer), after file_ended when the file turns out shorter than the
  // span; what is left after a full socket goes through start_socket_send_file.  Called under
  // the state lock, as async_write is.
  virtual void async_send_file(json::file_span /*span*/) {}
  // async_send_file under the state lock, unless the connection was closed meanwhile.
  void start_socket_send_file(json::file_span span);
  // The file of a span being sent ended before it: logs what a pulled file logs, then ends the
  // writer as a failed pull does (the receiver sees a truncated message).
  void file_ended(const json::file_span& rest);
  // Reads at most buf->size() bytes into *buf; completes with handle_read_some.
  virtual void async_read_some(const std::shared_ptr<std::string>& buf) = 0;
  // Whether a read's completion may decode what it read on its own thread: one that runs on no
  // strand of the transport, which would be held meanwhile.
  virtual bool hands_on_inline() const { return false; }
  // Cancels pending operations and shuts the socket down both ways, ignoring errors.  Runs under
  // the state lock while completions may run; the descriptor itself is closed by the
  // destructor, when no operation can be pending any more.
  virtual void close_socket() = 0;

  // Requires mutex_ held through `lock` (as in update_endpoints).
  void store_endpoint(const scoped_lock& lock, bool local, const endpoint& e);
  service_pool::io_service& io_service() { return *m_io_service; }
  counter_pair& raw_counter() { return m_raw; }

 private:
  void start_threads(scoped_lock& lock);
  // Reads into a new buffer, or into `buf` again.
  void start_read();
  void start_read(const std::shared_ptr<std::string>& buf);
  // The read after the `chunk`-th chunk handed on, unless it was started or the connection
  // closed already.
  void start_read_after(std::uint64_t chunk, const std::shared_ptr<std::string>& buf);
  // Requires mutex_ held through `lock`; returns with it released.
  void shutdown(scoped_lock& lock, SHUTDOWN_REASON reason);
  void shutdown_on_error(const boost::system::error_code& error, scoped_lock& lock);
  // `buf` serves the next read.
  void first_data(scoped_lock& lock, std::string& data, const std::shared_ptr<std::string>& buf);
  // Inflates `data` when compressed; false when the connection was shut down for it.
  bool expand(scoped_lock& lock, std::string& data, std::size_t bytes_transferred);

  void start_write(scoped_lock& write_lock);
  // A writer being served, shared by the callbacks of its batches rather than copied into each.
  using served_writer = std::shared_ptr<const writer>;
  // Serves one writer: sent as a file unread when it is one and the transport can, else asked
  // for its first batch.
  void run_writer(writer w);
  void post_writer(writer w);
  // Asks `w` for its next batch.
  void serve(writer w);
  // Writes one batch of `served`, or a whole message when `served` is null.
  void handle_write(const served_writer& served, const batch& write_buffers);
  void start_socket_write(const batch& b, writer w);
  // Whether the next writer may go out as a file sent unread: the transport can, and no deflate
  // (which it settles, as the first write does).
  bool takes_files();
  void write_file(const file_writer& f);
  void finish_writer();
  write_callback callback_for(const served_writer& w);

  const std::uint64_t serial_;
  const std::string m_name;

  mutex mutex_;
  guarded<std::optional<endpoint>> m_local_endpoint{mutex_};
  guarded<std::optional<endpoint>> m_remote_endpoint{mutex_};
  const service_pool m_pool;
  const bool m_own_pool;
  const std::shared_ptr<service_pool::io_service> m_io_service;
  guarded<unsigned> m_threads_to_start;
  guarded<bool> m_closed{mutex_, false};
  // Chunks handed on to the protocol, and the last of them whose next read has started.
  guarded<std::uint64_t> m_chunks_in{mutex_, 0u};
  guarded<std::uint64_t> m_read_after{mutex_, 0u};
  guarded<factory_type> m_factory{mutex_};
  guarded<std::shared_ptr<protocol>> m_protocol{mutex_};
  std::condition_variable_any m_connected;
  guarded<std::shared_ptr<boost::asio::ip::tcp::resolver>> m_resolver{mutex_};
  guarded<SHUTDOWN_REASON> m_reason{mutex_, CONNECT_FAILED};
  // Written by write() under write_mutex_, cleared by the reader under stats_mutex_.
  std::atomic<bool> m_ping_pending{false};

  mutable mutex compression_mutex_;
  guarded<std::unique_ptr<zlib_deflate>> m_deflate{compression_mutex_};
  guarded<std::unique_ptr<zlib_inflate>> m_inflate{compression_mutex_};
  guarded<bool> m_compression_decided{compression_mutex_, false};

  mutex write_mutex_;
  guarded<std::deque<writer>> m_write_queue{write_mutex_};
  guarded<bool> m_write_in_progress{write_mutex_, false};
  guarded<bool> m_write_closed{write_mutex_, false};

  mutex stats_mutex_;
  counter_pair m_raw{stats_mutex_};
  counter_pair m_cooked{stats_mutex_};
  guarded<std::uint32_t> m_messages_in{stats_mutex_, 0u};
  guarded<std::uint32_t> m_messages_out{stats_mutex_, 0u};
  guarded<std::optional<std::chrono::system_clock::time_point>> m_last_activity{stats_mutex_};
};

}  // namespace comm
