// Process set-up of this folder's tests, as the application does it at start-up: the XMP
// toolkit first, then OpenCV's error redirect; the toolkit is shut down at exit.
#include <gtest/gtest.h>

#include "icache/cv_exception.hpp"
#include "icache/xmp.hpp"

namespace {

class icache_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    xmp_initialize();
    install_cv_error_redirect();
  }
  void TearDown() override { xmp_shutdown(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new icache_environment);

}  // namespace
