// Logic::PeerState: the conversation another user's engine holds with this one, the server side
// of the peer protocol.  The relay session makes one per peer session; every call of the peer is
// looked up in one fixed table of fourteen methods and answered from the open library:
//
//   "version"                                   the negotiation (RemoteState)
//   "arrayOpen" "arrayClose" "arrayCompare" "arraySlice"   this session's open arrays
//   "albumTypes" "albums"                       album kinds, permitted albums (peer_state_albums)
//   "photos"                                    photo queries (peer_state_photos)
//   "people" "faces"                            persons and faces (peer_state_people)
//   "getThumbnail" "getPhoto" "getPhotoBlock"   image data (peer_state_serving)
//   "multiQuery"                                several of these in one reply
//
// WHAT A PEER SEES: only while the library is shared for the own account (the library key
// "account/<own account>/sharing/enable" is the boolean true and the account names an
// album-permission table), only photos that are present, not hidden and in an album the
// permission table grants to the peer's account or one of its peer groups.  A peer whose
// "main.peers" row is not in state 0 (or that has no row) is not recognised: the seven data
// methods answer an empty array.  Nothing is ever written.
//
// Limits a peer cannot pass: "multiQuery" nests at most max_nesting levels ("arrayOpen" and
// "arrayCompare", which run a method too, count as levels) and runs at most max_sub_calls
// sub-calls per top call; an array method never runs inside another (it would wait for the
// array store's own lock).
//
// Thread-safety: calls of one session arrive one at a time on its strand; different sessions
// run in parallel, each data method in its own SHARED transactions.  The method table is built
// once, on the first lookup, and only read afterwards.  What a session keeps of its last call
// is guarded by its own mutex, never held while a database is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/peers/peer_filters.hpp"
#include "TDEngine/ui_core/static_array.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "comm/state.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace Logic {

class PeerState : public RemoteState {
  struct private_tag {};

 public:
  static constexpr int max_nesting = 4;
  static constexpr int max_sub_calls = 256;
  // The most bytes one "getPhotoBlock" answers.
  static constexpr std::int64_t max_block_size = 65536;

  // Who is calling, read at the start of each data method (kept while the user database stays
  // as it was: session_peer_context).
  struct peer_context {
    std::string own_account;            // "reg/user/AccountId"; empty when unknown
    std::string peer_account;           // empty: the peer is not recognised
    std::set<std::string> peer_groups;  // group_guid of every peer group holding the peer

    friend bool operator==(const peer_context&, const peer_context&) = default;
  };

  // What the peer may see in the library of the call's transaction.  Without `permissions` the
  // library is not shared for the own account and every condition is constant FALSE.
  struct permission_context {
    permission_context(const peer_context& who, const dba::db_sqlite& db);

    // The albums the peer may see, as a condition on an album id column.
    template <class Column>
    dba::sql_boolean album_filter(const Column& album_column) const {
      return PeerFilters::permission_filter(permissions.get(), peer.peer_account, peer.peer_groups,
                                            album_column);
    }
    // The photos that lie in such an album, as a condition on a photo id column.
    template <class Column>
    dba::sql_boolean image_filter(const Column& image_column) const {
      return PeerFilters::album_permission_filter(permissions.get(), peer.peer_account,
                                                  peer.peer_groups, image_column);
    }
    // The photos the peer sees: present, not hidden and in such an album, as a condition on
    // `image`'s row and a photo id column.
    template <class Column>
    dba::sql_boolean visible_photo(const Data::Lib::Images& image,
                                   const Column& image_column) const {
      return visible(image, image_filter(image_column));
    }
    // The same photos where the album is given, as a condition on `image`'s row and the album
    // id column of one of its album memberships.
    template <class Column>
    dba::sql_boolean visible_in_album(const Data::Lib::Images& image,
                                      const Column& album_column) const {
      return visible(image, album_filter(album_column));
    }
    // `image`'s row is present, not hidden and meets `permitted`.
    static dba::sql_boolean visible(const Data::Lib::Images& image, dba::sql_boolean permitted) {
      return image.present && dba::logical_not(image.hidden) && std::move(permitted);
    }

    const peer_context& peer;
    Data::Lib::Config config;
    std::string table;
    std::unique_ptr<Data::Lib::AlbumsPermissions> permissions;
  };

  // A new session of peer `peer`, bound under `parent` (the relay session) when one is given.
  static std::shared_ptr<PeerState> create(Data::User::PeerId peer,
                                           const std::shared_ptr<comm::state>& parent);
  PeerState(Data::User::PeerId peer, private_tag);
  ~PeerState() override;

  // The handler of a dotted or plain method name; empty for a name not in the table.
  handler find_method(const std::string& method) override;

  // The calling peer's context.  json::bad_get when "reg/user/AccountId" is not a string.
  peer_context read_peer_context() const;
  // The same, kept from an earlier call of the session while the user database shows no
  // change (dba::db_sqlite::change_count).
  std::shared_ptr<const peer_context> session_peer_context() const;
  // What permission_context's image filter evaluates for `who` in `library`, kept likewise
  // while neither database changes: null when the library is not shared with the peer.
  // Inside the caller's transaction on `library`.
  Data::Lib::AlbumsPermissions::result_ptr session_permissions(
      const std::shared_ptr<const peer_context>& who, const dba::db_sqlite& library) const;

  static json::value albumTypes(const json::value& args);
  json::value albums(const json::value& args) const;
  json::value photos(const json::value& args) const;
  json::value people(const json::value& args) const;
  json::value faces(const json::value& args) const;
  json::value getThumbnail(const json::value& args) const;
  json::value_puller getPhoto(const json::value& args) const;
  json::value getPhotoBlock(const json::value& args) const;
  json::value_puller multiQuery(const json::value& args);

  // The "main.peers" row of the calling peer, fixed at creation.
  const Data::User::PeerId peer;

  StaticArray& arrays() { return arrays_; }

 private:
  // How a data method reads the library for a recognised peer: the open library's database in
  // one SHARED transaction and what the peer may see there, for as long as the object lives.
  struct library_read {
    explicit library_read(std::shared_ptr<const peer_context> caller);

    const std::shared_ptr<const peer_context> who;
    const std::shared_ptr<dba::db_sqlite> db;
    dba::shared_transaction tr;
    const permission_context seen;
  };

  // The session's peer context, or null when the peer is not recognised: the data methods then
  // answer an empty array.
  std::shared_ptr<const peer_context> recognised_peer() const;
  // The library_read of the session's peer, or null when the peer is not recognised.
  std::unique_ptr<const library_read> read_library() const;

  // What the session read last, with the change counts of the databases before it read them.
  // Nothing here holds a database open.
  struct session_cache {
    std::mutex mutex;
    std::weak_ptr<dba::db_sqlite::connection> users;
    std::uint64_t users_changes = 0;
    std::shared_ptr<const peer_context> who;
    std::weak_ptr<dba::db_sqlite::connection> library;
    std::uint64_t library_changes = 0;
    std::shared_ptr<const peer_context> seen_by;  // whose permissions `seen` holds
    Data::Lib::AlbumsPermissions::result_ptr seen;
  };

  StaticArray arrays_;
  mutable session_cache cache_;
};

}  // namespace Logic
