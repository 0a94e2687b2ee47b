// The photo-by-mail receiver against the fake relay standing in for the mail service engine
// (TDEngine/testing/fake_mail.py): a real peer connection, a real library and user database.
// Restarts run on a manual scheduler; waits are on the log and the relay's events.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_connection_clock.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/testing/commit_count.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/forked_child.hpp"
#include "TDEngine/testing/parcelyn_mail_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/vm_steps.hpp"
#include "applog/testing.hpp"
#include "cmake/test_tree.hpp"
#include "comm/crypto.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"
#include "json/base64.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace Logic::peer_monitor_parcelyn_test {

using Logic::testing::fake_python;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using td_testing::event_process;
using td_testing::fake_relay_process;
using namespace Logic::testing::parcelyn_mail;
using namespace std::chrono_literals;

std::string shell(const std::string& command) {
  std::string out = dba::testing::command_output(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// rhash's Tiger digest in our byte order (it prints each 64-bit word low byte first).
std::string rhash_tiger(const std::string& file) {
  const std::string printed = shell("rhash --printf='%{tiger}' '" + file + "'");
  std::string out;
  for (std::size_t w = 0; w + 16 <= printed.size(); w += 16)
    for (int b = 7; b >= 0; --b) out += printed.substr(w + 2 * b, 2);
  return out;
}

class ParcelynTest : public testing::ui_library_test {
 protected:
  void SetUp() override {
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    ui_library_test::SetUp();
    comm::register_rpc_protocols();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    engine_ = shell("cat '" + test_pki::path("engine-b.id") + "'");
    pool_.start(2);
    setting(json::value(true));
    exec_user("INSERT INTO peers (peerid, account_id, link_id) VALUES (1, 'acc-a', 'link-a')");
  }
  void TearDown() override {
    if (!log_) return;
    monitor_.reset();
    for (auto& c : connections_) c->stop();
    connections_.clear();
    relay_.reset();
    pool_.join();
    sink_.reset();
    ui_library_test::TearDown();
  }

  void setting(const json::value& v) {
    dba::unique_transaction t(*users_);
    Data::User::Config config(*users_);
    config.set("remote/parcelyn/enabled", v);
    t.commit();
  }
  // The mail engine's script and a monitor whose peer manager connects through the relay.
  void start(const json::value& mail, bool peer_manager = true) {
    start_relay(mail);
    monitor_ = make_monitor(*users_, pool_, peer_manager ? &connections_ : nullptr);
  }
  void start_relay(const json::value& mail) {
    json::value script = json::value::make_object();
    script["mail"] = mail;
    relay_ = std::make_unique<fake_relay_process>(fake_python(), td_tree::source_dir(),
                                                  test_pki::folder(), encode(script));
  }
  // A monitor on `users`; its peer connections (none without `connections`) run on `pool`.
  std::shared_ptr<PeerMonitor> make_monitor(
      const dba::db_sqlite& users, comm::service_pool pool,
      std::vector<std::shared_ptr<PeerConnection>>* connections) {
    PeerMonitorOptions options;
    options.parcelyn.engine_id = engine_;
    options.schedule = [this](std::chrono::milliseconds delay, std::function<void()> job) {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back({delay, std::move(job)});
    };
    if (connections)
      options.peer_connection = [this, pool, connections](const std::string& engine) {
        auto c = PeerConnection::create(engine, "127.0.0.1", relay_->port(), context("service-ca"),
                                        context("issuer-ca"), pool,
                                        clock_ ? clock_->settings() : PeerConnectionSettings{});
        connections->push_back(c);
        return c;
      };
    return PeerMonitor::create(std::weak_ptr<PeerRelay>(), users, std::move(options));
  }
  static std::shared_ptr<comm::tls_context> context(const std::string& ca) {
    return td_testing::engine_tls_context(test_pki::folder(), "engine-a", ca);
  }
  void notice(const std::string& ids) { notice(monitor_, ids); }
  static void notice(const std::shared_ptr<PeerMonitor>& monitor, const std::string& ids) {
    PeerMonitor::notification(
        monitor, "peer_connect",
        json::decode_json(R"({"ids": )" + ids + R"(, "message": {"type": "parcelyn"}})"));
  }
  // Runs the restart jobs armed so far; their delays.
  std::vector<std::int64_t> run_jobs() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      std::lock_guard lock(jobs_mutex_);
      due.swap(jobs_);
    }
    std::vector<std::int64_t> delays;
    for (auto& [delay, job] : due) {
      delays.push_back(delay.count());
      job();
    }
    return delays;
  }
  std::vector<json::value> calls(const std::string& method, std::size_t n = 0) {
    return relay_->calls(method, n);
  }
  // Between the rows of a table: a new monitor, relay and log.
  void next_row() {
    monitor_.reset();
    for (auto& c : connections_) c->stop();
    connections_.clear();
    relay_.reset();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  json::value one_photo_script(const mailed_photo& photo, int id = 1) {
    json::value files = json::value::make_object();
    json::value script = json::value::make_object();
    script["mails"] = json::value(json::make_array(mail(json::value(id), {photo}, files)));
    script["files"] = files;
    return script;
  }
  std::string deleted_ids() {
    const auto deleted = relay_->events().wait(
        [](const json::value& e) { return event_process::is(e, "mail_deleted"); }, 1);
    return deleted.empty() ? "none" : encode(deleted[0]["ids"]);
  }
  bool completes(std::size_t n = 1) { return log_->wait("parcelyn: complete", n); }

  // Photo `id` of the library, its file library<id>.jpg holding the photo's plain bytes.
  void hold(int id, const mailed_photo& p) {
    const std::string file = path("library" + std::to_string(id) + ".jpg");
    std::ofstream(file, std::ios::binary) << text(p.plain);
    exec(
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
        "image_date, add_date, present) VALUES (" +
        std::to_string(id) + ", " + std::to_string(p.plain.size()) + ", '" + p.plain_hash +
        "', 120, 90, '20200101T000000', '20200101T000000', 1); INSERT INTO "
        "image_files(file_path, imageid) VALUES ('" +
        file + "', " + std::to_string(id) + ")");
  }
  // The hashes of the files received, in order.
  std::string received_hashes() {
    return rows("SELECT group_concat(file_hash, ' ') FROM (SELECT file_hash FROM "
                "parcelyn.parcelyn_files ORDER BY file_hash)");
  }
  std::filesystem::path stored(const std::string& plain_hash) {
    return std::filesystem::path(base_) / "Tandorelle Data" / "parcelyn" /
           Data::Lib::ParcelynFiles::stored_file_name(plain_hash);
  }

  comm::service_pool pool_{0, "PEER"};
  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  std::string engine_;
  // The peer connections' clock and timers, when the test moves them itself.
  std::unique_ptr<Logic::testing::manual_clock> clock_;
  std::unique_ptr<fake_relay_process> relay_;
  std::vector<std::shared_ptr<PeerConnection>> connections_;
  std::shared_ptr<PeerMonitor> monitor_;
  std::mutex jobs_mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> jobs_;
};

// Two mails sharing one encrypted photo, a plain file that is no image, a mail without files.
TEST_F(ParcelynTest, ACycleFetchesDecryptsStoresAndDeletesTheMail) {
  const mailed_photo photo = encrypt_photo(jpeg(160, 120, 1));
  const stdx::binary note(std::string("not an image at all\n"));
  const std::string note_hash = Data::Lib::tiger_hash(note.data(), note.size());
  json::value files = json::value::make_object();
  json::value first = mail(json::value(1), {photo}, files);
  json::value second = mail(json::value("two"), {photo}, files);
  // No meta: stored under its sent hash, not decrypted.
  second["files"].push_back(plain_file(note, files));
  json::value empty_mail = json::decode_json(R"({"id": 3, "header": {}, "files": []})");
  json::value script = json::value::make_object();
  script["mails"] = json::value(json::make_array(first));
  script["mails"].push_back(second);
  script["mails"].push_back(empty_mail);
  script["files"] = files;
  start(script);
  // What a process killed while writing left behind: only a temporary name.
  std::filesystem::create_directories(stored(photo.plain_hash).parent_path());
  std::ofstream(stored(photo.plain_hash).string() + ".tmp") << "partial";

  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(completes()) << log_->all();
  const auto deleted = relay_->events().wait(
      [](const json::value& e) { return event_process::is(e, "mail_deleted"); }, 1);
  ASSERT_EQ(deleted.size(), 1u);
  // Ids are ordered by kind, then value.
  EXPECT_EQ(encode(deleted[0]["ids"]), R"([1,3,"two"])");
  // One fetch per photo (the shared one once), in blocks of 16384 bytes.
  std::size_t fetched_photo = 0;
  for (const json::value& c : calls("fileGetBlock")) {
    EXPECT_EQ(c["args"]["size"].get_integer(), 16384);
    if (c["args"]["hash"].get_string().view() == photo.sent_hash) {
      EXPECT_EQ(c["args"]["offset"].get_integer(),
                static_cast<std::int64_t>(16384 * fetched_photo));
      ++fetched_photo;
    }
  }
  EXPECT_EQ(fetched_photo, (photo.sent.size() + 16383) / 16384);
  EXPECT_FALSE(monitor_->parcelyn_active());
  // Every pass decrypts the mail not yet stored again.
  EXPECT_GE(log_->count("parcelyn: meta {\"hash\":\"" + photo.plain_hash), 2u) << log_->all();
  EXPECT_EQ(log_->all().find("IMG.JPG"), std::string::npos);

  // Names: base32 of the digest as basenc gives it; bytes as sent before encryption.
  const std::string digest_hex = hex(json::detail::base64_decode(photo.plain_hash));
  std::string name = shell("printf '%s' " + digest_hex +
                           " | xxd -r -p | basenc --base32 | tr -d '=' | tr A-Z a-z");
  EXPECT_EQ(stored(photo.plain_hash).filename().string(), name);
  { std::ofstream(path("original.jpg"), std::ios::binary) << text(photo.plain); }
  EXPECT_EQ(shell("cmp '" + stored(photo.plain_hash).string() + "' '" + path("original.jpg") +
                  "' && echo same"),
            "same");
  EXPECT_EQ(rhash_tiger(stored(note_hash).string()), hex(json::detail::base64_decode(note_hash)));
  EXPECT_FALSE(std::filesystem::exists(stored(photo.plain_hash).string() + ".tmp"));

  const std::string library_file = library_->path();
  close();
  const std::string db =
      std::filesystem::path(library_file).parent_path().string() + "/parcelyn.db";
  const auto sql = [&](const std::string& q) {
    return shell("sqlite3 '" + db + "' \"" + q + "\"");
  };
  EXPECT_EQ(sql("SELECT file_hash, file_size, file_state FROM parcelyn_files ORDER BY file_state"),
            photo.plain_hash + "|" + std::to_string(photo.plain.size()) + "|1\n" + note_hash + "|" +
                std::to_string(note.size()) + "|2");
  // "udate", else the time of receipt (mail 3 has none).
  EXPECT_EQ(
      sql("SELECT email_hash, CASE WHEN email_hash = '3' THEN abs(julianday(printf('%s-%s-%s', "
          "substr(date_received, 1, 4), substr(date_received, 5, 2), substr(date_received, "
          "7, 2))) - julianday('now')) < 2 ELSE date_received END FROM parcelyn_emails "
          "ORDER BY email_hash"),
      "\"two\"|20231114T221320\n1|20231114T221320\n3|1");
  EXPECT_EQ(
      sql("SELECT COUNT(*) FROM parcelyn_email_files WHERE file_hash = '" + photo.plain_hash + "'"),
      "2");
  EXPECT_EQ(sql("SELECT json_extract(file_metadata, '$.name') FROM parcelyn_email_files LIMIT 1"),
            "IMG.JPG");
  shell("sqlite3 '" + db + "' \"SELECT writefile('" + path("thumb.jpg") +
        "', file_thumbnail) FROM parcelyn_thumbs\"");
  const std::string size = shell("djpeg '" + path("thumb.jpg") + "' | head -c 20 | sed -n 2p");
  EXPECT_EQ(size, "160 120");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM parcelyn_thumbs"), "1");
}

// A block fault ends the file for the cycle: its mail stays at the service ("ids" []).  Short
// blocks only cost more requests.  Wrong bytes are caught by their hash also in a file sent
// without meta, which no decryption checks.
TEST_F(ParcelynTest, BlockFaultsDropTheFileShortBlocksAreReadOn) {
  struct Case {
    const char* fault;
    bool encrypted;
    const char* warning;
    bool stored;
  } cases[] = {
      {R"("short")", true, "parcelyn: complete", true},
      {R"("empty")", true, "parcelyn: fileGetBlock returned no data", false},
      {R"("oversize")", true, "parcelyn: fileGetBlock returned 70000 bytes", false},
      {R"("wrong")", true, "parcelyn: incorrect hash: expected ", false},
      {R"("wrong")", false, "parcelyn: incorrect hash: expected ", false},
      {R"({"code": 5, "error": "gone"})", true, "parcelyn: fileGetBlock returned 5 (\"gone\")",
       false},
  };
  int seed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) +
                 (c.encrypted ? " in an encrypted file" : " in a plain file"));
    const mailed_photo photo = encrypt_photo(jpeg(160, 120, ++seed));
    SCOPED_TRACE(photo.sent.size());
    json::value script;
    std::string sent_hash = photo.sent_hash;
    if (c.encrypted) {
      script = one_photo_script(photo, seed);
    } else {
      script = json::value::make_object();
      script["files"] = json::value::make_object();
      json::value sent = json::decode_json(R"({"header": {}, "files": []})");
      sent["id"] = json::value(seed);
      sent["files"].push_back(plain_file(photo.plain, script["files"]));
      script["mails"] = json::value(json::make_array(sent));
      sent_hash = photo.plain_hash;
    }
    script["blocks"] = json::value::make_object();
    script["blocks"][sent_hash] = json::decode_json(c.fault);
    start(script);
    notice("[\"" + engine_ + "\"]");
    ASSERT_TRUE(completes()) << log_->all();
    // What was kept first: the warning, written before the cycle's end, names the fault.
    EXPECT_EQ(std::filesystem::exists(stored(photo.plain_hash)), c.stored)
        << (c.stored ? "not stored" : "stored despite the fault");
    EXPECT_EQ(deleted_ids(), c.stored ? "[" + std::to_string(seed) + "]" : "[]");
    EXPECT_GE(log_->count(c.warning), 1u) << log_->all();
    if (c.stored) {
      EXPECT_EQ(calls("fileGetBlock").size(), (photo.sent.size() + 499) / 500);
    }
    next_row();
  }
}

TEST_F(ParcelynTest, NoticesStartACycleOnlyFromTheMailEngineWithTheSettingOn) {
  start(json::decode_json(R"({"mails": []})"));
  notice(R"(["1111111111111111111111111111111111111111"])");
  notice(R"(["1111111111111111111111111111111111111111", ")" + engine_ + "\"]");
  notice("[]");
  EXPECT_EQ(log_->count("parcelyn: received notification from unknown peer"), 3u);
  for (const char* value : {R"("true")", "1", "null"}) {
    setting(json::decode_json(value));
    notice("[\"" + engine_ + "\"]");
  }
  EXPECT_EQ(log_->count("parcelyn: disabled by user setting"), 3u);
  EXPECT_TRUE(connections_.empty());
  setting(json::value(true));
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(completes());
  EXPECT_EQ(connections_.size(), 1u);
}

// A second notice starts no second cycle: the running one lists once more before it ends.
TEST_F(ParcelynTest, ASecondNoticeWhileRunningStartsNoSecondCycle) {
  start(json::decode_json(R"({"mails": [], "list": [{"hold": true}]})"));
  notice("[\"" + engine_ + "\"]");
  // Released only once held: the relay reports a call before it holds it.
  ASSERT_EQ(relay_->events()
                .wait([](const json::value& e) { return event_process::is(e, "held"); }, 1)
                .size(),
            1u);
  notice("[\"" + engine_ + "\"]");
  EXPECT_TRUE(log_->wait("parcelyn: already active"));
  EXPECT_TRUE(monitor_->parcelyn_active());
  relay_->send(R"({"cmd": "release"})");
  ASSERT_TRUE(completes());
  EXPECT_EQ(connections_.size(), 1u);
  EXPECT_EQ(calls("emailsAvailable", 2).size(), 2u);
  EXPECT_EQ(log_->count("parcelyn: complete"), 1u);
}

// Mail that reaches the service after a cycle's last list is fetched while the receiver is
// online: its notice, coming while the cycle runs, has the cycle list again before it ends.  The
// service holds a reply while the next mail arrives and is announced: the cycle's last list (made
// before that mail came: the notice surely meets the running cycle), or the "emailsDelete" that
// ends the cycle (the notice meets the cycle's end or comes after it).
TEST_F(ParcelynTest, MailAnnouncedWhileACycleEndsIsFetchedBeforeItEnds) {
  struct Case {
    const char* held;
    bool during_cycle;
  } cases[] = {{"emailsAvailable", true}, {"emailsDelete", false}};
  int seed = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    // Each row's own ids: the library keeps the mail of the rows before.
    const std::string first = std::to_string(++seed), second = std::to_string(++seed);
    const auto both_stored = [&] {
      return rows("SELECT email_hash FROM parcelyn.parcelyn_emails WHERE email_hash IN (" + first +
                  ", " + second + ") ORDER BY email_hash") == first + " " + second;
    };
    // The first mail has no files: its one list is its cycle's last.
    start(json::decode_json(R"({"mails": [{"id": )" + first + R"(, "header": {}, "files": []}]})"));
    relay_->send(R"({"cmd": "mail_hold", "method": ")" + std::string(c.held) + "\"}");
    ASSERT_EQ(relay_->events().wait_event("mail_hold_set").size(), 1u);
    notice("[\"" + engine_ + "\"]");
    ASSERT_EQ(relay_->events().wait_event("mail_held").size(), 1u) << log_->all();
    const mailed_photo photo = encrypt_photo(jpeg(64, 48, seed));
    json::value put = one_photo_script(photo, std::stoi(second));
    put["cmd"] = "mail_put";
    relay_->send(encode(put));
    ASSERT_EQ(relay_->events().wait_event("mail_put").size(), 1u);
    notice("[\"" + engine_ + "\"]");
    if (c.during_cycle) {
      ASSERT_TRUE(log_->wait("parcelyn: already active"));
    }
    relay_->send(R"({"cmd": "mail_release"})");
    if (c.during_cycle) {
      // One cycle, on its one connection, took both mails before it ended.
      ASSERT_TRUE(completes()) << log_->all();
      ASSERT_TRUE(both_stored()) << "the mail announced during the cycle was not fetched\n"
                                 << log_->all();
      EXPECT_EQ(connections_.size(), 1u);
    }
    const auto deleted = relay_->events().wait_event("mail_deleted", 2);
    ASSERT_EQ(deleted.size(), 2u) << log_->all();
    EXPECT_EQ(encode(deleted[0]["ids"]), "[" + first + "]");
    EXPECT_EQ(encode(deleted[1]["ids"]), "[" + second + "]");
    // Two cycles when the notice came after the first one's end.
    ASSERT_TRUE(completes(log_->count("parcelyn: already active") ? 1 : 2)) << log_->all();
    EXPECT_TRUE(both_stored());
    EXPECT_EQ(rhash_tiger(stored(photo.plain_hash).string()),
              hex(json::detail::base64_decode(photo.plain_hash)));
    EXPECT_FALSE(monitor_->parcelyn_active());
    next_row();
  }
}

// The list again that a notice during a cycle brings stands for the cycle it would have started:
// a file that failed earlier in the cycle is asked for again, and its mail is stored.
TEST_F(ParcelynTest, ANoticeDuringACycleGivesItsFailedFilesAnotherTry) {
  const mailed_photo photo = encrypt_photo(jpeg(64, 48, 61));
  json::value script = one_photo_script(photo);
  script["faults"] = json::decode_json(R"({"fileGetBlock": [{"code": 5, "error": "busy"}]})");
  start(script);
  relay_->send(R"({"cmd": "mail_hold", "method": "emailsAvailable"})");
  ASSERT_EQ(relay_->events().wait_event("mail_hold_set").size(), 1u);
  notice("[\"" + engine_ + "\"]");
  ASSERT_EQ(relay_->events().wait_event("mail_held").size(), 1u) << log_->all();
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(log_->wait("parcelyn: already active"));
  relay_->send(R"({"cmd": "mail_release"})");
  ASSERT_TRUE(completes()) << log_->all();
  EXPECT_EQ(log_->count("parcelyn: fileGetBlock returned 5 (\"busy\")"), 1u) << log_->all();
  EXPECT_EQ(rows("SELECT email_hash FROM parcelyn.parcelyn_emails"), "1") << log_->all();
  const auto deleted = relay_->events().wait_event("mail_deleted", 2);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(encode(deleted[0]["ids"]), "[]");
  EXPECT_EQ(encode(deleted[1]["ids"]), "[1]");
  EXPECT_EQ(connections_.size(), 1u);
}

// Code 10 restarts after 5 s, then 10 s (the scheduler's delays); code 11 ends the cycle.  A
// notice while a restart waits is answered by the restarted cycle's list, and by no list more.
TEST_F(ParcelynTest, ConnectionFailuresRestartWithGrowingWaitsTimeoutsEnd) {
  start(json::decode_json(
      R"({"mails": [], "list": [{"code": 10, "error": "lost"}, {"code": 10}, {"code": 11}]})"));
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(log_->wait("parcelyn: restarting in 5000 ms"));
  EXPECT_TRUE(monitor_->parcelyn_active());
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(log_->wait("parcelyn: already active"));
  EXPECT_EQ(run_jobs(), std::vector<std::int64_t>{5000});
  ASSERT_TRUE(log_->wait("parcelyn: restarting in 10000 ms"));
  EXPECT_EQ(run_jobs(), std::vector<std::int64_t>{10000});
  ASSERT_TRUE(completes());
  EXPECT_TRUE(log_->wait("parcelyn: emailsAvailable returned 11"));
  EXPECT_FALSE(monitor_->parcelyn_active());
  EXPECT_EQ(connections_.size(), 3u);
  // The relay reports its calls in order: once this release is reported, every call is.
  relay_->send(R"({"cmd": "mail_release"})");
  ASSERT_EQ(relay_->events().wait_event("mail_released").size(), 1u);
  EXPECT_EQ(calls("emailsAvailable").size(), 3u) << log_->all();
}

// "emailsDelete" ends the cycle and nobody waits for its reply: a service that never answers
// it costs no reply deadline and no timeout, while the calls answered had theirs.
TEST_F(ParcelynTest, EmailsDeleteIsNotAwaited) {
  clock_ = std::make_unique<Logic::testing::manual_clock>();
  start(json::decode_json(R"({"mails": [{"id": 7, "header": {}, "files": []}],
                              "faults": {"emailsDelete": [{"silence": true}]}})"));
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(completes()) << log_->all();
  ASSERT_EQ(relay_->events()
                .wait(
                    [](const json::value& e) {
                      return event_process::is(e, "mail_fault") &&
                             e["method"].get_string().view() == "emailsDelete";
                    },
                    1)
                .size(),
            1u);
  clock_->advance(PeerMonitorOptions::parcelyn_settings{}.reply_deadline);
  EXPECT_EQ(log_->count(" timed out"), 0u) << log_->all();
  EXPECT_FALSE(monitor_->parcelyn_active());
}

TEST_F(ParcelynTest, MailWaitsForALibraryAndForAPeerManager) {
  const mailed_photo photo = encrypt_photo(jpeg(100, 100, 7));
  start(one_photo_script(photo), false);
  notice("[\"" + engine_ + "\"]");
  EXPECT_EQ(log_->count("parcelyn: failed to connect (is PeerManager running?)"), 1u);
  EXPECT_FALSE(monitor_->parcelyn_active());
  EXPECT_EQ(monitor_->parcelyn_pending(), "");
  next_row();

  start(one_photo_script(photo));
  close();
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(log_->wait("parcelyn: library not open ("));
  ASSERT_TRUE(completes());
  EXPECT_EQ(monitor_->parcelyn_pending(), engine_);
  library_ = Data::LibDB::make(base_);
  library_->open();
  Data::LibDB::set_current(library_);
  monitor_->library_status_changed();
  ASSERT_TRUE(completes(2));
  EXPECT_EQ(deleted_ids(), "[1]");
  EXPECT_TRUE(std::filesystem::exists(stored(photo.plain_hash)));
  EXPECT_EQ(monitor_->parcelyn_pending(), "");
}

// The new mails of a listing are stored together, with fewer COMMITs than mails; a mail that
// cannot be stored (its id taken by the mail before it) is passed over alone.
TEST_F(ParcelynTest, TheMailsOfAListingAreStoredTogether) {
  json::value script = json::value::make_object();
  script["mails"] = json::value::make_array();
  for (const int id : {1, 2, 2, 3, 4, 5})
    script["mails"].push_back(json::decode_json(R"({"id": )" + std::to_string(id) +
                                                R"(, "header": {}, "files": []})"));
  script["files"] = json::value::make_object();
  start(script);
  std::size_t commits = 0;
  {
    const testing::thread_commits counted(*library_, testing::thread_commits::any_thread);
    notice("[\"" + engine_ + "\"]");
    ASSERT_TRUE(completes()) << log_->all();
    commits = counted.count();
  }
  EXPECT_EQ(rows("SELECT group_concat(email_hash, ' ') FROM (SELECT email_hash FROM "
                 "parcelyn.parcelyn_emails ORDER BY email_hash)"),
            "1 2 3 4 5");
  EXPECT_EQ(log_->count("parcelyn: exception while inserting email 2: "), 1u) << log_->all();
  EXPECT_GE(commits, 1u);
  EXPECT_LT(commits, 5u) << "a COMMIT per mail";
  EXPECT_EQ(deleted_ids(), "[1,2,3,4,5]");
}

// A photo the library holds with a readable file is copied, not fetched; one whose file no
// longer has its hash is fetched.
TEST_F(ParcelynTest, PhotosTheLibraryHoldsAreCopiedChangedOnesFetched) {
  const mailed_photo held = encrypt_photo(jpeg(120, 90, 11));
  const mailed_photo changed = encrypt_photo(jpeg(120, 90, 12));
  hold(1, held);
  hold(2, changed);
  std::ofstream(path("library2.jpg"), std::ios::binary | std::ios::app) << "x";
  json::value files = json::value::make_object();
  json::value script = json::value::make_object();
  script["mails"] = json::value(json::make_array(mail(json::value(1), {held, changed}, files)));
  script["files"] = files;
  start(script);
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(completes()) << log_->all();
  EXPECT_EQ(deleted_ids(), "[1]");
  EXPECT_EQ(log_->count("parcelyn: image " + held.plain_hash + " copied from library to "), 1u);
  EXPECT_FALSE(calls("fileGetBlock").empty());
  for (const json::value& c : calls("fileGetBlock"))
    EXPECT_EQ(c["args"]["hash"].get_string().view(), changed.sent_hash);
  EXPECT_EQ(shell("cmp '" + stored(held.plain_hash).string() + "' '" + path("library1.jpg") +
                  "' && echo same"),
            "same");
  EXPECT_EQ(rhash_tiger(stored(changed.plain_hash).string()),
            hex(json::detail::base64_decode(changed.plain_hash)));
  EXPECT_EQ(rows("SELECT file_hash, file_state FROM parcelyn.parcelyn_files ORDER BY file_hash"),
            std::min(held.plain_hash, changed.plain_hash) + "|1 " +
                std::max(held.plain_hash, changed.plain_hash) + "|1");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM parcelyn.parcelyn_thumbs"), "2");
}

// The photos of a mail that the library holds are copied with fewer COMMITs than photos; a photo
// whose copy fails ends the pass, the photos copied before it kept.
TEST_F(ParcelynTest, PhotosTheLibraryHoldsAreStoredTogether) {
  for (const bool failing : {false, true}) {
    std::vector<mailed_photo> photos;
    for (int i = 0; i < 4; ++i) photos.push_back(encrypt_photo(jpeg(64, 48, failing * 10 + i)));
    // The pass takes them in the order of their hashes.
    std::sort(photos.begin(), photos.end(), [](const mailed_photo& a, const mailed_photo& b) {
      return a.plain_hash < b.plain_hash;
    });
    exec("DELETE FROM image_files; DELETE FROM images; DELETE FROM parcelyn.parcelyn_files;");
    for (std::size_t i = 0; i < photos.size(); ++i) hold(static_cast<int>(i) + 1, photos[i]);
    if (failing) {
      // Something in the way of the third photo's copy.
      const std::filesystem::path in_the_way = stored(photos[2].plain_hash).string() + ".tmp";
      std::filesystem::create_directories(in_the_way / "x");
    }
    json::value files = json::value::make_object();
    json::value script = json::value::make_object();
    script["mails"] =
        json::value(json::make_array(mail(json::value(failing ? 2 : 1), photos, files)));
    script["files"] = files;
    start(script);
    std::size_t commits = 0;
    {
      const testing::thread_commits counted(*library_, testing::thread_commits::any_thread);
      notice("[\"" + engine_ + "\"]");
      if (failing) {
        ASSERT_TRUE(log_->wait("parcelyn: exception: ")) << log_->all();
        EXPECT_EQ(received_hashes(), photos[0].plain_hash + " " + photos[1].plain_hash);
        EXPECT_TRUE(calls("fileGetBlock").empty());
        next_row();
        continue;
      }
      ASSERT_TRUE(completes()) << log_->all();
      commits = counted.count();
    }
    EXPECT_TRUE(calls("fileGetBlock").empty());
    std::string all;
    for (const mailed_photo& p : photos) all += (all.empty() ? "" : " ") + p.plain_hash;
    EXPECT_EQ(received_hashes(), all);
    // The copies' group, and the mail's.
    EXPECT_GE(commits, 1u);
    EXPECT_LT(commits, photos.size()) << "a COMMIT per photo";
    next_row();
  }
}

// A pass after each fetched file looks up the files its list names: one mail's SQLite work is the
// same beside no earlier file and beside 3,000, where reading every file received grows with them.
TEST_F(ParcelynTest, APassLooksUpTheFilesItsListNamesNotEveryFileReceived) {
  const auto steps_of_a_cycle = [&](int earlier, int seed) {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(earlier) +
         ") INSERT INTO parcelyn.parcelyn_files(file_hash, file_size) "
         "SELECT 'earlier' || i, 1 FROM n WHERE " +
         std::to_string(earlier) + " > 0;");
    const mailed_photo photo = encrypt_photo(jpeg(64, 48, seed));
    start(one_photo_script(photo, seed));
    Logic::testing::vm_steps counter(*library_);
    notice("[\"" + engine_ + "\"]");
    EXPECT_TRUE(completes()) << log_->all();
    const std::uint64_t steps = counter.stop();
    EXPECT_EQ(deleted_ids(), "[" + std::to_string(seed) + "]");
    next_row();
    return steps;
  };
  const std::uint64_t alone = steps_of_a_cycle(0, 1);
  const std::uint64_t beside = steps_of_a_cycle(3000, 2);
  EXPECT_LT(beside, 2 * alone) << alone << " VM steps alone, " << beside << " beside 3,000";
}

// Deleting a mail only marks it; once the mark is purged, a file that mail alone listed loses
// its row and its stored copy, while a file another mail lists stays.
TEST_F(ParcelynTest, APurgedMailTakesTheFilesNoOtherMailLists) {
  const mailed_photo own = encrypt_photo(jpeg(120, 90, 31));
  const mailed_photo shared = encrypt_photo(jpeg(120, 90, 32));
  json::value files = json::value::make_object();
  json::value script = json::value::make_object();
  script["mails"] = json::value(json::make_array(mail(json::value(1), {own, shared}, files)));
  script["mails"].push_back(mail(json::value(2), {shared}, files));
  script["files"] = files;
  start(script);
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(completes()) << log_->all();
  ASSERT_EQ(deleted_ids(), "[1,2]");
  const std::string first =
      rows("SELECT emailid FROM parcelyn.parcelyn_emails WHERE email_hash IN (1, '1')");
  ASSERT_FALSE(first.empty());
  const auto files_left = [&] {
    return rows("SELECT file_hash FROM parcelyn.parcelyn_files ORDER BY file_hash");
  };
  {
    Data::undo_state state;
    Data::undo_state::record undo(state);
    {
      dba::unique_transaction t(*library_);
      Data::Lib::ParcelynEmails(*library_).delete_emails(undo,
                                                         {Data::Lib::EmailId(std::stoll(first))});
      t.commit();
    }
    EXPECT_EQ(files_left(), std::min(own.plain_hash, shared.plain_hash) + " " +
                                std::max(own.plain_hash, shared.plain_hash));
    EXPECT_TRUE(std::filesystem::exists(stored(own.plain_hash)));
  }  // the purge
  EXPECT_EQ(files_left(), shared.plain_hash);
  EXPECT_FALSE(std::filesystem::exists(stored(own.plain_hash)));
  EXPECT_TRUE(std::filesystem::exists(stored(shared.plain_hash)));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM parcelyn.parcelyn_emails"), "1");
}

// A receiver killed (SIGKILL) while a photo's blocks arrive leaves nothing under the photo's
// stored name; the next cycle, in a new process, stores it whole.
TEST_F(ParcelynTest, AReceiverKilledMidFileLeavesNoPartialFileAndTheNextCycleCompletes) {
  const mailed_photo photo = encrypt_photo(jpeg(160, 120, 41));
  ASSERT_GT(photo.sent.size(), 16384u);  // two blocks
  json::value script = one_photo_script(photo);
  script["blocks"] = json::value::make_object();
  script["blocks"][photo.sent_hash] = json::decode_json(R"({"silence_from": 16384})");
  start_relay(script);
  // The child opens the databases itself: they are held exclusively.
  const std::string users_file = path("tandorelle.db");
  const auto open_databases = [&] {
    users_ = Data::UserDB::create();
    users_->open(users_file);
    Data::UserDB::install(users_);
    library_ = Data::LibDB::make(base_);
    library_->open();
    Data::LibDB::set_current(library_);
  };
  close();
  Data::UserDB::release();
  users_.reset();
  Logic::testing::run_forked_until(
      [&](int) {
        open_databases();
        comm::service_pool pool(2, "KILLED");
        std::vector<std::shared_ptr<PeerConnection>> connections;
        const auto monitor = make_monitor(*users_, pool, &connections);
        notice(monitor, "[\"" + engine_ + "\"]");
        for (;;) ::pause();
      },
      [&](int) {
        // The second block is asked for and never answered: the first one has arrived.
        const std::vector<json::value> blocks = calls("fileGetBlock", 2);
        return blocks.size() == 2 && blocks[1]["args"]["offset"].get_integer() == 16384;
      });
  const std::filesystem::path folder = stored(photo.plain_hash).parent_path();
  if (std::filesystem::exists(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().extension(), ".tmp") << entry.path();
    }
  }

  open_databases();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM parcelyn.parcelyn_files"), "0");
  start(one_photo_script(photo));  // the same mail, served whole
  notice("[\"" + engine_ + "\"]");
  ASSERT_TRUE(completes()) << log_->all();
  EXPECT_EQ(deleted_ids(), "[1]");
  std::ifstream in(stored(photo.plain_hash), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, text(photo.plain));
  EXPECT_EQ(rows("SELECT file_state FROM parcelyn.parcelyn_files"), "1");
}

}  // namespace Logic::peer_monitor_parcelyn_test
