/*
 * Opens the user database, brings it to the current schema and shares it with the process. Opening
 * connects, locks the file against other processes and registers the tables; one transaction then
 * compares the file's version with `schema_version` and upgrades the file, accepts it or refuses
 * it. `open` does not publish its result: the caller passes it to `install`, and until then `get`,
 * and with it both random seed functions, throws.
 */
#include "TDEngine/data/user_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/registry.hpp"
#include "applog/logger.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

// Atomic because `get` may run on one thread while another installs or releases. A caller's copy
// keeps the database alive after a release.
std::atomic<std::shared_ptr<UserDB>> open_database;

constexpr const char* seed_key = "random/seed";
constexpr std::size_t sqlite_seed_bytes = 256;
constexpr const char* readonly_message = "attempt to write a readonly database";

// The file holds account data, keys and the random seed: its owner alone may read it.
void restrict_access(const std::filesystem::path& file, bool log_change) {
  struct stat st {};
  // A missing file is skipped: on a first start SQLite has yet to create it, and the second call
  // at the end of `open_file` sets its mode.
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) == 0600) return;
  if (log_change)
    TD_LOG(applog::INFO) << "UserDB: restricting access to " << file.string() << " to its owner";
  if (::chmod(file.c_str(), 0600) != 0)
    TD_LOG(applog::WARNING) << "UserDB: cannot change the mode of " << file.string();
}

}  // namespace

// The constructor and destructor are private, which rules out make_shared; the nested `deleter`
// may call the destructor.
std::shared_ptr<UserDB> UserDB::create() { return std::shared_ptr<UserDB>(new UserDB, deleter()); }

void UserDB::register_tables() const { User::register_tables(*this); }

void UserDB::open(const std::filesystem::path& file) {
  try {
    open_file(file);
  } catch (const sqlite::exception&) {
    sqlite::rethrow_naming(file.string());
  }
}

void UserDB::open_file(const std::filesystem::path& file) {
  restrict_access(file, true);
  // Replaces only the base part, so pointers to this UserDB stay valid and see the new connection.
  static_cast<dba::db_sqlite&>(*this) = dba::db_sqlite::open(file.string());
  // SQLite opens a file it may not write read-only without a word; the first write would then
  // fail much later, in whichever service wrote first, without naming the file.
  if (sqlite3_db_readonly(write_db()->get(), "main") == 1)
    sqlite::throw_error(std::string(readonly_message), SQLITE_READONLY);
  // Keeps other processes out of the file while the engine runs.
  set_exclusive();
  register_tables();

  dba::unique_transaction tr(*this);
  // A file just created reports version 0 and so takes the upgrade path like an old one.
  const std::int32_t version = get_user_version();
  if (version < schema_version) {
    TD_LOG(applog::INFO) << "UserDB: upgrading from version " << version << " to version "
                         << schema_version;
    upgrade_schema();
    fill_defaults();
    User::Config(*this).set("db/min_version", min_version);
    // Commits together with the schema and the defaults, so an upgrade that fails partway leaves
    // the old number and runs again at the next open.
    set_user_version(schema_version);
    TD_LOG(applog::INFO) << "UserDB[" << file.string() << "] db upgraded to version "
                         << schema_version;
  } else {
    if (version == schema_version) {
      TD_LOG(applog::INFO) << "UserDB: version " << schema_version;
    } else {
      const json::value stored = User::Config(*this).get("db/min_version");
      // Without a stored integer the file's own version is what it requires. A version 12 file
      // with no entry needs 12, more than 9, and is refused; with an entry of 9 it opens.
      const std::int64_t required = stored.is_integer() ? stored.get_integer() : version;
      if (required > schema_version)
        throw std::runtime_error("user database is too new for this version of tandorelle");
    }
    // The peer services use the temporary tables whatever the file's version.
    create_schema();
  }
  tr.commit();
  restrict_access(file, false);
}

std::shared_ptr<UserDB> UserDB::get() {
  std::shared_ptr<UserDB> db = open_database.load();
  if (!db) throw std::runtime_error("db not open");
  return db;
}

void UserDB::install(std::shared_ptr<UserDB> db) { open_database.store(std::move(db)); }

void UserDB::release() { open_database.store(nullptr); }

namespace User {

bool Config::seed_ssl_random(const random_feed& add_random) {
  const std::shared_ptr<UserDB> db = UserDB::get();
  bool stored_seed_used = false;
  {
    // The stored JSON text, quotes included, as it is in the file.
    dba::shared_transaction tr(*db);
    sqlite::statement stmt = tr.read_handle()->prepare(
        "SELECT val FROM main.config_vars WHERE name = ? AND val IS NOT NULL");
    stmt.bind_text(1, seed_key);
    std::string text;
    if (stmt.step()) stmt.column_text(0, text);
    db->note_tables_queried({"main.config_vars"});
    if (text.size() > 2) {
      // Leaves out the two JSON quotes and counts three bytes for every four characters: a text of
      // 1026 gives 1024 * 0.75 = 768. With no row the text stays empty and this step is skipped.
      const double entropy = static_cast<double>(text.size() - 2) * 0.75;
      TD_LOG(applog::INFO) << "User::Config: adding to ssl rand entropy " << entropy;
      add_random(text.data(), text.size(), entropy);
      stored_seed_used = true;
    }
  }
  TD_LOG(applog::INFO) << "User::Config: seeding from sqlite";
  unsigned char bytes[sqlite_seed_bytes];
  // Runs with or without a stored seed, so the pool gets fresh bytes at each call, counted at full
  // entropy.
  sqlite3_randomness(static_cast<int>(sizeof bytes), bytes);
  add_random(bytes, sizeof bytes, static_cast<double>(sizeof bytes));
  return stored_seed_used;
}

void Config::save_random_seed(const stdx::binary& seed) {
  const std::shared_ptr<UserDB> db = UserDB::get();
  dba::unique_transaction tr(*db);
  Config(*db).set(seed_key, json::value(seed));
  tr.commit();
}

}  // namespace User
}  // namespace Data
