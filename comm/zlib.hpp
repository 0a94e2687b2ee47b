// Stream compression of a connection: one continuous zlib stream (RFC 1950 around RFC 1951)
// per direction for the connection's whole life.
//
// zlib_deflate compresses what a connection writes, at level 1 (fastest): each batch of a
// message with NO_FLUSH, the batch that ends it with SYNC_FLUSH, so every complete message
// reaches the peer decodable while messages split across batches cost no extra flush markers.
// The stream is never finished.  zlib_inflate decompresses what a connection reads; bytes after
// the end of the peer's stream are ignored.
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

 private:
  z_stream strm_{};
  // Input given to zlib by calls that produced no output, since the last call that did.
  std::uint32_t held_input_ = 0;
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
