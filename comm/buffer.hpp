// Writers: how outgoing bytes reach a connection.
//
// A connection keeps a queue of writers.  When its socket is free it calls the first writer with
// a write callback; the writer answers, at once or later and from any thread, by calling that
// callback exactly once with a batch of chunks.  The connection writes the batch and calls the
// writer again, until a batch ends with the end marker (a default-constructed stdx::binary,
// data() null); then the writer is dropped.  An empty batch also ends a writer.  The buffers
// below never put a zero-length chunk into a batch, so "data() == nullptr" identifies the end
// marker whatever storage an empty chunk had.
//
//   pull_buffer       a pull source (an encoder's binary_puller) with optional header and
//                     trailer; batches of at least `chunk_size` bytes but the last.
//   pushpull_buffer   chunks pushed by a producer at its own pace (through pusher()), handed out
//                     in batches of at least `chunk_size` bytes but the last.
//   two_stage_buffer  a first binary, then the data of a second writer only once
//                     start_stage_two() is called (or the end, on cancel_stage_two()).
//   binary_writer     one ready binary.
//   file_writer       a head and a file's bytes; a plain TCP connection has the kernel send the
//                     file, any other runs its fallback writer, which writes the same bytes.
//
// Each buffer becomes a writer through make_writer(shared_ptr), which keeps the buffer alive
// while the connection holds the writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "comm/locked.hpp"
#include "json/file_puller.hpp"
#include "json/pull_types.hpp"
#include "json/typed_pushers.hpp"
#include "stdext/binary.hpp"

namespace comm {

using write_callback = std::function<void(const std::vector<stdx::binary>&)>;
using writer = std::function<void(write_callback)>;

inline bool is_end_marker(const stdx::binary& chunk) { return chunk.data() == nullptr; }

// A writer that pulls from `buffer` (kept alive by the writer).
template <class Buffer>
writer make_writer(std::shared_ptr<Buffer> buffer) {
  return
      [buffer = std::move(buffer)](write_callback callback) { buffer->pull(std::move(callback)); };
}

// Header, the pulled source's chunks, trailer, end.  Not locked: one connection pulls it.
class pull_buffer {
 public:
  using source_type = std::function<std::optional<stdx::binary>()>;

  pull_buffer(stdx::binary header, stdx::binary trailer, source_type source,
              std::uint32_t chunk_size);
  // A source that reads `puller`.
  static source_type source_of(json::binary_puller puller);

  // Answers with the next batch.  An exception from the source is logged at WARNING and ends
  // the stream there (the receiver sees a truncated message).
  void pull(const write_callback& callback);

 private:
  std::uint32_t chunk_size_;
  stdx::binary header_;
  stdx::binary trailer_;
  source_type source_;
};

// Chunks pushed from any thread, pulled by one connection.
class pushpull_buffer {
 public:
  // `trailer` (may be empty) is queued when the end is pushed.
  pushpull_buffer(stdx::binary trailer, std::uint32_t chunk_size);
  // A parked pull is answered with what is queued and the end marker (no trailer).
  ~pushpull_buffer() noexcept(false);
  pushpull_buffer(const pushpull_buffer&) = delete;
  pushpull_buffer& operator=(const pushpull_buffer&) = delete;

  // A new binary pusher whose chunks and end go to `buffer` (which it keeps alive).
  static json::binary_pusher pusher(const std::shared_ptr<pushpull_buffer>& buffer);

  // A chunk, or the end (nullopt).  Requires: the end not pushed yet.
  void push(const std::optional<stdx::binary>& chunk);
  // Requires: no pull parked.  Answers now when the end was pushed or `chunk_size` bytes are
  // queued, else parks `callback` until a push makes that true.
  void pull(write_callback callback);

 private:
  // Requires the lock; takes the queued chunks (and the end marker when complete).
  std::vector<stdx::binary> take_batch(const scoped_lock& lock);

  mutex mutex_;
  const std::uint32_t chunk_size_;
  guarded<stdx::binary> trailer_;
  guarded<write_callback> m_pull_callback;
  guarded<std::vector<stdx::binary>> queue_;
  guarded<std::uint32_t> pending_;
  guarded<bool> m_complete;
};

// A first binary (an HTTP head waiting for "100-continue"), then a second writer's data once
// the HTTP layer decides so.  The second writer is called with this buffer's mutex held and must
// not call back into it synchronously.
class two_stage_buffer {
 public:
  two_stage_buffer(stdx::binary first, writer second);
  // A parked pull is answered with the end marker.
  ~two_stage_buffer();
  two_stage_buffer(const two_stage_buffer&) = delete;
  two_stage_buffer& operator=(const two_stage_buffer&) = delete;

  // Requires: no pull parked.
  void pull(write_callback callback);
  // The first of these two calls decides; the later one does nothing.
  void start_stage_two();
  void cancel_stage_two();

 private:
  void decide(bool start);

  mutex mutex_;
  guarded<stdx::binary> first_;
  guarded<writer> second_;
  guarded<write_callback> m_pull_callback;
  guarded<bool> decided_;
};

// A writer of one ready binary: the binary (then cleared) and the end marker; every later call
// delivers the end marker alone.  Connections recognise it inside a writer
// (writer::target<binary_message>()) and write its bytes without asking it for them.
struct binary_message {
  stdx::binary bytes;

  void operator()(const write_callback& callback);
};

// A writer of one ready binary.
writer make_binary_writer(stdx::binary bytes);

// A head, then the bytes of `file`.  Connections recognise it inside a writer
// (writer::target<file_writer>()) when they can send a file without reading it; called as a
// writer it is `fallback`, which must write the same head and bytes.
struct file_writer {
  stdx::binary head;
  json::file_span file;
  writer fallback;

  void operator()(write_callback callback) const { fallback(std::move(callback)); }
};

// The WARNING of a pulled source that failed: the stream ends there.
void log_failed_pull(const std::exception& e);

}  // namespace comm
