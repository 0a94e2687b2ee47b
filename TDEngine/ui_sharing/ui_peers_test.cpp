// The peer library methods as the local UI calls them: "peerLibraries" on temp rows written
// through the user database, and the browsing methods through the peer manager to the fake relay
// (TDEngine/testing/fake_relay.py), which stands in for the peer engine.  The peer connection's
// timer is the test's, so the call time-out fires when the test says.
#include "TDEngine/ui_sharing/ui_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace ui_peers_test {

using Logic::testing::parse;
using Logic::testing::test_pki;
using Logic::testing::text;
using Logic::testing::waiting_log;
using namespace std::chrono_literals;

// Built on first use and kept until the program ends, so it outlives the UI of each test that
// refers to it.
Logic::MethodTable& peer_methods() {
  static Logic::MethodTable table(Logic::MethodTable::ui_rows(), {&Logic::register_peer_methods});
  return table;
}

// The peer connection's timer: jobs run only when the test fires them.
class manual_timer {
 public:
  // The returned function keeps a pointer to this timer, so the timer must outlive whatever
  // schedules on it. TearDown stops the peer manager before the fixture's members are destroyed.
  Logic::PeerConnectionSettings::schedule_type schedule() {
    return [this](std::chrono::milliseconds delay, std::function<void()> job) {
      // Jobs are armed on other threads while the test may be waiting in fire().
      std::lock_guard lock(mutex_);
      jobs_.push_back({delay, std::move(job)});
      changed_.notify_all();
      // The function handed back does nothing, so an armed job stays in the list until fire()
      // takes it.
      return std::function<void()>([] {});
    };
  }
  // Runs the first job armed with `delay` once one is armed; false after the guard.
  bool fire(std::chrono::milliseconds delay) {
    // The job is moved out under the lock but run after the lock is released. A job that arms
    // another one would otherwise block on the mutex its own thread holds.
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Matching on the exact delay picks the wanted job out of any others: 60 s finds the call's
      // time-out and leaves jobs with other delays alone.
      const auto armed = [&] {
        return std::find_if(jobs_.begin(), jobs_.end(),
                            [&](const auto& j) { return j.first == delay; }) != jobs_.end();
      };
      // The test may get here before the call has armed its job, so this waits; the limit turns a
      // job that never comes into a failure instead of a hang.
      if (!changed_.wait_for(lock, td_testing::event_process::guard, armed)) return false;
      auto it =
          std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.first == delay; });
      job = std::move(it->second);
      jobs_.erase(it);
    }
    job();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> jobs_;
};

// Gives each test a user database of its own, a captured log and a desktop UI on the peer method
// table. Tests of the listing write rows with online(); tests of the browsing methods call
// start_relay() first, which points the peer manager at the fake relay.
class PeerMethods : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    comm::register_rpc_protocols();
    Logic::testing::start_event_pool();
    users_ = Data::UserDB::create();
    users_->open(path("tandorelle.db"));
    // peerLibraries fetches the database through UserDB::get(), so the one opened here must be
    // installed before any call.
    Data::UserDB::install(users_);
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  void TearDown() override {
    // The manager is stopped first, while the timer, the relay and the database it may still use
    // exist.
    Logic::PeerManager::stop();
    // Clears the settings, so the next test does not inherit the port of a relay that is gone.
    Logic::PeerManager::configure(std::nullopt);
    sink_.reset();
    Data::UserDB::release();
    users_.reset();
    temp_dir_test::TearDown();
  }

  // Skips unless the fakes can run; then the peer manager reaches the fake relay, which answers
  // as `script` says, with engine-a's identity.
  bool start_relay(const std::string& script = "{}") {
    // The text names what is missing, and an empty one means that all is there. It is kept in
    // skipped_ for the skip message.
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty()) {
      skipped_ = missing;
      return false;
    }
    // The relay must be running before its port can be read for the settings below.
    relay_ = std::make_unique<td_testing::fake_relay_process>(
        Logic::testing::fake_python(), td_tree::source_dir(), test_pki::folder(), script);
    // Without a stored identity the peer manager does not run, and calls fail with "connection to
    // peer failed", as the last test shows.
    Logic::testing::store_engine_identity();
    Logic::PeerManagerSettings s;
    s.host = "127.0.0.1";
    s.port = relay_->port();
    s.service_ca_pem = Logic::testing::read_file(test_pki::path("service-ca.pem"));
    // Puts the connection's time-outs in the test's hands, so that no test has to sit out a real
    // minute.
    s.connection.schedule = timer_.schedule();
    Logic::PeerManager::configure(std::move(s));
    return true;
  }

  // Rows as the peer monitor writes them: engines (engine id, peer or 0 for none), then
  // libraries (engine id, handle, data).
  void online(const std::vector<std::pair<std::string, int>>& engines,
              const std::vector<std::tuple<std::string, std::string, std::string>>& libraries) {
    // Both tables are filled in one transaction, so a listing sees the engines and libraries
    // together. Nothing checks that a library's engine is among the engines, which lets a test
    // write a listing without one.
    dba::unique_transaction t(*users_);
    Data::User::PeersEngines e(*users_);
    for (const auto& [engine, peer] : engines) {
      e.engineid.set(engine);
      if (peer)
        e.peerid.set(Data::User::PeerId(peer));
      else
        e.peerid.set_null();
      e.insert();
    }
    Data::User::PeersLibraries l(*users_);
    for (const auto& [engine, handle, data] : libraries) {
      l.engineid.set(engine);
      // The handle is JSON text, so "null" is stored as a JSON null. That is a valid handle and
      // not the same as an SQL NULL in the column.
      l.lib_handle.set(parse(handle));
      l.lib_data.set(parse(data).get_object());
      l.insert();
    }
    t.commit();
  }
  // For rows that online() cannot write, such as those with NULL columns, and for clearing the
  // tables.
  void exec_user(const std::string& sql) {
    dba::unique_transaction t(*users_);
    sqlite::exec(sql, users_->write_db());
    t.commit();
  }

  // Goes through the method table as a UI's call does. A failure comes back as a code and a text
  // in the reply and is not thrown, so tests can compare both.
  Logic::testing::reply call(const std::string& method, const json::value& args) {
    return Logic::testing::call(*ui_, method, args);
  }
  // Encoded by the same function as the handler uses, so the expected value does not depend on the
  // chosen id form.
  static json::value peer_id(int n) { return Data::id_to_json(Data::User::PeerId(n)); }
  // A library id of engine-b's engine.
  json::value library(const json::value& handle) {
    json::value id = json::value::make_array();
    id.push_back(json::value(engine_b_));
    id.push_back(handle);
    return id;
  }

  std::shared_ptr<Data::UserDB> users_;
  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  std::shared_ptr<Logic::LocalUI> ui_ =
      std::make_shared<Logic::testing::table_local_ui>(peer_methods());
  manual_timer timer_;
  std::unique_ptr<td_testing::fake_relay_process> relay_;
  std::string skipped_;
  const std::string engine_b_ = "0123456789abcdef0123456789abcdef01234567";
};

// A macro because GTEST_SKIP returns from the function it stands in: inside start_relay() it would
// leave only the helper, and the test would run on without a relay.
#define START_RELAY(script) \
  if (!start_relay(script)) GTEST_SKIP() << skipped_

// The "Name" members of a listing, sorted (the database's order is not the method's concern).
std::string names(const json::value& listing) {
  // An empty listing gives an empty string, which is what the rows with "" below expect.
  std::vector<std::string> out;
  for (const json::value& element : listing.get_array())
    out.push_back(element["Name"].get_string().str());
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& n : out) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}

TEST_F(PeerMethods, PeerLibrariesSelectsByPeerIdsInEveryForm) {
  // Peer 1 runs e1 (A, B), peer 2 e2 (C), e3 runs without a peer (D); peer 3 is offline and e4's
  // listing outlived its engine.
  online({{"e1", 1}, {"e2", 2}, {"e3", 0}}, {{"e1", "7", R"({"Name": "A", "Size": 3})"},
                                             {"e1", R"("h2")", R"({"Name": "B"})"},
                                             {"e2", R"([1, {"x": 2}])", R"({"Name": "C"})"},
                                             {"e3", "null", R"({"Name": "D"})"},
                                             {"e4", "1", R"({"Name": "E"})"}});
  // One field serves both outcomes: with code 0 it holds the expected names, otherwise a part of
  // the error text. As an example, [null, "r1"] joins D, which has no peer, with A and B of peer
  // 1. E appears nowhere, since its engine has no row.
  struct row {
    const char* args;
    const char* names;  // or the error
    int code = 0;
  } rows[] = {
      {"{}", "A,B,C,D"},
      {R"({"PeerIds": null})", "A,B,C,D"},
      {R"({"PeerIds": []})", ""},
      {R"({"PeerIds": [null]})", "D"},
      {R"({"PeerIds": [null, "r1"]})", "A,B,D"},
      {R"({"PeerIds": [{"r": 2}]})", "C"},
      {R"({"PeerIds": [["r", 2], "r2", {"r": 2}]})", "C"},  // duplicates collapse: checked
      {R"({"PeerIds": ["r1", ["r", 2]]})", "A,B,C"},
      {R"({"PeerIds": ["r3", "r9"]})", ""},  // two ids: no check
      {R"({"PeerIds": ["r3", "r2"]})", "C"},
      {R"({"PeerIds": ["r3"]})", "peer not online", 9},
      {R"({"PeerIds": [null, {"r": 3}]})", "peer not online", 9},
      {R"({"PeerIds": 5})", "json::bad_get: expected array but found integer", 5},
      {R"({"PeerIds": ["x1"]})", "invalid id", 5},
      {R"({"PeerIds": ["r1x"]})", "boost::exception", 7},  // the number's own conversion error
      {R"({"PeerIds": [true]})", "invalid id", 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    const auto reply = call("peerLibraries", parse(r.args));
    EXPECT_EQ(reply.code, r.code) << reply.error;
    if (r.code == 0) {
      EXPECT_EQ(names(reply.value), r.names);
    } else {
      // A substring is enough, because the reply's text may carry more than the message itself.
      EXPECT_NE(reply.error.find(r.names), std::string::npos) << reply.error;
    }
  }
  // The start line is written before the arguments are read, so failed calls count too. The end
  // line is missing for the six rows that have an error code, which leaves 10 of 16.
  EXPECT_EQ(log_->count("Start UI::peerLibraries()"), std::size(rows));
  EXPECT_EQ(log_->count("End UI::peerLibraries()"), std::size(rows) - 6);
}

TEST_F(PeerMethods, AListedLibraryKeepsItsDataAndGetsPeerIdAndLibraryId) {
  // The first library announces a PeerId and a LibraryId of its own. The handler must replace
  // both, or a peer could pass its library off as another's. Size stands for data that has to come
  // through as it is.
  online({{"e1", 1}, {"e3", 0}},
         {{"e1", R"({"k": [1]})", R"({"Name": "A", "Size": 3, "PeerId": "old", "LibraryId": 0})"},
          {"e3", "null", R"({"Name": "D"})"}});
  const auto reply = call("peerLibraries", parse(R"({"PeerIds": ["r1", null]})"));
  ASSERT_EQ(reply.code, 0) << reply.error;
  json::value a = parse(R"({"Name": "A", "Size": 3, "LibraryId": ["e1", {"k": [1]}]})");
  a["PeerId"] = peer_id(1);
  const json::value d = parse(R"({"Name": "D", "PeerId": null, "LibraryId": ["e3", null]})");
  const json::array_type& listed = reply.value.get_array();
  ASSERT_EQ(listed.size(), 2u);
  // The two entries may come in either order, so both are accepted.
  EXPECT_TRUE((listed[0] == a && listed[1] == d) || (listed[0] == d && listed[1] == a))
      << text(reply.value);
}

TEST_F(PeerMethods, ANullColumnFailsTheWholeListing) {
  // Each string is the value list of one row of engine e1: first a NULL handle, then NULL data.
  for (const char* columns : {"'e1', NULL, '{\"Name\": \"N\"}'", "'e1', '5', NULL"}) {
    SCOPED_TRACE(columns);
    // Both rounds share one database, so the rows of the round before are removed first.
    exec_user("DELETE FROM temp.peer_engines; DELETE FROM temp.peer_libraries;");
    online({{"e1", 1}, {"e2", 2}}, {{"e2", "1", R"({"Name": "C"})"}});
    exec_user(std::string("INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) "
                          "VALUES (") +
              columns + ");");
    const auto reply = call("peerLibraries", parse("{}"));
    EXPECT_EQ(reply.code, 5);
    EXPECT_NE(reply.error.find("attempt to get NULL value"), std::string::npos) << reply.error;
    // The broken row belongs to peer 1. Asking for peer 2 alone does not select it, so the listing
    // works again: a NULL hurts only the calls that read its row.
    EXPECT_EQ(names(call("peerLibraries", parse(R"({"PeerIds": ["r2"]})")).value), "C");
  }
}

TEST_F(PeerMethods, TheAdMethodsAreNotImplemented) {
  // The three names must give the same error, so a UI can tell a method that is known but not
  // implemented, code 6, from other failures.
  for (const char* name : {"getZoneAds", "getAd", "getSSL"}) {
    const auto reply = call(name, parse("{}"));
    EXPECT_EQ(reply.code, 6) << name;
    EXPECT_NE(reply.error.find("not implemented"), std::string::npos) << reply.error;
  }
  EXPECT_EQ(log_->count("call error: [runtime_error] not implemented"), 3u);
  EXPECT_THROW(Logic::throw_not_implemented(), std::runtime_error);
}

TEST_F(PeerMethods, ARemoteUiGetsNone) {
  // The methods are bound for the desktop UI, so a remote one is refused with code 2 before any
  // handler runs. No relay is needed for that.
  const auto remote = Logic::RemoteUI::create(std::make_shared<Logic::testing::recording_parent>());
  for (const char* name : {"peerLibraries", "peerAlbums", "peerGetPhoto", "getZoneAds"}) {
    EXPECT_EQ(Logic::testing::call(*remote, name, parse("{}")).code, 2) << name;
  }
}

TEST_F(PeerMethods, EveryBrowsingMethodPassesTheHandleAloneAndReturnsTheReply) {
  START_RELAY("{}");  // the stand-in engine echoes every call's arguments
  // The pairs are written out again instead of being taken from the handler's table, so a wrong or
  // swapped name there is caught here.
  const std::pair<const char*, const char*> methods[] = {
      {"peerAlbumTypes", "albumTypes"},
      {"peerAlbums", "albums"},
      {"peerPhotos", "photos"},
      {"peerFaces", "faces"},
      {"peerPeople", "people"},
      {"peerGetThumbnail", "getThumbnail"},
      {"peerGetPhoto", "getPhoto"},
      {"peerArrayOpen", "arrayOpen"},
      {"peerArrayClose", "arrayClose"},
      {"peerArraySlice", "arraySlice"},
      {"peerArrayCompare", "arrayCompare"},
  };
  json::value args = parse(R"({"Other": [1, {"a": null}], "Level": 2})");
  // The handle is itself an object with a nested array, to show that it is passed on as it is,
  // whatever its type.
  args["LibraryId"] = library(parse(R"({"handle": ["x", 1]})"));
  // A copy from before the calls, compared at the end to show that replacing LibraryId did not
  // reach the caller's value.
  const json::value sent = args;
  json::value expected = args;
  expected["LibraryId"] = parse(R"({"handle": ["x", 1]})");
  for (const auto& [name, remote] : methods) {
    SCOPED_TRACE(name);
    const auto reply = call(name, args);
    ASSERT_EQ(reply.code, 0) << reply.error;
    // As the engine echoes what it got, this checks both directions at once: LibraryId arrives as
    // the bare handle, Other and Level arrive untouched, and the reply comes back unwrapped.
    EXPECT_EQ(reply.value, expected);
    EXPECT_EQ(log_->count(std::string("Start/End UI::") + name + "()"), 1u);
  }
  EXPECT_EQ(args, sent);             // the UI's arguments are not changed
  // Waiting for the last method means that the earlier ones are in the list by the time it is read
  // below.
  relay_->calls("arrayCompare", 1);  // the relay reports its calls in order
  const auto calls = relay_->calls();
  std::vector<std::string> remote_calls;
  for (const json::value& c : calls) {
    const std::string method = c["method"].get_string().str();
    // The relay also records the connecting itself, which is not one of the forwarded calls.
    if (method == "connect") continue;
    remote_calls.push_back(method);
    EXPECT_EQ(c["args"], expected) << method;
  }
  std::vector<std::string> wanted;
  for (const auto& m : methods) wanted.push_back(m.second);
  // The order is compared as well as the names, so a call that was sent twice or to the wrong
  // method fails the test.
  EXPECT_EQ(remote_calls, wanted);
  EXPECT_EQ(log_->count("Start UI::peerCall()"), std::size(methods));
  EXPECT_EQ(log_->count("End UI::peerCall()"), std::size(methods));
}

TEST_F(PeerMethods, AMalformedLibraryIdFailsBeforeAnyConnection) {
  // A null library_id leaves the member out altogether, which the handler sees as a JSON null. The
  // other rows have a wrong type, a wrong length or a first element that is no string.
  struct row {
    const char* library_id;
    const char* error;
  } rows[] = {
      {nullptr, "json::bad_get: expected array but found null"},
      {R"("0123")", "json::bad_get: expected array but found string"},
      {R"(["0123"])", "invalid library id"},
      {R"(["0123", 1, 2])", "invalid library id"},
      {"[]", "invalid library id"},
      {R"([5, 1])", "json::bad_get: expected string but found integer"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.library_id ? r.library_id : "absent");
    json::value args = json::value::make_object();
    if (r.library_id) args["LibraryId"] = parse(r.library_id);
    const auto reply = call("peerAlbums", args);
    EXPECT_EQ(reply.code, 5);
    EXPECT_NE(reply.error.find(r.error), std::string::npos) << reply.error;
  }
  // Shows that the id is checked before the peer manager is asked. This is also why the test runs
  // without a relay.
  EXPECT_EQ(log_->count("starting new connection"), 0u);
}

TEST_F(PeerMethods, PeerErrorsKeepTheirKinds) {
  // Three methods answer with an error of a kind of their own. For "people" the relay ends the
  // session instead of answering, so that error is raised on this side.
  START_RELAY(R"({"methods": {
      "albums": {"code": 9, "error": "album not found"},
      "photos": {"code": 3, "error": "access denied"},
      "faces": {"code": 13, "error": "bad data"},
      "people": {"close": true}}})");
  // The peerPeople row stands last because it ends the session that the other rows use.
  struct row {
    const char* method;
    int code;
    const char* error;
  } rows[] = {
      {"peerAlbums", 9, "album not found"},
      {"peerPhotos", 3, "access denied"},
      {"peerFaces", 13, "bad data"},
      {"peerPeople", 10, "connection shutdown"},  // the session ended under the call
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method);
    json::value args = json::value::make_object();
    args["LibraryId"] = library(json::value(1));
    const auto reply = call(r.method, args);
    EXPECT_EQ(reply.code, r.code);
    // Compared in full: the peer's text must arrive with nothing added to it.
    EXPECT_EQ(reply.error, r.error);
  }
}

TEST_F(PeerMethods, NoReplyWithinSixtySecondsTimesOut) {
  START_RELAY(R"({"methods": {"getPhoto": {"silence": true}}})");
  json::value args = json::value::make_object();
  args["LibraryId"] = library(json::value("lib"));
  // The call blocks until it is answered, so it runs on a second thread while this one fires the
  // timer.
  auto pending = std::async(std::launch::async, [&] { return call("peerGetPhoto", args); });
  // 60 s is the value of peer_call_timeout; if that constant changes, no job with this delay is
  // armed and the test fails here.
  ASSERT_TRUE(timer_.fire(60s));
  // Returns soon after the job has run, since the time-out answers the waiting call.
  const auto reply = pending.get();
  EXPECT_EQ(reply.code, 11);
  EXPECT_EQ(reply.error, "call timed out");
}

TEST_F(PeerMethods, WithoutAConnectionToThePeer) {
  // No certificate: the peer manager is not running.
  json::value args = json::value::make_object();
  args["LibraryId"] = library(json::value(1));
  // With no identity stored and no settings made, the manager has no connection to give, and
  // peerCall reports that itself before anything is sent.
  auto reply = call("peerAlbums", args);
  EXPECT_EQ(reply.code, 10);
  EXPECT_EQ(reply.error, "connection to peer failed");
  // Stopped so that the second part begins afresh with the relay's settings and an identity. The
  // first part needs no relay, so it has run even where the fakes are missing and the test is
  // skipped from here.
  Logic::PeerManager::stop();

  // The relay refuses the engine's session.
  START_RELAY(R"({"connect": {"*": [{"code": 3, "error": "engine not online"}]}})");
  // This time the manager runs, but no session comes up. The caller sees the same code and text as
  // before, not the relay's "engine not online".
  reply = call("peerAlbums", args);
  EXPECT_EQ(reply.code, 10);
  EXPECT_EQ(reply.error, "connection to peer failed");
  // The refused session must also mean that the method call was never sent.
  EXPECT_EQ(relay_->calls("albums").size(), 0u);
}

}  // namespace ui_peers_test
