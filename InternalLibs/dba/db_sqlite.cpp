/*
 * Opens the SQLite connections of a database, hands out the handles of its transactions and keeps
 * each thread's current level. begin_read and begin_write look for a live transaction through the
 * connection's weak references, under handle_mutex, and issue a BEGIN only when there is none to
 * join. The level lives in a thread-local slot set by set_current_transaction; hooks, table
 * bookkeeping and internal data all find it through current_transaction. Listeners and busy flags
 * belong to the connection instead and are shared by its threads, each list under its own mutex.
 */
#include "dba/db_sqlite.hpp"

#include <unordered_map>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/connection.hpp"
#include "dba/handles.hpp"
#include "dba/identifier.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"

namespace dba {
using namespace levels;
namespace {

// Only ever counts up, so a closed database's id is not handed out again in this process.
std::atomic<std::uint64_t> next_connection_id{1};

// The thread's current level per database, keyed by the connection's process-unique id (an
// address could be reused by a later database and resurrect a stale slot).
std::unordered_map<std::uint64_t, std::weak_ptr<detail::transaction_internal>>& level_slots() {
  // Each thread has its own map, so no lock is needed. The entries are weak: a slot never keeps a
  // level alive.
  thread_local std::unordered_map<std::uint64_t, std::weak_ptr<detail::transaction_internal>> slots;
  return slots;
}

void exec_logged(const std::string& prefix, const std::string& text, const sqlite::db::db_ptr& db) {
  TD_LOG(applog::INFO) << prefix << text;
  sqlite::exec(text, db);
}

// A handle of kind H on db inside commit's transaction, remembered in slot (the connection's
// current handle of that kind) so that later levels of any thread share it.
template <class H>
std::shared_ptr<H> remembered_handle(const std::string& prefix, const sqlite::db::db_ptr& db,
                                     const db_sqlite::connection_ptr& state,
                                     std::shared_ptr<detail::commit_handler> commit,
                                     std::weak_ptr<H>& slot) {
  // The slot is shared between threads, so callers hold handle_mutex here. It is weak, which
  // leaves the caller as the owner of the new handle.
  auto h = std::make_shared<H>(prefix, db, state, std::move(commit));
  slot = h;
  return h;
}

// Right after a BEGIN on db: the transaction's commit handler, remembered in commit_slot, and
// its first handle, remembered in slot.
template <class H>
std::shared_ptr<H> first_handle(const std::string& prefix, const sqlite::db::db_ptr& db,
                                const db_sqlite::connection_ptr& state,
                                std::weak_ptr<detail::commit_handler>& commit_slot,
                                std::weak_ptr<H>& slot) {
  // Created only once BEGIN has succeeded, so a failed BEGIN leaves no handler behind. A handler
  // that outlives its handle is what the RESUME branches below pick up.
  auto commit = std::make_shared<detail::commit_handler>(prefix, db);
  auto h = remembered_handle(prefix, db, state, commit, slot);
  commit_slot = commit;
  return h;
}

// SQLite applies page_size only to a database that is still empty, or at a later VACUUM, so an
// existing file keeps its size here. recursive_triggers is a setting of the connection, not of the
// file, hence the second call for the reader.
void apply_settings(db_sqlite::connection& c) {
  exec_logged(c.prefix, "PRAGMA legacy_file_format = OFF;", c.write_db);
  exec_logged(c.prefix, "PRAGMA page_size = 4096;", c.write_db);
  exec_logged(c.prefix, "PRAGMA recursive_triggers = ON;", c.write_db);
  if (c.read_db) exec_logged(c.prefix, "PRAGMA recursive_triggers = ON;", c.read_db);
}

}  // namespace

// The body runs before the members are destroyed, so prefix and path are still valid. The members
// then go in reverse order of declaration, the reader before the writer.
db_sqlite::connection::~connection() { TD_LOG(applog::INFO) << prefix << "closing " << path; }

// "/data/a.db" gives "DB[a.db]: "; a path without a slash is used whole.
std::string db_name_prefix(const std::string& path) {
  const auto slash = path.rfind('/');
  return "DB[" + (slash == std::string::npos ? path : path.substr(slash + 1)) + "]: ";
}

db_sqlite::connection_ptr db_sqlite::open_new(const std::string& path) {
  auto c = std::make_shared<connection>();
  c->prefix = db_name_prefix(path);
  c->path = path;
  c->id = next_connection_id++;
  // The writer comes first because it may create the file; a read-only open of a missing file
  // would fail.
  c->write_db = sqlite::db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  c->read_db = sqlite::db::open(path, SQLITE_OPEN_READONLY);
  apply_settings(*c);
  return c;
}

db_sqlite db_sqlite::open(const std::string& path) { return db_sqlite(open_new(path)); }

db_sqlite db_sqlite::open_memory() {
  auto c = std::make_shared<connection>();
  // Only a label for the log prefix and path(); the database itself is opened as ":memory:" below.
  c->path = "temp";
  c->prefix = db_name_prefix(c->path);
  c->id = next_connection_id++;
  c->write_db = sqlite::db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // There is no read connection, since a second ":memory:" open would be a separate, empty
  // database. The flag makes begin_read use the writer.
  c->exclusive = true;
  apply_settings(*c);
  return db_sqlite(std::move(c));
}

void db_sqlite::reset(connection_ptr state) {
  // Null is allowed and detaches this object, after which conn() asserts. Resetting to the state
  // already held is refused.
  TD_ASSERT(state == nullptr || state != state_);
  state_ = std::move(state);
}

db_sqlite::connection& db_sqlite::conn() const {
  TD_ASSERT(state_);
  return *state_;
}

const std::string& db_sqlite::log_prefix() const { return conn().prefix; }
const std::string& db_sqlite::path() const { return conn().path; }
bool db_sqlite::exclusive() const { return conn().exclusive; }
const sqlite::db::db_ptr& db_sqlite::write_db() const { return conn().write_db; }
const sqlite::db::db_ptr& db_sqlite::read_db() const { return conn().read_db; }

void db_sqlite::set_exclusive() const {
  connection& c = conn();
  exec_logged(c.prefix, "PRAGMA locking_mode = EXCLUSIVE;", c.write_db);
  // begin_read looks at the flag and at read_db under this mutex, so it cannot find the reader
  // gone while the flag is still false. A read transaction that is still open keeps its
  // connection, and begin_read goes on joining it.
  std::lock_guard lock(c.handle_mutex);
  c.exclusive = true;
  // Every read now goes through the writer.  A reader beside it could only wait on the writer's
  // locks, and after a crash not even that: a writer in this mode that rolled back a journal the
  // crash left keeps that file locked for good, and the reader's next look at it (an attach
  // reads the schema) fails as busy.
  if (c.weak_read_commit.expired()) c.read_db.reset();
  // What readers read beside the writer until now may be older than its count says.
  c.write_db->count_untracked_change();
}

void db_sqlite::set_busy_timeout() const {
  connection& c = conn();
  constexpr int timeout_ms = 1000;
  TD_LOG(applog::INFO) << c.prefix << "busy timeout " << timeout_ms << "ms";
  // SQLite keeps the timeout per connection, so both need it. A statement that meets a lock then
  // retries for about a second before it fails as busy.
  sqlite3_busy_timeout(sqlite::checked_handle(c.write_db), timeout_ms);
  if (c.read_db) sqlite3_busy_timeout(sqlite::checked_handle(c.read_db), timeout_ms);
}

void db_sqlite::attach(const std::string& schema, const std::string& file) const {
  // The schema name goes into the statement unquoted, so it must pass this check first; the file
  // name is quoted instead.
  check_identifier(schema);
  connection& c = conn();
  const std::string text = "ATTACH DATABASE " + sqlite::quote(file) + " AS " + schema;
  TD_LOG(applog::INFO) << c.prefix << text;
  // As SQLite would create it, but private (a read-only connection creates nothing).
  if (sqlite3_db_readonly(sqlite::checked_handle(c.write_db), "main") == 0)
    sqlite::db::create_private_file(file);
  // An attached schema is visible only to the connection that attached it, so the reader needs its
  // own ATTACH.
  sqlite::exec(text, c.write_db);
  if (c.read_db) sqlite::exec(text, c.read_db);
}

// --- handles ---------------------------------------------------------------------------------

std::shared_ptr<detail::read_handle> db_sqlite::begin_read() const {
  connection& c = conn();
  std::lock_guard lock(c.handle_mutex);
  // The write transaction is tried before the read one, so that a reader joining it sees its
  // uncommitted changes. The slots belong to the connection, so the transaction may have been
  // started by another thread.
  if (auto h = c.weak_write_handle.lock()) return h;
  // The handle is gone but its transaction is still open. A new handle joins it, because SQLite
  // refuses a BEGIN inside a transaction.
  if (auto commit = c.weak_write_commit.lock()) {
    TD_LOG(applog::DEBUG) << c.prefix << "RESUME IMMEDIATE (write)";
    return remembered_handle(c.prefix, c.write_db, state_, commit, c.weak_write_handle);
  }
  if (auto h = c.weak_read_handle.lock()) return h;
  if (auto commit = c.weak_read_commit.lock()) {
    TD_LOG(applog::DEBUG) << c.prefix << "RESUME DEFERRED (read)";
    return remembered_handle(c.prefix, c.read_db, state_, commit, c.weak_read_handle);
  }
  // The transaction is remembered in the write slots although a reader starts it, so a later
  // begin_write joins it instead of issuing BEGIN IMMEDIATE on the same connection.
  if (c.exclusive) {
    TD_LOG(applog::DEBUG) << c.prefix << "BEGIN (exclusive)";
    sqlite::exec_cached("BEGIN;", c.write_db);
    return first_handle(c.prefix, c.write_db, state_, c.weak_write_commit, c.weak_write_handle);
  }
  TD_LOG(applog::DEBUG) << c.prefix << "BEGIN DEFERRED (read)";
  // A deferred BEGIN takes no lock yet; the view of the data is fixed by the first read that
  // follows.
  sqlite::exec_cached("BEGIN DEFERRED;", c.read_db);
  return first_handle(c.prefix, c.read_db, state_, c.weak_read_commit, c.weak_read_handle);
}

std::shared_ptr<detail::write_handle> db_sqlite::begin_write() const {
  connection& c = conn();
  std::lock_guard lock(c.handle_mutex);
  // Read slots are not consulted: a read transaction runs on the other connection and cannot be
  // turned into this one.
  if (auto h = c.weak_write_handle.lock()) return h;
  if (auto commit = c.weak_write_commit.lock()) {
    TD_LOG(applog::TRACE) << c.prefix << "RESUME IMMEDIATE (write)";
    return remembered_handle(c.prefix, c.write_db, state_, commit, c.weak_write_handle);
  }
  TD_LOG(applog::DEBUG) << c.prefix << "BEGIN IMMEDIATE (write)";
  try {
    // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
    // change. On failure the slots stay as they were and the next call tries again.
    sqlite::exec_cached("BEGIN IMMEDIATE;", c.write_db);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << c.prefix << "BEGIN exception: " << e.what();
    throw;
  }
  return first_handle(c.prefix, c.write_db, state_, c.weak_write_commit, c.weak_write_handle);
}

std::shared_ptr<detail::read_handle> db_sqlite::unique_write_handle() const {
  const level_ptr level = current_transaction();
  // A SHARED or UPGRADE level is refused like no level at all, and so is a UNIQUE level that has
  // no handle.
  if (!level || level->type != UNIQUE || !level->handle)
    throw logic_error("must be in unique transaction");
  return level->handle;
}

bool db_sqlite::in_unique_transaction() const {
  const level_ptr level = current_transaction();
  return level && level->type == UNIQUE && level->handle;
}

// --- per-thread level and bookkeeping --------------------------------------------------------

db_sqlite::level_ptr db_sqlite::current_transaction() const {
  auto& slots = level_slots();
  const auto it = slots.find(conn().id);
  // A missing slot and a level that has already ended both give null.
  return it == slots.end() ? nullptr : it->second.lock();
}

void db_sqlite::set_current_transaction(const level_ptr& level) const {
  auto& slots = level_slots();
  // Whoever passes the level must keep it alive, as the slot holds it weakly. Null erases the
  // entry, so that the thread's map does not collect ids of databases it no longer uses.
  if (level)
    slots[conn().id] = level;
  else
    slots.erase(conn().id);
}

void db_sqlite::note_tables_queried(const std::set<std::string>& tables) const {
  if (const level_ptr level = current_transaction()) {
    detail::transaction::add_tables_queried(level, tables);
    return;
  }
  // Without a level, a shared one is opened for this call; it becomes the thread's current level,
  // which the next line looks up.
  shared_transaction quiet_level(*this, true);
  detail::transaction::add_tables_queried(current_transaction(), tables);
}

void db_sqlite::mark_modified(const std::string& table) const {
  // Outside a level the note is dropped, unlike in note_tables_queried, which opens one.
  if (const level_ptr level = current_transaction())
    detail::transaction::add_table_modified(level, table);
}

void db_sqlite::add_pre_commit_hook(hook f) const {
  const level_ptr level = current_transaction();
  if (!level || level->type != UNIQUE) throw logic_error("must be in unique transaction");
  detail::transaction::add_pre_commit_hook(level, std::move(f));
}

void db_sqlite::add_post_commit(post_commit_function f) const {
  const level_ptr level = current_transaction();
  if (!level || level->type != UNIQUE) throw logic_error("must be in unique transaction");
  detail::transaction::add_post_commit_function(level, std::move(f));
}

void db_sqlite::add_level_rollback_function(post_commit_function f) const {
  const level_ptr level = current_transaction();
  if (!level || level->type != UNIQUE) throw logic_error("must be in unique transaction");
  detail::transaction::add_level_rollback_function(level, std::move(f));
}

void db_sqlite::add_commit_listener(listener f) const {
  // The level is taken before listener_mutex, since waiting for a level while holding that mutex
  // would break the lock order. If another thread holds the UNIQUE lock, the listener is added
  // after it lets go.
  shared_transaction quiet_level(*this, true);
  std::lock_guard lock(conn().listener_mutex);
  conn().commit_listeners.push_back(std::move(f));
}

void db_sqlite::add_rollback_listener(listener f) const {
  shared_transaction quiet_level(*this, true);
  std::lock_guard lock(conn().listener_mutex);
  conn().rollback_listeners.push_back(std::move(f));
}

// Increments first, so the first number is 1.
std::uint32_t db_sqlite::next_savepoint() const { return ++conn().savepoint_counter; }

bool db_sqlite::rolling_back() const { return conn().rolling_back; }

std::int32_t db_sqlite::lock_waiters() const { return conn().lock_waiters.load(); }

std::uint64_t db_sqlite::lock_waits_ended() const { return conn().waits_ended.load(); }

std::uint64_t db_sqlite::change_count() const {
  const connection& c = conn();
  sqlite::db::db_type& writer = *c.write_db;
  // While reads may run beside the writer, each call counts one more change, so two calls do not
  // return the same number and a result cached under the earlier count is not reused.
  if (!c.exclusive) writer.count_untracked_change();
  // The untracked count first: a rollback counts itself after it is done, so a reader that
  // sees the old count reads what was there before or after it, never after a later count.
  const std::uint64_t untracked = writer.untracked_changes();
  // SQLite counts rows inserted, updated or deleted on this connection since it was opened; with 3
  // untracked changes and 10 such rows the result is 13.
  return untracked + static_cast<std::uint64_t>(sqlite3_total_changes64(writer.get()));
}

void call_transaction_safe(const db_sqlite& db, db_sqlite::hook f) {
  // Checked before queueing, so that an empty function fails at its caller and not later when the
  // queue runs.
  if (!f) throw std::bad_function_call();
  if (const auto level = db.current_transaction())
    detail::transaction::queue_transaction_safe(level, std::move(f));
  else
    f(db);
}

bool db_sqlite_less::operator()(const db_sqlite& a, const db_sqlite& b) const {
  TD_ASSERT(a.state());
  // Ordered by the address of the shared state, so copies of one database object count as the same
  // key.
  return std::less<>()(a.state().get(), b.state().get());
}

// --- internal data and busy flags ------------------------------------------------------------

std::shared_ptr<db_sqlite::internal_data_ptr> db_sqlite::internal_data(std::type_index type) const {
  connection& c = conn();
  level_ptr level = current_transaction();
  // During a rollback the data may be reached without a level; otherwise an UPGRADE level is
  // refused as well as none.
  if (!c.rolling_back && (!level || level->type == UPGRADE))
    throw logic_error("must be in a shared or unique transaction");
  connection::internal_entry* entry;
  {
    std::lock_guard lock(c.internal_data_mutex);
    // The first use of a type creates its entry empty. The pointer stays good after the unlock,
    // because a std::map does not move its nodes when others are inserted.
    entry = &c.internal_data[type.name()];
  }
  // Waits until an earlier holder of the same type's data is done, with internal_data_mutex
  // already released so that other types are not held up. The lock moves into the result: a thread
  // that asks for the same type again while holding one blocks itself.
  return std::make_shared<internal_data_ptr>(
      internal_data_ptr{state_, std::move(level), entry->object, std::unique_lock(entry->mutex)});
}

db_sqlite::busy_flag_ptr db_sqlite::busy_flag() const {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(conn().busy_mutex);
  // The list keeps a weak reference, so a flag lives only as long as its user holds it.
  conn().busy_flags.push_back(flag);
  return flag;
}

void db_sqlite::set_busy_flags() const {
  connection& c = conn();
  std::lock_guard lock(c.busy_mutex);
  // The loop also drops flags whose users are gone; erase returns the next element, so only the
  // other branch advances. Nothing here sets a flag back to false.
  for (auto it = c.busy_flags.begin(); it != c.busy_flags.end();) {
    if (auto flag = it->lock()) {
      TD_LOG(applog::TRACE) << c.prefix << "set busy flag";
      *flag = true;
      ++it;
    } else {
      it = c.busy_flags.erase(it);
    }
  }
}

}  // namespace dba
