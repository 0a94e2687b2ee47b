/*
 * Checks that a guarded value opens only to a scoped_lock that currently holds its own mutex, not
 * to a released lock or one on another mutex.
 */
#include "comm/locked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace comm {
namespace {

TEST(Guarded, ReachedOnlyThroughALockOfItsOwnMutex) {
  mutex m, other;
  guarded<int> value(m, 41);
  {
    scoped_lock lock(m);
    ++value[lock];
    EXPECT_EQ(value[lock], 42);
    lock.unlock();  // released inside the scope: access now fails
    try {
      value[lock] = 0;
      ADD_FAILURE() << "no assertion";
    } catch (const applog::assertion_failure& e) {
      // The text comes from the local variable lock asserted in guarded::check, so renaming it
      // fails here.
      EXPECT_NE(std::string(e.what()).find("] lock"), std::string::npos) << e.what();
    }
    lock.lock();
    EXPECT_EQ(value[lock], 42);
  }
  scoped_lock wrong(other);
  EXPECT_THROW(value[wrong], applog::assertion_failure);
}

}  // namespace
}  // namespace comm
