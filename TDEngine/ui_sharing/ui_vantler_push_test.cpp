// "vantlersPushPhotos" against the fake mail service engine on the fake relay
// (TDEngine/testing/fake_mail.py), through the peer manager's real connection: what the service
// receives is checked with the openssl, sha1sum and cmp tools, and with the receiver's own key
// chain (parcelyn_keys.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/peers/parcelyn_keys.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/fake_service_photo_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/testing.hpp"
#include "comm/crypto.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"
#include "json/base64.hpp"
#include "json/encode_json.hpp"

namespace Logic::ui_vantler_push_test {

using dba::testing::command_output;
using td_testing::event_process;
using td_testing::fake_relay_process;
using testing::parse;
using testing::test_pki;
using testing::text;
using testing::waiting_log;

// The contact methods are registered once for this program, by ui_vantlers_test.cpp.

// What one push did: its progress reports as "complete/total step id", and its result or
// "<kind> <error>".
struct outcome {
  std::vector<std::string> reports;
  std::string result;
};

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// `args` with each "P<n>" made contact n's id.
std::string with_peer_ids(const std::string& args) {
  static const std::regex token("P([0-9]+)");
  std::string out;
  auto at = args.cbegin();
  for (std::sregex_iterator m(args.begin(), args.end(), token), end; m != end; ++m) {
    out.append(at, (*m)[0].first);
    out += text(Data::id_to_json(Data::User::PeerId(std::stoi((*m)[1].str()))));
    at = (*m)[0].second;
  }
  return out.append(at, args.cend());
}

// The file `path` decrypted by the openssl tool under the 16-byte key and IV given in hex.
std::string openssl_decrypt(const std::string& path, const std::string& key_hex,
                            const std::string& iv_hex) {
  return "openssl enc -d -aes-128-cbc -K " + key_hex + " -iv " + iv_hex + " -in " +
         shell_quote(path);
}

class VantlerPushTest : public testing::fake_service_photo_test {
 protected:
  void SetUp() override {
    fake_service_photo_test::SetUp();
    if (!set_up()) return;
    testing::store_user_config("reg/user/Email", json::value("ann@example.com"));
    testing::store_user_config("reg/user/AccountId", json::value("acc-a"));
    // Contacts: 1 and 2 active, 3 removed, 4 invited.
    exec_user(
        "INSERT INTO peers(peerid,account_id,link_id,peer_state) VALUES"
        " (1,'acc-b','link-b',0), (2,'acc-c','link-c',0), (3,'acc-d','link-d',5),"
        " (4,'acc-e','link-e',1);");
  }
  void TearDown() override {
    if (!set_up()) return;
    PeerManager::stop();
    PeerManager::configure(std::nullopt);
    relay_.reset();
    fake_service_photo_test::TearDown();
  }

  // The fake relay as the mail service, and the peer manager reaching it with this engine's
  // identity (`identity` false: none stored, so the manager does not run).
  // `faults`: fake_mail.py's; calls time out after `call_timeout_seconds`.
  void start(bool identity = true, const std::string& faults = "{}",
             int call_timeout_seconds = 60) {
    PeerManager::stop();
    relay_.reset();
    settles_ = 0;
    json::value script = parse(R"({"mail": {"faults": )" + faults + "}}");
    script["mail"]["folder"] = json::value(path("received"));
    relay_ = std::make_unique<fake_relay_process>(testing::fake_python(), td_tree::source_dir(),
                                                  test_pki::folder(), text(script));
    if (identity) testing::store_engine_identity();
    PeerManagerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = relay_->port();
    settings.service_ca_pem =
        command_output("cat " + shell_quote(test_pki::path("service-ca.pem")));
    settings.connection.call_timeout_seconds = call_timeout_seconds;
    PeerManager::configure(settings);
  }

  // Photo `id` with a file of `size` bytes of noise (not a JPEG: sent as it is).
  std::string file_photo(int id, std::size_t size) {
    photo(id);
    const std::string name = "f" + std::to_string(id) + ".bin";
    const std::string file = base_ + "/" + name;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(id) * 7 + i / 251) & 0xFF);
    std::ofstream(file, std::ios::binary) << bytes;
    exec("UPDATE image_files SET file_path = '" + name + "' WHERE imageid = " + std::to_string(id) +
         "; UPDATE images SET file_size = " + std::to_string(size) + ", file_hash = '" +
         Data::Lib::file_hash(file) + "' WHERE imageid = " + std::to_string(id) + ";");
    return file;
  }

  // Runs the method on `args`, in which "P<n>" stands for contact n's id.
  outcome push(const std::string& args) {
    outcome out;
    const comm::state::status_function status = [&](const json::value& r) {
      EXPECT_EQ(r["action"], json::value("PushPhotos"));
      out.reports.push_back(std::to_string(r["complete"].get_integer()) + "/" +
                            std::to_string(r["total"].get_integer()) + " " +
                            r["step"].get_string().str() + " " +
                            std::to_string(r["localizationId"].get_integer()));
      return true;
    };
    try {
      out.result = text(
          ui_->dispatch_call("vantlersPushPhotos", parse(with_peer_ids(args)), status).to_value());
    } catch (const comm::exception& e) {
      out.result = std::to_string(e.kind()) + " " + e.what();
    }
    return out;
  }

  // The service's events of `kind` once `n` came.
  std::vector<json::value> events(const std::string& kind, std::size_t n) {
    return relay_->events().wait_event(kind, n);
  }
  // Every call the relay received so far, by method: the relay answers a session's calls in
  // order, and the settling call goes on the push's own session.
  std::map<std::string, int> calls_so_far() {
    const auto service =
        PeerManager::instance()->get_connection(PeerMonitorOptions::default_parcelyn_engine());
    std::map<std::string, int> out;
    if (!service.first) {
      for (const json::value& c : relay_->calls()) ++out[c["method"].get_string().str()];
      return out;
    }
    service.first->call_and_wait("settle", json::value(static_cast<std::int64_t>(++settles_)));
    for (const json::value& c : relay_->calls("settle", settles_)) (void)c;
    for (const json::value& c : relay_->calls())
      if (c["method"].get_string().view() != "settle") ++out[c["method"].get_string().str()];
    return out;
  }

  std::unique_ptr<fake_relay_process> relay_;
  std::shared_ptr<testing::test_local_ui> ui_ = std::make_shared<testing::test_local_ui>(true);
  std::size_t settles_ = 0;
};

// The key and IV hex of a file's own digest (its stored hash text): D[0..15], D[16..23] + 8
// zero bytes.
std::pair<std::string, std::string> file_key(const std::string& file_hash) {
  const stdx::binary d = json::detail::base64_decode(file_hash);
  return {comm::hex_encode(d.data(), 16), comm::hex_encode(d.data() + 16, 8) + "0000000000000000"};
}

std::string stored_hash(const std::string& file) { return Data::Lib::file_hash(file); }

// The bytes of hex text.
stdx::binary from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return stdx::binary(bytes);
}
// A value of an event line with its {"$binary": hex} members made binary again.
json::value from_event(const json::value& v) {
  if (v.is_object() && v.get_object().size() == 1 && v["$binary"].is_string())
    return json::value(from_hex(v["$binary"].get_string().view()));
  if (v.is_array()) {
    json::value out = json::value::make_array();
    for (const json::value& e : v.get_array()) out.push_back(from_event(e));
    return out;
  }
  if (v.is_object()) {
    json::value out = json::value::make_object();
    for (const auto& [k, e] : v.get_object()) out[k] = from_event(e);
    return out;
  }
  return v;
}

TEST_F(VantlerPushTest, PhotosGoEncryptedInBlocksAndEveryRecipientGetsTheMessage) {
  // Ciphertexts of 16384 bytes (one block) and 16400 (a full block and 16 bytes).
  const std::string a = file_photo(1, 16383);
  const std::string b = file_photo(2, 16384);
  exec(
      "UPDATE images SET caption = 'Beach', manipulations = '[{\"rotate\":90}]',"
      " image_date = '20110613T142530.250', image_date_precision = 2 WHERE imageid = 2;"
      "INSERT INTO persons(personid,first_name,last_name) VALUES (1,'Anna','Smith'),"
      " (2,'Bo',NULL);"
      "INSERT INTO external_persons(externalid,personid) VALUES ('fb:1',1), ('x:2',1);"
      "INSERT INTO faces(faceid,imageid,personid,left_eye_x,left_eye_y,right_eye_x,right_eye_y,"
      "bbox_x,bbox_y,bbox_w,bbox_h,bbox_rotate,tag_x,tag_y) VALUES"
      " (1,2,1,10.5,20,30.25,20,1,2,3,4,5,6,7),"  // eyes win over the box
      " (2,2,2,NULL,NULL,NULL,NULL,100,110,40,50,12.5,6,7),"
      " (3,2,1,NULL,NULL,NULL,NULL,1,2,3,4,NULL,NULL,NULL),"  // no rotation: 0
      " (4,2,2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,60,70),"
      " (5,2,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL),"
      " (6,2,NULL,1,1,1,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL);");  // nobody: left out
  start();
  const outcome o = push(R"({"PeerIds": [P1, P2], "Subject": "Summer", "ImageIds": [21, 37]})");
  EXPECT_EQ(o.result, "null");
  // T = 32767 bytes in B = 2 blocks; total = 2 recipients + 2 + 1.
  EXPECT_EQ(o.reports,
            (std::vector<std::string>{"0/5 connecting to server 120", "1/5 sending photos 121",
                                      "2/5 sending photos 121", "3/5 sending message 122",
                                      "4/5 sending message 122", "5/5 complete 123"}));
  EXPECT_EQ(log_->count("End UI::vantlersPushPhotos()"), 1u);

  // Each file announced, then its blocks; the bytes decrypt to the photo under its own digest.
  const std::vector<json::value> files = events("mail_file", 2);
  const std::vector<json::value> blocks = events("mail_block", 3);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(text(json::array_type{files[0]["size"], files[1]["size"]}), "[16384,16400]");
  std::vector<std::string> sent;
  for (const json::value& blk : blocks)
    sent.push_back(blk["handle"].get_string().str() + " " + text(blk["size"]) + " " +
                   text(blk["final"]));
  EXPECT_EQ(sent,
            (std::vector<std::string>{"up-1 16384 true", "up-2 16384 false", "up-2 16 true"}));
  for (const auto& [photo_file, block] : {std::pair{a, blocks[0]}, std::pair{b, blocks[2]}}) {
    const auto [key, iv] = file_key(stored_hash(photo_file));
    int status = -1;
    command_output(openssl_decrypt(block["path"].get_string().str(), key, iv) + " | cmp - " +
                       shell_quote(photo_file),
                   &status);
    EXPECT_EQ(status, 0) << photo_file;
    EXPECT_EQ(files[photo_file == a ? 0 : 1]["hash"].get_string().str(),
              stored_hash(block["path"].get_string().str()));
  }

  // One message per recipient, in the order of their keys, each "to" its own key only.
  const std::vector<json::value> mails = events("mail_sent", 2);
  ASSERT_EQ(mails.size(), 2u);
  std::map<std::string, std::string> keys;  // recipient key -> link id
  for (const char* account : {"acc-b", "acc-c"}) {
    const std::string sha =
        command_output("printf %s @" + std::string(account) + "@ | sha1sum | cut -c1-40");
    keys[sha.substr(0, 40)] = account == std::string("acc-b") ? "link-b" : "link-c";
  }
  auto key = keys.begin();
  for (const json::value& mail : mails) {
    const json::value m = from_event(mail["message"]);
    EXPECT_EQ(text(m["to"]), "[\"" + key->first + "\"]");
    EXPECT_EQ(text(json::array_type{m["from"], m["from_account"], m["subject"]}),
              R"(["ann@example.com","acc-a","Summer"])");
    ASSERT_EQ(m["files"].get_array().size(), 2u);
    // The message key: "meta_link" under MD5 of the link id, by the openssl tool.
    const std::string link_file = path("meta_link");
    const stdx::binary link = m["meta_link"].as_binary();
    std::ofstream(link_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(link.data()),
               static_cast<std::streamsize>(link.size()));
    const std::string md5 =
        command_output("printf %s " + key->second + " | openssl dgst -md5 -r | cut -c1-32");
    const std::string message_key =
        command_output(openssl_decrypt(link_file, md5.substr(0, 32), std::string(32, '0')) +
                       " | od -An -tx1 | tr -d ' \\n'");
    ASSERT_EQ(message_key.size(), 32u) << message_key;
    EXPECT_EQ(parcelyn::decrypt_meta_link(key->second, m["meta_link"]), from_hex(message_key));

    // The metadata, read as the receiver reads it.
    const stdx::binary meta_key = parcelyn::decrypt_meta_link(key->second, m["meta_link"]);
    const json::array_type& entries = m["files"].get_array();
    EXPECT_EQ(text(json::value(parcelyn::decrypt_meta(meta_key, entries[0]["meta"]))),
              R"({"caption":null,"date":"20100101T120000","date_precision":0,"hash":")" +
                  stored_hash(a) + R"(","size":16383})");
    const json::value meta(parcelyn::decrypt_meta(meta_key, entries[1]["meta"]));
    // Eyes and angles are reals, also when whole (the text below cannot tell).
    const json::array_type& faces = meta["faces"].get_array();
    EXPECT_TRUE(faces[0]["eye_left"].get_array()[1].is_real() && faces[2]["angle"].is_real());
    EXPECT_TRUE(faces[1]["point"].get_array()[0].is_integer());
    EXPECT_EQ(
        text(meta),
        R"({"caption":"Beach","date":"20110613T142530","date_precision":2,"faces":[)"
        R"({"eye_left":[10.5,20],"eye_right":[30.25,20],"ids":["fb:1","x:2"],)"
        R"("name":["Anna","Smith"]},)"
        R"({"angle":12.5,"name":["Bo",null],"point":[100,110],"size":[40,50]},)"
        R"({"angle":0,"ids":["fb:1","x:2"],"name":["Anna","Smith"],"point":[1,2],"size":[3,4]},)"
        R"({"name":["Bo",null],"point":[60,70]},)"
        R"({"ids":["fb:1","x:2"],"name":["Anna","Smith"]}],"hash":")" +
            stored_hash(b) + R"(","manipulations":[{"rotate":90}],"size":16384})");
    ++key;
  }
}

TEST_F(VantlerPushTest, TheSelectionIsOneQueryAndFilesTheServiceHoldsAreNotSent) {
  const std::string a = file_photo(1, 16383);
  file_photo(2, 40000);
  file_photo(3, 100);
  exec(
      "UPDATE images SET caption = 'beach' WHERE imageid = 1;"
      "INSERT INTO albums(albumid,album_type,album_name,thumbid) VALUES (1,'fixed','A',2);"
      "INSERT INTO album_images(albumid,imageid) VALUES (1,2),(1,3);");
  start();
  // The service gets photo 1 first.
  ASSERT_EQ(push(R"({"PeerIds": [P1], "ImageIds": [21]})").result, "null");
  // Photo 1 by query and id (once), album 1 by its cover 2 only (not 3): photo 1 is held, so
  // its bytes count at once.  T = 56383, B = 4, total = 6.
  const outcome o = push(
      R"({"PeerIds": [P1], "Query": [{"text": "beach"}], "ImageIds": [21], "AlbumIds": [19]})");
  EXPECT_EQ(o.result, "null");
  EXPECT_EQ(o.reports, (std::vector<std::string>{"0/6 connecting to server 120",
                                                 "1/6 sending photos 121", "2/6 sending photos 121",
                                                 "3/6 sending photos 121", "4/6 sending photos 121",
                                                 "5/6 sending message 122", "6/6 complete 123"}));
  const std::vector<json::value> files = events("mail_file", 3);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[1]["handle"].is_null());
  EXPECT_EQ(files[1]["hash"], files[0]["hash"]);
  EXPECT_EQ(text(files[2]["size"]), "40016");
  const std::map<std::string, int> made = calls_so_far();
  EXPECT_EQ(made.at("fileSend"), 3);
  EXPECT_EQ(made.at("fileSendBlock"), 4);  // 1 for photo 1, then 3 for photo 2
  EXPECT_EQ(made.at("emailSend"), 2);
  const std::vector<json::value> mails = events("mail_sent", 2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1]["message"]["files"].get_array().size(), 2u);
}

TEST_F(VantlerPushTest, FailuresBeforeTheServiceSendNothing) {
  file_photo(1, 100);
  photo(2);  // a file of no bytes: nothing to send
  exec("UPDATE images SET file_size = 0 WHERE imageid = 2;");
  photo(3);
  exec("UPDATE images SET file_size = 1073741825 WHERE imageid = 3;");
  photo(4, "", false, false);  // not present
  start();
  struct row {
    const char* args;
    const char* result;
    std::vector<std::string> reports;
    const char* setting = nullptr;  // stored as `value` (JSON text, "absent": none) first
    const char* value = nullptr;
  } rows[] = {
      {R"({"PeerIds": []})", "null", {}},
      {R"({"PeerIds": [], "ImageIds": 5})", "null", {}},
      {R"({"PeerIds": [P1, P3], "ImageIds": [21]})", "9 peer not found", {}},
      {R"({"PeerIds": [P4], "ImageIds": [21]})", "9 peer not found", {}},
      {R"({"PeerIds": [P1, P99], "ImageIds": [21]})", "9 peer not found", {}},
      {R"({"PeerIds": [P1], "ImageIds": [69]})", "9 images not found", {}},
      {R"({"PeerIds": [P1]})", "9 images not found", {}},
      {R"({"PeerIds": [P1], "ImageIds": [21, 53]})", "6 runtime error (was: image too large)", {}},
      // All sizes 0: no blocks, the counter stays at 1; the empty file cannot be read.
      {R"({"PeerIds": [P1], "ImageIds": [37]})",
       "6 runtime error (was: image file not available)",
       {"0/2 connecting to server 120", "1/2 sending photos 121"}},
      {R"({"ImageIds": [21]})", "5 bad_get", {}},
      {R"({"PeerIds": "x"})", "5 bad_get", {}},
      {R"({"PeerIds": [P1], "AlbumIds": "x"})", "5 bad_get", {}},
      {R"({"PeerIds": [P1], "ImageIds": [21]})",
       "6 runtime error (was: from email address unknown)",
       {},
       "reg/user/Email",
       R"("")"},
      {R"({"PeerIds": [P1], "ImageIds": [21]})",
       "6 runtime error (was: from email address unknown)",
       {},
       "reg/user/Email",
       "absent"},
      {R"({"PeerIds": [], "ImageIds": [21]})",
       "6 runtime error (was: from account unknown)",
       {},
       "reg/user/AccountId",
       "5"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    if (r.setting)
      testing::store_user_config(r.setting,
                                 std::string(r.value) == "absent" ? json::value() : parse(r.value));
    const outcome o = push(r.args);
    if (std::string(r.result).ends_with("bad_get"))
      EXPECT_NE(o.result.find("bad_get"), std::string::npos) << o.result;
    else
      EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(o.reports, r.reports);
    testing::store_user_config("reg/user/Email", json::value("ann@example.com"));
    testing::store_user_config("reg/user/AccountId", json::value("acc-a"));
  }
  EXPECT_EQ(log_->count("End UI::vantlersPushPhotos() - empty"), 2u);
  const std::map<std::string, int> made = calls_so_far();
  EXPECT_EQ(made.count("fileSend") + made.count("fileSendBlock") + made.count("emailSend"), 0u);

  // No library: an empty push does not look, any other fails.
  close();
  EXPECT_EQ(push(R"({"PeerIds": []})").result, "null");
  EXPECT_EQ(push(R"({"PeerIds": [P1], "ImageIds": [21]})").result, "8 library not open");
}

TEST_F(VantlerPushTest, TheServicesErrorsEndThePushAndWhatWentStaysSent) {
  file_photo(1, 20000);
  struct row {
    const char* faults;
    const char* result;
    int mails;  // messages the service kept
  } rows[] = {
      {R"({"fileSend": [{"code": 6, "error": "quota"}]})", "6 quota", 0},
      {R"({"fileSendBlock": [null, {"code": 13, "error": "bad block"}]})", "13 bad block", 0},
      {R"({"fileSendBlock": [{"silence": true}]})", "11 call timed out", 0},
      // The first recipient has the message, the second not.
      {R"({"emailSend": [null, {"code": 9, "error": "no such account"}]})", "9 no such account", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.faults);
    start(true, r.faults, 1);
    const outcome o = push(R"({"PeerIds": [P1, P2], "ImageIds": [21]})");
    EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(events("mail_fault", 1).size(), 1u);
    EXPECT_EQ(calls_so_far()["emailSend"], r.mails + (r.mails ? 1 : 0));
    EXPECT_EQ(relay_->events().wait_event("mail_sent", 0).size(),
              static_cast<std::size_t>(r.mails));
  }
}

TEST_F(VantlerPushTest, WithoutTheServiceThePushFailsAfterItsFirstReport) {
  file_photo(1, 100);
  start(false);  // no identity: the peer manager hands out nothing
  const outcome o = push(R"({"PeerIds": [P1, P2], "ImageIds": [21]})");
  EXPECT_EQ(o.result, "10 failed to connect to server");
  EXPECT_EQ(o.reports, std::vector<std::string>{"0/4 connecting to server 120"});
  EXPECT_EQ(relay_->calls().size(), 0u);
}

}  // namespace Logic::ui_vantler_push_test
