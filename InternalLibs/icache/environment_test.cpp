// Process set-up of this folder's tests (icache::testing::xmp_environment).
#include "icache/test_support.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new icache::testing::xmp_environment);

}  // namespace
