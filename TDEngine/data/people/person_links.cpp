// Outside identifiers of persons and not-person marks of faces, each with its undo.
#include "TDEngine/data/group_tables.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// The two elements of an undo argument; the assertion names the table's operations.
const json::array_type& pair_of(const json::value& state, const char* source) {
  const json::array_type& arr = state.get_array();
  // The undo functions index elements 0 and 1 without a check of their own, so any other length
  // must stop here.
  if (arr.size() != 2)
    applog::assertion_failed("arr.size() == 2", source, __PRETTY_FUNCTION__, __LINE__);
  return arr;
}

}  // namespace

// An id already in the table, whoever holds it, is ignored and left out of the undo, so undoing
// cannot take it from its owner. With peer:x held by person 2, {peer:x, peer:y} for person 1 adds
// and records peer:y alone and returns 1.
std::size_t ExternalPersons::insert_ids(PersonId person, ExternalPersons& table,
                                        undo_state::record& undo,
                                        const std::set<std::string>& ids) {
  json::array_type inserted;
  for (const std::string& id : ids) {
    table.personid.set(person);
    table.externalid.set(id);
    if (table.insert_or_ignore() != 0) inserted.push_back(json::value(id));
  }
  // Read before the list is moved into the undo argument.
  const std::size_t count = inserted.size();
  undo.add_fn(table.database(), json::array_type{Lib::id_to_json(person), std::move(inserted)},
              &ExternalPersons::delete_ids);
  return count;
}

void ExternalPersons::delete_ids(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = pair_of(state, "Lib_ExternalPersons");
  const PersonId person = id_from_json<PersonId>(arr[0]);
  std::set<std::string> ids;
  for (const json::value& v : arr[1].get_array()) ids.insert(std::string(v.get_string()));
  ExternalPersons table(db);
  // Both conditions count: an id that has since passed to another person, for instance by a merge,
  // stays there.
  table.deleteWhere(table.personid == person && dba::in_values(table.externalid, ids));
}

void NotPersons::mark_faces(const std::set<FaceId>& faces, PersonId person, NotPersons& table,
                            undo_state::record& undo) {
  const dba::db_sqlite db = table.database();
  Faces source(db);
  // Faces that already have a person drop out here; the insert, the suggestions and the undo all
  // work from this reduced set.
  const std::set<FaceId> marked = dba::select_distinct_ids(
      source.faceid, dba::in_values(source.faceid, faces) && dba::is_null(source.personid));
  table.personid.set(person);
  // Passes the column itself, so the insert takes the face id from each faces row it matches.
  table.faceid.set(static_cast<const dba::detail::expression&>(source.faceid));
  table.insertWhere(dba::in_values(source.faceid, marked));
  // Has to follow the insert, so that the new marks count when the suggestion is chosen again.
  Faces(db).update_suggestions(marked);

  json::array_type recorded;
  for (const FaceId face : marked) recorded.push_back(Lib::id_to_json(face));
  undo.add_fn(db, json::array_type{Lib::id_to_json(person), std::move(recorded)},
              &NotPersons::delete_records);
}

void NotPersons::delete_records(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = pair_of(state, "Lib_NotPersons");
  const PersonId person = id_from_json<PersonId>(arr[0]);
  std::set<FaceId> faces;
  for (const json::value& v : arr[1].get_array()) faces.insert(id_from_json<FaceId>(v));
  NotPersons table(db);
  table.deleteWhere(dba::in_values(table.faceid, faces) && table.personid == person);
  // Comes after the delete, so that the person can be suggested for these faces again.
  Faces(db).update_suggestions(faces);
}

}  // namespace Data::Lib
