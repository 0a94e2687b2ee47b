// Reads one queued outbox item in pieces of at most 16,384 source bytes: a file is compressed
// as one gzip stream cut at the piece boundaries (every piece but the last ends with a sync
// flush, so the concatenated pieces are a valid gzip file); a text goes as it is.
//
// Not thread-safe: one reader belongs to one upload run, which issues one call at a time.
#pragma once

#include <zlib.h>

#include <istream>
#include <memory>
#include <string>

#include "stdext/binary.hpp"

namespace Logic {

class deflate_file_reader {
 public:
  static constexpr std::size_t k_chunk_size = 16384;
  static constexpr std::size_t k_output_size = 32768;

  explicit deflate_file_reader(std::string name);
  ~deflate_file_reader();
  deflate_file_reader(const deflate_file_reader&) = delete;
  deflate_file_reader& operator=(const deflate_file_reader&) = delete;

  const std::string& name() const { return name_; }

  // Opens `path` (UTF-8) as the source, compressed as gzip.  Does not check that the file
  // exists: a missing file gives no bytes and never ends.  std::runtime_error
  // "deflateInit failed" when the compressor cannot start.
  void open_file(const std::string& path);
  // The source becomes a copy of `text`, sent uncompressed.
  void open_text(const std::string& text);
  // Whether the last read reached the end of the source.
  bool at_end() const;
  // The next piece: up to 16,384 source bytes, or their compressed form.  std::runtime_error
  // "deflate failure" when the compressor fails.
  stdx::binary read_chunk();

 private:
  void end_compressor();

  std::string name_;
  std::unique_ptr<std::istream> stream_;
  z_stream zstream_{};
  bool compressing_ = false;
};

}  // namespace Logic
