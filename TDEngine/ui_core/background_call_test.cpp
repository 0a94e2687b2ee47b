/*
 * Runs background calls through the normal dispatch of a remote and a local conversation and
 * checks what they leave behind. Async calls are judged by the updates the remote conversation's
 * parent recorded, stored calls by their rows and by what ending them returns. Test methods block
 * at shared gates, so a test first waits for a call to arrive, then interrupts, ends or releases
 * it. Results written by other threads are read only after the running count has dropped or an end
 * has returned.
 */
#include "TDEngine/ui_core/background_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "comm/test_log.hpp"

namespace Logic {
namespace {

using testing::call;
using ::testing::HasSubstr;
using testing::parse;
using testing::text;

// Upper bound for each wait on the running count: after 60 seconds the wait gives up and the test
// fails.
constexpr std::chrono::milliseconds guard{60000};

class BackgroundCallTest : public ::testing::Test {
 protected:
  void SetUp() override { Data::set_id_json_encoding(0); }  // call ids as {"c": n}
  // No thread outlives the test (the process's statics go after it).
  void TearDown() override {
    // Shutting the conversations down deals with async calls only. Stored calls outlive their
    // conversation, so stop_all must follow before the count can be expected to reach zero.
    remote_->connection_shutdown();
    local_->connection_shutdown();
    BackgroundCall::stop_all();
    EXPECT_TRUE(BackgroundCall::wait_running_at_most(0, guard));
  }

  // Runs `method` with JSON `args` on `ui` and expects success.
  static json::value ok(UI& ui, const std::string& method, const std::string& args) {
    const auto r = call(ui, method, parse(args));
    EXPECT_EQ(r.code, 0) << method << " " << args << ": " << r.error;
    return r.value;
  }
  // The "CallUpdate" values the parent passed on for async id n, in order.
  std::vector<std::string> updates_of(int n) {
    std::vector<std::string> out;
    // The closing brace is part of the search text, so id 1 does not also pick up the updates of
    // id 10.
    const std::string id = R"("id":{"bg":)" + std::to_string(n) + "}";
    for (const std::string& e : parent_->events()) {
      if (e.find(id) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  // Declared before remote_, whose initializer uses it; swapping the two would pass an
  // unconstructed pointer.
  std::shared_ptr<testing::recording_parent> parent_ =
      std::make_shared<testing::recording_parent>();
  std::shared_ptr<UI> remote_ = RemoteUI::create(parent_);
  std::shared_ptr<UI> local_ = std::make_shared<testing::test_local_ui>(true);
};

TEST_F(BackgroundCallTest, AsyncCallsReportProgressThenTheirOutcome) {
  EXPECT_EQ(text(ok(*remote_, "bgAsync", R"({"method":"getFace","args":{"reports":[1,2]}})")),
            R"({"bg":0})");
  // An unknown method still starts and takes the next id. The start itself succeeds, and the
  // failure arrives later as the call's single update.
  EXPECT_EQ(text(ok(*remote_, "bgAsync", R"({"method":"nope","args":{}})")), R"({"bg":1})");
  EXPECT_EQ(text(ok(*remote_, "bgAsync", R"({"method":"new.album","args":{}})")), R"({"bg":2})");
  EXPECT_EQ(text(ok(*remote_, "bgAsync", R"({"method":"photos","args":{"fail":"bad"}})")),
            R"({"bg":3})");
  // The four calls run on their own threads, so their updates are complete only once none runs.
  // Order is checked within one id, not between ids.
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(0, guard));
  EXPECT_EQ(updates_of(0),
            (std::vector<std::string>{R"(CallUpdate {"code":null,"data":1,"id":{"bg":0}} x1)",
                                      R"(CallUpdate {"code":null,"data":2,"id":{"bg":0}} x1)",
                                      R"(CallUpdate {"code":0,"data":"done","id":{"bg":0}} x1)"}));
  ASSERT_EQ(updates_of(1).size(), 1u);
  EXPECT_THAT(updates_of(1)[0], HasSubstr(R"("code":2,"error":"method 'nope' was not found")"));
  ASSERT_EQ(updates_of(2).size(), 1u);
  EXPECT_THAT(updates_of(2)[0], HasSubstr(R"("code":2)"));  // local only: refused, unrun
  EXPECT_EQ(testing::new_album_runs.load(), 0);
  ASSERT_EQ(updates_of(3).size(), 1u);
  EXPECT_THAT(updates_of(3)[0], HasSubstr(R"("code":6,"error")"));
  EXPECT_THAT(updates_of(3)[0], HasSubstr("bad"));
  // Bad arguments start nothing.
  EXPECT_EQ(call(*remote_, "bgAsync", parse(R"({"method":"photos"})")).code,
            comm::logic_error::kind_value);
  // Ending an async id that was never started succeeds and echoes the id, unlike a stored id,
  // which gives a not-found error.
  EXPECT_EQ(text(ok(*remote_, "bgEnd", R"({"id":{"bg":77}})")), R"({"id":{"bg":77}})");
}

TEST_F(BackgroundCallTest, AnInterruptedAsyncCallEndsAtItsNextReport) {
  ok(*remote_, "bgAsync", R"({"method":"getFace","args":{"stuck":true,"reports":[1]}})");
  ASSERT_TRUE(testing::stuck_gate.wait_arrived(1));
  remote_->interrupt();  // does not wait
  // Opened only after the interrupt, so the call reaches its report already interrupted. Opened
  // earlier, report 1 could get through and leave two updates instead of one.
  testing::stuck_gate.open();
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(0, guard));
  ASSERT_EQ(updates_of(0).size(), 1u);
  EXPECT_THAT(updates_of(0)[0], HasSubstr(R"("code":12,"error":"call interrupted")"));
}

TEST_F(BackgroundCallTest, EndingAnAsyncCallWaitsForItsThread) {
  ok(*remote_, "bgAsync", R"({"method":"getFace","args":{"wait":true}})");
  ASSERT_TRUE(testing::test_gate.wait_arrived(1));
  EXPECT_EQ(text(ok(*remote_, "bgEnd", R"({"id":{"bg":0}})")), R"({"id":{"bg":0}})");
  // Checked without a wait: bgEnd must not return before the thread has ended.
  EXPECT_EQ(BackgroundCall::running(), 0u);
  ASSERT_EQ(updates_of(0).size(), 1u);
  EXPECT_THAT(updates_of(0)[0], HasSubstr(R"("code":12)"));
}

TEST_F(BackgroundCallTest, StoredCallsKeepTheirOutcomeInTheirRow) {
  // A remove_complete of 1 is not the boolean true, so this row stays after success, while call 2
  // below loses its row. The unknown key "extra" is kept and comes back in the record.
  EXPECT_EQ(text(ok(*local_, "bgCall",
                    R"({"method":"photos","args":{"value":5},"remove_complete":1,"extra":"x"})")),
            R"({"c":1})");
  EXPECT_EQ(text(ok(*local_, "bgCall",
                    R"({"method":"photos","args":{"value":6},"remove_complete":true})")),
            R"({"c":2})");
  // Success is needed for the automatic removal: this call fails, so its row stays with code 6
  // despite remove_complete.
  ok(*local_, "bgCall", R"({"method":"photos","args":{"fail":"bad"},"remove_complete":true})");
  ok(*local_, "bgCall", R"({"method":"getFace","args":{"reports":["r1"],"wait":true}})");
  ASSERT_TRUE(testing::test_gate.wait_arrived(1));
  // Call 4 is held at the gate, so a count of one means calls 1 to 3 have finished and their rows
  // are final.
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(1, guard));

  // Shortens the rows to "id:code;" in the order listed; a call that has not finished shows null
  // as its code.
  const auto listed = [&](const std::string& args) {
    std::string out;
    const json::value records = ok(*local_, "bgGet", args);
    for (const json::value& r : records.get_array()) {
      out += text(r["id"]["c"]) + ":" + text(r["code"]) + ";";
    }
    return out;
  };
  EXPECT_EQ(listed("{}"), "1:0;3:6;4:null;");  // 2 succeeded and removed its row
  EXPECT_EQ(listed(R"({"complete":true})"), "1:0;3:6;");
  EXPECT_EQ(listed(R"({"complete":false})"), "4:null;");
  EXPECT_EQ(listed(R"({"method":"getFace"})"), "4:null;");
  // The quotes are compared as part of the method name, so the filter matches no row instead of
  // every row.
  EXPECT_EQ(listed(R"({"method":"x' OR 1=1 --"})"), "");
  EXPECT_EQ(call(*local_, "bgGet", parse(R"({"complete":1})")).code, comm::logic_error::kind_value);
  // While a call runs, its row's data holds what it reported, here "r1".
  EXPECT_EQ(text(ok(*local_, "bgGet", R"({"method":"getFace"})").at(0)["data"]), R"("r1")");

  // Ending: a finished call gives its record once; a running one is interrupted first.
  EXPECT_EQ(text(ok(*local_, "bgEnd", R"({"id":{"c":1}})")),
            R"({"args":{"value":5},"code":0,"data":5,"extra":"x","id":{"c":1},"method":"photos"})");
  EXPECT_THAT(call(*local_, "bgEnd", parse(R"({"id":{"c":1}})")).error,
              HasSubstr("call not found"));
  // A string is not taken as a call id, even though row 2 once existed; the array form used next
  // is.
  EXPECT_EQ(call(*local_, "bgEnd", parse(R"({"id":"c2"})")).code,
            comm::not_found_error::kind_value);
  EXPECT_THAT(text(ok(*local_, "bgEnd", R"({"id":["c",3]})")), HasSubstr(R"("code":6,"error")"));
  EXPECT_THAT(text(ok(*local_, "bgEnd", R"({"id":{"c":4}})")),
              HasSubstr(R"("code":12,"error":"call interrupted")"));
  EXPECT_EQ(BackgroundCall::running(), 0u);
  // Ids never repeat, also after the largest row went.
  EXPECT_EQ(text(ok(*local_, "bgCall", R"({"method":"photos","args":{}})")), R"({"c":5})");
  // A refused start uses up no id: the call before it got 5 and the one after it gets 6.
  EXPECT_EQ(call(*local_, "bgCall", parse(R"({"method":"photos","args":null})")).code,
            comm::logic_error::kind_value);
  EXPECT_EQ(text(ok(*local_, "bgCall", R"({"method":"photos","args":{}})")), R"({"c":6})");
}

TEST_F(BackgroundCallTest, ARemoteUiSeesAndEndsOnlyRemoteMadeCalls) {
  ok(*local_, "bgCall", R"({"method":"getFace","args":{"wait":true}})");
  ok(*remote_, "bgCall", R"({"method":"photos","args":{"value":1}})");
  ASSERT_TRUE(testing::test_gate.wait_arrived(1));
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(1, guard));
  const auto ids = [](const json::value& records) {
    std::string out;
    for (const json::value& r : records.get_array()) out += text(r["id"]);
    return out;
  };
  EXPECT_EQ(ids(ok(*remote_, "bgGet", "{}")), R"({"c":2})");
  EXPECT_EQ(ids(ok(*local_, "bgGet", "{}")), R"({"c":1}{"c":2})");
  // To the remote conversation a locally made row looks the same as one that does not exist, and
  // the attempt leaves the call running.
  EXPECT_EQ(call(*remote_, "bgEnd", parse(R"({"id":{"c":1}})")).code,
            comm::not_found_error::kind_value);
  EXPECT_EQ(BackgroundCall::running(), 1u) << "the local call runs on";
  testing::test_gate.open();
  BackgroundCall::stop_all();
}

TEST_F(BackgroundCallTest, AStuckMethodBlocksNoOtherStartOrEnd) {
  ok(*local_, "bgCall", R"({"method":"getFace","args":{"stuck":true}})");
  ASSERT_TRUE(testing::stuck_gate.wait_arrived(1));
  // Written by the ender thread and read only after its join, so it needs no lock.
  json::value stuck_end;
  std::thread ender([&] { stuck_end = ok(*local_, "bgEnd", R"({"id":{"c":1}})"); });
  // While that end waits for the stuck thread, others start and end.
  ok(*local_, "bgCall", R"({"method":"photos","args":{"value":2}})");
  // The gate opens only after this returns. If an end held a shared lock while joining the stuck
  // thread, the test would hang here.
  EXPECT_THAT(text(ok(*local_, "bgEnd", R"({"id":{"c":2}})")), HasSubstr(R"("data":2)"));
  testing::stuck_gate.open();
  ender.join();
  // This call makes no report at which an interrupt could take effect, so it finishes normally
  // with code 0 rather than 12.
  EXPECT_THAT(text(stuck_end), HasSubstr(R"("code":0,"data":"done")"));
}

TEST_F(BackgroundCallTest, StopAllInterruptsAndJoinsInIdOrder) {
  comm::testing::log_capture log;
  BackgroundCall::stop_all();  // none: logs nothing
  for (int i = 0; i < 3; ++i) ok(*local_, "bgCall", R"({"method":"getFace","args":{"wait":true}})");
  ASSERT_TRUE(testing::test_gate.wait_arrived(3));
  BackgroundCall::stop_all();
  EXPECT_EQ(BackgroundCall::running(), 0u);
  // The threads must leave in id order, which interrupting all three at once would not guarantee.
  EXPECT_EQ(log.labels_of("thread leave"), (std::vector<std::string>{"BG1", "BG2", "BG3"}));
  const auto info = log.messages(applog::INFO);
  const auto at = [&](const std::string& m) { return std::find(info.begin(), info.end(), m); };
  EXPECT_NE(at("BackgroundCall: interrupting 3 calls"), info.end());
  EXPECT_LT(at("BackgroundCall: interrupting 3 calls"), at("BackgroundCall: done"));
  // A count of one also shows that the first stop_all, with nothing to stop, logged no end
  // message.
  EXPECT_EQ(std::count(info.begin(), info.end(), "BackgroundCall: done"), 1);
  // stop_all ends the threads but keeps their rows, each with the interrupted code 12.
  const json::value records = ok(*local_, "bgGet", "{}");
  ASSERT_EQ(records.get_array().size(), 3u);
  for (const json::value& r : records.get_array()) {
    EXPECT_EQ(text(r["code"]), "12");
  }
}

TEST_F(BackgroundCallTest, AClientLeavingMidCallHasItsAsyncCallJoined) {
  testing::ui_server server;
  {
    testing::json_client client(server.port());
    // Notifications go out once the conversation is ready: after its first reply.
    ASSERT_EQ(text(client.call("version", R"({"protocolVersion":1})")["code"]), "0");
    const json::value reply =
        client.call("bgAsync", R"({"method":"getFace","args":{"wait":true,"reports":[7]}})");
    ASSERT_EQ(text(reply["data"]), R"({"bg":0})");
    EXPECT_EQ(text(client.notification("CallUpdate")),
              R"({"data":{"code":null,"data":7,"id":{"bg":0}},"kind":"CallUpdate"})");
    ASSERT_TRUE(testing::test_gate.wait_arrived(1));
  }  // the client goes: the conversation's end interrupts and joins its call
  // The gate stays closed and the server is still alive, so only the client's departure can bring
  // the count to zero.
  EXPECT_TRUE(BackgroundCall::wait_running_at_most(0, guard));
}

}  // namespace
}  // namespace Logic

namespace Logic {
namespace {

TEST_F(BackgroundCallTest, NoMoreThanTheCapRunAtOnce) {
  // Even turns start async calls and odd turns stored ones, 128 of each, because both kinds count
  // towards the same limit of 256.
  for (std::size_t i = 0; i < BackgroundCall::max_running; ++i) {
    ok(*local_, i % 2 ? "bgCall" : "bgAsync", R"({"method":"getFace","args":{"wait":true}})");
  }
  ASSERT_TRUE(testing::test_gate.wait_arrived(static_cast<int>(BackgroundCall::max_running)));
  for (const char* start : {"bgCall", "bgAsync"}) {
    const auto refused = call(*local_, start, parse(R"({"method":"photos","args":{}})"));
    EXPECT_EQ(refused.code, comm::runtime_error::kind_value) << start;
    EXPECT_THAT(refused.error, HasSubstr("too many background calls"));
  }
  testing::test_gate.open();
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(0, guard));
  // Finished calls free their places, so a start succeeds again.
  EXPECT_EQ(call(*local_, "bgCall", parse(R"({"method":"photos","args":{}})")).code, 0);
}

}  // namespace
}  // namespace Logic
