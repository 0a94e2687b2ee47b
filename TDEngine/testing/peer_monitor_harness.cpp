// Tests only: one engine's peer monitor in a process of its own, driven over standard input.
//
// Usage: peer_monitor_harness PKI_FOLDER ENGINE RELAY_PORT HOME [auto-accept]
//
// HOME becomes the process's home; the user database is HOME/tandorelle.db and the log
// (DEBUG) goes to HOME.  ENGINE names the engine certificate of the PKI (engine-a ...), which
// the client presents to the fake relay on 127.0.0.1:RELAY_PORT.
//
// Commands, one a line:
//   sql TEXT      runs TEXT on the user database in one transaction of its own
//   config KEY JSON   sets a user configuration value
//   connect       connects to the relay; once registered the monitor starts
//   refresh       the monitor brings its presence in line with the peer table
//   peers         the Peers table, one array per row: hash, state, serial, account, link
//   library PATH  creates the library in the folder PATH and opens it; its album permission
//                 table for the own account (the "table" of the event) is made and sharing on
//   libsql TEXT   runs TEXT on the open library
//   listings      the received listings, one array per row: engine, handle, data
// Standard input's end stops the conversation and the process (exit status 0).
// Events, one JSON object a line on standard output: {"event": "ready"}, {"event": "sql",
// "error": null or text} (and "config" alike), {"event": "started"}, {"event": "handled", "name":
// n},
// {"event": "peers", "rows": [...]}, {"event": "library", "table": name, "error": ...},
// {"event": "libsql", "error": ...}, {"event": "listings", "rows": [...]}, {"event":
// "refresh_links", "peer": id} and {"event": "invitation"} (the monitor's hooks),
// {"event": "closed"}.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/testing/relay_client.hpp"
#include "applog/file_sink.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/tls_connection.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace {

std::mutex out_mutex;

void emit(const json::value& event) {
  std::string text;
  json::encode_json(text, event);
  std::lock_guard lock(out_mutex);
  std::cout << text << std::endl;
}

json::value event(const std::string& kind) {
  json::value e = json::value::make_object();
  e["event"] = kind;
  return e;
}

json::value run_sql(const dba::db_sqlite& db, const std::string& text) {
  json::value e = event("sql");
  try {
    dba::unique_transaction t(db);
    sqlite::exec(text, db.write_db());
    t.commit();
  } catch (const std::exception& error) {
    e["error"] = error.what();
  }
  return e;
}

json::value set_config(const dba::db_sqlite& db, const std::string& text) {
  json::value e = event("config");
  try {
    const auto blank = text.find(' ');
    if (blank == std::string::npos) throw std::invalid_argument("config KEY JSON");
    dba::unique_transaction t(db);
    Data::User::Config(db).set(text.substr(0, blank), json::decode_json(text.substr(blank + 1)));
    t.commit();
  } catch (const std::exception& error) {
    e["error"] = error.what();
  }
  return e;
}

json::value peer_rows(const dba::db_sqlite& db) {
  using Data::User::Peers;
  json::value rows = json::value::make_array();
  dba::shared_transaction t(db);
  Peers p(db);
  const auto text = [](const auto& c) {
    return c.is_null() ? json::value() : json::value(c.get());
  };
  for (p.select(dba::sql_boolean::constant(true), {}); p.current_row() < p.row_count(); p.next()) {
    json::value row = json::value::make_array();
    row.push_back(text(p.link_hash));
    row.push_back(static_cast<std::int64_t>(p.peer_state.get()));
    row.push_back(p.peer_sn.get());
    row.push_back(text(p.account_id));
    row.push_back(text(p.link_id));
    rows.push_back(row);
  }
  json::value e = event("peers");
  e["rows"] = rows;
  return e;
}

json::value open_library(const dba::db_sqlite& users, const std::string& folder) {
  json::value e = event("library");
  try {
    std::filesystem::create_directories(folder);
    auto library = Data::LibDB::make(folder);
    library->create();
    Data::LibDB::set_current(library);
    const std::string account =
        Data::User::Config(users).get("reg/user/AccountId").get_string().str();
    dba::unique_transaction t(*library);
    Data::Lib::Config config(*library);
    e["table"] = config.ensure_table_permissions(account);
    config.set(*Data::Lib::Config::account_key(account, "/sharing/enable"), true);
    t.commit();
  } catch (const std::exception& error) {
    e["error"] = error.what();
  }
  return e;
}

json::value run_library_sql(const std::string& text) {
  json::value e = event("libsql");
  try {
    const auto library = Data::LibDB::db();
    dba::unique_transaction t(*library);
    sqlite::exec(text, library->write_db());
    t.commit();
  } catch (const std::exception& error) {
    e["error"] = error.what();
  }
  return e;
}

json::value listing_rows(const dba::db_sqlite& db) {
  json::value rows = json::value::make_array();
  dba::shared_transaction t(db);
  Data::User::PeersLibraries p(db);
  for (p.select(dba::sql_boolean::constant(true), {}); p.current_row() < p.row_count(); p.next()) {
    json::value row = json::value::make_array();
    row.push_back(p.engineid.get());
    row.push_back(p.lib_handle.get());
    row.push_back(json::value(p.lib_data.get()));
    rows.push_back(row);
  }
  json::value e = event("listings");
  e["rows"] = rows;
  return e;
}

std::shared_ptr<comm::tls_context> engine_context(const std::string& pki, const std::string& name) {
  auto context = comm::make_tls_context(false);
  context->load_verify_file(pki + "/service-ca.pem");
  context->use_certificate_chain_file(pki + "/" + name + ".pem");
  context->use_private_key_file(pki + "/" + name + ".key", boost::asio::ssl::context::pem);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: peer_monitor_harness PKI_FOLDER ENGINE RELAY_PORT HOME [auto-accept]\n";
    return 2;
  }
  const std::string pki = argv[1], engine = argv[2], port = argv[3], home = argv[4];
  const bool auto_accept = argc > 5 && std::string(argv[5]) == "auto-accept";
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(home);
  applog::make_file_sink(home, "tdq", 10, applog::DEBUG);
  comm::register_rpc_protocols();

  auto users = Data::UserDB::create();
  users->open(std::filesystem::path(home) / "tandorelle.db");
  Data::UserDB::install(users);
  const dba::db_sqlite db = *users;

  Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
  std::shared_ptr<comm::ssl_connection> connection;
  Logic::PeerMonitorOptions hooks;
  hooks.refresh_links = [](Data::User::PeerId peer) {
    json::value e = event("refresh_links");
    e["peer"] = peer.value;
    emit(e);
  };
  hooks.invitation_received = [] { emit(event("invitation")); };
  auto client = std::make_shared<td_testing::relay_client>(
      db, auto_accept,
      [](const std::string& kind, const std::string& name) {
        json::value e = event(kind);
        if (!name.empty()) e["name"] = name;
        emit(e);
      },
      hooks);
  emit(event("ready"));

  for (std::string line; std::getline(std::cin, line);) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
    if (command == "sql") {
      emit(run_sql(db, rest));
    } else if (command == "config") {
      emit(set_config(db, rest));
    } else if (command == "peers") {
      emit(peer_rows(db));
    } else if (command == "listings") {
      emit(listing_rows(db));
    } else if (command == "library") {
      emit(open_library(db, rest));
    } else if (command == "libsql") {
      emit(run_library_sql(rest));
    } else if (command == "refresh") {
      if (const auto monitor = client->monitor()) monitor->refresh_presence();
      emit(event("refreshed"));
    } else if (command == "connect" && !connection) {
      connection = comm::ssl_connection::create_with_pool(2, engine_context(pki, engine));
      comm::connect_client(*connection, 2, client, "127.0.0.1", port);
    }
  }

  if (connection) connection->stop();
  client.reset();
  connection.reset();
  std::shared_ptr<Data::LibDB> library;
  try {
    library = Data::LibDB::db();
  } catch (const std::exception&) {
  }
  if (library) {
    Data::LibDB::clear_current();
    library->close();
  }
  Data::UserDB::release();
  emit(event("closed"));
  return 0;
}
