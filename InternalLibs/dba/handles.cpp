#include "dba/handles.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/connection.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/sqlite_statement.hpp"

namespace dba::detail {

commit_handler::~commit_handler() {
  switch (state.load()) {
    case open:
      TD_LOG(applog::DEBUG) << prefix_ << "END TRANSACTION";
      rollback_quietly();
      break;
    case rollback:
      TD_LOG(applog::DEBUG) << prefix_ << "ROLLBACK";
      rollback_quietly();
      break;
    case ready:
      try {
        commit_now();
      } catch (const std::exception& e) {
        TD_LOG(applog::ERROR) << prefix_ << "COMMIT: " << e.what();
        rollback_quietly();
      }
      break;
    default:
      break;
  }
}

void commit_handler::commit_now() {
  if (db_ && db_->get() && sqlite3_get_autocommit(db_->get())) {
    // No transaction is open: the RELEASE of a savepoint that began one (after a BEGIN for the
    // remaining holders failed) committed it, or SQLite rolled it back with a failed statement,
    // which that statement reported.  A COMMIT would only fail.
    TD_LOG(applog::DEBUG) << prefix_ << "COMMIT: no transaction left open";
    state = finished;
    return;
  }
  state = rollback;  // until the COMMIT is through, a release must roll back
  TD_LOG(applog::DEBUG) << prefix_ << "COMMIT";
  sqlite::exec_cached("COMMIT;", db_);
  state = finished;
}

void commit_handler::begin_again() {
  state = finished;  // until the BEGIN is through, a release has nothing to end
  TD_LOG(applog::DEBUG) << prefix_ << "BEGIN IMMEDIATE (write)";
  sqlite::exec_cached("BEGIN IMMEDIATE;", db_);
  state = open;
}

void commit_handler::roll_back_and_begin_again() {
  TD_LOG(applog::DEBUG) << prefix_ << "ROLLBACK";
  rollback_quietly();
  begin_again();
}

void commit_handler::rollback_quietly() noexcept {
  try {
    // A failed COMMIT may already have ended the transaction; then there is nothing to undo,
    // but SQLite may have rolled back what readers saw.
    if (db_ && db_->get() && sqlite3_get_autocommit(db_->get())) {
      db_->count_untracked_change();
      return;
    }
    const bool wrote =
        db_ && db_->get() && sqlite3_txn_state(db_->get(), nullptr) == SQLITE_TXN_WRITE;
    sqlite::exec_cached("ROLLBACK;", db_);
    if (wrote) db_->count_untracked_change();
  } catch (const std::exception& e) {
    if (db_) db_->count_untracked_change();
    TD_LOG(applog::WARNING) << prefix_ << "ROLLBACK: " << e.what();
  }
}

read_handle::~read_handle() {
  if (connection_) {
    std::lock_guard lock(connection_->handle_mutex);
    commit_obj_.reset();
  }
}

void read_handle::log_io_error(const std::exception& e) const {
  TD_LOG(applog::ERROR) << prefix_ << e.what();
  try {
    const auto code = sqlite::last_os_error(db_);
    TD_LOG(applog::ERROR) << prefix_ << "OS ERROR CODE: " << code;
  } catch (const std::exception& e2) {
    TD_LOG(applog::ERROR) << prefix_ << "OS ERROR CODE: " << e2.what();
  }
}

sqlite::statement read_handle::prepare(const std::string& text) const {
  if (connection_) db_sqlite(connection_).set_busy_flags();
  try {
    return sqlite::statement::cached(db_, text);
  } catch (const sqlite::ioerr_error& e) {
    log_io_error(e);
    throw;
  }
}

sqlite::statement read_handle::prepare(const std::string& text,
                                       const std::vector<std::int64_t>& bound) const {
  sqlite::statement stmt = prepare(text);
  stmt.bind_int64s(bound);
  return stmt;
}

int read_handle::exec(const std::string& text) const {
  try {
    return sqlite::exec(text, db_);
  } catch (const sqlite::ioerr_error& e) {
    log_io_error(e);
    throw;
  }
}

namespace {

// Runs `fn` under the handle mutex when `obj` is the only reference, so that no begin_read or
// begin_write can hand the handle out meanwhile.  Does nothing otherwise.  `fn` may destroy the
// handle (its destructor takes the recursive mutex again) but must not write to it: a use count
// of 1 is read without ordering, so other holders' last uses of the handle are not yet ordered
// before `fn`; only the destruction that the final release starts is.
template <class Fn>
void with_last_reference(std::shared_ptr<read_handle>& obj,
                         const db_sqlite::connection_ptr& connection, Fn&& fn) {
  std::lock_guard lock(connection->handle_mutex);
  if (obj.use_count() != 1) return;
  fn();
}

// After a failed BEGIN the transaction's remaining holders run their statements on their own;
// the next level must begin a transaction of its own instead of joining theirs.
void forget_transaction(db_sqlite::connection& c, const std::shared_ptr<commit_handler>& commit) {
  if (c.weak_write_commit.lock() != commit) return;
  c.weak_write_commit.reset();
  c.weak_write_handle.reset();
}

}  // namespace

void commit_write_handle(std::shared_ptr<read_handle>&& obj) {
  TD_ASSERT(obj && obj->commit_obj_);
  std::shared_ptr<read_handle> handle = std::move(obj);
  TD_LOG(applog::DEBUG) << handle->prefix_ << "ready for COMMIT";
  handle->commit_obj_->state = commit_handler::ready;
  if (handle.use_count() == 1) {
    const db_sqlite::connection_ptr connection = handle->connection_;
    TD_ASSERT(connection);
    with_last_reference(handle, connection, [&] {
      std::shared_ptr<commit_handler> commit = handle->commit_obj_;
      handle.reset();
      TD_ASSERT(commit.use_count() == 1);
      commit->commit_now();  // a failure leaves state `rollback`: the release below rolls back
    });
  }
  handle.reset();
}

void commit_unique_handle(std::shared_ptr<read_handle>&& obj) {
  TD_ASSERT(obj && obj->commit_obj_ && obj->connection_);
  std::shared_ptr<read_handle> handle = std::move(obj);
  TD_LOG(applog::DEBUG) << handle->prefix_ << "ready for COMMIT";
  const db_sqlite::connection_ptr connection = handle->connection_;
  // Under the handle mutex, so that no begin_read or begin_write hands the transaction out
  // between its COMMIT and the BEGIN that the remaining holders go on in.
  std::lock_guard lock(connection->handle_mutex);
  std::shared_ptr<commit_handler> commit = handle->commit_obj_;
  handle.reset();
  // The remaining holders each keep a reference of their handle's; no other thread is inside a
  // level, so none of them takes or drops one meanwhile.
  const auto others_hold = [&] { return commit.use_count() > 1; };
  try {
    commit->commit_now();
  } catch (const std::exception&) {
    // The level is told that its work is gone: for those who go on it must be gone too.
    if (others_hold()) {
      try {
        commit->roll_back_and_begin_again();
      } catch (const std::exception& e) {
        TD_LOG(applog::ERROR) << connection->prefix << "BEGIN: " << e.what();
        forget_transaction(*connection, commit);
      }
    }
    throw;  // alone, `commit` rolls back as it goes (state `rollback`)
  }
  if (!others_hold()) return;
  try {
    commit->begin_again();
  } catch (const std::exception& e) {
    // Nothing is lost: the holders' statements run on their own, and the next level begins a
    // transaction of its own.
    TD_LOG(applog::ERROR) << connection->prefix << "BEGIN: " << e.what();
    forget_transaction(*connection, commit);
  }
}

void release_handle(std::shared_ptr<read_handle>&& obj) {
  std::shared_ptr<read_handle> handle = std::move(obj);
  if (!handle || !handle->connection_ || handle.use_count() != 1) return;
  const db_sqlite::connection_ptr connection = handle->connection_;
  with_last_reference(handle, connection, [&] {
    std::shared_ptr<commit_handler> commit = handle->commit_obj_;
    handle.reset();
    if (commit && commit.use_count() == 1 && commit->state == commit_handler::ready)
      commit->commit_now();
  });
}

}  // namespace dba::detail
