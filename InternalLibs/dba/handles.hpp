// Handles on the single SQLite transaction of a connection.
//
// A commit_handler is one open SQLite transaction; what happens when its last reference goes
// depends on its state (roll back, commit, or nothing).  A read_handle gives statements access
// to that transaction and keeps it (and the database) open; a write_handle is the same on the
// write connection.  Transaction levels keep one handle each; all levels of a thread's chain,
// and readers that join a writer, share one handle.  The outermost UNIQUE level's commit
// commits whoever else holds the handle (commit_unique_handle): no holder keeps another level's
// work out of the file.
//
// Thread-safety: handles are shared between threads; a handle's destruction takes the
// database's handle mutex before it drops its commit handler, so a COMMIT or ROLLBACK run by
// that release is serialised with begin_read/begin_write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dba/db_sqlite.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/sqlite_statement.hpp"

namespace dba::detail {

class commit_handler {
 public:
  enum state_type : int { open = 0, rollback = 1, ready = 2, finished = 3 };

  commit_handler(std::string prefix, sqlite::db::db_ptr db)
      : prefix_(std::move(prefix)), db_(std::move(db)) {}
  // By state: open logs "END TRANSACTION" and rolls back, rollback logs "ROLLBACK" and rolls
  // back, ready commits (a failure is logged and rolled back), finished does nothing.  Nothing
  // escapes.
  ~commit_handler();
  commit_handler(const commit_handler&) = delete;
  commit_handler& operator=(const commit_handler&) = delete;

  // Runs "COMMIT;"; throws its failure (the state is then `rollback`).
  void commit_now();
  // For the holders that outlive a COMMIT or ROLLBACK run for one of them: a new transaction of
  // the same connection ("BEGIN IMMEDIATE;"), state `open`.  Throws a failed BEGIN (the state
  // is then `finished`: nothing is left to end).
  void begin_again();
  // Rolls back what the transaction holds, whatever its state, and begins it again as above.
  void roll_back_and_begin_again();

  std::atomic<int> state{open};

 private:
  void rollback_quietly() noexcept;

  std::string prefix_;
  sqlite::db::db_ptr db_;
};

class read_handle {
 public:
  read_handle(std::string prefix, sqlite::db::db_ptr db, db_sqlite::connection_ptr connection,
              std::shared_ptr<commit_handler> commit_obj)
      : prefix_(std::move(prefix)),
        db_(std::move(db)),
        connection_(std::move(connection)),
        commit_obj_(std::move(commit_obj)) {}
  virtual ~read_handle();
  read_handle(const read_handle&) = delete;
  read_handle& operator=(const read_handle&) = delete;

  // Raises the database's busy flags, then prepares `text` (from the connection's statement
  // pool).  An I/O error is logged with the OS error code and rethrown.
  sqlite::statement prepare(const std::string& text) const;
  // The same, with `bound` bound to the parameters 1, 2, ... in order.
  sqlite::statement prepare(const std::string& text, const std::vector<std::int64_t>& bound) const;
  // Runs every statement of `text`; returns the connection's change count.  I/O errors as above.
  int exec(const std::string& text) const;

  const sqlite::db::db_ptr& db() const { return db_; }
  const std::string& prefix() const { return prefix_; }

 private:
  friend void commit_write_handle(std::shared_ptr<read_handle>&& obj);
  friend void commit_unique_handle(std::shared_ptr<read_handle>&& obj);
  friend void release_handle(std::shared_ptr<read_handle>&& obj);

  void log_io_error(const std::exception& e) const;

  std::string prefix_;
  sqlite::db::db_ptr db_;
  db_sqlite::connection_ptr connection_;
  std::shared_ptr<commit_handler> commit_obj_;
};

class write_handle : public read_handle {
 public:
  using read_handle::read_handle;
};

// Marks the handle's transaction ready for COMMIT; when `obj` is the only reference, commits at
// once and throws a failed COMMIT to the caller (the transaction is then rolled back).
// Otherwise the COMMIT runs when the last holder releases the handle.
// Precondition: obj && it has a commit handler.
void commit_write_handle(std::shared_ptr<read_handle>&& obj);

// The commit of an outermost UNIQUE level: runs the COMMIT now and throws its failure (what the
// transaction held is then rolled back).  Holders that remain (an enclosing UPGRADE level of
// the thread, a statement run without a level) go on in a new transaction begun at once, so
// that what the level wrote is in the file when this returns, not when they let go.
// Precondition: obj has a commit handler and a connection; the calling thread holds the
// database's UNIQUE lock, so no other thread is inside a level of it.
void commit_unique_handle(std::shared_ptr<read_handle>&& obj);

// Releases a handle.  When this was the last reference and the transaction is ready for
// COMMIT, the COMMIT runs here and its failure is thrown (after the rollback) instead of only
// being logged as a plain release would.
void release_handle(std::shared_ptr<read_handle>&& obj);

}  // namespace dba::detail
