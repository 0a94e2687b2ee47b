// The conditions that narrow a peer's queries to what the library's owner shares with it.
//
// A peer call knows three things about its caller: the permission table of the own account
// (absent when the library is not shared), the peer's account id and the guids of the peer
// groups it belongs to.  From them:
//   - permission_filter: the albums the peer may see, as a condition on an album id column;
//   - album_permission_filter: the photos that lie in such an album, as a condition on a photo
//     id column (a photo in no album never qualifies).
// Without a permission table both are constant FALSE: the peer sees nothing.  The peer form of
// `image_query` (ui_query.hpp) narrows a photo query the same way and also drops hidden photos
// and photos not present.
//
// Only expressions are built; the permission look-up reads the table's rules (cached per
// database), so call them inside the transaction the query runs in.
//
// Thread-safety: as the permission table object, which belongs to the calling thread.
#pragma once

#include <set>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "dba/expression.hpp"

namespace Logic {

struct PeerFilters {
  // `album_column` IN the allowed albums (FALSE for none), or NOT IN the denied ones (TRUE for
  // none), whichever list the evaluation gives.
  template <class Column>
  static dba::sql_boolean permission_filter(Data::Lib::AlbumsPermissions* permissions,
                                            const std::string& account,
                                            const std::set<std::string>& groups,
                                            const Column& album_column) {
    if (!permissions) return dba::sql_boolean::constant(false);
    const Data::Lib::AlbumsPermissions::result_ptr seen =
        permissions->get_permissions(account, groups);
    return seen->albums_allowed ? dba::in_values(album_column, seen->albums)
                                : dba::not_in_values(album_column, seen->albums);
  }

  // `image_column` names a photo in at least one album that permission_filter admits.
  template <class Column>
  static dba::sql_boolean album_permission_filter(Data::Lib::AlbumsPermissions* permissions,
                                                  const std::string& account,
                                                  const std::set<std::string>& groups,
                                                  const Column& image_column) {
    if (!permissions) return dba::sql_boolean::constant(false);
    return permissions->permitted_albums(account, groups, image_column);
  }
};

}  // namespace Logic
