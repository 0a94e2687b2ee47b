/*
 * Reads and writes named JSON values in two stores, the user database and the open library, with
 * the same steps for both. The handlers pick the database and its configuration class, and the
 * templates get_value and set_value do the work. Names go through checked_name first, which finds
 * the stored form and refuses secrets before a value is read or written. Registration also hands
 * the list of secret keys to the RPC layer, for the sake of its logging.
 */
#include "TDEngine/ui_sharing/ui_config.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/base/file_log.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/file_sink.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_config {

// Serves both the refusal in secret_key and the registration for logging, so a key added here is
// covered by both. Names are compared whole and with case.
constexpr std::array<std::string_view, 5> k_secret_keys = {
    config_keys::k_rsakey, "reg/user/AccountSecret", "random/seed", config_keys::k_password,
    "email/password"};

// The stored name of the call's "Name" (json::bad_get when it is not a string), refused when
// it or the UI's own form names a secret.
std::string checked_name(const json::value& args) {
  const std::string name(args["Name"].get_string().view());
  std::string stored = UI_Config::mangle_name(name);
  // Both forms are tested because get_value looks under both. A secret name without a lower-case
  // prefix would turn into "ui/..." and no longer match the list.
  if (UI_Config::secret_key(name) || UI_Config::secret_key(stored)) {
    throw comm::permission_denied("not allowed");
  }
  return stored;
}

// Steps shared by the user and the library store.  `Table` is the configuration class of `db`.
template <class Table>
json::value get_value(const dba::db_sqlite& db, const json::value& args, const handler_log& log,
                      const char* mangled_reason) {
  const std::string stored = checked_name(args);
  Table config(db);
  // A stored null counts as absent, here and in the second lookup.
  if (json::value v = config.get(stored); !v.is_null()) {
    log.end(mangled_reason);
    return v;
  }
  // Finds values stored without the prefix: "Theme" is looked up as "ui/Theme", then as "Theme".
  // Since set_value writes only the stored form, a value set there takes precedence from then on.
  if (json::value v = config.get(std::string(args["Name"].get_string().view())); !v.is_null()) {
    log.end("name");
    return v;
  }
  log.end("default");
  // The default is handed back but not stored.
  return args["Default"];
}

template <class Table>
void set_value(const dba::db_sqlite& db, const json::value& args) {
  // A missing "Data" is refused, while an explicit null passes this test.
  if (!args.count("Data")) throw std::invalid_argument("must provide Data argument");
  const std::string stored = checked_name(args);
  dba::unique_transaction transaction(db);
  Table(db).set(stored, args["Data"]);
  transaction.commit();
}

}  // namespace ui_config

std::string UI_Config::mangle_name(const std::string& name) {
  // For "backup/enabled" the count stops at 6, on the slash, and the name is kept. "color" runs to
  // its end and "a2/x" stops at the digit, so both get the prefix. A name already under "ui/"
  // stays unchanged, so applying this twice does no harm.
  std::size_t letters = 0;
  while (letters < name.size() && name[letters] >= 'a' && name[letters] <= 'z') ++letters;
  if (letters > 0 && letters < name.size() && name[letters] == '/') return name;
  return "ui/" + name;
}

bool UI_Config::secret_key(const std::string& name) {
  for (std::string_view key : ui_config::k_secret_keys) {
    if (name == key) return true;
  }
  return false;
}

json::value UI_Config::logPath(LocalUI&, const json::value&) {
  handler_log log("logPath");
  // The shared pointer keeps the sink alive while its file name is read; with no file log the
  // reply is null.
  const std::shared_ptr<applog::file_sink> sink = file_logger();
  if (!sink) {
    log.end("null");
    return {};
  }
  json::value name(sink->current_file());
  log.end();
  return name;
}

json::value UI_Config::getConfig(LocalUI&, const json::value& args) {
  handler_log log("getConfig");
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  // get_value ends the log entry itself, with the form of the name that matched, so there is no
  // log.end() here.
  return ui_config::get_value<Data::User::Config>(*db, args, log, "mangle_name()");
}

json::value UI_Config::setConfig(LocalUI&, const json::value& args) {
  handler_log log("setConfig");
  // The temporary shared pointer lives to the end of this statement, which keeps the database
  // alive for the whole write.
  ui_config::set_value<Data::User::Config>(*Data::UserDB::get(), args);
  log.end();
  return {};
}

json::value UI_Config::getLibraryConfig(LocalUI&, const json::value& args) {
  handler_log log("getLibraryConfig");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  return ui_config::get_value<Data::Lib::Config>(*db, args, log, "mangle_name");
}

json::value UI_Config::setLibraryConfig(LocalUI&, const json::value& args) {
  handler_log log("setLibraryConfig");
  ui_config::set_value<Data::Lib::Config>(*UI::library_db(), args);
  log.end();
  return {};
}

void register_config_secret_keys() {
  // Refused, these calls are still logged: the values of these keys must not be.
  comm::add_secret_key_names(ui_config::k_secret_keys);
}

void register_config_methods(MethodTable& table) {
  // Comes before the handlers are bound, so the logging knows the secret names before this table
  // can route a configuration call.
  register_config_secret_keys();
  table.bind<LocalUI>("logPath", &UI_Config::logPath);
  table.bind<LocalUI>("getConfig", &UI_Config::getConfig);
  table.bind<LocalUI>("setConfig", &UI_Config::setConfig);
  table.bind<LocalUI>("getLibraryConfig", &UI_Config::getLibraryConfig);
  table.bind<LocalUI>("setLibraryConfig", &UI_Config::setLibraryConfig);
}

}  // namespace Logic
