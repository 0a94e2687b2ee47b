// The table operations the engine installs: the library upkeep of the data layer, with its
// refusals raised as the RPC errors a UI call answers with (the data layer cannot name them).
#pragma once

#include <string>

#include "TDEngine/data/library_operations.hpp"

namespace Logic {

class EngineTableOperations : public Data::Lib::library_operations {
 public:
  [[noreturn]] void refuse_edit(const std::string& message) override;
  [[noreturn]] void refuse_missing(const std::string& message) override;
};

// Installs an EngineTableOperations; called once at start-up, before any library opens.
void install_engine_table_operations();

}  // namespace Logic
