// The state behind a dba::db_sqlite (private to the database layer).
//
// Locks: `handle_mutex` guards the four weak handle references; `listener_mutex` the listener
// lists; `busy_mutex` the busy flags; `internal_data_mutex` the internal data map.  Lock order:
// a transaction level's hold on `shared_mutex` first, then `handle_mutex`; no other lock is
// taken while the busy, listener or internal data mutex is held.
#pragma once

#include <atomic>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dba/db_sqlite.hpp"
#include "dba/spinning_mutex.hpp"

namespace dba {
namespace detail {
class commit_handler;
}

class db_sqlite::connection {
 public:
  connection() = default;
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // First member, so that streaming a connection prints its prefix.
  std::string prefix;
  std::string path;
  std::uint64_t id = 0;  // process-unique: keys the per-thread level slots
  sqlite::db::db_ptr write_db;
  sqlite::db::db_ptr read_db;  // empty for the in-memory database and exclusive connections
  // Registered table objects by full name; released before the SQLite connections.
  std::map<std::string, std::shared_ptr<table>> tables;
  std::map<std::string, std::shared_ptr<table>> temp_tables;
  std::atomic<bool> exclusive{false};

  // Recursive: the last holder's release destroys its handle under this mutex, and the
  // handle's destructor takes it again (see handles.cpp).
  detail::spinning<std::recursive_mutex> handle_mutex;
  std::weak_ptr<detail::read_handle> weak_read_handle;
  std::weak_ptr<detail::commit_handler> weak_read_commit;
  std::weak_ptr<detail::write_handle> weak_write_handle;
  std::weak_ptr<detail::commit_handler> weak_write_commit;

  boost::upgrade_mutex shared_mutex;
  // Threads blocked now in taking a level of `shared_mutex`: a writer that holds the database
  // for a group of changes commits them early for these.
  std::atomic<std::int32_t> lock_waiters{0};
  // Levels taken after such a wait: a group that committed for its waiters lets them in before
  // it takes the database again.
  std::atomic<std::uint64_t> waits_ended{0};
  std::atomic<std::uint32_t> savepoint_counter{0};

  std::mutex listener_mutex;
  std::vector<listener> commit_listeners;
  std::vector<listener> rollback_listeners;
  std::atomic<bool> rolling_back{false};
  // Outermost commits whose commit listeners were called; counted under the UNIQUE lock, before
  // the listeners run.
  std::atomic<std::uint64_t> commits_told{0};

  std::mutex busy_mutex;
  std::list<std::weak_ptr<std::atomic<bool>>> busy_flags;

  struct internal_entry {
    std::shared_ptr<void> object;
    std::mutex mutex;
  };
  std::mutex internal_data_mutex;
  std::map<std::string, internal_entry> internal_data;
};

}  // namespace dba
