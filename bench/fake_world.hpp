// The one world of a benchmark program that runs the Python fakes: made on first use, or none
// when the fakes cannot run here.  `World::instance().reset()` ends it before the program's own
// exit checks.
#pragma once

#include <memory>

#include "TDEngine/testing/reg_test_support.hpp"

namespace bench {

template <class World>
struct fake_world {
  static std::unique_ptr<World>& instance() {
    static std::unique_ptr<World> w;
    return w;
  }
  // The world, or null when a tool the fakes need is missing.
  static World* get() {
    if (!instance()) {
      if (!Logic::testing::missing_fake_tools().empty()) return nullptr;
      instance() = std::make_unique<World>();
    }
    return instance().get();
  }
};

}  // namespace bench
