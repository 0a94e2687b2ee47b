// The UI's configuration store on a real user database and library, and the log file name of
// a file sink driven by a fake clock.
#include "TDEngine/ui_sharing/ui_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/file_sink.hpp"
#include "applog/testing.hpp"
#include "comm/test_log.hpp"

namespace Logic {
namespace ui_config_test {

using testing::outcome_of;
using testing::parse;
using testing::text;

// Built once, at the first call, and shared by the tests. The UI object is passed to a handler at
// each call, so the same table serves the local and the remote UI.
MethodTable& config_methods() {
  static MethodTable table(MethodTable::ui_rows(), {&register_config_methods});
  return table;
}

// The tests call the methods by name through the table, while `stored` and `store_raw` go straight
// to the configuration rows. That keeps what a method answers apart from what it left in the
// store.
class ConfigMethods : public testing::ui_library_test {
 protected:
  json::value call(const std::string& method, const std::string& args) {
    return config_methods().find(method)(*local_, parse(args)).to_value();
  }
  // An exception comes back as text beginning "error: ", so a refusal and an answer are compared
  // in the same way.
  std::string outcome(const std::string& method, const std::string& args) {
    return outcome_of([&] { return call(method, args); });
  }
  // The stored value of `name` in the user database ("user") or the library.
  std::string stored(const std::string& store, const std::string& name) {
    // The name is looked up as given, with no prefix added, so a test can ask for "ui/x" and "x"
    // separately. An entry that was never stored and a stored null both read "null".
    if (store == "user") return text(Data::User::Config(*Data::UserDB::get()).get(name));
    return text(Data::Lib::Config(*UI::library_db()).get(name));
  }
  // Writes past the methods, so neither the name rules nor the refusal of secret keys apply. The
  // handle is declared before the transaction and so outlives it.
  void store_raw(const std::string& store, const std::string& name, const json::value& v) {
    if (store == "user") {
      auto db = Data::UserDB::get();
      dba::unique_transaction t(*db);
      Data::User::Config(*db).set(name, v);
      t.commit();
    } else {
      auto db = UI::library_db();
      dba::unique_transaction t(*db);
      Data::Lib::Config(*db).set(name, v);
      t.commit();
    }
  }

  std::shared_ptr<LocalUI> local_ = std::make_shared<testing::test_local_ui>(true);
};

TEST(MangleName, PrefixesEverythingButAnEngineKey) {
  // In these cases a name stays as it is only when lowercase ASCII letters alone stand before its
  // first slash: "backup/enabled" does, while a digit ("a1/x"), a space, a capital, a byte beyond
  // ASCII or nothing at all ("/x") there brings the prefix. Later slashes change nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"ViewMode", "ui/ViewMode"},
      {"grid", "ui/grid"},
      {"Ui/x", "ui/Ui/x"},
      {"", "ui/"},
      {"/x", "ui//x"},
      {"backup/enabled", "backup/enabled"},
      {"a1/x", "ui/a1/x"},
      {"remote/parcelyn/enabled", "remote/parcelyn/enabled"},
      {"a b/x", "ui/a b/x"},
      {"\xc3\xa9t\xc3\xa9/x", "ui/\xc3\xa9t\xc3\xa9/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UI_Config::mangle_name(in), out) << in;
}

// The same road through the user store and the library store.
TEST_F(ConfigMethods, GetAndSetFollowTheNameRulesInBothStores) {
  // The elements are taken as std::string, so the comparisons with "user" below compare text and
  // not pointers.
  for (const std::string store : {"user", "library"}) {
    SCOPED_TRACE(store);
    const std::string get = store == "user" ? "getConfig" : "getLibraryConfig";
    const std::string set = store == "user" ? "setConfig" : "setLibraryConfig";

    // With nothing stored the Default is answered but not kept: the next call, without one, gets
    // null.
    EXPECT_EQ(text(call(get, R"({"Name": "ViewMode", "Default": 7})")), "7");
    EXPECT_EQ(text(call(get, R"({"Name": "ViewMode"})")), "null");
    // The value lands under the prefixed name only, and from then on it wins over the Default.
    EXPECT_EQ(text(call(set, R"({"Name": "ViewMode", "Data": {"grid": [1, 2]}})")), "null");
    EXPECT_EQ(stored(store, "ui/ViewMode"), R"({"grid":[1,2]})");
    EXPECT_EQ(stored(store, "ViewMode"), "null");
    EXPECT_EQ(text(call(get, R"({"Name": "ViewMode", "Default": 7})")), R"({"grid":[1,2]})");

    // An entry stored without the prefix answers only while the prefixed one is null or absent.
    store_raw(store, "Color", json::value("raw"));
    EXPECT_EQ(text(call(get, R"({"Name": "Color"})")), R"("raw")");
    call(set, R"({"Name": "Color", "Data": "mine"})");
    EXPECT_EQ(text(call(get, R"({"Name": "Color"})")), R"("mine")");
    // A null written to the prefixed entry uncovers the raw one again: "mine" is gone and "raw"
    // answers, since setting never touched the entry without the prefix.
    call(set, R"({"Name": "Color", "Data": null})");
    EXPECT_EQ(stored(store, "ui/Color"), "null");
    EXPECT_EQ(text(call(get, R"({"Name": "Color"})")), R"("raw")");
    EXPECT_EQ(stored(store, "Color"), R"("raw")");

    // Engine keys stand as they are; false, 0 and "" are values, a stored null is none.
    store_raw(store, "backup/enabled", json::value(true));
    EXPECT_EQ(text(call(get, R"({"Name": "backup/enabled", "Default": 5})")), "true");
    call(set, R"({"Name": "backup/enabled", "Data": false})");
    EXPECT_EQ(stored(store, "backup/enabled"), "false");
    // No prefixed twin was made beside the engine key.
    EXPECT_EQ(stored(store, "ui/backup/enabled"), "null");
    EXPECT_EQ(text(call(get, R"({"Name": "backup/enabled", "Default": 5})")), "false");
    // Each text serves twice, as the JSON put into the request and as the answer expected. Were 0
    // or "" taken for a missing value, the Default 5 would come back.
    for (const char* v : {"0", R"("")"}) {
      call(set, std::string(R"({"Name": "x", "Data": )") + v + "}");
      EXPECT_EQ(text(call(get, R"({"Name": "x", "Default": 5})")), v);
    }
    call(set, R"({"Name": "x", "Data": null})");
    EXPECT_EQ(text(call(get, R"({"Name": "x", "Default": 5})")), "5");

    // Data is looked at before Name: "{}" lacks both and the complaint is about Data. Only a
    // request with Data gets as far as the name's type.
    EXPECT_EQ(outcome(set, R"({"Name": "x"})"), "error: must provide Data argument");
    EXPECT_EQ(outcome(set, "{}"), "error: must provide Data argument");
    EXPECT_EQ(outcome(set, R"({"Data": 1})"),
              "error: json::bad_get: expected string but found null");
    EXPECT_EQ(outcome(get, R"({"Name": 3})"),
              "error: json::bad_get: expected string but found integer");
  }
}

TEST_F(ConfigMethods, EndLinesNameThePathTaken) {
  comm::testing::log_capture log(applog::DEBUG);
  // The order of calls picks the path: "a" is absent at first (default), then found under its
  // prefixed name, while "b" exists only as a raw entry (name). The library is a store of its own,
  // so "a" starts there from the default again.
  call("getConfig", R"({"Name": "a"})");
  call("setConfig", R"({"Name": "a", "Data": 1})");
  call("getConfig", R"({"Name": "a"})");
  store_raw("user", "b", json::value(1));
  call("getConfig", R"({"Name": "b"})");
  call("getLibraryConfig", R"({"Name": "a"})");
  call("setLibraryConfig", R"({"Name": "a", "Data": 1})");
  call("getLibraryConfig", R"({"Name": "a"})");
  // Other messages may stand between these and the order is not checked, but each text must match
  // exactly, down to the parentheses after mangle_name, which only the user store's line has.
  EXPECT_THAT(log.messages(applog::DEBUG),
              ::testing::IsSupersetOf(
                  {"Start UI::getConfig()", "End UI::getConfig() - default", "End UI::setConfig()",
                   "End UI::getConfig() - mangle_name()", "End UI::getConfig() - name",
                   "End UI::getLibraryConfig() - default", "End UI::setLibraryConfig()",
                   "End UI::getLibraryConfig() - mangle_name"}));
}

// The UI port is open to any local program: the secrets stay out of its reach.
TEST_F(ConfigMethods, SecretKeysAreNeitherReadNorWritten) {
  for (const char* key : {"reg/rsakey", "reg/user/AccountSecret", "random/seed", "remote/password",
                          "email/password"}) {
    // Both stores get a value first, so that a leak would show in the answer and an overwrite in
    // the checks after the calls.
    store_raw("user", key, json::value("secret"));
    store_raw("library", key, json::value("secret"));
    // One request serves all four methods. It carries Data so that the setters cannot fail for
    // want of it instead of for the key.
    const std::string name = std::string(R"({"Name": ")") + key + R"(", "Data": "new"})";
    for (const char* method : {"getConfig", "setConfig", "getLibraryConfig", "setLibraryConfig"}) {
      EXPECT_EQ(outcome(method, name), "error: not allowed") << method << " " << key;
    }
    EXPECT_THROW(call("getConfig", name), comm::permission_denied);
    EXPECT_EQ(stored("user", key), R"("secret")");
    EXPECT_EQ(stored("library", key), R"("secret")");
  }
  // Names that only look alike are ordinary UI names.
  call("setConfig", R"({"Name": "Reg/rsakey", "Data": 1})");
  // The capital R makes this no engine key, so it is stored with the prefix and cannot touch
  // "reg/rsakey".
  EXPECT_EQ(stored("user", "ui/Reg/rsakey"), "1");
}

TEST_F(ConfigMethods, WithoutLibraryOrUserDatabase) {
  // The library goes first, while the user database is still there, so each pair of methods is
  // seen failing for its own store.
  close();
  EXPECT_EQ(outcome("getLibraryConfig", R"({"Name": "a"})"), "error: library not open");
  EXPECT_THROW(call("setLibraryConfig", R"({"Name": "a", "Data": 1})"), comm::handle_error);
  Data::UserDB::release();
  EXPECT_EQ(outcome("getConfig", R"({"Name": "a"})"), "error: db not open");
  EXPECT_EQ(outcome("setConfig", R"({"Name": "a", "Data": 1})"), "error: db not open");
}

TEST_F(ConfigMethods, LogPathNamesTheFileBeingWrittenAcrossTheDailySwitch) {
  app_options.erase(k_file_logger);
  EXPECT_EQ(text(call("logPath", "{}")), "null");

  using namespace std::chrono;
  // Two seconds before midnight: the sink names its first file after this moment.
  auto clock =
      std::make_shared<applog::testing::fake_clock>(sys_days{2026y / 12 / 14} + 23h + 59min + 58s);
  const std::string logs = path("logs");
  std::filesystem::create_directories(logs);
  auto sink = std::make_shared<applog::file_sink>(logs, "tdq", 10, applog::INFO, clock);
  app_options.insert_or_assign(k_file_logger,
                               boost::program_options::variable_value(boost::any(sink), false));
  EXPECT_EQ(text(call("logPath", "{}")), R"("tdq20261214T235958.log")");
  // 23:59:58 and three seconds make 00:00:01 of the next day, so the line written next goes to a
  // file with a new name. The answer is the bare file name, without the folder.
  clock->advance(seconds(3));
  sink->write("- Tue, 15 Dec 2026\n", true, true);
  EXPECT_EQ(text(call("logPath", "{}")), R"("tdq20261215T000001.log")");
  EXPECT_TRUE(std::filesystem::exists(logs + "/tdq20261215T000001.log"));
  // The options outlive this test, so the sink must not stay in them.
  app_options.erase(k_file_logger);
}

TEST_F(ConfigMethods, ARemoteUiGetsNone) {
  const auto parent = std::make_shared<testing::recording_parent>();
  const std::shared_ptr<RemoteUI> remote = RemoteUI::create(parent);
  for (const char* name :
       {"logPath", "getConfig", "setConfig", "getLibraryConfig", "setLibraryConfig"}) {
    // The request is complete for every one of the methods, so the refusal comes from the kind of
    // UI and not from the arguments.
    EXPECT_THROW(config_methods().find(name)(*remote, parse(R"({"Name": "a", "Data": 1})")),
                 comm::method_not_found)
        << name;
  }
}

}  // namespace ui_config_test
}  // namespace Logic
