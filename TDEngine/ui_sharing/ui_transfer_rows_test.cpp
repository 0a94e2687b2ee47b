/*
 * Checks how transfer rows are listed, changed and removed, over a fixed set of transfers and
 * running downloads. The fixture builds that set anew for each test, calls a method by name on a
 * local UI with JSON text, and reads the table back as one string. The two table-driven tests
 * restore the rows after each case. The merge test replaces the peer by a function that holds one
 * background start while another finishes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/background_call.hpp"
#include "TDEngine/ui_sharing/ui_transfers.hpp"

namespace Logic {
namespace ui_transfer_rows_test {

using testing::parse;
using testing::text;

// The transfer methods are bound in the test table by ui_transfers_test.cpp.

// Transfer rows over the populated library (photo n's integer form is 16n + 2, album n's
// 16n + 3), peers in their text form:
//   t1: photo 1 (no album, state 0), photos 2 and 3 in album 1 (states 1 and 2), photo 4
//       (album 2, state 3)
//   t2: photo 5 (state 4) of peer-b; photo 6 of an account no peer has; photo 7 without peer
//   running downloads: photo 1 from two engines (100 and 300 bytes), photo 2 (50), photo 3
//   (70), photo 5 (90), photo 4 (no bytes counted yet)
class TransferRows : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // The expected replies depend on the form ids take, so the encoding is fixed for the test. It
    // is set through a free function, not on the fixture, so the former value is kept for
    // TearDown.
    encoding_ = Data::id_json_encoding();
    Data::set_id_json_encoding(2);
    local_ = std::make_shared<testing::test_local_ui>(true);
    set_up_rows();
    // set_up_rows leaves these progress rows alone. Photo 1 has two engines so that the larger
    // count, 300, can be told from the sum, 400.
    exec(
        "INSERT INTO temp.transfers_current(imageid,engineid,accountid,transfer_bytes) VALUES "
        "(1,'e1','peer-a',100),(1,'e2','peer-a',300),(2,'e1','peer-a',50),(3,'e1','peer-a',70),"
        "(5,'e1','peer-b',90),(4,'e1','peer-a',NULL);");
  }
  void TearDown() override {
    // The merge test's function captures its locals by reference, so it must not stay installed
    // once that test is over.
    UI_Transfers::set_peer_call({});
    Data::set_id_json_encoding(encoding_);
    local_.reset();
    ui_library_test::TearDown();
  }
  void set_up_rows() {
    exec(
        "DELETE FROM transfers;"
        "INSERT INTO transfers(transferid,transfer_albumid,transfer_imageid,transfer_peerid,"
        "transfer_state) VALUES (1,NULL,1,'peer-a',0),(1,1,2,'peer-a',1),(1,1,3,'peer-a',2),"
        "(1,2,4,'peer-a',3),(2,NULL,5,'peer-b',4),(2,NULL,6,'peer-gone',0),(2,NULL,7,NULL,0);");
  }

  // The reply's text, or "error: " and the error's cause.
  std::string call(const std::string& method, const std::string& args = "{}") {
    const testing::reply r = testing::call(*local_, method, parse(args));
    return r.code == 0 ? text(r.value) : "error: " + testing::error_cause(r.error);
  }
  // transfer|album|photo|state, by transfer and photo.
  std::string states() {
    return rows(
        "SELECT transferid, IFNULL(transfer_albumid,'-'), transfer_imageid, transfer_state "
        "FROM transfers ORDER BY 1,3");
  }

  std::shared_ptr<testing::test_local_ui> local_;
  std::uint32_t encoding_ = 0;
};

// What states() gives for each transfer. t1_rows ends in the separating space, so t1_rows +
// t2_rows is the whole untouched table.
constexpr const char* t1_rows = "1|-|1|0 1|1|2|1 1|1|3|2 1|2|4|3 ";
constexpr const char* t2_rows = "2|-|5|4 2|-|6|0 2|-|7|0";

TEST_F(TransferRows, GetListsKnownPeersRowsWithProgressWhileRunning) {
  const json::value listed = parse(call("transferGet"));
  // Five of the seven rows: photo 6's account matches no peer, and photo 7 has no account.
  EXPECT_EQ(listed.get_array().size(), 5u) << text(listed);
  // Photo n reads as 16n + 5 here: 21 is photo 1 and 85 is photo 5. Photo 3 has 70 bytes counted
  // and photo 5 has 90, but their states, 2 and 4, keep Downloaded out. The full text can be
  // compared because transferAll sorts its entries.
  EXPECT_EQ(call("transferAll"),
            R"([{"AlbumId":null,"Downloaded":300,"FileSize":1,"ImageId":21,"PeerId":"r1",)"
            R"("SN":0,"State":0,"TransferId":"t1"},)"
            R"({"AlbumId":19,"Downloaded":50,"FileSize":1,"ImageId":37,"PeerId":"r1","SN":0,)"
            R"("State":1,"TransferId":"t1"},)"
            R"({"AlbumId":19,"FileSize":1,"ImageId":53,"PeerId":"r1","SN":0,"State":2,)"
            R"("TransferId":"t1"},)"
            R"({"AlbumId":35,"FileSize":1,"ImageId":69,"PeerId":"r1","SN":0,"State":3,)"
            R"("TransferId":"t1"},)"
            R"({"AlbumId":null,"FileSize":1,"ImageId":85,"PeerId":"r2","SN":0,"State":4,)"
            R"("TransferId":"t2"}])");
  // A peer removed from the user database takes its rows out of the list.
  exec_user("DELETE FROM peers WHERE peerid = 2;");
  EXPECT_EQ(parse(call("transferGet")).get_array().size(), 4u);
}

// A start waiting at the peer is listed by its call alone; a finished one by its call while
// the call's record lasts, its rows only after "bgEnd".
TEST_F(TransferRows, AllMergesStartsWithTheirRowsLeftOut) {
  testing::interruptible_gate at_peer;
  std::atomic<int> queries{0};
  UI_Transfers::set_peer_call([&](UI&, const std::string& method, const json::value&) {
    if (method == "people") return json::value::make_array();
    // The first multiQuery alone waits at the gate; the second start has to get through while it
    // is held.
    if (++queries == 1) at_peer.pass();
    json::value photo = parse(R"({"ImageId":"i1","FileSize":1,"Width":1,"Height":1,"SN":0,)"
                              R"("ImageDate":"20100101T000000","DatePrecision":0})");
    photo["FileHash"] = json::value(std::string(32, 'Z'));
    json::value found = json::value::make_array();
    found.push_back(photo);
    json::value reply = json::value::make_array();
    reply.push_back(found);
    reply.push_back(json::value::make_array());
    return reply;
  });
  // Gives the engine and its library to peer 1, so that the start finds an account. The handle is
  // stored as JSON text, its quotes included.
  exec_user(
      "INSERT INTO peer_engines(engineid,peerid) VALUES ('eng-a',1);"
      "INSERT INTO peer_libraries(engineid,lib_handle,lib_data) VALUES ('eng-a','\"lib\"','{}');");
  const auto bg = [&](const std::string& extra) {
    return parse(call("bgCall", R"({"method":"transfer.start","args":{"LibraryId":["eng-a","lib"],)"
                                R"("PeerImageIds":["i1"]},"extra":)" +
                                    extra + "}"));
  };
  // The t9 in extra is there to be overwritten: the listing must show null while this start has no
  // transfer id. The second call's extra, 7, is no object and must add no members.
  const json::value waiting = bg(R"({"Label":"first","TransferId":"t9"})");
  ASSERT_TRUE(at_peer.wait_arrived(1));
  const json::value done = bg("7");
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(1, std::chrono::minutes(1)));
  const std::string listed = call("transferAll");
  at_peer.open();
  ASSERT_TRUE(BackgroundCall::wait_running_at_most(0, std::chrono::minutes(1)));
  // Neither call entry has a PeerId, and null sorts before r1, so both precede the rows; between
  // them, the null TransferId precedes t3. The first row is photo 1 of t1.
  const std::string calls = R"([{"CallId":)" + text(waiting) +
                            R"(,"Label":"first","TransferId":null},{"CallId":)" + text(done) +
                            R"(,"TransferId":"t3"},{"AlbumId":null,"Downloaded":300,)";
  EXPECT_EQ(listed.substr(0, calls.size()), calls);
  // 181 is 16 * 11 + 5, photo 11, which must not appear as a row while t3 is listed by its call.
  EXPECT_EQ(listed.find(R"("ImageId":181)"), std::string::npos);
  call("bgEnd", R"({"id":)" + text(done) + "}");
  EXPECT_NE(call("transferAll").find(R"("TransferId":"t3")"), std::string::npos);
}

// Photo 5 must stay in state 4 when all of t2 is set to 2. Where a bad record follows a good one,
// the good one's change must be undone too.
TEST_F(TransferRows, ChangeStateTable) {
  const std::string t1 = t1_rows, t2 = t2_rows;
  // The reply is compared by its beginning, so a bare "error: " accepts any cause. Empty rows mean
  // that the table must be as it was before.
  const struct {
    std::string args, expected, rows;
  } cases[] = {
      {R"({"RecordIds":[["t1"]],"State":2})", "null", "1|-|1|2 1|1|2|2 1|1|3|2 1|2|4|2 " + t2},
      {R"({"RecordIds":[["t1",null]],"State":1})", "null", "1|-|1|1 1|1|2|1 1|1|3|2 1|2|4|3 " + t2},
      {R"({"RecordIds":[["t1",19]],"State":0})", "null", "1|-|1|0 1|1|2|0 1|1|3|0 1|2|4|3 " + t2},
      {R"({"RecordIds":[["t1",19,37],["t1","a2"]],"State":2})", "null",
       "1|-|1|0 1|1|2|2 1|1|3|2 1|2|4|2 " + t2},
      {R"({"RecordIds":[["t2"]],"State":2})", "null", t1 + "2|-|5|4 2|-|6|2 2|-|7|2"},
      {R"({"RecordIds":[],"State":0})", "null", ""},
      {R"({"RecordIds":[["t9"]],"State":0})", "null", ""},
      {R"({"RecordIds":[["t1"]],"State":4})", "error: invalid state argument", ""},
      {R"({"RecordIds":[["t1"]],"State":-1})", "error: invalid state argument", ""},
      {R"({"RecordIds":[["t1"],["t1",null,21,1]],"State":2})", "error: invalid RecordId", ""},
      {R"({"RecordIds":[["t1"],[]],"State":2})", "error: invalid RecordId", ""},
      {R"({"RecordIds":[["t1"],["t1",null,null]],"State":2})", "error: ", ""},
      {R"({"RecordIds":[["t1"]],"State":"1"})", "error: ", ""},
      {R"({"State":1})", "error: ", ""},
  };
  const std::string before = states();
  EXPECT_EQ(before, t1 + t2);
  for (const auto& c : cases) {
    EXPECT_EQ(call("transferChangeState", c.args).substr(0, c.expected.size()), c.expected)
        << c.args;
    EXPECT_EQ(states(), c.rows.empty() ? before : c.rows) << c.args;
    set_up_rows();
  }
}

// Unlike a state change, removal also takes rows in state 4: the record t2, null, 85 deletes photo
// 5. A malformed record after a valid one must leave the valid one's rows in place.
TEST_F(TransferRows, RemoveTable) {
  const std::string t1 = t1_rows, t2 = t2_rows;
  const struct {
    std::string args, expected, rows;
  } cases[] = {
      {R"({"RecordIds":[["t1"]]})", "null", t2},
      {R"({"RecordIds":[["t1",null],["t2",null,85]]})", "null",
       "1|1|2|1 1|1|3|2 1|2|4|3 2|-|6|0 2|-|7|0"},
      {R"({"RecordIds":[["t1",19]]})", "null", "1|-|1|0 1|2|4|3 " + t2},
      {R"({"RecordIds":[["t1"],["t1",1,2,3]]})", "error: invalid RecordId", ""},
      {R"({"RecordIds":"t1"})", "error: ", ""},
  };
  const std::string before = states();
  for (const auto& c : cases) {
    EXPECT_EQ(call("transferRemove", c.args).substr(0, c.expected.size()), c.expected) << c.args;
    EXPECT_EQ(states(), c.rows.empty() ? before : c.rows) << c.args;
    set_up_rows();
  }
}

}  // namespace ui_transfer_rows_test
}  // namespace Logic
