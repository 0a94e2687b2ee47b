// Benchmarks only: a library shared with one peer.  The user database (made at `users_file` and
// installed) names the own account "me" and peer 1 "peer-a"; the library's permission table of
// "me" holds `rules` (album_type, albumid, entityid, permission rows) and sharing is on.
// Returns the user database and the permission table's name.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"

namespace bench {

inline std::pair<std::shared_ptr<Data::UserDB>, std::string> share_with_peer(
    const dba::db_sqlite& library, const std::string& users_file, const std::string& rules) {
  auto users = Data::UserDB::create();
  users->open(users_file);
  Data::UserDB::install(users);
  {
    dba::unique_transaction tr(*users);
    Data::User::Config(*users).set("reg/user/AccountId", json::value("me"));
    sqlite::exec("INSERT INTO peers(peerid, account_id) VALUES (1, 'peer-a');", users->write_db());
    tr.commit();
  }
  dba::unique_transaction tr(library);
  Data::Lib::Config config(library);
  const std::string table = config.ensure_table_permissions("me");
  config.set("account/me/sharing/enable", json::value(true));
  sqlite::exec(
      "INSERT INTO " + table + "(album_type,albumid,entityid,permission) VALUES " + rules + ";",
      library.write_db());
  tr.commit();
  return {users, table};
}

}  // namespace bench
