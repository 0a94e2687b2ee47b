// The peer monitor's library listings: which album types of the open library a linked peer
// may see, sent to each of its online engines whose last listing differs; and the listings
// received from peers' engines, kept whole per engine.
#include <set>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_filters.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace peer_library {

using Data::User::PeerId;
using namespace peer_rows;

// The album types, in root order, of the albums that hold a present, visible photo and that
// the peer (`account`, member of `groups`) may see.
json::value shared_types(const dba::db_sqlite& library, const std::string& table,
                         const std::string& account, const std::set<std::string>& groups) {
  // `table` names the permissions table of the own account; send_library passes it only when it is
  // not empty.
  Data::Lib::AlbumsPermissions permissions(library, table);
  Data::Lib::AlbumsImagesWithImages visible(library);
  Data::Lib::Albums albums(library);
  // An album counts only through photos that are present and not hidden. Once its last such photo
  // is gone, its permission row alone no longer puts its type in the listing.
  const dba::sql_boolean shown = dba::in_subquery(
      albums.albumid, dba::select_set(visible.Data::Lib::AlbumsImages::albumid)
                          .sql(visible.present && dba::logical_not(visible.hidden)));
  // Several visible albums of one type give one value. The set sorts by text, so a place and a
  // fixed album come out as fixed, place; the loop over the roots turns that into place, fixed.
  const std::set<std::string> types = dba::select_distinct_values(
      albums.album_type,
      shown && PeerFilters::permission_filter(&permissions, account, groups, albums.albumid));
  json::value out = json::value::make_array();
  if (types.empty()) {
    TD_LOG(applog::INFO) << "no albums shared";
    return out;
  }
  for (auto root = Data::Lib::Albums::roots(); root != Data::Lib::Albums::roots_end(); ++root) {
    if (!types.count(root->type)) continue;
    json::value entry = json::value::make_object();
    entry["Type"] = root->type;
    entry["Description"] = root->name;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace peer_library

// Gathers the peer's account and groups, decides under mutex_ which engines need the listing, and
// sends once to all of them after mutex_ is released. A missing precondition is logged and ends
// the call before any memo entry changes.
void PeerMonitor::send_library(Data::User::PeerId peer) {
  using namespace peer_library;
  std::shared_ptr<Data::LibDB> library;
  try {
    library = Data::LibDB::db();
  } catch (const std::exception& e) {
    TD_LOG(applog::INFO) << "library not open (" << e.what() << ")";
    return;
  }
  dba::shared_transaction t(users_);
  const std::string account = own_account_id();
  if (account.empty()) {
    TD_LOG(applog::INFO) << "account not set";
    return;
  }
  Data::User::Peers row(users_);
  // Only a row in state ACTIVE will do: a known peer in another state is refused just like an
  // unknown id.
  if (row.select(row.peerid == peer && row.peer_state == state_of(ACTIVE)) == 0) {
    TD_LOG(applog::WARNING) << "send_library: peer not found";
    return;
  }
  const std::string peer_account = text_of(nullable(row.account_id));
  std::set<std::string> groups;
  {
    Data::User::PeersGroupsWithGroups memberships(users_);
    groups = dba::select_distinct_values(memberships.group_guid,
                                         memberships.Data::User::PeersGroups::peerid == peer);
  }

  json::value listing;
  json::array_type recipients;
  {
    // Held while the library is read: two listings for one peer never interleave.
    std::lock_guard lock(mutex_);
    watch_library(library, account);
    dba::shared_transaction lt(*library);
    Data::Lib::Config config(*library);
    const bool sharing =
        Data::Lib::Config::get_account(account, "/sharing/enable", config) == json::value(true);
    const std::string table = config.get_table_permissions(account);
    // Without a permissions table nothing is sent and the memo stays as it was, whereas disabled
    // sharing goes on with an empty listing.
    if (table.empty()) {
      TD_LOG(applog::INFO) << "no permissions set";
      return;
    }
    // Stays empty when sharing is off, so engines that were sent types before now receive an empty
    // listing that withdraws them.
    json::value types = json::value::make_array();
    if (!sharing) {
      TD_LOG(applog::INFO) << "library sharing disabled";
    } else {
      types = shared_types(*library, table, peer_account, groups);
    }
    Data::User::PeersEngines engines(users_);
    for (engines.select(engines.peerid == peer); engines.current_row() < engines.row_count();
         engines.next()) {
      json::value& sent = engines_[engines.engineid.get()];
      // Nothing sent yet counts as an empty listing. A peer that is shown nothing therefore gets
      // no message at all, while an engine that held place and fixed is told when they go.
      if (sent.is_null()) sent = json::value::make_array();
      // Only the types are compared; a changed description alone does not cause a new message.
      if (sent == types) continue;
      sent = types;
      recipients.push_back(engines.engineid.get());
    }
    if (recipients.empty()) return;
    json::value entry = json::value::make_object();
    entry["Handle"] = std::int64_t{0};
    entry["Description"] = Data::Lib::Config::get(config, "db/description");
    entry["Types"] = std::move(types);
    listing = json::value::make_object();
    listing["type"] = "library";
    listing["libraries"] = array_of({std::move(entry)});
  }
  json::value args = json::value::make_object();
  args["ids"] = json::value(std::move(recipients));
  args["message"] = std::move(listing);
  send("notify_once", args);
}

// Replaces the whole listing of the sending engine, ids[0], in one transaction, then asks for
// transfers.
void PeerMonitor::on_library(const json::object_type& message_object, const json::array_type& ids) {
  if (ids.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
    return;
  }
  const json::value message(message_object);
  const std::string engine = peer_rows::text_of(ids[0]);
  dba::upgrade_transaction hold(users_);
  Data::User::PeersEngines online(users_);
  if (online.select(online.engineid == engine, dba::order_by{{online.peerid, dba::ascending}}) ==
      0) {
    TD_LOG(applog::WARNING) << "PeerMonitor: engine not online";
    return;
  }
  {
    dba::unique_transaction t(users_);
    Data::User::PeersLibraries libraries(users_);
    // Deleting first makes an empty array clear the listing. An exception before the commit, such
    // as for the 7 in [{"Handle":1},7], also undoes this deletion and the rows already inserted.
    libraries.deleteWhere(libraries.engineid == engine);
    for (const json::value& element : message["libraries"].get_array()) {
      // A copy, so that the handle can be taken out: {"Handle":0,"Description":"d"} is stored as
      // handle 0 and data {"Description":"d"}. An element without a handle is stored with null.
      json::object_type data = element.get_object();
      const json::value handle = element["Handle"];
      data.erase("Handle");
      libraries.engineid.set(engine);
      libraries.lib_handle.set(handle);
      libraries.lib_data.set(data);
      libraries.insert();
    }
    // Committed before the peer is read below, so the listing stays even when the engine record
    // has no peer.
    t.commit();
  }
  online.peerid.get();  // a record without peer raises "attempt to get NULL value"
  schedule_transfer_request(engine);
}

}  // namespace Logic
