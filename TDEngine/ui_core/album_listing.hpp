// The pieces of an album listing that the UI's and a peer's "albums" share: which albums a
// request selects ("AlbumIds", "ParentId", "Types" or all), the ORDER BY of its ordering keys,
// and the placement of sub-albums right after their parents.
//
// Thread-safety: plain values and functions; `album_nesting` belongs to one call.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "dba/handles.hpp"
#include "json/value.hpp"

namespace Logic {

// The albums a listing request selects, as a condition on "main.albums" with its bound values.
struct album_choice {
  std::string where;  // over the albums table, without the deleted rows' test
  std::vector<sql_bound> binds;
  bool nesting_allowed = true;
  std::vector<std::string> default_order;
};

// The first of "AlbumIds", "ParentId" and "Types" given (not null) chooses; none: every album.
// A "ParentId" or single-type request takes its type's default order; "AlbumIds" and "ParentId"
// (also a null "ParentId" beside "Types") allow no nesting.  Errors: json::bad_get,
// std::invalid_argument "invalid id".
album_choice choose_albums(const json::value& args, const dba::db_sqlite& db);

// ORDER BY terms of the order keys ("name", "type", "date", "hierarchy", each with an optional
// "-"); `nesting` turns true for "hierarchy" when nesting is allowed.  Unknown keys are logged
// at WARNING as "albums: invalid ordering '<key>'" and skipped.
std::string order_terms(const std::vector<std::string>& keys, bool nesting_allowed, bool& nesting);

// The ORDER BY terms of the request's "Order" (an array of strings), or of the choice's default
// order when "Order" is not an array; json::bad_get for an element that is not a string.
std::string request_order(const json::value& args, const album_choice& choice, bool& nesting);

// {"Type", "Description", "Hierarchy", "MultiMembership", "AlbumOrder"} of an album type.
json::value album_type_object(const Data::Lib::Albums::album_root& root);

// The listed albums in row order or, with `nested`, nested: a group of siblings goes right
// after its parent; a group whose parent is not placed yet waits for it, and groups whose parent
// never comes go last.
class album_nesting {
 public:
  explicit album_nesting(bool nested) : nested_(nested) {}
  // The next listed album of the rows.
  void add(std::int64_t id, const std::optional<std::int64_t>& parent, json::value album);
  // The albums in their places.
  json::value finish();

 private:
  struct group {
    std::list<json::value> albums;
    std::vector<std::int64_t> ids;
  };
  void top(std::int64_t id, json::value album);
  void child(std::int64_t parent, std::int64_t id, json::value album);
  void finish_group();
  void splice_after(std::list<json::value>::iterator parent, group g);
  void placed(std::int64_t id, std::list<json::value>::iterator it);

  bool nested_;
  std::list<json::value> list_;
  std::map<std::int64_t, std::list<json::value>::iterator> where_;
  std::map<std::int64_t, std::vector<group>> waiting_;
  std::int64_t group_parent_ = 0;
  std::list<json::value> group_;
  std::vector<std::int64_t> group_ids_;
};

}  // namespace Logic
