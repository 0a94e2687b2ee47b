// Merging persons: the sources' faces and external ids pass to the destination, the sources are
// marked deleted; every step is recorded so that an undo gives each back to its owner.
#include <map>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/assert.hpp"

namespace Data::Lib {
namespace {

constexpr const char* kFacebook = "facebook:%";

using lists_by_person = std::map<PersonId, json::array_type>;

// The external ids of the sources, the global id of each first.
lists_by_person external_ids_of(ExternalPersons& e, const std::set<PersonId>& sources) {
  lists_by_person out;
  // SQLite sorts NULL below every number, so descending order puts the flagged id first: td:3 (1)
  // and facebook:a (NULL) give [td:3, facebook:a]. The order matters to the undo, which gives the
  // flag back to the first id of a list.
  const std::uint32_t n =
      dba::select_set(e.externalid, e.personid, e.local_flag)
          .select(dba::in_values(e.personid, sources), dba::sql_boolean::constant(true),
                  dba::order_by{{e.local_flag, dba::descending}, {e.externalid, dba::ascending}});
  for (std::uint32_t row = 0; row < n; ++row) {
    e.set_row(row);
    out[e.personid.get()].push_back(json::value(e.externalid.get()));
  }
  e.set_row(0);
  return out;
}

// Adds one operation per person, in ascending id order; a person with nothing to list gets none.
void record_lists(undo_state::record& undo, const dba::db_sqlite& db, const lists_by_person& lists,
                  undo_state::undo_fn_void::function f) {
  for (const auto& [person, list] : lists)
    undo.add_fn(db, json::array_type{id_to_json(person), list}, f);
}

}  // namespace

void PersonsBase::mergePersons(undo_state::record& undo, PersonId destination,
                               const std::set<PersonId>& sources, bool single_facebook) {
  const std::set<PersonId>& src_persons = sources;
  const PersonId dest_person = destination;
  // A destination among the sources would be marked deleted along with them, so this is checked
  // before anything changes.
  TD_ASSERT(src_persons.count(dest_person) == 0);
  if (sources.empty()) return;
  const dba::db_sqlite db = database();

  Faces faces(db);
  // The owners are read before the update, which overwrites the column that tells whose each face
  // was.
  lists_by_person faces_of;
  const std::uint32_t n =
      dba::select_set(faces.faceid, faces.personid)
          .select(dba::in_values(faces.personid, sources), dba::sql_boolean::constant(true),
                  dba::order_by{{faces.faceid, dba::ascending}});
  for (std::uint32_t row = 0; row < n; ++row) {
    faces.set_row(row);
    faces_of[faces.personid.get()].push_back(id_to_json(faces.faceid.get()));
  }
  faces.set_row(0);
  faces.personid.set(destination);
  faces.update(dba::in_values(faces.personid, sources));
  record_lists(undo, db, faces_of, &PersonsBase::update_faces);

  ExternalPersons e(db);
  const lists_by_person ids_before = external_ids_of(e, sources);
  e.personid.set(destination);
  // The ids arrive without the flag, so they do not compete with the destination's own global id.
  e.local_flag.set_null();
  const dba::sql_boolean of_sources = dba::in_values(e.personid, sources);
  if (!single_facebook) {
    e.update(of_sources);
  } else {
    // Facebook ids stay behind with the sources until it is known whether the destination already
    // has one.
    e.update(of_sources && dba::not_like(e.externalid, kFacebook));
    if (dba::select_set(e.externalid)
            .count(dba::like(e.externalid, kFacebook) && e.personid == destination) == 0) {
      // The set runs in ascending order, so the lowest source with a Facebook id gives its first
      // one, and the break keeps it to a single id. The select also loads the row that
      // update_unless_key_set then writes.
      for (const PersonId source : sources) {
        if (dba::select_set(e.externalid, e.personid, e.local_flag)
                .select(dba::like(e.externalid, kFacebook) && e.personid == source,
                        dba::sql_boolean::constant(true),
                        dba::order_by{{e.externalid, dba::ascending}}) == 0)
          continue;
        e.personid.set(destination);
        e.update_unless_key_set();
        break;
      }
    }
    // What the sources still hold now are the Facebook ids not passed on; they must be listed
    // before the delete removes them.
    const lists_by_person ids_deleted = external_ids_of(e, sources);
    e.deleteWhere(of_sources);
    record_lists(undo, db, ids_deleted, &PersonsBase::insert_externals);
  }
  // These lists were read before any move, so they name passed and deleted ids alike.
  record_lists(undo, db, ids_before, &PersonsBase::update_externals);

  Persons persons(db);
  persons.dirty_sem.set(persons.dirty_sem + 1);
  persons.update(persons.personid == destination || dba::in_values(persons.personid, sources));
  undo.add_ret(db, delete_rows(dba::in_values(personid, sources)), &PersonsBase::restore_rows);
  operations()->persons_deleted(db, sources);
  // Comes last because the choice looks at the faces the destination has by then.
  if (!faces_of.empty()) auto_select_thumbnail(destination);
}

}  // namespace Data::Lib
