#include "TDEngine/library/engine_table_operations.hpp"

#include <gtest/gtest.h>

#include "comm/exception.hpp"

namespace Logic {
namespace {

// The data layer's refusals reach a UI call as the RPC errors it answers with.
TEST(EngineTableOperations, RefusalsBecomeTheRpcErrors) {
  install_engine_table_operations();
  try {
    Data::Lib::operations()->refuse_edit("album exists");
    FAIL();
  } catch (const comm::data_error& e) {
    EXPECT_STREQ(e.what(), "album exists");
  }
  try {
    Data::Lib::operations()->refuse_missing("no such album");
    FAIL();
  } catch (const comm::not_found_error& e) {
    EXPECT_STREQ(e.what(), "no such album");
  }
  Data::Lib::set_table_operations(nullptr);
  EXPECT_THROW(Data::Lib::operations()->refuse_edit("x"), Data::edit_refused);
}

}  // namespace
}  // namespace Logic
