// The table operations the engine installs: the library upkeep of the data layer and its change
// events, with its refusals raised as the RPC errors a UI call answers with (the data layer
// cannot name them).
#pragma once

#include <string>

#include "TDEngine/data/events/event_operations.hpp"

namespace Logic {

class EngineTableOperations : public Data::Lib::event_operations {
 public:
  [[noreturn]] void refuse_edit(const std::string& message) override;
  [[noreturn]] void refuse_missing(const std::string& message) override;
  // Tells the open library of that database which albums went for good (their ids may be
  // given again), when its purge comes.
  dba::undo_table::purge_pre_function albums_purge_function(const dba::db_sqlite& db) override;
};

// Installs an EngineTableOperations and the event loop as the place where served thumbnails are
// stored; called once at start-up, before any library opens.
void install_engine_table_operations();

}  // namespace Logic
