// Undo records: an edit records, while it changes the tables, how to reverse itself - a list of
// operations naming a function of the engine and its data.  The record travels to the UI as its
// handle {"db": id, "ops": [[function id, arguments], [held-function id, value id], ...]}; the
// UI sends it back to undo, and `apply` runs the operations in order in one UNIQUE transaction.
//
// One state per UI conversation keeps what its handles name: databases (weakly), function
// objects, held-value functions and values that cannot travel in JSON (row-id sets).  A handle
// names only its own conversation's entries; any other number fails.
//
// Thread-safety: every access to a state runs under its mutex.  Lock order: the database's
// UNIQUE level first, the state's mutex second; undo functions must not add to a record of the
// state that applies them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "dba/db_sqlite.hpp"
#include "json/value.hpp"
#include "stdext/vector.hpp"

namespace Data {

class undo_state {
 public:
  // A set of row ids kept for an undo (what a soft delete marked).
  using held_value = std::shared_ptr<const std::set<std::int64_t>>;
  using held_function = void (*)(const dba::db_sqlite&, const held_value&);

  class undo_fn_base {
   public:
    virtual ~undo_fn_base() = default;
    virtual held_value call(const dba::db_sqlite& db, const json::value& args) const = 0;
  };

  class undo_fn_void : public undo_fn_base {
   public:
    using function = void (*)(const dba::db_sqlite&, const json::value&);
    explicit undo_fn_void(function f) : f_(f) {}
    held_value call(const dba::db_sqlite& db, const json::value& args) const override {
      f_(db, args);
      return {};
    }

   private:
    function f_;
  };

  class undo_fn_ret : public undo_fn_base {
   public:
    using function = held_value (*)(const dba::db_sqlite&, const json::value&);
    explicit undo_fn_ret(function f) : f_(f) {}
    held_value call(const dba::db_sqlite& db, const json::value& args) const override {
      return f_(db, args);
    }

   private:
    function f_;
  };

  class record {
   public:
    explicit record(undo_state& state) : state_(state) {}

    // Appends [id(fn), args].  std::logic_error "cannot mix operations from different
    // databases" when the record holds operations of another database.
    void add_void(const dba::db_sqlite& db, const json::value& args,
                  const std::shared_ptr<undo_fn_base>& fn);
    // Keeps `value` in the state and appends [id(f), id(value)].
    void add_ret(const dba::db_sqlite& db, const held_value& value, held_function f);
    // add_void with a new holder around `f`.
    void add_fn(const dba::db_sqlite& db, const json::value& args, undo_fn_void::function f);

    json::value to_json() const;
    bool empty() const { return ops_.empty(); }

   private:
    // The record's database id, set on the first add; throws when `db` is another one.
    void bind_database(std::uint64_t id);

    undo_state& state_;
    std::uint64_t db_ = 0;
    stdx::vector<json::value> ops_;
  };

  undo_state() = default;
  undo_state(const undo_state&) = delete;
  undo_state& operator=(const undo_state&) = delete;

  // Runs the operations of `handle` in one UNIQUE transaction.  json::bad_get for a malformed
  // handle; std::invalid_argument "invalid undo record" for a database this state never saw,
  // "invalid undo operation" for an unknown function or value (also a value named twice, or
  // recorded under another database); dba::logic_error "database closed".  A failure rolls
  // everything back and keeps the held values, so the apply can be retried.
  void apply(const json::value& handle);

 private:
  struct held_entry {
    std::uint64_t db;
    held_value value;
  };

  std::uint64_t database_id(const dba::db_sqlite& db);  // mutex held
  std::uint64_t next_id() { return ++counter_; }

  std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::uint64_t, std::weak_ptr<dba::db_sqlite::connection>> databases_;
  std::map<const dba::db_sqlite::connection*, std::uint64_t> database_ids_;
  std::map<std::uint64_t, std::shared_ptr<undo_fn_base>> functions_;
  std::map<const undo_fn_base*, std::uint64_t> function_ids_;
  std::map<std::uint64_t, held_function> plain_functions_;
  std::map<held_function, std::uint64_t> plain_function_ids_;
  std::map<std::uint64_t, held_entry> held_values_;
};

}  // namespace Data
