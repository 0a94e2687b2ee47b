// The file of a photo that the derived images and face crops read: a file of the photo's rows in
// "main.image_files" that exists, has the stored size and hashes to the stored Tiger digest.
//
// Thread-safety: reads through the caller's transaction on `db`; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "dba/db_sqlite.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

// The path of the first such file (relative paths completed by the library's base folder, the
// folder above the data folder holding `db`), or "" when none qualifies.
std::string verified_image_file(const dba::db_sqlite& db, ImageId image, std::uint32_t file_size,
                                const std::string& file_hash);
// The bytes of the first such file, read once and checked as read; empty when none qualifies.
stdx::binary load_verified_image_file(const dba::db_sqlite& db, ImageId image,
                                      std::uint32_t file_size, const std::string& file_hash);

}  // namespace Data::Lib
