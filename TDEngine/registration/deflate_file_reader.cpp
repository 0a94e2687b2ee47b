/*
 * Hands out one source in pieces: opening sets the stream and, for a file, a zlib compressor, and
 * each read passes the next bytes through it. compressing_ tells both whether to compress and
 * whether zstream_ still needs deflateEnd. Open before reading, and read until at_end(), because
 * the gzip trailer comes only with the piece that meets the end.
 */
#include "TDEngine/registration/deflate_file_reader.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/text.hpp"

namespace Logic {

deflate_file_reader::deflate_file_reader(std::string name) : name_(std::move(name)) {}

deflate_file_reader::~deflate_file_reader() { end_compressor(); }

void deflate_file_reader::end_compressor() {
  if (compressing_) deflateEnd(&zstream_);
  compressing_ = false;
}

void deflate_file_reader::open_file(const std::string& path) {
  const std::filesystem::path native(platform::utf8_to_wide(path));
  stream_ = std::make_unique<std::ifstream>(native, std::ios::binary);
  // Ends an earlier compressor before its state is overwritten, or its memory would leak.
  end_compressor();
  zstream_ = z_stream{};
  // Window bits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zstream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit failed");
  }
  compressing_ = true;
}

void deflate_file_reader::open_text(const std::string& text) {
  end_compressor();
  stream_ = std::make_unique<std::istringstream>(text);
}

// eof is set by a read that runs short, so a file of exactly 16,384 bytes needs a second, empty
// read.
bool deflate_file_reader::at_end() const { return stream_ && stream_->eof(); }

stdx::binary deflate_file_reader::read_chunk() {
  std::string input(k_chunk_size, '\0');
  std::size_t got = 0;
  if (stream_) {
    stream_->read(input.data(), static_cast<std::streamsize>(k_chunk_size));
    got = static_cast<std::size_t>(stream_->gcount());
  }
  input.resize(got);
  if (!compressing_) return stdx::binary(std::move(input));

  std::string output(k_output_size, '\0');
  const bool finish = at_end();
  zstream_.next_in = reinterpret_cast<Bytef*>(input.data());
  zstream_.avail_in = static_cast<uInt>(got);
  zstream_.next_out = reinterpret_cast<Bytef*>(output.data());
  zstream_.avail_out = static_cast<uInt>(k_output_size);
  // A second Z_SYNC_FLUSH in a row without new input gives Z_BUF_ERROR, which is how a missing
  // file fails.
  const int rc = deflate(&zstream_, finish ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (finish ? Z_STREAM_END : Z_OK) || zstream_.avail_in != 0) {
    throw std::runtime_error("deflate failure");
  }
  output.resize(k_output_size - zstream_.avail_out);
  return stdx::binary(std::move(output));
}

}  // namespace Logic
