// json::pull_file: a binary puller that streams a file from disk.
//
// The puller announces the file's size at once (so encoders can write length prefixes before any
// byte is read) and reads the file in chunks of 3072 bytes, one per pull, each into a fresh
// buffer that becomes the chunk without a copy.  The file stays open until the puller ends or its
// last copy is dropped.
//
// The file is not locked.  A file that grows after the puller was made is cut at its old size
// (one WARNING); one that shrinks ends the stream with std::runtime_error("file changed while
// reading") after the WARNING "unexpected end of file (<read>/<size> bytes)".
//
// Thread-safety: as every puller, used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "json/pull_types.hpp"

namespace json {

// Bytes read by one pull.
inline constexpr std::size_t file_chunk_size = 3072;

// A puller over the bytes of the file at `path_utf8`.  Throws std::runtime_error("file not
// found") when the file cannot be opened, the file system's error when its size cannot be read,
// and std::runtime_error("file too large") for a file of 4 GiB or more (sizes are 32-bit).
// Pulls throw the stream's std::ios_base::failure on a hard read error and std::runtime_error
// ("error reading file") when a read fails without reaching the end of the file.  Each pull
// reads `chunk_size` bytes (at least 1): consumers that send big files whole ask for larger ones.
binary_puller pull_file(const std::string& path_utf8, std::size_t chunk_size = file_chunk_size);

}  // namespace json
