#include "TDEngine/app/user_database_service.hpp"

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/app_options.hpp"
#include "comm/crypto.hpp"

namespace Logic {
namespace {
constexpr std::size_t seed_bytes = 768;
}  // namespace

void UserDatabaseService::open() {
  auto db = Data::UserDB::create();
  db->open(user_database_path());
  Data::UserDB::install(std::move(db));
}

void UserDatabaseService::seed_random() {
  const bool stored_seed_used = Data::User::Config::seed_ssl_random(&comm::add_random_data);
  comm::seed_random(stored_seed_used);
}

void UserDatabaseService::save_random_seed() {
  // A failing generator throws here, before anything is written: the old seed stays.
  Data::User::Config::save_random_seed(comm::random_bytes(seed_bytes));
}

void UserDatabaseService::close() { Data::UserDB::release(); }

}  // namespace Logic
