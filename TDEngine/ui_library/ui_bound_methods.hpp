// Tests only: the photo and system methods bound as the engine binds them, in a method table
// of their own (the test program's UI table holds test handlers under some of these names),
// and a local UI conversation that answers from it.
#pragma once

#include <string>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"

namespace Logic::testing {

inline MethodTable& bound_methods() {
  static MethodTable table(MethodTable::ui_rows(),
                           {&register_photo_query_methods, &register_system_methods});
  return table;
}

// A local UI whose methods are those of bound_methods() (and "version").
class bound_local_ui : public test_local_ui {
 public:
  bound_local_ui() : test_local_ui(true) {}
  handler find_method(const std::string& method) override {
    if (handler h = bound_methods().find(method)) return h;
    return comm::state::find_method(method);
  }
};

}  // namespace Logic::testing
