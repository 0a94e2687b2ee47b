// The album permission tables of a library: which table holds an account's grants, and the
// creation of a new one.  The names come from the library configuration, which the UI can write
// directly, so only names of the one shape this code creates are ever used as table names.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

constexpr const char* account_prefix = "account/";

// The distinct values stored under the permission entries of all accounts.  LIKE ignores case
// and reads "_" as any character, so the keys are checked again byte for byte.
std::vector<json::value> stored_permission_names(Config& config) {
  const std::string suffix = Config::album_permissions_suffix;
  std::map<std::string, json::value> rows = dba::select_distinct_keys(
      config.name, config.val,
      dba::like(config.name, std::string(account_prefix) + "%" + suffix) &&
          dba::is_not_null(config.val));
  std::vector<json::value> values;
  for (auto& [key, value] : rows) {
    if (!key.starts_with(account_prefix) || !key.ends_with(suffix)) continue;
    if (std::find(values.begin(), values.end(), value) == values.end())
      values.push_back(std::move(value));
  }
  return values;
}

// The number after the prefix of a name made of the prefix and decimal digits only, leading
// zeros allowed; nothing for other names.  Throws when the digits are missing or do not fit in
// 32 bits: such a name may still be a table of the file, so no number can be chosen safely.
std::optional<std::uint32_t> number_in_use(std::string_view name) {
  if (!name.starts_with(AlbumsPermissions::name_prefix)) return std::nullopt;
  const std::string_view digits = name.substr(AlbumsPermissions::name_prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw std::out_of_range("album permission table number out of range: " + std::string(name));
  return number;
}

}  // namespace

std::optional<std::uint32_t> AlbumsPermissions::table_number(std::string_view name) {
  if (!name.starts_with(name_prefix)) return std::nullopt;
  const std::string_view digits = name.substr(name_prefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

void AlbumsPermissions::refer_to(Albums& albums) {
  // A purged album takes its grants with it: turning them into grants on the root would widen
  // what the album's viewers may see.
  albumid.references(albums.albumid, dba::cascade_action, dba::restrict_action);
}

std::string Config::get_table_permissions(const std::string& account) {
  const json::value stored = get_account(account, album_permissions_suffix, *this);
  if (!stored.is_string()) return {};
  std::string name(stored.get_string().view());
  if (!AlbumsPermissions::table_number(name)) {
    TD_LOG(applog::WARNING) << "Config: album permission table name '" << name << "' not used";
    return {};
  }
  return name;
}

std::string Config::ensure_table_permissions(const std::string& account) {
  if (!account_key(account, album_permissions_suffix))
    throw std::invalid_argument("invalid account name");
  if (std::string name = get_table_permissions(account); !name.empty()) return name;

  const dba::db_sqlite db = database();
  const std::shared_ptr<Albums> albums = db.find_table<Albums>("main.albums");
  if (!albums) {
    TD_LOG(applog::ERROR) << "albums table not registered";
    throw std::runtime_error("albums table not found");
  }
  std::uint32_t max = 0;
  for (const json::value& value : stored_permission_names(*this)) {
    if (!value.is_string()) continue;
    if (const auto number = number_in_use(value.get_string().view())) max = std::max(max, *number);
  }
  if (max == std::numeric_limits<std::uint32_t>::max())
    throw std::out_of_range("no album permission table number left");
  const std::string name = std::string(AlbumsPermissions::name_prefix) + std::to_string(max + 1);

  auto table = std::make_shared<AlbumsPermissions>(db, name);
  db.register_table(table);
  table->refer_to(*albums);
  table->create_table();
  table->sync_indexes();
  table->sync_triggers();
  albums->sync_triggers();
  set_string(*this, album_permissions_suffix, account, name);
  return name;
}

std::set<std::string> Config::album_permission_tables() {
  std::set<std::string> names;
  for (const json::value& value : stored_permission_names(*this)) {
    if (value.is_string() && AlbumsPermissions::table_number(value.get_string().view())) {
      names.emplace(value.get_string().view());
    } else if (value.is_string()) {
      TD_LOG(applog::WARNING) << "Config: album permission table name '"
                              << value.get_string().view() << "' skipped";
    } else {
      TD_LOG(applog::WARNING) << "Config: album permission table name of type " << value.type_name()
                              << " skipped";
    }
  }
  return names;
}

}  // namespace Data::Lib
