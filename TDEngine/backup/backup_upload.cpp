// The backup run: new photos as encrypted fragments, then the library database copy naming
// every fragment; the server's list of missing fragments starts a missing pass.
#include <algorithm>
#include <type_traits>

#include "TDEngine/backup/backup_connection.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/media/library_backup.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"

namespace Logic {

using Data::Lib::ImageId;

// The upload of one photo, fragment after fragment. The callbacks share it, and lock puts the
// replies of the two chunks that may be in flight one after the other.
struct BackupConnection::image_struct {
  hold_token hold;
  // Empty optional in a first pass; in a missing pass, the ids still to be sent after this photo.
  std::optional<std::set<ImageId>> missing;
  ImageId id;
  std::shared_ptr<std::vector<json::value>> fragments;
  std::size_t current = 0;
  stdx::binary data;
  std::string hash;
  // Counts bytes handed to calls, not bytes confirmed by the server, so consecutive sends never
  // overlap.
  std::uint32_t bytes_sent = 0;
  json::value handle;
  bool failed = false;  // an error reply ended the upload; replies still in flight do nothing
  std::mutex lock;

  void record_fragments(const dba::db_sqlite& db) const;
};

// The upload of the library copy. run_stops and send_chunk are templates over this and
// image_struct, so data, bytes_sent, handle and failed must keep the same names and meaning in
// both.
struct BackupConnection::libdb_struct {
  hold_token hold;
  // The data of the accepted start reply, kept because its guid, id and date are stored only after
  // the last chunk.
  json::value reply;
  bool missing_pass = false;
  std::set<ImageId> present_ids;
  std::set<ImageId> missing_ids;
  stdx::binary data;
  std::string hash;
  std::uint32_t bytes_sent = 0;
  json::value handle;
  bool failed = false;
  std::mutex lock;
};

namespace backup_upload {
namespace {

constexpr auto hour = std::chrono::hours(1);

// Finds the photos that own any of the hashes. A photo with several of them appears once, and
// hashes without a row add nothing.
std::set<ImageId> ids_owning(const dba::db_sqlite& db, const std::set<std::string>& hashes) {
  std::set<ImageId> ids;
  Data::Lib::ImagesFragments rows(db);
  for (rows.select(dba::in_values(rows.enc_hash, hashes)); rows.current_row() < rows.row_count();
       rows.next())
    ids.insert(rows.imageid.get());
  return ids;
}

// Anything but an array gives an empty set and elements that are no strings are dropped, so a
// malformed "missing" list ends as "no missing images" in library_reply.
std::set<std::string> strings_of(const json::value& array) {
  std::set<std::string> out;
  if (!array.is_array()) return out;
  for (const json::value& v : array.get_array())
    if (v.is_string()) out.insert(std::string(v.get_string().view()));
  return out;
}

}  // namespace
}  // namespace backup_upload

// Replaces the photo's rows in one transaction, so no reader finds half a set. Once recorded, the
// photo no longer matches the first pass's search for unrecorded ones.
void BackupConnection::image_struct::record_fragments(const dba::db_sqlite& db) const {
  dba::unique_transaction transaction(db);
  Data::Lib::ImagesFragments rows(db);
  rows.deleteWhere(rows.imageid == id);
  std::uint32_t number = 0;
  for (const json::value& fragment : *fragments) {
    rows.imageid.set(id);
    // Numbers start at 0 in upload order; the restore run sorts by them to join the pieces.
    rows.frag_num.set(number++);
    // The plain size, not the encrypted one; the restore run checks the server's announced size
    // against it.
    rows.frag_size.set(fragment["plaintext"].get_binary().size());
    rows.frag_hash.set(std::string(fragment["plainhash"].get_string().view()));
    rows.enc_hash.set(std::string(fragment["cipherhash"].get_string().view()));
    rows.insert();
  }
  transaction.commit();
}

// Begins a run unless the last one is under an hour old. It resets the cursor upload_after_ and
// the count upload_left_, which upload_next_image relies on.
void BackupConnection::start_backup(hold_token hold) {
  {
    dba::upgrade_transaction transaction(*library_db_);
    Data::Lib::Config config(*library_db_);
    if (auto last = stored_time(config.get("backup/last_date_local"))) {
      const auto d = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::time_point_cast<std::chrono::seconds>(utc_now()) - *last);
      // The second test covers a stored date in the future. 30 minutes ahead gives d = -1800 and
      // the run is skipped; two hours ahead gives -d = 7200, so a clock set back does not block
      // backups for long.
      if (d < backup_upload::hour && -d < backup_upload::hour) {
        TD_LOG(applog::INFO) << "backup: last backup less than an hour ago";
        backup_finished();
        return;
      }
    }
  }
  {
    dba::unique_transaction transaction(*library_db_);
    Data::Lib::Images rows(*library_db_);
    // Photos marked 3 by the last accepted library copy go back to 2; library_reply sets 3 again
    // when the server accepts the new copy.
    rows.backup_flag.set(Data::Lib::Images::backup_flag_type(2));
    rows.update(rows.backup_flag == Data::Lib::Images::backup_flag_type(3));
    upload_after_ = ImageId{};
    Data::Lib::ImagesFragments recorded(*library_db_);
    // Counted once here, with the same condition as the first pass's selection, then lowered photo
    // by photo.
    upload_left_ =
        dba::select_set(rows.imageid)
            .count(dba::sql_boolean(rows.present) &&
                   dba::not_in_subquery(
                       rows.imageid,
                       dba::select_set(recorded.imageid).sql(dba::sql_boolean::constant(true))));
    transaction.commit();
  }
  upload_next_image(std::move(hold), std::nullopt);
}

// Starts the upload of the next photo and returns; upload_reply calls it again when that photo is
// done. With no photo left it goes on to the library copy. missing holds the ids of a missing pass
// and is empty in a first pass.
void BackupConnection::upload_next_image(hold_token hold,
                                         std::optional<std::set<ImageId>> missing) {
  if (shut_down_now()) return;
  // A first-pass step reads a few rows at a time from its cursor; a photo it skips stays
  // unrecorded and counted, as it would be found again by a look at every photo left.
  constexpr std::int32_t batch = 16;
  try {
    dba::shared_transaction transaction(*library_db_);
    Data::Lib::Images rows(*library_db_);
    Data::Lib::ImagesFragments recorded(*library_db_);
    const dba::sql_boolean unrecorded = dba::not_in_subquery(
        rows.imageid, dba::select_set(recorded.imageid).sql(dba::sql_boolean::constant(true)));
    // upload_after_ is read at each call, so a second call continues behind the last photo looked
    // at.
    const auto next_rows = [&] {
      return rows.select(
          dba::order_by{{rows.imageid, dba::ascending}}, dba::select_set(rows),
          dba::sql_boolean(rows.present) && unrecorded && dba::greater(rows.imageid, upload_after_),
          dba::sql_boolean::constant(true), dba::select_limit{batch, 0});
    };
    std::uint32_t count = upload_left_;
    // This select does two jobs: it gives the count for the counter and loads the rows the loop
    // below walks through, all at once and without a limit.
    if (missing)
      count = rows.select(dba::sql_boolean(rows.present) && dba::in_values(rows.imageid, *missing));
    else
      next_rows();
    Notifier::set_counter("BackupStatus", 1);
    Notifier::set_counter("ImagesToBackup", count);
    // Past a full batch of the first pass, the next one.
    const auto more = [&] {
      if (rows.current_row() < rows.row_count()) return true;
      // If all 16 rows of a batch were skipped, another batch is read; a batch of 5 was the last
      // one, so the loop ends without a further query.
      return !missing && rows.row_count() == static_cast<std::uint32_t>(batch) && next_rows() > 0;
    };
    for (; more(); rows.next()) {
      const ImageId id = rows.imageid.get();
      // Moved before the photo is tried, so one that fails is passed over for the rest of this run
      // instead of being picked again.
      if (!missing) upload_after_ = id;
      try {
        // Erased before the attempt for the same reason: the set shrinks with each photo, whether
        // it works or not, and the missing pass comes to an end.
        if (missing) missing->erase(id);
        json::value fragments = Data::Lib::fragment_file(rows);
        if (!fragments.is_array() || fragments.get_array().empty()) {
          TD_LOG(applog::WARNING) << "backup: zero length encrypted image";
          continue;
        }
        auto record = std::make_shared<image_struct>();
        record->hold = hold;
        record->missing = missing;
        record->id = id;
        record->fragments = std::make_shared<std::vector<json::value>>(
            fragments.get_array().begin(), fragments.get_array().end());
        // Lowered only for a photo whose upload starts; the test for zero keeps the unsigned count
        // from wrapping.
        if (!missing && upload_left_ > 0) --upload_left_;
        start_fragment(record);
        return;
      } catch (const std::exception& e) {
        TD_LOG(applog::WARNING) << "backup: " << e.what();
      }
    }
  } catch (const std::exception& e) {
    // An error outside a single photo ends the search for photos, but the library copy is still
    // offered below.
    TD_LOG(applog::WARNING) << "backup: " << e.what();
  }
  if (missing) {
    upload_library(true, {}, std::move(hold));
  } else {
    upload_library(false, {}, std::move(hold));
  }
}

// Offers the record's current fragment.
void BackupConnection::start_fragment(const std::shared_ptr<image_struct>& record) {
  // Resets the per-fragment fields; the null handle makes upload_reply read the next reply as the
  // answer to this offer.
  const json::value& fragment = (*record->fragments)[record->current];
  record->data = fragment["ciphertext"].get_binary();
  record->hash = std::string(fragment["cipherhash"].get_string().view());
  record->bytes_sent = 0;
  record->handle = json::value();
  json::value args = json::value::make_object();
  args["hash"] = record->hash;
  call_bound("startUploadImage", args, applog::INFO,
             [record](BackupConnection& self, const json::value& reply) {
               self.upload_reply(reply, record, false);
             });
}

// Tells a reply handler to do nothing more. It reads and sets record.failed, so the caller must
// hold the record's lock.
template <class Record>
bool BackupConnection::run_stops(const json::value& reply, Record& record) {
  if (record.failed) return true;
  if (call_failed("upload", reply)) {
    // Two chunks may be in flight: the other's reply must not carry the run on.
    record.failed = true;
    return true;
  }
  return shut_down_now();
}

// Sends the next unsent part, or nothing when all has been handed out. If chunks were 100 bytes
// and the data 250, the start reply would send bytes 0-99 and 100-199, the next reply 200-249
// marked complete, and the one after that would find nothing left.
template <class Record>
void BackupConnection::send_chunk(const std::shared_ptr<Record>& record) {
  const std::uint32_t size = record->data.size();
  if (record->bytes_sent >= size) return;
  const std::uint32_t length =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(upload_chunk), size - record->bytes_sent);
  stdx::binary piece(record->data, record->bytes_sent, length);
  record->bytes_sent += length;
  const bool complete = record->bytes_sent == size;
  json::value args = json::value::make_object();
  args["handle"] = record->handle;
  args["data"] = piece;
  args["complete"] = complete;
  call_bound("uploadChunk", args, complete ? applog::INFO : applog::DEBUG,
             [record, complete](BackupConnection& self, const json::value& reply) {
               // The two handlers take different record types, so the branch for the other type
               // must not be compiled.
               if constexpr (std::is_same_v<Record, image_struct>) {
                 self.upload_reply(reply, record, complete);
               } else {
                 self.library_reply(reply, record, complete);
               }
             });
}

// Runs for the offer's reply and for each chunk's reply. After the last fragment it records the
// photo and passes the hold and the missing set on to the next step.
void BackupConnection::upload_reply(const json::value& reply,
                                    const std::shared_ptr<image_struct>& record, bool complete) {
  std::unique_lock lock(record->lock);
  if (run_stops(reply, *record)) return;
  if (record->handle.is_null()) {
    // A first pass never sends fragments whose hash begins with "a": the server then names
    // them missing, which exercises the missing pass.
    const bool skip = !record->missing && !record->hash.empty() && record->hash[0] == 'a';
    // Null data in answer to an offer means there is nothing to send, so control falls through to
    // the next fragment.
    const json::value& handle = reply["data"];
    if (!handle.is_null() && !skip) {
      record->handle = handle;
      send_chunk(record);
      // Puts a second chunk in flight. Each later reply sends at most one more, so there are never
      // more than two.
      if (record->bytes_sent < record->data.size()) send_chunk(record);
      return;
    }
  } else if (!complete) {
    send_chunk(record);
    return;
  }
  // The fragment is on the server.
  if (++record->current < record->fragments->size()) {
    start_fragment(record);
    return;
  }
  // Written after the last fragment is dealt with, so in a first pass an interrupted photo stays
  // unrecorded and the next run finds it again.
  record->record_fragments(*library_db_);
  hold_token hold = std::move(record->hold);
  std::optional<std::set<ImageId>> missing = std::move(record->missing);
  lock.unlock();
  upload_next_image(std::move(hold), std::move(missing));
}

// Offers an encrypted copy of the database with the hashes of all fragments it depends on. hashes
// names fragments the server still lacks after a missing pass; it is empty on the first offer of
// either pass.
void BackupConnection::upload_library(bool missing_pass, std::set<std::string> hashes,
                                      hold_token hold) {
  if (shut_down_now()) return;
  try {
    dba::shared_transaction transaction(*library_db_);
    const json::value copy = Data::backup_database(*library_db_);
    auto record = std::make_shared<libdb_struct>();
    record->hold = std::move(hold);
    record->data = copy["ciphertext"].get_binary();
    record->hash = std::string(copy["cipherhash"].get_string().view());
    record->missing_pass = missing_pass;

    std::set<std::string> all_hashes;
    Data::Lib::Images present(*library_db_);
    for (present.select(dba::sql_boolean(present.present));
         present.current_row() < present.row_count(); present.next())
      record->present_ids.insert(present.imageid.get());
    Data::Lib::ImagesFragments rows(*library_db_);
    for (rows.select(dba::in_values(rows.imageid, record->present_ids));
         rows.current_row() < rows.row_count(); rows.next())
      all_hashes.insert(rows.enc_hash.get());
    if (missing_pass) {
      // Leaves out what the server reported missing, so that it can accept the copy without those
      // fragments. Their photos are remembered and get flag 1 once the copy is accepted.
      for (const std::string& h : hashes) all_hashes.erase(h);
      record->missing_ids = backup_upload::ids_owning(*library_db_, hashes);
    }
    Data::Lib::Config config(*library_db_);
    json::value args = json::value::make_object();
    args["hash"] = record->hash;
    args["guid"] = config.get("db/guid");
    // The id the server gave to the last completed copy, stored by library_reply.
    args["last_id"] = config.get("backup/last_id");
    json::value images = json::value::make_array();
    for (const std::string& h : all_hashes) images.push_back(json::value(h));
    args["images"] = images;
    args["description"] = config.get("db/description");
    call_bound("startUploadLibrary", args, applog::INFO,
               [record](BackupConnection& self, const json::value& reply) {
                 self.library_reply(reply, record, false);
               });
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "backup: " << e.what();
  }
}

// Handles three cases: a rejected offer, which leads to a missing pass or a new offer; an accepted
// one, which starts the chunks; and the chunks' replies, the last of which closes the run.
void BackupConnection::library_reply(const json::value& reply,
                                     const std::shared_ptr<libdb_struct>& record, bool complete) {
  std::unique_lock lock(record->lock);
  if (run_stops(reply, *record)) return;
  if (record->handle.is_null()) {
    const json::value& data = reply["data"];
    if (!data.is_object()) {
      TD_LOG(applog::WARNING) << "backup: upload database failed: " << data;
      return;
    }
    if (data["handle"].is_null()) {
      TD_LOG(applog::WARNING) << "backup: database upload rejected: " << data;
      std::set<std::string> missing = backup_upload::strings_of(data["missing"]);
      if (missing.empty()) {
        TD_LOG(applog::WARNING) << "backup: unexpected server response (no missing images)";
        return;
      }
      // This record is finished; its hold moves on with the run, and its lock is released before
      // the next step begins.
      hold_token hold = std::move(record->hold);
      lock.unlock();
      // The first rejection sends the photos owning the missing hashes again and then offers a new
      // copy. If that is rejected too, the copy is offered at once without the hashes named, so
      // the same photos are not sent in circles.
      if (!record->missing_pass) {
        std::set<ImageId> ids;
        {
          dba::shared_transaction transaction(*library_db_);
          ids = backup_upload::ids_owning(*library_db_, missing);
        }
        if (ids.empty()) {
          TD_LOG(applog::WARNING) << "backup: missing photos not found";
          return;
        }
        upload_next_image(std::move(hold), std::move(ids));
      } else {
        upload_library(true, std::move(missing), std::move(hold));
      }
      return;
    }
    Notifier::set_counter("BackupStatus", 2);
    {
      dba::unique_transaction transaction(*library_db_);
      Data::Lib::Images rows(*library_db_);
      // The order matters: photos with missing fragments may also be among the present ones, so
      // their 1 must be written after the 3.
      rows.backup_flag.set(Data::Lib::Images::backup_flag_type(3));
      rows.update(dba::in_values(rows.imageid, record->present_ids));
      if (!record->missing_ids.empty()) {
        rows.backup_flag.set(Data::Lib::Images::backup_flag_type(1));
        rows.update(dba::in_values(rows.imageid, record->missing_ids));
      }
      transaction.commit();
    }
    record->reply = data;
    record->handle = data["handle"];
    send_chunk(record);
    if (record->bytes_sent < record->data.size()) send_chunk(record);
    return;
  }
  if (!complete) {
    send_chunk(record);
    return;
  }
  {
    // Stored only when the last chunk is answered. An upload that breaks off leaves the old date,
    // so start_backup does not skip the next attempt because of it.
    dba::unique_transaction transaction(*library_db_);
    Data::Lib::Config config(*library_db_);
    config.set("db/guid", record->reply["guid"]);
    config.set("backup/last_id", record->reply["id"]);
    config.set("backup/last_date_server", record->reply["date"]);
    config.set("backup/last_date_local", json::value(local_date_text(utc_now())));
    transaction.commit();
  }
  // The counter goes from 1 while photos are sent to 2 once the library copy is accepted, and to 3
  // here.
  Notifier::set_counter("BackupStatus", 3);
  backup_finished();
}

}  // namespace Logic
