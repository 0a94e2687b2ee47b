// Tests only: one input of the fuzz target of PeerMonitor::notification, also run over the seed
// inputs (peer_monitor_fuzz_seeds/) by the tests.
//
// An input is a notification: its first byte picks the name ('c' "peer_connect", 'm'
// "peer_message", 'd' "peer_disconnect", anything else an unknown name) and the rest is the
// data as JSON text.  The monitor works on a user database with an account, peers, an online
// engine and its listing.  Each input runs inside one transaction that is rolled back after it,
// so every input meets the same tables; the monitor's relay calls go nowhere.
//
// What must hold: notification never throws, and a message refused by the limits on serials and
// photos changes nothing (the tables are compared before and after).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic::testing {

class notification_check {
 public:
  struct outcome {
    bool decoded = false;  // the data was JSON text
    bool refused = false;  // the limits refused it
    bool changed = false;  // a table differs afterwards
  };

  explicit notification_check(const std::filesystem::path& folder)
      : users_(Data::UserDB::create()), relay_(std::make_shared<null_relay>()) {
    users_->open(folder / "user.db");
    db_ = *users_;
    dba::unique_transaction t(db_);
    Data::User::Config config(db_);
    config.set("reg/user/AccountId", json::value("acc-me"));
    config.set("reg/user/Email", json::value("me@example.org"));
    config.set("remote/display_sn", json::value(3));
    for (const char* sql :
         {"INSERT INTO peers(peerid, link_hash, peer_state, peer_sn, account_id, link_id) "
          "VALUES(1, 'h1', 0, 5, 'a1', 'l1')",
          "INSERT INTO peers(peerid, link_hash, peer_state, peer_sn) VALUES(2, 'h2', 3, 2)",
          "INSERT INTO peers(peerid, peer_state, peer_sn, peer_email) "
          "VALUES(3, 1, 1, 'friend@example.org')",
          "INSERT INTO temp.peer_engines(engineid, peerid) VALUES('e1', 1)",
          "INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES('e1', 0, '{}')"})
      sqlite::exec(sql, db_.write_db());
    t.commit();
    monitor_ = PeerMonitor::create(relay_, db_);
  }
  ~notification_check() {
    monitor_.reset();
    db_ = {};
    users_.reset();
  }

  outcome run(const std::uint8_t* data, std::size_t size) {
    outcome result;
    if (size == 0) return result;
    json::value message;
    try {
      message = json::decode_json(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } catch (const std::exception&) {
      return result;
    }
    result.decoded = true;
    try {
      PeerMonitor::check_limits(message);
    } catch (const std::invalid_argument&) {
      result.refused = true;
    }
    const char* name = data[0] == 'c'   ? "peer_connect"
                       : data[0] == 'm' ? "peer_message"
                       : data[0] == 'd' ? "peer_disconnect"
                                        : "peer_other";
    dba::unique_transaction t(db_);
    const std::string before = tables();
    PeerMonitor::notification(monitor_, name, message);
    result.changed = tables() != before;
    t.rollback();
    return result;
  }

 private:
  struct null_relay : PeerRelay {
    void call(const std::string&, const json::value&) override {}
  };

  // Every row of the tables a notification may change, as text.
  std::string tables() const {
    std::string out;
    const auto row = [](void* text, int n, char** values, char**) {
      auto& s = *static_cast<std::string*>(text);
      for (int i = 0; i < n; ++i) s.append(values[i] ? values[i] : "NULL").push_back('|');
      s.push_back('\n');
      return 0;
    };
    for (const char* sql : {"SELECT * FROM peers ORDER BY peerid", "SELECT * FROM config_vars",
                            "SELECT * FROM temp.peer_engines", "SELECT * FROM temp.peer_libraries"})
      sqlite3_exec(db_.write_db()->get(), sql, row, &out, nullptr);
    return out;
  }

  std::shared_ptr<Data::UserDB> users_;
  dba::db_sqlite db_;
  std::shared_ptr<null_relay> relay_;
  std::shared_ptr<PeerMonitor> monitor_;
};

}  // namespace Logic::testing
