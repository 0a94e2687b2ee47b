// The tables of the user database: the peers (other users the engine links with), their
// profiles, the user's groups of peers (an undo table) and memberships, and, in the temporary
// schema, the engines each peer runs and the libraries those engines share.  The
// configuration table is Data::User::Config (data/config_tables.hpp).
//
// Peers and profiles hold account data, so their bound values are logged as "?".
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "dba/undo_table.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Data::User {

// SHA-1 of the bytes of `text` as 40 lower-case hex digits.
std::string sha1_hex(const std::string& text);
// sha1_hex of "@" + text + "@": how account ids are compared without sending them.
std::string at_wrapped_sha1_hex(const std::string& text);

// Items queued for the registration server: a log file of the engine (file_data NULL) or a
// document sent as the JSON text of file_data.  No key: an item queued twice is two rows, and
// removals take every row of a name.
class RegOutbox : public dba::table {
 public:
  explicit RegOutbox(const dba::db_sqlite& db);
  ~RegOutbox() override;
  void primary_key(key_columns&) override {}

  dba::column<std::string, dba::NOT_NULL | dba::CONST> file_name{*this, "file_name"};
  dba::column<json::value> file_data{*this, "file_data"};
};

class Peers : public dba::table {
 public:
  // Stored numbers: 0 the default (and active), 2 asked to be linked, 3 set by the user,
  // 4 in recovery, 5 unlinked.
  enum peer_state_type : std::int32_t {};

  explicit Peers(const dba::db_sqlite& db);
  ~Peers() override;
  void primary_key(key_columns& key) override { key.push_back(&peerid); }

  // SHA-1 of the current row's peer_email, as 40 lower-case hex digits.
  std::string email_digest() const;
  // SHA-1 of "@" + the current row's account_id + "@", as 40 lower-case hex digits.
  std::string account_digest() const;
  // The first 18 bytes of the SHA-1 of own_account_id + " " + account_id + " " + link_id, as 24
  // base64 characters.
  static std::string link_hash_of(const std::string& link_id, const std::string& account_id,
                                  const std::string& own_account_id);
  // 12 random bytes as 16 base64 characters; std::runtime_error when the generator fails.
  static std::string new_link_id();
  // The largest peer_sn of the table, 0 for none.
  static std::int64_t max_peer_sn(Peers& peers);

  dba::column<PeerId, dba::NOT_NULL | dba::CONST> peerid{*this, "peerid"};
  dba::column<std::string, dba::UNIQUE> account_id{*this, "account_id"};
  dba::column<std::string, dba::UNIQUE> link_id{*this, "link_id"};
  dba::column<std::string, dba::UNIQUE> link_hash{*this, "link_hash"};
  dba::column<std::string> peer_name{*this, "peer_name"};
  dba::column<std::int64_t> profile_sn{*this, "profile_sn"};
  dba::column<std::string> peer_email{*this, "peer_email"};
  dba::column<std::string> invite_message{*this, "invite_message"};
  dba::column<json::array_type> invite_images{*this, "invite_images"};
  dba::column<std::int64_t, dba::NOT_NULL> peer_sn{*this, "peer_sn", "0"};
  dba::column<peer_state_type, dba::NOT_NULL> peer_state{*this, "peer_state", "0"};

 protected:
  // A new account or link id makes the stored link hash stale: it is cleared in the same
  // update unless the update sets it too.
  void updatePreHook(const dba::sql_boolean& condition) override;
};

class PeersProfile : public dba::table {
 public:
  explicit PeersProfile(const dba::db_sqlite& db);
  ~PeersProfile() override;
  void primary_key(key_columns& key) override { key.push_back(&peerid); }

  dba::column<PeerId, dba::NOT_NULL | dba::CONST> peerid{*this, "peerid"};
  dba::column<std::int64_t, dba::NOT_NULL> profile_sn{*this, "profile_sn"};
  dba::column<stdx::binary> profile_photo{*this, "profile_photo"};
  dba::column<json::value, dba::NOT_NULL> profile_sig{*this, "profile_sig"};
};

class Groups : public dba::undo_table {
 public:
  explicit Groups(const dba::db_sqlite& db);
  ~Groups() override;
  void primary_key(key_columns& key) override { key.push_back(&groupid); }

  dba::column<PeerGroupId, dba::NOT_NULL | dba::CONST> groupid{*this, "groupid"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST | dba::UNIQUE> group_guid{*this,
                                                                                "group_guid"};
  dba::column<std::string, dba::NOT_NULL> group_name{*this, "group_name"};

  // Undoable edits of the user's peer groups; each needs the thread's UNIQUE level.
  // Renames `group` unless it has that name already (then nothing is recorded).
  static void update_name_apply(PeerGroupId group, Groups& table, undo_state::record& undo,
                                const std::string& name);
  // Marks the groups deleted; their memberships stay.
  static void remove_groups(Groups& table, undo_state::record& undo,
                            const std::set<PeerGroupId>& groups);
  // Records the removal of a group just created.
  static void record_new_group(PeerGroupId group, Groups& table, undo_state::record& undo);
  // "#" and the base64 text of 18 random bytes.
  static std::string make_group_guid();

  // Undo functions: [group, old name]; the group id alone.
  static void update_name(const dba::db_sqlite& db, const json::value& args);
  static void delete_group(const dba::db_sqlite& db, const json::value& args);
};

class PeersGroups : public dba::table {
 public:
  explicit PeersGroups(const dba::db_sqlite& db);
  ~PeersGroups() override;
  void primary_key(key_columns& key) override {
    key.push_back(&groupid);
    key.push_back(&peerid);
  }

  dba::column<PeerGroupId, dba::NOT_NULL | dba::CONST> groupid{*this, "groupid"};
  dba::column<PeerId, dba::NOT_NULL | dba::CONST> peerid{*this, "peerid"};

  // Adds the known peers among `peers` to `group`; records their removal when any was added.
  static void add_peers(const std::set<PeerId>& peers, PeersGroups& table, undo_state::record& undo,
                        PeerGroupId group);
  // Removes `peers` from `group`; records putting back those that were members.
  static void remove_peers(const std::set<PeerId>& peers, PeersGroups& table,
                           undo_state::record& undo, PeerGroupId group);

  // Undo functions, both of [group, [peer, ...]].
  static void delete_peers(const dba::db_sqlite& db, const json::value& args);
  static void insert_peers(const dba::db_sqlite& db, const json::value& args);
};

class PeersEngines : public dba::table {
 public:
  explicit PeersEngines(const dba::db_sqlite& db);
  ~PeersEngines() override;
  void primary_key(key_columns& key) override {
    key.push_back(&peerid);
    key.push_back(&engineid);
  }

  dba::column<std::string, dba::NOT_NULL | dba::CONST> engineid{*this, "engineid"};
  dba::column<PeerId, dba::CONST> peerid{*this, "peerid"};
};

class PeersLibraries : public dba::table {
 public:
  explicit PeersLibraries(const dba::db_sqlite& db);
  ~PeersLibraries() override;
  void primary_key(key_columns& key) override {
    key.push_back(&engineid);
    key.push_back(&lib_handle);
  }

  dba::column<std::string, dba::NOT_NULL | dba::CONST> engineid{*this, "engineid"};
  dba::column<json::value, dba::NOT_NULL | dba::CONST> lib_handle{*this, "lib_handle", "'null'"};
  dba::column<json::object_type, dba::NOT_NULL> lib_data{*this, "lib_data", "'null'"};
};

class PeersProfileWithPeers : public Peers, public dba::inner_join<PeersProfile> {
 public:
  explicit PeersProfileWithPeers(const dba::db_sqlite& db)
      : Peers(db), dba::inner_join<PeersProfile>(db) {
    where_and(Peers::peerid == PeersProfile::peerid);
  }
  decltype(Peers::peerid)& peerid = Peers::peerid;
};

class PeersEnginesWithPeers : public Peers, public dba::inner_join<PeersEngines> {
 public:
  explicit PeersEnginesWithPeers(const dba::db_sqlite& db)
      : Peers(db), dba::inner_join<PeersEngines>(db) {
    where_and(Peers::peerid == PeersEngines::peerid);
  }
  decltype(Peers::peerid)& peerid = Peers::peerid;
};

class PeersLibrariesWithPeerId : public PeersEngines, public dba::inner_join<PeersLibraries> {
 public:
  explicit PeersLibrariesWithPeerId(const dba::db_sqlite& db)
      : PeersEngines(db), dba::inner_join<PeersLibraries>(db) {
    where_and(PeersEngines::engineid == PeersLibraries::engineid);
  }
  decltype(PeersEngines::engineid)& engineid = PeersEngines::engineid;
};

// Peers, their engines and those engines' libraries in one query.
class PeersLibrariesWithPeers : public Peers, public dba::inner_join<PeersLibrariesWithPeerId> {
 public:
  explicit PeersLibrariesWithPeers(const dba::db_sqlite& db)
      : Peers(db), dba::inner_join<PeersLibrariesWithPeerId>(db) {
    where_and(Peers::peerid == PeersEngines::peerid);
  }
  decltype(Peers::peerid)& peerid = Peers::peerid;
};

// Memberships of live groups, with the group's columns.
class PeersGroupsWithGroups : public Groups, public dba::inner_join<PeersGroups> {
 public:
  explicit PeersGroupsWithGroups(const dba::db_sqlite& db)
      : Groups(db), dba::inner_join<PeersGroups>(db) {
    where_and(Groups::groupid == PeersGroups::groupid);
  }
  decltype(Groups::groupid)& groupid = Groups::groupid;
};

}  // namespace Data::User
