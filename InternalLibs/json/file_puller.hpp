// json::pull_file: a binary puller that streams a file from disk.
//
// The puller announces the file's size at once (so encoders can write length prefixes before any
// byte is read) and reads the file in chunks of 3072 bytes, one per pull, each into a fresh
// buffer that becomes the chunk without a copy.  A consumer that sends the bytes on may instead
// take the open file itself (unread_file_span) before pulling anything.  The file stays open
// until the puller ends or its last copy is dropped, and while a span of it is held.
//
// The file is not locked.  A file that grows after the puller was made is cut at its old size,
// with one WARNING "read <n> bytes but only expected <m>" whose figures are those of the read of
// its last 3072-byte piece, whatever chunk size the puller reads in (none when the old size is a
// whole number of pieces, as that read asks for no byte beyond it); one that shrinks ends the
// stream with std::runtime_error("file changed while reading") after the WARNING "unexpected end
// of file (<read>/<size> bytes)".
//
// Thread-safety: as every puller, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/pull_types.hpp"

namespace json {

// A read-only file descriptor, closed with the object.
class open_file {
 public:
  explicit open_file(int fd) : fd_(fd) {}
  ~open_file();
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes read by one pull.
inline constexpr std::size_t file_chunk_size = 3072;

// Bytes [offset, offset + length) of an open file: what a file puller will produce, for a
// consumer that can move them without reading them (a plain socket's sendfile).
struct file_span {
  std::shared_ptr<const open_file> file;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// A puller over the bytes of the file at `path_utf8`.  Throws std::runtime_error("file not
// found") when the file cannot be opened, the file system's error when its size cannot be read,
// and std::runtime_error("file too large") for a file of 4 GiB or more (sizes are 32-bit).
// Pulls throw std::ios_base::failure ("basic_ios::clear: iostream error") on a hard read error.
// Each pull reads `chunk_size` bytes (at least 1): consumers that send big files whole ask for
// larger ones.  The pull that reaches the old size reads on to the end of its 3072-byte piece.
binary_puller pull_file(const std::string& path_utf8, std::size_t chunk_size = file_chunk_size);

// The bytes a puller made by pull_file will produce, while it has produced none; nullopt for any
// other puller.  The puller stays usable: a consumer that cannot take the span pulls instead.
std::optional<file_span> unread_file_span(const binary_puller& puller);

// For a consumer that sent a span itself, once its last byte is sent: what the puller's last
// pulls log, the WARNING "read <n> bytes but only expected <m>" when the file has grown past the
// end of the span (as the read of the last piece would have found), then the DEBUG "done
// reading".  `span` ends where the puller's announced size does.
void file_span_sent(const file_span& span);

// What a file puller does when its file ended early: logs the WARNING "unexpected end of file
// (<read>/<size> bytes)" and returns the error its pull throws, "file changed while reading".
std::runtime_error file_shrank(std::uint32_t read, std::uint32_t size);

}  // namespace json
