#include "dba/commit_group.hpp"

#include <sqlite3.h>

#include <thread>
#include <utility>

#include "applog/logger.hpp"
#include "dba/sqlite_db.hpp"

namespace dba {

commit_group::commit_group(db_sqlite db, limits l) : db_(std::move(db)), limits_(std::move(l)) {
  if (!limits_.now) limits_.now = clock::now;
}

commit_group::~commit_group() {
  try {
    commit();
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << db_.log_prefix() << "commit of a group of changes: " << e.what();
  }
}

void commit_group::begin() {
  if (level_) return;
  if (const std::optional<std::uint64_t> ended = std::exchange(yielded_at_, std::nullopt)) {
    // Let the threads the last commit was for go first: one of them wakes within microseconds
    // of the unlock.  On the real clock (the group's may stand still in tests), and briefly: a
    // waiter may be held by another holder of the database too.
    const auto until = clock::now() + std::chrono::milliseconds(20);
    while (db_.lock_waiters() > 0 && db_.lock_waits_ended() == *ended && clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  level_.emplace(db_);
  size_ = 0;
  began_ = limits_.now();
}

bool commit_group::due() const {
  if (!level_) return false;
  const clock::duration ran = limits_.now() - began_;
  return size_ >= limits_.changes || ran >= limits_.longest ||
         (ran >= limits_.yield_after && db_.lock_waiters() > 0);
}

void commit_group::commit() {
  if (!level_) return;
  if (db_.lock_waiters() > 0) yielded_at_ = db_.lock_waits_ended();
  try {
    level_->commit();
  } catch (...) {
    rollback();
    throw;
  }
  level_.reset();
  size_ = 0;
}

void commit_group::rollback() noexcept {
  try {
    level_.reset();
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << db_.log_prefix() << "rollback of a group of changes: " << e.what();
  }
  level_.reset();  // a destructor that threw has still ended its level
  size_ = 0;
}

void commit_group::after_failure() noexcept {
  // The change's own level is rolled back by now.  SQLite may have rolled back the whole
  // transaction with it; then the group's savepoint is gone too, and a change run next would
  // begin a transaction of its own outside the group.
  const sqlite::db::db_ptr& db = db_.write_db();
  if (level_ && db && db->get() && sqlite3_get_autocommit(db->get())) rollback();
}

}  // namespace dba
