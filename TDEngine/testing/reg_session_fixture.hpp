// Tests only: a library and user database (ui_library_test) and sessions of the registration
// manager against the fake registration server (TDEngine/testing/fake_reg_server.py).
//
//   if (no_server()) GTEST_SKIP();     python3 with pyOpenSSL and the openssl tool are needed
//   session(script)                    one whole session; the server's events after it closed
//   held_session(server)               a session held open for the test's own requests
//   finish(server)                     the server's events once the held session closed
//   calls(events, "linkSet")           the argument objects of one method's calls
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/sharing/hollisant_uploader.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "comm/protocol_rpc.hpp"
#include "json/decode_json.hpp"

namespace Logic::testing {

class reg_session_test : public ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  void TearDown() override {
    // Also the manager a UI call made without starting it: the next test's settings apply only
    // to a manager made after this one is gone.
    started_ = true;
    stop();
    sink_.reset();
    RegManager::configure(std::nullopt, {});
    Logic::HollisantUploader::set_factory({});
    Logic::parse_default_options();
    ui_library_test::TearDown();
  }
  bool no_server() {
    if (Logic::testing::fake_python().empty() || Logic::testing::test_pki::folder().empty()) {
      return true;
    }
    comm::register_rpc_protocols();
    use_test_service_ca();
    return false;
  }

  void store(const std::string& key, const json::value& value) {
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set(key, value);
    t.commit();
  }
  json::value stored(const std::string& key) { return Data::User::Config(*users_).get(key); }

  // One whole session against a server running `script` (a JSON object text); returns the
  // server's events once the session ended and the server saw it close.
  std::vector<json::value> session(const std::string& script) {
    fake_server server(json::decode_json(script));
    start(server);
    return finish(server);
  }
  void start(const fake_server& server, int idle = 30) {
    Logic::RegManagerSettings s;
    s.default_endpoint = {"127.0.0.1", server.port_text()};
    auto timing = std::make_shared<Logic::RegTiming>();
    timing->second = std::chrono::milliseconds(1);
    timing->authentication_wait = timing->registration_wait = 30000;
    timing->idle_for_timer = idle;
    s.timing = timing;
    RegManager::configure(s, {});
    RegManager::instance()->start();
    started_ = true;
  }
  // Starts a session and holds it open for the test's own requests (null when that failed).
  RegConnection::hold_token held_session(const fake_server& server) {
    start(server);
    return RegManager::instance()->get_connection().second;
  }
  std::vector<json::value> finish(const fake_server& server) {
    EXPECT_TRUE(log_->wait("sleeping for 01:00:00", ++sessions_));
    server.wait_event("closed");
    stop();
    return server.events();
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    RegManager::instance()->stop();
  }

  // The calls of `method` among `events`, as their argument objects.
  static std::vector<json::value> calls(const std::vector<json::value>& events,
                                        const std::string& method) {
    std::vector<json::value> out;
    for (const json::value& e : events) {
      if (e["event"].as_string().view() == "call" && e["method"].as_string().view() == method) {
        out.push_back(e["args"]);
      }
    }
    return out;
  }

  // Rows of the user database as the sqlite3 tool prints them (it holds its file exclusively,
  // so they are read on its own connection).
  std::string user_sql(const std::string& text) {
    std::string out;
    sqlite3_exec(
        users_->write_db()->get(), text.c_str(),
        [](void* target, int n, char** values, char**) {
          std::string& o = *static_cast<std::string*>(target);
          for (int i = 0; i < n; ++i) o += std::string(i ? "|" : "") + (values[i] ? values[i] : "");
          o += "\n";
          return 0;
        },
        &out, nullptr);
    return out;
  }

  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  bool started_ = false;
  std::size_t sessions_ = 0;
};

}  // namespace Logic::testing
