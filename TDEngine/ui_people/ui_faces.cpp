/*
 * Answers the UI's requests for lists, counts and pictures of faces, and reads or sets the suspect
 * threshold. The longest path is the detailed list: the arguments become one SQL condition, each
 * row becomes a small sort record plus a JSON object, the records are sorted, and the objects are
 * then moved out in that order. Cluster locks, kept in the `UI` object behind its mutex, carry
 * cluster positions from one such call to the next. Each handler that reaches the library opens
 * its own transaction, and the table at the end binds the handlers to their method names.
 */
#include "TDEngine/ui_people/ui_faces.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/member_key.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_core/ui_rows.hpp"
#include "TDEngine/ui_library/ui_photo_files.hpp"
#include "TDEngine/ui_people/face_order.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/message_keys.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

// The limit holds per `UI` object, since the map of locks lives there.
constexpr std::size_t max_cluster_locks = 10;

// The kinds of faces, as indexes of the rank array.
enum kind : std::size_t { unknown, suspect, person, manual };
// Must keep the order of `kind`: `read_ranks` uses the position of a name found here as the index
// into the ranks.
constexpr std::array<const char*, 4> kind_names{"unknown", "suspect", "person", "manual"};
using kind_ranks = std::array<std::uint32_t, 4>;

// One connection's lock of one key: the serial of its last use and the positions of the
// clusters it has listed (never changed once set).
struct cluster_lock {
  // Taken from a counter in the `UI` and renewed on each update, so the lowest serial marks the
  // lock unused for longest.
  std::uint32_t serial = 0;
  std::map<std::int64_t, std::int32_t> positions;
};

// The face kinds of "FaceTypes" with their ranks for the "type" ordering.
kind_ranks read_ranks(const json::value& types) {
  if (types.is_null()) return {1, 2, 3, 4};
  kind_ranks ranks{};
  // Ranks start at 1 because 0 means that the kind was not asked for. The counter also moves past
  // unknown names, so ["person", "x", "unknown"] gives person 1, unknown 3 and the others 0. An
  // empty list leaves all at 0 and so selects nothing, unlike null, which asks for all four.
  std::uint32_t counter = 1;
  for (const json::string_type& name : array_strings(types)) {
    const auto known = std::find(kind_names.begin(), kind_names.end(), name.view());
    if (known != kind_names.end()) {
      ranks[static_cast<std::size_t>(known - kind_names.begin())] = counter;
    } else {
      TD_LOG(applog::WARNING) << "getFaceDetails: invalid face type '" << name.view() << "'";
    }
    ++counter;
  }
  return ranks;
}

// The condition on the kinds whose rank is not 0.
dba::sql_boolean kind_condition(FacesImages& t, const kind_ranks& ranks) {
  // Starts from false and adds one term for each pair of kinds, shorter when both of a pair are
  // wanted: unknown with suspect is just "no person". Suspect and person alone give "suspect set
  // and no person, or person and `dirty_sem` both set". `getFaceDetails` sorts each row into a
  // kind by the same tests, so a change here must be made there too.
  dba::sql_boolean k = dba::sql_false;
  if (ranks[unknown]) {
    k = ranks[suspect] ? dba::is_null(t.personid)
                       : dba::is_null(t.suspectid) && dba::is_null(t.personid);
  } else if (ranks[suspect]) {
    k = dba::is_not_null(t.suspectid) && dba::is_null(t.personid);
  }
  if (ranks[person]) {
    k = ranks[manual] ? k || dba::is_not_null(t.personid)
                      : k || (dba::is_not_null(t.personid) && dba::is_not_null(t.dirty_sem));
  } else if (ranks[manual]) {
    k = k || (dba::is_not_null(t.personid) && dba::is_null(t.dirty_sem));
  }
  return k;
}

// Reads the matching rows with the columns "Details" asks for; the number of rows.
std::uint32_t select_faces(FacesImages& t, std::uint32_t details, const dba::sql_boolean& where) {
  Faces& f = t;
  // These columns are what `getFaceDetails` reads for itself to find the kind, the cluster and the
  // sort values. A column it starts to use belongs here, whatever `details` asks for.
  auto always = std::tie(f.faceid, t.imageid, f.clusterid, f.suspectid, f.suspect_conf, f.personid,
                         f.dirty_sem, t.present, t.image_date);
  auto eyes = std::tie(f.serial_number, f.left_eye_x, f.left_eye_y, f.right_eye_x, f.right_eye_y);
  auto photo = std::tie(t.image_width, t.image_height, t.manipulations, f.tag_x, f.tag_y, f.bbox_x,
                        f.bbox_y, f.bbox_w, f.bbox_h, f.bbox_rotate);
  auto crop = std::tie(f.face_width, f.face_height);
  // The tuples made by `std::tie` hold references, so the select works on the table's own columns
  // and `set_row` can later step through them.
  const auto run = [&](auto columns) {
    return std::apply([&](auto&... c) { return dba::select_set(c...).select(where); }, columns);
  };
  if (details == 0) return run(always);
  // Bit 1 adds the photo columns and bit 2 the crop size, while any value but 0 adds the eyes: 4
  // gives the eyes alone. Each combination is a tuple of another type, hence one call for each.
  const bool in_photo = details & 1, in_crop = details & 2;
  if (in_photo && in_crop) return run(std::tuple_cat(always, eyes, photo, crop));
  if (in_photo) return run(std::tuple_cat(always, eyes, photo));
  if (in_crop) return run(std::tuple_cat(always, eyes, crop));
  return run(std::tuple_cat(always, eyes));
}

// Every person's ranks of (first, last) name (name_ranks), a NULL name read as empty.
std::unordered_map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> load_name_ranks(
    const dba::db_sqlite& db) {
  Persons persons(db);
  const std::uint32_t n = dba::select_set(persons.personid, persons.first_name, persons.last_name)
                              .select(dba::sql_true);
  std::vector<std::int64_t> ids(n);
  // The views point into the rows held by `persons`, so that table must not be selected again
  // before `name_ranks` has used them.
  std::vector<std::string_view> first(n), last(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    persons.set_row(i);
    ids[i] = persons.personid.get().value;
    if (const std::string* name = persons.first_name.stored()) first[i] = *name;
    if (const std::string* name = persons.last_name.stored()) last[i] = *name;
  }
  const std::vector<std::uint32_t> first_ranks = name_ranks(first), last_ranks = name_ranks(last);
  std::unordered_map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> ranks;
  ranks.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i)
    ranks.emplace(ids[i], std::pair(first_ranks[i], last_ranks[i]));
  return ranks;
}

// Keeps the clusters listed before the last face of a larger cluster (also single-face ones)
// and records their positions under `key`; drops the least recently used locks beyond ten.
void update_lock(UI& ui, const json::value& key, const std::vector<face_record>& sorted) {
  const std::size_t n = sorted.size();
  std::size_t cut = 0;
  // The counts are shared with the caller, which lists a cluster only from 2 up. Take the sorted
  // clusters A, B, A, C: A counts 2, so the cut ends at 3; B and C count 1 and are raised to 2.
  // The next loop sets C, behind the cut, back to 0, so A and B are kept.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t* count = sorted[i].cluster_count;
    if (!count) continue;
    if (*count > 1) {
      cut = i + 1;
    } else {
      *count = 2;
    }
  }
  for (std::size_t i = cut; i < n; ++i)
    if (sorted[i].cluster_count) *sorted[i].cluster_count = 0;

  const std::lock_guard lock(ui.cluster_locks_mutex());
  auto& locks = ui.cluster_locks();
  // The map stores `shared_ptr<void>`, so nothing checks the casts below: every entry put into it
  // must be a `cluster_lock`.
  std::shared_ptr<void>& slot = locks[key];
  if (!slot) slot = std::make_shared<cluster_lock>();
  auto& entry = *static_cast<cluster_lock*>(slot.get());
  entry.serial = ++ui.cluster_lock_serial();
  // Positions run from -n upward and also step over faces without a cluster. `emplace` keeps the
  // first position a cluster ever got: with 4 faces A, B, A, C, A stays at -4 although it appears
  // again at -2, and a later call under the same key does not move it either.
  std::int64_t position = -static_cast<std::int64_t>(n);
  for (std::size_t i = 0; i < cut; ++i, ++position)
    if (sorted[i].cluster_count)
      entry.positions.emplace(sorted[i].cluster, static_cast<std::int32_t>(position));
  // The entry touched above carries the newest serial, so an older one is dropped.
  while (locks.size() > max_cluster_locks) {
    auto oldest = locks.begin();
    for (auto it = locks.begin(); it != locks.end(); ++it)
      if (static_cast<cluster_lock*>(it->second.get())->serial <
          static_cast<cluster_lock*>(oldest->second.get())->serial)
        oldest = it;
    TD_LOG(applog::INFO) << "erasing cluster lock: " << oldest->first;
    locks.erase(oldest);
  }
}

}  // namespace

std::vector<UI_Faces::order_step> UI_Faces::parse_order(const json::value& order) {
  static constexpr std::array<std::pair<std::string_view, ordering>, 7> names{{
      {"type", ordering::type},
      {"confidence", ordering::confidence},
      {"personid", ordering::personid},
      {"firstname", ordering::firstname},
      {"lastname", ordering::lastname},
      {"imagedate", ordering::imagedate},
      {"cluster", ordering::cluster},
  }};
  // The first mention of a name wins: ["type", "-type", "cluster"] sorts by type ascending, then
  // by cluster. Unknown names are logged and skipped, so a bad entry does not fail the call; if
  // none is left, the chain is empty and nothing is sorted.
  std::vector<order_step> chain;
  for (const json::string_type& text : array_strings(order)) {
    const std::string_view whole = text.view();
    TD_LOG(applog::TRACE) << "order: " << whole;
    const bool descending = whole.starts_with('-');
    const std::string_view name = descending ? whole.substr(1) : whole;
    const auto known = std::find_if(names.begin(), names.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    if (known == names.end()) {
      TD_LOG(applog::WARNING) << "getFaceDetails: invalid ordering '" << whole << "'";
      continue;
    }
    if (std::none_of(chain.begin(), chain.end(),
                     [&](const order_step& s) { return s.by == known->second; }))
      chain.push_back({known->second, descending});
  }
  return chain;
}

// Face ids take precedence over person ids, and those over a query; without any of them all faces
// are in scope, limited by kind and presence.
json::value UI_Faces::getFaceDetails(UI& ui, const json::value& args) {
  // `log.end()` stands before each return and is not reached when something throws; the other
  // handlers follow the same pattern.
  const handler_log log("getFaceDetails");
  kind_ranks ranks = read_ranks(args["FaceTypes"]);
  const json::value& details_arg = args["Details"];
  // Only the low 32 bits count, of negative values too.
  const auto details =
      details_arg.is_null() ? 0u : static_cast<std::uint32_t>(details_arg.get_integer());

  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Held until the call returns, so that the faces and the names read later for sorting come from
  // the same transaction.
  dba::shared_transaction tr(*db);
  FacesImages t(*db);

  dba::sql_boolean scope = dba::sql_true;
  bool query_used = false;
  // Null and empty differ: null falls through to the next argument, while an empty list gives an
  // empty result and not every face.
  if (const json::value& ids = args["FaceIds"]; !ids.is_null()) {
    const id_set<FaceId> faces = read_ids<FaceId>(ids);
    if (faces.empty()) {
      log.end();
      return json::value::make_array();
    }
    scope = dba::in_values(t.faceid, faces);
  } else if (const json::value& persons_arg = args["PersonIds"]; !persons_arg.is_null()) {
    const id_set<PersonId> persons = read_ids<PersonId>(persons_arg);
    if (persons.empty()) {
      log.end();
      return json::value::make_array();
    }
    // An unknown face belongs to no person, so its kind is switched off before the ranks shape the
    // conditions below. Suspects are then matched by `suspectid`, the named kinds by `personid`.
    ranks[unknown] = 0;
    scope = dba::sql_false;
    if (ranks[suspect]) scope = scope || dba::in_values(t.suspectid, persons);
    if (ranks[person] || ranks[manual]) scope = scope || dba::in_values(t.personid, persons);
  } else if (const json::value& terms = args["Query"]; !terms.is_null()) {
    const image_query<FacesImages> query(t, terms.get_array());
    scope = query.condition();
    query_used = true;
  }
  // Faces on absent photos are left out, except those with both a person and `dirty_sem` set. The
  // exception falls away when the person kind is not wanted or a query is used.
  const dba::sql_boolean presence =
      ranks[person] == 0 || query_used
          ? dba::sql_boolean(t.present)
          : t.present || (dba::is_not_null(t.dirty_sem) && dba::is_not_null(t.personid));
  const std::uint32_t n = select_faces(t, details, presence && scope && kind_condition(t, ranks));

  // A copy, so that a call of the same connection updating the lock meanwhile is not seen.
  const json::value& lock_key = args["ClusterLock"];
  std::optional<std::map<std::int64_t, std::int32_t>> positions;
  if (!lock_key.is_null()) {
    const std::lock_guard lock(ui.cluster_locks_mutex());
    const auto found = ui.cluster_locks().find(lock_key);
    if (found != ui.cluster_locks().end())
      positions = static_cast<const cluster_lock*>(found->second.get())->positions;
  }

  // Records and objects grow in step, and `index` links a record to its object, so sorting moves
  // only the small records and not the JSON.
  std::vector<face_record> records;
  std::vector<json::value> objects;
  records.reserve(n);
  objects.reserve(n);
  // Records keep pointers to these counts. An `unordered_map` leaves its elements in place when it
  // grows; a container that moves them would break the pointers.
  std::unordered_map<std::int64_t, std::uint32_t> cluster_counts;
  Faces::member_list members;  // of each face's object in turn
  for (std::uint32_t i = 0; i < n; ++i) {
    t.set_row(i);
    face_record r;
    if (t.personid.is_null()) {
      const bool suggested = !t.suspectid.is_null();
      r.rank = ranks[suggested ? suspect : unknown];
      // Leaving before anything is appended keeps both vectors the same length.
      if (r.rank == 0) continue;
      face_row_members(t, ui, members);
      json::value suspects = json::value::make_array();
      if (suggested) {
        const PersonId suggestion = t.suspectid.get();
        suspects.push_back(id_for_ui(ui, suggestion));
        r.person = suggestion.value;
        // Negated, so that ascending order puts the surest suggestion first: 0.9 becomes -0.9 and
        // comes before -0.5. Named faces get -1000, ahead of any score up to 1.
        r.confidence = -float_or(t.suspect_conf, 0.0f);
      } else if (!t.clusterid.is_null()) {
        const ClusterId cluster = t.clusterid.get();
        r.cluster = cluster.value;
        r.cluster_count = &cluster_counts[cluster.value];
        // Counts only the faces in this reply: a large cluster with one matching face counts as 1.
        // Suspects do not get here, even when they have a cluster.
        ++*r.cluster_count;
        if (positions) {
          const auto p = positions->find(cluster.value);
          if (p != positions->end()) r.lock_position = p->second;
        }
      }
      // Every face without a person gets this member, with an empty array when there is no
      // suggestion; named faces do not get it.
      members.emplace_back(Data::member_key<"SuspectIds">(), std::move(suspects));
    } else {
      const bool drawn = t.dirty_sem.is_null();
      r.rank = ranks[drawn ? manual : person];
      if (r.rank == 0) continue;
      r.person = t.personid.get().value;
      r.confidence = -1000;
      face_row_members(t, ui, members);
    }
    objects.push_back(json::value(Faces::object_of(members)));
    r.face = t.faceid.get().value;
    r.index = static_cast<std::uint32_t>(records.size());
    // The rows stay read until the call ends: the date is the stored text itself.
    if (const std::string* date = t.image_date.stored()) r.date = *date;
    records.push_back(r);
  }

  TD_LOG(applog::DEBUG) << "getFaceDetails: setup sort";
  const std::vector<order_step> chain =
      args["Order"].is_null() ? std::vector<order_step>() : parse_order(args["Order"]);
  // The ranks are loaded only when a name ordering asks for them, as that reads the whole persons
  // table.
  if (std::any_of(chain.begin(), chain.end(), [](const order_step& s) {
        return s.by == ordering::firstname || s.by == ordering::lastname;
      })) {
    const auto ranks = load_name_ranks(*db);
    for (face_record& r : records) {
      // A suspect is sorted by the name of the suggested person. Faces whose person is not found
      // keep the record's initial ranks.
      const auto found = ranks.find(r.person);
      if (found == ranks.end()) continue;
      r.first_name = found->second.first;
      r.last_name = found->second.second;
    }
  }

  if (chain.empty()) {
    TD_LOG(applog::DEBUG) << "getFaceDetails: no sorting";
  } else {
    TD_LOG(applog::DEBUG) << "getFaceDetails: sorting results";
    sort_faces(chain, records);
    TD_LOG(applog::DEBUG) << "getFaceDetails: sort done";
  }

  // Must come after the sort, since the positions are places in the sorted list, and before the
  // output, since it changes the counts that decide which faces get a cluster id.
  if (!lock_key.is_null()) update_lock(ui, lock_key, records);

  json::value result = json::value::make_array();
  json::array_type& out = result.get_array();
  out.reserve(records.size());
  // Faces of the clusters kept: one id value per cluster, shared by its faces.
  std::unordered_map<std::int64_t, json::value> cluster_ids;
  for (const face_record& r : records) {
    json::value& object = objects[r.index];
    // Without a lock this takes clusters with at least two faces in the reply; with one, the
    // counts set by `update_lock` decide.
    if (r.cluster_count && *r.cluster_count >= 2) {
      json::value& id = cluster_ids[r.cluster];
      if (id.is_null()) id = Data::id_to_json(ClusterId(r.cluster));
      object[Data::member_key<"ClusterId">()] = id;
    }
    out.push_back(std::move(object));
  }
  log.end();
  return result;
}

json::value UI_Faces::facesCounts(UI&, const json::value& args) {
  const handler_log log("facesCounts");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  FacesImages t(*db);
  const dba::sql_boolean hidden = optional_bool_condition(args["Hidden"], t.hidden);
  const json::array_type& items = args["Items"].get_array();
  const dba::sql_boolean present(t.present);
  const dba::sql_boolean named = dba::is_not_null(t.personid);
  const dba::sql_boolean detected = dba::is_not_null(t.dirty_sem);
  json::value result = json::value::make_array();
  for (const json::value& item : items) {
    const std::string_view name = item.get_string().view();
    std::optional<dba::sql_boolean> condition;
    if (name == "faces") {
      // Equals the sum of the other four counts: confirmed faces count even on absent photos, the
      // three other kinds only on present ones. A change to one condition must keep this split.
      condition = present || (named && detected);
    } else if (name == "unknown") {
      condition = present && dba::is_null(t.suspectid) && dba::is_null(t.personid);
    } else if (name == "suspect") {
      condition = present && dba::is_not_null(t.suspectid) && dba::is_null(t.personid);
    } else if (name == "confirmed") {
      condition = detected && named;
    } else if (name == "manual") {
      condition = present && dba::is_null(t.dirty_sem) && named;
    }
    if (!condition) {
      // An unknown name yields null in its place, so that each result stays at the index of its
      // item.
      result.push_back(json::value());
      continue;
    }
    const std::uint32_t count = dba::select_set(t.faceid).count(hidden && *condition);
    result.push_back(json::value(static_cast<std::int64_t>(count)));
  }
  log.end();
  return result;
}

json::value UI_Faces::getFace(UI&, const json::value& args) {
  const handler_log log("getFace");
  json::value size = json::value::make_object();
  // One size argument that is not null is enough to pass all arguments on as the size; otherwise
  // an empty object is passed.
  for (const char* key : {"Width", "Height", "MaxWidth", "MaxHeight"}) {
    if (!args[key].is_null()) {
      size = args;
      break;
    }
  }
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  stdx::binary picture;
  // A null "FaceId" is a bad face id, not a reason to look at "PersonId".
  if (args.count("FaceId")) {
    picture = ExtractedFaces::get_face_image(*db, size, json_to_id<FaceId>(args["FaceId"]));
  } else {
    if (!args.count("PersonId"))
      throw std::invalid_argument("must provide either FaceId or PersonId");
    const PersonId id = json_to_id<PersonId>(args["PersonId"]);
    Persons persons(*db);
    if (dba::select_set(persons.thumbid, persons.thumb_jpeg).select(persons.personid == id) != 1)
      throw comm::not_found_error("person not found");
    // A face thumbnail goes before a stored picture, and the size arguments only affect the
    // former. A person with neither gets the same kind of error as an unknown one.
    if (!persons.thumbid.is_null()) {
      picture = ExtractedFaces::get_face_image(*db, size, persons.thumbid.get());
    } else if (persons.thumb_jpeg.is_null()) {
      throw comm::not_found_error("thumbnail for person not found");
    } else {
      // A picture stored for the person is served as it is.
      picture = persons.thumb_jpeg.get();
    }
  }
  log.end();
  return jpeg_reply(std::move(picture));
}

json::value UI_Faces::getUnreviewedIdentities(UI& ui, const json::value&) {
  const handler_log log("getUnreviewedIdentities");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  id_set<PersonId> suggested;
  {
    const handler_log raw("getUnreviewedIdentities_raw");
    dba::shared_transaction tr(*db);
    Faces faces(*db);
    suggested = dba::select_distinct_ids(faces.suspectid, dba::sql_true);
    raw.end();
  }
  log.end();
  return ids_to_json(suggested, ui);
}

json::value UI_Faces::setEyeCoordinates(UI&, const json::value&) {
  const handler_log log("setEyeCoordinates");
  // Throws on every call, so the method is known to the table but changes nothing.
  throw std::runtime_error("cannot set eye coordinates with zentrova");
}

json::value UI_Faces::setRecognitionParameters(UI&, const json::value& args) {
  const handler_log log("setRecognitionParameters");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Faces faces(*db);
  faces.set_suspect_threshold(args);
  // Without the commit the new threshold would not be kept; an exception before it leaves the old
  // one in place.
  tr.commit();
  log.end();
  return json::value();
}

json::value UI_Faces::getRecognitionStatus(UI&, const json::value&) {
  const handler_log log("getRecognitionStatus");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Faces faces(*db);
  json::value status = faces.get_suspect_threshold();
  log.end();
  return status;
}

// The template argument decides which kind of `UI` a method is bound for: the first four, which
// work in shared transactions, take `UI`, the rest `LocalUI`. Choose it with care for a new method
// that changes the library.
void register_face_methods(MethodTable& table) {
  table.bind_ui<UI>("getFaceDetails", &UI_Faces::getFaceDetails);
  table.bind_ui<UI>("facesCounts", &UI_Faces::facesCounts);
  table.bind_ui<UI>("getFace", &UI_Faces::getFace);
  table.bind_ui<UI>("getUnreviewedIdentities", &UI_Faces::getUnreviewedIdentities);
  table.bind_ui<LocalUI>("setEyeCoordinates", &UI_Faces::setEyeCoordinates);
  table.bind_ui<LocalUI>("setRecognitionParameters", &UI_Faces::setRecognitionParameters);
  table.bind_ui<LocalUI>("getRecognitionStatus", &UI_Faces::getRecognitionStatus);
  table.bind_ui<LocalUI>("newFace", &UI_Faces::newFace);
  table.bind_ui<LocalUI>("editFace", &UI_Faces::editFace);
  table.bind_ui<LocalUI>("updateTagPosition", &UI_Faces::updateTagPosition);
  table.bind_ui<LocalUI>("assignFaces", &UI_Faces::assignFaces);
  table.bind_ui<LocalUI>("addPersonToPhoto", &UI_Faces::addPersonToPhoto);
  table.bind_ui<LocalUI>("assignPersonToFaces", &UI_Faces::assignPersonToFaces);
  table.bind_ui<LocalUI>("setNotPerson", &UI_Faces::setNotPerson);
  table.bind_ui<LocalUI>("unsetNotPerson", &UI_Faces::unsetNotPerson);
}

}  // namespace Logic
