// The joins through which the peer monitor's transfers read their tables: an engine's offers
// ("temp.transfers_current") with their image rows and with the transfers asking for them.
#pragma once

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "dba/table.hpp"

namespace Logic::peer_transfer_joins {

// Pairs each offer with the image row it names, so that one select can read both the engine and
// the file hash. sync_transfers uses it to learn which hashes an engine was already asked for.
class TransfersCurrentImages : public Data::Lib::TransfersCurrent,
                               public dba::inner_join<Data::Lib::Images> {
 public:
  explicit TransfersCurrentImages(const dba::db_sqlite& db)
      : TransfersCurrent(db), dba::inner_join<Data::Lib::Images>(db) {
    where_and(TransfersCurrent::imageid == Data::Lib::Images::imageid);
  }
  // Both bases have an imageid, so the bare name would be ambiguous; this member hides both.
  decltype(TransfersCurrent::imageid)& imageid = TransfersCurrent::imageid;
};

class TransfersCurrentWithTransfers : public Data::Lib::Transfers,
                                      public dba::inner_join<Data::Lib::TransfersCurrent> {
 public:
  explicit TransfersCurrentWithTransfers(const dba::db_sqlite& db)
      : Transfers(db), dba::inner_join<Data::Lib::TransfersCurrent>(db) {
    // Account and image must both match: a photo wanted from account A does not pair with an offer
    // of an engine of account B, while two engines of A give two rows for one transfer.
    where_and(transfer_peerid == accountid && transfer_imageid == TransfersCurrent::imageid);
  }
  decltype(TransfersCurrent::imageid)& imageid = TransfersCurrent::imageid;
};

class TransfersCurrentWithTransfersImages : public TransfersCurrentWithTransfers,
                                            public dba::inner_join<Data::Lib::Images> {
 public:
  explicit TransfersCurrentWithTransfersImages(const dba::db_sqlite& db)
      : TransfersCurrentWithTransfers(db), dba::inner_join<Data::Lib::Images>(db) {
    where_and(Data::Lib::Images::imageid == TransfersCurrent::imageid);
  }
  // Settles the name again, since Images brings in a second imageid.
  decltype(TransfersCurrent::imageid)& imageid = TransfersCurrent::imageid;
};

}  // namespace Logic::peer_transfer_joins
