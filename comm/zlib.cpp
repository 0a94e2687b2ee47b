/*
 * Compresses and unpacks streams with zlib, keeping the z_stream between calls, so one object
 * serves one stream and its calls must follow the stream's order. The deflater puts its own header
 * before a raw stream and compares input with output after each call. Data that hardly shrinks
 * makes it ask for level 0, and after enough stored bytes it asks for level 1 again. measure()
 * only notes the wanted level; the next call that has input applies it.
 */
#include "comm/zlib.hpp"

#include <algorithm>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace comm {

namespace {
// The pointer is good only until the string is resized, so each resize is followed by a new
// next_out.
Bytef* out_at(std::string& s, std::size_t pos) { return reinterpret_cast<Bytef*>(s.data() + pos); }

// The zlib code goes to the log only; the exception carries the fixed text.
[[noreturn]] void fail(const char* log_prefix, int code, const char* error) {
  TD_LOG(applog::WARNING) << log_prefix << code;
  throw std::runtime_error(error);
}
}  // namespace

zlib_deflate::zlib_deflate() {
  // Negative window bits: a raw stream, the same blocks as deflateInit(1) writes.
  const int rc = deflateInit2(&strm_, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    TD_LOG(applog::ERROR) << "zlib deflate init error " << rc;
    throw std::runtime_error("zlib deflate init failed");
  }
}

zlib_deflate::~zlib_deflate() {
  TD_LOG(applog::DEBUG) << "zlib_deflate: total " << strm_.total_in << " in " << total_out()
                        << " out";
  deflateEnd(&strm_);
}

void zlib_deflate::apply_level() {
  // zlib ends the current block first (into the output area set up by the caller); without the
  // room for it the switch waits for the next call.
  if (deflateParams(&strm_, wanted_level_, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // Reached only when zlib took the new level. Otherwise level_ still differs from wanted_level_
  // and the next call with input tries again. The counters restart so that the two levels are not
  // measured together.
  level_ = wanted_level_;
  stretch_in_ = strm_.total_in;
  stretch_out_ = total_out();
}

void zlib_deflate::measure(FLUSH_TYPE flush) {
  const uLong in = strm_.total_in - stretch_in_;
  if (level_ == 0) {
    if (in >= stored_probe_interval) wanted_level_ = 1;
    return;
  }
  // Without a sync flush part of the output may still be inside zlib, so a stretch four times as
  // long is needed before the ratio is judged.
  if (in < (flush == SYNC_FLUSH ? measure_bytes : 4 * measure_bytes)) return;
  const uLong out = total_out() - stretch_out_;
  // Less than about 3% saved counts as incompressible: for 64000 bytes in, 62000 or more out
  // selects level 0.
  if (out >= in - in / 32) wanted_level_ = 0;
  stretch_in_ = strm_.total_in;
  stretch_out_ = total_out();
}

// Appends to dest and leaves what it already holds. The flush mode applies to the last non-empty
// buffer; those before it go in with Z_NO_FLUSH.
void zlib_deflate::deflate(std::string& dest, const std::vector<boost::asio::const_buffer>& buffers,
                           FLUSH_TYPE flush) {
  std::size_t input = 0;
  for (const auto& b : buffers) input += b.size();

  const std::size_t start = dest.size();
  // Input that earlier calls took without giving output may come out now, so room is reserved for
  // it too.
  dest.resize(start + held_input_ + input + 256);
  strm_.next_out = out_at(dest, start);
  strm_.avail_out = static_cast<uInt>(dest.size() - start);
  if (!header_sent_) {
    // Where a wrapping deflate writes it: first in the first call's output.
    std::copy(std::begin(header), std::end(header), strm_.next_out);
    strm_.next_out += header_size;
    strm_.avail_out -= header_size;
    header_sent_ = true;
  }
  if (wanted_level_ != level_ && input != 0) apply_level();

  auto next = buffers.begin();
  // Empty buffers are passed over in advance, so that `last` is already true while the final real
  // buffer is being compressed.
  const auto skip_empty = [&] {
    while (next != buffers.end() && next->size() == 0) ++next;
  };
  skip_empty();
  for (;;) {
    if (strm_.avail_out == 0) {
      // Full, also when a level switch spent the room on the block it ended.
      TD_LOG(applog::DEBUG) << "zlib_deflate: expanding output buffer";
      const std::size_t old_size = dest.size();
      dest.resize(old_size * 2);
      strm_.next_out = out_at(dest, old_size);
      strm_.avail_out = static_cast<uInt>(dest.size() - old_size);
    }
    if (strm_.avail_in == 0 && next != buffers.end()) {
      strm_.next_in = static_cast<Bytef*>(const_cast<void*>(next->data()));
      strm_.avail_in = static_cast<uInt>(next->size());
      ++next;
      skip_empty();
    }
    const bool last = next == buffers.end();
    const int rc = ::deflate(&strm_, last ? flush : Z_NO_FLUSH);
    if (rc == Z_OK) {
      // Room left over means zlib has written all it had for this flush. A full buffer may hide
      // more output, so the loop grows it and calls again.
      if (strm_.avail_out != 0) {
        if (strm_.avail_in == 0 && last) break;
        continue;
      }
      // Without a flush, anything left inside zlib can wait for a later call.
      if (flush == NO_FLUSH && strm_.avail_in == 0 && last) break;
    } else if (rc == Z_STREAM_END) {
      TD_ASSERT(strm_.avail_in == 0 && last);
      break;
    } else if (rc == Z_BUF_ERROR && input == 0) {
      // Nothing was pending (a flush right after a flush): no output at all.
      TD_ASSERT(strm_.avail_out == dest.length() - start);
      break;
    } else {
      fail("zlib deflate error ", rc, "zlib deflate failed");
    }
  }
  dest.erase(dest.size() - strm_.avail_out);
  if (dest.size() != start) {
    held_input_ = 0;
  } else {
    held_input_ += static_cast<std::uint32_t>(input);
  }
  measure(flush);
}

// Expects a zlib header, not a raw stream.
zlib_inflate::zlib_inflate() {
  const int rc = inflateInit(&strm_);
  if (rc != Z_OK) {
    TD_LOG(applog::ERROR) << "zlib inflate init error " << rc;
    throw std::runtime_error("zlib inflate init failed");
  }
}

zlib_inflate::~zlib_inflate() {
  TD_LOG(applog::DEBUG) << "zlib_inflate: total " << strm_.total_in << " in " << strm_.total_out
                        << " out";
  inflateEnd(&strm_);
}

// Returns true once the stream has ended, and any later data is then ignored. dest must be empty
// on entry. Null data is taken as no input.
bool zlib_inflate::inflate(std::string& dest, const void* data, unsigned len) {
  if (ended_) return true;
  TD_ASSERT(dest.empty());
  strm_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  strm_.avail_in = data != nullptr ? len : 0;
  // 10 bytes of input start with 32 bytes of room, 100 bytes with 200.
  dest.resize(len <= 16 ? 32 : std::size_t{len} * 2);
  strm_.next_out = out_at(dest, 0);
  strm_.avail_out = static_cast<uInt>(dest.size());
  for (;;) {
    const bool had_input = strm_.avail_in != 0;
    const int rc = ::inflate(&strm_, Z_SYNC_FLUSH);
    const std::size_t written = dest.size() - strm_.avail_out;
    if (rc == Z_STREAM_END) {
      dest.erase(written);
      ended_ = true;
      return true;
    }
    // With no input left this only says that there was nothing more to write, for example after
    // the output was filled exactly.
    if (rc == Z_BUF_ERROR && !had_input) {
      dest.erase(written);
      TD_LOG(applog::DEBUG) << "zlib inflate: ignoring Z_BUF_ERROR";
      return false;
    }
    if (rc == Z_OK && strm_.avail_out != 0) {
      TD_ASSERT(strm_.avail_in == 0);
      dest.erase(written);
      return false;
    }
    if (rc != Z_OK) {
      // Cleared before throwing, so the caller is not left with partial output.
      dest.clear();
      fail("zlib inflate error ", rc, "zlib inflate failed");
    }
    // Here the output is full. Doubling stops at the limit, and a call that fills that much fails.
    if (dest.size() >= max_inflate_output) {
      dest.clear();
      TD_LOG(applog::WARNING) << "zlib inflate: output beyond " << max_inflate_output << " bytes";
      throw std::runtime_error("zlib inflate failed");
    }
    const std::size_t old_size = dest.size();
    dest.resize(std::min(old_size * 2, max_inflate_output));
    strm_.next_out = out_at(dest, old_size);
    strm_.avail_out = static_cast<uInt>(dest.size() - old_size);
  }
}

}  // namespace comm
