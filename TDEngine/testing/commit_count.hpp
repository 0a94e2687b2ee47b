// The SQLite COMMITs one thread makes on a database's write connection while the object lives,
// counted through the connection's commit hook (a connection has one: one counter at a time).
// Other threads' COMMITs on the connection (the library thread's, say) are not counted, unless
// the thread given is `any_thread`.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "dba/db_sqlite.hpp"
#include "dba/sqlite_db.hpp"

namespace Logic::testing {

class thread_commits {
 public:
  explicit thread_commits(const dba::db_sqlite& db,
                          std::thread::id thread = std::this_thread::get_id())
      : connection_(db.write_db()->get()), thread_(thread) {
    sqlite3_commit_hook(connection_, &thread_commits::on_commit, this);
  }
  ~thread_commits() { sqlite3_commit_hook(connection_, nullptr, nullptr); }
  thread_commits(const thread_commits&) = delete;
  thread_commits& operator=(const thread_commits&) = delete;

  static inline const std::thread::id any_thread{};

  std::size_t count() const { return count_.load(); }

 private:
  static int on_commit(void* self) {
    auto* counter = static_cast<thread_commits*>(self);
    if (counter->thread_ == any_thread || std::this_thread::get_id() == counter->thread_)
      ++counter->count_;
    return 0;
  }

  sqlite3* connection_;
  const std::thread::id thread_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace Logic::testing
