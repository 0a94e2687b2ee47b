#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/logic/peer_monitor.hpp"
#include "TDEngine/logic/peer_monitor_fixture.hpp"
#include "TDEngine/logic/ui_fixture.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace peer_transfers_test {

using peer_monitor_fixture::contains;
using peer_monitor_fixture::RecordingRelay;

// The fixture's library (ui_fixture.hpp): photos h1..h10, 3 hidden, 4 absent; albums 3 {4,10},
// 5 {7}, 9 {9}; photo 5 in no album.  This user is "Me" (mixed case); peer 1 ("peer-a", group
// "guid-1") is granted album 3 directly and album 9 through its group, and is online with
// engines e1 and e2; peer 2 ("peer-b", granted nothing) with e3.  The monitor's posted jobs wait
// in `jobs_` until the test runs them.
class PeerTransfersTest : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    {
      dba::unique_transaction t(*library_);
      Data::Lib::Config config(*library_);
      table_ = config.ensure_table_permissions("Me");
      t.commit();
    }
    sharing(true);
    exec("INSERT INTO " + table_ +
         "(album_type,albumid,entityid,permission) VALUES (NULL,NULL,NULL,2),"
         "(NULL,3,'peer-a',1),(NULL,9,'guid-1',1);");
    user_config("reg/user/AccountId", "Me");
    exec_user("INSERT INTO peer_engines(engineid,peerid) VALUES ('e1',1),('e2',1),('e3',2);");
    sink_ = std::make_shared<applog::ostream_sink>(log_, applog::INFO);
    applog::add_sink(sink_);
    relay_ = std::make_shared<RecordingRelay>();
    PeerMonitorOptions options;
    options.schedule = [this](std::chrono::milliseconds, std::function<void()> job) {
      jobs_.push_back(std::move(job));
    };
    monitor_ = PeerMonitor::create(relay_, *users_, options);
  }
  void TearDown() override {
    applog::remove_sink(sink_);
    monitor_.reset();
    ui_library_test::TearDown();
  }
  void user_config(const std::string& key, const json::value& value) {
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set(key, value);
    t.commit();
  }
  void sharing(bool on) {
    dba::unique_transaction t(*library_);
    Data::Lib::Config config(*library_);
    config.set(*Data::Lib::Config::account_key("Me", "/sharing/enable"), on);
    t.commit();
  }
  std::vector<std::string> take_calls() { return std::exchange(relay_->calls, {}); }
  std::string take_log() { return std::exchange(log_, std::ostringstream()).str(); }
  void message(const std::string& engines, const std::string& type, const std::string& hashes) {
    PeerMonitor::notification(monitor_, "peer_message",
                              json::decode_json(R"({"ids":[)" + engines +
                                                R"(],"message":{"type":")" + type + R"(")" +
                                                hashes + "}}"));
  }
  static std::string sent(const std::string& engines, const std::string& type,
                          const std::string& hashes) {
    return R"(notify_once {"from":[],"ids":[)" + engines + R"(],"message":{"hashes":[)" + hashes +
           R"(],"type":")" + type + R"("}})";
  }
  // An absent image wanted from `account`'s library.  Its transfer row goes through the table
  // layer, as the UI's transfer start writes it: the commit names "main.transfers".
  void want(int id, const std::string& hash, const std::string& account = "peer-a",
            int state = 0) {
    const std::string n = std::to_string(id);
    exec("INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present) "
         "VALUES (" +
         n + ",20000,'" + hash + "',1,1,0);");
    dba::unique_transaction t(*library_);
    Data::Lib::Transfers transfers(*library_);
    transfers.transferid.set(Data::Lib::TransferId(id));
    transfers.transfer_imageid.set(Data::Lib::ImageId(id));
    transfers.transfer_peerid.set(account);
    transfers.transfer_state.set(Data::Lib::Transfers::transfer_state_type(state));
    transfers.insert();
    t.commit();
  }
  // The offers: image|engine|account|available per row.
  std::string offers() {
    return rows(
        "SELECT imageid, engineid, accountid, available FROM temp.transfers_current "
        "ORDER BY engineid, imageid");
  }
  void listing(const std::string& engine) {
    exec_user("INSERT INTO peer_libraries(engineid,lib_handle,lib_data) VALUES ('" + engine +
              "',0,'{}');");
  }

  std::string table_;
  std::ostringstream log_;
  std::shared_ptr<applog::ostream_sink> sink_;
  std::shared_ptr<RecordingRelay> relay_;
  std::shared_ptr<PeerMonitor> monitor_;
  std::vector<std::function<void()>> jobs_;
};

TEST_F(PeerTransfersTest, RequestsAreAnsweredWithTheVisibleHashesOnly) {
  // h4 absent, h3 hidden (album 2 not granted anyway), h5 in no album, h6 outside the grant,
  // h10 granted to the account, h9 through the group (album 9 and those under it); unknown hashes, a quote and a NUL.
  message(R"("e1","a1")", "transfer_request",
          R"(,"hashes":["h10","h9","h6","h5","h4","h3","x'y","h\u0000","zz"])");
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{sent(R"("e1","a1")", "transfer_reply", R"("h10","h9")")});

  const struct {
    const char* what;
    std::function<void()> setup;
    std::string engines;
    std::string hashes;
    const char* log;
  } silent[] = {
      {"nothing visible", [] {}, R"("e1")", R"(["h6","h5"])", ""},
      {"peer b sees nothing", [] {}, R"("e3")", R"(["h10"])", ""},
      {"empty list", [] {}, R"("e1")", "[]", ""},
      {"unknown engine", [] {}, R"("e9")", R"(["h10"])",
       "WARNING: PeerMonitor: engine not online: e9"},
      {"no sender", [] {}, "", R"(["h10"])", "WARNING: PeerMonitor: invalid engine id"},
      {"contact ignored",
       [&] { exec_user("UPDATE peers SET peer_state = 3 WHERE peerid = 1;"); }, R"("e1")",
       R"(["h10"])", "INFO: PeerMonitor: peer not active: 1"},
      {"sharing off",
       [&] {
         exec_user("UPDATE peers SET peer_state = 0;");
         sharing(false);
       },
       R"("e1")", R"(["h10"])", "INFO: library not shared"},
      {"own account unknown",
       [&] {
         sharing(true);
         user_config("reg/user/AccountId", "");
       },
       R"("e1")", R"(["h10"])", "WARNING: PeerMonitor: my account id not known"},
  };
  for (const auto& c : silent) {
    SCOPED_TRACE(c.what);
    c.setup();
    take_log();
    message(c.engines, "transfer_request", R"(,"hashes":)" + c.hashes);
    EXPECT_TRUE(take_calls().empty());
    const std::string log = take_log();
    if (*c.log) {
      EXPECT_TRUE(contains(log, c.log)) << log;
    } else {
      EXPECT_FALSE(contains(log, "PeerMonitor: ") || contains(log, "library")) << log;
    }
  }
  // A request without "hashes" or with a non-text hash is malformed.
  user_config("reg/user/AccountId", "Me");
  message(R"("e1")", "transfer_request", "");
  message(R"("e1")", "transfer_request", R"(,"hashes":[5])");
  const std::string log = take_log();
  EXPECT_TRUE(contains(log, "ERROR: PeerMonitor: exception: json::bad_get: expected array but "
                            "found null")) << log;
  EXPECT_TRUE(contains(log, "ERROR: PeerMonitor: exception: json::bad_get: expected string"))
      << log;
  EXPECT_TRUE(take_calls().empty());

  close();
  message(R"("e1")", "transfer_request", R"(,"hashes":["h10"])");
  EXPECT_TRUE(contains(take_log(), "INFO: library not open (library not open)"));
}

TEST_F(PeerTransfersTest, EachEngineIsAskedOnceForTheHashesItWasNotAskedFor) {
  want(11, "w+1");
  want(12, "w/2");
  want(13, "w3", "peer-b");
  want(14, "w4", "peer-a", 1);  // paused: not wanted now
  listing("e1");
  listing("e3");
  monitor_->schedule_sync_transfers();
  EXPECT_EQ(take_calls(), (std::vector<std::string>{
                              sent(R"("e1")", "transfer_request", R"("w+1","w/2")"),
                              sent(R"("e3")", "transfer_request", R"("w3")")}));
  EXPECT_EQ(offers(), "11|e1|peer-a|0 12|e1|peer-a|0 13|e3|peer-b|0");
  monitor_->schedule_sync_transfers();
  EXPECT_TRUE(take_calls().empty());

  // A new transfer row wakes the listener; only the new hash is asked for.
  want(15, "w5");
  ASSERT_EQ(jobs_.size(), 1u);
  std::exchange(jobs_, {})[0]();
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{sent(R"("e1")", "transfer_request", R"("w5")")});

  // Confirmations: each engine's rows on its own; hashes no longer wanted change nothing.
  message(R"("e1")", "transfer_reply", R"(,"hashes":["w+1","h10","w3"])");
  EXPECT_EQ(offers(), "11|e1|peer-a|1 12|e1|peer-a|0 15|e1|peer-a|0 13|e3|peer-b|0");
  message(R"("e9")", "transfer_reply", R"(,"hashes":["w/2"])");
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: engine not online: e9"));

  // An engine announcing its libraries again loses its confirmations and is asked for all,
  // also when nothing is wanted of its peer.
  message(R"("e1")", "library", R"(,"libraries":[{"Handle":0}])");
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{sent(R"("e1")", "transfer_request", R"("w+1","w/2","w5")")});
  EXPECT_EQ(offers(), "11|e1|peer-a|0 12|e1|peer-a|0 15|e1|peer-a|0 13|e3|peer-b|0");
  message(R"("e2")", "library", R"(,"libraries":[{"Handle":0}])");
  message(R"("e3")", "library", R"(,"libraries":[{"Handle":0}])");
  exec("UPDATE images SET present = 1 WHERE imageid = 13;");
  message(R"("e3")", "library", R"(,"libraries":[{"Handle":0}])");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{
                              sent(R"("e2")", "transfer_request", R"("w+1","w/2","w5")"),
                              sent(R"("e3")", "transfer_request", R"("w3")"),
                              sent(R"("e3")", "transfer_request", "")}));
  EXPECT_EQ(offers(),
            "11|e1|peer-a|0 12|e1|peer-a|0 15|e1|peer-a|0 11|e2|peer-a|0 12|e2|peer-a|0 "
            "15|e2|peer-a|0");

  close();
  monitor_->schedule_sync_transfers();
  EXPECT_TRUE(contains(take_log(), "INFO: library not open\n"));
}

}  // namespace peer_transfers_test
}  // namespace Logic
