// The transfer tables of a library: the images each copy from a peer's library brings
// ("main.transfers") and, while downloads run, each image's progress per source engine
// ("temp.transfers_current", empty at every open).
#pragma once

#include <cstdint>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/aggregate.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class Transfers : public dba::table {
 public:
  // Stored numbers; a row starts at 0, the transfer start writes 0 and 4, the transfer workers
  // the others.
  enum transfer_state_type : std::int32_t {};

  explicit Transfers(const dba::db_sqlite& db);
  ~Transfers() override;
  // The key holds the nullable transfer_albumid, so rows that differ only by a NULL album are
  // all accepted.
  void primary_key(key_columns& key) override {
    key.push_back(&transferid);
    key.push_back(&transfer_albumid);
    key.push_back(&transfer_imageid);
  }

  dba::column<TransferId, dba::NOT_NULL | dba::CONST> transferid{*this, "transferid"};
  dba::column<AlbumId, dba::CONST> transfer_albumid{*this, "transfer_albumid"};
  dba::column<ImageId, dba::NOT_NULL | dba::CONST> transfer_imageid{*this, "transfer_imageid"};
  dba::column<std::string> transfer_peerid{*this, "transfer_peerid"};
  dba::column<transfer_state_type, dba::NOT_NULL> transfer_state{*this, "transfer_state", "0"};

  // MAX(transferid) of the rows selected; NULL for none.
  dba::aggregate<TransferId, dba::aggregate_max> max_transferid{transferid};

  // A new transfer's id: one above both the library's counter "db/prev_transfer_id" and every
  // id in the table, stored as the new counter, so no id is handed out twice.  Requires the
  // thread's UNIQUE level.
  TransferId next_transfer_id();
  // Undo of a started transfer: deletes the rows of the transfer id in `args` (any JSON form).
  static void delete_transfer(const dba::db_sqlite& db, const json::value& args);
  // Records in `undo` that undoing deletes the rows of `transfer` (written in the run's id
  // form) from the database of `table`.
  static void register_insert_undo(TransferId transfer, Transfers& table, undo_state::record& undo);

  // The wanted rows (state 0, photo not present) are read again and again by whoever asks
  // peers for them; these let such a reader skip a reading that cannot find a new one.
  //
  // A token of what `db` has committed that can make rows wanted: it changes at the commit of
  // each transaction holding a transfer inserted, a transfer updated other than by a state
  // that is not 0 alone, or a photo that may have lost its file (`note_wanted_change`).  A
  // transaction rolled back changes nothing (a savepoint rolled back inside a committed one
  // still counts).  No two databases, nor two connections of one, ever hold the same token, so
  // a token kept beside a reading tells whether the rows read are still all there are.
  // Requires a SHARED or UNIQUE level of `db`.
  static std::uint64_t wanted_token(const dba::db_sqlite& db);
  // Counts an edit of the current UNIQUE level that can make rows wanted; the token changes if
  // the transaction commits.
  static void note_wanted_change(const dba::db_sqlite& db);

  // The photos of `images` (a query of image ids) have their file now: the transfers still
  // waiting for them (state 0) are complete (state 4), as a transfer started for a photo that
  // is present is.  A copy's last commit can be lost to a crash after its file was moved into
  // the library; its photo is found again at the next start and no peer is asked for it any
  // more.  Requires the thread's UNIQUE level.
  static void complete_arrived(const dba::db_sqlite& db, const dba::sql_query& images);

 protected:
  void insertPostHook(const insert_args& args) const override;
  void updatePostHook(const dba::sql_boolean& condition) override;
};

class TransfersCurrent : public dba::table {
 public:
  explicit TransfersCurrent(const dba::db_sqlite& db);
  ~TransfersCurrent() override;
  void primary_key(key_columns& key) override {
    key.push_back(&imageid);
    key.push_back(&engineid);
  }

  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST> engineid{*this, "engineid"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST> accountid{*this, "accountid"};
  dba::column<bool, dba::NOT_NULL> available{*this, "available", "0"};
  dba::column<std::uint32_t> transfer_bytes{*this, "transfer_bytes"};
  dba::column<std::uint32_t> transfer_total{*this, "transfer_total"};
};

// Transfer rows with their image rows.
class TransfersImages : public Transfers, public dba::inner_join<Images> {
 public:
  explicit TransfersImages(const dba::db_sqlite& db) : Transfers(db), dba::inner_join<Images>(db) {
    where_and(Transfers::transfer_imageid == Images::imageid);
  }
};

}  // namespace Data::Lib
