/*
 * Finds a photo's file among its table rows and checks the content against the stored size and
 * hash. Both public functions share one walk over the rows, which compares sizes and hands each
 * candidate to a content check. One check hashes the file on disk, the other reads the bytes into
 * memory and hashes those; a refusal sends the walk on to the next row.
 */
#include "TDEngine/data/verified_file.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "TDEngine/data/image_tables.hpp"
#include "applog/logger.hpp"
#include "icache/tiger.hpp"

namespace Data::Lib {
namespace {

// Hashes bytes already in memory, so what is checked is what the caller gets. The 32-bit length
// suffices because the caller first compares the size with a 32-bit one.
std::string hash_text(const std::string& bytes) {
  icache::tiger_context ctx;
  icache::tiger_init(ctx);
  icache::tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return icache::hash_to_string(icache::tiger_digest_string(ctx));
}

// Calls `accept(path)` for each existing file of the image with the stored size, in row order,
// until it returns true; returns that path or "".
template <class Accept>
std::string first_file(const dba::db_sqlite& db, ImageId image, std::uint32_t file_size,
                       Accept&& accept) {
  // Two steps up: "/a/lib/data/x.db" gives "/a/lib". Joining an absolute stored path to it yields
  // that path alone.
  const std::filesystem::path base = std::filesystem::path(db.path()).parent_path().parent_path();
  ImagesFiles files(db);
  const std::uint32_t n = dba::select_set(files.file_path).select(files.imageid == image);
  for (std::uint32_t row = 0; row < n; ++row) {
    files.set_row(row);
    const std::filesystem::path path = base / files.file_path.get();
    std::error_code ec;
    // The size test is cheap and spares hashing files that cannot match. A missing file sets `ec`
    // instead of throwing and is passed over.
    if (std::filesystem::file_size(path, ec) != file_size || ec) continue;
    if (accept(path.string())) return path.string();
    TD_LOG(applog::DEBUG) << "file '" << path.string() << "' has incorrect hash";
  }
  return {};
}

}  // namespace

std::string verified_image_file(const dba::db_sqlite& db, ImageId image, std::uint32_t file_size,
                                const std::string& file_hash) {
  return first_file(db, image, file_size, [&](const std::string& path) {
    try {
      return icache::hash_to_string(icache::read_file(path).digest) == file_hash;
    } catch (const std::runtime_error&) {
      return false;  // gone or unreadable since its size was read
    }
  });
}

stdx::binary load_verified_image_file(const dba::db_sqlite& db, ImageId image,
                                      std::uint32_t file_size, const std::string& file_hash) {
  std::string bytes;
  first_file(db, image, file_size, [&](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The size is compared again because the file may have changed since the walk measured it.
    // Clearing on refusal keeps the result empty when no row qualifies.
    if (in.bad() || bytes.size() != file_size || hash_text(bytes) != file_hash) {
      bytes.clear();
      return false;
    }
    return true;
  });
  return stdx::binary(std::move(bytes));
}

}  // namespace Data::Lib
