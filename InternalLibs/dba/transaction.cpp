/*
 * Opens and ends nested transaction levels, keeping in step the lock on the database's mutex, the
 * SQLite handle and the thread's current level record. The transaction constructor takes a
 * stronger lock if needed, borrows or begins the handle, then makes the record current;
 * transaction_internal::end releases the handle, gives back the lock and restores the outer
 * record. Commit and rollback settle the savepoint, run callbacks gathered on the record and go
 * through finish_level. Callbacks added in inner levels are also stored on enclosing UNIQUE
 * levels, so the outermost commit finds them. Snoop handlers live in a per-thread list of weak
 * references.
 */
#include "dba/transaction.hpp"

#include <sqlite3.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/connection.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"

namespace dba::detail {
using namespace levels;
namespace {

// The list is thread_local, so it needs no lock and a handler sees nothing of other threads. It
// holds weak references: dropping the last shared_ptr to a handler is what unregisters it.
std::vector<std::weak_ptr<snoop_handler>>& snoop_list() {
  thread_local std::vector<std::weak_ptr<snoop_handler>> handlers;
  return handlers;
}

// Calls `f` for each live snoop handler of the thread, oldest first, dropping expired ones;
// stops after a handler for which `f` returns false.
template <class Fn>
void walk_snoop_handlers(Fn&& f) {
  auto& handlers = snoop_list();
  for (std::size_t i = 0; i < handlers.size();) {
    // The strong reference keeps the handler alive while `f` runs on it. After an erase the index
    // stays put, because the next handler has moved into that slot.
    std::shared_ptr<snoop_handler> h = handlers[i].lock();
    if (!h) {
      handlers.erase(handlers.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!f(*h)) return;
    ++i;
  }
}

// Throws when a live handler of this thread forbids writing. The walk goes from the oldest handler
// on, so an older forbidding handler wins over a newer permissive one, while a permissive handler
// with `stop` set shields the thread from those registered after it.
void check_unique_allowed(const std::string& prefix) {
  walk_snoop_handlers([&](snoop_handler& h) {
    if (!h.allow_unique) {
      const char* text = "unique transaction forbidden by snoop";
      TD_LOG(applog::ERROR) << prefix << text;
      throw logic_error(text);
    }
    return !h.stop;
  });
}

// Takes the lock at once when it is free; else the thread counts among the database's waiters
// while it blocks, so that a holder that could let go early (a group of changes) learns of it.
template <class Try, class Take>
void lock_or_wait(db_sqlite::connection& c, Try&& try_lock, Take&& take) {
  if (try_lock()) return;
  ++c.lock_waiters;
  // Leaving is done in a destructor so that the waiter count drops again even when `take` throws.
  // The ended wait is counted before the waiter is taken off.
  struct leave {
    db_sqlite::connection& c;
    ~leave() {
      ++c.waits_ended;
      --c.lock_waiters;
    }
  } counted{c};
  take();
}

// Raises the thread's lock from `p`, what the outer level holds, to `t`, what the new level needs.
// The constructor calls it only for p < t, so the last branch is left with a SHARED holder that
// wants more: two readers both waiting to be promoted would block each other for good.
void take_lock(db_sqlite::connection& c, const std::string& prefix, std::int32_t p,
               std::int32_t t) {
  boost::upgrade_mutex& m = c.shared_mutex;
  if (p == NONE && t == SHARED) {
    TD_LOG(applog::TRACE) << prefix << "lock shared";
    lock_or_wait(c, [&] { return m.try_lock_shared(); }, [&] { m.lock_shared(); });
  } else if (p == NONE && t == UPGRADE) {
    TD_LOG(applog::TRACE) << prefix << "lock upgrade";
    lock_or_wait(c, [&] { return m.try_lock_upgrade(); }, [&] { m.lock_upgrade(); });
  } else if (p == NONE && t == UNIQUE) {
    TD_LOG(applog::TRACE) << prefix << "lock unique";
    lock_or_wait(c, [&] { return m.try_lock(); }, [&] { m.lock(); });
  } else if (p == UPGRADE && t == UNIQUE) {
    TD_LOG(applog::TRACE) << prefix << "lock unique (from upgrade)";
    // The thread keeps upgrade ownership until it has the exclusive lock, so no other writer gets
    // in between and what it read under UPGRADE still holds when it writes.
    lock_or_wait(
        c, [&] { return m.try_unlock_upgrade_and_lock(); },
        [&] { m.unlock_upgrade_and_lock(); });
  } else {
    throw logic_error("cannot nest upgrade or unique transaction within shared transaction");
  }
}

// Goes back from the held level `c` to `p`, the outer level's. With c = UNIQUE and p = UPGRADE the
// mutex is downgraded in one step instead of being unlocked and locked again, so no other writer
// can slip in while the outer level goes on.
void give_back_lock(boost::upgrade_mutex& m, const std::string& prefix, std::int32_t c,
                    std::int32_t p, bool quiet) {
  if (c == p) {
    if (!quiet) TD_LOG(applog::TRACE) << prefix << "lock state unchanged (during unlock)";
    return;
  }
  if (p == NONE) {
    if (c == SHARED) {
      TD_LOG(applog::TRACE) << prefix << "unlock shared";
      m.unlock_shared();
    } else if (c == UPGRADE) {
      TD_LOG(applog::TRACE) << prefix << "unlock upgrade";
      m.unlock_upgrade();
    } else {
      TD_LOG(applog::TRACE) << prefix << "unlock unique";
      m.unlock();
    }
  } else if (c == UPGRADE && p == SHARED) {
    TD_LOG(applog::TRACE) << prefix << "unlock upgrade (to shared)";
    m.unlock_upgrade_and_lock_shared();
  } else if (c == UNIQUE && p == SHARED) {
    TD_LOG(applog::TRACE) << prefix << "unlock unique (to shared)";
    m.unlock_and_lock_shared();
  } else {
    TD_LOG(applog::TRACE) << prefix << "unlock unique (to upgrade)";
    m.unlock_and_lock_upgrade();
  }
}

void log_tables(const std::string& prefix, const char* label, const std::set<std::string>& names) {
  if (names.empty()) return;
  applog::log_record record(applog::DEBUG);
  if (!record) return;
  record.stream() << prefix << label;
  for (const auto& name : names) record.stream() << ' ' << name;
  record.commit();
}

// Runs one callback of a commit or rollback; its failure is logged and reported as false.
template <class Fn>
bool guarded(const std::string& prefix, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const boost::exception& e) {
    // This handler comes first because an exception derived from both bases would otherwise be
    // logged with its what() text alone, without the diagnostic details attached to it.
    TD_LOG(applog::WARNING) << prefix
                            << "exception from callback: " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix << "exception from callback: " << e.what();
  } catch (...) {
    TD_LOG(applog::WARNING) << prefix << "exception from callback: unknown exception";
  }
  return false;
}

// Calls the commit or rollback listeners in list order; those that return false or throw are
// removed.  Runs while the thread holds the database exclusively; a listener may append
// listeners, so the walk works on a copy.
void call_listeners(const db_sqlite& db,
                    std::vector<db_sqlite::listener> db_sqlite::connection::*list,
                    const std::set<std::string>& tables) {
  db_sqlite::connection& c = *db.state();
  std::vector<db_sqlite::listener> copy;
  {
    // The mutex covers just the copying. It is free again while the listeners run, so one of them
    // can add a listener without blocking on it.
    std::lock_guard lock(c.listener_mutex);
    copy = c.*list;
  }
  // Starting from false makes a throwing listener count as one that asked to be removed: its
  // assignment to `keep` is never reached.
  std::vector<bool> keep(copy.size(), false);
  for (std::size_t i = 0; i < copy.size(); ++i)
    guarded(c.prefix, [&] { keep[i] = copy[i](db, tables); });
  std::lock_guard lock(c.listener_mutex);
  auto& entries = c.*list;
  // Erasing from the back keeps the lower indices valid, and listeners appended meanwhile sit
  // behind the copied ones and stay. With three copied, keep = {true, false, false} and one
  // appended at index 3, entries 2 and 1 go; the first and the appended one remain.
  for (std::size_t i = copy.size(); i-- > 0;)
    if (!keep[i]) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
}

void call_rollback_listeners(const db_sqlite& db, const std::set<std::string>& tables) {
  db_sqlite::connection& c = *db.state();
  // Clears the flag on the way out, also when calling the listeners throws, so that the connection
  // does not stay marked as rolling back.
  struct flag_guard {
    std::atomic<bool>& flag;
    ~flag_guard() { flag = false; }
  } guard{c.rolling_back};
  c.rolling_back = true;
  call_listeners(db, &db_sqlite::connection::rollback_listeners, tables);
}

// Runs the level-rollback functions of `level` that no inner level has run yet.
void run_level_rollback_functions(transaction_internal& level) {
  const std::string& prefix = level.db.log_prefix();
  for (auto& entry : level.level_rollback_functions) {
    if (entry->done) continue;
    // Marked before the call, so that a function that throws is not run a second time by an
    // enclosing level sharing the entry.
    entry->done = true;
    guarded(prefix, entry->f);
  }
  level.level_rollback_functions.clear();
}

// Rolls the open savepoint of a UNIQUE level back and releases it; the rollback listeners run
// only for the outermost level, since an enclosing level may still commit the rest.  A failing
// ROLLBACK is logged after `failure_label`: the level ends either way.
void roll_back_savepoint(transaction_internal& level, const char* failure_label) {
  const std::string& prefix = level.db.log_prefix();
  const bool nested = level.nested_in_unique();
  TD_LOG(applog::INFO) << prefix
                       << (nested ? "rollback nested transaction" : "rollback unique transaction");
  const sqlite::db::db_ptr& db = level.db.write_db();
  // SQLite is in autocommit mode when no transaction is open. While a savepoint is open that can
  // only mean the transaction ended underneath it, and ROLLBACK TO would fail for want of the
  // savepoint.
  if (db && db->get() && sqlite3_get_autocommit(db->get())) {
    // SQLite rolled the whole transaction back with a failed statement (a full disk, an I/O
    // error), savepoints and all: nothing is left to undo, and the failure that did it is the
    // one to report, not a savepoint that no longer exists.
    TD_LOG(applog::DEBUG) << prefix << level.transaction_name
                          << " went with the transaction SQLite rolled back";
  } else {
    TD_LOG(applog::DEBUG) << prefix << "ROLLBACK TO " << level.transaction_name;
    try {
      // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE
      // takes it off, so that the enclosing level's savepoint is the innermost again.
      sqlite::exec("ROLLBACK TO " + level.transaction_name + ";", db);
      sqlite::exec("RELEASE " + level.transaction_name + ";", db);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << prefix << failure_label << e.what();
    }
  }
  db->count_untracked_change();
  // Keeps end() from rolling the same savepoint back again when the level is finished afterwards.
  level.savepoint_open = false;
  run_level_rollback_functions(level);
  if (!nested) call_rollback_listeners(level.db, level.tables_modified);
}

// Ends `level` when `level` holds its last reference and drops the reference.
std::exception_ptr finish_level(std::shared_ptr<transaction_internal>& level) noexcept {
  std::exception_ptr failure;
  // An inner level that is still open refers to this one through `outer`, which makes the count
  // larger than one. The level then stays open and ends in its destructor, after the inner one.
  if (level && level.use_count() == 1) failure = level->end();
  level.reset();
  return failure;
}

}  // namespace

// --- the level record ------------------------------------------------------------------------

transaction_internal::transaction_internal(db_sqlite db,
                                           std::shared_ptr<transaction_internal> outer,
                                           std::int32_t type, bool quiet)
    : db(std::move(db)), outer(std::move(outer)), type(type), quiet(quiet) {}

// Ends a level whose transaction object went before an inner level did. A COMMIT failure here has
// no caller to go to: end() has logged it and the returned exception is dropped.
transaction_internal::~transaction_internal() {
  if (!ended) end();
}

// Tests the lock the outer level holds, not its type, so a SHARED level inside a UNIQUE one counts
// as well. A complete outer level has no handle: a UNIQUE level opened from a post-commit function
// is therefore outermost and runs its own COMMIT.
bool transaction_internal::nested_in_unique() const {
  return outer && outer->current == UNIQUE && outer->handle;
}

std::exception_ptr transaction_internal::end() noexcept {
  // Set before the work starts, so that the destructor does not end the level again.
  ended = true;
  const std::string& prefix = db.log_prefix();
  // True only for a UNIQUE level that was neither committed nor rolled back. After a failed
  // SAVEPOINT the flag is still false, and there is nothing to roll back to.
  if (type == UNIQUE && handle && savepoint_open) {
    roll_back_savepoint(*this, "rollback exception: ");
  }

  // The last release of the handle ends the SQLite transaction; a COMMIT that runs here is
  // reported to the owner of the level instead of being lost in a log line.
  std::exception_ptr failure;
  try {
    release_handle(std::move(handle));
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << prefix << "COMMIT: " << e.what();
    failure = std::current_exception();
  }
  handle.reset();

  // The lock goes back after the handle, so a COMMIT run by the release is still covered by it.
  give_back_lock(db.state()->shared_mutex, prefix, current, outer_current(), quiet);
  current = outer_current();
  db.set_current_transaction(outer);
  log_tables(prefix, "tables queried:", tables_queried);

  if (!transaction_safe_functions.empty()) {
    TD_LOG(applog::DEBUG) << prefix << "calling transaction safe functions";
    // By now the outer level is the current one and the lock is down to its state, which is what
    // queue_transaction_safe chose this level for. One failing function does not keep the rest
    // from running.
    for (auto& f : transaction_safe_functions) guarded(prefix, [&] { f(db); });
    TD_LOG(applog::DEBUG) << prefix << "transaction safe functions done";
  }
  return failure;
}

// --- transaction objects ---------------------------------------------------------------------

transaction::transaction(const db_sqlite& db, std::int32_t type, bool quiet) {
  TD_ASSERT(db);
  const std::string& prefix = db.log_prefix();
  std::shared_ptr<internal> outer = db.current_transaction();
  // The test is on `type`, not on the lock held: a SHARED level inside a UNIQUE one holds the
  // UNIQUE lock, yet a writer within it is refused all the same.
  if (type != SHARED && outer && outer->type == SHARED)
    throw logic_error("non-shared transaction nested within shared transaction");
  // Checked before the lock is taken, so a refusal leaves nothing to undo.
  if (type == UNIQUE) check_unique_allowed(prefix);

  boost::upgrade_mutex& m = db.state()->shared_mutex;
  const std::int32_t p = outer ? outer->current : NONE;
  std::int32_t current = p;
  // A lock is taken only when the outer one is too weak. SHARED (1) inside UNIQUE (3) keeps
  // current = 3, while UNIQUE inside UPGRADE (2) raises 2 to 3.
  if (p < type) {
    take_lock(*db.state(), prefix, p, type);
    current = type;
  } else if (!quiet) {
    TD_LOG(applog::TRACE) << prefix << "lock state unchanged (during lock)";
  }

  std::shared_ptr<::dba::detail::read_handle> handle;
  try {
    // An outer level without a handle is complete, so a level opened from its callbacks begins an
    // SQLite transaction of its own. UPGRADE begins a write transaction too, although it may never
    // write.
    if (outer && outer->handle)
      handle = outer->handle;
    else if (type == SHARED)
      handle = db.begin_read();
    else
      handle = db.begin_write();
  } catch (...) {
    // No level record exists yet whose end would return the lock, so it has to be given back here
    // or the mutex would stay locked.
    give_back_lock(m, prefix, current, p, true);
    throw;
  }

  state_ = std::make_shared<internal>(db, std::move(outer), type, quiet);
  state_->current = current;
  state_->handle = std::move(handle);
  db.set_current_transaction(state_);
}

transaction::~transaction() noexcept(false) {
  std::exception_ptr failure = finish_level(state_);
  // Compares with the count taken at construction. An object built with 0 exceptions in flight and
  // destroyed with 1 is being unwound, and throwing then would terminate the program; one built
  // and destroyed at 1 may still throw.
  if (failure && std::uncaught_exceptions() <= uncaught_) std::rethrow_exception(failure);
}

db_sqlite transaction::db() const {
  TD_ASSERT(state_);
  return state_->db;
}

const std::shared_ptr<::dba::detail::read_handle>& transaction::read_handle() const {
  TD_ASSERT(state_);
  return state_->handle;
}

// Unlike modified tables, queried ones are recorded on all enclosing levels, whatever their type.
void transaction::add_tables_queried(const db_sqlite::level_ptr& level,
                                     const std::set<std::string>& tables) {
  for (internal* l = level.get(); l; l = l->outer.get())
    l->tables_queried.insert(tables.begin(), tables.end());
  walk_snoop_handlers([&](snoop_handler& h) {
    h.tables[level->db].insert(tables.begin(), tables.end());
    // try_emplace keeps the count from the first read; overwriting it at a later read would hide
    // commits made between the two.
    h.commits_seen.try_emplace(level->db, level->db.state()->commits_told.load());
    return !h.stop;
  });
}

// The current level and the open UNIQUE levels that enclose it; a complete level (one whose
// commit is running its callbacks) and the levels outside it take nothing more.
namespace {
template <class Fn>
void for_unique_chain(const db_sqlite::level_ptr& level, Fn&& fn) {
  // For a SHARED level inside UNIQUE inside UPGRADE, `fn` gets the SHARED and the UNIQUE record
  // but not the UPGRADE one.
  for (transaction_internal* l = level.get(); l && l->handle; l = l->outer.get())
    if (l == level.get() || l->type == UNIQUE) fn(*l);
}
}  // namespace

void transaction::add_table_modified(const db_sqlite::level_ptr& level, const std::string& table) {
  for_unique_chain(level, [&](transaction_internal& l) { l.tables_modified.insert(table); });
}

// Each level in the chain gets a copy, but commit() runs the hooks of the outermost UNIQUE level
// alone, so a hook runs once. Rolling back a nested level does not take its hook off the enclosing
// ones.
void transaction::add_pre_commit_hook(const db_sqlite::level_ptr& level, db_sqlite::hook f) {
  for_unique_chain(level, [&](transaction_internal& l) { l.pre_commit_hooks.push_back(f); });
}

void transaction::add_post_commit_function(const db_sqlite::level_ptr& level,
                                           db_sqlite::post_commit_function f) {
  for_unique_chain(level, [&](transaction_internal& l) { l.post_commit_functions.push_back(f); });
}

void transaction::add_level_rollback_function(const db_sqlite::level_ptr& level,
                                              db_sqlite::post_commit_function f) {
  auto entry = std::make_shared<internal::level_rollback_entry>();
  entry->f = std::move(f);
  for_unique_chain(level, [&](transaction_internal& l) {
    // The current level may be a SHARED one inside the UNIQUE level. It has no savepoint to roll
    // back and would never run the entry.
    if (l.type == UNIQUE) l.level_rollback_functions.push_back(entry);
  });
}

// Runs `f` at once under an UPGRADE lock, else queues it on the outermost level below an UPGRADE
// one, or on the outermost of all. With UPGRADE, UNIQUE, SHARED nested, x moves from SHARED to
// UNIQUE and stops there, since the next outer level holds UPGRADE; `f` runs when the UNIQUE level
// has ended.
void transaction::queue_transaction_safe(const db_sqlite::level_ptr& level, db_sqlite::hook f) {
  if (level->current == UPGRADE) {
    f(level->db);
    return;
  }
  internal* x = level.get();
  while (x->outer && x->outer->current != UPGRADE) x = x->outer.get();
  x->transaction_safe_functions.push_back(std::move(f));
}

// --- snoop handlers --------------------------------------------------------------------------

std::shared_ptr<snoop_handler> snoop_handler::create() {
  auto handler = std::make_shared<snoop_handler>();
  register_on_thread(handler);
  return handler;
}

// Clears expired handlers at the front only; those behind a live one are dropped by the next walk
// that reaches them.
void snoop_handler::register_on_thread(const std::shared_ptr<snoop_handler>& handler) {
  auto& handlers = snoop_list();
  std::size_t expired = 0;
  while (expired < handlers.size() && handlers[expired].expired()) ++expired;
  handlers.erase(handlers.begin(), handlers.begin() + static_cast<std::ptrdiff_t>(expired));
  handlers.push_back(handler);
}

// With 4 commits told at the first read and 5 now, the answer is true.
bool snoop_handler::committed_since_seen(const db_sqlite& db) const {
  const auto seen = commits_seen.find(db);
  return seen != commits_seen.end() && db.state()->commits_told.load() != seen->second;
}

bool snoop_handler::any_on_thread() {
  bool any = false;
  // The assignment yields true and the negation returns false, which stops the walk at the first
  // live handler.
  walk_snoop_handlers([&](snoop_handler&) { return !(any = true); });
  return any;
}

}  // namespace dba::detail

namespace dba {

using namespace levels;
using detail::call_listeners;
using detail::call_rollback_listeners;
using detail::finish_level;
using detail::guarded;
using detail::log_tables;
using detail::run_level_rollback_functions;
using detail::transaction;

shared_transaction::shared_transaction(const db_sqlite& db, bool quiet)
    : transaction(db, SHARED, quiet) {
  if (!quiet) TD_LOG(applog::DEBUG) << db.log_prefix() << "begin shared transaction";
}

upgrade_transaction::upgrade_transaction(const db_sqlite& db) : transaction(db, UPGRADE, false) {
  TD_LOG(applog::DEBUG) << db.log_prefix() << "begin upgrade transaction";
}

// The base class has already taken the lock and made the level current. If the savepoint cannot be
// opened, the base destructor still runs and ends the level.
unique_transaction::unique_transaction(const db_sqlite& db) : transaction(db, UNIQUE, false) {
  begin_transaction();
}

void unique_transaction::begin_transaction() {
  TD_ASSERT(state_->transaction_name.empty());
  const db_sqlite& db = state_->db;
  const std::string& prefix = db.log_prefix();
  state_->transaction_name = "tr_" + std::to_string(db.next_savepoint());
  TD_LOG(applog::INFO) << prefix
                       << (state_->nested_in_unique() ? "begin nested transaction"
                                                      : "begin unique transaction");
  TD_LOG(applog::DEBUG) << prefix << "SAVEPOINT " << state_->transaction_name;
  sqlite::exec("SAVEPOINT " + state_->transaction_name + ";", db.write_db());
  // Set only once SQLite has accepted the savepoint, since end() takes the flag as proof that
  // there is one to roll back to.
  state_->savepoint_open = true;
}

void unique_transaction::commit() {
  // `state_` is empty once the level was finished; the handle alone is gone while the level's own
  // commit is running its callbacks.
  if (!state_ || !state_->handle) throw logic_error("commit called on completed transaction");
  // A copy, as is the prefix below: finish_level may destroy the record, and both are used after
  // it.
  const db_sqlite db = state_->db;
  if (db.current_transaction() != state_)
    throw logic_error("commit called on transaction not at top of stack");
  internal& level = *state_;
  const std::string prefix = db.log_prefix();
  const bool nested = level.nested_in_unique();

  if (nested) {
    TD_LOG(applog::INFO) << prefix << "commit nested unique transaction";
  } else {
    if (!level.pre_commit_hooks.empty()) {
      TD_LOG(applog::INFO) << prefix << "calling pre-commit hooks";
      // Not guarded, unlike the later callbacks. A throwing hook leaves commit() before the
      // RELEASE, with the savepoint still open for a rollback.
      for (auto& hook : level.pre_commit_hooks) hook(db);
    }
    TD_LOG(applog::INFO) << prefix << "commit unique transaction";
  }

  TD_LOG(applog::DEBUG) << prefix << "RELEASE " << level.transaction_name;
  try {
    sqlite::exec("RELEASE " + level.transaction_name + ";", db.write_db());
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << prefix << "exception during commit: " << e.what();
    throw;
  }
  level.savepoint_open = false;

  // The level is complete from here on (its handle is gone).  For the outermost level the
  // SQLite COMMIT runs now, before anybody is told that the work is stored, also when an
  // enclosing UPGRADE level still holds the transaction: it goes on in a new one.
  try {
    if (nested)
      detail::commit_write_handle(std::move(level.handle));
    else
      detail::commit_unique_handle(std::move(level.handle));
  } catch (const std::exception& e) {
    // The handle has been given away, so end() will not do the rollback work. The level's rollback
    // functions and listeners have to be run here, before the record is finished.
    TD_LOG(applog::ERROR) << prefix << "exception during commit: " << e.what();
    run_level_rollback_functions(level);
    if (!nested) call_rollback_listeners(db, level.tables_modified);
    TD_LOG(applog::DEBUG) << prefix << "transaction marked complete";
    finish_level(state_);
    throw;
  }

  if (!nested) {
    log_tables(prefix, "tables modified:", level.tables_modified);
    // The work is stored by now, so a failing function is logged and cannot make the commit look
    // failed.
    for (auto& f : level.post_commit_functions) guarded(prefix, f);
    // Raised before the listeners run, so committed_since_seen already reports this commit when a
    // listener asks.
    ++db.state()->commits_told;
    call_listeners(db, &db_sqlite::connection::commit_listeners, level.tables_modified);
  }
  TD_LOG(applog::DEBUG) << prefix << "transaction marked complete";
  std::exception_ptr failure = finish_level(state_);
  TD_LOG(applog::DEBUG) << prefix << "commit done";
  if (failure) std::rethrow_exception(failure);
}

void unique_transaction::rollback() {
  if (!state_ || !state_->handle) throw logic_error("rollback called on completed transaction");
  const db_sqlite db = state_->db;
  if (db.current_transaction() != state_)
    throw logic_error("rollback called on transaction not at top of stack");
  internal& level = *state_;
  const std::string prefix = db.log_prefix();
  detail::roll_back_savepoint(level, "exception during rollback: ");
  level.handle.reset();
  TD_LOG(applog::DEBUG) << prefix << "transaction marked complete";
  std::exception_ptr failure = finish_level(state_);
  TD_LOG(applog::DEBUG) << prefix << "rollback done";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace dba
