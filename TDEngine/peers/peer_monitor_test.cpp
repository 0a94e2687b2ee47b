/*
 * Runs a PeerMonitor inside the test process against a user database and a relay that records the
 * calls made to it. Each test fills the peer rows and settings, then hands the monitor a
 * notification, a commit or a direct call, and compares the recorded calls, the log and the rows
 * that result. Taking the calls or the log also empties them, so every check covers only what
 * happened since the one before. Work the monitor puts off lands in a manual scheduler, where it
 * waits until the test moves the time forward; the tests of delays, library changes and automatic
 * acceptance rest on this.
 */
#include "TDEngine/peers/peer_monitor.hpp"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include "TDEngine/app/command_line.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace {

using Data::User::PeerId;
using Data::User::Peers;
using namespace peer_monitor_fixture;

TEST_F(PeerMonitorTest, NotificationsReachTheirHandlersAndBadOnesAreLogged) {
  me();
  const std::string mine = Data::User::at_wrapped_sha1_hex("acc-me");
  // One notification and the log text it must cause. A null log means that neither a warning nor
  // an error may appear, as for the unknown name "peer_shout", which is passed over.
  struct Case {
    const char* name;
    std::string data;
    const char* log;
  } cases[] = {
      // Both tables hand "online" to its handler, which refuses an unproven sender.
      {"peer_connect", R"({"ids":["e1"],"message":{"type":"online"}})",
       "WARNING: PeerMonitor: invalid account id"},
      {"peer_message", R"({"ids":["e1"],"message":{"type":"online"}})",
       "WARNING: PeerMonitor: invalid account id"},
      {"peer_connect", R"({"ids":["e1"],"message":{"type":"library"}})",
       "WARNING: PeerMonitor: invalid connect: library"},
      {"peer_message", R"({"ids":["e1"],"message":{"type":"Online"}})",
       "WARNING: PeerMonitor: invalid message: Online"},
      {"peer_shout", R"({"ids":["e1"]})", nullptr},
      {"peer_message", R"("text")", "WARNING: invalid notification data: peer_message"},
      {"peer_message", R"({"ids":["e1"]})", "ERROR: PeerMonitor: exception: "},
      {"peer_connect", R"({"ids":"e1","message":{}})", "ERROR: PeerMonitor: exception: "},
  };
  // Three outcomes are told apart: a message type without a handler is a warning that names the
  // type, data that is not an object is a warning that names the notification, and members that
  // are missing or of the wrong kind raise an exception that is caught and logged. Types are
  // compared with their case, so "Online" is not "online".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    notify(c.name, c.data);
    const std::string log = take_log();
    if (c.log) {
      EXPECT_TRUE(contains(log, c.log)) << log;
    } else {
      EXPECT_FALSE(contains(log, "WARNING") || contains(log, "ERROR")) << log;
    }
  }
  // The next notification after an error is still handled.
  notify(
      "peer_message",
      R"({"ids":["e1",")" + mine +
          R"("],"message":{"type":"account_update","sync":true,"peers":[{"hash":"h","state":3,"sn":2}]}})");
  // A row reads: id, state, serial, hash, account, link, email, invitation text.
  EXPECT_EQ(peers(), std::vector<std::string>{"1 3 2 h NULL NULL NULL NULL"});
  // The message has sync set, so the merge is followed by one answer to the sender.
  EXPECT_EQ(take_calls().size(), 1u);
}

// The relay's calls are interruption points: a notification handled while the relay's pool
// stops meets boost::thread_interrupted, which ends the job (its worker logs that at INFO) and is
// no error.  Any other exception of unknown type still is one.
TEST_F(PeerMonitorTest, AnInterruptionEndsTheNotificationQuietlyAnUnknownExceptionIsAnError) {
  me();
  struct ThrowingRelay : PeerRelay {
    // Counts before it throws, so the tally shows that the exception came out of the relay call
    // and not from an earlier step.
    void call(const std::string&, const json::value&) override {
      ++calls;
      raise();
    }
    std::function<void()> raise;
    int calls = 0;
  };
  const auto relay = std::make_shared<ThrowingRelay>();
  // A second monitor on the fixture's database; the throwing relay belongs to it alone.
  const auto monitor = PeerMonitor::create(relay, db_, recording_options());
  const std::string mine = Data::User::at_wrapped_sha1_hex("acc-me");
  // The account's own engine asks for the peer list, which is answered through the relay.
  const json::value sync = json::decode_json(
      R"({"ids":["e1",")" + mine +
      R"("],"message":{"type":"account_update","sync":true,"peers":[{"hash":"h","state":3,"sn":2}]}})");

  relay->raise = [] { throw boost::thread_interrupted(); };
  // The interruption has to leave notification itself. If it were swallowed there, the worker that
  // runs the job would not learn that it should stop.
  EXPECT_THROW(PeerMonitor::notification(monitor, "peer_message", sync), boost::thread_interrupted);
  EXPECT_EQ(relay->calls, 1);
  std::string log = take_log();
  EXPECT_FALSE(contains(log, "ERROR") || contains(log, "WARNING")) << log;

  // An int is not derived from std::exception, so it has no text to log and is reported as
  // unknown.
  relay->raise = [] { throw 42; };
  EXPECT_NO_THROW(PeerMonitor::notification(monitor, "peer_message", sync));
  // The second call shows two things: the monitor still works after the interruption, and a sync
  // is answered even when its one row, merged the first time, brings nothing new.
  EXPECT_EQ(relay->calls, 2);
  log = take_log();
  EXPECT_TRUE(contains(log, "ERROR: PeerMonitor: exception: unknown")) << log;
}

TEST_F(PeerMonitorTest, MessagesBreakingTheLimitsChangeNothing) {
  me();
  // The update used below would move this row from serial 5 to 9 and into state 5, so a message
  // taken by mistake would show in the dump.
  put({1, 0, "a1", "l1", "h1", {}, {}, 5});
  const std::string mine = Data::User::at_wrapped_sha1_hex("acc-me");
  const std::string before = dump();
  // Completes an otherwise valid account update with the one member under test, so a rejection can
  // only be due to that member.
  const auto update_with = [&](const std::string& member) {
    return json::decode_json(
        R"({"ids":["e1",")" + mine +
        R"("],"message":{"type":"account_update","peers":[{"hash":"h1","state":5,"sn":9}],)" +
        member + "}}");
  };
  // One byte over the limit. The limit counts the decoded bytes and not the longer base64 text, as
  // the photo of exactly the limit further down shows.
  const std::string too_big(PeerMonitor::max_photo_bytes + 1, 'x');
  // Serial numbers that are too large, negative, fractional or given as text, and a photo that is
  // too big. Each message must be refused as a whole, before its valid peers entry is merged.
  std::vector<json::value> messages = {
      update_with(R"("profile_sn":4611686018427387904)"),
      update_with(R"("profile_sn":-1)"),
      update_with(R"("profile_sn":1.5)"),
      update_with(R"("caller_sn":"7")"),
      update_with(R"("photo":")" +
                  json::detail::base64_encode(stdx::binary(too_big.data(), too_big.size())).str() +
                  "\""),
  };
  // The same photo as a binary value instead of base64 text, since the size limit has to hold for
  // both forms.
  json::value binary_photo = update_with(R"("profile_sn":1)");
  binary_photo["message"]["photo"] = stdx::binary(too_big.data(), too_big.size());
  messages.push_back(binary_photo);
  for (const auto& m : messages) {
    PeerMonitor::notification(monitor_, "peer_message", m);
    EXPECT_TRUE(contains(take_log(), "ERROR: PeerMonitor: exception: "));
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(take_calls().empty());
  }
  // At the limits the message is taken.
  json::value fits = update_with(R"("profile_sn":null)");
  const std::string largest(PeerMonitor::max_photo_bytes, 'x');
  fits["message"]["photo"] =
      json::detail::base64_encode(stdx::binary(largest.data(), largest.size()));
  PeerMonitor::notification(monitor_, "peer_message", fits);
  // The row took the new state and serial. State 5 also clears the account and link ids.
  EXPECT_EQ(peers(), std::vector<std::string>{"1 5 9 h1 NULL NULL NULL NULL"});
}

TEST_F(PeerMonitorTest, PresenceFollowsThePeerTable) {
  me();
  config("remote/display_sn", 3);
  // Two linked peers, of which only the first has a name and a profile serial, and one invitation
  // that is known by its email address alone.
  put({1, 0, "a1", "l1", {}, {}, "Ann", 0, 8});
  put({2, 0, "a2", "l2"});
  put({3, 1, {}, "l3", {}, "friend@example.org", {}, 0, {}, "hello"});
  put({4, 0, {}, "l4"});  // linked without account: never announced
  // The expected addresses are computed by openssl, independently of the code under test. An
  // account is wrapped in @ signs before it is hashed, and an email address is hashed as it is.
  const std::string mine = openssl_sha1("@acc-me@");
  const std::string a1 = openssl_sha1("@a1@"), a2 = openssl_sha1("@a2@");
  const std::string e3 = openssl_sha1("friend@example.org");
  monitor_->refresh_presence();
  // The order is fixed: first the disconnect message for the linked peers, then their online
  // messages, then the invitations. Online messages go out from the account address only. An
  // invitation also carries the email address, since the invited person does not know the account
  // yet.
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{
                "notify_disconnect {\"from\":[\"" + mine + "\"],\"ids\":[\"" + a1 + "\",\"" + a2 +
                    "\"],\"message\":null}",
                "notify_connect {\"from\":[\"" + mine +
                    "\"],\"include_online\":true,\"message_map\":{\"" + a1 +
                    "\":{\"account\":\"acc-me\",\"callee\":\"Ann\",\"callee_sn\":8,\"caller\":"
                    "\"Me\",\"caller_sn\":3,\"link\":\"l1\",\"type\":\"online\"},\"" +
                    a2 +
                    "\":{\"account\":\"acc-me\",\"callee\":null,\"callee_sn\":null,\"caller\":"
                    "\"Me\",\"caller_sn\":3,\"link\":\"l2\",\"type\":\"online\"}}}",
                "notify_connect {\"from\":[\"" + mine + "\",\"" + openssl_sha1("me@example.org") +
                    "\"],\"include_online\":true,\"message_map\":{\"" + e3 +
                    "\":{\"account\":\"acc-me\",\"caller\":\"Me\",\"email\":\"me@example.org\","
                    "\"link\":\"l3\",\"message\":\"hello\",\"type\":\"invite\"}}}",
            }));
  // The monitor remembers what it has registered, so a refresh with an unchanged table sends
  // nothing.
  monitor_->refresh_presence();
  EXPECT_TRUE(take_calls().empty());

  // put rewrites the whole row: peer 2 is now in state 5 without an account. The address to cancel
  // can therefore only come from what the monitor remembered.
  put({2, 5});
  monitor_->refresh_presence();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"notify_cancel {\"ids\":[\"" + a2 +
                                                   "\"],\"send_disconnect\":true}"});

  // The invitation turns into a link, so the address changes from the email hash to the account
  // hash. The old one is cancelled before the new one is registered.
  put({3, 0, "a3", "l3"});
  monitor_->refresh_presence();
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "notify_cancel {\"ids\":[\"" + e3 + "\"],\"send_disconnect\":true}");
  EXPECT_TRUE(contains(calls[1], "notify_disconnect {\"from\":[\"" + mine + "\"],\"ids\":[\"" +
                                     openssl_sha1("@a3@") + "\"]"));
  EXPECT_TRUE(contains(calls[2], "\"link\":\"l3\",\"type\":\"online\""));

  // After a relay shutdown everything is registered again; send_online repeats the linked.
  monitor_->connection_shutdown();
  monitor_->refresh_presence();
  // Two calls and not three: peers 1 and 3 are linked and share one disconnect and one connect,
  // and no invitation is left.
  EXPECT_EQ(take_calls().size(), 2u);
  config("remote/display_sn", 4);
  // Sends the online messages again although the table is unchanged, so that peers learn the new
  // serial 4. The disconnect registration is not repeated.
  monitor_->send_online();
  calls = take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(contains(calls[0], "notify_connect {\"from\":[\"" + mine + "\"]"));
  EXPECT_TRUE(contains(calls[0], "\"caller_sn\":4"));
}

TEST_F(PeerMonitorTest, WithoutOwnAddressesOnlyWithdrawals) {
  me();
  put({1, 0, "a1", "l1"});
  monitor_->refresh_presence();
  take_calls();
  // From here on the monitor lacks one of its own addresses. Peer 1 has to be withdrawn and peer 2
  // would have to be announced, but only the first is possible.
  config("reg/user/Email", json::value());
  put({1, 5});
  put({2, 0, "a2", "l2"});
  monitor_->refresh_presence();
  // A withdrawal names only the other side's address, so it goes out without the monitor's own.
  // Nothing is sent for peer 2.
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{"notify_cancel {\"ids\":[\"" + openssl_sha1("@a1@") +
                                     "\"],\"send_disconnect\":true}"});
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMontior: account id or email missing"));
  monitor_->send_online();
  EXPECT_TRUE(take_calls().empty());
  // A gone relay: nothing sent, nothing remembered.
  me();
  // The monitor does not keep the relay alive, so dropping the fixture's pointer is enough to make
  // it disappear. The refresh only has to return normally.
  relay_.reset();
  monitor_->refresh_presence();
  relay_ = std::make_shared<RecordingRelay>();
}

TEST_F(PeerMonitorTest, AccountUpdatesMergeBySerialNumber) {
  me();
  const std::string mine = Data::User::at_wrapped_sha1_hex("acc-me");
  // Local rows: both link columns; no link id; newer locally; equal; unknown state.
  put({1, 1, "a1", "l1", "h1", "x@y", {}, 5, {}, "msg"});
  put({2, 1, "a2", {}, "h2", {}, {}, 5});
  put({3, 0, "a3", "l3", "h3", {}, {}, 9});
  put({4, 0, "a4", "l4", "h4", {}, {}, 7});
  put({5, 0, "a5", "l5", "h5", {}, {}, 1});
  put({6, 3, "a6", "l6", "h6", {}, "Six", 2});
  put({7, 2, {}, {}, "h7", {}, {}, 3});  // REQUEST: not answered in a sync
  notify("peer_message",
         R"({"ids":["e1",")" + mine +
             R"("],"message":{"type":"account_update","sync":true,"profile_sn":4,"peers":[
      {"hash":"h1","state":0,"sn":7},{"hash":"h2","state":0,"sn":7},{"hash":"h3","state":0,"sn":7},
      {"hash":"h4","state":3,"sn":7},{"hash":"h5","state":1,"sn":8},{"hash":"h6","state":5,"sn":3},
      {"hash":"n0","state":0,"sn":2},{"hash":"n3","state":3,"sn":2},{"hash":"n5","state":5,"sn":9},
      {"hash":"n5b","state":5,"sn":10},{"hash":"n1","state":1,"sn":50},{"hash":"n4","state":4},
      {"hash":"","state":0,"sn":1},{"state":0,"sn":1}]}})");
  // The higher serial wins. h1 (5 against 7) is taken and its invitation fields are cleared; h2
  // has no link id, so state 0 becomes 4; h3 (9) is newer here and h4 (7) is equal, so both stay;
  // h5 offers state 1, which is not accepted; h6 is emptied by state 5.
  EXPECT_EQ(peers(), (std::vector<std::string>{
                         "1 0 7 h1 a1 l1 NULL NULL", "10 5 10 n5b NULL NULL NULL NULL",
                         "2 4 7 h2 a2 NULL NULL NULL", "3 0 9 h3 a3 l3 NULL NULL",
                         "4 0 7 h4 a4 l4 NULL NULL", "5 0 1 h5 a5 l5 NULL NULL",
                         "6 5 3 h6 NULL NULL NULL NULL", "7 2 3 h7 NULL NULL NULL NULL",
                         "8 4 2 n0 NULL NULL NULL NULL", "9 3 2 n3 NULL NULL NULL NULL"}));
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The sender's profile serial is 4 and there is none here, so the profile is asked for first.
  EXPECT_EQ(calls[0],
            "notify_once "
            "{\"ids\":[\"e1\"],\"message\":{\"account\":\"acc-me\",\"type\":\"profile_request\"}}");
  // The answer holds only h3, the one entry where the local serial 9 beats the offered 7. It has
  // no sync member, so it does not call for an answer in turn.
  EXPECT_EQ(calls[1], "notify_once {\"from\":[\"" + mine +
                          "\"],\"ids\":[\"e1\"],\"message\":{\"peers\":[{\"hash\":\"h3\",\"sn\":9,"
                          "\"state\":0}],\"profile_sn\":null,\"type\":\"account_update\"}}");

  // Replayed: nothing changes; the answer still lists the newer local entry.
  const std::string before = dump();
  notify(
      "peer_message",
      R"({"ids":["e1",")" + mine +
          R"("],"message":{"type":"account_update","peers":[{"hash":"h1","state":0,"sn":7},{"hash":"n0","state":0,"sn":2}]}})");
  EXPECT_EQ(dump(), before);
  // The serials are equal on both sides and the message does not ask for a sync, so nothing is
  // sent.
  EXPECT_TRUE(take_calls().empty());

  // A sync with no peers only checks the profile; another account is refused.
  config("remote/display_sn", 4);
  // Taken after the setting is changed and compared again at the end, so it covers all the refused
  // messages in between.
  const std::string profile_set = dump();
  notify("peer_message",
         R"({"ids":["e1",")" + mine +
             R"("],"message":{"type":"account_update","sync":true,"profile_sn":4,"peers":[]}})");
  // Serial 4 equals the local one, so no profile is requested, and the empty list gets no answer
  // although there are rows here.
  EXPECT_TRUE(take_calls().empty());
  notify(
      "peer_message",
      R"({"ids":["e1",")" + Data::User::at_wrapped_sha1_hex("other") +
          R"("],"message":{"type":"account_update","peers":[{"hash":"h1","state":5,"sn":99}]}})");
  // An update is taken only from the monitor's own account. Serial 99 would beat every local one,
  // so the sender check alone keeps h1 unchanged.
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: invalid account id (not my account)"));
  notify(
      "peer_message",
      R"({"ids":[7,")" + mine +
          R"("],"message":{"type":"account_update","peers":[{"hash":"h1","state":5,"sn":99}]}})");
  // The first id has to be text; here it is the number 7.
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: invalid engine id"));
  // A broken element rolls the whole merge back.
  notify(
      "peer_message",
      R"({"ids":["e1",")" + mine +
          R"("],"message":{"type":"account_update","peers":[{"hash":"h1","state":5,"sn":99},3]}})");
  EXPECT_TRUE(contains(take_log(), "ERROR: PeerMonitor: exception: "));
  // The valid first element with serial 99 leaves no trace, as all elements are merged in one
  // transaction and the 3 after it makes that fail.
  EXPECT_EQ(dump(), profile_set);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(PeerMonitorTest, SyncAndUpdateSendTheAccountsPeers) {
  const std::string mine = Data::User::at_wrapped_sha1_hex("acc-me");
  // No account is set yet, so there is no address to send to. The exact list of calls checked
  // after the next sync shows that this one sent nothing.
  monitor_->sync_account();
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: my account id unknown"));
  me();
  // The account's address is both sender and receiver, which reaches its other engines. An empty
  // peer list is sent too, since the sync also asks the others for theirs.
  monitor_->sync_account();
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{"notify_once {\"from\":[\"" + mine + "\"],\"ids\":[\"" + mine +
                                     "\"],\"message\":{\"peers\":[],\"profile_sn\":null,\"sync\":"
                                     "true,\"type\":\"account_update\"}}"});
  put({1, 0, "a1", "l1", "h1", {}, {}, 4});
  put({2, 2, {}, {}, "h2", {}, {}, 5});
  // No row has this id, so the list would be empty and no message is sent.
  monitor_->update_peers({PeerId(9)});
  EXPECT_TRUE(take_calls().empty());
  monitor_->update_peers({PeerId(1), PeerId(2)});
  // Unlike the answer to a sync, an update names a row in state 2 when its id is asked for. It
  // carries no sync member, so the receivers do not answer.
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{
                "notify_once {\"from\":[\"" + mine + "\"],\"ids\":[\"" + mine +
                "\"],\"message\":{\"peers\":[{\"hash\":\"h1\",\"sn\":4,\"state\":0},{\"hash\":"
                "\"h2\",\"sn\":5,\"state\":2}],\"profile_sn\":null,\"type\":\"account_update\"}}"});
}

TEST_F(PeerMonitorTest, DisconnectForgetsTheEnginesListings) {
  {
    // The block ends the writing transaction before the notifications start their own.
    dba::unique_transaction t(db_);
    for (const char* engine : {"e1", "e2"}) {
      Data::User::PeersEngines engines(db_);
      engines.engineid.set(engine);
      engines.insert();
      Data::User::PeersLibraries libraries(db_);
      libraries.engineid.set(engine);
      libraries.lib_handle.set(1);
      libraries.insert();
    }
    t.commit();
  }
  // An empty list is accepted and removes nothing.
  notify("peer_disconnect", R"({"ids":[]})");
  // The unknown "x" does not keep "e1" from being removed. The rows of "e2" must stay in both
  // tables.
  notify("peer_disconnect", R"({"ids":["e1","x"]})");
  dba::shared_transaction t(db_);
  Data::User::PeersLibraries libraries(db_);
  ASSERT_EQ(libraries.select(), 1u);
  EXPECT_EQ(libraries.engineid.get(), "e2");
  Data::User::PeersEngines engines(db_);
  ASSERT_EQ(engines.select(), 1u);
  EXPECT_EQ(engines.engineid.get(), "e2");
}

TEST_F(PeerMonitorTest, PeerTableCommitsRefreshThePresenceOnce) {
  me();
  ManualScheduler strand;
  // Replaces the fixture's monitor with one whose delayed jobs go to the scheduler of this test.
  monitor_ = PeerMonitor::create(relay_, db_, strand.options(false));
  monitor_->start();
  take_calls();  // the first refresh and the account sync
  put({1, 0, "a1", "l1"});
  // The commit only queues the refresh and does not call the relay itself, so the thread that
  // commits is not held up by it.
  ASSERT_EQ(strand.jobs.size(), 1u);
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(strand.run_due({}), 1u);
  EXPECT_EQ(take_calls().size(), 2u);  // notify_disconnect, notify_connect

  {
    // A commit that changes only the profile table is not a change of the peers and must queue
    // nothing. Otherwise each stored profile would cause a needless refresh.
    dba::unique_transaction t(db_);
    Data::User::PeersProfile profile(db_);
    profile.peerid.set(PeerId(1));
    profile.profile_sn.set(1);
    profile.profile_sig.set(json::value("sig"));
    profile.insert();
    t.commit();
  }
  EXPECT_TRUE(strand.jobs.empty());

  // A gone monitor drops its hook at the next commit; nothing runs.
  monitor_.reset();
  // The database outlives the monitor, so the hook is still called here. It must notice that its
  // monitor is gone.
  put({2, 0, "a2", "l2"});
  EXPECT_TRUE(strand.jobs.empty());
}

TEST_F(PeerMonitorTest, InvitationsAreAcceptedAfterOneMinuteWhenAsked) {
  me();
  put({1, 2, "a1", "l1", {}, "x@y", {}, 4, {}, "hi"});
  put({2, 2, "a2", "l2", {}, "z@y", {}, 4});
  ManualScheduler strand;
  monitor_ = PeerMonitor::create(relay_, db_, strand.options(true));
  monitor_->start();
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: auto-accept-invite is on"));
  // Rows in state 2 are invitations received, which are not announced, so no notify_connect comes
  // first.
  EXPECT_TRUE(take_calls().front().starts_with("notify_once"));  // only the account sync
  // One job serves both invitations.
  ASSERT_EQ(strand.jobs.size(), 1u);
  EXPECT_EQ(strand.jobs[0].delay, std::chrono::minutes(1));
  strand.run_due(std::chrono::seconds(59));
  EXPECT_EQ(peers()[0], "1 2 4 NULL a1 l1 x@y hi");
  // Changed within the minute, so the job must look at the state again when it runs and not accept
  // what it saw at the start.
  put({2, 3, "a2", "l2", {}, "z@y", {}, 4});  // ignored by the user meanwhile
  // The 59 seconds before and this one add up to the full minute.
  strand.run_due(std::chrono::seconds(1));
  // The acceptance commits to the peers table, which queues a refresh. The loop runs such
  // follow-up jobs, due at once, until none is left.
  while (strand.run_due({}) > 0) {
  }
  // Acceptance puts row 1 into state 0 and clears the email address and the text, while its serial
  // stays 4. Row 2 keeps the state the user gave it.
  EXPECT_EQ(peers(),
            (std::vector<std::string>{"1 0 4 NULL a1 l1 NULL NULL", "2 3 4 NULL a2 l2 z@y NULL"}));
  // The acceptance's commit announced the new link.
  const auto calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(contains(calls[1], openssl_sha1("@a1@") + "\":{\"account\":\"acc-me\""));
}

// The engine's monitor hooks take the switch from the command line as the program reads it.
TEST_F(PeerMonitorTest, TheCommandLineSwitchReachesTheEnginesMonitorHooks) {
  me();
  put({1, 2, "a1", "l1", {}, "x@y", {}, 4, {}, "hi"});
  // The order matters: without the switch the invitation stays in state 2 and is still there for
  // the second round. The other way round it would already be accepted.
  for (const bool given : {false, true}) {
    std::vector<const char*> argv{"TDEngine"};
    if (given) argv.push_back("--auto-accept-invite");
    std::ostringstream out;
    // The options are shared by the whole program, so each round starts from the defaults, and the
    // last line of the test restores them for the tests that follow.
    parse_default_options();
    ASSERT_TRUE(parse_command_line(static_cast<int>(argv.size()), argv.data(), out));
    ManualScheduler strand;
    // Starts with the switch off, so a true value afterwards can only have come from the command
    // line.
    PeerMonitorOptions options = strand.options(false);
    RegManager::install_peer_monitor_hooks(options);
    EXPECT_EQ(options.auto_accept_invite, given);
    // No registration or peer manager runs here: only the switch is kept.
    options.refresh_links = {};
    options.invitation_received = {};
    options.peer_link = {};
    options.peer_connection = {};
    monitor_ = PeerMonitor::create(relay_, db_, options);
    monitor_->start();
    strand.run_due(std::chrono::minutes(1));
    while (strand.run_due({}) > 0) {
    }
    EXPECT_EQ(peers()[0], given ? "1 0 4 NULL a1 l1 NULL NULL" : "1 2 4 NULL a1 l1 x@y hi");
    // Ends the monitor before the scheduler its options came from goes out of scope.
    monitor_.reset();
  }
  parse_default_options();
}

TEST_F(PeerMonitorTest, DisplayName) {
  EXPECT_EQ(monitor_->display_name(), "");
  config("reg/user/FirstName", " Ann ");
  EXPECT_EQ(monitor_->display_name(), "Ann");
  config("reg/user/LastName", "Lee");
  // The names are joined first and trimmed afterwards: " Ann " and "Lee" give " Ann  Lee", and
  // only the outer space is removed. The two inner spaces are the one from the setting and the one
  // that joins the names.
  EXPECT_EQ(monitor_->display_name(), "Ann  Lee");
  config("remote/display_name", "");
  // A display name that is set but empty still takes precedence over the first and last name.
  EXPECT_EQ(monitor_->display_name(), "");
}

// Library commits as the hook sees them: the names of the tables a transaction changed.
void commit_changing(const dba::db_sqlite& library, std::initializer_list<const char*> tables) {
  dba::unique_transaction t(library);
  // Only marks the tables as changed, without writing a row, because the hook looks at the names
  // alone. They need the "main." prefix.
  for (const char* table : tables) library.mark_modified(table);
  t.commit();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(PeerMonitorTest, LibraryChangesResynchroniseOnceTenSecondsAfterTheLast) {
  std::ostringstream debug;
  // The texts checked here include DEBUG lines, so a second sink of that level writes to a stream
  // of its own.
  const auto debug_sink = std::make_shared<applog::ostream_sink>(debug, applog::DEBUG);
  applog::add_sink(debug_sink);
  // The stream object stays in place and only its content is exchanged, because the sink keeps
  // writing to that same object.
  const auto take_debug = [&] { return std::exchange(debug, std::ostringstream()).str(); };
  me();
  put({1, 0, "a1", "l1"});
  {
    dba::unique_transaction t(db_);
    // e1 belongs to peer 1, while e2 is an engine not assigned to any peer.
    for (const auto& [engine, peer] : {std::pair{"e1", 1}, std::pair{"e2", 0}}) {
      Data::User::PeersEngines engines(db_);
      engines.engineid.set(engine);
      if (peer) engines.peerid.set(PeerId(peer));
      engines.insert();
    }
    t.commit();
  }
  ManualScheduler strand;
  monitor_ = PeerMonitor::create(relay_, db_, strand.options(false));

  monitor_->library_status_changed();
  EXPECT_TRUE(contains(take_log(), "INFO: library not open (library not open)"));
  take_debug();

  const std::string base = path("lib");
  std::filesystem::create_directory(base);
  auto library = Data::LibDB::make(base);
  library->create();
  Data::LibDB::set_current(library);
  monitor_->library_status_changed();
  std::string log = take_debug();
  EXPECT_TRUE(contains(log, "DEBUG: \t\tPeerMonitor::library_status_changed()"));
  // A newly opened library is sent at once, without the ten seconds of waiting.
  EXPECT_EQ(count(log, "INFO: PeerMonitor: sync_library"), 1u);

  // Without a permission table for the account nothing is ever armed.
  commit_changing(*library, {"main.albums"});
  EXPECT_TRUE(contains(take_debug(), "DEBUG: \t\tno permissions set"));
  EXPECT_TRUE(strand.jobs.empty());
  {
    dba::unique_transaction t(*library);
    // Creates the permission table of the monitor's account, which is the condition for any later
    // change to start the wait.
    Data::Lib::Config(*library).ensure_table_permissions("acc-me");
    t.commit();
  }
  // Drops whatever the creation of the table may have queued, so the counts below begin at zero.
  strand.jobs.clear();
  take_debug();

  for (int edit = 0; edit < 10; ++edit) commit_changing(*library, {"main.albums"});
  commit_changing(*library, {"main.faces", "main.config_vars"});  // not what peers see
  log = take_debug();
  EXPECT_EQ(count(log, "INFO: update peer library view in 10 seconds"), 10u);
  // Each of the ten edits starts the wait anew and cancels the one before; the first has none to
  // cancel, which leaves nine. The commit to other tables adds to neither count.
  EXPECT_EQ(count(log, "DEBUG: \t\ttimer: Operation canceled"), 9u);
  // One millisecond short of the ten seconds counted from the last edit; the next step completes
  // them.
  strand.run_due(std::chrono::milliseconds(9999));
  EXPECT_FALSE(contains(take_debug(), "sync_library"));
  strand.run_due(std::chrono::milliseconds(1));
  EXPECT_EQ(count(take_debug(), "INFO: PeerMonitor: sync_library"), 1u);
  // The burst's longest wait finds its view sent.
  EXPECT_EQ(strand.run_due(PeerMonitor::library_view_longest), 1u);
  EXPECT_FALSE(contains(take_debug(), "sync_library"));
  EXPECT_TRUE(strand.jobs.empty());

  // Each watched kind of table arms it, the permission table included.
  for (const char* table : {"main.album_images", "main.images", "main.album_perms_1"}) {
    commit_changing(*library, {table});
    EXPECT_EQ(count(take_debug(), "update peer library view"), 1u) << table;
  }
  strand.run_due(PeerMonitor::library_view_longest);
  EXPECT_TRUE(strand.jobs.empty());

  // A closed library is not held open; the reopened one is watched again.
  const std::weak_ptr<Data::LibDB> closed = library;
  Data::LibDB::clear_current();
  library->close();
  library.reset();
  EXPECT_TRUE(closed.expired());
  library = Data::LibDB::make(base);
  library->open(true);
  Data::LibDB::set_current(library);
  // The hook belonged to the old library object, so the monitor has to be told of the new one
  // before its commits are noticed.
  monitor_->library_status_changed();
  commit_changing(*library, {"main.albums"});
  EXPECT_EQ(strand.jobs.size(), 2u);  // the quiet wait and the longest

  // A gone monitor's hook arms nothing and is dropped.
  take_debug();
  monitor_.reset();
  commit_changing(*library, {"main.albums"});
  EXPECT_EQ(strand.jobs.size(), 2u);
  // The two jobs left from the commit before still run, but find their monitor gone and send
  // nothing.
  strand.run_due(PeerMonitor::library_view_longest);
  EXPECT_FALSE(contains(take_debug(), "sync_library"));
  Data::LibDB::clear_current();
  // The sink refers to a local stream, so it must be removed before the function returns.
  applog::remove_sink(debug_sink);
}

// A library that keeps changing still reaches the peers: each change waits for quiet, but no
// longer than the longest wait after the first change not yet sent.
TEST_F(PeerMonitorTest, AStreamOfLibraryChangesIsSentAtTheLongestWait) {
  using std::chrono::milliseconds;
  me();
  put({1, 0, "a1", "l1"});
  // An engine of peer 1 is online, so there is someone to send the view to.
  exec("INSERT INTO peer_engines(engineid, peerid) VALUES ('e1', 1);");
  ManualScheduler strand;
  monitor_ = PeerMonitor::create(relay_, db_, strand.options(false));
  auto library = Data::LibDB::make(path("lib"));
  std::filesystem::create_directory(path("lib"));
  library->create();
  {
    dba::unique_transaction t(*library);
    Data::Lib::Config(*library).ensure_table_permissions("acc-me");
    t.commit();
  }
  Data::LibDB::set_current(library);
  monitor_->library_status_changed();
  take_log();

  // The test's clock: `every` a change (while `changing`), the times at which views went out.
  milliseconds now{0};
  std::vector<long> sent;
  // Each step commits a change at time now, then moves the scheduler on by one interval, so a view
  // sent in that step is noted at now + every. The end is an absolute time, and now carries over
  // from one call to the next.
  const auto run = [&](milliseconds until, milliseconds every, bool changing) {
    for (; now < until; now += every) {
      if (changing) commit_changing(*library, {"main.images"});
      strand.run_due(every);
      for (std::size_t n = count(take_log(), "INFO: PeerMonitor: sync_library"); n > 0; --n)
        sent.push_back(static_cast<long>((now + every).count()));
    }
  };
  // A caption every half second for 150 s, then quiet: a view at 60 s and 120 s after the
  // first changes of each stretch, and the last 10 s after the last change.
  run(milliseconds(150'000), milliseconds(500), true);
  run(milliseconds(250'000), milliseconds(500), false);
  // The change at 0 leads to a view at 60 s. The first unsent change after that is at 60 s, which
  // gives 120 s. The last change is at 149.5 s, and its ten quiet seconds end at 159.5 s, before
  // the third longest wait would at 180 s.
  EXPECT_EQ(sent, (std::vector<long>{60'000, 120'000, 159'500}));

  // A burst that ended quietly: a change 55 s after its first starts a burst of its own, which
  // the first burst's longest wait does not cut short.
  sent.clear();
  // The clock stands at 250 s. This single change is sent after ten quiet seconds, at 260 s.
  run(now + milliseconds(1'000), milliseconds(1'000), true);
  run(now + milliseconds(54'000), milliseconds(1'000), false);
  // The clock now stands at 305 s. The longest wait of the first burst would end at 310 s, but its
  // view is already sent, so this change waits its own ten seconds until 315 s.
  run(now + milliseconds(1'000), milliseconds(1'000), true);
  run(now + milliseconds(100'000), milliseconds(1'000), false);
  EXPECT_EQ(sent, (std::vector<long>{260'000, 315'000}));
  EXPECT_TRUE(strand.jobs.empty());
  Data::LibDB::clear_current();
}

}  // namespace
}  // namespace Logic
