// Peer monitors of separate processes (TDEngine/testing/peer_monitor_harness.cpp) talking
// through the fake relay (TDEngine/testing/fake_relay.py) with the engine certificates of the
// test PKI.  The harness is found under TD_BINARY_DIR, the fake under TD_SOURCE_DIR.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/logic/reg_test_support.hpp"
#include "TDEngine/testing/event_process.hpp"
#include "dba/test_support.hpp"
#include "json/encode_json.hpp"

namespace Logic {
namespace peer_monitor_relay_test {

using td_testing::event_process;

// Returns the first line without its newline, or an empty string when the file cannot be read.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string encode(const json::value& v) {
  std::string text;
  json::encode_json(text, v);
  return text;
}

// The rows of the Peers table as the sqlite3 tool reads them from a closed user database.
std::string sqlite3_peers(const std::string& file) {
  const std::string command = "sqlite3 '" + file +
                              "' 'SELECT link_hash, peer_state, peer_sn, account_id, link_id "
                              "FROM peers ORDER BY link_hash'";
  // If the tool cannot be started the result stays empty, which then fails the comparison in the
  // test.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Gives each test the engine ids, one account address and helpers to start the relay and the
// harnesses. start_relay has to run before start_engine, because it learns the port that the
// harnesses are given.
class PeerMonitorRelayTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    if (testing::fake_python().empty()) GTEST_SKIP() << "no python3 with pyOpenSSL";
    if (testing::test_pki::folder().empty()) GTEST_SKIP() << "no openssl tool";
    // The order fixes the indexes used by the tests: ids_[0] is engine-a, ids_[1] engine-b and
    // ids_[2] engine-c.
    for (const char* engine : {"engine-a", "engine-b", "engine-c"})
      ids_.push_back(read_file(testing::test_pki::path(std::string(engine) + ".id")));
    // Derived from the same "acc-1" that the tests store as reg/user/AccountId, so the grant at
    // the relay matches the engine's own account.
    account_address_ = Data::User::at_wrapped_sha1_hex("acc-1");
  }

  // The fake relay, with addresses granted to engines (by their index in ids_).
  std::unique_ptr<event_process> start_relay(
      const std::map<std::size_t, std::vector<std::string>>& granted) {
    json::value script = json::value::make_object();
    json::value grants = json::value::make_object();
    for (const auto& [engine, addresses] : granted) {
      json::value list = json::value::make_array();
      for (const std::string& a : addresses) list.push_back(a);
      // Grants are keyed by engine id, not by certificate name; an engine left out of the map gets
      // no entry.
      grants[ids_[engine]] = list;
    }
    script["grants"] = grants;
    auto relay = std::make_unique<event_process>(std::vector<std::string>{
        testing::fake_python(), std::string(TD_SOURCE_DIR) + "/TDEngine/testing/fake_relay.py",
        testing::test_pki::folder(), "server", encode(script)});
    const std::string first = relay->first_line();
    // "PORT 4711" leaves "4711" in port_. Any other first line leaves it empty, which the tests
    // assert against before they start an engine.
    if (first.rfind("PORT ", 0) == 0) port_ = first.substr(5);
    return relay;
  }
  // A harness for engine certificate `engine` in its own home, set up by `commands`.
  std::unique_ptr<event_process> start_engine(const std::string& engine,
                                              const std::vector<std::string>& commands) {
    auto harness = std::make_unique<event_process>(
        std::vector<std::string>{std::string(TD_BINARY_DIR) + "/TDEngine/peer_monitor_harness",
                                 testing::test_pki::folder(), engine, port_, home(engine)});
    for (const std::string& c : commands) harness->send(c);
    // Waits for one answer per command, so the rows and settings are in place before the caller
    // sends "connect". Four commands, as for engine-a in the first test, need four "sql" or
    // "config" events.
    const auto answers = harness->wait(
        [](const json::value& e) {
          return event_process::is(e, "sql") || event_process::is(e, "config");
        },
        commands.size());
    for (const json::value& a : answers) EXPECT_TRUE(a["error"].is_null()) << encode(a);
    return harness;
  }
  std::string home(const std::string& engine) { return path(engine); }

  // Waits for n "handled" events with this name and returns those found; callers check the size,
  // since fewer may come back.
  static std::vector<json::value> handled(const event_process& p, const std::string& name,
                                          std::size_t n) {
    return p.wait(
        [&](const json::value& e) {
          return event_process::is(e, "handled") && e["name"].get_string().view() == name;
        },
        n);
  }

  std::vector<std::string> ids_;
  std::string account_address_;
  std::string port_;
};

TEST_F(PeerMonitorRelayTest, TwoEnginesOfOneAccountConvergeAndAnUngrantedSenderIsRefused) {
  auto relay = start_relay({{0, {account_address_}}, {1, {account_address_}}});
  ASSERT_FALSE(port_.empty());
  const std::string account = R"(config reg/user/AccountId "acc-1")";
  // Builds the insert for one peer row. With account "a1" the row gets account_id 'a1' and link_id
  // 'l-a1'; without an account both are NULL. The link hash is given directly and not computed
  // from them.
  const auto peer = [](const char* hash, int state, int sn, const char* account = nullptr) {
    const std::string a = account ? std::string("'") + account + "'" : "NULL";
    const std::string l = account ? std::string("'l-") + account + "'" : "NULL";
    return "sql INSERT INTO peers(link_hash, peer_state, peer_sn, account_id, link_id) VALUES('" +
           std::string(hash) + "', " + std::to_string(state) + ", " + std::to_string(sn) + ", " +
           a + ", " + l + ")";
  };
  // Both engines hold h1 with different states and serial numbers, while h2 and h3 exist only here
  // and h4 and h5 only at B. The exchange therefore has to settle a conflict and copy rows in both
  // directions.
  auto a = start_engine("engine-a",
                        {account, peer("h1", 3, 3, "a1"), peer("h2", 3, 2), peer("h3", 5, 9)});
  auto b = start_engine("engine-b",
                        {account, peer("h1", 0, 5, "a1"), peer("h4", 3, 4), peer("h5", 3, 6)});
  auto c = start_engine("engine-c", {account});

  // A starts alone: its account sync reaches nobody.
  a->send("connect");
  ASSERT_EQ(a->wait_event("started").size(), 1u);
  // B must not connect until the relay has answered A's sync. Otherwise that sync could reach B as
  // well, and B would handle more than the one message counted at the end.
  relay->wait([&](const json::value& e) {
    return event_process::is(e, "answered") && e["method"].get_string().view() == "notify_once";
  });
  // B's sync reaches A, whose answer reaches B.
  b->send("connect");
  EXPECT_EQ(handled(*a, "peer_message", 1).size(), 1u);
  EXPECT_EQ(handled(*b, "peer_message", 1).size(), 1u);
  // C holds the account but was granted nothing: its sync is refused at the relay.
  c->send("connect");
  const auto refused = relay->wait_event("refused");
  ASSERT_EQ(refused.size(), 1u);
  // The relay reports the sender by engine id, so this shows that the refusal was for C and not
  // for A or B.
  EXPECT_EQ(refused[0]["engine"].get_string().view(), ids_[2]);
  EXPECT_EQ(refused[0]["method"].get_string().view(), "notify_once");
  // An injected event reaches the monitor after everything before it.
  relay->send(R"({"cmd": "inject", "engine": ")" + ids_[0] +
              R"(", "name": "peer_disconnect", "data": {"ids": ["x"]}})");
  EXPECT_EQ(handled(*a, "peer_disconnect", 1).size(), 1u);

  // The engines are ended before the tables are compared, so that sqlite3 reads closed databases
  // with all writes in them.
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
  EXPECT_EQ(c->finish(), 0);
  relay->finish();
  for (const event_process* p : {a.get(), b.get()}) {
    // Asking for 100 events, more than can come, returns all that were seen: A handled B's
    // peer_message and the injected peer_disconnect, B just A's answer.
    EXPECT_EQ(p->wait_event("handled", 100).size(), p == a.get() ? 2u : 1u);
  }
  // The row with the higher peer_sn wins: h1 was 3|3 at A and 0|5 at B, and ends as 0|5 in both.
  // Rows known to one side are copied unchanged. The sqlite3 tool prints NULL as nothing, hence
  // the empty last two columns.
  const std::string converged = "h1|0|5|a1|l-a1\nh2|3|2||\nh3|5|9||\nh4|3|4||\nh5|3|6||\n";
  EXPECT_EQ(sqlite3_peers(home("engine-a") + "/tandorelle.db"), converged);
  EXPECT_EQ(sqlite3_peers(home("engine-b") + "/tandorelle.db"), converged);
}

TEST_F(PeerMonitorRelayTest, ALinkedPeerHearsTheOnlineMessageWhenItComesAndTheEndWhenItGoes) {
  // The address of C's account. A is not granted it; A's peer row names 'acc-2' and so ties A to
  // that account.
  const std::string other = Data::User::at_wrapped_sha1_hex("acc-2");
  auto relay =
      start_relay({{0, {account_address_, Data::User::sha1_hex("a@example.org")}}, {2, {other}}});
  ASSERT_FALSE(port_.empty());
  auto a =
      start_engine("engine-a", {R"(config reg/user/AccountId "acc-1")",
                                R"(config reg/user/Email "a@example.org")",
                                R"(config remote/display_name "Ann")",
                                "sql INSERT INTO peers(peerid, peer_state, peer_sn, account_id, "
                                "link_id) VALUES(1, 0, 1, 'acc-2', 'l2')"});
  auto c = start_engine("engine-c", {R"(config reg/user/AccountId "acc-2")"});

  // A registers its message first; C gets it when C comes online.
  a->send("connect");
  // C may connect only once the relay has answered the registration; earlier, there might be no
  // message yet to deliver to C.
  relay->wait([&](const json::value& e) {
    return event_process::is(e, "answered") && e["method"].get_string().view() == "notify_connect";
  });
  c->send("connect");
  ASSERT_EQ(handled(*c, "peer_connect", 1).size(), 1u);
  const auto online = relay->wait([&](const json::value& e) {
    return event_process::is(e, "delivered") && e["name"].get_string().view() == "peer_connect";
  });
  ASSERT_EQ(online.size(), 1u);
  // The sender is listed by engine id first and account address second; the address made from the
  // e-mail, though granted, is not in the list. Decoding and encoding the expected text gives both
  // sides the same JSON formatting.
  EXPECT_EQ(encode(online[0]["data"]["ids"]),
            encode(json::decode_json(R"([")" + ids_[0] + R"(",")" + account_address_ + R"("])")));
  EXPECT_EQ(online[0]["data"]["message"]["type"].get_string().view(), "online");
  // The caller comes from A's remote/display_name setting, and the link below from the link_id of
  // A's peer row.
  EXPECT_EQ(online[0]["data"]["message"]["caller"].get_string().view(), "Ann");
  EXPECT_EQ(online[0]["data"]["message"]["link"].get_string().view(), "l2");

  // A's end reaches C through the disconnect A registered.
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(handled(*c, "peer_disconnect", 1).size(), 1u);
  EXPECT_EQ(c->finish(), 0);
  relay->finish();
}

}  // namespace peer_monitor_relay_test
}  // namespace Logic
