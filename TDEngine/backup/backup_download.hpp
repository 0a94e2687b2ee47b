// The download of a library copy ("library instance") that the backup server keeps: its bytes
// over a backup conversation, in 64 KiB chunks, with progress sent as call status of the UI
// call running on this thread.
//
// Thread-safety: runs on the calling thread and blocks it (never on the conversation's pool).
#pragma once

#include <cstdint>
#include <string>

#include "TDEngine/backup/backup_connection.hpp"
#include "stdext/binary.hpp"

namespace Logic {

struct BackupDownload {
  static constexpr std::uint32_t chunk = 65'536;
  // The longest wait for one reply of the server.
  static constexpr int call_timeout_seconds = 60;
  // The buffer is reserved at the announced size up to this much, then grows as bytes come: a
  // size the server announces does not by itself claim the memory.
  static constexpr std::size_t reserve_limit = std::size_t{64} << 20;

  // The bytes of instance `id`.  Throws comm::connection_failure "connection shutdown" when the
  // conversation has ended; the server's error replies and comm::call_timeout as their
  // comm::exception; json::bad_get for a start reply that is not an object with an integer
  // "size", or a chunk that is neither binary nor text; std::runtime_error "null handle from
  // server", "invalid size from server" (below 0 or above 2^32-1), "empty chunk from server",
  // "oversize download" (more than the size and one chunk); boost::thread_interrupted at a
  // progress report.  Bytes received are dropped on every failure.
  static stdx::binary download_library(BackupConnection& connection, const std::string& id);
};

}  // namespace Logic
