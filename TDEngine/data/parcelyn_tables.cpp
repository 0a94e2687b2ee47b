#include "TDEngine/data/parcelyn_tables.hpp"

#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "TDEngine/data/table_operations.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "json/base64.hpp"

namespace Data::Lib {

ParcelynEmails::purge_pre_function ParcelynEmails::purgePreHookFunction() {
  return operations()->emails_purge_function(database());
}

std::filesystem::path ParcelynFiles::stored_files_folder(const dba::db_sqlite& db) {
  return std::filesystem::path(db.path()).parent_path() / "parcelyn";
}

std::string ParcelynFiles::stored_file_name(const std::string& file_hash) {
  stdx::binary bytes;
  try {
    bytes = json::detail::base64_decode(file_hash);
  } catch (const json::invalid_base64& e) {
    throw std::invalid_argument(std::string("file hash: ") + e.what());
  }
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    buffer = (buffer << 8) | static_cast<std::uint8_t>(bytes.data()[i]);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += alphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) text += alphabet[(buffer << (5 - bits)) & 31];
  return text;
}

void ParcelynFiles::deletePreHook(const dba::sql_boolean& condition) {
  const std::set<std::string> hashes = dba::select_distinct_values(file_hash, condition);
  if (hashes.empty()) return;
  const dba::db_sqlite db = database();
  const std::filesystem::path folder = stored_files_folder(db);
  std::vector<std::filesystem::path> copies;
  for (const std::string& hash : hashes) {
    try {
      copies.push_back(folder / stored_file_name(hash));
    } catch (const std::invalid_argument& e) {
      // No copy can have been stored under a hash that names no bytes.
      TD_LOG(applog::WARNING) << log_prefix() << e.what();
    }
  }
  // The rows may still come back (a rollback); their files go only with the commit.
  db.add_post_commit([prefix = db.log_prefix(), copies = std::move(copies)] {
    for (const std::filesystem::path& copy : copies) {
      std::error_code ec;
      if (!std::filesystem::remove(copy, ec) && ec)
        TD_LOG(applog::WARNING) << prefix << "cannot remove " << copy.string() << ": "
                                << ec.message();
    }
  });
}

}  // namespace Data::Lib
