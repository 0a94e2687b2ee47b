/*
 * Implements prepared statements over the SQLite C API, along with value readers and a hold on the
 * connection's mutex. A statement is either prepared for one owner or taken from the connection's
 * pool by its text; release, run for the last copy, tells the two apart by the slot's text. Failed
 * binds and steps throw with the connection's message, while a missing text or column name throws
 * a bare SQLITE_NOMEM. exec_cached joins the parts: pooled statement, mutex, one step, change
 * count.
 */
#include "dba/sqlite_statement.hpp"

#include <boost/numeric/conversion/cast.hpp>

#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/spinning_mutex.hpp"
#include "dba/sqlite_error.hpp"

namespace sqlite {
namespace {

// Accepts 0 to 4294967295, the full unsigned 32-bit range, and throws outside it instead of
// dropping high bits.
std::uint32_t narrow_unsigned(std::int64_t value) {
  if (value < 0) throw boost::numeric::negative_overflow();
  if (value > 4294967295LL) throw boost::numeric::positive_overflow();
  return static_cast<std::uint32_t>(value);
}

// A BLOB's bytes (SQLite's pointer and size) copied into `out`.
void blob_of(const void* data, int size, stdx::binary& out) {
  if (size < 0) throw_error(SQLITE_INTERNAL);
  // A null pointer with size 0 is normal, as SQLite gives one for NULL and for an empty BLOB; only
  // a null with bytes promised is an error.
  if (!data && size > 0) throw_error(SQLITE_NOMEM);
  out = stdx::binary(data, static_cast<std::size_t>(size));
}

}  // namespace

sqlite3_stmt* statement::prepare(const db::db_ptr& db, const std::string& text) {
  sqlite3* handle = checked_handle(db);
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(handle, text.c_str(), static_cast<int>(text.size()) + 1, &stmt, nullptr);
  // Blank or comment-only text yields SQLITE_OK with a null statement, so both are tested.
  // Finalizing a null statement does nothing.
  if (rc != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    throw_db_error(handle, rc);
  }
  return stmt;
}

statement::statement(const db::db_ptr& db, const std::string& text) : db_(db) {
  sqlite3_stmt* const stmt = prepare(db, text);
  try {
    slot_ = new db::statement_slot(stmt);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the statement must be
    // finalized here if the slot cannot be allocated.
    sqlite3_finalize(stmt);
    throw;
  }
  stmt_ = stmt;
}

statement statement::cached(const db::db_ptr& db, const std::string& text) {
  // Comes first because the next line dereferences db.
  checked_handle(db);
  db::statement_slot* slot = db->take_cached(text);
  if (!slot) slot = db->adopt(text, prepare(db, text));
  return statement(db, slot);
}

void statement::release() noexcept {
  // A slot without text belongs to no pool, so statement and slot end here.
  if (!slot_->text) {
    sqlite3_finalize(stmt_);
    delete slot_;
    return;
  }
  // A statement whose last step failed is reset here too: the pool hands out only statements
  // ready to run, with every parameter NULL as when prepared.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values, so without this the next user could run with an old
  // parameter.
  sqlite3_clear_bindings(stmt_);
  // Must stay last: once returned, the statement may be taken by another thread.
  db_->give_back(slot_);
}

sqlite3* statement::handle() const { return checked_handle(db_); }

void statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw_db_error(handle(), rc);
}

void statement::bind_text(int index, const char* text) {
  // SQLITE_TRANSIENT makes SQLite copy the characters before returning, so the caller's buffer may
  // go away before the step.
  check_bind(text ? sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT)
                  : sqlite3_bind_null(stmt_, index));
}

// Passes the size, so zero bytes inside the string are kept, unlike in the overload above.
void statement::bind_text(int index, const std::string& text) {
  check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void statement::bind_blob(int index, const stdx::binary& data) {
  // An empty binary has no data pointer, and SQLite binds a null pointer as NULL: an empty
  // value must stay an empty BLOB, so it is bound as a zero-length one.
  check_bind(data.data()
                 ? sqlite3_bind_blob64(stmt_, index, data.data(), data.size(), SQLITE_TRANSIENT)
                 : sqlite3_bind_zeroblob(stmt_, index, 0));
}

void statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}

void statement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
}

void statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

void statement::bind_int64s(const std::vector<std::int64_t>& values) {
  int index = 0;
  // The index is raised before use because parameters count from 1. With more values than
  // parameters the extra bind throws, and the earlier ones stay bound.
  for (const std::int64_t value : values) bind_int64(++index, value);
}

bool statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db_error(handle(), rc);
}

std::string statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  if (!name) throw_error(SQLITE_NOMEM);
  return name;
}

void statement::column_text(int index, std::string& out) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!text) throw_error(SQLITE_NOMEM);
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its byte count.
  out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

void value_text(sqlite3_value* v, std::string& out) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (!text) throw_error(SQLITE_NOMEM);
  out.assign(text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void value_blob(sqlite3_value* v, stdx::binary& out) {
  blob_of(sqlite3_value_blob(v), sqlite3_value_bytes(v), out);
}

std::uint32_t value_uint32(sqlite3_value* v) { return narrow_unsigned(sqlite3_value_int64(v)); }

void statement::column_blob(int index, stdx::binary& out) const {
  blob_of(sqlite3_column_blob(stmt_, index), sqlite3_column_bytes(stmt_, index), out);
}

void statement::column_int64(int index, std::int64_t& out) const {
  out = sqlite3_column_int64(stmt_, index);
}

void statement::column_int(int index, std::uint32_t& out) const {
  out = narrow_unsigned(sqlite3_column_int64(stmt_, index));
}

void statement::column_int(int index, std::int32_t& out) const {
  // A stored 4294967295 reads as -1, but a stored -1 throws negative_overflow.
  out = static_cast<std::int32_t>(narrow_unsigned(sqlite3_column_int64(stmt_, index)));
}

int statement::execDML(const dba::detail::read_handle& handle) {
  if (step()) throw dba::logic_error("execDML returned rows");
  // The count is that of the connection in handle, so it should be the one this statement was
  // prepared on.
  return sqlite3_changes(checked_handle(handle.db()));
}

void connection_hold::take(const statement& s) {
  // The mutex is recursive and let_go leaves it once, so entering it twice would keep it locked.
  if (mutex_) return;
  sqlite3_mutex* m = sqlite3_db_mutex(sqlite3_db_handle(s.get()));
  dba::detail::take_soon([m] { return sqlite3_mutex_try(m) == SQLITE_OK; },
                         [m] { sqlite3_mutex_enter(m); });
  // Recorded only once the mutex is held, so that let_go never leaves one that was not taken.
  mutex_ = m;
}

int exec_cached(const std::string& text, const db::db_ptr& db) {
  connection_hold hold;  // ends after the statement's return to the pool
  statement s = statement::cached(db, text);
  hold.take(s);
  if (s.step()) throw dba::logic_error("exec_cached returned rows");
  // Read while the mutex is still held, so no other thread's statement on this connection can
  // change the count after the step.
  return sqlite3_changes(checked_handle(db));
}

}  // namespace sqlite
