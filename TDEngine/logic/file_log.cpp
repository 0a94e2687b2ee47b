#include "TDEngine/logic/file_log.hpp"

namespace Logic {

void open_file_log(const std::filesystem::path&, bool) {
  // Wired to the logging library's file sink once it is part of the build.
}

}  // namespace Logic
