// Undoable deletion of persons and the undo functions of the person edits (deletion, merge).
#include <map>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// The undo states here are arrays of two, [person, list]; another size fails the assertion. The
// result refers into `state`, which must outlive it.
const json::array_type& pair_of(const json::value& state) {
  const json::array_type& arr = state.get_array();
  TD_ASSERT(arr.size() == 2);
  return arr;
}

std::vector<std::string> strings_of(const json::value& list) {
  std::vector<std::string> out;
  for (const json::value& v : list.get_array()) out.emplace_back(v.get_string());
  return out;
}

// The increment is an SQL expression, worked out for each matching row from its own value; a NULL
// dirty_sem stays NULL.
void raise_dirty(PersonsBase& persons, const dba::sql_boolean& which_persons) {
  persons.dirty_sem.set(persons.dirty_sem + 1);
  persons.update(which_persons);
}

// The suggestions that named one of `persons` are computed again without them.
void drop_suspects(const dba::db_sqlite& db, const std::set<PersonId>& persons) {
  // Deleted before the suggestions are recomputed, or the same persons could be suggested again.
  FaceSuspects suspects(db);
  suspects.deleteWhere(dba::in_values(suspects.personid, persons));
  Faces faces(db);
  faces.update_suggestions(
      dba::select_distinct_ids(faces.faceid, dba::in_values(faces.suspectid, persons)));
}

}  // namespace

// Faces with a dirty_sem lose their name, those without one are deleted, foreign external ids are
// removed, and last the person rows go. Each step records its own undo. Person 1 with face 1
// (dirty_sem 0) and face 2 (NULL) leaves face 1 unnamed with dirty_sem 1 and face 2 deleted.
void PersonsBase::delete_person_links(undo_state::record& undo, const std::set<PersonId>& ids) {
  // No ids leaves the undo record empty.
  if (ids.empty()) return;
  const dba::db_sqlite db = database();
  Faces faces(db);
  const dba::sql_boolean surviving =
      dba::in_values(faces.personid, ids) && dba::is_not_null(faces.dirty_sem);
  // Gathered before the update below, which sets personid to null and so makes `surviving` match
  // none of these faces any more. One undo entry per person is made from it.
  std::map<PersonId, json::array_type> faces_of;
  const std::uint32_t n = dba::select_set(faces.faceid, faces.personid)
                              .select(surviving, dba::sql_boolean::constant(true),
                                      dba::order_by{{faces.faceid, dba::ascending}});
  for (std::uint32_t row = 0; row < n; ++row) {
    faces.set_row(row);
    faces_of[faces.personid.get()].push_back(id_to_json(faces.faceid.get()));
  }
  faces.set_row(0);
  faces.personid.set_null();
  faces.dirty_sem.set(faces.dirty_sem + 1);
  faces.update(surviving);
  for (const auto& [person, list] : faces_of)
    undo.add_fn(db, json::array_type{id_to_json(person), list}, &PersonsBase::update_faces);

  faces.delete_for_items(
      undo, dba::select_distinct_ids(faces.faceid, dba::in_values(faces.personid, ids) &&
                                                       dba::is_null(faces.dirty_sem)));
  drop_suspects(db, ids);

  ExternalPersons externals(db);
  // NULL needs its own test because NOT NULL is NULL in SQL and would not match. Rows with
  // local_flag set, the person's own global id, stay in the table.
  const dba::sql_boolean foreign =
      dba::in_values(externals.personid, ids) &&
      (dba::detail::suffixed_condition(externals.local_flag, " IS NULL") ||
       dba::logical_not(externals.local_flag));
  // Read before the rows are deleted, since the undo has to insert the ids again.
  std::map<PersonId, json::array_type> ids_of;
  const std::uint32_t m = dba::select_set(externals.externalid, externals.personid)
                              .select(foreign, dba::sql_boolean::constant(true),
                                      dba::order_by{{externals.externalid, dba::ascending}});
  for (std::uint32_t row = 0; row < m; ++row) {
    externals.set_row(row);
    ids_of[externals.personid.get()].push_back(json::value(externals.externalid.get()));
  }
  externals.set_row(0);
  externals.deleteWhere(foreign);
  for (const auto& [person, list] : ids_of)
    undo.add_fn(db, json::array_type{id_to_json(person), list}, &PersonsBase::insert_externals);

  // Raised while the rows are still there, so the deleted row carries the new count, and an undo
  // brings it back with that count, not the old one.
  raise_dirty(*this, dba::in_values(personid, ids));
  undo.add_ret(db, delete_rows(dba::in_values(personid, ids)), &PersonsBase::restore_rows);
  operations()->persons_deleted(db, ids);
}

// Stores just the person's id; the suspects are dropped and the person deleted when the record is
// applied.
void PersonsBase::record_reset_person_suspects(undo_state::record& undo, PersonId person) {
  undo.add_void(database(), id_to_json(person),
                std::make_shared<undo_state::undo_fn_ret>(&PersonsBase::reset_person_suspects));
}

undo_state::held_value PersonsBase::delete_person(PersonId person) {
  return delete_rows(personid == person);
}

// Suspects go before the person, so no face is left suggesting somebody deleted. The held rows are
// returned for the caller to keep.
undo_state::held_value PersonsBase::reset_person_suspects(const dba::db_sqlite& db,
                                                          const json::value& state) {
  const PersonId person = id_from_json<PersonId>(state);
  drop_suspects(db, {person});
  Persons persons(db);
  // The faces of the person were recorded before it was made; their undo gives them back, so
  // none of them may be taken along here.
  persons.keep_faces_ = true;
  return persons.delete_person(person);
}

void PersonsBase::update_faces(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = pair_of(state);
  const PersonId person = id_from_json<PersonId>(arr[0]);
  std::set<FaceId> ids;
  for (const json::value& v : arr[1].get_array()) ids.insert(id_from_json<FaceId>(v));
  Faces faces(db);
  const dba::sql_boolean given = dba::in_values(faces.faceid, ids);
  // The owners must be read before the update, which overwrites personid. They lose faces, so they
  // need a raised dirty_sem and a new thumbnail as much as `person` does.
  const std::set<PersonId> owners =
      dba::select_distinct_ids(faces.personid, given && dba::is_not_null(faces.personid));
  faces.personid.set(person);
  faces.suspectid.set_null();
  faces.clusterid.set_null();
  faces.update(given);
  operations()->faces_assigned(db, ids, person);
  Persons persons(db);
  // One update covers old owners and new: moving faces 1 (of person 1) and 4 (of person 2) to
  // person 2 raises each of the two once, though person 2 meets both conditions.
  raise_dirty(persons, dba::in_values(persons.personid, owners) || persons.personid == person);
  for (const PersonId owner : owners) persons.auto_select_thumbnail(owner);
  persons.auto_select_thumbnail(person);
}

void PersonsBase::insert_externals(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = pair_of(state);
  const PersonId person = id_from_json<PersonId>(arr[0]);
  ExternalPersons externals(db);
  for (const std::string& id : strings_of(arr[1])) {
    externals.personid.set(person);
    externals.externalid.set(id);
    // An external id that is already in the table stays with its holder; the clash is logged and
    // the remaining ids are still tried.
    if (externals.insert_or_ignore() == 0)
      TD_LOG(applog::WARNING) << "undelete person " << person.value
                              << " failed to insert external id: " << id;
  }
}

// Moves the ids to `person`, then sees to it that the person has one with local_flag set. With
// none, the first listed gets it: moving fb:1 to person 2 flags fb:1, while moving fb:2 to person
// 1, who has td:a flagged, leaves fb:2 unflagged.
void PersonsBase::update_externals(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = pair_of(state);
  const PersonId person = id_from_json<PersonId>(arr[0]);
  const std::vector<std::string> ids = strings_of(arr[1]);
  // ids.front() below needs at least one element.
  if (ids.empty()) return;
  ExternalPersons externals(db);
  externals.personid.set(person);
  externals.update(dba::in_values(externals.externalid, ids));
  if (dba::select_set(externals.externalid)
          .count(externals.personid == person && externals.local_flag) != 0)
    return;
  externals.local_flag.set(true);
  externals.update(externals.externalid == ids.front() && externals.personid == person);
}

void PersonsBase::restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows) {
  Persons(db).undelete_rows(rows);
}

// Builds one nested query without running it: groups by name, their members, then persons matched
// by either name or by membership. `pattern` goes to LIKE as given, so the caller supplies the
// wildcards. A NULL name matches no pattern.
dba::sql_query PersonsGroups::search(const std::string& pattern, PersonsBase& persons) {
  const dba::db_sqlite db = persons.database();
  PersonsGroups members(db);
  Groups groups(db);
  const dba::sql_query named_groups =
      dba::select_set(groups.groupid).sql(dba::like(groups.group_name, pattern));
  const dba::sql_query in_groups =
      dba::select_set(members.personid).sql(dba::in_subquery(members.groupid, named_groups));
  return dba::select_set(persons.personid)
      .sql((dba::like(persons.first_name, pattern) || dba::like(persons.last_name, pattern)) ||
           dba::in_subquery(persons.personid, in_groups));
}

}  // namespace Data::Lib
