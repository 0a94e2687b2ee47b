#include "TDEngine/data/verified_file.hpp"

#include <filesystem>
#include <system_error>

#include "TDEngine/data/image_tables.hpp"
#include "applog/logger.hpp"
#include "icache/tiger.hpp"

namespace Data::Lib {

std::string verified_image_file(const dba::db_sqlite& db, ImageId image, std::uint32_t file_size,
                                const std::string& file_hash) {
  const std::filesystem::path base = std::filesystem::path(db.path()).parent_path().parent_path();
  ImagesFiles files(db);
  const std::uint32_t n = dba::select_set(files.file_path).select(files.imageid == image);
  for (std::uint32_t row = 0; row < n; ++row) {
    files.set_row(row);
    const std::filesystem::path path = base / files.file_path.get();
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != file_size || ec) continue;
    try {
      if (icache::hash_to_string(icache::read_file(path.string()).digest) == file_hash)
        return path.string();
    } catch (const std::runtime_error&) {
      continue;  // gone or unreadable since the size was read
    }
    TD_LOG(applog::DEBUG) << "file '" << path.string() << "' has incorrect hash";
  }
  return {};
}

}  // namespace Data::Lib
