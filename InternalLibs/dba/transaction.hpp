// Transaction levels: scoped objects that take one of three lock levels on a database.
//
//   SHARED (1)   reading; any number of threads
//   UPGRADE (2)  reading with the right to write later; one thread, beside any readers
//   UNIQUE (3)   writing; one thread alone.  Each UNIQUE level is an SQLite savepoint "tr_N"
//                that must be committed explicitly, else it is rolled back when it ends.
//
// The levels are taken on the database's upgradable shared mutex.  A thread's levels on one
// database nest: the newest is the thread's current level, an inner level inherits the lock of
// its outer level (only UPGRADE may be promoted to UNIQUE) and shares its SQLite transaction
// handle.  Levels end innermost first even when the objects are destroyed in another order.
//
// At the commit of the outermost UNIQUE level: pre-commit hooks, RELEASE of the savepoint, the
// SQLite COMMIT, then post-commit functions and commit listeners - none of them after a failed
// COMMIT or a rollback.  The COMMIT runs there even when an enclosing UPGRADE level still holds
// the transaction (it goes on in a new one): what a level commits is in the file when its
// commit returns.  A COMMIT that a statement run without a level left for the last holder
// (ANALYZE) is run by the end of the level that lets go last, and its failure is thrown from
// the transaction object's destructor unless the object is being destroyed by another
// exception (then it is logged).
//
// Thread-safety: a transaction object belongs to the thread that created it.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "dba/db_sqlite.hpp"

namespace dba {

// In a namespace of their own: the column flags (dba/column.hpp) have a UNIQUE too.
namespace levels {
enum lock_level : std::int32_t { NONE = 0, SHARED = 1, UPGRADE = 2, UNIQUE = 3 };
}  // namespace levels
using levels::lock_level;

namespace detail {

class read_handle;

// The record of one open level; it ends when its last reference goes.
struct transaction_internal {
  transaction_internal(db_sqlite db, std::shared_ptr<transaction_internal> outer, std::int32_t type,
                       bool quiet);
  ~transaction_internal();
  transaction_internal(const transaction_internal&) = delete;
  transaction_internal& operator=(const transaction_internal&) = delete;

  // Ends the level (rollback of an uncommitted UNIQUE level, handle release, unlock, outer
  // level restored, transaction-safe functions).  Returns the failure of a COMMIT that ran
  // here.  Called once, by the last holder or the destructor.
  std::exception_ptr end() noexcept;
  // Whether an enclosing level still holds an open UNIQUE savepoint chain with this one.
  bool nested_in_unique() const;
  std::int32_t outer_current() const { return outer ? outer->current : levels::NONE; }

  db_sqlite db;
  std::shared_ptr<transaction_internal> outer;
  std::int32_t type;
  bool quiet;
  std::int32_t current = levels::NONE;
  std::set<std::string> tables_queried;
  std::set<std::string> tables_modified;
  std::string transaction_name;
  bool savepoint_open = false;
  std::shared_ptr<read_handle> handle;
  std::vector<db_sqlite::hook> transaction_safe_functions;
  std::vector<db_sqlite::hook> pre_commit_hooks;
  std::vector<db_sqlite::post_commit_function> post_commit_functions;
  // Shared with the enclosing UNIQUE levels: the first of them to roll back runs it.
  struct level_rollback_entry {
    db_sqlite::post_commit_function f;
    bool done = false;
  };
  std::vector<std::shared_ptr<level_rollback_entry>> level_rollback_functions;
  bool ended = false;
};

class transaction {
 public:
  using internal = transaction_internal;

  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  db_sqlite db() const;
  // The level's handle for statements.  Asserts ("state") that the level is not complete.
  const std::shared_ptr<::dba::detail::read_handle>& read_handle() const;

  // Bookkeeping on the thread's current level `level` (see db_sqlite's wrappers).
  static void add_tables_queried(const db_sqlite::level_ptr& level,
                                 const std::set<std::string>& tables);
  static void add_table_modified(const db_sqlite::level_ptr& level, const std::string& table);
  static void add_pre_commit_hook(const db_sqlite::level_ptr& level, db_sqlite::hook f);
  static void add_post_commit_function(const db_sqlite::level_ptr& level,
                                       db_sqlite::post_commit_function f);
  static void add_level_rollback_function(const db_sqlite::level_ptr& level,
                                          db_sqlite::post_commit_function f);
  static void queue_transaction_safe(const db_sqlite::level_ptr& level, db_sqlite::hook f);

 protected:
  transaction(const db_sqlite& db, std::int32_t type, bool quiet);
  // Ends the level when this object holds its last reference; a COMMIT failing there is thrown
  // unless the object is destroyed during stack unwinding.
  ~transaction() noexcept(false);

  std::shared_ptr<internal> state_;

 private:
  int uncaught_ = std::uncaught_exceptions();
};

// Observes the tables that code run on the creating thread reads, and forbids it to write
// unless allow_unique is set.  Registered on creation; released to unregister.
struct snoop_handler {
  static std::shared_ptr<snoop_handler> create();
  static void register_on_thread(const std::shared_ptr<snoop_handler>& handler);
  // Whether a live handler observes the calling thread.
  static bool any_on_thread();

  // Whether `db` committed (and called its commit listeners) after this handler first saw a
  // read of it; false for a database it has not seen.  A commit listener installed after the
  // reads asks this to learn of a commit that came too early for it.
  bool committed_since_seen(const db_sqlite& db) const;

  bool allow_unique = false;
  bool stop = false;
  std::map<db_sqlite, std::set<std::string>, db_sqlite_less> tables;
  // The database's count of commits told to its listeners when the handler first saw it read,
  // taken under the reading level, which no commit overlaps.
  std::map<db_sqlite, std::uint64_t, db_sqlite_less> commits_seen;
};

}  // namespace detail

class shared_transaction : public detail::transaction {
 public:
  explicit shared_transaction(const db_sqlite& db, bool quiet = false);
  // A level on the database of another open level (usually the thread's enclosing one).
  template <class T>
  requires std::derived_from<std::remove_cvref_t<T>, detail::transaction>
  explicit shared_transaction(T&& other) : shared_transaction(other.db()) {}
};

class upgrade_transaction : public detail::transaction {
 public:
  explicit upgrade_transaction(const db_sqlite& db);
  // A level on the database of another open level (usually the thread's enclosing one).
  template <class T>
  requires std::derived_from<std::remove_cvref_t<T>, detail::transaction>
  explicit upgrade_transaction(T&& other) : upgrade_transaction(other.db()) {}
};

class unique_transaction : public detail::transaction {
 public:
  explicit unique_transaction(const db_sqlite& db);
  // A level on the database of another open level (usually the thread's enclosing one).
  template <class T>
  requires std::derived_from<std::remove_cvref_t<T>, detail::transaction>
  explicit unique_transaction(T&& other) : unique_transaction(other.db()) {}

  // Commits this level.  Throws dba::logic_error when it is complete or not the thread's
  // current level; a failing pre-commit hook or RELEASE leaves the level open (it is rolled
  // back when it ends); a failing COMMIT is thrown after the rollback listeners ran.
  void commit();
  // Rolls this level back to its savepoint; same preconditions as commit.
  void rollback();

 private:
  void begin_transaction();
};

}  // namespace dba
