// The library operations the UI's library methods call, behind a small header of their own.
// Libraries open here with the application's face detection (its stand-in until the workers
// run).
#pragma once

#include <cstdint>
#include <string>

namespace Logic::library_access {

// The open library's base folder, or "".
std::string path();
// Opens (or creates) and starts the library under `path`; recorded as "library_basepath".
void open(const std::string& path, bool create);
// Opens (or creates) the library database under `path` without its services, then releases it.
void probe(const std::string& path, bool create);
// Opens the library "library_basepath" names, when none is open.
void start();
void backup_config_changed();
// Puts `image` at the front of the open library's detection queue.
void process_image_now(std::int64_t image);

}  // namespace Logic::library_access
