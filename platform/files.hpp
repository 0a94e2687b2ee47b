// File operations the C++ standard library lacks, or offers only through std::filesystem::path,
// whose parsing of every name into components costs more than the system call on a hot path.
// All functions may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Whether something exists at `path`, as std::filesystem::exists answers it (a missing entry or
// a missing folder on the way is "no"), for a path held as text.  Other failures (permission,
// loops, names too long) throw std::filesystem::filesystem_error naming `path`.
[[nodiscard]] bool file_exists(const std::string& path);

// Waits until the data of the file at `path` is on the storage device (fdatasync), so that a
// rename published after it never names a torn file, even after a power cut.  Throws
// std::filesystem::filesystem_error (naming `path`) when the file cannot be opened or synced.
void sync_file_data(const std::filesystem::path& path);

// Renames `from` to `to` unless something exists at `to` (checked and renamed in one step; a
// plain rename would replace an empty folder or any file there).  Throws
// std::filesystem::filesystem_error naming both paths, std::errc::file_exists when `to` exists.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the bytes of `from` (a regular file, or anything readable such as a pipe) into a new
// file `to`, created here with O_EXCL so that nothing is ever replaced, and waits until its data
// is on the storage device.  `to` gets the permission bits of `from` less the umask (as cp
// gives them), never more.  A failed copy removes what it created.  Throws
// std::filesystem::filesystem_error "copy_file" naming both paths (std::errc::file_exists when
// something is at `to`).
void copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// What one stat() of `path` tells: whether it is a regular file (links followed), its size and
// its last-write time in whole seconds since 1970 (UTC).  Nothing when stat() fails for any
// reason (missing, no access: errno then says which); a file changing meanwhile is the
// caller's concern.
struct file_status {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};
[[nodiscard]] std::optional<file_status> stat_file(const std::string& path);

// The bytes of the file at `path`, read through a close-on-exec descriptor (a stream of the C++
// library has none: a program started meanwhile would hold the file); nothing when it cannot
// be opened.  A read error ends the bytes where it happened (as a stream's reading does).
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

// Text from outside that becomes a path or a file name: the system reads a path only up to its
// first NUL, so "a\0b" would name "a" (often a folder that exists, which a search for a free
// name then meets for ever).  Returns `text`; throws std::invalid_argument "<what> holds a NUL
// character" when it holds one.
const std::string& refuse_nul(const std::string& text, const char* what);

// How many candidates a search for a free name tries ("x", "x0", "x1" ...) before it gives up
// with free_name_exhausted(); no folder holds that many of one name unless something is wrong.
inline constexpr long max_free_name_tries = 10000;
// std::runtime_error "no free name for '<path>'".
[[noreturn]] void free_name_exhausted(const std::filesystem::path& path);

}  // namespace platform
