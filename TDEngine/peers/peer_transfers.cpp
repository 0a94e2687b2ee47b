// The peer monitor's transfer exchange: which photos the user asked to copy out of a peer's
// shared library ("main.transfers", state 0), which online engines of that peer may deliver
// them ("temp.transfers_current"), the "transfer_request" asking an engine for file hashes and
// the "transfer_reply" naming those it serves.  No image id crosses the wire: both sides name
// photos by the hash text of their files.
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_filters.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "TDEngine/peers/peer_transfer_joins.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace peer_transfers {

using Hashes = std::set<std::string>;
using peer_rows::text_of;

const Data::Lib::Transfers::transfer_state_type wanted_state{0};

// The "hashes" of a message; a missing or non-array member or a non-text element raises
// json::bad_get.
Hashes hashes_of(const json::object_type& message) {
  const json::value m(message);
  // A set, so a hash sent twice counts once. An empty array gives an empty set, on which both
  // message handlers return without doing anything.
  Hashes out;
  for (const json::value& hash : m["hashes"].get_array()) out.insert(hash.get_string().str());
  return out;
}

// The open library, or null after logging why there is none.
std::shared_ptr<Data::LibDB> open_library(bool with_reason) {
  // An exception from db() becomes a null pointer here, so callers test for null and simply stop.
  try {
    return Data::LibDB::db();
  } catch (const std::exception& e) {
    if (with_reason)
      TD_LOG(applog::INFO) << "library not open (" << e.what() << ")";
    else
      TD_LOG(applog::INFO) << "library not open";
    return nullptr;
  }
}

// The images of `account`'s transfers still wanted, as a condition on `images`.
dba::sql_boolean wanted_images(const dba::db_sqlite& library, Data::Lib::Images& images,
                               const std::string& account) {
  Data::Lib::Transfers transfers(library);
  // The subquery picks the image ids of this account's transfers in state 0, and the present test
  // drops photos whose file is already here. A photo wanted only from another account does not
  // match.
  return dba::logical_not(images.present) &&
         dba::in_subquery(images.imageid, dba::select_set(transfers.transfer_imageid)
                                              .sql(transfers.transfer_peerid == account &&
                                                   transfers.transfer_state == wanted_state));
}

// Offer rows (`engine`, `account`) for the not-present images meeting `where`; existing rows
// stay as they are.
void add_offers(const dba::db_sqlite& library, const std::string& engine,
                const std::string& account,
                const std::function<dba::sql_boolean(Data::Lib::Images&)>& where) {
  Data::Lib::TransfersCurrent current(library);
  Data::Lib::Images images(library);
  // The cast passes the column itself rather than a value, so each image row the insert reads
  // supplies its own id, while engine and account are the same for all rows.
  current.imageid.set(static_cast<const dba::detail::expression&>(images.imageid));
  current.engineid.set(engine);
  current.accountid.set(account);
  current.insertWhere(dba::logical_not(images.present) && where(images));
}

using peer_transfer_joins::TransfersCurrentImages;

}  // namespace peer_transfers

// Wraps the hashes in a "notify_once" call whose "ids" are the engines to reach. Requests and
// replies share this layout and differ only in the type; hashes_of reads the list at the other
// end. An empty set still goes out, as an empty array.
void PeerMonitor::send_transfer_message(const json::value& ids, const std::string& type,
                                        const std::set<std::string>& hashes) {
  json::value list = json::value::make_array();
  for (const std::string& hash : hashes) list.push_back(hash);
  json::value message = json::value::make_object();
  message["type"] = type;
  message["hashes"] = std::move(list);
  json::value args = json::value::make_object();
  args["ids"] = ids;
  args["from"] = json::value::make_array();
  args["message"] = std::move(message);
  send("notify_once", args);
}

void PeerMonitor::watch_transfers(const std::shared_ptr<Data::LibDB>& library) {
  std::lock_guard lock(transfer_mutex_);
  // Libraries closed since the last call leave the set here, so it does not grow with each library
  // opened.
  std::erase_if(transfer_libraries_, [](const auto& weak) { return weak.expired(); });
  // A library already in the set has its listener. Without this test each call would add another,
  // and one commit would post several syncs.
  if (!transfer_libraries_.insert(library).second) return;
  // The listener holds only weak pointers: a shared pointer to the library, kept inside that same
  // library, would stop it from ever being freed, and the monitor may go before the library does.
  library->add_commit_listener(
      [weak = weak_from_this(), held = std::weak_ptr<Data::LibDB>(library)](
          const dba::db_sqlite&, const std::set<std::string>& tables) {
        return transfers_changed(weak, held, tables);
      });
}

bool PeerMonitor::transfers_changed(const std::weak_ptr<PeerMonitor>& weak,
                                    const std::weak_ptr<Data::LibDB>& library,
                                    const std::set<std::string>& tables) {
  const std::shared_ptr<PeerMonitor> self = weak.lock();
  if (!self) return false;
  // Only posted: the committing thread still holds the library.
  if (tables.count("main.transfers")) {
    // The job locks the library again when it runs and does nothing if it was closed meanwhile.
    // Offers go to temp.transfers_current, so a commit that writes only those does not start
    // another round.
    self->later(std::chrono::milliseconds(0), [weak, library] {
      if (auto held = library.lock()) run_transfer_sync(weak, held);
    });
  }
  return true;
}

void PeerMonitor::run_transfer_sync(const std::weak_ptr<PeerMonitor>& weak,
                                    const std::shared_ptr<Data::LibDB>& library) {
  const std::shared_ptr<PeerMonitor> self = weak.lock();
  if (!self) return;
  try {
    // Passing true lets sync_transfers return early when nothing new can be wanted. download_sync
    // still follows in that case, because the early return says nothing about downloads already on
    // offer.
    self->sync_transfers(library, true);
    self->download_sync(library);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "PeerMonitor: exception: " << e.what();
  }
}

void PeerMonitor::schedule_sync_transfers() {
  const std::shared_ptr<Data::LibDB> library = peer_transfers::open_library(false);
  // Stands before the null check so that it also runs when no library is open.
  drop_transfers(library);
  if (!library) return;
  watch_transfers(library);
  sync_transfers(library);
}

void PeerMonitor::schedule_transfer_request(const std::string& engine) {
  const std::shared_ptr<Data::LibDB> library = peer_transfers::open_library(false);
  if (!library) return;
  watch_transfers(library);
  send_transfer_request(library, engine);
}

// Works out, for each known engine, the wanted hashes it was not yet asked for, records them as
// offers and requests them. If an account's transfers want h1, h2 and h3 and its engine e1 already
// has an offer row for h1, e1 gets rows and a request for h2 and h3 only.
void PeerMonitor::sync_transfers(const std::shared_ptr<Data::LibDB>& library, bool after_commit) {
  using namespace peer_transfers;
  TD_LOG(applog::DEBUG) << "PeerMonitor::sync_transfers()";
  std::map<std::string, std::string> account_of;  // engine id -> peer account
  std::set<std::string> accounts;
  {
    // The block ends the reading of users_ before the library's transaction begins.
    dba::shared_transaction t(users_);
    Data::User::PeersLibrariesWithPeers rows(users_);
    for (rows.select(dba::sql_boolean::constant(true)); rows.current_row() < rows.row_count();
         rows.next()) {
      // Transfers are matched by account, so an engine whose peer has no account id cannot be
      // paired with any of them.
      if (rows.account_id.is_null()) continue;
      account_of[rows.engineid.get()] = rows.account_id.get();
      accounts.insert(rows.account_id.get());
    }
  }
  dba::unique_transaction t(*library);
  // Each photo of a copy completes with a commit of the transfers: that alone makes no row
  // wanted, and reading them all each time would cost a copy of N photos N^2 rows.
  const std::uint64_t token = Data::Lib::Transfers::wanted_token(*library);
  if (after_commit) {
    std::lock_guard lock(transfer_read_mutex_);
    // The token alone is not enough: an engine that appeared since the last reading must still be
    // asked, even if the wanted transfers are unchanged.
    if (transfer_read_ && transfer_read_->wanted_token == token &&
        transfer_read_->accounts == account_of) {
      t.commit();
      return;
    }
  }
  std::map<std::string, Hashes> wanted;  // account -> hashes
  {
    // Only the two columns used are read, not every column of both tables with a grouping over
    // them.
    Data::Lib::TransfersImages rows(*library);
    for (dba::select_set(rows.transfer_peerid, rows.file_hash)
             .select(dba::in_values(rows.transfer_peerid, accounts) &&
                     rows.transfer_state == wanted_state && dba::logical_not(rows.present));
         rows.current_row() < rows.row_count(); rows.next())
      wanted[rows.transfer_peerid.get()].insert(rows.file_hash.get());
  }
  // An offer row counts as asked whether or not the engine has confirmed it, so an unanswered
  // request is not repeated from here; send_transfer_request is what starts an engine afresh.
  std::map<std::string, Hashes> known;  // engine -> hashes
  {
    std::set<std::string> engines;
    for (const auto& [engine, account] : account_of) engines.insert(engine);
    TransfersCurrentImages rows(*library);
    for (dba::select_set(rows.engineid, rows.file_hash)
             .select(dba::in_values(rows.engineid, engines) && dba::logical_not(rows.present));
         rows.current_row() < rows.row_count(); rows.next())
      known[rows.engineid.get()].insert(rows.file_hash.get());
  }
  for (const auto& [engine, account] : account_of) {
    Hashes fresh;
    // An engine without offers gets an empty set from operator[], which makes everything wanted of
    // its account fresh.
    const Hashes& asked = known[engine];
    const Hashes& all = wanted[account];
    // set_difference needs both ranges sorted in the same order, which std::set guarantees.
    std::set_difference(all.begin(), all.end(), asked.begin(), asked.end(),
                        std::inserter(fresh, fresh.end()));
    if (fresh.empty()) continue;
    // The rows are written before the request is sent, because on_transfer_reply only updates rows
    // that exist. If the insert throws, no request goes out for this engine.
    add_offers(*library, engine, account,
               [&](Data::Lib::Images& images) { return dba::in_values(images.file_hash, fresh); });
    send_transfer_message(peer_rows::array_of({engine}), "transfer_request", fresh);
  }
  t.commit();
  std::lock_guard lock(transfer_read_mutex_);
  // Stored only after the commit, so a sync that threw leaves the previous reading in place and
  // does not pass for done. The map is moved last because the loop above still needs it.
  transfer_read_ = transfer_reading{token, std::move(account_of)};
}

// Starts one engine afresh: its offers are thrown away and everything still wanted from its
// account is requested again, whereas sync_transfers asks only for what is new.
void PeerMonitor::send_transfer_request(const std::shared_ptr<Data::LibDB>& library,
                                        const std::string& engine) {
  using namespace peer_transfers;
  TD_LOG(applog::DEBUG) << "PeerMonitor::send_transfer_request()";
  std::string account;
  {
    dba::shared_transaction t(users_);
    Data::User::PeersEnginesWithPeers online(users_);
    if (online.select(online.PeersEngines::engineid == engine) == 0) {
      TD_LOG(applog::WARNING) << "PeerMonitor: engine not online: " << engine;
      return;
    }
    account = text_of(peer_rows::nullable(online.account_id));
  }
  engine_seen(engine);
  Hashes hashes;
  {
    dba::unique_transaction t(*library);
    Data::Lib::TransfersCurrent current(*library);
    // add_offers leaves existing rows alone, so old rows would keep their available mark. Deleting
    // them first makes the engine confirm each photo again.
    current.deleteWhere(current.engineid == engine);
    Data::Lib::Images images(*library);
    // Hashes and offer rows come from the same condition inside one transaction, so the request
    // names just the photos recorded. Two images with the same file hash give two rows but one
    // hash.
    hashes =
        dba::select_distinct_values(images.file_hash, wanted_images(*library, images, account));
    add_offers(*library, engine, account,
               [&](Data::Lib::Images& i) { return wanted_images(*library, i, account); });
    t.commit();
  }
  send_transfer_message(peer_rows::array_of({engine}), "transfer_request", hashes);
}

// Answers a peer's engine with those requested hashes it may have. The sender must be online, its
// peer active, and the open library shared by the user's own account; failing any of these, the
// request is logged and left unanswered.
void PeerMonitor::on_transfer_request(const json::array_type& from,
                                      const json::object_type& message) {
  using namespace peer_transfers;
  const Hashes requested = hashes_of(message);
  if (requested.empty()) return;
  if (from.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
    return;
  }
  const std::string engine = text_of(from[0]);
  std::string peer_account;
  std::set<std::string> groups;
  std::string account;
  {
    dba::shared_transaction t(users_);
    Data::User::PeersEnginesWithPeers online(users_);
    // If the engine is listed under several peers, the ordering makes the lowest peerid the one
    // whose state, account and groups decide.
    if (online.select(online.PeersEngines::engineid == engine,
                      dba::order_by{{online.peerid, dba::ascending}}) == 0) {
      TD_LOG(applog::WARNING) << "PeerMonitor: engine not online: " << engine;
      return;
    }
    const Data::User::PeerId peer = online.peerid.get();
    // Served as the peer's own calls are: only to a linked peer.
    if (online.peer_state.get() != peer_rows::state_of(peer_rows::ACTIVE)) {
      TD_LOG(applog::INFO) << "PeerMonitor: peer not active: " << peer.value;
      return;
    }
    peer_account = text_of(peer_rows::nullable(online.account_id));
    Data::User::PeersGroupsWithGroups memberships(users_);
    groups = dba::select_distinct_values(memberships.group_guid,
                                         memberships.Data::User::PeersGroups::peerid == peer);
    account = own_account_id();
  }
  if (account.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: my account id not known";
    return;
  }
  const std::shared_ptr<Data::LibDB> library = open_library(true);
  if (!library) return;
  Hashes served;
  {
    dba::shared_transaction t(*library);
    Data::Lib::Config config(*library);
    // Only a stored JSON true counts as sharing; a missing setting or another kind of value leaves
    // the library unshared.
    const bool sharing =
        Data::Lib::Config::get_account(account, "/sharing/enable", config) == json::value(true);
    const std::string table = config.get_table_permissions(account);
    if (!sharing || table.empty()) {
      TD_LOG(applog::INFO) << "library not shared";
      return;
    }
    Data::Lib::AlbumsPermissions permissions(*library, table);
    Data::Lib::Images images(*library);
    // Requested hashes are narrowed to files that are present, not hidden, and in albums open to
    // the peer's account or one of its groups. Of h1, h2 and h3, with h2 hidden and h3 not
    // present, at most h1 is served.
    served = dba::select_distinct_values(
        images.file_hash, dba::in_values(images.file_hash, requested) && images.present &&
                              dba::logical_not(images.hidden) &&
                              PeerFilters::album_permission_filter(&permissions, peer_account,
                                                                   groups, images.imageid));
  }
  // When nothing may be served no reply is sent, so the asking side's offers just stay
  // unconfirmed.
  if (!served.empty()) send_transfer_message(json::value(from), "transfer_reply", served);
}

void PeerMonitor::on_transfer_reply(const json::array_type& from,
                                    const json::object_type& message) {
  using namespace peer_transfers;
  const Hashes offered = hashes_of(message);
  if (offered.empty()) return;
  if (from.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
    return;
  }
  const std::string engine = text_of(from[0]);
  {
    dba::shared_transaction t(users_);
    Data::User::PeersEngines online(users_);
    if (online.select(online.engineid == engine) == 0) {
      TD_LOG(applog::WARNING) << "PeerMonitor: engine not online: " << engine;
      return;
    }
  }
  const std::shared_ptr<Data::LibDB> library = open_library(true);
  if (!library) return;
  {
    dba::unique_transaction t(*library);
    Data::Lib::TransfersCurrent current(*library);
    Data::Lib::Images images(*library);
    current.available.set(true);
    // Only existing offers of this engine change. If e1 was asked for h1 and h2 and answers h1 and
    // h9, the row of h1 becomes available, h2 stays as it was, and h9 creates no row.
    current.update(
        current.engineid == engine &&
        dba::in_subquery(
            current.imageid,
            dba::select_set(images.imageid).sql(dba::in_values(images.file_hash, offered))));
    t.commit();
  }
  // An engine that answers is online: downloads that waited for it go on.
  engine_seen(engine);
  {
    // New offers of a busy engine are looked at by its next step.
    std::lock_guard lock(transfer_mutex_);
    m_transfer_marks.erase(engine);
  }
  // Comes after the commit, so the new available marks can be read, and after the block above has
  // released transfer_mutex_.
  download_sync(library);
}

}  // namespace Logic
