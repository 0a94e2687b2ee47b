/*
 * Answers the UI's calls about the one open library and hands opening and creating on to
 * library_access. The account id is read from the user database in a short transaction of its own,
 * finished before the library database is touched, and it picks which backup and sharing flags are
 * read or written. Reading and setting the state build their reply with the same helper, inside
 * their library transaction. Listeners hear of changed flags only after the commit.
 */
#include "TDEngine/ui_library/ui_library.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/library_access.hpp"
#include "TDEngine/ui_core/library_status.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "dba/transaction.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace Logic {
namespace {

// Config joins the account id with these to form the key, so two accounts using one library keep
// separate flags.
constexpr const char* sharing_suffix = "/sharing/enable";
constexpr const char* backup_suffix = "/backup/enable";

struct change_hook_set {
  std::mutex mutex;
  std::function<void()> backup_changed;
};
change_hook_set& change_hooks() {
  static change_hook_set h;
  return h;
}
void backup_config_changed() {
  std::function<void()> f;
  {
    // The hook is copied under the lock and run after its release: a hook that calls
    // set_backup_config_changed would otherwise lock the same std::mutex twice on one thread.
    std::lock_guard lock(change_hooks().mutex);
    f = change_hooks().backup_changed;
  }
  if (f)
    f();
  else
    library_access::backup_config_changed();
}

// No account, no stored value and a value that is not a boolean all read as false, so callers
// cannot tell "never set" from "switched off".
bool account_flag(Data::Lib::Config& config, const std::string& account, const char* suffix) {
  if (account.empty()) return false;
  const json::value v = Data::Lib::Config::get_account(account, suffix, config);
  return v.is_boolean() && v.get_boolean();
}

// Starts no transaction itself: the caller holds one, so that all the fields come from the same
// state of the library.
json::value state_object(Data::Lib::Config& config, const std::string& account) {
  json::value state = json::value::make_object();
  state["guid"] = config.get("db/guid");
  state["description"] = config.get("db/description");
  state["backup_id"] = config.get("backup/last_id");
  state["backup_date"] = config.get("backup/last_date_local");
  state["backup_enable"] = json::value(account_flag(config, account, backup_suffix));
  state["sharing_enable"] = json::value(account_flag(config, account, sharing_suffix));
  return state;
}

// "\" is a character of a Linux file name: the path is used as given.
std::string base_path(const json::value& args) {
  return platform::refuse_nul(args["BasePath"].get_string().str(), "BasePath");
}

void record_basepath(const std::string& path) {
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction tr(*users);
  Data::User::Config(*users).set(library_access::basepath_key, json::value(path));
  tr.commit();
}

// openLibrary and createLibrary: 0 opened now, 1 checked and recorded for the next start,
// null when the library layer refused.
json::value open_or_create(UI& ui, const json::value& args, bool create) {
  const char* name = create ? "createLibrary" : "openLibrary";
  TD_LOG(applog::DEBUG) << "Start UI::" << name << "()";
  const std::string path = base_path(args);
  // Thrown before the try block, so an empty path reaches the caller as an exception and not as
  // the null of a refused library.
  if (path.empty()) throw std::invalid_argument("invalid base path");
  json::value result;
  try {
    if (library_access::path().empty()) {
      TD_LOG(applog::INFO) << name << ": " << (create ? "create " : "open ") << path;
      library_access::open(path, create);
      Notifier::send_counters(ui.shared_from_this());
      library_status_changed();
      result = json::value(0);
    } else {
      TD_LOG(applog::INFO) << name << ": switching to " << path;
      // The order matters: if probe throws, record_basepath is skipped and the path kept for the
      // next start stays as it was.
      library_access::probe(path, create);
      record_basepath(path);
      result = json::value(1);
    }
  } catch (const std::runtime_error& e) {
    TD_LOG(applog::WARNING) << name << ": " << e.what();
    result = json::value();
  }
  TD_LOG(applog::DEBUG) << "End UI::" << name << "() - "
                        << (result.is_null() ? std::string("null")
                                             : std::to_string(result.get_integer()));
  return result;
}

}  // namespace

std::string UI_Library::account_id() {
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::shared_transaction tr(*users);
  const json::value v = Data::User::Config(*users).get("reg/user/AccountId");
  return v.is_string() ? v.get_string().str() : std::string();
}

void UI_Library::set_backup_config_changed(std::function<void()> hook) {
  std::lock_guard lock(change_hooks().mutex);
  change_hooks().backup_changed = std::move(hook);
}

json::value UI_Library::libraryGetState(UI&, const json::value&) {
  TD_LOG(applog::DEBUG) << "Start UI::libraryGetState()";
  const std::string account = account_id();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Data::Lib::Config config(*db);
  json::value state = state_object(config, account);
  TD_LOG(applog::DEBUG) << "End UI::libraryGetState()";
  return state;
}

json::value UI_Library::librarySetState(UI&, const json::value& args) {
  TD_LOG(applog::DEBUG) << "Start UI::librarySetState()";
  const std::string account = account_id();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  bool sharing_changed = false;
  bool backup_changed = false;
  json::value state;
  {
    dba::unique_transaction tr(*db);
    Data::Lib::Config config(*db);
    if (config.get("db/guid").is_null()) {
      // 18 bytes: 24 base64 characters without padding.
      const json::value guid(json::value(comm::random_bytes(18)).as_string());
      config.set("db/guid", guid);
    }
    // The key's presence decides, not its value: {"description": null} is passed on to set, while
    // a call without the key leaves the description alone.
    if (args.get_object().count("description")) config.set("db/description", args["description"]);
    // Writes a flag only when there is an account and the request differs from what account_flag
    // reads. With nothing stored, a wanted false writes nothing and a wanted true is a change; a
    // stored true with a wanted true is none.
    const auto change = [&](const char* suffix, const char* arg, bool& changed) {
      const std::optional<std::string> key = Data::Lib::Config::account_key(account, suffix);
      if (account.empty() || !key || args[arg].is_null()) return;
      const bool wanted = args[arg].get_boolean();
      if (wanted == account_flag(config, account, suffix)) return;
      config.set(*key, json::value(wanted));
      changed = true;
    };
    change(sharing_suffix, "sharing_enable", sharing_changed);
    change(backup_suffix, "backup_enable", backup_changed);
    // Read after the writes but in the same transaction, so the reply already shows the new
    // values.
    state = state_object(config, account);
    tr.commit();
  }
  // Both run after the block has ended the transaction, so a listener finds the flags committed
  // and can start a transaction of its own.
  if (sharing_changed) library_status_changed();
  if (backup_changed) backup_config_changed();
  TD_LOG(applog::DEBUG) << "End UI::librarySetState()";
  return state;
}

json::value UI_Library::suggestLibrary(UI&, const json::value&) {
  TD_LOG(applog::DEBUG) << "Start/End UI::suggestLibrary()";
  return json::value(platform::my_pictures_path().generic_string());
}

json::value UI_Library::getLibraries(UI& ui, const json::value&) {
  TD_LOG(applog::DEBUG) << "Start UI::getLibraries()";
  std::string path = library_access::path();
  if (path.empty()) {
    TD_LOG(applog::INFO) << "getLibraries: attempting to open previously open library";
    // Asking for the list can open a library. The path is read again because start() may leave
    // none open, and the reply is then an empty array.
    library_access::start();
    path = library_access::path();
    library_status_changed();
  }
  json::value result = json::value::make_array();
  if (!path.empty()) {
    json::value entry = json::value::make_object();
    entry["Handle"] = json::value(0);
    entry["BasePath"] = json::value(path);
    result.push_back(entry);
    Notifier::send_counters(ui.shared_from_this());
  }
  TD_LOG(applog::DEBUG) << "End UI::getLibraries()";
  return result;
}

json::value UI_Library::openLibrary(UI& ui, const json::value& args) {
  return open_or_create(ui, args, false);
}

json::value UI_Library::createLibrary(UI& ui, const json::value& args) {
  return open_or_create(ui, args, true);
}

}  // namespace Logic
