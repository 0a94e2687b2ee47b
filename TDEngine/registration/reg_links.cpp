// Peer links of the registration connection: the server's link list is the common store of the
// peer tables of one account's engines; the larger serial wins, equal serials must agree.
#include <map>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/peers/reg_support.hpp"
#include "applog/logger.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"
#include "json/encode_json.hpp"

namespace Logic {

namespace {

using Data::User::PeerId;
using Data::User::Peers;

// Keeps the peer table and the server's link list in step, matching entries by link hash. One path
// simply reports the rows of given peers; the other fetches the list and reconciles it inside a
// single unique transaction. That work has a fixed order: missing hashes are repaired first
// because everything after matches on them, then local rows are compared with the server's
// entries, unknown entries become new rows, and old tombstones are removed. The hashes gathered on
// the way are confirmed to the server only after the commit.
constexpr std::int64_t k_max_version = (std::int64_t(1) << 62) - 1;
constexpr std::size_t k_max_hash_size = 256;

// The states that reconciling reports to the server; a row in another state stays a local matter
// there. link_set does not apply this test.
bool exchanged(std::int64_t state) {
  return state == peer_rows::ACTIVE || state == peer_rows::IGNORED || state == peer_rows::REMOVED;
}

struct link_entry {
  std::int64_t state;
  std::int64_t version;
};

json::value link_args(const std::string& hash, std::int64_t state, std::int64_t version) {
  json::value args = json::value::make_object();
  args["LinkHash"] = json::value(hash);
  args["Data"] = json::value(state);
  args["Version"] = json::value(version);
  return args;
}

// The server's entries by hash; a later entry of a hash replaces an earlier one.  Entries that
// are not well formed, or whose serial or hash could not be stored, are left out.  json::bad_get
// at an element that is not an object.
std::map<std::string, link_entry> server_links(const json::array_type& data) {
  std::map<std::string, link_entry> links;
  for (const json::value& e : data) {
    // An element that is not an object refuses the whole reply (json::bad_get).
    static_cast<void>(e.get_object());
    const json::value& hash = e["LinkHash"];
    const json::value& version = e["Version"];
    const json::value& state = e["Data"];
    if (!hash.is_string() || !version.is_integer() || !state.is_integer()) continue;
    // Both limits are inclusive: a hash of 256 bytes and the serials 0 and 2^62 - 1 pass, while
    // 257 bytes or a serial of 2^62 drop the entry.
    if (hash.get_string().size() > k_max_hash_size || version.get_integer() < 0 ||
        version.get_integer() > k_max_version) {
      continue;
    }
    // The state is not checked for its range here; adopt_link_state and placeholder_state may turn
    // an entry down later.
    links[hash.get_string().str()] = {state.get_integer(), version.get_integer()};
  }
  return links;
}

// A copy of one peer row, so that the table can be edited without a select still running over it.
struct local_link {
  PeerId peer;
  bool linked;  // account_id and link_id both set
  std::string hash;
  std::int64_t version;
  std::int64_t state;
};

}  // namespace

void RegConnection::link_set(const std::set<Data::User::PeerId>& peers, hold_token) {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  dba::shared_transaction t(*db);
  Peers rows(*db);
  for (rows.select(dba::in_values(rows.peerid, peers)); rows.current_row() < rows.row_count();
       rows.next()) {
    call("linkSet", link_args(rows.link_hash.get(), rows.peer_state.get(), rows.peer_sn.get()),
         applog::DEBUG, [](const json::value& reply) { reg_call_failed("linkSet", reply); });
    TD_LOG(applog::DEBUG) << "RegConnection: linkSet call issued";
  }
}

void RegConnection::link_get(hold_token hold) {
  // The handler captures the token without using it: the copy keeps the connection open until the
  // reply has been reconciled.
  call_bound("linkGet", json::value::make_object(),
             [hold](RegConnection& self, const json::value& reply) { self.link_get_reply(reply); });
  TD_LOG(applog::DEBUG) << "RegConnection: linkGet call issued";
}

void RegConnection::link_get_reply(const json::value& reply) {
  if (reg_call_failed("linkGet", reply)) return;
  const json::value& data = reply["data"];
  if (!data.is_array()) {
    std::string text;
    json::encode_json(text, data);
    TD_LOG(applog::WARNING) << "RegConnection: linkGet call did not return an array: " << text;
    return;
  }
  // Parsed before the transaction starts, so a reply that throws here leaves the peer table
  // untouched.
  const std::map<std::string, link_entry> server = server_links(data.get_array());
  const auto send_link = [this](const std::string& hash, std::int64_t state, std::int64_t version) {
    call("linkSet", link_args(hash, state, version), applog::DEBUG,
         [](const json::value& r) { reg_call_failed("linkSet", r); });
    TD_LOG(applog::DEBUG) << "RegConnection: linkSet call issued";
  };

  std::set<std::string> refresh;
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  {
    // Unique from the first read on, so no other writer can change the rows between the comparison
    // and the updates based on it.
    dba::unique_transaction t(*db);
    const json::value own = Data::User::Config(*db).get("reg/user/AccountId");
    const std::string account = own.is_string() ? own.get_string().str() : std::string();
    if (account.empty()) {
      TD_LOG(applog::WARNING) << "RegConnection: my account id not known";
      return;
    }

    // Rows that know their link but lost its hash get it back; a placeholder or tombstone of
    // the same link gives way.
    std::vector<std::pair<PeerId, std::string>> repairs;
    {
      Peers rows(*db);
      for (rows.select(dba::is_null(rows.link_hash) && dba::is_not_null(rows.link_id) &&
                       dba::is_not_null(rows.account_id));
           rows.current_row() < rows.row_count(); rows.next()) {
        repairs.emplace_back(rows.peerid.get(), peer_link_hash(account, rows));
      }
    }
    if (!repairs.empty()) TD_LOG(applog::WARNING) << "RegConnection: some peers missing LinkHash";
    for (const auto& [peer, hash] : repairs) {
      Peers edit(*db);
      // Deleted before the hash is set, so the repaired row ends up as its only holder. The row
      // itself is not hit, since its null hash does not compare equal to anything.
      edit.deleteWhere(edit.link_hash == hash);
      edit.link_hash.set(hash);
      edit.update(edit.peerid == peer);
    }

    std::vector<local_link> local;
    {
      Peers rows(*db);
      for (rows.select(dba::is_not_null(rows.link_hash)); rows.current_row() < rows.row_count();
           rows.next()) {
        local.push_back({rows.peerid.get(), !rows.account_id.is_null() && !rows.link_id.is_null(),
                         rows.link_hash.get(), rows.peer_sn.get(), rows.peer_state.get()});
      }
    }
    std::set<std::string> known;
    for (const local_link& row : local) {
      // Recorded before any decision, so a row that is skipped below is not also inserted as a new
      // one further down.
      known.insert(row.hash);
      const auto found = server.find(row.hash);
      // A link the server lacks is handled like one where the local serial is ahead. With a local
      // serial of 7, a server serial of 5 makes this side report its state, 7 compares the states,
      // and 9 makes this side adopt the server's.
      if (found == server.end() || row.version > found->second.version) {
        if (exchanged(row.state)) send_link(row.hash, row.state, row.version);
        continue;
      }
      const link_entry& entry = found->second;
      if (row.version == entry.version) {
        if (entry.state == row.state) {
          refresh.insert(row.hash);
        } else {
          // With equal serials neither side can be called newer, so the row stays as it is and is
          // not confirmed.
          TD_LOG(applog::WARNING) << "RegConnection: peer state mismatch";
        }
        continue;
      }
      Peers edit(*db);
      // A refusal also skips the new serial, so the entry still counts as newer when the next list
      // arrives.
      if (!adopt_link_state(edit, entry.state, row.linked, row.hash)) continue;
      if (entry.state != peer_rows::REMOVED) refresh.insert(row.hash);
      edit.peer_sn.set(entry.version);
      edit.update(edit.peerid == row.peer);
    }

    Peers table(*db);
    // Read after the rows above took over the server's serials and then kept fixed, so the
    // decision for one new entry does not depend on those inserted before it.
    const std::int64_t highest = Peers::max_peer_sn(table);
    for (const auto& [hash, entry] : server) {
      if (known.count(hash)) continue;
      const std::optional<std::int32_t> state =
          placeholder_state(entry.state, entry.version, highest);
      if (!state) continue;
      Peers row(*db);
      row.link_hash.set(hash);
      row.peer_sn.set(entry.version);
      row.peer_state.set(peer_rows::state_of(*state));
      row.insert(&row.peerid);
      if (*state != peer_rows::REMOVED) refresh.insert(hash);
    }

    // Only the tombstone that carries the table's highest serial survives.
    const std::int64_t last = Peers::max_peer_sn(table);
    table.deleteWhere(table.peer_state == peer_rows::state_of(peer_rows::REMOVED) &&
                      dba::not_equal(table.peer_sn, last));
    t.commit();
  }
  if (refresh.empty()) return;
  json::array_type hashes;
  for (const std::string& h : refresh) hashes.push_back(json::value(h));
  json::value args = json::value::make_object();
  args["LinkHashes"] = json::value(std::move(hashes));
  call("linkRefresh", args, applog::DEBUG,
       [](const json::value& r) { reg_call_failed("linkRefresh", r); });
  TD_LOG(applog::DEBUG) << "RegConnection: linkRefresh call issued";
}

}  // namespace Logic
