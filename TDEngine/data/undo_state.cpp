/*
 * Turns edits into undo records and plays those records back. Each add resolves its database and
 * its function to numbers through the state's maps and appends a two-element operation; `apply`
 * looks the numbers up again and calls what they name, in order. Databases, functions and held
 * values draw their numbers from one counter, so a number names one thing only.
 */
#include "TDEngine/data/undo_state.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "dba/logic_error.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

// The members of a handle; one copy of each key text for the process.
const json::string_type& db_key() {
  static const json::string_type key("db");
  return key;
}
const json::string_type& ops_key() {
  static const json::string_type key("ops");
  return key;
}

[[noreturn]] void invalid_operation() { throw std::invalid_argument("invalid undo operation"); }

}  // namespace

std::uint64_t undo_state::database_id(const dba::db_sqlite& db) {
  const dba::db_sqlite::connection* key = db.state().get();
  if (const auto it = database_ids_.find(key); it != database_ids_.end()) {
    // A connection that died may have left its address to a new one.
    if (!databases_[it->second].expired()) return it->second;
  }
  // A dead connection's entry stays in `databases_` under its old number, so handles made for it
  // fail as closed instead of reaching a new connection at the same address.
  const std::uint64_t id = next_id();
  databases_[id] = db.state();
  database_ids_[key] = id;
  return id;
}

void undo_state::record::bind_database(std::uint64_t id) {
  // Zero can mean "not bound yet" because `next_id` starts at 1.
  if (db_ == 0)
    db_ = id;
  else if (db_ != id)
    throw std::logic_error("cannot mix operations from different databases");
}

void undo_state::record::add_void(const dba::db_sqlite& db, const json::value& args,
                                  const std::shared_ptr<undo_fn_base>& fn) {
  std::lock_guard lock(state_.mutex_);
  bind_database(state_.database_id(db));
  auto [it, added] = state_.function_ids_.try_emplace(fn.get(), 0);
  if (added) {
    it->second = state_.next_id();
    // Holding the object here keeps its address from being reused, so the pointer key in
    // `function_ids_` cannot come to mean another function.
    state_.functions_[it->second] = fn;
  }
  json::value op = json::value::make_array();
  op.push_back(static_cast<std::int64_t>(it->second));
  op.push_back(args);
  ops_.push_back(std::move(op));
}

void undo_state::record::add_ret(const dba::db_sqlite& db, const held_value& value,
                                 held_function f) {
  std::lock_guard lock(state_.mutex_);
  bind_database(state_.database_id(db));
  auto [it, added] = state_.plain_function_ids_.try_emplace(f, 0);
  if (added) {
    it->second = state_.next_id();
    state_.plain_functions_[it->second] = f;
  }
  // A new number on each call, even for the same set, since `apply` uses up a value once. The
  // entry carries the database id so that `apply` can refuse the value under another database.
  const std::uint64_t value_id = state_.next_id();
  state_.held_values_[value_id] = held_entry{db_, value};
  json::value op = json::value::make_array();
  op.push_back(static_cast<std::int64_t>(it->second));
  op.push_back(static_cast<std::int64_t>(value_id));
  ops_.push_back(std::move(op));
}

void undo_state::record::add_fn(const dba::db_sqlite& db, const json::value& args,
                                undo_fn_void::function f) {
  add_void(db, args, std::make_shared<undo_fn_void>(f));
}

// An empty record gives db 0 and no operations, which `apply` accepts: it returns before it looks
// the database up.
json::value undo_state::record::to_json() const {
  json::value handle = json::value::make_object();
  handle[db_key()] = static_cast<std::int64_t>(db_);
  handle[ops_key()] = json::value(ops_);
  return handle;
}

void undo_state::apply(const json::value& handle) {
  const std::int64_t db_id = handle[db_key().view()].get_integer();
  const json::array_type& ops = handle[ops_key().view()].get_array();
  if (ops.empty()) return;

  dba::db_sqlite db;
  {
    std::lock_guard lock(mutex_);
    const auto it = databases_.find(static_cast<std::uint64_t>(db_id));
    if (db_id <= 0 || it == databases_.end()) throw std::invalid_argument("invalid undo record");
    // The locked pointer keeps the connection open until `apply` returns.
    db = dba::db_sqlite(it->second.lock());
    if (!db.state()) throw dba::logic_error("database closed");
  }

  // Begun with the mutex free. An edit may hold this level while its add waits for the mutex;
  // waiting here with the mutex held would block both for good.
  dba::unique_transaction tr(db);
  std::vector<std::uint64_t> used;
  {
    std::lock_guard lock(mutex_);
    for (const json::value& op : ops) {
      if (!op.is_array() || op.get_array().size() < 2) invalid_operation();
      const std::int64_t id = op.at(0).get_integer();
      const json::value& arg = op.at(1);
      if (const auto f = functions_.find(static_cast<std::uint64_t>(id)); f != functions_.end()) {
        f->second->call(db, arg);
        continue;
      }
      const auto plain = plain_functions_.find(static_cast<std::uint64_t>(id));
      if (plain == plain_functions_.end() || !arg.is_integer()) invalid_operation();
      const auto value_id = static_cast<std::uint64_t>(arg.get_integer());
      const auto held = held_values_.find(value_id);
      // Values used earlier in this run are still in `held_values_`, since erasing waits for the
      // commit, so a repeated id needs its own check.
      if (held == held_values_.end() || held->second.db != static_cast<std::uint64_t>(db_id) ||
          std::find(used.begin(), used.end(), value_id) != used.end())
        invalid_operation();
      used.push_back(value_id);
      plain->second(db, held->second.value);
    }
  }
  tr.commit();
  // Only a stored undo consumes its values: a failed one can be tried again.
  std::lock_guard lock(mutex_);
  for (const std::uint64_t id : used) held_values_.erase(id);
}

}  // namespace Data
