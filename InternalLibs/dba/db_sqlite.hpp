// dba::db_sqlite: one database of the engine (a user or library file, or the in-memory
// database), passed around by value.  Copies share one connection object, which holds a
// read-write and a read-only SQLite connection to the file (the in-memory database has only the
// first) and hands out the single SQLite transaction ("handle") that all transaction levels of
// the database share.  The connection closes when the last db_sqlite and the last handle are
// gone.
//
// Every log line begins with the database's prefix, "DB[" + file name + "]: ".
//
// Thread-safety: any thread may use a database.  Transaction levels (dba/transaction.hpp) are
// per thread; the maintenance operations say below what they require.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>

#include "dba/sqlite_db.hpp"

namespace dba {

class table;

namespace detail {
class read_handle;
class write_handle;
struct transaction_internal;
}  // namespace detail

// How backup_from paces and bounds itself; the clock and the sleep are replaceable for tests.
struct backup_pacing {
  using clock = std::chrono::steady_clock;
  // Wait after a busy or locked step before trying again.
  std::chrono::milliseconds retry_delay{1000};
  // Minimum time between two steps that leave pages behind.
  std::chrono::milliseconds step_interval{1000};
  // Overall limit; after it a busy or locked step is raised to the caller.
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  std::function<clock::time_point()> now = [] { return clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

class db_sqlite {
 public:
  class connection;
  using connection_ptr = std::shared_ptr<connection>;
  using level_ptr = std::shared_ptr<detail::transaction_internal>;
  using hook = std::function<void(const db_sqlite&)>;
  using post_commit_function = std::function<void()>;
  using listener = std::function<bool(const db_sqlite&, const std::set<std::string>&)>;
  using busy_flag_ptr = std::shared_ptr<std::atomic<bool>>;

  // What internal_data returns: while it lives, the caller's transaction level stays alive and
  // no other holder reaches the same entry.  `object` is empty until the caller fills it.
  struct internal_data_ptr {
    std::shared_ptr<connection> database;
    level_ptr level;
    std::shared_ptr<void>& object;
    std::unique_lock<std::mutex> lock;
  };

  db_sqlite() = default;
  explicit db_sqlite(connection_ptr state) : state_(std::move(state)) {}

  // Opens a database file, creating it when missing, and applies the connection settings.
  static db_sqlite open(const std::string& path);
  static connection_ptr open_new(const std::string& path);
  // The in-memory database: one connection, exclusive from the start.
  static db_sqlite open_memory();
  // Precondition: `state` is not the connection this object already holds.
  void reset(connection_ptr state);

  explicit operator bool() const { return state_ != nullptr; }
  const connection_ptr& state() const { return state_; }
  const std::string& log_prefix() const;
  const std::string& path() const;
  bool exclusive() const;
  const sqlite::db::db_ptr& write_db() const;
  const sqlite::db::db_ptr& read_db() const;

  // Settings.
  void set_exclusive() const;
  void set_busy_timeout() const;
  // ATTACH `file` under `schema` on both connections.  Throws dba::logic_error when `schema` is
  // not a plain identifier.
  void attach(const std::string& schema, const std::string& file) const;

  // Handles of the outermost level of a thread (used by dba/transaction.hpp).
  std::shared_ptr<detail::read_handle> begin_read() const;
  std::shared_ptr<detail::write_handle> begin_write() const;
  // The handle of the thread's current level when it is an open UNIQUE level; else
  // dba::logic_error "must be in unique transaction".
  std::shared_ptr<detail::read_handle> unique_write_handle() const;
  bool in_unique_transaction() const;

  // The thread's current transaction level on this database.
  level_ptr current_transaction() const;
  void set_current_transaction(const level_ptr& level) const;
  // Transaction bookkeeping on the current level (see dba/transaction.hpp).
  void note_tables_queried(const std::set<std::string>& tables) const;
  void mark_modified(const std::string& table) const;
  void add_pre_commit_hook(hook f) const;
  void add_post_commit(post_commit_function f) const;
  // Runs `f` once if the current UNIQUE level or an enclosing one rolls back (to its savepoint
  // or as a whole, a failed COMMIT included); dropped when the outermost level commits.
  // Requires a UNIQUE level.
  void add_level_rollback_function(post_commit_function f) const;
  void add_commit_listener(listener f) const;
  void add_rollback_listener(listener f) const;
  std::uint32_t next_savepoint() const;

  // Table registry: the table objects declared on the database, persistent and temporary
  // (schema "temp"), by full name.  A name is registered once across both ("table already
  // exists").  Registration must not overlap lookups or schema work on other threads.
  void register_table(std::shared_ptr<table> t) const;
  void register_temp_table(std::shared_ptr<table> t) const;
  // The persistent table of that name, else the temporary one, else empty.
  std::shared_ptr<table> find_table(const std::string& full_name) const;
  template <class T>
  std::shared_ptr<T> find_table(const std::string& full_name) const {
    return std::dynamic_pointer_cast<T>(find_table(full_name));
  }

  // Schema driver; the caller holds a UNIQUE level.  create_schema creates every temporary
  // table with its indexes and triggers (at every open).  upgrade_schema creates the missing
  // persistent tables or adds their missing columns, syncs their indexes, creates the
  // temporary tables, then syncs the triggers of all.  fill_defaults writes the defaults of NOT
  // NULL columns into their NULL cells.
  void create_schema() const;
  void upgrade_schema() const;
  void fill_defaults() const;
  // Names of the tables with at least one index, over every schema of a persistent table.
  std::set<std::string> indexed_table_names() const;
  // Records a delete from `table` in the current level, and the tables its delete triggers
  // change (cascading through registered tables; `visited` ends cycles).  Nothing without a
  // current level.
  void mark_deleted(const std::string& table, std::set<std::string> visited) const;

  // Schema helpers.  `schema` must be a plain identifier (dba::logic_error otherwise); the
  // table name is bound as a parameter.
  bool table_exists(const std::string& schema, const std::string& table) const;
  static std::string master_table_name(const std::string& schema);

  // Maintenance.  `analyze` takes a table or index name, optionally schema-qualified, or "".
  void analyze(const std::string& name) const;
  // Must run outside any transaction of the database.
  void vacuum() const;
  std::int32_t get_user_version() const;
  // Requires a UNIQUE level.
  void set_user_version(std::int32_t version) const;
  // Runs "PRAGMA name;" and returns column 0 of its row as text ("" without a value); `name`
  // is an identifier, optionally schema-qualified.
  std::string pragma(const std::string& name) const;
  // Replaces this database's main schema with a copy of the source's, read through the source's
  // write connection under a SHARED level of the source (a reader in exclusive mode can never
  // read).  Busy and locked steps are retried until pacing.time_limit, then raised.
  void backup_from(const db_sqlite& source, const backup_pacing& pacing = {}) const;

  // Per-database objects keyed by type; requires a SHARED or UNIQUE current level (or a
  // rollback listener in progress), else dba::logic_error
  // "must be in a shared or unique transaction".
  std::shared_ptr<internal_data_ptr> internal_data(std::type_index type) const;

  // Busy flags: every statement prepared on a handle of the database raises them all.
  busy_flag_ptr busy_flag() const;
  void set_busy_flags() const;

  // Whether rollback listeners are running (set by dba/transaction.hpp).
  bool rolling_back() const;
  // How many threads wait now to take a transaction level of this database, and how many
  // waits for one have ended so far.
  std::int32_t lock_waiters() const;
  std::uint64_t lock_waits_ended() const;

  // A number that changes whenever what a reader of the database sees may have changed: with
  // every row a statement writes (triggers' rows included), every rollback and every page
  // copied in by backup_from; committing changes nothing that readers have not already seen,
  // since all of them share the writer's connection.  It never goes down, so a value kept
  // beside what was read before reading it tells whether that is still current.  Only an
  // exclusive database has such a number: with a reader connection beside the writer a reader
  // may hold an older snapshot, and every call answers a new one.  Schema changes and writes
  // of other processes are not counted.
  std::uint64_t change_count() const;

 private:
  connection& conn() const;

  connection_ptr state_;
};

// Strict order of databases by the identity of their connections.
struct db_sqlite_less {
  bool operator()(const db_sqlite& a, const db_sqlite& b) const;
};

// The log prefix of a path: "DB[" + text after the last "/" + "]: ".
std::string db_name_prefix(const std::string& path);

// Runs `f` once the thread holds no lock on `db` stronger than UPGRADE (at once when it holds
// none or an UPGRADE level).  An empty `f` throws std::bad_function_call.
void call_transaction_safe(const db_sqlite& db, db_sqlite::hook f);

}  // namespace dba
