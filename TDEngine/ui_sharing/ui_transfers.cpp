/*
 * Starts, lists, changes and removes transfers of photos from a peer's library. A start first asks
 * the peer for photos, faces and people, then creates its records in one library transaction,
 * reporting progress between the steps. Listing combines peers from the user database, transfer
 * rows and byte counts of running downloads; the fuller list adds the background start calls and
 * shows a transfer by its call while that call is on record. State change and removal turn the
 * UI's record ids into SQL conditions through one shared function. The function that reaches the
 * peer is process-wide and can be replaced.
 */
#include "TDEngine/ui_sharing/ui_transfers.hpp"

#include <boost/thread/thread.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/ui_core/active_query.hpp"
#include "TDEngine/ui_core/background_call.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_sharing/ui_peers.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"

namespace Logic {
namespace ui_transfers {

using Data::Lib::AlbumId;
using Data::Lib::ImageId;
using Data::Lib::TransferId;
using Data::Lib::Transfers;
using Data::User::PeerId;

// Guards peer_call, which set_peer_call may replace while starts on other threads read it. While
// peer_call is empty, calls go to UI_Peers.
std::mutex peer_call_mutex;
UI_Transfers::peer_call_function peer_call;

json::value call_peer(UI& ui, const std::string& method, const json::value& args) {
  UI_Transfers::peer_call_function call;
  {
    // The lock covers the copy alone. If it were held during the call, one start waiting at its
    // peer would block all the others.
    const std::lock_guard<std::mutex> lock(peer_call_mutex);
    call = peer_call;
  }
  if (call) return call(ui, method, args);
  json::value reply;
  return UI_Peers::peerCall(method, args, reply);
}

// An id array of the arguments as a set in JSON value order (absent or null: empty).
std::set<json::value> id_set_of(const json::value& args, const char* key) {
  // Repeated ids collapse here, so each is sent to the peer once, in an order that does not depend
  // on the caller.
  std::set<json::value> ids;
  if (!given(args, key)) return ids;
  for (const json::value& id : args[key].get_array()) ids.insert(id);
  return ids;
}

json::value array_of(const std::set<json::value>& ids) {
  json::value out = json::value::make_array();
  for (const json::value& id : ids) out.push_back(id);
  return out;
}

// The account of the peer that shares the library `handle` of the engine `engine`.  The handle
// is compared as the JSON text the table stores, bound by the query builder.
std::string peer_account_of(const std::string& engine, const json::value& handle) {
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::shared_transaction tr(*users);
  Data::User::PeersLibrariesWithPeers t(*users);
  // A peer with a null account does not count as a match, so its library is reported as not found.
  // If several rows match, the first is used.
  const std::uint32_t n =
      dba::select_set(t.account_id)
          .select(t.engineid == engine && t.lib_handle == handle && dba::is_not_null(t.account_id));
  if (n == 0) throw comm::handle_error("library not found");
  t.set_row(0);
  return t.account_id.get();
}

// The five progress reports of a start, each an interruption point, each followed by the
// call's "delay".
class start_progress {
 public:
  explicit start_progress(std::optional<std::int64_t> delay) : delay_(delay) {
    report_["action"] = json::value("TransferStart");
    // Reports run from complete 0 to complete 4, so the last one reaches the total.
    report_["total"] = json::value(std::int64_t{4});
  }
  // A member set here stays in report_ and goes out with the later reports too: TransferId, set
  // before report 2, is also in reports 3 and 4.
  void set(const char* key, json::value v) { report_[key] = std::move(v); }
  void report(std::int64_t complete, const char* step, std::int64_t localization) {
    report_["complete"] = json::value(complete);
    report_["step"] = json::value(step);
    report_["localizationId"] = json::value(localization);
    // An interrupt leaves the start by an exception before this step is announced. The sleep
    // below, in seconds, is an interruption point as well.
    boost::this_thread::interruption_point();
    comm::send_call_status(report_);
    if (delay_) boost::this_thread::sleep_for(boost::chrono::seconds(*delay_));
  }

 private:
  json::value report_ = json::value::make_object();
  std::optional<std::int64_t> delay_;
};

// For the term imageids and the single id i1 the result is [{"imageids":["i1"]}].
json::value query_of(const char* term, const std::set<json::value>& ids) {
  json::value element = json::value::make_object();
  element[term] = array_of(ids);
  json::value query = json::value::make_array();
  query.push_back(std::move(element));
  return query;
}

// The "queries" of "multiQuery": a photos and a faces query for each selection given.
json::value queries_of(const json::value& args, const std::set<json::value>& images,
                       const std::set<json::value>& albums, const std::set<json::value>& branches) {
  // albumMembership is 1 when at least one of these arguments is given, otherwise 0. It goes with
  // the album and branch selections, not with single photos.
  const bool placed = given(args, "Name") || given(args, "ParentId") || given(args, "Type");
  const json::value membership(std::int64_t{placed ? 1 : 0});
  json::value queries = json::value::make_array();
  const auto add = [&](const char* term, const std::set<json::value>& ids, bool by_album) {
    if (ids.empty()) return;
    json::value photos = json::value::make_object();
    photos["method"] = json::value("photos");
    photos["args"] = json::value::make_object();
    photos["args"]["Query"] = query_of(term, ids);
    if (by_album) photos["args"]["albumMembership"] = membership;
    // Copied once Query and albumMembership are set, so that both queries cover the same
    // selection. Photos must be pushed before faces because transferStart reads the reply in
    // pairs: with images and albums given there are four queries, photos at 0 and 2, faces at 1
    // and 3.
    json::value faces = photos;
    faces["method"] = json::value("faces");
    faces["args"]["IncludeUnknown"] = json::value(true);
    queries.push_back(std::move(photos));
    queries.push_back(std::move(faces));
  };
  add("imageids", images, false);
  add("albumids", albums, true);
  add("branchids", branches, true);
  return queries;
}

// A record id's rows: [transfer], [transfer, album or null], [transfer, album or null, photo].
dba::sql_boolean rows_of(Transfers& t, const json::value& record) {
  const json::array_type& id = record.get_array();
  // Earlier records of the same call may already have been applied when this throws; the callers'
  // uncommitted transaction is what undoes them.
  if (id.empty() || id.size() > 3) throw std::invalid_argument("invalid RecordId");
  // With 19 standing for album 1 and 37 for photo 2, the record t1, 19, 37 becomes transfer 1 and
  // album 1 and photo 2. A null album needs its own test, since a comparison with NULL is never
  // true in SQL. A record without an album element matches rows with and without an album.
  dba::sql_boolean where = t.transferid == Data::id_from_json<TransferId>(id[0]);
  if (id.size() >= 2) {
    where = where && (id[1].is_null() ? dba::is_null(t.transfer_albumid)
                                      : t.transfer_albumid == Data::id_from_json<AlbumId>(id[1]));
  }
  if (id.size() == 3) where = where && t.transfer_imageid == Data::id_from_json<ImageId>(id[2]);
  return where;
}

// Entry order of "transferAll": "PeerId", "TransferId", "AlbumId", "ImageId" in JSON value
// order, a missing member counting as null.
struct entry_order {
  // The first member that differs decides. Null sorts before text, so a call entry without a
  // PeerId comes ahead of the peers' rows.
  bool operator()(const json::value& a, const json::value& b) const {
    for (const char* key : {"PeerId", "TransferId", "AlbumId", "ImageId"}) {
      const json::value& x = a[key];
      const json::value& y = b[key];
      if (x < y) return true;
      if (y < x) return false;
    }
    return false;
  }
};

}  // namespace ui_transfers

// Takes effect for the next peer call; one already under way goes on with the copy it took.
void UI_Transfers::set_peer_call(peer_call_function call) {
  const std::lock_guard<std::mutex> lock(ui_transfers::peer_call_mutex);
  ui_transfers::peer_call = std::move(call);
}

// The peer is asked before the library transaction opens, so a slow peer does not hold up the
// library: a second start can commit while the first still waits. An exception before tr.commit(),
// such as an interruption at one of the first four reports, leaves the transaction uncommitted.
json::value UI_Transfers::transferStart(UI& ui, const json::value& args) {
  using namespace ui_transfers;
  const handler_log log("transferStart");
  const std::set<json::value> images = id_set_of(args, "PeerImageIds");
  const std::set<json::value> albums = id_set_of(args, "PeerAlbumIds");
  const std::set<json::value> branches = id_set_of(args, "PeerBranchIds");
  const json::value& library = args["LibraryId"];
  const UI_Peers::library_id library_id = UI_Peers::read_library_id(args);
  std::optional<std::int64_t> delay;
  if (given(args, "delay")) delay = args["delay"].get_integer();
  // Looked up before the first report, so an unknown library fails without any peer call.
  const std::string account = peer_account_of(library_id.engine, library_id.handle);

  start_progress status(delay);
  status.report(0, "fetching photos", 130);
  json::value query = json::value::make_object();
  query["LibraryId"] = library;
  query["queries"] = queries_of(args, images, albums, branches);
  const json::value reply = call_peer(ui, "multiQuery", query);
  const json::array_type& photos_array = reply.get_array();
  // This concerns a reply with no lists at all, and ends the start before a transfer id is taken.
  // A reply of two empty lists has size 2 and goes on to create a transfer.
  if (photos_array.empty()) {
    log.end("photo_array empty");
    return json::value();
  }
  // The expression as the failure names it.
  if ((photos_array.size() & 1) != 0)
    applog::assertion_failed("(photos_array.size()&1) == 0", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
  start_records in{args, account, TransferId(), {}, {}, {}, {}};
  // Even places hold photos and odd places faces, in the order queries_of gave them. The size is
  // checked for being even because i + 1 would otherwise run past the end.
  for (std::size_t i = 0; i < photos_array.size(); i += 2) {
    for (const json::value& photo : photos_array[i].get_array()) in.photos.push_back(photo);
    for (const json::value& face : photos_array[i + 1].get_array()) in.faces.push_back(face);
  }
  status.report(1, "fetching people", 131);

  std::set<json::value> person_ids;
  // A face without an ImageId or FaceId stays in in.faces but is not indexed, and its person is
  // not requested. A face without a PersonId is indexed all the same. As person_ids is a set, a
  // person on ten faces is requested once.
  for (const json::value& face : in.faces) {
    const json::value& image = face["ImageId"];
    const json::value& face_id = face["FaceId"];
    if (image.is_null() || face_id.is_null()) continue;
    in.faces_by_photo[image][face_id] = face;
    if (!face["PersonId"].is_null()) person_ids.insert(face["PersonId"]);
  }
  json::value people = json::value::make_object();
  people["LibraryId"] = library;
  people["PersonIds"] = array_of(person_ids);
  // Sent even when no face names a person; PersonIds is then an empty array.
  const json::value persons = call_peer(ui, "people", people);
  for (const json::value& person : persons.get_array()) in.persons.push_back(person);

  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  Transfers transfers(*db);
  // The id is taken in the same transaction that stores its rows. It goes into the progress report
  // before the rows are committed, so that transferAll can match the call with them.
  in.transfer = transfers.next_transfer_id();
  const json::value transfer_id = Data::id_to_json(in.transfer);
  status.set("TransferId", transfer_id);
  status.report(2, "creating records", 132);
  json::value result = json::value::make_object();
  result["TransferId"] = transfer_id;
  TD_LOG(applog::INFO) << "transferStart: TransferId " << transfer_id;
  create_records(ui, tr, undo, in, result);
  // Comes after the records exist and before the commit; the undo member of the result is built
  // from this record.
  Transfers::register_insert_undo(in.transfer, transfers, undo);
  status.report(3, "commit", 133);
  tr.commit();
  status.report(4, "complete", 134);
  result["undo"] = undo.to_json();
  log.end();
  return result;
}

// A row is left out when it has no account, when its account matches no peer, or when its photo is
// not in images. The peers are read into a map first because they are in another database than the
// transfers. The rows come in no set order; transferAll sorts them.
json::value UI_Transfers::transferGet(UI& ui, const json::value&) {
  using namespace ui_transfers;
  const handler_log log("transferGet");
  ActiveQuery::set_rerun_delay(1);
  std::map<std::string, PeerId> peers;
  each_row(*Data::UserDB::get(),
           "SELECT peerid, account_id FROM main.peers WHERE account_id IS NOT NULL;", {},
           [&](sqlite::statement& s) { peers.emplace(text_at(s, 1), PeerId(int_at(s, 0))); });

  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Names the tables that the two library queries below read, so a query that reads a further
  // table has to add it here.
  db->note_tables_queried({"main.transfers", "main.images", "temp.transfers_current"});
  dba::shared_transaction tr(*db);
  // A download that has not counted any bytes yet shows none; of several engines fetching one
  // photo the furthest counts.
  std::map<std::int64_t, std::int64_t> downloaded;
  // Counts are kept per photo, not per transfer. Engines at 100 and 300 bytes give 300, and if two
  // running transfers hold that photo, both show 300.
  each_row(*db,
           "SELECT imageid, MAX(transfer_bytes) FROM temp.transfers_current "
           "WHERE transfer_bytes IS NOT NULL GROUP BY imageid;",
           {}, [&](sqlite::statement& s) { downloaded[int_at(s, 0)] = int_at(s, 1); });

  json::value result = json::value::make_array();
  each_row(*db,
           "SELECT t.transferid, t.transfer_albumid, t.transfer_peerid, t.transfer_state, "
           "i.imageid, i.file_size, i.serial_number FROM main.transfers AS t "
           "JOIN main.images AS i ON t.transfer_imageid = i.imageid "
           "WHERE t.transfer_peerid IS NOT NULL;",
           {}, [&](sqlite::statement& s) {
             const auto peer = peers.find(text_at(s, 2));
             if (peer == peers.end()) return;
             const auto optional_int = [&](int column) {
               return is_null_at(s, column) ? json::value() : json::value(int_at(s, column));
             };
             const std::int64_t image = int_at(s, 4);
             json::value entry = json::value::make_object();
             entry["PeerId"] = Data::id_to_json(peer->second);
             entry["TransferId"] = Data::id_to_json(TransferId(int_at(s, 0)));
             entry["AlbumId"] =
                 is_null_at(s, 1) ? json::value() : id_for_ui(ui, AlbumId(int_at(s, 1)));
             entry["ImageId"] = id_for_ui(ui, ImageId(image));
             entry["FileSize"] = optional_int(5);
             entry["SN"] = optional_int(6);
             entry["State"] = optional_int(3);
             // States 0 and 1 count as running. A row with a null state is listed with State null
             // and without Downloaded, even if bytes are counted for its photo.
             const bool running = !is_null_at(s, 3) && int_at(s, 3) >= 0 && int_at(s, 3) <= 1;
             if (const auto at = downloaded.find(image); running && at != downloaded.end())
               entry["Downloaded"] = json::value(at->second);
             result.push_back(std::move(entry));
           });
  log.end();
  return result;
}

json::value UI_Transfers::transferAll(UI& ui, const json::value& args) {
  using namespace ui_transfers;
  const handler_log log("transferAll");
  // Background starts are recorded under this name, not under transferStart, the name bound in the
  // method table.
  json::value filter = json::value::make_object();
  filter["method"] = json::value("transfer.start");
  const json::value calls = ui.background_calls().bgGet(filter);
  std::set<json::value, entry_order> entries;
  std::set<TransferId> started;
  for (const json::value& call : calls.get_array()) {
    const json::value data = call["data"].is_object() ? call["data"] : json::value::make_object();
    const json::value transfer = data["TransferId"];
    // A start has no id until it has opened its transaction. Until then its entry carries a null
    // TransferId and holds back no rows.
    if (!transfer.is_null()) started.insert(Data::id_from_json<TransferId>(transfer));
    // The caller's extra supplies the first members. CallId and TransferId are written after it,
    // so an extra with a TransferId of its own cannot hide the real one. An extra that is not an
    // object adds nothing.
    json::value entry = call["extra"].is_object() ? call["extra"] : json::value::make_object();
    entry["CallId"] = call["id"];
    entry["TransferId"] = transfer;
    entries.insert(std::move(entry));
  }
  const json::value rows = transferGet(ui, args);
  // A transfer that has a call entry is not listed a second time by its rows. Once the call's
  // record is gone, its id is no longer in started and the rows appear.
  for (const json::value& row : rows.get_array())
    if (!started.contains(Data::id_from_json<TransferId>(row["TransferId"]))) entries.insert(row);
  json::value result = json::value::make_array();
  for (const json::value& entry : entries) result.push_back(entry);
  log.end();
  return result;
}

// Sets the rows of the given records to state 0, 1 or 2. The state is checked before the database
// is touched, and the records share one transaction, so a malformed third record also undoes the
// first two. An empty list or an unknown transfer changes nothing and still returns null.
json::value UI_Transfers::transferChangeState(UI&, const json::value& args) {
  using namespace ui_transfers;
  const handler_log log("transferChangeState");
  const json::array_type& records = args["RecordIds"].get_array();
  const std::int64_t state = args["State"].get_integer();
  if (state < 0 || state > 2) throw std::invalid_argument("invalid state argument");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  for (const json::value& record : records) {
    Transfers t(*db);
    // Rows in state 4 keep it, while state 3 can still be set back. Rows with a null state do not
    // match either, as NULL is not less than 4 in SQL.
    const dba::sql_boolean where =
        rows_of(t, record) && dba::less(t.transfer_state, Transfers::transfer_state_type{4});
    t.transfer_state.set(static_cast<Transfers::transfer_state_type>(state));
    t.update(where);
  }
  tr.commit();
  log.end();
  return json::value();
}

// Takes the same record ids as transferChangeState and is likewise all or nothing, but has no
// condition on the state, so rows in state 4 are deleted too.
json::value UI_Transfers::transferRemove(UI&, const json::value& args) {
  using namespace ui_transfers;
  const handler_log log("transferRemove");
  const json::array_type& records = args["RecordIds"].get_array();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  for (const json::value& record : records) {
    Transfers t(*db);
    t.deleteWhere(rows_of(t, record));
  }
  tr.commit();
  log.end();
  return json::value();
}

// The strings are the names callers use, so they have to stay as they are if a member function is
// renamed.
void register_transfer_methods(MethodTable& table) {
  table.bind_ui<LocalUI>("transferGet", &UI_Transfers::transferGet);
  table.bind_ui<LocalUI>("transferAll", &UI_Transfers::transferAll);
  table.bind_ui<LocalUI>("transferStart", &UI_Transfers::transferStart);
  table.bind_ui<LocalUI>("transferChangeState", &UI_Transfers::transferChangeState);
  table.bind_ui<LocalUI>("transferRemove", &UI_Transfers::transferRemove);
}

}  // namespace Logic
