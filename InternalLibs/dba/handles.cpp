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
  state = rollback;  // until the COMMIT is through, a release must roll back
  TD_LOG(applog::DEBUG) << prefix_ << "COMMIT";
  sqlite::exec_cached("COMMIT;", db_);
  state = finished;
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
