#include "TDEngine/logic/engine_table_operations.hpp"

#include <memory>

#include "comm/exception.hpp"

namespace Logic {

void EngineTableOperations::refuse_edit(const std::string& message) {
  throw comm::data_error(message);
}

void EngineTableOperations::refuse_missing(const std::string& message) {
  throw comm::not_found_error(message);
}

void install_engine_table_operations() {
  Data::Lib::set_table_operations(std::make_shared<EngineTableOperations>());
}

}  // namespace Logic
