/*
 * Hashes a file of any size through one fixed chunk buffer, counting the bytes as it goes.
 */
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "icache/tiger.hpp"

namespace icache {
namespace {

constexpr char kFileNotFound[] = "file not found";
constexpr char kErrorReadingFile[] = "error reading file";
constexpr std::size_t kChunkSize = 8192;

}  // namespace

file_digest read_file(const std::string& utf8_path) {
  // Paths are UTF-8 and so is the native file interface here; no conversion is needed.
  errno = 0;
  std::ifstream in(utf8_path, std::ios::binary);
  if (!in.good()) throw file_error(kFileNotFound, errno);
  tiger_context ctx;
  tiger_init(ctx);
  std::uint64_t total = 0;
  char chunk[kChunkSize];
  while (true) {
    // Cleared before each read so that an error never reports a stale cause.
    errno = 0;
    in.read(chunk, kChunkSize);
    const std::streamsize got = in.gcount();
    if (in.bad()) throw file_error(kErrorReadingFile, errno);
    tiger_update(ctx, chunk, static_cast<std::uint32_t>(got));
    total += static_cast<std::uint64_t>(got);
    // Must be tested before fail(), because a short last read sets both: 10000 bytes arrive as
    // 8192, then 1808 with eof.
    if (in.eof()) break;
    if (in.fail()) throw file_error(kErrorReadingFile, errno);
  }
  return {tiger_digest_string(ctx), total};
}

}  // namespace icache
