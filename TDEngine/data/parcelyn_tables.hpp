// The photo-by-mail tables of a library (schema "parcelyn", the attached file of received
// mail): the received e-mails (an undo table), the distinct photo files they carry, a
// thumbnail per file and the links between e-mails and files.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "dba/undo_table.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

// The lower-case, unpadded RFC 4648 base32 text of the bytes that the base64 text `base64`
// names (white space and control characters skipped).  std::invalid_argument when the text is
// not base64.
std::string base32_of_binary(const std::string& base64);

class ParcelynEmails : public dba::undo_table {
 public:
  explicit ParcelynEmails(const dba::db_sqlite& db);
  ~ParcelynEmails() override;
  void primary_key(key_columns& key) override { key.push_back(&emailid); }

  // Marks the e-mails deleted; undo restores exactly those rows.  Their files stay until the
  // marked rows are purged.  Requires the thread's UNIQUE level.
  void delete_emails(undo_state::record& undo, const std::set<EmailId>& emails);
  static void restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows);

  // What the purge of marked e-mails runs first: deletes the file rows that only the purged
  // e-mails list (the files' own delete hook then removes their stored copies).  Holds the
  // database, so it may outlive the table object that made it.
  class purge_pre_hook {
   public:
    explicit purge_pre_hook(dba::db_sqlite db) : db_(std::move(db)) {}
    void operator()(const row_ids& rows) const;

   private:
    dba::db_sqlite db_;
  };

  dba::column<EmailId, dba::NOT_NULL | dba::CONST> emailid{*this, "emailid"};
  dba::column<json::value, dba::NOT_NULL | dba::CONST | dba::UNIQUE> email_hash{*this,
                                                                                "email_hash"};
  dba::column<json::object_type, dba::NOT_NULL | dba::CONST> header{*this, "header"};
  dba::column<boost::posix_time::ptime, dba::NOT_NULL | dba::CONST> date_received{*this,
                                                                                  "date_received"};

 protected:
  purge_pre_function purgePreHookFunction() override;
};

class ParcelynFiles : public dba::table {
 public:
  enum state_enum : std::int32_t {
    not_stored = 1,  // the default: contents not stored yet
    stored = 2,      // fetched, verified and written into the received-files folder
    corrupted = 3,   // the stored copy has another size or hash
    not_found = 4    // no stored copy
  };

  explicit ParcelynFiles(const dba::db_sqlite& db);
  ~ParcelynFiles() override;
  void primary_key(key_columns& key) override { key.push_back(&file_hash); }

  // The folder of the stored copies: "parcelyn" beside the library's database files.
  static std::filesystem::path stored_files_folder(const dba::db_sqlite& db);
  // A stored copy's name: base32_of_binary of the hash text, which must name the 24 bytes of a
  // digest; std::invalid_argument for any other text (it names no file).
  static std::string stored_file_name(const std::string& file_hash);

  dba::column<std::string, dba::NOT_NULL | dba::CONST> file_hash{*this, "file_hash"};
  dba::column<std::uint32_t, dba::NOT_NULL | dba::CONST> file_size{*this, "file_size"};
  dba::column<state_enum, dba::NOT_NULL> file_state{*this, "file_state", "1"};

 protected:
  // Removes the stored copies of the deleted files once the deleting transaction has
  // committed (a rollback keeps them).
  void deletePreHook(const dba::sql_boolean& condition) override;
};

class ParcelynThumbnails : public dba::table {
 public:
  explicit ParcelynThumbnails(const dba::db_sqlite& db);
  ~ParcelynThumbnails() override;
  void primary_key(key_columns& key) override { key.push_back(&file_hash); }

  dba::column<std::string, dba::NOT_NULL | dba::CONST> file_hash{*this, "file_hash"};
  dba::column<stdx::binary, dba::NOT_NULL> file_thumbnail{*this, "file_thumbnail"};
};

class ParcelynEmailsFiles : public dba::table {
 public:
  explicit ParcelynEmailsFiles(const dba::db_sqlite& db);
  ~ParcelynEmailsFiles() override;
  void primary_key(key_columns& key) override {
    key.push_back(&emailid);
    key.push_back(&file_hash);
  }

  dba::column<EmailId, dba::NOT_NULL | dba::CONST> emailid{*this, "emailid"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST> file_hash{*this, "file_hash"};
  dba::column<json::object_type> file_metadata{*this, "file_metadata"};
};

// One row per link, with the file's size and state.
class ParcelynEmailsFilesWithFiles : public ParcelynFiles,
                                     public dba::inner_join<ParcelynEmailsFiles> {
 public:
  explicit ParcelynEmailsFilesWithFiles(const dba::db_sqlite& db)
      : ParcelynFiles(db), dba::inner_join<ParcelynEmailsFiles>(db) {
    where_and(ParcelynFiles::file_hash == ParcelynEmailsFiles::file_hash);
  }
  decltype(ParcelynFiles::file_hash)& file_hash = ParcelynFiles::file_hash;
};

}  // namespace Data::Lib
