/*
 * Deletes received e-mails and the photo files that belong to them, in stages that can be undone
 * until the last. Deleting e-mails only marks their rows, which an undo record holds; the later
 * purge runs purge_pre_hook, which deletes the file rows no remaining e-mail lists. That delete in
 * turn reaches ParcelynFiles::deletePreHook, which removes the stored copies from disk after the
 * commit. The base32 functions turn a file's hash text into the name of its copy.
 */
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
  // The hook comes from the table operations object, so what a purge does besides dropping rows
  // depends on which operations are installed.
  return operations()->emails_purge_function(database());
}

std::filesystem::path ParcelynFiles::stored_files_folder(const dba::db_sqlite& db) {
  return std::filesystem::path(db.path()).parent_path() / "parcelyn";
}

void ParcelynEmails::delete_emails(undo_state::record& undo, const std::set<EmailId>& emails) {
  undo.add_ret(database(), delete_rows(dba::in_values(emailid, emails)),
               &ParcelynEmails::restore_rows);
}

void ParcelynEmails::restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows) {
  ParcelynEmails(db).undelete_rows(rows);
}

void ParcelynEmails::purge_pre_hook::operator()(const row_ids& rows) const {
  std::set<EmailId> purged;
  // A row number of the e-mail table is used directly as its emailid.
  for (const std::int64_t row : rows) purged.insert(EmailId(row));
  ParcelynEmailsFiles listed(db_);
  ParcelynEmailsFiles kept(db_);
  ParcelynFiles files(db_);
  // With e-mail 5 listing F1 and F2, and e-mail 6 listing F2 and F3, purging 5 selects F1 and F2
  // and then spares F2, because 6 still lists it. Purging both spares nothing.
  files.deleteWhere(
      dba::in_subquery(
          files.file_hash,
          dba::select_set(listed.file_hash).sql(dba::in_values(listed.emailid, purged))) &&
      dba::not_in_subquery(
          files.file_hash,
          dba::select_set(kept.file_hash).sql(dba::not_in_values(kept.emailid, purged))));
}

namespace {

stdx::binary decode_base64(const std::string& text) {
  try {
    return json::detail::base64_decode(text);
  } catch (const json::invalid_base64& e) {
    // Given the same type as the length error in stored_file_name, so deletePreHook can skip
    // either kind of bad hash with one handler.
    throw std::invalid_argument(std::string("file hash: ") + e.what());
  }
}

std::string base32_text(const stdx::binary& bytes) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bits shifted out at the top of `buffer` have already been written as digits, so the overflow
    // loses nothing.
    buffer = (buffer << 8) | static_cast<std::uint8_t>(bytes.data()[i]);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += alphabet[(buffer >> bits) & 31];
    }
  }
  // Leftover bits are padded with zeros on the right: the byte 0xff gives 11111 and then 111
  // widened to 11100, hence "74".
  if (bits > 0) text += alphabet[(buffer << (5 - bits)) & 31];
  return text;
}

}  // namespace

std::string base32_of_binary(const std::string& base64) {
  return base32_text(decode_base64(base64));
}

std::string ParcelynFiles::stored_file_name(const std::string& file_hash) {
  const stdx::binary bytes = decode_base64(file_hash);
  if (bytes.size() != 24)
    throw std::invalid_argument("file hash: not the 24 bytes of a digest: " + file_hash);
  return base32_text(bytes);
}

void ParcelynFiles::deletePreHook(const dba::sql_boolean& condition) {
  // The hashes have to be read now, since the rows that name them are gone once the delete has
  // run.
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
      // An absent file returns false without setting an error, so only real failures are logged,
      // and none of them stops the loop.
      if (!std::filesystem::remove(copy, ec) && ec)
        TD_LOG(applog::WARNING) << prefix << "cannot remove " << copy.string() << ": "
                                << ec.message();
    }
  });
}

}  // namespace Data::Lib
