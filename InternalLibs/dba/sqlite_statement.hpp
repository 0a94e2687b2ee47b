// sqlite::statement: one prepared statement with its bind, step and column operations.
//
// Copies share the statement; the last copy finalizes it (or, for a statement taken from the
// connection's pool with `cached`, resets it, clears its bindings and returns it to the pool).
// Copies count themselves in the statement's slot (sqlite_db.hpp), which lives as long as the
// prepared statement: making, copying and moving a statement allocate nothing.
// Every statement holds a reference to its connection holder, so the connection outlives it.
// Parameter indexes count from 1, column indexes from 0.  Every failure throws the SQLite
// exception of its code with the connection's message.
//
// Thread-safety: one statement object is used by one thread at a time; different statements of
// one connection may be used from different threads (serialized connections).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dba/sqlite_db.hpp"
#include "stdext/binary.hpp"

namespace dba::detail {
class read_handle;
}

namespace sqlite {

class statement {
 public:
  // Prepares the first statement of `text` (the rest is ignored).  A text without a statement
  // throws code 0 ("SQLITE_OK") with the connection's message.
  statement(const db::db_ptr& db, const std::string& text);
  // The same, but reuses an idle statement of `text` from the connection's pool when there is
  // one; the statement goes back to the pool when its last copy is released.
  static statement cached(const db::db_ptr& db, const std::string& text);

  statement(const statement& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), slot_(other.slot_) {
    if (slot_) slot_->copies.fetch_add(1, std::memory_order_relaxed);
  }
  statement(statement&& other) noexcept
      : db_(std::move(other.db_)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        slot_(std::exchange(other.slot_, nullptr)) {}
  statement& operator=(statement other) noexcept {
    std::swap(db_, other.db_);
    std::swap(stmt_, other.stmt_);
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~statement() {
    if (slot_ && slot_->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) release();
  }

  // Binds a copy of the characters up to the terminating zero; a null pointer binds NULL.
  void bind_text(int index, const char* text);
  void bind_text(int index, const std::string& text);
  // Binds a copy of the bytes as a BLOB; an empty binary binds an empty BLOB (not NULL).
  void bind_blob(int index, const stdx::binary& data);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_null(int index);
  // Binds `values` to the parameters 1, 2, ... in order.
  void bind_int64s(const std::vector<std::int64_t>& values);

  // True for a row, false when done.
  bool step();

  std::string column_name(int index) const;
  // Throws code 7 without a message for a NULL value.
  void column_text(int index, std::string& out) const;
  // An empty binary for a NULL or empty value.
  void column_blob(int index, stdx::binary& out) const;
  void column_int64(int index, std::int64_t& out) const;
  // Reads a 64-bit integer and narrows it with the range check of an unsigned 32-bit value:
  // boost::numeric::negative_overflow below 0, positive_overflow above 4294967295; otherwise
  // the low 32 bits are stored.
  void column_int(int index, std::int32_t& out) const;
  void column_int(int index, std::uint32_t& out) const;

  // Steps once: a row is dba::logic_error "execDML returned rows"; done returns the change
  // count of the handle's connection.
  int execDML(const dba::detail::read_handle& handle);

  sqlite3_stmt* get() const { return stmt_; }
  const db::db_ptr& db() const { return db_; }

 private:
  statement(db::db_ptr db, db::statement_slot* slot) noexcept
      : db_(std::move(db)), stmt_(slot->stmt), slot_(slot) {}
  // Prepares `text`; throws (finalizing what SQLite gave back) on failure.
  static sqlite3_stmt* prepare(const db::db_ptr& db, const std::string& text);
  sqlite3* handle() const;
  void check_bind(int rc) const;
  // The last copy's end: finalizes the statement, or resets it and returns it to the pool.
  void release() noexcept;

  db::db_ptr db_;
  sqlite3_stmt* stmt_ = nullptr;
  db::statement_slot* slot_ = nullptr;
};

// The current row of a statement, read under one hold of its connection's mutex.  On a
// serialized connection every column call locks the connection, so asking a column for its type
// and then for its value locks twice; here each column is one call (its value), and the values
// are safe to read and convert while this object lives.  Hold it only while reading the row:
// other threads of the connection wait meanwhile.
class row_values {
 public:
  explicit row_values(const statement& s)
      : stmt_(s.get()), mutex_(sqlite3_db_mutex(sqlite3_db_handle(stmt_))) {
    sqlite3_mutex_enter(mutex_);
  }
  ~row_values() { sqlite3_mutex_leave(mutex_); }
  row_values(const row_values&) = delete;
  row_values& operator=(const row_values&) = delete;

  // Result column `index` (from 0); valid until the next step of the statement.
  sqlite3_value* operator[](int index) const { return sqlite3_column_value(stmt_, index); }

 private:
  sqlite3_stmt* stmt_;
  sqlite3_mutex* mutex_;
};

// The connection's mutex, held by this thread from take() until let_go() or the object's end.
// Every SQLite call on a serialized connection takes and gives back that mutex, and when another
// thread of the connection waits for it each give-back wakes that thread and the next call waits
// again: a statement run (bind, steps, columns, reset) made of many calls hands the connection
// back and forth many times.  Held around the whole run, the connection changes threads once.
// The calls inside take the mutex again, which costs nothing for its holder (it is recursive).
// Nothing slow runs while it is held: no logging, no caller's code.
class connection_hold {
 public:
  connection_hold() = default;
  ~connection_hold() { let_go(); }
  connection_hold(const connection_hold&) = delete;
  connection_hold& operator=(const connection_hold&) = delete;

  // Takes the mutex of `s`'s connection (waiting for it as spinning_mutex.hpp does); a hold
  // already taken stays as it is.
  void take(const statement& s);
  void let_go() {
    if (!mutex_) return;
    sqlite3_mutex_leave(mutex_);
    mutex_ = nullptr;
  }

 private:
  sqlite3_mutex* mutex_ = nullptr;
};

// Readers of a column value of a row_values, as the statement's column readers read it.
inline bool is_null(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }
// Throws code 7 without a message for a NULL value.
void value_text(sqlite3_value* v, std::string& out);
// An empty binary for a NULL or empty value.
void value_blob(sqlite3_value* v, stdx::binary& out);
inline std::int64_t value_int64(sqlite3_value* v) { return sqlite3_value_int64(v); }
// SQLite's own 32-bit narrowing (no range check).
inline std::int32_t value_int(sqlite3_value* v) { return sqlite3_value_int(v); }
// The range check of statement::column_int.
std::uint32_t value_uint32(sqlite3_value* v);

// exec() of a text of one statement without rows, prepared once per connection: for the
// statements that begin and end every transaction, which exec() would parse again each time.
int exec_cached(const std::string& text, const db::db_ptr& db);

}  // namespace sqlite
