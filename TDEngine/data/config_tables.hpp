// The configuration tables: name/value pairs in "main.config_vars" of the user database
// (Data::User::Config) and of every library (Data::Lib::Config).  The two differ only in the
// default of `val`: a library row inserted without a value holds the JSON null.
//
// Reads and writes go through one cache per connection and class, kept in the connection's
// internal data; a commit listener and a rollback listener keep it equal to the table once a
// transaction ends (a nested rollback drops the keys written inside it too).  A thread that
// reads outside any transaction level answers cached keys from its own copy, without a lock,
// while the cache's version says that no commit, rollback or staging happened since.  Only keys under
// "db/" are logged with their values: the rest hold account data, keys and the random seed.
//
// Thread-safety: table objects belong to one thread; the cache of a connection is used under
// the lock of its internal-data slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>

#include "dba/column.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Data {
namespace detail {

struct config_cache {
  config_cache() = default;
  ~config_cache() { version->store(0, std::memory_order_release); }
  config_cache(const config_cache&) = delete;
  config_cache& operator=(const config_cache&) = delete;

  // Advanced whenever entries may change for other threads (a commit, a rollback, staging);
  // 0 once the cache is gone.  Threads that read outside any transaction keep copies of the
  // entries they read, valid while this stays as it was when they copied them.
  std::shared_ptr<std::atomic<std::uint64_t>> version =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  void advance() { version->fetch_add(1, std::memory_order_acq_rel); }

  // Every entry read from or written to the table through this connection, and staged ones.
  json::value values = json::value::make_object();
  // Staged entries: not in the table until a write_pending commits.
  json::value pending = json::value::make_object();
  // Staged keys written by write_pending in the open transaction.
  std::set<std::string> pending_written;
  // Written since the outermost UNIQUE level began.
  std::set<std::string> changed_keys;
};

// A cache held under its slot lock until the handle goes.
class config_cache_handle {
 public:
  config_cache_handle(std::shared_ptr<dba::db_sqlite::internal_data_ptr> slot, config_cache* c)
      : slot_(std::move(slot)), cache_(c) {}
  config_cache& operator*() const { return *cache_; }
  config_cache* operator->() const { return cache_; }

 private:
  std::shared_ptr<dba::db_sqlite::internal_data_ptr> slot_;
  config_cache* cache_;
};

class config_table : public dba::table {
 public:
  void primary_key(key_columns& key) override { key.push_back(&name); }

  // The stored value of `key`, or `fallback` when there is no row or its val is NULL.  Opens a
  // SHARED level of its own; a cached key runs no SQL.
  json::value get(const std::string& key, const json::value& fallback = json::value());
  // Stores `value` under `key` (UPDATE, else INSERT).  Requires the thread's UNIQUE level.
  void set(const std::string& key, const json::value& value);
  // The connection's cache of this class, made on first use.  Requires a SHARED or UNIQUE
  // level.
  std::shared_ptr<config_cache_handle> cache() const;

  dba::column<std::string, dba::NOT_NULL | dba::CONST> name{*this, "name"};
  dba::column<json::value, dba::NOT_NULL> val;

 protected:
  config_table(const dba::db_sqlite& db, const char* val_default, std::type_index cache_type);
  ~config_table() override;
  // The UPDATE, else INSERT, of `value` under `key`; the cache is not touched.
  void write_row(const std::string& key, const json::value& value);
  // Records a written key in the cache's changed keys.
  void note_changed(config_cache& c, const std::string& key) const;

 private:
  std::type_index cache_type_;
};

// Whether the values written under `key` may be shown in the log.
bool config_value_shown(const std::string& key);

}  // namespace detail

// The UPDATE of the set column values of `table` on the row named `key`; the number of rows
// changed.
int config_update_by_name(detail::config_table& table, const std::string& key);

// `text` with every "/" made "$".
std::string slashes_to_dollars(std::string text);

namespace User {

class Config : public Data::detail::config_table {
 public:
  struct cache_type : Data::detail::config_cache {};

  explicit Config(const dba::db_sqlite& db);
  ~Config() override;

  // Every entry whose key begins with `prefix` (byte for byte), keyed by the rest of the key;
  // the cache's entries win over the table's.
  json::value get_prefixed(const std::string& prefix);
  // Puts the engine's RSA key under "reg/rsakey" in the cache only, until write_pending.
  void stage_rsakey(const json::value& value);
  // Writes the staged entries.  Requires the thread's UNIQUE level; they leave the staging
  // area when that transaction commits, so a rolled-back write can be retried.
  void write_pending();

  // Receives bytes for the random generator's pool with their estimated entropy in bytes.
  using random_feed = std::function<void(const void*, std::size_t, double)>;
  // Feeds the stored random seed (its stored text) and 256 bytes of SQLite's generator to
  // `add_random`; returns whether a stored seed was fed.  Needs the open user database.
  static bool seed_ssl_random(const random_feed& add_random);
  // Stores `seed` under "random/seed" in a transaction of its own on the open user database.
  static void save_random_seed(const stdx::binary& seed);
};

}  // namespace User

namespace Lib {

class Config : public Data::detail::config_table {
 public:
  struct cache_type : Data::detail::config_cache {};

  // The key counting the rows marked deleted in the library's undo tables, not yet purged.
  static constexpr const char* soft_delete_count_key = "db/soft_delete_count";

  explicit Config(const dba::db_sqlite& db);
  ~Config() override;

  // The suffix of an account's entry naming its album permission table.
  static constexpr const char* album_permissions_suffix = "/table/album_permissions";

  using config_table::get;
  // The value of `key`, or the JSON null when the library has no such row.
  static json::value get(Config& table, const std::string& key) { return table.get(key); }
  // The key of an account's setting: "account/" + the account with every "/" made "$" +
  // `suffix` ("/backup/enable", "/sharing/enable", "/table/album_permissions").  An account
  // holding "$" has no key: it would share the entry of the account with "/" in its place.
  static std::optional<std::string> account_key(const std::string& account,
                                                const std::string& suffix);
  // The value of an account's setting, or `fallback` without a row or key.
  static json::value get_account(const std::string& account, const std::string& suffix,
                                 Config& table, const json::value& fallback = json::value());
  // Stores `value` as a JSON string under the account's setting.  Requires the thread's UNIQUE
  // level; std::invalid_argument "invalid account name" for an account without a key.
  static void set_string(Config& table, const std::string& suffix, const std::string& account,
                         const std::string& value);

  // Album permission tables, one per account that shares albums (permission_tables.cpp).
  // The account's table name, or "" when it has none (no entry, not a string, or a name that
  // AlbumsPermissions::table_number refuses).
  std::string get_table_permissions(const std::string& account);
  // The account's table name, after creating and registering a new table numbered one above
  // every number in use when it has none.  Requires the thread's UNIQUE level and a registered
  // "main.albums"; std::invalid_argument for an account without a key.
  std::string ensure_table_permissions(const std::string& account);
  // The usable table names of all accounts; other entries are logged at WARNING and skipped.
  std::set<std::string> album_permission_tables();

  // Adds `delta` to the integer under soft_delete_count_key; false when the library has no
  // such row (nothing is inserted).  Requires the thread's UNIQUE level.
  bool add_soft_delete_count(std::int64_t delta);
  // The same as a function object for later corrections.
  static void adjust_soft_delete_count(const dba::db_sqlite& db, std::int64_t delta);
};

}  // namespace Lib
}  // namespace Data
