// Stream compression of a connection: one continuous zlib stream (RFC 1950 around RFC 1951)
// per direction for the connection's whole life.
//
// zlib_deflate compresses what a connection writes, at level 1 (fastest): each batch of a
// message with NO_FLUSH, the batch that ends it with SYNC_FLUSH, so every complete message
// reaches the peer decodable while messages split across batches cost no extra flush markers.
// The stream is never finished.  Input that level 1 does not shrink (cipher text, JPEG bytes)
// costs its full price in match searching and gains nothing, so once a measured stretch saves
// less than 1/32 the stream goes on in stored blocks (level 0, a copy), and level 1 is tried
// again after every stored_probe_interval bytes.  Both are plain deflate blocks of the one
// stream: any inflater reads them, and the stream's header stays that of level 1.  Since the
// stream never ends, its checksum trailer is never sent: zlib compresses a raw stream behind the
// header written here, and no checksum is computed over what is sent.  zlib_inflate
// decompresses what a connection reads; bytes after the end of the peer's stream are ignored.
//
// Errors: a failed initialisation throws std::runtime_error "zlib deflate init failed" /
// "zlib inflate init failed"; a deflate error "zlib deflate failed"; a corrupt compressed stream
// or one call's output reaching max_inflate_output "zlib inflate failed" (after a WARNING line).
//
// Thread-safety: none; each object is used by one direction of one connection.
#pragma once

#include <zlib.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace comm {

// One inflate call fails once its output fills this many bytes, so that a small compressed block
// cannot make the engine allocate without bound (a 64 KiB block can inflate to about 64 MiB).
inline constexpr std::size_t max_inflate_output = std::size_t{64} << 20;

class zlib_deflate {
 public:
  enum FLUSH_TYPE { NO_FLUSH = Z_NO_FLUSH, SYNC_FLUSH = Z_SYNC_FLUSH };

  zlib_deflate();
  // Logs the totals at DEBUG.
  ~zlib_deflate();
  zlib_deflate(const zlib_deflate&) = delete;
  zlib_deflate& operator=(const zlib_deflate&) = delete;

  // Compresses all bytes of `buffers`, in order, and appends the output to `dest`; with
  // NO_FLUSH the output may be empty (zlib keeps the input).
  void deflate(std::string& dest, const std::vector<boost::asio::const_buffer>& buffers,
               FLUSH_TYPE flush);

  // The level the next input is compressed at: 1, or 0 (stored) while the input does not shrink.
  int level() const { return level_; }

  // A stretch of input measured at level 1 once it ends with a flush and holds this many bytes
  // (or four times as many without a flush, whose output lags behind its input).
  static constexpr std::size_t measure_bytes = 16384;
  // Input sent stored before level 1 is tried again on the next stretch.
  static constexpr std::size_t stored_probe_interval = std::size_t{1} << 20;

 private:
  // Switches to the level the measurements ask for, before the next input.
  void apply_level();
  // Measures the stretch since the last switch or measurement once it is long enough.
  void measure(FLUSH_TYPE flush);
  // The stream's bytes so far, header included, as a wrapped stream counts them.
  uLong total_out() const { return strm_.total_out + (header_sent_ ? header_size : 0); }

  // RFC 1950 header of a deflate stream with a 32 KiB window at level 1 (the "fastest" flag).
  static constexpr unsigned char header[2] = {0x78, 0x01};
  static constexpr uInt header_size = 2;

  z_stream strm_{};
  // Input given to zlib by calls that produced no output, since the last call that did.
  std::uint32_t held_input_ = 0;
  bool header_sent_ = false;
  int level_ = 1;
  int wanted_level_ = 1;
  // zlib's totals when the current stretch began.
  uLong stretch_in_ = 0;
  uLong stretch_out_ = 0;
};

class zlib_inflate {
 public:
  zlib_inflate();
  ~zlib_inflate();
  zlib_inflate(const zlib_inflate&) = delete;
  zlib_inflate& operator=(const zlib_inflate&) = delete;

  // Decompresses `len` bytes at `data` (none when null) into `dest`, which must be empty;
  // returns true once the compressed stream has ended (in this call or earlier).
  bool inflate(std::string& dest, const void* data, unsigned len);

 private:
  z_stream strm_{};
  bool ended_ = false;
};

}  // namespace comm
