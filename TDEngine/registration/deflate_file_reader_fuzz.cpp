// Fuzz target of the outbox's file reader: the bytes are a queued file (a log, a report another
// program wrote), read in pieces as the upload sends them, and the pieces put together must
// inflate (gzip) to the file's bytes; as a text they must come back as they are.
//
// Byte 0 chooses the source (bit 0: a text, sent uncompressed); the rest is its content.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TDEngine/registration/deflate_file_reader.hpp"

namespace {

std::filesystem::path file_path() {
  return std::filesystem::temp_directory_path() /
         ("deflate_file_reader_fuzz." + std::to_string(::getpid()));
}

void remove_file() {
  std::error_code ignored;
  std::filesystem::remove(file_path(), ignored);
}

const std::filesystem::path& file() {
  static const std::filesystem::path path = [] {
    std::atexit(remove_file);
    return file_path();
  }();
  return path;
}

std::string inflated(const std::string& gzip) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) __builtin_trap();
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) __builtin_trap();  // not one whole gzip stream
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool text = (data[0] & 1) != 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  Logic::deflate_file_reader reader("fuzz");
  if (text) {
    reader.open_text(content);
  } else {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << content;
    reader.open_file(file().string());
  }
  std::string sent;
  // Every piece takes up to 16 KiB of the source, so the source's length bounds the pieces.
  for (std::size_t pieces = 0; !reader.at_end(); ++pieces) {
    if (pieces > content.size() / Logic::deflate_file_reader::k_chunk_size + 1) __builtin_trap();
    const stdx::binary piece = reader.read_chunk();
    sent.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  if ((text ? sent : inflated(sent)) != content) __builtin_trap();
  return 0;
}
