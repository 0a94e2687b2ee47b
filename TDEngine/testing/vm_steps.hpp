// Counts the SQLite virtual-machine steps a database's connections run while the counter lives:
// the work an engine step does, which neither the machine's speed nor its load moves, so a test
// can tell a step that reads the row it takes from one that reads the library.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "dba/db_sqlite.hpp"

namespace Logic::testing {

class vm_steps {
 public:
  // Counts on `db`'s connections from now on, on whichever thread they run.
  explicit vm_steps(const dba::db_sqlite& db) {
    handles_.push_back(db.write_db()->get());
    if (db.read_db()) handles_.push_back(db.read_db()->get());
    for (sqlite3* h : handles_) sqlite3_progress_handler(h, 1, &count, &steps_);
  }
  vm_steps(const vm_steps&) = delete;
  vm_steps& operator=(const vm_steps&) = delete;
  ~vm_steps() { stop(); }

  // Stops counting; the steps counted.
  std::uint64_t stop() {
    for (sqlite3* h : handles_) sqlite3_progress_handler(h, 0, nullptr, nullptr);
    handles_.clear();
    return steps_.load();
  }

 private:
  static int count(void* steps) {
    ++*static_cast<std::atomic<std::uint64_t>*>(steps);
    return 0;
  }

  std::vector<sqlite3*> handles_;
  std::atomic<std::uint64_t> steps_{0};
};

}  // namespace Logic::testing
