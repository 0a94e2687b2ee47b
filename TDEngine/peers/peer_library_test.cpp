#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace peer_library_test {

using peer_monitor_fixture::contains;
using peer_monitor_fixture::RecordingRelay;

// The fixture's library: albums 1 > 2 (event), 3 (place), 4 (keyword), 9 > 5 > 6 (fixed), 7
// (fixed, empty); photo 3 hidden, 4 absent.  This user is "me"; peer 1 ("peer-a", in group
// "guid-1") is shown albums 3 and 5 and is online with engines e1 and e2; peer 2 ("peer-b",
// shown nothing) with e3.
class PeerLibraryTest : public peer_monitor_fixture::library_monitor_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    share("me", "(NULL,3,'peer-a',1),(NULL,5,'peer-a',1)");
    {
      dba::unique_transaction t(*library_);
      Data::Lib::Config(*library_).set("db/description", "Family photos");
      t.commit();
    }
    monitor_ = PeerMonitor::create(relay_, *users_);
  }
  static std::string listing(const std::string& engines, const std::string& types) {
    return "notify_once {\"ids\":[" + engines +
           "],\"message\":{\"libraries\":[{\"Description\":\"Family photos\",\"Handle\":0,"
           "\"Types\":[" +
           types + "]}],\"type\":\"library\"}}";
  }
};

const char* const place_and_fixed =
    R"({"Description":"Places","Type":"place"},{"Description":"Collections","Type":"fixed"})";

TEST_F(PeerLibraryTest, EachOnlineEngineGetsTheSharedTypesOnceInRootOrder) {
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_EQ(take_calls(), std::vector<std::string>{listing(R"("e1","e2")", place_and_fixed)});
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_TRUE(take_calls().empty());

  // An engine that reconnects gets the listing again, the other one nothing.
  PeerMonitor::notification(monitor_, "peer_disconnect", json::decode_json(R"({"ids":["e2"]})"));
  exec_user("INSERT INTO peer_engines(engineid,peerid) VALUES ('e2',1);");
  monitor_->sync_library();
  EXPECT_EQ(take_calls(), std::vector<std::string>{listing(R"("e2")", place_and_fixed)});

  // Sharing switched off: an empty listing to those that had one, nothing to the others.
  sharing(false);
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_EQ(take_calls(), std::vector<std::string>{listing(R"("e1","e2")", "")});
  EXPECT_TRUE(contains(take_log(), "INFO: library sharing disabled"));
  monitor_->send_library(Data::User::PeerId(2));
  EXPECT_TRUE(take_calls().empty());

  // A shared album whose photos are all hidden or absent shows nothing.
  sharing(true);
  exec(
      "DELETE FROM album_images WHERE albumid = 3 AND imageid = 10;"
      "INSERT INTO album_images(albumid,imageid) VALUES (3,3);");
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_EQ(take_calls(), std::vector<std::string>{listing(
                              R"("e1","e2")", R"({"Description":"Collections","Type":"fixed"})")});
  exec("DELETE FROM album_images WHERE albumid IN (5, 6);");
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_EQ(take_calls(), std::vector<std::string>{listing(R"("e1","e2")", "")});
  EXPECT_TRUE(contains(take_log(), "INFO: no albums shared"));
}

// The relay keeps an engine's announcement after it went away, and an engine that started again
// has forgotten the listing it had: each online announcement of a linked peer's engine brings
// it the listing, unchanged or not, and only to that engine.
TEST_F(PeerLibraryTest, AnEngineAnnouncedOnlineAgainGetsTheListingAgain) {
  exec_user("UPDATE peers SET link_id = 'L1' WHERE peerid = 1;");
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_EQ(take_calls(), std::vector<std::string>{listing(R"("e1","e2")", place_and_fixed)});

  const std::string online = R"({"ids":["e1",")" + peer_monitor_fixture::openssl_sha1("@peer-a@") +
                             R"("],"message":{"type":"online","account":"peer-a","link":"L1"}})";
  for (const int announcement : {1, 2}) {
    SCOPED_TRACE(announcement);
    PeerMonitor::notification(monitor_, "peer_message", json::decode_json(online));
    std::vector<std::string> listings;
    for (const std::string& call : take_calls())
      if (contains(call, R"("type":"library")")) listings.push_back(call);
    EXPECT_EQ(listings, std::vector<std::string>{listing(R"("e1")", place_and_fixed)});
  }
  // Nothing changed and nobody announced: the memo holds.
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(PeerLibraryTest, NothingIsSentWithoutAccountPeerOrPermissions) {
  const struct {
    std::function<void()> setup;
    Data::User::PeerId peer;
    const char* log;
  } cases[] = {
      {[] {}, Data::User::PeerId(9), "WARNING: send_library: peer not found"},
      {[&] { exec_user("UPDATE peers SET peer_state = 3 WHERE peerid = 1;"); },
       Data::User::PeerId(1), "WARNING: send_library: peer not found"},
      {[&] {
         exec_user("UPDATE peers SET peer_state = 0;");
         dba::unique_transaction t(*library_);
         Data::Lib::Config(*library_).set(
             *Data::Lib::Config::account_key("me", Data::Lib::Config::album_permissions_suffix),
             json::value());
         t.commit();
       },
       Data::User::PeerId(1), "INFO: no permissions set"},
      {[&] { user_config("reg/user/AccountId", json::value()); }, Data::User::PeerId(1),
       "INFO: account not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    c.setup();
    monitor_->send_library(c.peer);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(contains(take_log(), c.log));
  }
  close();
  monitor_->send_library(Data::User::PeerId(1));
  EXPECT_TRUE(contains(take_log(), "INFO: library not open (library not open)"));
}

using ReceivedListings = peer_monitor_fixture::PeerMonitorTest;

TEST_F(ReceivedListings, EachListingReplacesTheEnginesPreviousOne) {
  exec("INSERT INTO peer_engines(engineid, peerid) VALUES ('e1', 1), ('e0', NULL);");
  const auto listing = [&](const std::string& engine, const std::string& libraries) {
    notify("peer_message", R"({"ids":[")" + engine +
                               R"("],"message":{"type":"library","libraries":)" + libraries + "}}");
  };
  const auto stored = [&] {
    return query("SELECT engineid, lib_handle, lib_data FROM peer_libraries ORDER BY lib_handle");
  };
  listing("e1", R"([{"Handle":0,"Description":"d","Types":[{"Type":"place"}]},{"x":1}])");
  const std::string first =
      "e1|0|{\"Description\":\"d\",\"Types\":[{\"Type\":\"place\"}]}\ne1|null|{\"x\":1}\n";
  EXPECT_EQ(stored(), first);

  // Broken listings roll back whole; unknown engines are refused.
  const struct {
    std::string engine;
    std::string libraries;
    const char* log;
  } refused[] = {
      {"e1", "5", "ERROR: PeerMonitor: exception: "},
      {"e1", R"([{"Handle":1},7])", "ERROR: PeerMonitor: exception: "},
      {"e9", "[]", "WARNING: PeerMonitor: engine not online"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.libraries);
    listing(r.engine, r.libraries);
    EXPECT_TRUE(contains(take_log(), r.log));
    EXPECT_EQ(stored(), first);
  }
  notify("peer_message", R"({"ids":[],"message":{"type":"library","libraries":[]}})");
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: invalid engine id"));

  listing("e1", "[]");
  EXPECT_EQ(stored(), "");
  // An engine record without peer keeps the listing but cannot go on to the transfers.
  listing("e0", R"([{"Handle":3}])");
  EXPECT_TRUE(contains(take_log(), "ERROR: PeerMonitor: exception: attempt to get NULL value"));
  EXPECT_EQ(stored(), "e0|3|{}\n");
}

}  // namespace peer_library_test
}  // namespace Logic
