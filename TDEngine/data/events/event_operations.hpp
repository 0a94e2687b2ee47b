// Data::Lib::event_operations: the library operations that also turn the edits' announcements
// (faces given a person, faces and persons deleted) into the library's change events, posted on
// an event pool once the edit's transaction has committed.  The engine installs it (or a class
// derived from it) with set_table_operations.
#pragma once

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/events/library_events.hpp"

namespace Data::Lib {

class event_operations : public library_operations {
 public:
  explicit event_operations(comm::event_pool& pool = comm::global_event_pool()) : pool_(pool) {}

  void faces_assigned(const dba::db_sqlite& db, const std::set<FaceId>& faces,
                      PersonId person) override;
  void faces_deleted(const dba::db_sqlite& db, const std::set<FaceId>& faces) override;
  void persons_deleted(const dba::db_sqlite& db, const std::set<PersonId>& persons) override;

 private:
  comm::event_pool& pool_;
};

}  // namespace Data::Lib
