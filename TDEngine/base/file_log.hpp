// Opening the engine's rotating file log in the user directory.
#pragma once

#include <filesystem>
#include <memory>

namespace applog {
class file_sink;
}

namespace Logic {

inline constexpr const char* k_log_file_prefix = "tdq";
inline constexpr unsigned k_log_files_kept = 10;

// Makes the file sink in `directory` ("tdq…", 10 files kept, TRACE with `debug`, else INFO),
// registers it and keeps it in `app_options` under "file_logger".  Precondition: `directory`
// exists.
void open_file_log(const std::filesystem::path& directory, bool debug);

// The sink that open_file_log keeps in `app_options`, or null when there is none.
std::shared_ptr<applog::file_sink> file_logger();

}  // namespace Logic
