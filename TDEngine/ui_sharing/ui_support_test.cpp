// The support request: its document, the registration outbox rows it queues (read back with
// the sqlite3 tool), its direct upload to the fake registration server, and the later upload
// of the queued logs (compared with zcat).
#include "TDEngine/ui_sharing/ui_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "TDEngine/base/file_log.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/ui_sharing/ui_account_fixture.hpp"
#include "applog/file_sink.hpp"
#include "applog/testing.hpp"
#include "comm/exception.hpp"

namespace Logic {
namespace ui_support_test {

using namespace std::chrono;
using testing::fake_server;
using testing::parse;
using testing::text;

// Gives each test its own log folder, file sink and two separate fake clocks. The sink's clock
// decides the log file names, request_time_ decides the request names, so a test can move one
// without the other.
class SupportRequest : public testing::account_test {
 protected:
  void SetUp() override {
    account_test::SetUp();
    // The base class may skip the test; the rest of the setup is then left out.
    if (IsSkipped()) return;
    logs_ = path("logs");
    std::filesystem::create_directories(logs_);
    sink_ = std::make_shared<applog::file_sink>(logs_, "tdq", 10, applog::INFO, clock_);
    // Registers the sink under the option key the engine's file log is looked up by; erasing that
    // key later is how a test runs without a file log.
    app_options.insert_or_assign(k_file_logger,
                                 boost::program_options::variable_value(boost::any(sink_), false));
    // The lambda reads request_time_ at each call, so a test changes the request name just by
    // changing the member. It captures the fixture, which is why TearDown must replace it before
    // the object dies.
    UI_Support::set_clock([this] { return request_time_; });
  }
  void TearDown() override {
    app_options.erase(k_file_logger);
    // An empty function brings back the system clock for tests that run afterwards.
    UI_Support::set_clock({});
    sink_.reset();
    account_test::TearDown();
  }

  // The sink starts the next day's file: the current one becomes an earlier one of this run.
  void next_day() {
    // Moving the clock alone does not change the file; the write after it makes the sink switch.
    // The names go from tdq20261214T235958.log to tdq20261215T235958.log.
    clock_->advance(hours(24));
    sink_->write("- a new day\n", true, true);
  }
  void write_log(const std::string& name, const std::string& bytes) {
    std::ofstream(logs_ + "/" + name, std::ios::binary) << bytes;
  }
  // The outbox rows in the order written: name, "|", 1 for a file named only, 0 for a document.
  std::string outbox() {
    auto db = Data::UserDB::get();
    // A shared transaction is enough for reading and gives the loop one consistent view of the
    // table.
    dba::shared_transaction read(*db);
    Data::User::RegOutbox rows(*db);
    std::string out;
    for (rows.select(); rows.current_row() < rows.row_count(); rows.next()) {
      out += rows.file_name.get() + "|" + (rows.file_data.is_null() ? "1" : "0") + "\n";
    }
    return out;
  }
  json::value document(const std::string& name) {
    auto db = Data::UserDB::get();
    dba::shared_transaction read(*db);
    Data::User::RegOutbox rows(*db);
    // Expects a row of that name to exist; tests call this only for a request they have just
    // queued.
    rows.select(rows.file_name == name);
    return rows.file_data.get();
  }
  void clear_outbox() {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    // The constant true condition matches every row, so the table is emptied.
    Data::User::RegOutbox(*db).deleteWhere(dba::sql_boolean::constant(true));
    t.commit();
  }
  json::value script() {
    // The folder must exist before the fake server is told to store uploads in it.
    std::filesystem::create_directories(path("uploads"));
    return parse(R"({"server_date": "20261214T120000", "upload_dir": ")" + path("uploads") +
                 R"(", "replies": {}})");
  }

  // Two seconds before midnight, which gives the first log the name tdq20261214T235958.log.
  std::shared_ptr<applog::testing::fake_clock> clock_ =
      std::make_shared<applog::testing::fake_clock>(sys_days{2026y / 12 / 14} + 23h + 59min + 58s);
  // Lies years before the sink's time, so a request name can't be mistaken for one derived from
  // the log clock.
  system_clock::time_point request_time_ = sys_days{2011y / 3 / 14} + 9h + 30min + 5s;
  std::string logs_;
  std::shared_ptr<applog::file_sink> sink_;
};

TEST(SupportRequestName, IsTheUtcSecondOfTheCall) {
  // Runs without the fixture and so on the real clock; only the shape of the name can be checked,
  // not its value.
  EXPECT_TRUE(
      std::regex_match(UI_Support::request_file_name(), std::regex("^tsr\\d{8}T\\d{6}\\.json$")));
}

TEST_F(SupportRequest, QueuesTheDocumentAndEveryLogOfLevelThree) {
  start_without_server();
  next_day();
  write_log("tdq20200101T000000.log", "old\n");
  write_log("tdq.log", "");
  write_log("tdupdater.log", "u\n");
  write_log("tdupdater2.log", "u2\n");
  // Near misses that must not be queued: another extension, a prefix that isn't at the start,
  // something after ".log", and no extension at all.
  for (const char* other : {"tdq-notes.txt", "xtdq1.log", "tdupdater.log.old", "tdupdater"}) {
    write_log(other, "x");
  }
  // A directory and a symbolic link with fitting names are also left out: neither appears in the
  // expected rows.
  std::filesystem::create_directory(logs_ + "/tdqdir.log");
  std::filesystem::create_symlink(logs_ + "/tdq20200101T000000.log",
                                  logs_ + "/tdq20300101T000000.log");

  // "WaitForSend" is a string here, so the request is queued, and level 7 is clamped to 3. The
  // nested member of the same name has to survive in the document.
  EXPECT_EQ(text(call("submitSupportRequest", R"({"WaitForSend": "true", "SubmitLogs": 7,
      "Text": "help", "Password": "pw", "Nested": {"WaitForSend": 1}})")),
            "null");
  // Rows follow the order of insertion: document, current file, earlier file of this run, then the
  // other files sorted by name, where "tdq.log" precedes "tdq2020..." because "." sorts before
  // "2".
  EXPECT_EQ(outbox(),
            "tsr20110314T093005.json|0\n"
            "tdq20261215T235958.log|1\n"
            "tdq20261214T235958.log|1\n"
            "tdq.log|1\n"
            "tdq20200101T000000.log|1\n"
            "tdupdater.log|1\n"
            "tdupdater2.log|1\n");
  // The document holds the clamped level 3 and names only this run's files; the older logs and the
  // updater's appear as outbox rows but not in here.
  EXPECT_EQ(text(document("tsr20110314T093005.json")),
            R"({"CurrentLogfile":"tdq20261215T235958.log","Nested":{"WaitForSend":1},)"
            R"("Password":"pw","SessionLogfiles":["tdq20261214T235958.log"],"SubmitLogs":3,)"
            R"("Text":"help"})");
  EXPECT_TRUE(log_->wait("RegManager: not started"));  // told to send; the rows stay
  EXPECT_EQ(log_->count("End UI::submitSupportRequest()"), 1u);

  // The file as another reader sees it once the engine let it go.
  stop_and_release();
  // Reads the database through a separate program. The last column is empty for log rows because
  // json_extract of a NULL gives NULL.
  EXPECT_EQ(testing::command_output(
                "sqlite3 '" + path("tandorelle.db") +
                "' \"SELECT file_name, file_data IS NULL, json_extract(file_data, '$.SubmitLogs') "
                "FROM reg_outbox ORDER BY rowid LIMIT 3;\""),
            "tsr20110314T093005.json|0|3\ntdq20261215T235958.log|1|\ntdq20261214T235958.log|1|\n");
}

TEST_F(SupportRequest, LevelsAreClampedIntegers) {
  start_without_server();
  next_day();  // one earlier file of this run
  // Strings and fractions are not converted: "2" and 2.5 both count as 0. The largest 64-bit
  // integer checks that clamping takes place before any narrowing.
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {R"(, "SubmitLogs": -1)", 0},
      {R"(, "SubmitLogs": "2")", 0},
      {R"(, "SubmitLogs": 2.5)", 0},
      {R"(, "SubmitLogs": 0)", 0},
      {R"(, "SubmitLogs": 1)", 1},
      {R"(, "SubmitLogs": 2)", 2},
      {R"(, "SubmitLogs": 3)", 3},
      {R"(, "SubmitLogs": 9223372036854775807)", 3},
  };
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(level);
    clear_outbox();
    // A new second per case gives each request its own name, so document(name) can't return the
    // result of the previous case.
    request_time_ += seconds(1);
    const std::string name = "tsr" + UI_Support::request_file_name().substr(3);
    call("submitSupportRequest", std::string(R"({"Text": "t")") + level + "}");
    const json::value doc = document(name);
    EXPECT_EQ(doc["SubmitLogs"], json::value(expected));
    // Indexed by the clamped level. Levels 2 and 3 expect the same rows because the folder has no
    // files besides those of this run.
    const std::string logs[] = {"", "tdq20261215T235958.log|1\n",
                                "tdq20261215T235958.log|1\ntdq20261214T235958.log|1\n",
                                "tdq20261215T235958.log|1\ntdq20261214T235958.log|1\n"};
    EXPECT_EQ(outbox(), name + "|0\n" + logs[expected]);
  }
}

TEST_F(SupportRequest, DuplicatesAndAMissingFileLog) {
  start_without_server();
  // Level 3 with nothing else in the folder: the current file only.
  call("submitSupportRequest", R"({"SubmitLogs": 3})");
  EXPECT_EQ(outbox(), "tsr20110314T093005.json|0\ntdq20261214T235958.log|1\n");

  // The current file still queued: warned, the rest goes on.
  request_time_ += seconds(1);
  EXPECT_EQ(text(call("submitSupportRequest", R"({"SubmitLogs": 1})")), "null");
  // The log is still queued from the first request, so the second adds its document alone and
  // gives one warning.
  EXPECT_EQ(log_->count("failed to queue file: tdq20261214T235958.log"), 1u);
  EXPECT_EQ(outbox(),
            "tsr20110314T093005.json|0\ntdq20261214T235958.log|1\n"
            "tsr20110314T093006.json|0\n");

  // A second request in the same second: refused as a whole.
  next_day();
  // The time has not moved since the last request, so the name repeats and the call throws.
  EXPECT_EQ(
      testing::outcome_of([&] { return call("submitSupportRequest", R"({"SubmitLogs": 2})"); }),
      "error: support request already queued: tsr20110314T093006.json");
  // next_day produced a log that isn't queued yet and level 2 would have added it; its absence
  // shows that the refused call wrote nothing.
  EXPECT_EQ(outbox(),
            "tsr20110314T093005.json|0\ntdq20261214T235958.log|1\n"
            "tsr20110314T093006.json|0\n");

  // Without a file log: no log names in the request, no log queued.
  clear_outbox();
  // The document keeps the level 3 it was asked for, although there are no log names to go with
  // it.
  app_options.erase(k_file_logger);
  call("submitSupportRequest", R"({"SubmitLogs": 3, "WaitForSend": false})");
  EXPECT_EQ(outbox(), "tsr20110314T093006.json|0\n");
  EXPECT_EQ(text(document("tsr20110314T093006.json")), R"({"SubmitLogs":3})");
}

TEST_F(SupportRequest, SentAtOnceAsTextWithThePasswordMasked) {
  fake_server server(script());
  start(server);
  EXPECT_EQ(text(call("submitSupportRequest", R"({"WaitForSend": true, "Text": "help",
      "Password": "pw", "Quote": "a \"b\""})")),
            "null");
  const json::value upload = server.wait_event("uploaded");
  ASSERT_FALSE(upload.is_null());
  EXPECT_EQ(upload["filename"], json::value("tsr20110314T093005.json"));
  std::ifstream in(std::string(upload["path"].as_string().view()), std::ios::binary);
  const std::string sent{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The uploaded bytes are the indented text form, where the password member is replaced by an
  // unquoted <STRING>. The quote characters inside "Quote" must stay escaped.
  EXPECT_EQ(sent,
            "{\n"
            "  \"CurrentLogfile\": \"tdq20261214T235958.log\",\n"
            "  \"Password\": <STRING>,\n"  // the log's text form
            "  \"Quote\": \"a \\\"b\\\"\",\n"
            "  \"SessionLogfiles\": [],\n"
            "  \"SubmitLogs\": 0,\n"
            "  \"Text\": \"help\"\n"
            "}");
  EXPECT_EQ(text(server.wait_call("startFileUpload")["args"]["Complete"]), "true");
  EXPECT_EQ(outbox(), "");  // level 0: no transaction, nothing for the outbox to send

  // Level 1 also queues the current log.
  request_time_ += seconds(1);
  call("submitSupportRequest", R"({"WaitForSend": true, "SubmitLogs": 1})");
  EXPECT_FALSE(server.wait_event("uploaded", 2).is_null());
}

TEST_F(SupportRequest, AFailedSendQueuesNothing) {
  // Three scripted answers, used up in order by the three requests below: an unexpected value, a
  // server error, and no answer at all.
  fake_server server(parse(R"({"server_date": "20261214T120000", "replies": {
      "startFileUpload": [{"data": "odd"}, {"code": 6, "error": "disk full"}, {"hang": true}]}})"));
  start(server);
  EXPECT_EQ(text(call("submitSupportRequest", R"({"WaitForSend": true})")), "null");
  EXPECT_TRUE(log_->wait("startFileUpload returned non-null value: \"odd\""));
  for (const char* error : {"error: disk full", "error: call timed out"}) {
    // A short limit keeps the request that gets no answer from holding up the test.
    set_reg_call_timeout(1);
    request_time_ += seconds(1);
    EXPECT_EQ(testing::outcome_of([&] {
                // Level 3 would queue logs after a successful send, so the empty outbox at the end
                // shows that the exception came before any insert.
                return call("submitSupportRequest", R"({"WaitForSend": true, "SubmitLogs": 3})");
              }),
              error);
  }
  EXPECT_EQ(outbox(), "");
}

TEST_F(SupportRequest, WithoutAConnectionNothingIsQueued) {
  start_without_server();
  // The missing connection is found before any transaction starts; level 2 is given so that a log
  // row would show up if the order were changed.
  EXPECT_THROW(call("submitSupportRequest", R"({"WaitForSend": true, "SubmitLogs": 2})"),
               comm::connection_failure);
  EXPECT_EQ(outbox(), "");
}

TEST_F(SupportRequest, QueuedLogsAreUploadedLaterAsTheyAreOnDisk) {
  fake_server server(script());
  // Both files exist before the engine starts and belong to no current run, so only level 3 picks
  // them up.
  write_log("tdq20200101T000000.log", "an old run\nsecond line\n");
  write_log("tdupdater.log", "updater\n");
  start(server);
  call("submitSupportRequest", R"({"SubmitLogs": 3})");
  for (const char* name : {"tdq20200101T000000.log", "tdupdater.log"}) {
    // The document and the current log are uploaded as well, so the event is chosen by file name
    // and not by its position. Logs arrive under their name with ".gz" added.
    const json::value upload = server.wait([&](const json::value& e) {
      return e["event"].as_string().view() == "uploaded" &&
             e["filename"].as_string().view() == std::string(name) + ".gz";
    });
    ASSERT_FALSE(upload.is_null()) << name;
    // Comparing the unpacked upload with the file on disk shows that the content was read at
    // sending time; the outbox row has only the name.
    EXPECT_EQ(
        testing::command_output("zcat '" + std::string(upload["path"].as_string().view()) + "'"),
        testing::command_output("cat '" + logs_ + "/" + name + "'"))
        << name;
  }
}

}  // namespace ui_support_test
}  // namespace Logic
