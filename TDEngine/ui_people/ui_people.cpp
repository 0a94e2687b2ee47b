/*
 * Answers the UI's calls on persons by turning JSON arguments into queries on the library database
 * and the rows back into JSON. Each handler opens one transaction, and an edit counts once
 * `commit` is reached, so an exception on the way drops the whole call. Edits share one `Persons`
 * cursor: a row is selected into it, helpers change columns in memory, and `write_person` stores
 * them. The listing instead collects external ids and face counts in maps keyed by person and
 * joins them while it walks the person rows. Registration at the end ties each method to the kind
 * of UI that may call it.
 */
#include "TDEngine/ui_people/ui_people.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_core/ui_rows.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_core/ui_values.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_people {

using namespace Data::Lib;

const dba::sql_boolean ALL = dba::sql_boolean::constant(true);
constexpr const char* person_not_found = "person not found";
constexpr const char* face_not_confirmed = "face not found or not confirmed";

// The external ids of the call's `list` member (an array of strings) and of "FacebookID".
std::set<std::string> ids_to_add(const json::value& args, const char* list) {
  std::set<std::string> ids;
  if (given(args, list)) insert_strings_into_set(args[list], ids);
  // The member holds the bare id, so "99" becomes "facebook:99". An empty string gives
  // "facebook:", which `valid_external_id` refuses later.
  if (given(args, "FacebookID"))
    ids.insert(std::string(UI_People::facebook_prefix) + args["FacebookID"].get_string().str());
  return ids;
}

// Gives `person` each valid id of `ids` that no person holds yet; the others are logged.
void add_external_ids(const dba::db_sqlite& db, PersonId person, const std::set<std::string>& ids,
                      const char* method, const char* taken_text, bool name_taken) {
  ExternalPersons external(db);
  for (const std::string& id : ids) {
    if (!UI_People::valid_external_id(id)) {
      TD_LOG(applog::WARNING) << method << ": invalid external id: " << id;
      continue;
    }
    external.externalid.set(id);
    external.personid.set(person);
    // A result of 0 means that the row was ignored, and the loop goes on with the next id. The
    // flag decides whether the log names the id: newPerson does, editPerson does not.
    if (external.insert_or_ignore() == 0)
      TD_LOG(applog::WARNING) << method << taken_text << (name_taken ? id : std::string());
  }
}

// serial_number + 1 of the person at `persons`' cursor (NULL counts as 0).
void raise_serial(Persons& persons) {
  const std::optional<std::uint32_t> serial = persons.serial_number;
  persons.serial_number.set(serial.value_or(0) + 1);
}

// Makes `face` the hand-chosen thumbnail of the person at `persons`' cursor; a face that is not
// the person's is refused.  The serial number rises only when the thumbnail face changes.
void choose_face(const dba::db_sqlite& db, Persons& persons, PersonId person, FaceId face) {
  // The query asks for face and person together, so a face that is merely suggested for the
  // person, or belongs to another one, counts 0 and throws before the cursor is touched.
  Faces faces(db);
  if (faces.count(dba::select_set(faces.faceid),
                  faces.faceid == face && faces.personid == person) == 0)
    throw comm::not_found_error(face_not_confirmed);
  const std::optional<FaceId> current = persons.thumbid;
  // Cleared even when the face stays the same: picking the face that the library had chosen turns
  // it into a choice by hand without a new serial number. A picture in `thumb_jpeg` is left as it
  // is.
  persons.thumb_auto.set(false);
  if (current != face) {
    persons.thumbid.set(face);
    raise_serial(persons);
  }
}

// A stored picture as the thumbnail of the person at `persons`' cursor.
void set_picture(Persons& persons, const json::value& picture) {
  persons.thumb_jpeg.set(picture.as_binary());
  // With the face gone, a later setPersonThumbnail has no earlier face to answer. The bytes are
  // not compared, so storing the same picture again still raises the serial number.
  persons.thumbid.set_null();
  persons.thumb_auto.set(false);
  raise_serial(persons);
}

// Selects the person's row into `persons`' cursor; "person not found" without one.
void load_person(Persons& persons, PersonId person) {
  if (dba::select_set(persons).select(persons.personid == person) != 1)
    throw comm::not_found_error(person_not_found);
}

void write_person(Persons& persons, PersonId person) {
  // Callers have selected this row in the same transaction, so exactly one row has to match; any
  // other number points to the database and not to the caller's arguments.
  if (persons.update_rows(person) != 1) TD_ASSERT(!"database failure");
}

// --- people -----------------------------------------------------------------------------------

// The three conditions of a listing: on persons, on external ids and on named faces.
struct person_scope {
  // Each table has a person column of its own, so one set of persons is stated three times; a
  // change to one condition belongs in the other two as well.
  dba::sql_boolean persons = ALL;
  dba::sql_boolean external = ALL;
  dba::sql_boolean faces = ALL;
};

person_scope read_scope(const json::value& args, const dba::db_sqlite& db, Persons& persons,
                        ExternalPersons& external, FacesImages& faces) {
  person_scope scope;
  bool restricted = false;
  const json::object_type& members = args.get_object();
  // Presence counts here, not `given`: a null "PersonIds" reaches `read_ids` and throws instead of
  // listing everybody, and an empty array restricts the listing to nobody.
  if (members.count("PersonIds")) {
    const id_set<PersonId> ids = read_ids<PersonId>(args["PersonIds"]);
    scope.persons = dba::in_values(persons.personid, ids);
    scope.external = dba::in_values(external.personid, ids);
    scope.faces = dba::in_values(faces.personid, ids);
    restricted = true;
  }
  if (members.count("GroupIds")) {
    const id_set<GroupId> groups = read_ids<GroupId>(args["GroupIds"]);
    PersonsGroups memberships(db);
    const dba::sql_query in_groups =
        dba::select_set(memberships.personid).sql(dba::in_values(memberships.groupid, groups));
    const auto widen = [&](dba::sql_boolean& condition, const dba::sql_boolean& in_group) {
      // Without "PersonIds" the condition is still ALL, and an OR would let everybody through, so
      // the group test replaces it. With person 3 and a group of 1 and 2 given, the OR yields 1, 2
      // and 3.
      condition = restricted ? condition || in_group : in_group;
    };
    widen(scope.persons, dba::in_subquery(persons.personid, in_groups));
    widen(scope.external, dba::in_subquery(external.personid, in_groups));
    widen(scope.faces, dba::in_subquery(faces.personid, in_groups));
    restricted = true;
  }
  // Faces without a person have to stay out of the counts per person. The id tests above do that
  // by themselves, since NULL is in no list.
  if (!restricted) scope.faces = dba::is_not_null(faces.personid);
  return scope;
}

// The orderings of "Order": name keys for the query, and the count key, which counts only first.
struct person_order {
  std::vector<dba::order_item> names;
  std::optional<bool> count_descending;
};

person_order read_order(const json::value& order, Persons& persons) {
  person_order out;
  if (!order.is_array()) return out;
  std::set<std::string_view> seen;
  bool first = true;
  for (const json::string_type& text : array_strings(order)) {
    const std::string_view whole = text.view();
    const bool descending = whole.starts_with('-');
    // The sign is cut off before the key is compared or remembered, so "-firstname" after
    // "firstname" is a repeat and is dropped. A lone "-" leaves an empty key and ends in the
    // warning.
    const std::string_view key = descending ? whole.substr(1) : whole;
    // Cleared by the first element whatever it is, even an invalid one, so "count" in second place
    // is reported as invalid.
    const bool leading = std::exchange(first, false);
    if (key == "count" && leading) {
      out.count_descending = descending;
    } else if (key == "firstname" || key == "lastname") {
      // A key already in the chain could never decide.
      if (!seen.insert(key).second) continue;
      out.names.emplace_back(key == "firstname" ? persons.first_name : persons.last_name,
                             descending ? dba::descending_nocase : dba::ascending_nocase);
    } else {
      TD_LOG(applog::WARNING) << "people: invalid ordering '" << whole << "'";
    }
  }
  return out;
}

using face_counts = std::map<PersonId, std::uint32_t>;

// The grouped queries yield no row for a person without matching faces, so a missing key means 0.
std::int64_t count_of(const face_counts& counts, PersonId person) {
  const auto found = counts.find(person);
  return found == counts.end() ? 0 : found->second;
}

// The "FacebookID" of a person's external ids: the first "facebook:" one without its prefix.
json::value facebook_id(const std::set<std::string>& ids) {
  const std::string prefix(UI_People::facebook_prefix);
  // The set is in byte order, so of "facebook:9" and "facebook:123" the latter is found and "123"
  // returned. Without any such id the search stops at a later one, such as "radida:7", hence the
  // prefix test.
  const auto first = ids.lower_bound(prefix);
  if (first == ids.end() || !first->starts_with(prefix)) return json::value();
  return json::value(first->substr(prefix.size()));
}

}  // namespace ui_people

bool UI_People::valid_external_id(std::string_view id) {
  using namespace ui_people;
  if (id.find('\0') != std::string_view::npos) return false;
  // The first colon splits, so the rest may contain more of them: "radida:a:b" is valid.
  // "facebook:" fails on the empty rest, and ":7" fails below because an empty source is not in
  // the list.
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon + 1 == id.size()) return false;
  return std::find(external_sources.begin(), external_sources.end(), id.substr(0, colon)) !=
         external_sources.end();
}

json::value UI_People::newPerson(UI& ui, const json::value& args) {
  using namespace ui_people;
  const handler_log log("newPerson");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Persons persons(*db);
  if (given(args, "FirstName")) UI_Values::set_trimmed_name(args["FirstName"], persons.first_name);
  if (given(args, "LastName")) UI_Values::set_trimmed_name(args["LastName"], persons.last_name);
  if (given(args, "ThumbnailJPEG")) persons.thumb_jpeg.set(args["ThumbnailJPEG"].as_binary());
  const std::set<std::string> ids = ids_to_add(args, "ExternalIds");
  // The insert assigns `personid`, which the external ids need as their owner, so they are added
  // after it.
  persons.insert_local_external(make_guid());
  const PersonId person = persons.personid.get();
  add_external_ids(*db, person, ids, "addPerson", ": failed to insert external id: ", true);
  tr.commit();
  log.end();
  return id_for_ui(ui, person);
}

json::value UI_People::editPerson(UI&, const json::value& args) {
  using namespace ui_people;
  const handler_log log("editPerson");
  const PersonId person = json_to_id<PersonId>(args["PersonId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Persons persons(*db);
  load_person(persons, person);
  // Names are tested for presence: null clears the name, a missing member keeps it.
  const json::object_type& members = args.get_object();

  bool changed = false;
  if (members.count("FirstName")) {
    UI_Values::set_trimmed_name(args["FirstName"], persons.first_name);
    changed = true;
  }
  if (members.count("LastName")) {
    UI_Values::set_trimmed_name(args["LastName"], persons.last_name);
    changed = true;
  }

  // External ids have a table of their own and leave `changed` alone, so an edit of ids by itself
  // does not rewrite the person row. Removal comes first, then the Facebook ids, then additions:
  // an id both removed and added ends up stored.
  ExternalPersons external(*db);
  if (given(args, "RemoveExternalIds")) {
    std::set<std::string> removed;
    insert_strings_into_set(args["RemoveExternalIds"], removed);
    // A NUL byte would end the SQL text literal: such an id names no stored one.
    std::erase_if(removed,
                  [](const std::string& id) { return id.find('\0') != std::string::npos; });
    if (!removed.empty())
      external.deleteWhere(external.personid == person &&
                           dba::in_values(external.externalid, removed));
  }
  // Presence is enough to delete the person's "facebook:" ids. `ids_to_add` then supplies the new
  // one: "5" turns "facebook:99" into "facebook:5", while null just deletes.
  if (members.count("FacebookID"))
    external.deleteWhere(external.personid == person &&
                         dba::like(external.externalid, std::string(facebook_prefix) + "%"));
  add_external_ids(*db, person, ids_to_add(args, "AddExternalIds"), "editPerson",
                   ": failed to add external id", false);

  bool choose_automatically = false;
  if (given(args, "ThumbnailJPEG")) {
    set_picture(persons, args["ThumbnailJPEG"]);
    changed = true;
  } else if (members.count("ThumbnailId")) {
    if (const json::value& face = args["ThumbnailId"]; !face.is_null()) {
      choose_face(*db, persons, person, json_to_id<FaceId>(face));
    } else {
      persons.thumb_auto.set(true);
      choose_automatically = true;
    }
    changed = true;
  }
  if (changed) write_person(persons, person);
  // Runs after the write, so the stored row already says that the choice is automatic.
  if (choose_automatically) persons.auto_select_thumbnail(person);
  tr.commit();
  log.end();
  return json::value();
}

json::value UI_People::setPersonThumbnail(UI& ui, const json::value& args) {
  using namespace ui_people;
  const handler_log log("setPersonThumbnail");
  const PersonId person = json_to_id<PersonId>(args["PersonId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Persons persons(*db);
  if (dba::select_set(persons.thumbid, persons.thumb_jpeg, persons.thumb_auto,
                      persons.serial_number)
          .select(persons.personid == person) != 1)
    throw comm::not_found_error(person_not_found);
  const std::optional<FaceId> previous = persons.thumbid;
  // Worked out before the branches overwrite the columns. A face that the library picked gives
  // null, and so does a picture, which has no face.
  const json::value result =
      previous && !persons.thumb_auto.get() ? id_for_ui(ui, *previous) : json::value();

  if (given(args, "ThumbnailJPEG")) {
    set_picture(persons, args["ThumbnailJPEG"]);
    write_person(persons, person);
  } else if (given(args, "ThumbnailId")) {
    choose_face(*db, persons, person, json_to_id<FaceId>(args["ThumbnailId"]));
    write_person(persons, person);
  } else {
    // Here a null "ThumbnailId" ends in the automatic choice just like a missing one, so a call
    // with "PersonId" alone resets the thumbnail.
    persons.thumb_auto.set(true);
    write_person(persons, person);
    persons.auto_select_thumbnail(person);
  }
  tr.commit();
  log.end();
  return result;
}

json::value UI_People::mergePersons(UI& ui, const json::value& args) {
  using namespace ui_people;
  const handler_log log("mergePersons");
  const PersonId target = json_to_id<PersonId>(args["PersonId"]);
  // Kept as a list at first so that repeats can be found: 41 and "p2" both mean person 2, which
  // makes two elements here but one in the set.
  std::vector<PersonId> listed;
  for (const json::value& source : array_elements(args["SourceIds"]))
    listed.push_back(json_to_id<PersonId>(source));
  if (listed.empty()) throw std::invalid_argument("no sources specified");
  const std::set<PersonId> sources(listed.begin(), listed.end());
  if (sources.count(target)) throw std::invalid_argument("target and source are same person");
  if (sources.size() < listed.size()) throw std::invalid_argument("duplicate ids in source array");

  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Persons persons(*db);
  if (persons.count(dba::select_set(persons.personid), persons.personid == target) != 1)
    throw comm::not_found_error("target person not found");
  // The record has to exist before the merge, which receives it; it is turned into the reply after
  // the commit.
  Data::undo_state::record undo(ui.undo_state());
  const json::value& single = args["SingleFacebookId"];
  persons.mergePersons(undo, target, sources, single.is_boolean() && single.get_boolean());
  tr.commit();
  log.end();
  return undo.to_json();
}

json::value UI_People::people(UI& ui, const json::value& args) {
  using namespace ui_people;
  const handler_log log("people");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // One read transaction around all the queries, so ids, counts and persons come from the same
  // state of the library.
  dba::shared_transaction tr(*db);
  Persons persons(*db);
  ExternalPersons external(*db);
  FacesImages faces(*db);
  const person_scope scope = read_scope(args, *db, persons, external, faces);
  const json::value& details = args["requestedDetails"];
  // Apart from 0, levels work as thresholds: -3 behaves like 1, and 7 like 3.
  const std::int64_t level = details.is_null() ? 1 : details.get_integer();
  const person_order order = read_order(args["Order"], persons);
  // Without a name ordering the listing is in id order (which the count ordering keeps for
  // equal counts).
  const std::vector<dba::order_item>& names = order.names;
  // `read_order` knows two names and drops repeated keys, so the list has at most two entries.
  const dba::order_by by = names.empty()       ? dba::order_by(persons.personid)
                           : names.size() == 1 ? dba::order_by{names[0]}
                                               : dba::order_by{names[0], names[1]};

  json::value result = json::value::make_array();
  json::array_type& out = result.get_array();
  // Returns before any counting, so a "count" ordering has no effect on a plain id list.
  if (level == 0) {
    const std::uint32_t n = dba::select_set(persons.personid).select(scope.persons, ALL, by);
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      persons.set_row(i);
      out.push_back(id_for_ui(ui, persons.personid.get()));
    }
    log.end();
    return result;
  }

  std::map<PersonId, std::set<std::string>> external_ids;
  const std::uint32_t n_external =
      dba::select_set(external.externalid, external.personid).select(scope.external);
  for (std::uint32_t i = 0; i < n_external; ++i) {
    external.set_row(i);
    external_ids[external.personid.get()].insert(external.externalid.get());
  }

  // Sorting by count needs the sums even at level 1, and the reply then has the two face counts as
  // well.
  const bool counted = level >= 2 || order.count_descending.has_value();
  face_counts confirmed, manual, suggested;
  dba::aggregate<std::uint32_t, dba::aggregate_count> face_count{faces.faceid};
  if (counted) {
    const dba::sql_boolean present(faces.present);
    // Confirmed faces count on absent photos too, while manual ones need a present photo: a person
    // with one face of each kind on an absent photo gets 1 and 0.
    dba::select_distinct_keys(scope.faces && dba::is_not_null(faces.dirty_sem), faces.personid,
                              face_count, confirmed);
    dba::select_distinct_keys(scope.faces && present && dba::is_null(faces.dirty_sem),
                              faces.personid, face_count, manual);
    // Suggestions are grouped by `suspectid`, which the scope does not restrict; counts for
    // persons outside the listing are never looked up.
    if (level >= 3) dba::select_distinct_keys(present, faces.suspectid, face_count, suggested);
  }

  // Tested inside the query, so the picture bytes themselves are not selected.
  dba::function<bool> has_picture{persons, dba::is_not_null(persons.thumb_jpeg)};
  const std::uint32_t n =
      dba::select_set(persons.personid, persons.first_name, persons.last_name, persons.thumbid,
                      persons.thumb_auto, persons.serial_number, has_picture)
          .select(scope.persons, ALL, by);
  std::vector<std::pair<std::int64_t, json::value>> listed;
  listed.reserve(n);
  const std::set<std::string> no_ids;
  for (std::uint32_t i = 0; i < n; ++i) {
    persons.set_row(i);
    const PersonId id = persons.personid.get();
    const std::optional<FaceId> thumbnail = persons.thumbid;
    const std::optional<std::uint32_t> serial = persons.serial_number;
    json::value person = json::value::make_object();
    person["PersonId"] = id_for_ui(ui, id);
    person["FirstName"] = column_to_json<std::string>(persons.first_name);
    person["LastName"] = column_to_json<std::string>(persons.last_name);
    person["SN"] = serial ? json::value(static_cast<std::int64_t>(*serial)) : json::value();
    person["Thumbnail"] = json::value(thumbnail.has_value() || has_picture.get());
    person["ThumbnailId"] = id_for_ui(ui, thumbnail);
    person["ThumbnailAuto"] = column_to_json<bool>(persons.thumb_auto);
    const auto found = external_ids.find(id);
    const std::set<std::string>& ids = found == external_ids.end() ? no_ids : found->second;
    json::value id_list = json::value::make_array();
    for (const std::string& text : ids) id_list.push_back(json::value(text));
    person["ExternalIds"] = std::move(id_list);
    person["FacebookID"] = facebook_id(ids);
    std::int64_t sum = 0;
    if (counted) {
      const std::int64_t named = count_of(confirmed, id), drawn = count_of(manual, id);
      person["ConfirmedCount"] = json::value(named);
      person["ManualCount"] = json::value(drawn);
      sum = named + drawn;
    }
    if (level >= 3) {
      const std::int64_t suspects = count_of(suggested, id);
      person["SuspectCount"] = json::value(suspects);
      person["PrimeSuspectCount"] = json::value(suspects);
      person["SecondarySuspectCount"] = json::value(std::int64_t{0});
    }
    listed.emplace_back(sum, std::move(person));
  }
  if (order.count_descending) {
    const bool descending = *order.count_descending;
    // Stable, so equal sums keep the order of the query: sums 2, 1, 2, 0 of persons 1 to 4 give 1,
    // 3, 2, 4 when descending.
    std::stable_sort(listed.begin(), listed.end(), [descending](const auto& a, const auto& b) {
      return descending ? a.first > b.first : a.first < b.first;
    });
  }
  out.reserve(listed.size());
  for (auto& [sum, person] : listed) out.push_back(std::move(person));
  log.end();
  return result;
}

json::value UI_People::peopleCounts(UI&, const json::value& args) {
  using namespace ui_people;
  const handler_log log("peopleCounts");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Persons persons(*db);
  // Counted at the first "people" and then reused, so repeats cost no query: "people", "groups",
  // "people" with four persons gives [4, null, 4]. Without such an item nothing is counted.
  std::optional<std::int64_t> total;
  json::value result = json::value::make_array();
  for (const json::string_type& item : array_strings(args["Items"])) {
    if (item.view() != "people") {
      result.push_back(json::value());
      continue;
    }
    if (!total) total = persons.count(dba::select_set(persons.personid), ALL);
    result.push_back(json::value(*total));
  }
  log.end();
  return result;
}

// The type argument decides who may call. Methods bound to `LocalUI` are not found for a remote
// UI, while those bound to `UI` work for both, so a handler that changes the library has to be
// bound to `LocalUI`.
void register_people_methods(MethodTable& table) {
  table.bind_ui<UI>("people", &UI_People::people);
  table.bind_ui<UI>("peopleCounts", &UI_People::peopleCounts);
  table.bind_ui<LocalUI>("newPerson", &UI_People::newPerson);  // also "addPerson"
  table.bind_ui<LocalUI>("editPerson", &UI_People::editPerson);
  table.bind_ui<LocalUI>("setPersonThumbnail", &UI_People::setPersonThumbnail);
  table.bind_ui<LocalUI>("mergePersons", &UI_People::mergePersons);
}

}  // namespace Logic
