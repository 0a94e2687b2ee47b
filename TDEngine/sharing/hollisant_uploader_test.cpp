// The photo-set uploader: its packets and reply checks, and whole exchanges with the fake
// upload engine on the fake relay (TDEngine/testing/fake_upload.py).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/sharing/hollisant_set_uploader.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/fake_service_photo_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/testing.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"

namespace Logic::hollisant_uploader_test {

using Data::Lib::ImageId;
using td_testing::event_process;
using td_testing::fake_relay_process;
using testing::parse;
using testing::test_pki;
using testing::text;
using testing::waiting_log;
using ids = HollisantUploader::image_set;

// Runs during static initialisation, so the upload methods are registered before main starts the
// tests. The comma expression only gives the variable a value to be initialised with.
const bool registered = (MethodTable::add_ui_registrar(&register_upload_service_methods), true);

// "<kind> <text>" of the comm::exception `f` throws, "ok" when it returns.
template <class F>
std::string failure_of(F&& f) {
  // Only comm::exception becomes an outcome string. Another exception type leaves the helper and
  // fails the test, so it cannot be mistaken for an expected failure.
  try {
    f();
    return "ok";
  } catch (const comm::exception& e) {
    return std::to_string(e.kind()) + " " + e.what();
  }
}

// Without an ImageTag the point is the mean of the two top corners, halved toward zero: (10 + 31)
// / 2 gives 20, (20 + 25) / 2 gives 22 and (-3 + 0) / 2 gives -1. One missing top corner leaves
// the tag out, whereas a given ImageTag needs no corners.
TEST(HollisantPackets, TagPointsFallBackToTheMiddleOfTheTopEdge) {
  struct row {
    const char* geometry;
    const char* tag;  // the tag object's "ImageTag", or "left out"
  } rows[] = {
      {R"({"ImageTopLeft": [10, 20], "ImageTopRight": [31, 25], "ImageTag": null})", "[20,22]"},
      {R"({"ImageTopLeft": [-3, 0], "ImageTopRight": [0, 0]})", "[-1,0]"},
      {R"({"ImageTopLeft": [1.5, 4], "ImageTopRight": [8, "x"]})", "[4,2]"},  // non-integers: 0
      {R"({"ImageTopLeft": [10, 20], "ImageTopRight": [31, 25], "ImageTag": [7, 8]})", "[7,8]"},
      {R"({"ImageTag": [7, 8]})", "[7,8]"},
      {R"({"ImageTopLeft": [10, 20], "ImageTopRight": null})", "left out"},
      {R"({"ImageTopLeft": null, "ImageTopRight": null, "ImageTag": null})", "left out"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.geometry);
    const json::value geometry = parse(r.geometry);
    const json::value tag = HollisantSetUploader::tag_object(geometry);
    if (std::string(r.tag) == "left out") {
      EXPECT_TRUE(tag.is_null());
      continue;
    }
    EXPECT_EQ(text(tag["ImageTag"]), r.tag);
    // Corners must pass through unchanged even where the midpoint read them differently: [1.5, 4]
    // stays as it is here although its 1.5 counted as 0 above.
    for (const char* corner :
         {"ImageTopLeft", "ImageTopRight", "ImageBottomLeft", "ImageBottomRight"})
      EXPECT_EQ(tag[corner], geometry[corner]) << corner;
  }
}

// A quarter turn swaps width and height, a half turn does not. With one side unknown nothing is
// swapped: 4000 by unknown, turned by 90 degrees, is still reported as 4000 and null.
TEST(HollisantPackets, SizesAreThoseOfTheEditedPhoto) {
  struct row {
    const char* manipulations;
    std::optional<int> width, height;
    const char* sent;
  } rows[] = {
      {R"([{"rotate": 90}])", 4000, 3000, "[3000,4000]"},
      {R"([{"rotate": 180}])", 4000, 3000, "[4000,3000]"},
      {"null", 4000, 3000, "[4000,3000]"},
      {R"([{"rotate": 90}])", 4000, std::nullopt, "[4000,null]"},
      {"null", std::nullopt, std::nullopt, "[null,null]"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.manipulations);
    const auto [w, h] =
        HollisantSetUploader::reported_size(parse(r.manipulations), r.width, r.height);
    EXPECT_EQ(text(json::array_type{w, h}), r.sent);
  }
}

// A conversation whose one call runs `body`: its reports go to the call's status function.
class calling_state : public comm::state {
 public:
  explicit calling_state(std::function<void()> body) : body_(std::move(body)) {}
  // Whatever name is asked for, the handler runs the body and answers null. It captures this, so
  // the state has to outlive the call.
  handler find_method(const std::string&) override {
    return [this](comm::state&, const json::value&) {
      body_();
      return json::value_puller(json::value());
    };
  }

 private:
  std::function<void()> body_;
};

// Fixture for both kinds of test. Packet and reply checks drive an uploader by hand and need no
// relay; whole exchanges call start() first, which creates the relay and the connection that
// uploader() then hands out through its connect hook.
class HollisantTest : public testing::fake_service_photo_test {
 protected:
  void SetUp() override {
    fake_service_photo_test::SetUp();
    // TearDown makes the same check, so a fixture that was not set up is neither filled here nor
    // dismantled there.
    if (!set_up()) return;
    std::filesystem::create_directories(path("derived"));
    Data::Lib::Images::set_derived_image_folder(path("derived"));
    // Remembered sets and invitation counts outlive a single uploader, since uploader() makes a
    // new one for each operation. Tests that expect "set-1" to go up afresh depend on starting
    // without them.
    HollisantSetUploader::forget_process_state();
    pool_.start(2);
    // The surrounding blanks and the tab are deliberate: startSetUpload is expected to carry "Ann
    // Lee" and "acc-1" without them.
    store("remote/display_name", json::value("  Ann Lee\t"));
    store("reg/user/AccountId", json::value(" acc-1 "));
  }
  void TearDown() override {
    if (!set_up()) return;
    // The connection goes first, then the relay it talks to, and the pool it was created on is
    // joined last. The pointer may be null, either because start() was not called or because the
    // test dropped the connection itself.
    if (connection_) connection_->stop();
    connection_.reset();
    relay_.reset();
    pool_.join();
    Data::Lib::Images::set_derived_image_folder({});
    fake_service_photo_test::TearDown();
  }

  void store(const char* key, const json::value& value) {
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set(key, value);
    t.commit();
  }
  // Photo `id` as a real JPEG of w x h pixels (by default a size of its own: photos differ).
  void real_photo(int id, int w = 0, int h = 48) {
    // The default gives photo 2 a size of 62 x 48 and photo 3 one of 63 x 48, numbers that later
    // expectations use.
    if (w == 0) w = 60 + id;
    photo(id);
    real_file(id, "p" + std::to_string(id) + ".jpg", w, h);
  }
  // The fake relay, standing in for the upload engine with `faults` (fake_upload.py's).
  void start(const std::string& faults = "{}", int call_timeout_seconds = 60) {
    // The faults are spliced in as JSON text, so the argument must itself be a valid JSON object.
    json::value script = parse(R"({"upload": {"faults": )" + faults + "}}");
    // The folder is added as a JSON value instead of being spliced into the text, so characters in
    // the path need no escaping by hand.
    script["upload"]["folder"] = json::value(path("received"));
    relay_ = std::make_unique<fake_relay_process>(testing::fake_python(), td_tree::source_dir(),
                                                  test_pki::folder(), text(script));
    // The relay has to exist before this point, because the connection is made to the port it
    // reports.
    PeerConnectionSettings s;
    s.call_timeout_seconds = call_timeout_seconds;
    connection_ =
        PeerConnection::create(HollisantSettings::default_engine_id(), "127.0.0.1", relay_->port(),
                               context("service-ca"), context("issuer-ca"), pool_, s);
  }
  static std::shared_ptr<comm::tls_context> context(const std::string& ca) {
    return td_testing::engine_tls_context(test_pki::folder(), "engine-a", ca);
  }
  HollisantUploader::pointer uploader() {
    HollisantSettings s;
    // The hook looks at connection_ when an operation connects, not when the uploader is made.
    // Before start() it returns an empty pair, which is how tests obtain a service out of reach.
    s.connect = [this](const std::string& engine) {
      ++connects_;
      EXPECT_EQ(engine, HollisantSettings::default_engine_id());
      return connection_ ? connection_->get_connection() : PeerConnection::connection_pair{};
    };
    return HollisantSetUploader::create(std::move(s));
  }
  // The upload engine's calls of `method` once `n` came (all of them so far with n = 0).
  std::vector<json::value> calls(const std::string& method, std::size_t n = 0) {
    return relay_->events().wait(
        [&](const json::value& e) {
          return event_process::is(e, "upload") && e["method"].get_string().view() == method;
        },
        n);
  }
  // Every call made before is reported once this returns: the relay answers a session's
  // calls in order.
  void settle() {
    // Each settle call carries a new number, and the next line waits until that many have been
    // reported. As calls are answered in order, the reports of earlier calls have arrived by then.
    connection_->call_and_wait("settle", json::value(static_cast<std::int64_t>(++settles_)));
    relay_->calls("settle", settles_);
  }
  // Settling first is what makes a count exact. Without it a count of 0 could merely mean that the
  // report had not arrived yet, and an unwanted extra call would go unnoticed.
  std::size_t count(const std::string& method) {
    settle();
    return calls(method).size();
  }

  // Runs `f` as the UI call it serves: its progress reports, as "complete/total step id".
  template <class F>
  std::vector<std::string> reported(F&& f) {
    // The work runs inside a dispatched call because upload reports its progress to the UI call on
    // the current thread; called directly, it would have no status function to collect from.
    return reported_call(std::make_shared<calling_state>(std::forward<F>(f)), "upload",
                         json::value());
  }
  std::vector<std::string> reported_call(const std::shared_ptr<comm::state>& state,
                                         const std::string& method, const json::value& args,
                                         json::value* result = nullptr) {
    std::vector<std::string> reports;
    // The function refers to the local vector, so the call has to be finished before this method
    // returns; to_value below yields the final result first.
    const comm::state::status_function status = [&](const json::value& r) {
      reports.push_back(std::to_string(r["complete"].get_integer()) + "/" +
                        std::to_string(r["total"].get_integer()) + " " +
                        r["step"].get_string().str() + " " +
                        std::to_string(r["localizationId"].get_integer()));
      // Checked on every report, so the strings compared by the tests can leave the action out.
      EXPECT_EQ(r["action"], json::value("HollisantUpload"));
      return true;
    };
    json::value value = state->dispatch_call(method, args, status).to_value();
    // Callers interested only in the progress pass no result pointer, and the value is dropped.
    if (result) *result = std::move(value);
    return reports;
  }

  // Declared before the relay and the connection, so it is destroyed after them; the connection
  // was created with a reference to this pool.
  comm::service_pool pool_{0, "PEER"};
  std::unique_ptr<fake_relay_process> relay_;
  std::shared_ptr<PeerConnection> connection_;
  // Atomic because the concurrent test runs the connect hook from several threads at once.
  std::atomic<int> connects_{0};
  // A plain integer suffices: settle() is called from the test's own thread, in the concurrent
  // test only after the workers are joined.
  std::size_t settles_ = 0;
};

// Drives one uploader by hand, without a relay, through begin, packet and reply. Album names are
// joined with the nameless album left out, a person gives only the first name, and a face without
// a person or without a first name is sent with a null name.
TEST_F(HollisantTest, APhotoPacketCarriesTheLibrarysViewOfThePhoto) {
  real_photo(1, 1280, 960);
  real_photo(2);
  exec(
      "UPDATE images SET caption = 'Beach day', manipulations = '[{\"rotate\":90}]'"
      " WHERE imageid = 1;"
      "INSERT INTO albums(albumid,album_type,album_name) VALUES (1,'fixed','Beach'),"
      " (2,'fixed',NULL), (3,'event','2010'), (4,'fixed','Other');"
      "INSERT INTO album_images(albumid,imageid) VALUES (1,1),(2,1),(3,1),(4,2);"
      "INSERT INTO persons(personid,first_name,last_name) VALUES (1,'Anna','Smith'),"
      " (2,NULL,'Rome');"
      "INSERT INTO faces(faceid,imageid,personid,tag_x,tag_y,bbox_x,bbox_y,bbox_w,bbox_h,"
      "bbox_rotate) VALUES (1,1,1,100,200,NULL,NULL,NULL,NULL,NULL),"
      " (2,1,2,50,60,NULL,NULL,NULL,NULL,NULL), (3,1,NULL,10,20,NULL,NULL,NULL,NULL,NULL),"
      " (4,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);");
  // The concrete type is needed for the packet and reply steps, which the HollisantUploader
  // interface does not offer.
  auto u = std::static_pointer_cast<HollisantSetUploader>(uploader());
  u->begin({ImageId(1), ImageId(2)});
  json::value packet = u->next_photo_packet();
  EXPECT_EQ(packet["content"].as_binary().size() > 0, true);
  EXPECT_EQ(packet["thumbnail"].as_binary().size() > 0, true);
  // The image bytes are only checked for being there; removing them lets the rest of the packet be
  // compared as one text. For photo 1 the quarter turn swaps 1280 x 960, and a tag at (100, 200)
  // moves to x = 960 - 1 - 200 = 759, y = 100.
  packet.erase("content");
  packet.erase("thumbnail");
  // Tags in the photo as shown (turned by 90 degrees: 960 wide); the face without a tag point
  // or a box is left out.
  EXPECT_EQ(text(packet),
            R"({"album":"Beach, 2010","caption":"Beach day","ext":"jpg","hash":"","height":1280,)"
            R"("tags":[{"ImageBottomLeft":null,"ImageBottomRight":null,"ImageTag":[759,100],)"
            R"("ImageTopLeft":null,"ImageTopRight":null,"name":"Anna"},)"
            R"({"ImageBottomLeft":null,"ImageBottomRight":null,"ImageTag":[899,50],)"
            R"("ImageTopLeft":null,"ImageTopRight":null,"name":null},)"
            R"({"ImageBottomLeft":null,"ImageBottomRight":null,"ImageTag":[939,10],)"
            R"("ImageTopLeft":null,"ImageTopRight":null,"name":null}],"width":960})");
  // `current` moves only with an accepted reply.
  EXPECT_EQ(u->current(), ImageId(1));
  // The set reply comes first because it stores the hash the photo reply is compared with. That is
  // also why the first packet carried an empty hash and the next one carries "S".
  u->read_set_info_reply(parse(R"({"success": true, "hash": "S"})"));
  u->read_photo_reply(parse(R"({"success": true, "hash": "S"})"));
  packet = u->next_photo_packet();
  EXPECT_EQ(packet["album"], json::value("Other"));
  EXPECT_EQ(packet["caption"], json::value());
  EXPECT_EQ(text(json::array_type{packet["width"], packet["height"]}), "[62,48]");
  EXPECT_EQ(packet["hash"], json::value("S"));
  EXPECT_EQ(text(packet["tags"]), "[]");
  u->read_photo_reply(parse(R"({"success": true, "hash": "S"})"));
  // A null packet marks the end of the set, once the reply for the last photo has been accepted.
  EXPECT_TRUE(u->next_photo_packet().is_null());
  EXPECT_EQ(log_->count("hollisant: Successfully received reply for photo packet with ImageId = 1"),
            1u);

  // A named face whose person is gone; a photo no longer present; no photo at all.
  exec(
      "INSERT INTO persons(personid,first_name) VALUES (3,'Gone');"
      "INSERT INTO faces(faceid,imageid,personid,tag_x,tag_y) VALUES (5,2,3,1,1);"
      "UPDATE persons SET _df = 1 WHERE personid = 3;");  // deleted, its undo pending
  // A second begin replaces the finished set on the same uploader and starts again from the first
  // photo given.
  u->begin({ImageId(2)});
  EXPECT_EQ(failure_of([&] { u->next_photo_packet(); }), "9 Person not found");
  EXPECT_EQ(log_->count("hollisant error: PersonId 3 not found"), 1u);
  exec("UPDATE images SET present = 0 WHERE imageid = 2;");
  // No new begin is needed: the failed packet left photo 2 current. Its face still names the
  // missing person, so the changed error shows that the photo is looked up before its tags.
  EXPECT_EQ(failure_of([&] { u->next_photo_packet(); }), "9 Image not found");
  u->begin({ImageId(7)});
  EXPECT_EQ(failure_of([&] { u->next_photo_packet(); }), "9 Image not found");
  close();
  EXPECT_EQ(failure_of([&] { u->next_photo_packet(); }), "8 library not open");
}

// Each row feeds one reply to the three checks. A reply of the wrong shape or with its hash
// missing or null is kind 10; one that is well formed but not a literal true success, or whose
// hash differs from the stored one, is kind 6.
TEST_F(HollisantTest, EveryReplyIsChecked) {
  struct row {
    const char* reply;
    const char* set_info;  // outcome of the "startSetUpload" reply check
    const char* photo;     // of the "uploadPhoto" check, with the set hash "S"
    const char* invite;    // of the "sendInvite" check, with the set hash "S"
  } rows[] = {
      {R"({"success": true, "hash": "S", "set_hash": "S", "inv_hash": "I"})", "ok", "ok", "ok"},
      {"null", "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication"},
      {R"(["success"])", "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication"},
      {R"({"success": true})", "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication"},
      {R"({"success": true, "hash": null, "set_hash": "S", "inv_hash": null})",
       "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication",
       "10 hollisant: Problem with json communication"},
      {R"({"success": 1, "hash": "S", "set_hash": "S", "inv_hash": "I"})", "6 hollisant error",
       "6 hollisant error", "6 hollisant error"},
      {R"({"success": false, "hash": "S", "set_hash": "S", "inv_hash": "I", "type": "quota",)"
       R"( "error_msg": "full"})",
       "6 hollisant error", "6 hollisant error", "6 hollisant error"},
      {R"({"success": true, "hash": "T", "set_hash": "T", "inv_hash": "I"})", "ok",
       "6 hollisant error", "6 hollisant error"},
      {R"({"success": true, "hash": 5, "set_hash": 5, "inv_hash": 7})", "ok", "6 hollisant error",
       "6 hollisant error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    const json::value reply = parse(r.reply);
    auto u = std::static_pointer_cast<HollisantSetUploader>(uploader());
    u->begin({ImageId(1)});
    EXPECT_EQ(failure_of([&] { u->read_set_info_reply(reply); }), r.set_info);
    // Stores "S" whatever the reply under test did before. The row with "T" passes the first
    // check, because no hash was stored to compare with, and would otherwise leave "T" for the
    // photo and invitation checks.
    u->read_set_info_reply(parse(R"({"success": true, "hash": "S"})"));
    EXPECT_EQ(failure_of([&] { u->read_photo_reply(reply); }), r.photo);
    // With a single photo, an accepted reply moves past the end and leaves no current photo; a
    // rejected one keeps photo 1 in place.
    EXPECT_EQ(u->current(),
              std::string(r.photo) == "ok" ? std::nullopt : std::optional(ImageId(1)));
    EXPECT_EQ(failure_of([&] { u->read_invite_reply(reply); }), r.invite);
    // The invitation hash is taken over only once the whole reply has passed, so it stays empty
    // after a failure.
    EXPECT_EQ(u->invite_hash(), std::string(r.invite) == "ok" ? "I" : "");
  }
  // Three entries come from one row, the one with success 1 and no type, as each of its three
  // checks logs once. The quota row below adds its three in the same way.
  EXPECT_EQ(log_->count("hollisant error: (type: null) null"), 3u) << log_->all();
  EXPECT_EQ(log_->count("hollisant error: (type: \"quota\") \"full\""), 3u);
  EXPECT_EQ(log_->count("hollisant error: Hash returned: T is not the same as hash stored: S"), 1u);
  // The empty text comes from the row with numeric hashes: a set_hash of 5 is read as an empty
  // string and so differs from "S".
  EXPECT_EQ(log_->count("hollisant error: setHash returned:  is not the same as setHash stored: S"),
            1u);

  // An invitation without photos expects an empty set hash back.
  auto u = std::static_pointer_cast<HollisantSetUploader>(uploader());
  // With no photos there is no set, so the stored set hash stays empty and only an empty one
  // matches. The rejected reply does not spoil the uploader, which accepts the next one.
  u->begin({}, "a@x");
  EXPECT_EQ(text(u->make_invite_packet()), R"({"email":"a@x","set_hash":""})");
  EXPECT_EQ(failure_of([&] {
              u->read_invite_reply(parse(R"({"success": true, "set_hash": "S",)"
                                         R"( "inv_hash": "I"})"));
            }),
            "6 hollisant error");
  EXPECT_EQ(failure_of([&] {
              u->read_invite_reply(parse(R"({"success": true, "set_hash": "",)"
                                         R"( "inv_hash": "I"})"));
            }),
            "ok");
}

// The total is the number of photos plus two, for connecting and for starting the set. Three
// photos give 5: the photos are reported at 2, 3 and 4, and completion at 5.
TEST_F(HollisantTest, ASetGoesUpPhotoByPhotoWithProgress) {
  real_photo(1, 1600, 1200);
  real_photo(2, 300, 900);
  real_photo(3);
  exec("UPDATE images SET caption = 'third' WHERE imageid = 3;");
  start();
  json::value result;
  EXPECT_EQ(reported([&] {
              result = uploader()->upload({ImageId(3), ImageId(1), ImageId(2)});
            }),
            (std::vector<std::string>{"0/5 Connecting to Hollisant 103",
                                      "1/5 Starting photo set upload 100",
                                      "2/5 Uploading photo(s) 101", "3/5 Uploading photo(s) 101",
                                      "4/5 Uploading photo(s) 101", "5/5 Upload complete 102"}));
  EXPECT_EQ(text(result), R"({"hash":"set-1","link":"https://share.tandorelle.invalid/~set-1"})");
  // Asking for one call waits for its report, which reaches the test separately from the reply
  // that ended the upload.
  const auto started = calls("startSetUpload", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(text(started[0]["args"]), R"({"eid":"acc-1","is_secure":false,"uname":"Ann Lee"})");
  const auto photos = calls("uploadPhoto", 3);
  ASSERT_EQ(photos.size(), 3u);
  std::vector<std::string> captions;
  for (const json::value& p : photos) {
    EXPECT_EQ(p["args"]["hash"], json::value("set-1"));
    captions.push_back(text(p["args"]["caption"]));
  }
  // The ids were given as 3, 1, 2, but a std::set iterates in ascending order, so the captioned
  // photo 3 arrives last.
  EXPECT_EQ(captions, (std::vector<std::string>{"null", "null", R"("third")"}));  // id order
  EXPECT_EQ(log_->count("hollisant: Successfully uploaded 3 photos with setHash = set-1"), 1u);
  // What the service received is a JPEG within 640 x 480 and a thumbnail within 200 x 200.
  struct row {
    int n;
    const char* content;
    const char* thumbnail;
  } rows[] = {{1, "640 480", "200 150"}, {2, "160 480", "67 200"}, {3, "63 48", "63 48"}};
  // Photos shrink to fit with their proportions kept and are not enlarged. For 300 x 900 the
  // height decides: 300 * 480 / 900 = 160, and for the thumbnail 300 * 200 / 900 = 66.7, rounded
  // to 67. The 63 x 48 photo keeps its size in both.
  for (const row& r : rows) {
    SCOPED_TRACE(r.n);
    const std::string file = path("received") + "/set-1-" + std::to_string(r.n);
    // The tr command turns each newline of the output into a space, which is why the expected
    // texts end in one.
    const auto size = [](const std::string& f) {
      return dba::testing::command_output("exiftool -s3 -FileType -ImageWidth -ImageHeight '" + f +
                                          "' | tr '\n' ' '");
    };
    EXPECT_EQ(size(file + ".content.jpg"), std::string("JPEG ") + r.content + " ");
    EXPECT_EQ(size(file + ".thumbnail.jpg"), std::string("JPEG ") + r.thumbnail + " ");
  }
}

// The expected hashes follow one counter that the fake service shares between sets and
// invitations: set-1, set-2 and set-3, then inv-4, then set-5 for the photos uploaded again after
// the withdrawal.
TEST_F(HollisantTest, ASetUploadedBeforeIsNotSentAgainUntilWithdrawn) {
  for (int id : {1, 2, 3}) real_photo(id);
  start();
  // An empty set needs the connection and sends nothing.
  json::value result;
  EXPECT_EQ(
      reported([&] { result = uploader()->upload({}); }),
      (std::vector<std::string>{"0/2 Connecting to Hollisant 103", "2/2 Upload complete 102"}));
  EXPECT_EQ(text(result), R"({"hash":"","link":""})");
  EXPECT_EQ(count("startSetUpload"), 0u);

  const ids two{ImageId(1), ImageId(2)};
  EXPECT_EQ(uploader()->upload(two)["hash"], json::value("set-1"));
  // The order of the ids does not matter, since both calls build the same std::set. A remembered
  // set still connects, then jumps from 0 to the full total, 2 + 2 = 4.
  EXPECT_EQ(
      reported([&] {
        result = uploader()->upload({ImageId(2), ImageId(1)});
      }),
      (std::vector<std::string>{"0/4 Connecting to Hollisant 103", "4/4 Upload complete 102"}));
  EXPECT_EQ(result["hash"], json::value("set-1"));
  EXPECT_EQ(log_->count("hollisant: Photos were already uploaded with setHash = set-1"), 1u);
  EXPECT_EQ(count("startSetUpload"), 1u);
  // One more photo is another set; an invitation with the same photos uploads a secure set.
  EXPECT_EQ(uploader()->upload({ImageId(1), ImageId(2), ImageId(3)})["hash"], json::value("set-2"));
  // The public set-1 holds the same two photos but is not reused: the invitation needs a secure
  // set, so set-3 goes up and the invitation becomes number 4.
  EXPECT_EQ(text(uploader()->send_invite(two, "b@x")),
            R"({"hash":"inv-4","photos_uploaded":true})");
  EXPECT_EQ(count("startSetUpload"), 3u);
  // Reading index 2 without waiting is possible because the count just before has settled the
  // reports.
  EXPECT_EQ(calls("startSetUpload")[2]["args"]["is_secure"], json::value(true));
  EXPECT_EQ(text(calls("sendInvite", 1)[0]["args"]), R"({"email":"b@x","set_hash":"set-3"})");

  // Withdrawn: forgotten, so the same photos go up anew.
  uploader()->rollback_upload("set-1");
  EXPECT_EQ(text(calls("rollbackUpload", 1)[0]["args"]), R"({"hash":"set-1"})");
  // Without the withdrawal this would return the remembered set-1.
  EXPECT_EQ(uploader()->upload(two)["hash"], json::value("set-5"));
  uploader()->commit_upload("set-5");
  EXPECT_EQ(text(calls("commitUpload", 1)[0]["args"]), R"({"hash":"set-5"})");
  // A withdrawn invitation set too; the hash is sent unchecked.
  uploader()->rollback_upload("set-3");
  uploader()->rollback_upload("");
  EXPECT_EQ(calls("rollbackUpload", 3)[2]["args"]["hash"], json::value(""));
  EXPECT_EQ(uploader()->send_invite(two, "b@x")["photos_uploaded"], json::value(true));
  // Five uploads in all: set-1, set-2 and set-3, set-5 after the first withdrawal, and one more
  // for the invitation whose secure set-3 was withdrawn.
  EXPECT_EQ(count("startSetUpload"), 5u);
}

// The scripted faults are used up call by call, with null leaving a call to be served normally.
// The first attempt therefore fails at startSetUpload, the second at its third photo, and the
// third goes through.
TEST_F(HollisantTest, AFailedSetIsNotRemembered) {
  for (int id = 1; id <= 5; ++id) real_photo(id);
  start(R"({"uploadPhoto": [null, null, {"raw": {"success": 1, "hash": "set-1", "type": "disk",)"
        R"( "error_msg": "x"}}], "startSetUpload": [{"raw": {"success": true}}]})");
  const ids five{ImageId(1), ImageId(2), ImageId(3), ImageId(4), ImageId(5)};
  EXPECT_EQ(failure_of([&] { uploader()->upload(five); }),
            "10 hollisant: Problem with json communication");
  EXPECT_EQ(failure_of([&] { uploader()->upload(five); }), "6 hollisant error");
  EXPECT_EQ(log_->count("hollisant error: (type: \"disk\") \"x\""), 1u);
  // A new hash shows that the incomplete set-1 was not remembered, although two of its photos had
  // been accepted.
  EXPECT_EQ(uploader()->upload(five)["hash"], json::value("set-2"));
  // Two photos of the second attempt and five of the third. The call answered by the scripted
  // fault is not part of the count.
  EXPECT_EQ(count("uploadPhoto"), 2u + 5u);
  // A photo gone from the disk fails the invitation when its turn comes; nothing is sent.
  exec("UPDATE images SET present = 0 WHERE imageid = 2;");
  // Photo 1 still exists, so a set is started for it before photo 2 fails. That set takes number
  // 3, which is why the next invitation is inv-4.
  EXPECT_EQ(failure_of([&] {
              uploader()->send_invite({ImageId(1), ImageId(2)}, "c@x");
            }),
            "9 Image not found");
  EXPECT_EQ(count("sendInvite"), 0u);
  // Photos none of which exist: the invitation goes without a set.
  EXPECT_EQ(text(uploader()->send_invite({ImageId(40), ImageId(41)}, "c@x")),
            R"({"hash":"inv-4","photos_uploaded":false})");
  // The empty set hash goes with photos_uploaded false above: ids unknown to the library leave
  // nothing to upload, and that is no error.
  EXPECT_EQ(text(calls("sendInvite", 1)[0]["args"]), R"({"email":"c@x","set_hash":""})");
}

// Tries are counted per address, and failed ones count too: the "busy" answer is the first, the
// loop makes the second to the fifth, and the sixth is turned into null, which asks for the
// standard way.
TEST_F(HollisantTest, AnAddressGetsFiveInvitationsThroughTheService) {
  real_photo(1);
  start(R"({"sendInvite": [{"code": 5, "error": "busy"}]})");
  EXPECT_EQ(failure_of([&] { uploader()->send_invite({ImageId(1)}, "d@x"); }), "5 busy");
  for (int i = 2; i <= 5; ++i)
    EXPECT_EQ(uploader()->send_invite({ImageId(1)}, "d@x")["photos_uploaded"], json::value(true));
  // Taken to show that the sixth try is refused before a connection is requested, not after one
  // has been made.
  const int connects = connects_;
  EXPECT_TRUE(uploader()->send_invite({ImageId(1)}, "d@x").is_null());
  EXPECT_EQ(connects_, connects);
  EXPECT_EQ(log_->count("hollisant: Tried 6 times to send with hollisant with a maximum of 5 "
                        "retries.\nSending using standard method."),
            1u);
  // Another address has a count of its own, so it is still served after "d@x" has used up its
  // five.
  EXPECT_FALSE(uploader()->send_invite({ImageId(1)}, "other@x").is_null());
  EXPECT_EQ(count("startSetUpload"), 1u);  // the secure set went up once
}

TEST_F(HollisantTest, WithoutTheServiceEveryOperationFails) {
  real_photo(1);
  // No connection at all.
  const std::string none = "10 hollisant: Cannot establish connection at this time";
  // Even an empty set fails here, because upload asks for the connection before it finds that
  // there is nothing to send.
  EXPECT_EQ(failure_of([&] { uploader()->upload({}); }), none);
  EXPECT_EQ(failure_of([&] { uploader()->commit_upload("h"); }), none);
  EXPECT_EQ(failure_of([&] { uploader()->rollback_upload("h"); }), none);
  EXPECT_EQ(failure_of([&] { uploader()->send_invite({}, "e@x"); }), none);
  // One entry for each of the four operations above. Cutting three characters removes the kind "10
  // " that failure_of puts in front of the logged text.
  EXPECT_EQ(log_->count(none.substr(3)), 4u);
  // A silent service: the call's time-out (one second here) ends the upload.
  start(R"({"startSetUpload": [{"silence": true}]})", 1);
  // Only the kind is compared, 11 for the time-out; the wording after it is left open.
  EXPECT_EQ(failure_of([&] { uploader()->upload({ImageId(1)}); }).substr(0, 3), "11 ");
  // The scripted silence was used up by the first attempt, so the same connection serves this one,
  // and the failed attempt left no remembered set.
  EXPECT_EQ(uploader()->upload({ImageId(1)})["hash"], json::value("set-1"));
}

// The connect hook runs in the middle of upload, which gives a second operation on the same
// uploader at a known moment without another thread.
TEST_F(HollisantTest, OneOperationAtATimePerUploader) {
  start();
  HollisantSettings s;
  HollisantUploader::pointer u;
  s.connect = [&](const std::string&) {
    EXPECT_EQ(failure_of([&] { u->commit_upload("x"); }), "6 hollisant: Already active");
    return connection_->get_connection();
  };
  // The hook refers to u, which is assigned only here. That is in time, as the hook is first
  // called by the upload below.
  u = HollisantSetUploader::create(std::move(s));
  // The outer upload still succeeds, so the refused inner call does not end or disturb the
  // operation under way.
  EXPECT_EQ(failure_of([&] { u->upload({}); }), "ok");
  EXPECT_EQ(log_->count("hollisant: Already active"), 1u);
  EXPECT_EQ(log_->count("HollisantUploader constructed"), 1u);
  // Drops the last reference, so the destructor's log entry exists when the next line looks for
  // it.
  u.reset();
  EXPECT_EQ(log_->count("HollisantUploader destructed"), 1u);
}

TEST_F(HollisantTest, ConcurrentUploadsShareTheMemoryOfSets) {
  for (int id = 1; id <= 4; ++id) real_photo(id);
  start();
  constexpr int threads = 8;
  // Holds the workers until all eight have arrived, so that the uploads overlap instead of running
  // one after another as the threads start.
  std::latch go(threads);
  std::vector<std::string> hashes(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Two sets, four threads each.
      const ids set = t % 2 ? ids{ImageId(1), ImageId(2)} : ids{ImageId(3), ImageId(4)};
      go.arrive_and_wait();
      // Each worker writes only its own element of a vector sized beforehand, so no lock is
      // needed; the elements are read after the joins.
      hashes[t] = uploader()->upload(set)["hash"].get_string().str();
    });
  }
  for (auto& w : workers) w.join();
  // Each set may go up more than once while none is remembered yet, but every later upload of
  // it gets a remembered hash.
  const std::string odd = uploader()->upload({ImageId(1), ImageId(2)})["hash"].get_string().str();
  const std::string even = uploader()->upload({ImageId(3), ImageId(4)})["hash"].get_string().str();
  EXPECT_NE(odd, even);
  for (int t = 0; t < threads; ++t) EXPECT_FALSE(hashes[t].empty());
  const std::size_t sets = count("startSetUpload");  // settles first
  // Holds however many duplicate uploads the race produced, because each set has two photos: three
  // sets mean six photo calls. A set cut short or mixed with another would break the ratio.
  EXPECT_EQ(sets, calls("uploadPhoto").size() / 2);
}

// Without a connection hook: the process-wide peer manager, with the engine's identity stored,
// reaches the upload engine through the relay.
TEST_F(HollisantTest, TheEngineReachesTheUploadEngineThroughThePeerManager) {
  real_photo(1);
  start();
  // Stored before the manager is configured and used, because this test lets it connect with the
  // engine's own identity instead of the fixture's ready connection.
  testing::store_engine_identity();
  PeerManagerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = relay_->port();
  // The setting takes the certificate text itself, not a path, so the file is read here.
  settings.service_ca_pem =
      dba::testing::command_output("cat '" + test_pki::path("service-ca.pem") + "'");
  PeerManager::configure(settings);
  const json::value result = HollisantSetUploader::create()->upload({ImageId(1)});
  // The manager is shared by the whole process. It is stopped and its settings are removed before
  // the checks, so that a fatal assertion cannot leave it configured for later tests.
  PeerManager::stop();
  PeerManager::configure(std::nullopt);
  EXPECT_EQ(result["hash"], json::value("set-1"));
  const auto connected = relay_->calls("connect", 1);
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected[0]["args"]["EngineId"], json::value(HollisantSettings::default_engine_id()));
}

// The UI methods, with the engine's uploader installed as at start-up.
class HollisantMethods : public HollisantTest {
 protected:
  void SetUp() override {
    HollisantTest::SetUp();
    if (!set_up()) return;
    HollisantSettings s;
    // Reads connection_ at the time of each operation, so a test may call start() after this
    // set-up or drop the connection later on.
    s.connect = [this](const std::string&) {
      return connection_ ? connection_->get_connection() : PeerConnection::connection_pair{};
    };
    HollisantUploader::set_factory(HollisantSetUploader::factory(std::move(s)));
  }
  void TearDown() override {
    // The installed factory holds a hook that refers to this fixture. It is removed before the
    // base class tears down the connection, and before the fixture itself is destroyed.
    HollisantUploader::set_factory({});
    HollisantTest::TearDown();
  }
  std::vector<std::string> upload(const std::string& args, json::value* result = nullptr) {
    // Goes through reported_call to capture the progress; call() below is for checking the reply's
    // code and error text instead.
    return reported_call(ui_, "hollisantUpload", parse(args), result);
  }
  testing::reply call(const std::string& method, const std::string& args) {
    return testing::call(*ui_, method, parse(args));
  }
  // The captions of the photos the service received, once `n` came.
  std::vector<std::string> received(std::size_t n) {
    std::vector<std::string> out;
    // The captions serve as names for the photos, since the packets carry no image id.
    for (const json::value& c : calls("uploadPhoto", n)) out.push_back(text(c["args"]["caption"]));
    return out;
  }

  std::shared_ptr<testing::test_local_ui> ui_ = std::make_shared<testing::test_local_ui>(true);
};

// The three ways of choosing photos are merged into one set, so duplicates fall together, and
// photos that are not present are dropped before the total is worked out.
TEST_F(HollisantMethods, UploadChoosesPresentPhotosByQueryIdsAndAlbumCovers) {
  for (int id = 1; id <= 6; ++id) real_photo(id);
  // Giving photo 2 a caption of its own lets the text query find it by "beach", while the others
  // stay recognisable as p1, p3 and so on.
  exec(
      "UPDATE images SET caption = 'p' || imageid; UPDATE images SET caption = 'beach' WHERE"
      " imageid = 2; UPDATE images SET present = 0 WHERE imageid IN (5, 6);"
      "INSERT INTO albums(albumid,album_type,album_name,thumbid) VALUES (1,'fixed','A',3),"
      " (2,'fixed','B',6), (3,'fixed','C',NULL);"
      "INSERT INTO album_images(albumid,imageid) VALUES (1,1),(1,3),(1,4);");
  start();
  json::value result;
  // Nothing chosen: the connection, no upload.
  EXPECT_EQ(upload("{}", &result), (std::vector<std::string>{"0/2 Connecting to Hollisant 103",
                                                             "2/2 Upload complete 102"}));
  EXPECT_EQ(text(result), R"({"hash":"","link":""})");
  // Photo 2 by query and id (counted once), 1 by id, 3 as album 1's cover (not its other
  // photos), 5 and album 2's cover 6 absent.
  const std::string args = R"({"Query": [{"text": "beach"}], "ImageIds": [21, 37, 85],)"
                           R"( "AlbumIds": [19, 35, 51]})";
  // Three photos remain, hence a total of 3 + 2 = 5. Album 3 has no cover and adds nothing.
  EXPECT_EQ(upload(args, &result).front(), "0/5 Connecting to Hollisant 103");
  EXPECT_EQ(text(result), R"({"hash":"set-1","link":"https://share.tandorelle.invalid/~set-1"})");
  // Photo 4 belongs to album 1 but is not its cover, so its absence shows that an album stands for
  // its cover alone.
  EXPECT_EQ(received(3), (std::vector<std::string>{R"("p1")", R"("beach")", R"("p3")"}));
  // Again: the set is remembered.
  EXPECT_EQ(upload(args, &result), (std::vector<std::string>{"0/5 Connecting to Hollisant 103",
                                                             "5/5 Upload complete 102"}));
  EXPECT_EQ(result["hash"], json::value("set-1"));
  EXPECT_EQ(count("startSetUpload"), 1u);
  // One pair of entries for each of the three uploads above: the empty one, the real one and the
  // repeated one.
  EXPECT_EQ(log_->count("Start UI::hollisantUpload()"), 3u);
  EXPECT_EQ(log_->count("End UI::hollisantUpload()"), 3u);

  // Arguments that are not arrays; no library.
  for (const char* bad : {R"({"ImageIds": 5})", R"({"AlbumIds": "x"})", R"({"Query": {"a": 1}})"}) {
    SCOPED_TRACE(bad);
    const testing::reply r = call("hollisantUpload", bad);
    EXPECT_EQ(r.code, comm::exception::LOGIC_ERROR);
    EXPECT_NE(r.error.find("bad_get"), std::string::npos) << r.error;
  }
  // With the library closed even empty arguments fail, although with an open library the same call
  // succeeded with an empty hash.
  close();
  const testing::reply r = call("hollisantUpload", "{}");
  EXPECT_EQ(std::to_string(r.code) + " " + r.error, "8 library not open");
}

// A missing hash and one that is not a string both go out as an empty string, and the UI call
// still succeeds with null.
TEST_F(HollisantMethods, SaveAndCancelSendTheHashUnchecked) {
  start();
  struct row {
    const char* method;
    const char* args;
    const char* call;
    const char* sent;
  } rows[] = {{"hollisantSave", R"({"hash": "set-9"})", "commitUpload", R"({"hash":"set-9"})"},
              {"hollisantSave", "{}", "commitUpload", R"({"hash":""})"},
              {"hollisantCancel", R"({"hash": 7})", "rollbackUpload", R"({"hash":""})"},
              {"hollisantCancel", R"({"hash": "set-9"})", "rollbackUpload", R"({"hash":"set-9"})"}};
  // Counts the calls expected so far for each service method. Two rows share each method, so the
  // second must wait for two calls, or it would compare the first one again.
  std::map<std::string, std::size_t> made;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.args);
    const testing::reply reply = call(r.method, r.args);
    EXPECT_EQ(reply.code, 0) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    const auto sent = calls(r.call, ++made[r.call]);
    ASSERT_EQ(sent.size(), made[r.call]);
    EXPECT_EQ(text(sent.back()["args"]), r.sent);
  }
  EXPECT_EQ(log_->count("End UI::hollisantSave()"), 2u);
  EXPECT_EQ(log_->count("End UI::hollisantCancel()"), 2u);
  // Without the service.
  connection_->stop();
  connection_.reset();
  const testing::reply r = call("hollisantSave", R"({"hash": "h"})");
  EXPECT_EQ(std::to_string(r.code) + " " + r.error,
            "10 hollisant: Cannot establish connection at this time");
}

}  // namespace Logic::hollisant_uploader_test
