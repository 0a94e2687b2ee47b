// The closing phases of the library upgrade: the invariant checks, run once on every upgrade
// that brings a file to the current version, and the maintenance, run at every open.
//
// Both require the calling thread's UNIQUE level on the library connection (tables registered,
// files attached); the upgrade runs them in its one transaction, so what they change commits
// or rolls back with it.
#pragma once

#include <cstdint>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/libdb/upgrade_progress.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data {

// The two albums parts of AlbumParentChild.
class AlbumParent : public Lib::Albums {
 public:
  using Lib::Albums::Albums;
};
class AlbumChild : public Lib::Albums {
 public:
  using Lib::Albums::Albums;
};

// Each live album (the Parent part) with one of its live direct child albums (the Child part).
class AlbumParentChild : public AlbumParent, public dba::inner_join<AlbumChild> {
 public:
  using Parent = AlbumParent;
  using Child = AlbumChild;
  explicit AlbumParentChild(const dba::db_sqlite& db);
};

namespace LibMaintenance {

// Thrown when the data breaks an invariant the checks cannot correct.
inline constexpr const char* invariant_violation = "library database invariant violation";

// Fills column defaults, carries album types down the album tree, recomputes each photo's
// present flag and verifies that every live person has exactly one local global id.  Throws
// std::runtime_error invariant_violation on a violation (logged at ERROR first).
void check_invariants(const dba::db_sqlite& db);

// Carries each parent's album type to its direct children, one level per pass, until no pair
// differs.  A cycle of parent links stops after album count + 1 passes (logged at ERROR).
// Returns the number of passes that changed something.
std::uint32_t align_album_types(const dba::db_sqlite& db);

// Purges the rows marked deleted when a purge is due (always for `version` below the current
// one, else when "db/soft_delete_count" is not 0), reporting it in `progress` below the current
// version; drops the not-person marks of named faces; logs the SQLite settings when INFO is on.
void maintain(const dba::db_sqlite& db, std::int32_t version, json::value& progress);

}  // namespace LibMaintenance
}  // namespace Data
