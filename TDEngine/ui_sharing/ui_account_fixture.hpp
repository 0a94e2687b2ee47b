// Tests only: the account and support methods as the local UI calls them, on a user database
// in a temporary folder, with the registration manager started against the fake registration
// server (TDEngine/testing/fake_reg_server.py) or against no server at all.  The relay side is
// a stand-in that records what the manager asks of it.
//
//   start(server)              the manager talks to `server`
//   start_without_server()     every request for a connection finds none
//   call("login", R"({...})")  the handler's value; outcome(...) also gives "error: " + text
//   store(key, value) / stored(key)   the user configuration
#pragma once

#include <gtest/gtest.h>

#include <boost/program_options/variables_map.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_sharing/ui_account.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic::testing {

// The relay side as the registration manager drives it.
class recording_proxy : public RemoteAccessProxy {
 public:
  explicit recording_proxy(std::shared_ptr<std::vector<std::string>> events)
      : events_(std::move(events)) {}
  void start() override { record("start"); }
  void stop() override { record("stop"); }
  bool is_connected() override { return true; }
  std::shared_ptr<PeerMonitor> get_monitor() override { return nullptr; }

 private:
  void record(const char* what) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    events_->push_back(what);
  }
  std::shared_ptr<std::vector<std::string>> events_;
};

inline MethodTable& account_methods() {
  static MethodTable table(MethodTable::ui_rows(),
                           {&register_account_methods, &register_support_methods});
  return table;
}

class account_test : public service_test {
 protected:
  void SetUp() override {
    service_test::SetUp();
    if (IsSkipped()) return;
    use_service_ca();
    open_user_db("tandorelle.db");
  }
  void TearDown() override {
    stop_and_release();
    RegManager::configure(std::nullopt, {});
    set_reg_call_timeout(60);
    service_test::TearDown();
  }

  // Stops the manager and closes the user database (the sqlite3 tool can read it then).
  void stop_and_release() {
    if (started_) RegManager::instance()->stop();
    started_ = false;
    Data::UserDB::release();
  }

  void start(const fake_server& server) { start_at({"127.0.0.1", server.port_text()}); }
  // A host under ".invalid" is never looked up: no connection ever comes.
  void start_without_server() { start_at({"registration.invalid", "443"}); }

  json::value call(const std::string& method, const std::string& args = "{}") {
    return account_methods().find(method)(*local_, parse(args)).to_value();
  }
  std::string outcome(const std::string& method, const std::string& args = "{}") {
    return outcome_of([&] { return call(method, args); });
  }
  void store(const std::string& key, const json::value& value) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config(*db).set(key, value);
    t.commit();
  }
  json::value stored(const std::string& key) {
    return Data::User::Config(*Data::UserDB::get()).get(key);
  }

  std::shared_ptr<std::vector<std::string>> proxy_events_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<LocalUI> local_ = std::make_shared<test_local_ui>(true);

 private:
  void start_at(const Endpoint& endpoint) {
    RegManagerSettings s;
    s.default_endpoint = endpoint;
    auto timing = std::make_shared<RegTiming>();
    timing->second = std::chrono::milliseconds(1);
    // No contact of the manager's own: the connection is the one the handlers ask for, so what
    // its registration reply stores comes after what they stored first.
    s.initial_delay = 1'000'000;
    timing->authentication_wait = timing->registration_wait = 30'000;
    s.timing = timing;
    RegManagerHooks hooks;
    hooks.make_proxy = [events = proxy_events_] {
      return std::make_shared<recording_proxy>(events);
    };
    RegManager::configure(s, hooks);
    RegManager::instance()->start();
    started_ = true;
  }

  bool started_ = false;
};

}  // namespace Logic::testing
