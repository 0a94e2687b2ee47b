/*
 * Carries out edits that reach across the whole library, with unique transactions around the
 * writes so that a step that throws keeps the earlier ones from being committed. The merge first
 * reads the other library's persons and both sides' external ids into memory, then adds the
 * unknown persons one by one. The batch call sends its entries back through the UI's own
 * dispatcher. Deleting sorts the ids by type, then hands each non-empty set to its table.
 */
#include "TDEngine/ui_library/ui_library_edits.hpp"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "platform/files.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

// --- mergeLibrary ---------------------------------------------------------------------------

// What the merge reads of both libraries before it writes anything.
struct merge_maps {
  std::map<std::int64_t, std::set<std::string>> source_ids;  // person -> every external id
  std::map<std::int64_t, std::string> source_own_ids;        // person -> its own (local) id
  std::set<std::string> target_ids;                          // every external id here
};

merge_maps read_maps(const dba::db_sqlite& source, const dba::db_sqlite& target) {
  merge_maps maps;
  each_row(source, "SELECT personid, externalid, local_flag FROM main.external_persons;", {},
           [&](sqlite::statement& s) {
             const std::int64_t person = int_at(s, 0);
             const std::string id = text_at(s, 1);
             maps.source_ids[person].insert(id);
             if (!is_null_at(s, 2) && int_at(s, 2) != 0) maps.source_own_ids[person] = id;
           });
  each_row(target, "SELECT externalid FROM main.external_persons;", {},
           [&](sqlite::statement& s) { maps.target_ids.insert(text_at(s, 0)); });
  return maps;
}

struct source_person {
  std::int64_t id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

// The live persons of the other library, in row order.
std::vector<source_person> read_persons(const dba::db_sqlite& source) {
  std::vector<source_person> persons;
  each_row(source,
           "SELECT personid, first_name, last_name FROM main.persons WHERE _df IS NULL "
           "ORDER BY rowid;",
           {}, [&](sqlite::statement& s) {
             source_person p{int_at(s, 0), {}, {}};
             if (!is_null_at(s, 1)) p.first_name = text_at(s, 1);
             if (!is_null_at(s, 2)) p.last_name = text_at(s, 2);
             persons.push_back(std::move(p));
           });
  return persons;
}

// One shared id is enough: with source ids {x, y} and only y here, the person is known, gets no
// new row, and x is not added. A person without external ids is never recognised, so each merge
// adds them anew.
bool known_here(const source_person& p, const merge_maps& maps) {
  if (const auto own = maps.source_own_ids.find(p.id);
      own != maps.source_own_ids.end() && maps.target_ids.contains(own->second))
    return true;
  const auto ids = maps.source_ids.find(p.id);
  if (ids == maps.source_ids.end()) return false;
  for (const std::string& id : ids->second)
    if (maps.target_ids.contains(id)) return true;
  return false;
}

// The other library, open for reading while the merge runs, closed on every way out.
class other_library {
 public:
  explicit other_library(const std::string& path)
      : db_(Library::detail::open_database(path, true)) {}
  ~other_library() { db_->close(); }
  other_library(const other_library&) = delete;
  other_library& operator=(const other_library&) = delete;
  const Data::LibDB& db() const { return *db_; }

 private:
  std::shared_ptr<Data::LibDB> db_;
};

// --- deleteItems ----------------------------------------------------------------------------

struct item_sets {
  std::set<AlbumId> albums;
  std::set<FaceId> faces;
  std::set<PersonId> persons;
  std::set<GroupId> groups;

  // Tries the id types in turn. An id that fits none throws, and since items_of runs before
  // deleteItems starts its transaction, the valid ids of that call are not deleted either.
  void add(const json::value& id) {
    if (Data::is_json_id<AlbumId>(id))
      albums.insert(Data::id_from_json<AlbumId>(id));
    else if (Data::is_json_id<FaceId>(id))
      faces.insert(Data::id_from_json<FaceId>(id));
    else if (Data::is_json_id<PersonId>(id))
      persons.insert(Data::id_from_json<PersonId>(id));
    else if (Data::is_json_id<GroupId>(id))
      groups.insert(Data::id_from_json<GroupId>(id));
    else
      throw std::logic_error("invalid item id");
  }
};

// Every id the call names, classified before anything is written.
item_sets items_of(const json::value& args) {
  item_sets items;
  // Each key is also read with an "s" added: "FaceId" takes one id, "FaceIds" an array. A plural
  // that is not an array is passed over silently.
  for (const std::string key : {"ItemId", "AlbumId", "FaceId", "PersonId", "GroupId"}) {
    if (given(args, key.c_str())) items.add(args[key]);
    const json::value& plural = args[key + "s"];
    if (plural.is_array())
      for (const json::value& id : plural.get_array()) items.add(id);
  }
  return items;
}

}  // namespace

json::value UI_LibraryEdits::mergeLibrary(UI& ui, const json::value& args) {
  // Paths are taken as they stand: "/" is the only separator here, "\" a file-name character.
  const std::string base_path =
      platform::refuse_nul(args["BasePath"].get_string().str(), "BasePath");
  if (base_path.empty()) throw std::logic_error("invalid base path");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Taken before read_maps, so no other writer can add external ids here between the reading of
  // target_ids and the inserts.
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  TD_LOG(applog::INFO) << "mergeLibrary: opening " << base_path;
  const other_library other(base_path);
  // Keeps the ids and the persons read from the other library in step. Declared after other, so it
  // ends while that database is still open.
  dba::shared_transaction reading(other.db());
  // A snapshot: ids inserted by the loop below do not enter target_ids, so a source person sharing
  // one with an earlier source person is not skipped for it.
  const merge_maps maps = read_maps(other.db(), *db);
  for (const source_person& p : read_persons(other.db())) {
    if (known_here(p, maps)) continue;
    // A new object for each person, so a name set for the previous one cannot carry over to a
    // person whose name is NULL.
    Persons persons(*db);
    if (p.first_name) persons.first_name.set(*p.first_name);
    if (p.last_name) persons.last_name.set(*p.last_name);
    // The new person gets a fresh guid as local id; the id that was their own in the other library
    // comes in below with the rest of source_ids.
    persons.insert_local_external(make_guid());
    const PersonId person = persons.personid.get();
    persons.record_reset_person_suspects(undo, person);
    const auto ids = maps.source_ids.find(p.id);
    if (ids == maps.source_ids.end()) continue;
    // An id some person here already holds stays with that person.
    ExternalPersons external(*db);
    const std::uint32_t taken = dba::select_set(external.externalid)
                                    .select(dba::in_values(external.externalid, ids->second));
    // This loop only reports the ids already held; ids->second still goes to insert_ids whole,
    // along with the object that holds the rows found.
    for (std::uint32_t row = 0; row < taken; ++row) {
      external.set_row(row);
      TD_LOG(applog::WARNING) << "mergeLibrary: failed to insert external id: "
                              << external.externalid.get();
    }
    ExternalPersons::insert_ids(person, external, undo, ids->second);
  }
  tr.commit();
  return undo.to_json();
}

json::value_puller UI_LibraryEdits::updateLibrary(UI& ui, const json::value& args) {
  const handler_log log("updateLibrary");
  const json::array_type& updates = args["updates"].get_array();
  json::value results = json::value::make_array();
  if (updates.empty()) {
    log.end("update empty");
    return json::value_puller(results);
  }
  // The user database first, then the library: nested writes to either become savepoints, and
  // the locks are always taken in this order.
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction user_tr(*users);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction library_tr(*db);
  for (const json::value& update : updates) {
    // The result is dropped: this call and the one on call_args serve only to reject an entry that
    // is not an object.
    update.get_object();
    const std::string method = update["method"].get_string().str();
    const json::value& call_args = update["args"];
    call_args.get_object();
    // to_value() builds the whole reply while both transactions are open; a puller kept for later
    // would be read after the commits. An exception from a call leaves the loop before either
    // commit.
    results.push_back(
        ui.dispatch_call(method, call_args, comm::state::status_function()).to_value());
  }
  library_tr.commit();
  user_tr.commit();
  log.end();
  return json::value_puller(results);
}

json::value UI_LibraryEdits::deleteItems(UI& ui, const json::value& args) {
  const handler_log log("deleteItems");
  const item_sets items = items_of(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  // The same undo record passes through all the deletions, so one handle covers the whole call.
  if (!items.faces.empty()) Faces(*db).delete_for_items(undo, items.faces);
  // Sub-albums go too: "a9", with album 5 under it and 6 under 5, takes all three.
  if (!items.albums.empty()) Albums(*db).update_subtree(undo, items.albums);
  if (!items.persons.empty()) Persons(*db).delete_person_links(undo, items.persons);
  if (!items.groups.empty()) Groups(*db).delete_groups(undo, items.groups);
  tr.commit();
  log.end();
  return undo.to_json();
}

}  // namespace Logic
