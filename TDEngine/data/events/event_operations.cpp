/*
 * Turns each announced edit into a typed event holding the raw ids and its own copy of the
 * database handle, then queues it with post_on_commit, so the pool gets it only after the
 * outermost commit.
 */
#include "TDEngine/data/events/event_operations.hpp"

namespace Data::Lib {
namespace {

template <class Id>
change_event event_of(const dba::db_sqlite& db, const std::set<Id>& ids) {
  change_event e;
  // post_on_commit dereferences this pointer, so it has to be set before the event is handed over.
  e.database = std::make_shared<dba::db_sqlite>(db);
  for (const Id id : ids) e.ids.insert(id.value);
  return e;
}

}  // namespace

void event_operations::faces_assigned(const dba::db_sqlite& db, const std::set<FaceId>& faces,
                                      PersonId person) {
  FacesAssigned e{event_of(db, faces), person};
  post_on_commit(std::move(e), pool_);
}

void event_operations::faces_deleted(const dba::db_sqlite& db, const std::set<FaceId>& faces) {
  post_on_commit(FacesDeleted{event_of(db, faces)}, pool_);
}

void event_operations::persons_deleted(const dba::db_sqlite& db,
                                       const std::set<PersonId>& persons) {
  post_on_commit(PersonsDeleted{event_of(db, persons)}, pool_);
}

}  // namespace Data::Lib
