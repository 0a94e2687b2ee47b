/*
 * Runs transfer starts against a populated test library with a faked peer and checks the calls
 * sent, the progress reports, the rows made and what remains after an undo or a failure. A test
 * sets the peer's reply with answer(), then calls start(), which dispatches "transferStart" by
 * name and gives back text, or start_and_undo(), which also undoes the start and compares the
 * library before and after. The fixture keeps the last start's calls, reports and result in
 * members, so assertions on them must come before the next start. The face box tests call
 * box_from_corners directly and need no library. Their last test checks the arithmetic against a
 * Python script written into the test directory.
 */
#include "TDEngine/ui_sharing/ui_transfers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/thread/thread.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "dba/test_support.hpp"
#include "icache/manipulations.hpp"

namespace Logic {
namespace ui_transfers_test {

using testing::parse;
using testing::text;

// The comma expression runs the registrar for its effect and gives the constant its value, so the
// transfer methods are registered during static initialisation. The tests dispatch "transferStart"
// by name and depend on this.
const bool transfer_methods_registered =
    (MethodTable::add_ui_registrar(&register_transfer_methods), true);

// The text of a 24-byte digest, distinct per n.
std::string digest(int n) { return std::string(30, 'Q') + (n < 10 ? "0" : "") + std::to_string(n); }

// A peer photo record as the peer server writes it; `more` (JSON members) replace the defaults.
json::value peer_photo(int n, const std::string& more = "") {
  // With no override this is a valid record whose size is 1000 bytes and 640 x 480 pixels; the
  // tests that insert a matching local photo repeat these three values, because a start compares
  // them.
  json::value p = parse(R"({"FileSize":1000,"Width":640,"Height":480,"SN":3,)"
                        R"("ImageDate":"20100307T140509","DatePrecision":0,)"
                        R"("OriginalImageDate":null,"Caption":null,"Manipulations":null})");
  p["ImageId"] = json::value("i" + std::to_string(n));
  p["FileHash"] = json::value(digest(n));
  // The overrides are parsed as an object of their own and assigned last, so they can replace the
  // id and the hash too, which the invalid hash cases use. An empty `more` parses as {} and
  // changes nothing.
  const json::value replaced = parse("{" + more + "}");
  for (const auto& [key, value] : replaced.get_object()) p[key] = value;
  return p;
}

// Unlike in peer_photo, the ids are assigned after `more`, so a caller cannot replace them. A
// record has no person, eyes or corners unless `more` gives them.
json::value peer_face(int photo, int face, const std::string& more) {
  json::value f = parse("{" + more + "}");
  f["ImageId"] = json::value("i" + std::to_string(photo));
  f["FaceId"] = json::value("f" + std::to_string(face));
  return f;
}

// A fragment of JSON members for the `more` of peer_face. Both eyes together are enough for a face
// to be stored without a person.
constexpr const char* eyes = R"("ImageLeftEye":[10,20],"ImageRightEye":[30,20])";

// The populated library with a peer library: peer 1 ("peer-a") shares the library "lib" of
// the engine "eng-a"; a peer that answers every "multiQuery" with one photos and one faces
// result and every "people" with `persons_`.  Ids in their text form ("t1", "r1").
class TransferStart : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // The id encoding is a global setting, so the former value is kept here and put back by
    // TearDown; otherwise later tests would see ids in the text form.
    encoding_ = Data::id_json_encoding();
    Data::set_id_json_encoding(2);
    local_ = std::make_shared<testing::test_local_ui>(true);
    // lib_handle holds JSON text, so the double quotes belong to the stored value. The doubled
    // apostrophe is SQL for a single one, which makes the second handle "it's".
    exec_user(
        "INSERT INTO peer_engines(engineid,peerid) VALUES ('eng-a',1);"
        "INSERT INTO peer_libraries(engineid,lib_handle,lib_data) VALUES ('eng-a','\"lib\"','{}'),"
        "('eng-a','\"it''s\"','{}');");
    // The function captures the fixture and is held process-wide, so it must be taken out before
    // the fixture is destroyed.
    UI_Transfers::set_peer_call(
        [this](UI&, const std::string& method, const json::value& args) -> json::value {
          // Each entry is the method, a space and the arguments as JSON text, in call order, so a
          // test can compare a whole request with one string.
          sent_.push_back(method + " " + text(args));
          if (method == "multiQuery") return multi_;
          return json::value(persons_);
        });
  }
  void TearDown() override {
    // Goes first, so that nothing can call into this fixture while the rest of it is taken down.
    UI_Transfers::set_peer_call({});
    Data::set_id_json_encoding(encoding_);
    local_.reset();
    ui_library_test::TearDown();
  }

  void answer(const std::vector<json::value>& photos, const std::vector<json::value>& faces = {},
              const std::vector<json::value>& persons = {}) {
    // Builds the reply for one pair of queries: photos at index 0, faces at index 1. The fake
    // gives this same pair however many queries were sent, so a test that selects photos, albums
    // and branches together still gets each record once.
    multi_ = json::value::make_array();
    multi_.push_back(json::value(json::array_type(photos.begin(), photos.end())));
    multi_.push_back(json::value(json::array_type(faces.begin(), faces.end())));
    persons_ = json::array_type(persons.begin(), persons.end());
  }

  // "transferStart" with `more` arguments beside the library and the photos i1 ... (dispatched:
  // its reports go to reports_); the result's text, or "error: " and the error's text.
  std::string start(const std::string& more = R"("PeerImageIds":["i1"])",
                    const std::string& library = R"(["eng-a","lib"])") {
    // Only what was recorded is cleared. The peer's reply stays, so several starts can run on one
    // answer().
    reports_.clear();
    sent_.clear();
    const json::value args =
        parse(R"({"LibraryId":)" + library + (more.empty() ? "" : "," + more) + "}");
    try {
      // result_ is assigned only when the call returns; after an error it still holds the result
      // of the last successful start.
      result_ = local_
                    ->dispatch_call("transferStart", args,
                                    [this](const json::value& r) {
                                      reports_.push_back(r);
                                      return true;
                                    })
                    .to_value();
      return text(result_);
    } catch (const std::exception& e) {
      return "error: " + testing::error_cause(e.what());
    }
  }

  // The stable dump with the transfer counter left out, and the photos and faces a start made
  // (ids above the populated ones) with the group thumbnails they gave: its undo leaves those.
  std::string undo_dump() {
    // Clears what a start changes for good, so that dumps from before the start and after its undo
    // can be equal. The limits 4 and 10 are the highest face and photo ids of the populated
    // library. Rows a test inserts above them, such as photo 20, drop out of both dumps alike.
    return dump(
        "UPDATE albums SET serial_number = 0; UPDATE persons SET dirty_sem = 0;"
        "UPDATE groups SET thumbid = NULL, thumb_auto = 0, serial_number = 0;"
        "DELETE FROM config_vars WHERE name = 'db/prev_transfer_id';"
        "DELETE FROM faces WHERE faceid > 4; DELETE FROM images WHERE imageid > 10;");
  }
  // Starts with `more`, expects success, runs `check` on what the start made, undoes the start
  // through the UI and expects the library as before but for what the undo leaves.
  json::value start_and_undo(const std::string& more = R"("PeerImageIds":["i1"])",
                             const std::function<void()>& check = {}) {
    const std::string before = undo_dump();
    const std::string outcome = start(more);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with "error: " and not whether it occurs somewhere.
    EXPECT_EQ(outcome.rfind("error: ", 0), std::string::npos) << outcome;
    const json::value result = result_;
    // Has to run between the start and its undo, because the undo takes away the transfer rows
    // that the checks read.
    if (check) check();
    json::value handle = json::value::make_object();
    handle["Handle"] = result["undo"];
    EXPECT_EQ(testing::call(*local_, "undo", handle).error, "");
    EXPECT_EQ(dump_difference(before, undo_dump()), "") << more;
    return result;
  }
  // What a start left: transfer rows (transfer, album, photo, state), the photos above 10
  // (hash suffix, present, processed) and the persons above 2.
  std::string state() {
    // Reads the transfers table alone. Columns are joined by "|" and rows by a space, so one row
    // reads "t1|-|11|0|peer-a": transfer 1, no album, photo 11, state 0, peer "peer-a".
    return rows(
        "SELECT 't' || transferid, IFNULL(transfer_albumid,'-'), transfer_imageid, "
        "transfer_state, transfer_peerid FROM transfers ORDER BY 1,2,3");
  }

  std::shared_ptr<testing::test_local_ui> local_;
  std::uint32_t encoding_ = 0;
  json::value multi_ = json::value::make_array();
  json::array_type persons_;
  std::vector<std::string> sent_;
  std::vector<json::value> reports_;
  json::value result_;
};

// --- the call: arguments, peer calls, reports ------------------------------------------------

TEST_F(TransferStart, ArgumentErrorsLeaveNothing) {
  answer({peer_photo(1)});
  const std::string before = dump();
  const struct {
    std::string library, more, expected;
  } cases[] = {
      {R"(["eng-a"])", "", "error: invalid library id"},
      {R"(["eng-a","lib",1])", "", "error: invalid library id"},
      {R"(["eng-a","other"])", "", "error: library not found"},
      {R"(["eng-b","lib"])", "", "error: library not found"},
      {R"(["eng-a",{"lib":1}])", "", "error: library not found"},
      {R"(["eng-a","lib"])", R"("PeerImageIds":"i1")", "error: "},
      {R"(["eng-a","lib"])", R"("PeerImageIds":["i1"],"delay":"2")", "error: "},
  };
  // The empty sent_ shows that the library id and the arguments are checked before the peer is
  // called. Expected texts are compared as prefixes; the last two cases require only that some
  // error is thrown.
  for (const auto& c : cases) {
    const std::string outcome = start(c.more, c.library);
    EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.library << c.more;
    EXPECT_TRUE(sent_.empty()) << c.library;
  }
  EXPECT_EQ(dump(), before);
}

// The handle from the call has to match the row's JSON text even though it contains an apostrophe,
// which would end an unescaped SQL string. The 16 characters compared stop after the "t" of the
// transfer id, since its number and the undo handle follow.
TEST_F(TransferStart, HandleWithQuoteMatchesItsRow) {
  answer({peer_photo(1)});
  EXPECT_EQ(start(R"("PeerImageIds":["i1"])", R"(["eng-a","it's"])").substr(0, 16),
            R"({"TransferId":"t)");
}

TEST_F(TransferStart, NoSelectionSendsEmptyQueriesAndReturnsNull) {
  multi_ = json::value::make_array();
  const std::string before = dump();
  EXPECT_EQ(start(""), "null");
  // "multiQuery" is sent even with no queries. Its empty reply ends the call after the first
  // report, so "people" is not asked and no transfer is made.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], R"(multiQuery {"LibraryId":["eng-a","lib"],"queries":[]})");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]["localizationId"], json::value(std::int64_t{130}));
  EXPECT_EQ(dump(), before);
}

// Each kind of selection gives a photos query followed directly by a faces query, which is why the
// reply is read in pairs. Ids are sorted and repeats dropped: i2, i1, i2 is sent as i1, i2.
TEST_F(TransferStart, QueriesAreDeduplicatedSetsAndPeopleAlwaysAsked) {
  answer({peer_photo(1)});
  start_and_undo(
      R"("PeerImageIds":["i2","i1","i2"],"PeerAlbumIds":["a5","a5"],"PeerBranchIds":["a7"])");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(
      sent_[0],
      R"(multiQuery {"LibraryId":["eng-a","lib"],"queries":[)"
      R"({"args":{"Query":[{"imageids":["i1","i2"]}]},"method":"photos"},)"
      R"({"args":{"IncludeUnknown":true,"Query":[{"imageids":["i1","i2"]}]},"method":"faces"},)"
      R"({"args":{"Query":[{"albumids":["a5"]}],"albumMembership":0},"method":"photos"},)"
      R"({"args":{"IncludeUnknown":true,"Query":[{"albumids":["a5"]}],"albumMembership":0},)"
      R"("method":"faces"},)"
      R"({"args":{"Query":[{"branchids":["a7"]}],"albumMembership":0},"method":"photos"},)"
      R"({"args":{"IncludeUnknown":true,"Query":[{"branchids":["a7"]}],)"
      R"("albumMembership":0},"method":"faces"}]})");
  // The peer is asked for people although no face names one, here with an empty list.
  EXPECT_EQ(sent_[1], R"(people {"LibraryId":["eng-a","lib"],"PersonIds":[]})");
  // With a place for the photos the peer is asked for their albums.
  start_and_undo(R"("PeerAlbumIds":["a5"],"Type":"event")");
  EXPECT_NE(sent_[0].find(R"("albumMembership":1)"), std::string::npos);
}

TEST_F(TransferStart, FiveReportsCarryTheTransferIdFromTheThird) {
  answer({peer_photo(1)});
  const json::value result = start_and_undo();
  ASSERT_EQ(reports_.size(), 5u);
  const char* steps[] = {"fetching photos", "fetching people", "creating records", "commit",
                         "complete"};
  // Five reports go with a total of 4 because "complete" counts the finished steps from 0 to 4.
  // The localization ids run alongside, from 130 to 134.
  for (std::int64_t i = 0; i < 5; ++i) {
    const json::value& r = reports_[i];
    EXPECT_EQ(r["action"], json::value("TransferStart"));
    EXPECT_EQ(r["total"], json::value(std::int64_t{4}));
    EXPECT_EQ(r["complete"], json::value(i));
    EXPECT_EQ(r["step"], json::value(steps[i]));
    EXPECT_EQ(r["localizationId"], json::value(130 + i));
    EXPECT_EQ(r["TransferId"], i < 2 ? json::value() : result["TransferId"]);
  }
}

TEST_F(TransferStart, OddOrMalformedRepliesFailBeforeAnyWrite) {
  const std::string before = dump();
  // A reply of one element cannot be split into photos and faces pairs, so the size check stops
  // the call.
  multi_ = parse(R"([[]])");
  EXPECT_NE(start().find("(photos_array.size()&1) == 0"), std::string::npos);
  multi_ = parse(R"({"not":"an array"})");
  EXPECT_EQ(start().rfind("error: ", 0), 0u);
  answer({peer_photo(1)});
  persons_.clear();
  // Here the pair is well formed but empty, and the reply to "people" is a text instead of an
  // array. The replacement stays in force until TearDown and does not fill sent_.
  UI_Transfers::set_peer_call([](UI&, const std::string& method, const json::value&) {
    if (method == "people") return json::value("odd");
    return parse(R"([[],[]])");
  });
  EXPECT_EQ(start().rfind("error: ", 0), 0u);
  EXPECT_EQ(dump(), before);
}

TEST_F(TransferStart, TransferIdsKeepCountingAfterRemoval) {
  answer({peer_photo(1)});
  EXPECT_EQ(start_and_undo()["TransferId"], json::value("t1"));
  // With no transfer rows left, an id taken from the highest row would be t1 again. The counter in
  // config_vars survives the undo and gives t2.
  exec("DELETE FROM transfers;");
  EXPECT_EQ(start_and_undo()["TransferId"], json::value("t2"));
}

// An interruption of the start once it reported "creating records" (as "bgEnd" interrupts
// its thread) rolls everything back, the transfer counter included.
TEST_F(TransferStart, InterruptionAfterCreatingRecordsChangesNothing) {
  answer({peer_photo(1)}, {peer_face(1, 1, eyes)});
  const std::string before = dump();
  // The gate holds the worker inside its third report, so the interruption arrives at a known
  // point of the start.
  testing::interruptible_gate third;
  std::string outcome = "not ended";
  boost::thread worker([&] {
    // dispatch_call is used directly here because start() catches only std::exception, and
    // boost::thread_interrupted does not derive from it. The catch-all also keeps the exception
    // from leaving the thread function.
    try {
      local_->dispatch_call("transferStart",
                            parse(R"({"LibraryId":["eng-a","lib"],"PeerImageIds":["i1"]})"),
                            [&](const json::value& r) {
                              // Waits interruptibly, as the start's own delay would.
                              if (r["complete"] == json::value(std::int64_t{2})) third.pass();
                              return true;
                            });
      outcome = "returned";
    } catch (...) {
      outcome = "failed";
    }
  });
  // Interrupting before the worker has reached the gate could stop it in an earlier step, which
  // would not test the rollback after "creating records".
  ASSERT_TRUE(third.wait_arrived(1));
  worker.interrupt();
  // The join comes before outcome is read, since the worker writes it without a lock.
  worker.join();
  EXPECT_EQ(outcome, "failed");
  // Uses the full dump and not undo_dump(), which would delete the transfer counter and so hide a
  // change to it.
  EXPECT_EQ(dump(), before);
}

// --- records: targets --------------------------------------------------------------------------

// Two peer albums: "Day" inside "Trip" (the peer names an album first, its ancestors after),
// one photo each, and i3 chosen alone.
class TransferTargets : public TransferStart {
 protected:
  void SetUp() override {
    TransferStart::SetUp();
    answer({peer_photo(1, R"("AlbumId":"a1","AlbumPath":["Trip"])"),
            peer_photo(2, R"("AlbumId":"a2","AlbumPath":["Day","Trip"])"), peer_photo(3)});
  }
  // Each transfer row's album as its path of names ("-" for none) and the photo's hash suffix.
  std::string placed() {
    // Only one parent level is joined, so a photo in Copy/Trip/Day shows as "Trip/Day|02".
    // Ordering by the hash suffix keeps the rows in the order of the peer's photos, whatever ids
    // they got.
    return rows(
        "SELECT IFNULL((SELECT IFNULL(p.album_name || '/', '') || a.album_name FROM albums a "
        "LEFT JOIN albums p ON p.albumid = a.album_parentid WHERE a.albumid = "
        "t.transfer_albumid),'-'), substr(i.file_hash, 31) FROM transfers t JOIN images i ON "
        "i.imageid = t.transfer_imageid ORDER BY 2");
  }
};

TEST_F(TransferTargets, TargetsPlaceThePeerTree) {
  const std::string selection = R"("PeerAlbumIds":["a1","a2"],"PeerImageIds":["i3"])";
  const struct {
    std::string more, expected, not_copied;
  } cases[] = {
      // no target: rows without album
      {"", "-|01 -|02 -|03", ""},
      // a new album (integer reply of newAlbum)
      {R"("Name":"Copy","Type":"fixed")", "Copy/Trip|01 Trip/Day|02 Copy|03", "0"},
      // an existing album reused (object reply, "Created" false): not undone, kept
      {R"("Name":"Empty","Type":"fixed","ConflictPolicy":1)", "Empty/Trip|01 Trip/Day|02 Empty|03",
       "0"},
      // "ParentId" with a null "Name"
      {R"("Name":null,"ParentId":"a9")", "Newer/Trip|01 Trip/Day|02 Newer|03", "0"},
      // a type alone: the photo chosen alone lies at the root, in no album
      {R"("Type":"event")", "Trip|01 Trip/Day|02 -|03", "0"},
  };
  // Undo leaves the photos, so from the second case on they are found by hash and only albums and
  // transfer rows are new. An empty not_copied stands for a result without "ImagesNotCopied", as
  // in the case without a target.
  for (const auto& c : cases) {
    const std::string more = selection + (c.more.empty() ? "" : "," + c.more);
    const json::value result =
        start_and_undo(more, [&] { EXPECT_EQ(placed(), c.expected) << c.more; });
    EXPECT_EQ(result["ImagesNotCopied"].is_null() ? "" : text(result["ImagesNotCopied"]),
              c.not_copied)
        << c.more;
  }
}

TEST_F(TransferTargets, BadTargetsFailWithNothingKept) {
  // Prepares two targets: album 7 gets a type that is refused, and album 9 gets a child "Trip",
  // the name of the peer's album, so that the conflict policy decides the last two cases.
  exec("UPDATE albums SET album_type = 'bogus' WHERE albumid = 7;");
  album(20, "9", "fixed", "Trip");
  const std::string before = dump();
  const struct {
    std::string more, expected;
  } cases[] = {
      {R"("ParentId":"a99")", "error: album not found"},
      {R"("ParentId":"a7")", "error: album has invalid type"},
      {R"("Type":"Nowhere")", "error: type not found"},
      {R"("Name":"Copy","Type":"fixed","ConflictPolicy":"1","ParentId":null)", ""},
      // An album of the peer's name below the target: a conflict policy that is no integer
      // counts as 0, which refuses it.
      {R"("ParentId":"a9","ConflictPolicy":"1")", "error: album exists"},
      {R"("ParentId":"a9","ConflictPolicy":1)", ""},
  };
  for (const auto& c : cases) {
    const std::string outcome = start(R"("PeerAlbumIds":["a1"],)" + c.more);
    // An empty expected text means the start must succeed. Such a start is not undone here, so the
    // cases after it run on a library that holds its rows.
    if (c.expected.empty()) {
      EXPECT_EQ(outcome.rfind("error: ", 0), std::string::npos) << outcome;
      continue;
    }
    EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.more;
  }
  // Removes by hand what the two successful cases added: albums above 20, photos above 10, their
  // album entries, the transfers and the counter. What remains must equal the dump taken after
  // album 20 was added.
  exec(
      "DELETE FROM transfers; DELETE FROM album_images WHERE imageid > 10;"
      "DELETE FROM albums WHERE albumid > 20; DELETE FROM images WHERE imageid > 10;"
      "DELETE FROM config_vars WHERE name = 'db/prev_transfer_id';");
  EXPECT_EQ(dump_difference(before, dump()), "");
}

// --- records: local matches, repeated photos, bad records -------------------------------------

TEST_F(TransferStart, LocalMatchesCreateNothingAndTakeTheirState) {
  exec(
      "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
      "present,add_date) VALUES (20,1000,'" +
      digest(1) +
      "',640,480,'20100101T000000',1,"
      "'20000101T000000'),(21,1000,'" +
      digest(2) +
      "',640,480,'20100101T000000',0,"
      "'20000101T000000');");
  // Both hashes are in the library, photo 20 as present and photo 21 as not present, so their rows
  // get states 4 and 0. The counts stay at 10 + 2 photos and 4 faces: the peer's faces for matched
  // photos are not stored.
  answer({peer_photo(1), peer_photo(2)}, {peer_face(1, 1, eyes), peer_face(2, 2, eyes)});
  start_and_undo(R"("PeerImageIds":["i1","i2"])", [&] {
    EXPECT_EQ(state(), "t1|-|20|4|peer-a t1|-|21|0|peer-a");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM images"), "12");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM faces"), "4");
    // Only the present match is dated anew.
    EXPECT_EQ(rows("SELECT imageid FROM images WHERE add_date > '2001' AND imageid > 10"), "20");
  });
}

TEST_F(TransferStart, MismatchedMatchFailsWithNothingKept) {
  exec(
      "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
      "present,add_date) VALUES (20,1000,'" +
      digest(1) +
      "',640,480,'20100101T000000',1,"
      "'20000101T000000');");
  const std::string before = dump();
  // Each case differs from the local row by one in a single field. Photo 2 is unknown to the
  // library and comes first, so the unchanged dump shows that a valid photo ahead of the mismatch
  // is not kept either.
  for (const char* field : {R"("FileSize":999)", R"("Width":641)", R"("Height":479)"}) {
    answer({peer_photo(2), peer_photo(1, field)});
    EXPECT_EQ(start(R"("PeerImageIds":["i1","i2"])"),
              "error: image from peer does not match local record")
        << field;
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(TransferStart, TwoPeerPhotosWithOneHashMakeOneRow) {
  json::value twin = peer_photo(1);
  twin["ImageId"] = json::value("i9");
  // Three records with two ids share one hash. They end as one photo, 11, and one transfer row.
  answer({peer_photo(1), twin, peer_photo(1)});
  start_and_undo(R"("PeerImageIds":["i1","i9"])", [&] { EXPECT_EQ(state(), "t1|-|11|0|peer-a"); });
  // The undo left photo 11. Without this delete both records would be compared with that older
  // row, not the twin with the row its own start has just made.
  exec("DELETE FROM images WHERE imageid = 11;");
  // A twin that disagrees on the size is a mismatch with the row just made.
  twin["FileSize"] = json::value(std::int64_t{5});
  answer({peer_photo(1), twin});
  EXPECT_EQ(start(R"("PeerImageIds":["i1","i9"])"),
            "error: image from peer does not match local record");
}

TEST_F(TransferStart, InvalidPhotoRecordsFailTheCall) {
  const std::string before = dump();
  const std::string invalid = "error: invalid photo record from peer";
  const struct {
    std::string more, expected;
  } cases[] = {
      {R"("FileHash":"short")", invalid},
      {R"("FileHash":"QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ=")", invalid},
      {R"("FileHash":"QQQQQQQQQQQQQQQQQQQQQQQQQQQQQ'01")", invalid},
      {R"("FileSize":-1)", invalid},
      {R"("FileSize":4294967296)", invalid},
      {R"("Width":-1)", invalid},
      {R"("Height":-5)", invalid},
      {R"("FileSize":"1000")", "error: "},
      {R"("SN":null)", "error: "},
      {R"("ImageDate":"yesterday")", "error: "},
  };
  // The valid photo 2 precedes the bad record, so the dump also covers records handled before the
  // error. The size limit is tested from both sides: 4294967296 is refused here, while 4294967295
  // passes below.
  for (const auto& c : cases) {
    answer({peer_photo(2), peer_photo(1, c.more)});
    const std::string outcome = start(R"("PeerImageIds":["i1","i2"])");
    EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.more;
  }
  EXPECT_EQ(dump(), before);
  // The largest size a file may have is accepted.
  answer({peer_photo(1, R"("FileSize":4294967295,"Width":0)")});
  // The width of 0 passes as well, while -1 is refused above, so zero is the lower limit for a
  // width.
  start_and_undo();
}

// --- records: people --------------------------------------------------------------------------

TEST_F(TransferStart, PeoplePickOneLocalMatchElseAreCreated) {
  exec(
      "INSERT INTO external_persons(externalid,personid,local_flag) VALUES ('guid:anna',1,1),"
      "('guid:john',2,1);");
  // Builds a person record as the peer sends it; `ids` is the JSON text of the external id array.
  // The first name is "F" plus the id, so the stored name tells which record was used.
  const auto person = [](const std::string& id, const std::string& ids) {
    return parse(R"({"PersonId":")" + id + R"(","FirstName":"F)" + id +
                 R"(","LastName":null,"SN":0,"ExternalIds":)" + ids + "}");
  };
  // p1 holds Anna's id and a new one; p2 holds Anna's and John's; p3 none known; p4 is named
  // only on a photo the library has.
  exec(
      "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
      "present,add_date) VALUES (20,1000,'" +
      digest(4) +
      "',640,480,'20100101T000000',1,"
      "'20000101T000000');");
  // p1 shares one id with local person 1 and becomes that person, who also gains guid:new. p2
  // matches persons 1 and 2, which is no single match, so it is created as 3; p3 matches nobody
  // and becomes 4. p4 is asked for but not created. Of the two records for p1 the first counts, so
  // guid:x is not stored.
  answer({peer_photo(1), peer_photo(4)},
         {peer_face(1, 1, R"("PersonId":"p1")"), peer_face(1, 2, R"("PersonId":"p2")"),
          peer_face(1, 3, R"("PersonId":"p3")"), peer_face(4, 4, R"("PersonId":"p4")")},
         {person("p1", R"(["guid:anna","guid:new"])"), person("p2", R"(["guid:anna","guid:john"])"),
          person("p3", "[]"), person("p4", R"(["guid:four"])"), person("p1", R"(["guid:x"])")});
  start_and_undo(R"("PeerImageIds":["i1","i4"])", [&] {
    EXPECT_EQ(sent_[1],
              R"(people {"LibraryId":["eng-a","lib"],"PersonIds":["p1","p2","p3","p4"]})");
    EXPECT_EQ(rows("SELECT personid, first_name, IFNULL(last_name,'-') FROM persons "
                   "WHERE personid > 2 AND _df IS NULL"),
              "3|Fp2|- 4|Fp3|-");
    // Each new person has a global id of its own; the known ids stay with their holders.
    EXPECT_EQ(rows("SELECT externalid, personid FROM external_persons WHERE externalid LIKE "
                   "'guid:%' ORDER BY 1"),
              "guid:anna|1 guid:john|2 guid:new|1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM external_persons WHERE personid IN (3,4) AND "
                   "local_flag = 1"),
              "2");
    EXPECT_EQ(rows("SELECT IFNULL(personid,'-') FROM faces WHERE imageid > 10 ORDER BY faceid"),
              "1 3 4");
  });
  // A name of another kind than text fails the call.
  json::value numbered = person("p3", "[]");
  numbered["FirstName"] = json::value(std::int64_t{7});
  // Photo 2 is new to the library. Photo 1 was left by the undo above and would be a match, whose
  // faces and people create nothing.
  answer({peer_photo(2)}, {peer_face(2, 5, R"("PersonId":"p3")")}, {numbered});
  EXPECT_EQ(start(R"("PeerImageIds":["i2"])").rfind("error: ", 0), 0u);
}

// --- records: faces ----------------------------------------------------------------------------

TEST_F(TransferStart, FacesNeedAPersonOrEyesAndMarkTheirPhoto) {
  answer({peer_photo(1, R"("Manipulations":[{"rotate":90}])"), peer_photo(2), peer_photo(3)},
         {peer_face(1, 1, std::string(eyes) + R"(,"ImageTag":[40,50])"),
          peer_face(1, 2, R"("ImageLeftEye":[1,2],"ImageRightEye":null)"),
          peer_face(2, 3,
                    R"("ImageTopLeft":[0,0],"ImageTopRight":[4,0],)"
                    R"("ImageBottomLeft":[0,4],"ImageBottomRight":[4,4])"),
          peer_face(1, 1, std::string(eyes) + R"(,"ImageTag":[41,50])")});
  // The expected points go through the same mapping functions with the photo's size and edit list,
  // so the test checks that peer coordinates are mapped before they are stored. The tag has x = 41
  // because the later record of f1 replaces the one with 40.
  const cv::Size size(640, 480);
  const json::value edits = parse(R"([{"rotate":90}])");
  const cv::Point tag = image_transformation::map_point_f({41, 50}, size, edits);
  const cv::Point2f left = image_transformation::map_point_v({10, 20}, size, edits);
  start_and_undo(R"("PeerImageIds":["i1","i2","i3"])", [&] {
    // Photo 1 keeps one face (the later record of f1); photo 2's only face has neither.
    EXPECT_EQ(rows("SELECT substr(file_hash,31), processed FROM images WHERE imageid > 10"),
              "01|1 02|1 03|0");
    // The eye values are passed through a SELECT so that both sides get the database's number
    // format. The last column is "-" because f1 has no corners and so no box.
    EXPECT_EQ(rows("SELECT tag_x, tag_y, left_eye_x, left_eye_y, bbox_x FROM faces "
                   "WHERE imageid > 10"),
              std::to_string(tag.x) + "|" + std::to_string(tag.y) + "|" +
                  rows("SELECT " + std::to_string(left.x)) + "|" +
                  rows("SELECT " + std::to_string(left.y)) + "|-");
  });
  // Malformed points stop the call.
  for (const std::string& face :
       {R"("ImageTag":[1,2,3],)" + std::string(eyes),
        std::string(R"("ImageLeftEye":[1],"ImageRightEye":[2,3])"),
        std::string(R"("PersonId":"p1","ImageTopLeft":[0],"ImageTopRight":[4,0],)"
                    R"("ImageBottomLeft":[0,4],"ImageBottomRight":[4,4])")}) {
    // The third face has corners but no eyes, so it needs person p1, whom this reply supplies, to
    // count as a face to be stored.
    answer({peer_photo(5)}, {peer_face(5, 9, face)},
           {parse(R"({"PersonId":"p1","FirstName":null,"LastName":null,"ExternalIds":[]})")});
    // Searches the whole text, since "ASSERT FAILED" need not stand directly after "error: ".
    EXPECT_NE(start(R"("PeerImageIds":["i5"])").find("ASSERT FAILED"), std::string::npos) << face;
  }
}

// --- face geometry -----------------------------------------------------------------------------

using point = UI_Transfers::point;
using TransferFaceBox = dba::testing::temp_dir_test;

TEST_F(TransferFaceBox, EdgeCases) {
  const json::value none;
  // Centre 2.5 rounds to 2, 3.5 to 4; edges of 4.9 give 4.
  const auto even = UI_Transfers::box_from_corners({0, 0}, {5, 0}, {0, 5}, {5, 5}, none, 9, 9);
  // Rounding halves up would give 3 here, so this value shows the half-to-even rule. The 3.5 below
  // gives 4 under both rules and rules out plain truncation.
  EXPECT_EQ(even.x, 2);
  const auto odd = UI_Transfers::box_from_corners({1, 1}, {6, 1}, {1, 6}, {6, 6}, none, 9, 9);
  EXPECT_EQ(odd.x, 4);
  const auto thin =
      UI_Transfers::box_from_corners({0, 0}, {4.9, 0}, {0, 4.9}, {4.9, 4.9}, none, 9, 9);
  EXPECT_EQ(thin.w, 4);
  EXPECT_EQ(thin.h, 4);
  // Top and bottom pointing left: 180 stays 180.
  const auto left =
      UI_Transfers::box_from_corners({10, 0}, {0, 0}, {10, -10}, {0, -10}, none, 9, 9);
  // The top edge runs from the top left to the top right corner, here (-10, 0), which is exactly
  // 180 degrees. Only angles beyond 180 are brought back, so the limit itself must not turn into
  // -180.
  EXPECT_FLOAT_EQ(left.top, 180.0f);
  EXPECT_FLOAT_EQ(left.bottom, 180.0f);
  // A left edge at -100 degrees: -190 becomes 170.
  const double r = -100.0 / 57.29577951308232;
  // Side edges run from the top corner to the bottom one and have 90 degrees taken off, so that an
  // upright box has 0 for all four edges.
  const auto tilted = UI_Transfers::box_from_corners(
      {0, 0}, {10, 0}, {10 * std::cos(r), 10 * std::sin(r)}, {10, 10}, none, 99, 99);
  EXPECT_NEAR(tilted.left, 170.0f, 1e-3);
  // The edit list's rotation is taken off; the centre goes through the list.
  const json::value turned = parse(R"([{"rotate":90}])");
  // The box leans slightly: top and bottom are at about 2.86 degrees, the sides at about 1.43
  // after the 90 are taken off, so the mean rotation is about 2.15. With the edit list it is about
  // -87.85.
  const auto plain =
      UI_Transfers::box_from_corners({10, 20}, {50, 22}, {9, 60}, {49, 62}, none, 640, 480);
  const auto edited =
      UI_Transfers::box_from_corners({10, 20}, {50, 22}, {9, 60}, {49, 62}, turned, 640, 480);
  EXPECT_FLOAT_EQ(edited.rotate, plain.rotate - 90.0f);
  // The centre is the mean of the corners: (10+50+9+49)/4 = 29.5 and (20+22+60+62)/4 = 41.
  const cv::Point2f centre = image_transformation::map_point_v({29.5f, 41.0f}, {640, 480}, turned);
  EXPECT_EQ(edited.x, static_cast<int>(std::nearbyint(centre.x)));
  EXPECT_EQ(edited.y, static_cast<int>(std::nearbyint(centre.y)));
}

// The formulas computed independently in Python (single-precision steps through struct) on
// random boxes.
TEST_F(TransferFaceBox, MatchesPythonReference) {
  if (dba::testing::command_output("command -v python3").empty()) GTEST_SKIP() << "no python3";
  // A fixed seed gives the same boxes on each run with the same standard library, so a failure can
  // be repeated.
  std::mt19937 random(42);
  std::uniform_real_distribution<double> coord(0, 2000), side(10, 400), turn(-3.2, 3.2),
      jitter(-6, 6);
  std::vector<std::array<point, 4>> boxes;
  std::ofstream in(path("boxes.txt"));
  // 17 significant digits are enough to write a double and read back the same value, so Python
  // starts from exactly the corners the C++ code gets.
  in.precision(17);
  for (int i = 0; i < 200; ++i) {
    const double cx = coord(random), cy = coord(random), w = side(random), h = side(random);
    // Turns go slightly past half a circle either way, so edge angles also fall near the wrap at
    // 180 degrees. The jitter moves each corner on its own, which makes opposite edges differ in
    // length and angle.
    const double a = turn(random), c = std::cos(a), s = std::sin(a);
    const auto at = [&](double dx, double dy) {
      return point{cx + dx * c - dy * s + jitter(random), cy + dx * s + dy * c + jitter(random)};
    };
    // The order is top left, top right, bottom left, bottom right, as box_from_corners takes them
    // and as the script unpacks each line.
    boxes.push_back({at(-w / 2, -h / 2), at(w / 2, -h / 2), at(-w / 2, h / 2), at(w / 2, h / 2)});
    for (const point& p : boxes.back()) in << p.x << " " << p.y << " ";
    in << "\n";
  }
  in.close();
  // f() packs a number into four bytes and back, which repeats the single-precision rounding after
  // each step. Python's round() takes halves to the even number and int() cuts off the fraction,
  // as the box code does for the centre and the lengths. The rotation is the mean of the four edge
  // angles after wrapping.
  const std::string script = R"PY(
import math, struct, sys
f = lambda x: struct.unpack('f', struct.pack('f', x))[0]
def wrap(a):
    while a < -180: a = f(a + 360)
    while a > 180: a = f(a - 360)
    return a
for line in open(sys.argv[1]):
    v = [float(t) for t in line.split()]
    tl, tr, bl, br = [(v[i], v[i + 1]) for i in range(0, 8, 2)]
    cx = f((tl[0] + tr[0] + bl[0] + br[0]) * 0.25); cy = f((tl[1] + tr[1] + bl[1] + br[1]) * 0.25)
    P = [(f(x), f(y)) for x, y in (tl, tr, bl, br)]
    sub = lambda a, b: (f(a[0] - b[0]), f(a[1] - b[1]))
    top, bottom, left, right = sub(P[1], P[0]), sub(P[3], P[2]), sub(P[2], P[0]), sub(P[3], P[1])
    ln = lambda e: f(math.sqrt(f(f(e[0] * e[0]) + f(e[1] * e[1]))))
    ang = lambda e: f(f(math.atan2(e[1], e[0])) * f(57.29577951308232))
    at, ab = wrap(ang(top)), wrap(ang(bottom))
    al, ar = wrap(f(ang(left) - 90)), wrap(f(ang(right) - 90))
    rot = f(f(f(f(at + ab) + al) + ar) * f(0.25))
    print(round(cx), round(cy), int(f(f(ln(top) + ln(bottom)) * f(0.5))),
          int(f(f(ln(left) + ln(right)) * f(0.5))), repr(rot))
)PY";
  std::ofstream(path("ref.py")) << script;
  std::istringstream out(
      dba::testing::command_output("python3 '" + path("ref.py") + "' '" + path("boxes.txt") + "'"));
  for (const auto& b : boxes) {
    std::int32_t x, y, w, h;
    double rotate;
    // Stops at the first line that cannot be read, so a script that fails or prints too little
    // fails the test instead of leaving unset values to compare.
    ASSERT_TRUE(out >> x >> y >> w >> h >> rotate);
    const auto box =
        UI_Transfers::box_from_corners(b[0], b[1], b[2], b[3], json::value(), 4000, 4000);
    // The whole numbers must agree exactly, which works because the script rounds at the same
    // steps. Only the rotation has a tolerance, as the two sides may differ in the last bits of
    // the arc tangent.
    EXPECT_EQ(box.x, x);
    EXPECT_EQ(box.y, y);
    EXPECT_EQ(box.w, w);
    EXPECT_EQ(box.h, h);
    EXPECT_NEAR(box.rotate, rotate, 1e-3);
  }
}

}  // namespace ui_transfers_test
}  // namespace Logic
