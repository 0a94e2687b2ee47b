// The backup conversation against the fake backup server (TDEngine/testing/fake_backup.py,
// AMF3 over TLS with an engine certificate), on a real library in a temporary folder.  The idle
// timer runs on manual timers and the hour between backups on a fixed clock.
#include "TDEngine/backup/backup_connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/testing/backup_test_support.hpp"
#include "TDEngine/testing/event_process.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/testing/vm_steps.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "dba/handles.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/encode_json.hpp"

namespace backup_connection_test {

using Logic::BackupConnection;
using Logic::BackupConnectionSettings;
using Logic::BackupConnectionStatus;
using Logic::testing::fake_backup_server;
using Logic::testing::manual_timers;
using Logic::testing::read_file;
using Logic::testing::test_pki;
using td_testing::event_process;
using td_testing::eventually;
using namespace std::chrono_literals;

std::string encode(const json::value& v) { return json::encode_json(v); }

// Photo contents: deterministic bytes that are not a JPEG (one fragment each).
std::string photo_bytes(std::size_t size, unsigned seed) {
  // The standard fixes the sequence of mt19937, so the same size and seed give the same bytes in
  // each run and on each platform.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // The loop starts at 1 and leaves the first byte zero, so whatever the seed, the contents cannot
  // begin with the FF D8 of a JPEG.
  for (std::size_t i = 1; i < size; ++i) bytes[i] = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The backup form of a one-fragment photo: its fragment record with "cipherhash".
json::value fragment_of(const std::string& bytes) {
  json::value record = json::value::make_object();
  record["plaintext"] = stdx::binary(bytes.data(), bytes.size());
  record["plainhash"] = Data::Lib::tiger_hash(bytes.data(), bytes.size());
  // Encryption adds "cipherhash" to the record, which cipher_hash() reads back, so the expected
  // names come from the library's own code. The upload test checks them separately with openssl.
  Data::Lib::encrypt_fragment(record, Data::Lib::cipher_hash_form::backup);
  return record;
}

// Encrypts the contents anew on each call. The view points into a temporary record, so it is
// copied to a string before the record is destroyed at the end of the expression.
std::string cipher_hash(const std::string& bytes) {
  return std::string(fragment_of(bytes)["cipherhash"].get_string().view());
}

// A seed whose photo of `size` bytes has a cipher hash that begins (or not) with "a".
unsigned seed_for(std::size_t size, bool starts_with_a, unsigned from = 1) {
  // The cipher hash is base64 text, so about one seed in 64 gives a leading "a": asking for one
  // takes some dozens of encryptions, while asking for none mostly succeeds at `from`. The loop
  // has no upper bound. Different `from` values give photos of the same size different contents.
  for (unsigned seed = from;; ++seed)
    if ((cipher_hash(photo_bytes(size, seed))[0] == 'a') == starts_with_a) return seed;
}

// Contents in failure messages: their digest.
std::string digest(const std::string& bytes) {
  return Data::Lib::tiger_hash(bytes.data(), bytes.size());
}

using dba::testing::command_output;

// Fixture that joins a real library, the fake server, manual timers and a fixed clock. A test sets
// up rows and files, starts a server, then either drives a conversation step by step through
// connect() or lets run_conversation() take it from connection to close. Results are read from the
// server's events, the log and the library's tables.
class BackupTest : public Logic::testing::backup_test {
 protected:
  void SetUp() override {
    backup_test::SetUp();
    // A skip in the base's SetUp only returns from that function, so it has to be asked for here
    // before the pool is started.
    if (IsSkipped()) return;
    pool_.start(2);
  }
  void TearDown() override {
    // Conversations a test still keeps are closed and released first, then the server goes, and
    // only then is the pool joined, so no connection held by the fixture is still open while the
    // join waits for the pool's work to end.
    for (auto& c : conversations_) {
      if (auto p = c->try_protocol()) p->close();
    }
    conversations_.clear();
    server_.reset();
    pool_.join();
    backup_test::TearDown();
  }

  // Starts the fake server with `script` (once per test; it keeps its store).
  void start_server(const std::string& script = "{}") {
    // A second call in one test replaces the server: the new one is built over the same store
    // folder before the old one is destroyed. Stored photos therefore remain available, but the
    // event list starts empty, so tests that go on to use run_conversation() set closed_ back to
    // 0.
    server_ = std::make_unique<fake_backup_server>((dir_ / "store").string(), script);
  }

  // A conversation connected to the fake server.
  std::shared_ptr<BackupConnection> connect(bool for_caller,
                                            std::shared_ptr<BackupConnectionStatus> status) {
    BackupConnectionSettings settings;
    // The clock is read through the fixture at each call, so the conversation sees the current
    // now_ and must not outlive the fixture.
    settings.now = [this] { return now_; };
    settings.schedule = timers_.schedule();
    settings.authentication_wait = authentication_wait_;
    auto conversation =
        BackupConnection::create(library_, std::move(status), for_caller, pool_, settings);
    auto connection = comm::ssl_connection::create(
        pool_, td_testing::engine_tls_context(test_pki::folder(), "engine-a", "service-ca"));
    comm::connect_client(*connection, comm::protocol::AMF3, conversation, "127.0.0.1",
                         server_->port(), true);
    // This reference keeps the conversation alive until TearDown. Tests that check that it ends by
    // itself, or is freed, clear the list right after connecting.
    conversations_.push_back(conversation);
    return conversation;
  }

  // Runs one or more statements separated by semicolons in a single transaction, so a conversation
  // running at the same time sees all of them or none.
  void sql(const std::string& text) {
    dba::unique_transaction transaction(*library_);
    transaction.read_handle()->exec(text);
    transaction.commit();
  }
  void set_config(const std::string& key, const json::value& value) {
    dba::unique_transaction transaction(*library_);
    Data::Lib::Config(*library_).set(key, value);
    transaction.commit();
  }
  // Gives null for a key that was never written, which the tests of failed and cut runs rely on to
  // show that no backup date was recorded.
  json::value config(const std::string& key) {
    dba::shared_transaction transaction(*library_);
    Data::Lib::Config table(*library_);
    return table.get(key);
  }
  // The last backup ended `ago` before now.
  void last_backup(std::chrono::seconds ago) {
    // A negative `ago` puts the date after now_: with -59min the last backup appears to end 59
    // minutes in the future.
    set_config("backup/last_date_local", json::value(Logic::local_date_text(now_ - ago)));
  }

  // A present photo `name` (relative to the library folder) with `bytes`.
  void add_photo(int id, const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the rows below name it.
    std::ofstream((dir_ / "library" / name).string(), std::ios::binary) << bytes;
    const std::string n = std::to_string(id);
    // Size and hash are taken from the same bytes as the file, so the row matches what an upload
    // reads. The flags are not named here and keep the table's defaults until a test sets them.
    sql("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
        " add_date, present) VALUES (" +
        n + ", " + std::to_string(bytes.size()) + ", '" +
        Data::Lib::tiger_hash(bytes.data(), bytes.size()) +
        "', 4, 3, '20200101T000000', '20200101T000000', 1);"
        "INSERT INTO image_files(file_path, imageid) VALUES ('" +
        name + "', " + n + ");");
  }
  // The rows of `text` on the library's own connection, "|" between columns.
  std::string query(const std::string& text) {
    std::string out;
    // sqlite3_exec takes a plain function pointer, so the lambda captures nothing and gets the
    // output string through the void pointer. A NULL column becomes empty text, and returning 0
    // lets the query go on. Two columns 1 and 3 come out as "1|3" and a line end.
    auto row = [](void* o, int n, char** values, char**) {
      auto& rows = *static_cast<std::string*>(o);
      for (int i = 0; i < n; ++i) rows += std::string(i ? "|" : "") + (values[i] ? values[i] : "");
      rows += "\n";
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(library_->write_db()->get(), text.c_str(), row, &out, nullptr),
              SQLITE_OK)
        << text;
    return out;
  }
  // Runs a conversation opened by the timer to its idle timer; its status.
  std::int32_t run_conversation() {
    // The steps are ordered to leave no race: the number of timers armed so far is read before
    // connecting, so timer armed + 1 must belong to this conversation. The fixture's references
    // are dropped so that only the engine keeps it alive. Expiring the timer then closes the
    // connection, and the status is read after the server saw the close.
    auto status = std::make_shared<BackupConnectionStatus>();
    const std::size_t armed = timers_.count();
    connect(false, status);
    conversations_.clear();
    auto timer = timers_.wait_armed(armed + 1);
    EXPECT_TRUE(timer);
    if (timer) timers_.expire(timer);
    // "closed" events add up over the life of a server, so the wait is for the next one: 1 for the
    // first conversation, 2 for the second. Without the running count, a second call would return
    // at once on the first close.
    server_->events().wait_event("closed", ++closed_);
    return status->status.load();
  }
  // Looks only at the events received so far and does not wait. It is meant for after
  // run_conversation() or a wait has shown that the calls are in.
  std::vector<json::value> args_of(const std::string& method) {
    std::vector<json::value> out;
    for (const json::value& e : server_->events().events())
      if (event_process::is(e, "call") && e["method"].get_string().view() == method)
        out.push_back(e["args"]);
    return out;
  }

  std::vector<json::value> calls(const std::string& method, std::size_t n = 1) {
    // Unlike args_of(), this waits until n such calls have arrived, and it returns whole events,
    // with the arguments under "args".
    return server_->events().wait(
        [&](const json::value& e) {
          return event_process::is(e, "call") && e["method"].get_string().view() == method;
        },
        n);
  }

  comm::service_pool pool_{0, "BACKUP"};
  std::unique_ptr<fake_backup_server> server_;
  manual_timers timers_;
  // The refusal test sets this to 0s so that the authentication wait runs out at once instead of
  // after a minute.
  std::chrono::seconds authentication_wait_{60};
  // The fixed present, 2027-01-15 08:00:00 UTC. It does not move during a test, so a finished
  // backup counts as zero minutes old until last_backup() moves its date back.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::vector<std::shared_ptr<BackupConnection>> conversations_;
  // Closes already waited for on the current server. Each wait uses ++closed_, and a test that
  // replaces the server between runs resets it.
  std::size_t closed_ = 0;
};

// ---- the conversation ----

TEST_F(BackupTest, ATimerConversationWithNothingToDoCompletesAndClosesAfterThirtySeconds) {
  start_server();
  // 59 minutes is inside the hour between backups, so neither a backup nor a restore is due and
  // the conversation goes straight to its idle delay.
  last_backup(59min);
  auto status = std::make_shared<BackupConnectionStatus>();
  // Only a weak pointer is kept, so that once the list is cleared the last line can show that
  // nothing holds the conversation after its close.
  std::weak_ptr<BackupConnection> weak = connect(false, status);
  conversations_.clear();
  auto timer = timers_.wait_armed(1);
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->delay, 30s);
  EXPECT_EQ(status->status.load(), BackupConnectionStatus::COMPLETE);
  EXPECT_EQ(log_->count("backup: work complete"), 1u);
  EXPECT_TRUE(log_->wait("backup: authenticated -- starting work"));
  const json::value args = calls("authenticate").at(0)["args"];
  EXPECT_TRUE(args["idString"].is_string());
  EXPECT_EQ(server_->calls("startUploadLibrary"), 0u);
  timers_.expire(timer);
  EXPECT_TRUE(log_->wait("backup: idle connection shutdown"));
  EXPECT_EQ(server_->events().wait_event("closed").size(), 1u);
  // The server may see the close before the engine has dropped its last reference on a pool
  // thread, so this is polled rather than checked once.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(BackupTest, ACallerWaitsForAuthenticationAndHoldsTheConversationForThreeMinutes) {
  // The server receives the call but keeps its answer back until the "release" command, which
  // gives the test a definite period in which the caller must be waiting.
  start_server(R"({"replies": {"authenticate": [{"hold": true}]}})");
  last_backup(-59min);  // the clock went back: still within the hour
  auto status = std::make_shared<BackupConnectionStatus>();
  auto conversation = connect(true, status);
  BackupConnection::hold_token hold;
  // hold_connection_open() blocks until authentication is settled, so it needs its own thread.
  // `hold` is written there and read here only after join().
  std::thread caller([&] { hold = conversation->hold_connection_open(); });
  // The log line proves that the caller is really waiting before the answer is released. Otherwise
  // the call might come after authentication and not test the wait.
  ASSERT_TRUE(log_->wait("backup: hold_connection_open() waiting for authentication"));
  server_->events().wait_event("held");
  server_->events().send(R"({"cmd": "release"})");
  caller.join();
  ASSERT_TRUE(hold);
  EXPECT_EQ(status->status.load(), BackupConnectionStatus::AUTHENTICATED);
  // The work has ended, but the caller still holds the conversation.
  EXPECT_EQ(timers_.count(), 0u);
  // Dropping the token is what lets the conversation finish: only now is the status COMPLETE and
  // an idle timer armed, with 180 seconds instead of 30 because a caller has held it.
  hold.reset();
  auto timer = timers_.wait_armed(1);
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->delay, 180s);
  EXPECT_EQ(status->status.load(), BackupConnectionStatus::COMPLETE);
}

TEST_F(BackupTest, AHoldDuringTheIdleDelayCancelsTheTimerAndLengthensTheNextOne) {
  start_server();
  last_backup(0s);
  auto status = std::make_shared<BackupConnectionStatus>();
  auto conversation = connect(false, status);
  auto first = timers_.wait_armed(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delay, 30s);
  // Taking a hold while the 30-second timer runs cancels that timer. Its handler still runs, with
  // an error that is logged once, and must not take the cancellation for an expiry and shut the
  // conversation down.
  BackupConnection::hold_token hold = conversation->hold_connection_open();
  ASSERT_TRUE(hold);
  EXPECT_EQ(log_->count("backup: cancel idle timer"), 1u);
  EXPECT_EQ(log_->count("backup: timer error: "), 1u);
  EXPECT_FALSE(conversation->is_shut_down());
  hold.reset();
  auto second = timers_.wait_armed(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->delay, 180s);
  // A hold taken and dropped at once is enough to cancel the second timer and arm a third. The
  // work itself does not run again, as the single "work complete" line shows.
  hold = conversation->hold_connection_open();
  hold.reset();
  ASSERT_TRUE(timers_.wait_armed(3));
  EXPECT_EQ(log_->count("backup: work complete"), 1u);
  EXPECT_EQ(status->status.load(), BackupConnectionStatus::COMPLETE);
}

TEST_F(BackupTest, ARefusedOrSilentAuthenticationGivesCallersNoHold) {
  struct row {
    const char* script;
    std::chrono::seconds wait;
    const char* log;
  } rows[] = {
      {R"({"replies": {"authenticate": [{"code": 3, "error": "who are you"}]}})", 60s,
       "backup: authenticate call failed (3) who are you"},
      {R"({"replies": {"authenticate": [{"silence": true}]}})", 0s,
       "backup: authentication timed out"},
  };
  // Each row gets a new server with an empty event list, so one "closed" event is expected each
  // time. In the first row the refusal ends the wait well before 60 seconds; in the second the
  // server never answers and the wait of zero runs out.
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    start_server(r.script);
    authentication_wait_ = r.wait;
    auto status = std::make_shared<BackupConnectionStatus>();
    auto conversation = connect(true, status);
    if (r.wait == 0s) calls("authenticate");  // the call is out: the wait then times out
    EXPECT_FALSE(conversation->hold_connection_open());
    EXPECT_TRUE(log_->wait(r.log));
    EXPECT_EQ(server_->events().wait_event("closed").size(), 1u);
    EXPECT_TRUE(eventually([&] { return conversation->is_shut_down(); }));
    // The status never gets past CONNECTING, so an owner of the status can tell this case from a
    // run that failed after authentication, which leaves AUTHENTICATED.
    EXPECT_EQ(status->status.load(), BackupConnectionStatus::CONNECTING);
  }
}

// ---- the backup run ----

TEST_F(BackupTest, NewPhotosGoUpInChunksAndTheLibraryCopyIsStored) {
  start_server();
  // 61 minutes is just past the hour, so a backup is due.
  last_backup(61min);
  // Cipher texts of 16,384 bytes (one chunk) and 16,400 bytes (two chunks); an absent photo.
  const std::string one = photo_bytes(16'368, seed_for(16'368, false));
  // AES-CBC padding adds a whole block when the length is already a multiple of 16: 16,368 bytes
  // become 16,384 and 16,384 become 16,400. The seeds avoid hashes beginning with "a", which the
  // fake server skips on a first pass.
  const std::string two = photo_bytes(16'384, seed_for(16'384, false));
  add_photo(1, "one.bin", one);
  add_photo(2, "two.bin", two);
  add_photo(3, "gone.bin", photo_bytes(100, 3));
  // The file was written but the photo is marked absent, so it must not go up. Its flag of 3 shows
  // the reset at the start of the run, which leaves it at 2.
  sql("UPDATE images SET present = 0, backup_flag = 3 WHERE imageid = 3");
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);

  // What went up for each photo, stored or refused for a name that is not its SHA-256: bytes
  // that are not the photo's and decrypt under its plain hash's key to the photo.
  std::map<std::string, std::string> uploaded;  // cipher hash -> the bytes' file at the server
  // Waits for two events of either kind, so that bytes sent under a wrong name are also collected
  // and fail below with a clear message instead of a missing entry.
  for (const json::value& e : server_->events().wait(
           [](const json::value& e) {
             return event_process::is(e, "stored") || event_process::is(e, "bad_fragment");
           },
           2))
    uploaded[std::string(e["hash"].get_string().view())] = e["file"].get_string().view();
  for (const auto& [name, photo] : {std::pair{"one", &one}, std::pair{"two", &two}}) {
    SCOPED_TRACE(std::string("photo ") + name);
    const json::value fragment = fragment_of(*photo);
    const std::string plain_hash(fragment["plainhash"].get_string().view());
    const auto sent = uploaded.find(cipher_hash(*photo));
    ASSERT_NE(sent, uploaded.end()) << "nothing went up under the photo's cipher hash";
    const std::string& file = sent->second;
    ASSERT_NE(digest(read_file(file)), digest(*photo)) << "the photo went up unencrypted";
    // The plain hash is 24 bytes in base64, or 48 hex digits. The first 32 digits are the AES-128
    // key and the last 16 are half of the initialization vector, filled up with eight zero bytes.
    // The wide xxd column keeps the digits on one line, so that substr() finds them at fixed
    // places.
    const std::string hex =
        command_output("printf %s '" + plain_hash + "' | base64 -d | xxd -p -c 64");
    const std::string key = hex.substr(0, 32), iv = hex.substr(32, 16) + "0000000000000000";
    const std::string plain_file = (dir_ / "plain").string();
    command_output("openssl enc -d -aes-128-cbc -K " + key + " -iv " + iv + " -in '" + file +
                   "' -out '" + plain_file + "' 2>/dev/null");
    EXPECT_EQ(digest(read_file(plain_file)), digest(*photo))
        << "the bytes that went up do not decrypt to the photo's bytes";
    // The cipher hash is the first 24 bytes of the SHA-256 in base64, 32 characters without
    // padding. It is worked out here with openssl alone, independently of the library's code.
    EXPECT_EQ(command_output("openssl dgst -sha256 -binary '" + file +
                             "' | head -c24 | base64 | tr -d '\\n'"),
              cipher_hash(*photo))
        << "the name of the bytes that went up is not their SHA-256";
  }

  std::map<std::string, std::vector<std::pair<std::int64_t, bool>>> chunks;  // handle -> chunks
  // The server's event gives the length of each chunk in "data", not its bytes. Grouping by handle
  // keeps the order of the chunks within each upload.
  for (const json::value& a : args_of("uploadChunk"))
    chunks[std::string(a["handle"].get_string().view())].emplace_back(a["data"].get_integer(),
                                                                      a["complete"].get_boolean());
  ASSERT_EQ(chunks.size(), 3u);  // two photos and the library
  EXPECT_EQ(chunks["up-1"], (std::vector<std::pair<std::int64_t, bool>>{{16'384, true}}));
  // The 16,400 bytes split into a full chunk of 16,384 and a last one of 16. Only the last is
  // marked complete.
  EXPECT_EQ(chunks["up-2"],
            (std::vector<std::pair<std::int64_t, bool>>{{16'384, false}, {16, true}}));
  const std::vector<json::value> library = args_of("startUploadLibrary");
  ASSERT_EQ(library.size(), 1u);
  std::vector<std::string> hashes{cipher_hash(one), cipher_hash(two)};
  // The library upload lists the hashes in sorted order, not in the order of the photos, so the
  // expected list is sorted too.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(encode(library[0]["images"]),
            encode(json::value(json::array_type(hashes.begin(), hashes.end()))));
  EXPECT_EQ(server_->events().wait_event("stored", 2).size(), 2u);
  // The recorded size is that of the plain bytes, 16,368 and 16,384, not of the longer cipher
  // text.
  EXPECT_EQ(query("SELECT imageid, frag_num, frag_size, enc_hash FROM image_fragments"),
            "1|0|16368|" + cipher_hash(one) + "\n2|0|16384|" + cipher_hash(two) + "\n");
  // The absent photo keeps what the start of the run gave it.
  EXPECT_EQ(query("SELECT imageid, backup_flag FROM images"), "1|3\n2|3\n3|2\n");
  EXPECT_EQ(config("db/guid"), json::value("guid-1"));
  EXPECT_TRUE(config("backup/last_id").is_integer());
  EXPECT_EQ(config("backup/last_date_server"), json::value("2026-01-02T03:04:05"));
  EXPECT_EQ(config("backup/last_date_local"), json::value(Logic::local_date_text(now_)));
  EXPECT_EQ(Logic::Notifier::get_status("BackupStatus"), 0);  // counters are not statuses

  // The stored copy is the library as it was before the run's own writes.
  const json::value copy = server_->events().wait_event("library").at(0);
  EXPECT_TRUE(copy["ok"].get_boolean());
  // Clears what the run writes around the copy: the backup flags, the backup dates and ids and the
  // server's guid. What is left must be the same in the stored copy and in the live library.
  const std::string strip =
      "UPDATE images SET backup_flag = NULL; DELETE FROM config_vars WHERE name LIKE 'backup/%' "
      "OR name = 'db/guid'; ";
  const std::string live = (dir_ / "live.db").string();
  // The live file is copied because the stripping statements change the database they run on.
  std::filesystem::copy_file(dir_ / "library" / "Tandorelle Data" / "library.db", live);
  const std::string stored_copy(copy["file"].get_string().view());
  const std::string stored_dump =
      command_output("sqlite3 '" + stored_copy + "' \"" + strip + "\" .dump 2>&1");
  // These two checks guard the comparison below: if sqlite3 failed in the same way on both files,
  // the two outputs would be equal without showing anything. "rror" matches both "Error" and
  // "error".
  EXPECT_NE(stored_dump.find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(stored_dump.find("rror"), std::string::npos) << stored_dump.substr(0, 300);
  EXPECT_EQ(stored_dump, command_output("sqlite3 '" + live + "' \"" + strip + "\" .dump 2>&1"));
}

// A photo's step reads the photo it takes: what one photo of a run costs in SQLite work stays
// the same for 10 new photos and for 100, where a look at every photo left grows with them.
TEST_F(BackupTest, AnUploadStepReadsThePhotoItTakesNotEveryPhotoLeft) {
  start_server();
  // Adds n photos with ids from `first` and gives the SQLite steps of one whole run divided by n.
  // Fixed costs of the run are included, which makes the small run look dearer per photo, not the
  // large one.
  const auto steps_per_photo = [&](int first, int n) {
    for (int id = first; id < first + n; ++id)
      add_photo(id, "p" + std::to_string(id) + ".bin", photo_bytes(100, id));
    last_backup(61min);
    // Counting starts after the photos are added and the date is set, so only the conversation's
    // own work is measured.
    Logic::testing::vm_steps counter(*library_);
    EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
    const std::uint64_t steps = counter.stop();
    // The ids run on from 1 without gaps, so the total is the last id: 10 after the first call and
    // 110 after the second.
    EXPECT_EQ(query("SELECT COUNT(DISTINCT imageid) FROM image_fragments"),
              std::to_string(first + n - 1) + "\n");
    return steps / n;
  };
  const std::uint64_t small = steps_per_photo(1, 10);
  const std::uint64_t large = steps_per_photo(11, 100);
  // If each step looked at all photos left, the cost per photo would grow about tenfold from 10 to
  // 100. A factor of two leaves room for noise and still catches that.
  EXPECT_LT(large, 2 * small) << small << " VM steps per photo of 10, " << large << " of 100";
}

TEST_F(BackupTest, SkippedFragmentsComeBackInAMissingPass) {
  start_server();
  // A hash beginning with "a" makes the fake server skip the fragment on the first pass and report
  // it as missing when the library is offered. No backup date is set in this test, so the first
  // run is due.
  const std::string skipped = photo_bytes(2'000, seed_for(2'000, true));
  const std::string plain = photo_bytes(3'000, seed_for(3'000, false));
  add_photo(1, "a.bin", skipped);
  add_photo(2, "b.bin", plain);
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  // First pass: the "a" fragment is offered, given a handle, and not sent.
  const std::vector<json::value> library = args_of("startUploadLibrary");
  ASSERT_EQ(library.size(), 2u);
  // Three offers for two photos: both in the first pass, then the skipped one again after the
  // library was rejected.
  EXPECT_EQ(args_of("startUploadImage").size(), 3u);
  EXPECT_EQ(server_->events().wait_event("stored", 2).size(), 2u);
  EXPECT_TRUE(log_->count("backup: database upload rejected: ") == 1);
  EXPECT_EQ(query("SELECT imageid, backup_flag FROM images"), "1|3\n2|3\n");

  // Everything on the server: one "startUploadImage" per fragment and no chunk.
  sql("DELETE FROM image_fragments");
  // The run just finished recorded the fixed present as its date. Moving it back two hours makes
  // the next run due.
  last_backup(2h);
  const auto photo_chunks = [&] {
    std::size_t n = 0;
    for (const json::value& a : args_of("uploadChunk"))
      n += a["handle"].get_string().view().starts_with("up-");
    return n;
  };
  const std::size_t chunks = photo_chunks();
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  EXPECT_EQ(photo_chunks(), chunks);
  // The fragment rows are written again although no bytes were sent: the server's answer that it
  // has the fragment is enough.
  EXPECT_EQ(query("SELECT count(*) FROM image_fragments"), "2\n");
}

TEST_F(BackupTest, RepeatedRejectionsLeaveOutTheNamedHashes) {
  // The server reports hashes as missing however often they are sent, so the engine must at some
  // point stop listing them.
  start_server(R"({"missing_always": true})");
  const std::string photo = photo_bytes(1'000, seed_for(1'000, false));
  add_photo(1, "p.bin", photo);
  // Rejected every time: first pass, missing pass, then uploads leaving the hash out.
  auto status = std::make_shared<BackupConnectionStatus>();
  connect(false, status);
  conversations_.clear();
  // Waits for the third library offer instead of using run_conversation(), as the test needs only
  // the first three offers and not the end of the run.
  calls("startUploadLibrary", 3);
  const std::vector<json::value> library = args_of("startUploadLibrary");
  ASSERT_GE(library.size(), 3u) << encode(
      json::value(json::array_type(library.begin(), library.end())));
  // The second offer still names the photo, after the missing pass sent it again. The third leaves
  // it out and so has an empty list.
  EXPECT_EQ(library[1]["images"].get_array().size(), 1u);
  EXPECT_EQ(library[2]["images"].get_array().size(), 0u);
}

TEST_F(BackupTest, AFailedRunLeavesTheLibraryAndTheStatusAsTheyWere) {
  struct row {
    const char* script;
    const char* log;
  } rows[] = {
      {R"({"replies": {"uploadChunk": [{"code": 5, "error": "disk full"}]}})",
       "backup: upload call failed (5) disk full"},
      {R"({"replies": {"startUploadLibrary": [{"raw": {"handle": null, "missing": []}}]}})",
       "backup: unexpected server response (no missing images)"},
      {R"({"replies": {"startUploadLibrary": [{"raw": {"handle": null, "missing": ["x"]}}]}})",
       "backup: missing photos not found"},
      {R"({"replies": {"startUploadLibrary": [{"raw": 7}]}})", "backup: upload database failed: 7"},
  };
  // The photo is added once and no backup date is set. As a failed run records none either, a
  // backup is due again for each row.
  add_photo(1, "p.bin", photo_bytes(40'000, seed_for(40'000, false)));
  sql("UPDATE images SET backup_flag = 3");
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    closed_ = 0;
    start_server(r.script);
    // Without its fragment row the photo counts as not backed up, so each row starts from the
    // photo upload again.
    sql("DELETE FROM image_fragments");
    // The failed run still reaches the idle timer, which run_conversation() waits for, but the
    // status stays at AUTHENTICATED and never becomes COMPLETE.
    EXPECT_EQ(run_conversation(), BackupConnectionStatus::AUTHENTICATED);
    EXPECT_TRUE(log_->wait(r.log));
    // The start of the run turns the flag 3 into 2, and only a completed run sets it to 3 again.
    // The second row onwards starts from the 2 that the row before left.
    EXPECT_EQ(query("SELECT backup_flag FROM images"), "2\n");
    EXPECT_TRUE(config("backup/last_date_local").is_null());
  }
}

// ---- the restore run ----

class RestoreTest : public BackupTest {
 protected:
  // Backs up photos of `sizes` bytes (names p<i>.bin), then deletes their files and marks them
  // absent and to be restored, with `files` as their file entries (null: the import's own).
  void back_up_and_lose(const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Starting the seeds 100 apart gives photos of equal size different contents, so each has
      // its own fragment on the server.
      photos_.push_back(photo_bytes(sizes[i], seed_for(sizes[i], false, 100 * (i + 1))));
      add_photo(static_cast<int>(i + 1), "p" + std::to_string(i + 1) + ".bin", photos_.back());
    }
    EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "p" + std::to_string(i + 1) + ".bin";
      std::filesystem::remove(dir_ / "library" / name);
      // Names the file and its date in the fragment row, as the import would do for a lost
      // library. A test can replace this entry with set_files() before the restore.
      set_files(static_cast<int>(i + 1),
                R"([{"path": ")" + name + R"(", "date": "20170714T024000"}])");
    }
    // Flag 2 on an absent photo asks for a restore. The file rows go as well, so the names can
    // come only from the restore entries.
    sql("UPDATE images SET present = 0, restore_flag = 2; DELETE FROM image_files");
    // A backup that has just ended keeps the next conversation from starting another, so it does
    // the restore alone.
    last_backup(0s);
  }
  void set_files(int id, const std::string& files) {
    sql("UPDATE image_fragments SET restore_files = '" + files +
        "' WHERE imageid = " + std::to_string(id));
  }
  // Every file below the library folder but its data folder, with its contents.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    const auto base = dir_ / "library";
    for (auto it = std::filesystem::recursive_directory_iterator(base);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string relative = std::filesystem::relative(it->path(), base).string();
      if (relative == "Tandorelle Data") {
        // Keeps the iterator out of the data folder, whose database changes with each run. Links
        // are skipped below, and the iterator does not follow linked folders by default.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink() || !it->is_regular_file()) continue;
      out[relative] = digest(read_file(it->path().string()));
    }
    return out;
  }
  std::vector<std::string> photos_;
};

TEST_F(RestoreTest, LostPhotosComeBackWithTheirTimes) {
  start_server(R"({"base64_chunks": true})");  // the server may send chunks as base64 text
  back_up_and_lose({1'000, 2'000, 3'000});
  // Photo 3 is present although it is flagged, so it must be neither downloaded nor cleared: its
  // flag is still 2 at the end. Photo 9, added next, is absent but has no fragments, and is given
  // up with flag 1.
  sql("UPDATE images SET restore_flag = 2, present = 1 WHERE imageid = 3");
  sql("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
      " add_date, present, restore_flag) VALUES (9, 1, 'x', 1, 1, '20200101T000000',"
      " '20200101T000000', 0, 2)");
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"p1.bin", digest(photos_[0])},
                                                         {"p2.bin", digest(photos_[1])}}));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "library" / "p1.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'500'000'000);  // 2017-07-14 02:40:00 UTC
  EXPECT_EQ(query("SELECT imageid, restore_flag FROM images"), "1|0\n2|0\n3|2\n9|1\n");
  EXPECT_TRUE(log_->count("backup: no fragments for image to restore: 9") == 1);
  std::vector<std::pair<std::int64_t, bool>> chunks;
  for (const json::value& a : args_of("downloadChunk"))
    chunks.emplace_back(a["offset"].get_integer(), a["complete"].get_boolean());
  // 1,000 and 2,000 bytes encrypt to 1,008 and 2,016, so each download is one complete chunk from
  // offset 0.
  EXPECT_EQ(chunks, (std::vector<std::pair<std::int64_t, bool>>{{0, true}, {0, true}}));
}

// A restore step reads a few of the photos left, not every one of them: one photo's SQLite work
// stays the same when 10 and when 200 photos are to be restored.
TEST_F(RestoreTest, ARestoreStepReadsAFewPhotosNotEveryPhotoLeft) {
  start_server();
  back_up_and_lose(std::vector<std::size_t>(210, 100));
  const auto steps_per_photo = [&](int first, int n) {
    // The first call leaves flag 2 on photos 1 to 10 only, by clearing all later ones. The second
    // call flags 11 to 210 and leaves the ten restored photos alone.
    sql("UPDATE images SET restore_flag = CASE WHEN imageid BETWEEN " + std::to_string(first) +
        " AND " + std::to_string(first + n - 1) + " THEN 2 ELSE restore_flag END;" +
        (first == 1 ? "UPDATE images SET restore_flag = 0 WHERE imageid > 10;" : ""));
    Logic::testing::vm_steps counter(*library_);
    EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
    const std::uint64_t steps = counter.stop();
    EXPECT_EQ(query("SELECT COUNT(*) FROM images WHERE restore_flag = 2"), "0\n");
    // Restored files stay in place between the calls, so 10 are expected after the first and 210
    // after the second.
    EXPECT_EQ(files().size(), static_cast<std::size_t>(first + n - 1));
    return steps / n;
  };
  const std::uint64_t small = steps_per_photo(1, 10);
  const std::uint64_t large = steps_per_photo(11, 200);
  EXPECT_LT(large, 2 * small) << small << " VM steps per photo of 10, " << large << " of 200";
}

// Nor does it read the rest of the library: 10 photos to restore cost the same per photo beside
// 10 other photos as beside 4,000 (absent ones, whose restore was given up, as they are the
// rows a look at the flags alone cannot pass over).
TEST_F(RestoreTest, ARestoreStepDoesNotReadTheRestOfTheLibrary) {
  start_server();
  back_up_and_lose(std::vector<std::size_t>(20, 100));
  const auto steps_per_photo = [&](int first, int others) {
    // Flags exactly ten of the backed-up photos and clears the other ten, then fills the table
    // with rows that are absent and given up. With 4,000 others these have the ids 1001 to 5000.
    sql("UPDATE images SET restore_flag = CASE WHEN imageid BETWEEN " + std::to_string(first) +
        " AND " + std::to_string(first + 9) + " THEN 2 ELSE 0 END WHERE imageid <= 20;" +
        "WITH RECURSIVE n(i) AS (SELECT 1001 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(1000 + others) +
        ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
        " image_date, add_date, present, restore_flag) SELECT i, 1, 'gone' || i, 1, 1,"
        " '20200101T000000', '20200101T000000', 0, 1 FROM n WHERE i > 1000;");
    Logic::testing::vm_steps counter(*library_);
    EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
    const std::uint64_t steps = counter.stop();
    EXPECT_EQ(query("SELECT COUNT(*) FROM images WHERE restore_flag = 2"), "0\n");
    EXPECT_EQ(files().size(), static_cast<std::size_t>(first + 9));
    // Removes the added rows so that the next call can insert the same ids again.
    sql("DELETE FROM images WHERE imageid > 1000");
    return steps / 10;
  };
  const std::uint64_t small = steps_per_photo(1, 0);
  const std::uint64_t large = steps_per_photo(11, 4'000);
  EXPECT_LT(large, 2 * small) << small << " VM steps per photo beside 10 others, " << large
                              << " beside 4,010";
}

// The photos left that the UI is told follow the library when the set changes under the run
// (photos given up by the user meanwhile): the run's own count may lag by that change only
// until few are left, and the last counts are exact.
TEST_F(RestoreTest, TheCountOfPhotosLeftEndsExactWhenTheSetChangesUnderTheRun) {
  start_server();
  back_up_and_lose(std::vector<std::size_t>(20, 100));
  auto parent = std::make_shared<Logic::testing::recording_parent>();
  const std::shared_ptr<Logic::RemoteUI> listener = Logic::RemoteUI::create(parent);
  // Lets two photos start and holds the answer for the third, which stops the run at a known place
  // while the set is changed.
  server_->events().send(
      R"({"cmd": "hold_call", "method": "startDownloadImage", "skip": 2, "count": 1})");
  std::int32_t status = 0;
  // The conversation blocks on the held answer, so it runs on its own thread. `status` is read
  // only after join().
  std::thread run([&] { status = run_conversation(); });
  server_->events().wait_event("held");
  // Gives up photos 18 to 20, which the run had counted but not yet reached. 17 files must come
  // back.
  sql("UPDATE images SET restore_flag = 0 WHERE imageid > 17");
  server_->events().send(R"({"cmd": "release"})");
  run.join();
  EXPECT_EQ(status, BackupConnectionStatus::COMPLETE);
  EXPECT_EQ(files().size(), 17u);
  std::vector<std::int64_t> counts;
  for (const std::string& e : parent->events()) {
    const auto at = e.find(R"("kind":"ImagesToRestore")");
    if (e.rfind("LibraryUpdated", 0) != 0 || at == std::string::npos) continue;
    const auto start = e.rfind(R"({"data":)", at);
    // The number stands between `{"data":`, which is 8 characters long, and the comma before
    // "kind". In `{"data":13,"kind":...` start is 0 and at is 11, so 11 - 0 - 9 = 2 characters are
    // read, "13".
    counts.push_back(std::stoll(e.substr(start + 8, at - start - 9)));
  }
  // An assertion and not an expectation, because with fewer counts the iterator end() - 14 below
  // would lie before the beginning.
  ASSERT_GE(counts.size(), 14u);
  // Of the 17 photos that are restored, three were started by the time of the change. The counts
  // after the fourth and later ones run from 13 to 0 and must have no gap or repeat.
  EXPECT_EQ(std::vector<std::int64_t>(counts.end() - 14, counts.end()),
            (std::vector<std::int64_t>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(RestoreTest, APieceLongerThanAChunkTakesTwo) {
  start_server();
  back_up_and_lose({65'536});  // a piece of 65,552 bytes
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  std::vector<std::pair<std::int64_t, bool>> chunks;
  for (const json::value& a : args_of("downloadChunk"))
    chunks.emplace_back(a["offset"].get_integer(), a["complete"].get_boolean());
  // The first chunk carries 65,536 bytes and the second the remaining 16, which are padding only.
  // Offsets count cipher text, not the photo's bytes.
  EXPECT_EQ(chunks, (std::vector<std::pair<std::int64_t, bool>>{{0, false}, {65'536, true}}));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"p1.bin", digest(photos_[0])}}));

  // Damage in the first chunk, which is decrypted while the second is on its way, is still
  // found once the piece is in, with the warning of a whole decryption.
  std::filesystem::remove(dir_ / "library" / "p1.bin");
  closed_ = 0;
  start_server(R"({"flip": true})");
  // Setting the flag back is enough to have the photo fetched again, which the assertion on
  // "startDownloadImage" below makes sure of.
  sql("UPDATE images SET restore_flag = 2");
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  // The run has ended: what it logged is in.
  ASSERT_FALSE(args_of("startDownloadImage").empty()) << "the restore skipped the photo";
  EXPECT_EQ(query("SELECT restore_flag FROM images"), "1\n");
  EXPECT_EQ(log_->count("backup: decrypt failed after fetching fragment: 1 (decrypt_fragment"), 1u);
  EXPECT_TRUE(files().empty());
}

TEST_F(RestoreTest, FilesGoUnderFreeNamesInsideTheLibrary) {
  start_server();
  back_up_and_lose({500, 600, 700, 800});
  const std::string& a = photos_[0];
  // These three files and the link stand in the way of names used below: a taken file name, a
  // taken temporary name, a file where a folder is wanted, and a link that leads out of the
  // library.
  std::ofstream((dir_ / "library" / "photo.jpg").string()) << "taken";
  std::ofstream((dir_ / "library" / "shot.tmp").string()) << "left over";
  std::ofstream((dir_ / "library" / "album").string()) << "a file";
  std::filesystem::create_directories(dir_ / "outside");
  std::filesystem::create_symlink(dir_ / "outside", dir_ / "library" / "linked");
  // Each entry gets its own copy of the photo. "photo.jpg" is taken and becomes photo-0.jpg;
  // "shot.jpg" becomes shot-0.jpg because shot.tmp exists; and the folder "album" becomes album-0
  // because a file has that name.
  set_files(1, R"([{"path": "photo.jpg"}, {"name": "shot.jpg"}, {"path": ["album", "x.jpg"]}])");
  // Both paths lead out of the library, so each falls back to a name made from the photo's id:
  // restore_2.jpg and then restore_2-0.jpg.
  set_files(2, R"([{"path": "../x.jpg"}, {"path": "/tmp/abs.jpg"}])");
  // A ".." inside a path refuses the whole entry, which gives restore_3.jpg. The backslash counts
  // as a separator, and since "linked" is a link, a new folder linked-0 is used instead of
  // following it.
  set_files(3, R"([{"path": ["a", "..", "b.jpg"]}, {"path": "linked\\in.jpg"}])");
  // "." and empty parts are dropped, so this becomes d/e.jpg.
  set_files(4, R"([{"path": "./d/.//e.jpg"}])");
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"album", digest("a file")},
                         {"album-0/x.jpg", digest(a)},
                         {"d/e.jpg", digest(photos_[3])},
                         {"linked-0/in.jpg", digest(photos_[2])},
                         {"photo-0.jpg", digest(a)},
                         {"photo.jpg", digest("taken")},
                         {"restore_2.jpg", digest(photos_[1])},
                         {"restore_2-0.jpg", digest(photos_[1])},
                         {"restore_3.jpg", digest(photos_[2])},
                         {"shot-0.jpg", digest(a)},
                         {"shot.tmp", digest("left over")},
                     }));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
  // This is where "../x.jpg" would have landed if the path had been followed.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.jpg"));
  EXPECT_EQ(query("SELECT restore_flag FROM images"), "0\n0\n0\n0\n");
}

TEST_F(RestoreTest, BadDownloadsAbandonThePhoto) {
  struct row {
    const char* script;
    const char* log;
  } rows[] = {
      {R"({"replies": {"startDownloadImage": [{"size": 0}]}})",
       "backup: download call returned null handle"},
      {R"({"replies": {"startDownloadImage": [{"size": -5}]}})",
       "backup: download call returned null handle"},
      {R"({"replies": {"startDownloadImage": [{"raw": {"handle": "h", "size": "12"}}]}})",
       "backup: download call returned null handle"},
      {R"({"replies": {"startDownloadImage": [{"size": 100000}]}})", "backup: bad download size"},
      {R"({"chunk_extra": 1})", "backup: bad chunk"},
      {R"({"flip": true})", "backup: decrypt failed after fetching fragment: 1 ("},
      {R"({"replies": {"downloadChunk": [{"code": 6, "error": "lost"}]}})",
       "backup: download call failed (6) lost"},
  };
  // The photo is first backed up by a server without a script. The scripted servers in the loop
  // then find it in the same store folder.
  start_server();
  back_up_and_lose({1'000});
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    closed_ = 0;
    start_server(r.script);
    sql("UPDATE images SET restore_flag = 2");
    // A photo that cannot be restored does not fail the conversation: it is given up with flag 1,
    // no file is left behind and the work still completes.
    EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
    // The run has ended: what it logged is in.
    ASSERT_FALSE(args_of("startDownloadImage").empty()) << "the restore skipped the photo";
    EXPECT_EQ(query("SELECT restore_flag FROM images"), "1\n");
    EXPECT_GE(log_->count(r.log), 1u);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(BackupTest, ACutConnectionLosesNothingAndTheNextConversationFinishes) {
  start_server(R"({"replies": {"startUploadLibrary": [{"close": true}],
                               "downloadChunk": [{"close": true}]}})");
  const std::string p1 = photo_bytes(2'000, seed_for(2'000, false));
  const std::string p2 = photo_bytes(3'000, seed_for(3'000, false, 500));
  add_photo(1, "p1.bin", p1);
  add_photo(2, "p2.bin", p2);
  auto status = std::make_shared<BackupConnectionStatus>();
  // The server cuts this conversation itself, so it is followed by hand here: run_conversation()
  // would wait for an idle timer first.
  std::weak_ptr<BackupConnection> cut = connect(false, status);
  conversations_.clear();
  server_->events().wait_event("closed", ++closed_);
  // Waits until the conversation is gone, so that nothing of it can still write to the library
  // while the tables are checked.
  ASSERT_TRUE(eventually([&] { return cut.expired(); }));
  EXPECT_EQ(status->status.load(), BackupConnectionStatus::AUTHENTICATED);
  // Both fragments were recorded as they went up, before the cut at the library upload. The next
  // run therefore offers only the library, and "startUploadImage" stays at two calls in all.
  EXPECT_EQ(query("SELECT count(*) FROM image_fragments"), "2\n");
  EXPECT_TRUE(config("backup/last_date_local").is_null());
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  EXPECT_EQ(args_of("startUploadImage").size(), 2u);  // the photos went up once
  EXPECT_EQ(query("SELECT imageid FROM image_fragments"), "1\n2\n");
  // Lost again; the first restore is cut, the next one restores each photo once.
  std::filesystem::remove(dir_ / "library" / "p1.bin");
  std::filesystem::remove(dir_ / "library" / "p2.bin");
  // No restore entries are set in this test, so the files come back under the names made from
  // their ids, restore_1.jpg and restore_2.jpg.
  sql("UPDATE images SET present = 0, restore_flag = 2; DELETE FROM image_files");
  last_backup(0s);
  cut = connect(false, std::make_shared<BackupConnectionStatus>());
  conversations_.clear();
  server_->events().wait_event("closed", ++closed_);
  ASSERT_TRUE(eventually([&] { return cut.expired(); }));
  // A lost connection leaves the flags at 2, unlike a bad download, which gives the photo up with
  // 1. That is why the next conversation tries both again.
  EXPECT_EQ(query("SELECT restore_flag FROM images"), "2\n2\n");
  EXPECT_EQ(run_conversation(), BackupConnectionStatus::COMPLETE);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "library" / "restore_1.jpg"));
  EXPECT_EQ(digest(read_file((dir_ / "library" / "restore_1.jpg").string())), digest(p1));
  EXPECT_EQ(digest(read_file((dir_ / "library" / "restore_2.jpg").string())), digest(p2));
  EXPECT_EQ(query("SELECT restore_flag FROM images"), "0\n0\n");
}

}  // namespace backup_connection_test
