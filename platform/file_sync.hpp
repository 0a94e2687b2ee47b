// Durability of written files.
#pragma once

#include <filesystem>

namespace platform {

// Waits until the data of the file at `path` is on the storage device (fdatasync), so that a
// rename published after it never names a torn file, even after a power cut.  Throws
// std::filesystem::filesystem_error (naming `path`) when the file cannot be opened or synced.
void sync_file_data(const std::filesystem::path& path);

}  // namespace platform
