#include "TDEngine/data/config_tables.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace detail {
namespace {

constexpr const char* config_table_name = "main.config_vars";

std::shared_ptr<config_cache_handle> cache_of(const dba::db_sqlite& db, std::type_index type);

// Listener bodies: both stay registered for the life of the connection.
bool on_commit(const dba::db_sqlite& db, const std::set<std::string>& tables,
               std::type_index type) {
  if (!tables.contains(config_table_name)) return true;
  const auto handle = cache_of(db, type);
  config_cache& c = **handle;
  c.advance();
  c.changed_keys.clear();
  for (const std::string& key : c.pending_written) c.pending.erase(key);
  c.pending_written.clear();
  return true;
}

// The keys written since the transaction began leave the cache (staged ones fall back to their
// staged value), so the next get reads the table.
void invalidate_keys(config_cache& c) {
  TD_LOG(applog::INFO) << "Config: invalidating keys rolled back";
  c.advance();
  for (const std::string& key : c.changed_keys) {
    if (c.pending.count(key) != 0)
      c.values[key] = json::value(c.pending.member_or_null(key));
    else
      c.values.erase(key);
  }
  c.pending_written.clear();
}

bool on_rollback(const dba::db_sqlite& db, const std::set<std::string>& tables,
                 std::type_index type) {
  if (!tables.contains(config_table_name)) return true;
  const auto handle = cache_of(db, type);
  invalidate_keys(**handle);
  return true;
}

std::shared_ptr<config_cache_handle> cache_of(const dba::db_sqlite& db, std::type_index type) {
  auto slot = db.internal_data(type);
  if (!slot->object) {
    slot->object = std::make_shared<config_cache>();
    db.add_commit_listener([type](const dba::db_sqlite& d, const std::set<std::string>& t) {
      return on_commit(d, t, type);
    });
    db.add_rollback_listener([type](const dba::db_sqlite& d, const std::set<std::string>& t) {
      return on_rollback(d, t, type);
    });
  }
  auto* c = static_cast<config_cache*>(slot->object.get());
  return std::make_shared<config_cache_handle>(std::move(slot), c);
}

}  // namespace

bool config_value_shown(const std::string& key) { return key.starts_with("db/"); }

std::shared_ptr<config_cache_handle> config_table::cache() const {
  return cache_of(database(), cache_type_);
}

namespace {

// A thread's copies of the entries it read from one cache outside any transaction level.
struct thread_copy {
  const dba::db_sqlite::connection* connection = nullptr;
  std::type_index type = typeid(void);
  std::shared_ptr<const std::atomic<std::uint64_t>> version_of;
  std::uint64_t version = 0;
  std::unordered_map<std::string, json::value> values;

  bool current() const {
    return version_of && version_of->load(std::memory_order_acquire) == version;
  }
  // Called under the cache's slot lock: copies made under another version are dropped.
  void sync(const config_cache& c) {
    const std::uint64_t now = c.version->load(std::memory_order_acquire);
    if (version_of == c.version && version == now) return;
    version_of = c.version;
    version = now;
    values.clear();
  }
  // A copy of its own for strings: a shared string's count would be one more line that every
  // reading thread writes.
  void keep(const std::string& key, const json::value& v) {
    values.insert_or_assign(key, v.is_string() ? json::value(v.get_string().view()) : v);
  }
};

// The calling thread's copies of `db`'s cache of `type` when it may read from them: it holds
// no level on `db` and no snoop handler watches it (its reads would have to be noted).
thread_copy* copy_for_reading(const dba::db_sqlite& db, std::type_index type) {
  if (db.current_transaction() || dba::detail::snoop_handler::any_on_thread()) return nullptr;
  thread_local std::vector<thread_copy> copies;
  const dba::db_sqlite::connection* connection = db.state().get();
  for (thread_copy& copy : copies)
    if (copy.connection == connection && copy.type == type) return &copy;
  // Copies of caches that are gone (a closed connection whose address came back) go first.
  std::erase_if(copies, [](const thread_copy& copy) {
    return copy.version_of && copy.version_of->load(std::memory_order_acquire) == 0;
  });
  thread_copy& copy = copies.emplace_back();
  copy.connection = connection;
  copy.type = type;
  return &copy;
}

}  // namespace

json::value config_table::get(const std::string& key, const json::value& fallback) {
  const dba::db_sqlite db = database();
  thread_copy* const copy = copy_for_reading(db, cache_type_);
  if (copy != nullptr && copy->current()) {
    if (const auto it = copy->values.find(key); it != copy->values.end()) return it->second;
  }
  dba::shared_transaction tr(db);
  const auto handle = cache_of(db, cache_type_);
  detail::config_cache& c = **handle;
  if (copy != nullptr) copy->sync(c);
  const json::object_type& values = c.values.get_object();
  if (const auto it = values.find(std::string_view(key)); it != values.end()) {
    static const std::set<std::string> queried{config_table_name};
    db.note_tables_queried(queried);
    if (copy != nullptr) copy->keep(key, it->second);
    return it->second;
  }
  const auto found = dba::select_distinct_values(val, name == key);
  if (found.empty()) return fallback;
  c.values[key] = *found.begin();
  if (copy != nullptr) copy->keep(key, *found.begin());
  return *found.begin();
}

void config_table::write_row(const std::string& key, const json::value& value) {
  const bool hide = !config_value_shown(key);
  val.set(value);
  if (update(name == key, hide) != 1) {
    name.set(key);
    val.set(value);
    insert(nullptr, hide);
  }
}

void config_table::note_changed(config_cache& c, const std::string& key) const {
  c.changed_keys.insert(key);
  // The listeners hear only of the outermost level: a savepoint rolled back drops its keys.
  const dba::db_sqlite db = database();
  if (db.current_transaction()->nested_in_unique()) {
    const std::type_index type = cache_type_;
    db.add_level_rollback_function([db, type] { invalidate_keys(**cache_of(db, type)); });
  }
}

void config_table::set(const std::string& key, const json::value& value) {
  // The table first: a failed write leaves the cache as it was.
  write_row(key, value);
  const auto handle = cache();
  detail::config_cache& c = **handle;
  c.values[key] = value;
  c.pending.erase(key);
  c.pending_written.erase(key);
  note_changed(c, key);
}

}  // namespace detail

int config_update_by_name(detail::config_table& table, const std::string& key) {
  return table.update(table.name == key, !detail::config_value_shown(key));
}

std::string slashes_to_dollars(std::string text) {
  std::replace(text.begin(), text.end(), '/', '$');
  return text;
}

namespace User {

json::value Config::get_prefixed(const std::string& prefix) {
  const dba::db_sqlite db = database();
  dba::shared_transaction tr(db);
  // LIKE ignores ASCII case and takes "_" as any character: only a pre-filter.
  std::map<std::string, json::value> rows;
  dba::select_distinct_keys(dba::like_escaped(name, dba::like_escape(prefix) + "%"), name, val,
                            rows);
  std::erase_if(rows, [&](const auto& row) { return !row.first.starts_with(prefix); });
  {
    const auto handle = cache();
    for (const auto& [key, value] : (*handle)->values.get_object()) {
      if (key.view().starts_with(prefix)) rows[std::string(key.view())] = value;
    }
  }
  json::value result = json::value::make_object();
  for (auto& [key, value] : rows) result[key.substr(prefix.size())] = std::move(value);
  return result;
}

void Config::stage_rsakey(const json::value& value) {
  dba::shared_transaction tr(database());
  const auto handle = cache();
  detail::config_cache& c = **handle;
  c.advance();
  c.values["reg/rsakey"] = value;
  c.pending["reg/rsakey"] = value;
  c.pending_written.erase("reg/rsakey");
}

void Config::write_pending() {
  const auto handle = cache();
  detail::config_cache& c = **handle;
  const json::value staged = c.pending;
  for (const auto& [key, value] : staged.get_object()) {
    const std::string k(key.view());
    write_row(k, value);
    note_changed(c, k);
    c.pending_written.insert(k);
  }
}

}  // namespace User

namespace Lib {

std::optional<std::string> Config::account_key(const std::string& account,
                                               const std::string& suffix) {
  if (account.find('$') != std::string::npos) return std::nullopt;
  return "account/" + slashes_to_dollars(account) + suffix;
}

json::value Config::get_account(const std::string& account, const std::string& suffix,
                                Config& table, const json::value& fallback) {
  const std::optional<std::string> key = account_key(account, suffix);
  return key ? table.get(*key, fallback) : fallback;
}

void Config::set_string(Config& table, const std::string& suffix, const std::string& account,
                        const std::string& value) {
  const std::optional<std::string> key = account_key(account, suffix);
  if (!key) throw std::invalid_argument("invalid account name");
  table.set(*key, json::value(value));
}

bool Config::add_soft_delete_count(std::int64_t delta) {
  const std::string key = soft_delete_count_key;
  const auto handle = cache();
  detail::config_cache& c = **handle;
  const json::object_type& values = c.values.get_object();
  if (const auto it = values.find(std::string_view(key)); it != values.end()) {
    const json::value count(it->second.get_integer_or(0) + delta);
    val.set(count);
    if (config_update_by_name(*this, key) != 1) return false;
    c.values[key] = count;
    c.pending.erase(key);
    note_changed(c, key);
    return true;
  }
  // The stored JSON text of an integer is its digits, so SQLite adds numerically.
  dba::detail::expression::piece_list pieces = val.pieces();
  pieces.emplace_back(" + " + std::to_string(delta));
  val.set(dba::sql_number(std::move(pieces), val.tables(), dba::sql_number::sum));
  return update(name == key, false) == 1;
}

void Config::adjust_soft_delete_count(const dba::db_sqlite& db, std::int64_t delta) {
  Config(db).add_soft_delete_count(delta);
}

}  // namespace Lib
}  // namespace Data
