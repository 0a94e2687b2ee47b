// The registration session's reports, invitations and peer links against the fake registration
// server (TDEngine/testing/fake_reg_server.py), on a library and user database made by the
// engine; the sqlite3 and openssl tools check the results.  The fake and the test PKI are found
// through TD_SOURCE_DIR and TD_BINARY_DIR.
#include <gtest/gtest.h>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/logic/app_options.hpp"
#include "TDEngine/logic/hollisant_uploader.hpp"
#include "TDEngine/logic/reg_manager.hpp"
#include "TDEngine/logic/reg_test_support.hpp"
#include "TDEngine/logic/service_tls.hpp"
#include "TDEngine/logic/ui_fixture.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "icache/test_support.hpp"
#include "json/encode_json.hpp"

namespace reg_work_items_test {

using Logic::RegConnection;
using Logic::RegManager;
using Logic::testing::fake_server;
using Logic::testing::waiting_log;

json::value parse(const std::string& text) { return json::decode_json(text); }

// Encodes a value as JSON so that tests can compare whole values, null included, as text.
std::string text(const json::value& v) {
  std::string out;
  json::encode_json(out, v);
  return out;
}

std::chrono::system_clock::time_point at(const char* date) {
  return Logic::parse_server_date(date);
}

// A library and user database, and sessions of a manager against a fake server.
class RegWorkTest : public Logic::testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  void TearDown() override {
    // The manager is stopped while the log sink is still installed. The calls after it put back
    // process-wide state that outlives the fixture: the manager's configuration, the uploader
    // factory and the options, to which no_server added the test CA.
    stop();
    sink_.reset();
    RegManager::configure(std::nullopt, {});
    Logic::HollisantUploader::set_factory({});
    Logic::parse_default_options();
    ui_library_test::TearDown();
  }
  // Besides looking for the tools, a false result means that the process is prepared: protocols
  // registered, default options parsed and the test CA set as the service CA. A test therefore
  // calls this before its first session().
  bool no_server() {
    if (Logic::testing::fake_python().empty() || Logic::testing::test_pki::folder().empty()) {
      return true;
    }
    comm::register_rpc_protocols();
    Logic::parse_default_options();
    ::app_options.insert_or_assign(
        Logic::k_service_ca_option,
        boost::program_options::variable_value(
            Logic::testing::test_pki::path("service-ca.pem"), false));
    return false;
  }

  // Commits at once, so a session started afterwards sees the value.
  void store(const std::string& key, const json::value& value) {
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set(key, value);
    t.commit();
  }
  json::value stored(const std::string& key) { return Data::User::Config(*users_).get(key); }

  // One whole session against a server running `script` (a JSON object text); returns the
  // server's events once the session ended and the server saw it close.
  std::vector<json::value> session(const std::string& script) {
    fake_server server(parse(script));
    Logic::RegManagerSettings s;
    s.default_endpoint = {"127.0.0.1", server.port_text()};
    auto timing = std::make_shared<Logic::RegTiming>();
    // Shrinks the manager's unit of time to a millisecond, so that its waits do not hold up the
    // test.
    timing->second = std::chrono::milliseconds(1);
    timing->authentication_wait = timing->registration_wait = 30000;
    s.timing = timing;
    RegManager::configure(s, {});
    RegManager::instance()->start();
    started_ = true;
    // This log line marks the end of a session's work. The log is kept for the whole test, so the
    // third session has to wait for the third such line; waiting for one would be met by an
    // earlier session.
    EXPECT_TRUE(log_->wait("sleeping for 01:00:00", ++sessions_));
    server.wait_event("closed");
    // The manager is stopped here so that the next session() can configure it for a new server
    // with another port.
    stop();
    return server.events();
  }
  void stop() {
    // TearDown calls this again after session() has already stopped the manager, and also in tests
    // that never started it.
    if (!started_) return;
    started_ = false;
    RegManager::instance()->stop();
  }

  // The calls of `method` among `events`, as their argument objects.
  static std::vector<json::value> calls(const std::vector<json::value>& events,
                                        const std::string& method) {
    // Matches events of the form {"event": "call", "method": ..., "args": ...} and keeps their
    // order.
    std::vector<json::value> out;
    for (const json::value& e : events) {
      if (e["event"].as_string().view() == "call" && e["method"].as_string().view() == method) {
        out.push_back(e["args"]);
      }
    }
    return out;
  }

  // Rows of the user database through the sqlite3 tool.
  std::string user_sql(const std::string& text) {
    return dba::testing::run_sqlite3(path("tandorelle.db"), text);
  }

  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  bool started_ = false;
  // Sessions run so far in this test; session() uses it as the number of log lines to wait for.
  std::size_t sessions_ = 0;
};

// A registration reply whose e-mail is confirmed, so links and invitations follow.
std::string confirmed_script(const std::string& more = "") {
  return R"({"server_date": "20261214T120000", )" + more +
         R"("replies": {"setUserRegistration": {"data": {"Email": "me@example.test",
            "EmailConfirmed": true}}}})";
}

// --- report schedule ---

TEST(RegReportSchedule, DueTwelveServerHoursApartEitherWayOrWithoutAStoredDate) {
  // The limit is inclusive in both directions: 12:00:00 apart is due and 11:59:59 is not. The last
  // three rows hold values that do not count as a stored date: one with separators, one a digit
  // short and one a number. They are due although the first of them names the server's own time.
  const struct {
    const char* server;
    json::value last;
    bool due;
  } cases[] = {
      {"20261214T120000", json::value(), true},
      {"20261214T120000", json::value("20261214T000001"), false},  // 11:59:59 earlier
      {"20261214T120000", json::value("20261214T000000"), true},   // exactly 12 hours
      {"20261214T120000", json::value("20261214T235959"), false},  // 11:59:59 ahead
      {"20261214T120000", json::value("20261215T000000"), true},   // 12 hours ahead
      {"20261214T120000", json::value("20261215T010000"), true},   // 13 hours ahead
      {"20261214T120000", json::value("2026-12-14T12:00:00"), true},
      {"20261214T120000", json::value("20261214T12000"), true},
      {"20261214T120000", json::value(20261214), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.last));
    EXPECT_EQ(RegConnection::report_due(at(c.server), c.last), c.due);
  }
}

// --- library statistics ---

class RegLibraryStatsTest : public RegWorkTest {
 protected:
  // Photo `id` of `size` bytes with `files` file rows.
  void image(int id, std::int64_t size, int files, bool hidden = false) {
    // The id also makes the hash and the paths distinct: image 1 with two files gets 'h1',
    // 'p1-0.jpg' and 'p1-1.jpg'. The present column is 1 even with no files, so a photo counts as
    // offline through its missing file rows alone.
    const std::string n = std::to_string(id);
    exec("INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present,hidden)"
         " VALUES (" + n + "," + std::to_string(size) + ",'h" + n + "',1,1,1," +
         (hidden ? "1" : "0") + ");");
    for (int f = 0; f < files; ++f) {
      exec("INSERT INTO image_files(file_path,imageid) VALUES ('p" + n + "-" +
           std::to_string(f) + ".jpg'," + n + ");");
    }
  }
};

TEST_F(RegLibraryStatsTest, EachCountEqualsItsSqlOnTheClosedFile) {
  // Takes the whole record under one shared transaction, so the counts belong to the same state of
  // the library.
  const auto counts = [&] {
    dba::shared_transaction t(*library_);
    return RegConnection::library_stats(*library_);
  };
  const json::value empty = counts();
  // An empty library still reports all 16 fields, each as 0 and none as null or left out.
  ASSERT_EQ(empty.get_object().size(), 16u);
  for (const auto& [name, value] : empty.get_object()) EXPECT_EQ(text(value), "0") << name;

  image(1, 100, 2, true);         // two files; hidden
  image(2, 100, 1);               // only in an album that is gone
  image(3, 250, 1);               // in no album
  image(4, 4294967295LL, 1);      // the sum wraps at 2^32
  image(5, 999, 0, true);         // offline and hidden
  // Rows whose album, group, person or photo is gone: written with the foreign-key triggers
  // dropped for the while.
  const auto column = [&](const std::string& query) {
    // Collects the first column of a query over the library's own write connection. The queries
    // must not yield NULL there, as the value goes straight into a string.
    std::vector<std::string> out;
    sqlite3_exec(
        library_->write_db()->get(), query.c_str(),
        [](void* target, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(target)->push_back(values[0]);
          return 0;
        },
        &out, nullptr);
    return out;
  };
  const std::string foreign =
      " FROM main.sqlite_master WHERE type = 'trigger' AND sql LIKE '%foreign key%'";
  // The text of the triggers is saved before the drops, because dropping one removes it from
  // sqlite_master; the saved text is what creates them again below.
  const std::vector<std::string> triggers = column("SELECT sql" + foreign);
  // column() has read the full list before the loop begins, so no SELECT is still running on
  // sqlite_master while triggers are dropped.
  for (const std::string& drop : column("SELECT 'DROP TRIGGER main.' || name" + foreign)) {
    exec(drop + ";");
  }
  // Valid rows are mixed with dangling ones: album 99, group 2, person 99 and photo 77 do not
  // exist. Photo 5 exists but has no file, so the counts that require a file must skip its album
  // row and its faces.
  exec("INSERT INTO albums(albumid,album_type,album_name) VALUES (1,'fixed','a');"
       "INSERT INTO album_images(albumid,imageid) VALUES (1,1),(1,5),(99,2);"
       "INSERT INTO persons(personid,first_name) VALUES (1,'a'),(2,'b'),(3,'c');"
       "INSERT INTO groups(groupid,group_name) VALUES (1,'g');"
       "INSERT INTO person_groups(groupid,personid) VALUES (1,1),(2,2),(1,99);"
       "INSERT INTO faces(faceid,imageid,personid,dirty_sem) VALUES"
       " (1,1,1,1),(2,1,NULL,NULL),(3,5,1,2),(4,5,1,NULL),(5,77,1,1);"
       "");
  for (const std::string& trigger : triggers) exec(trigger + ";");
  const json::value record = counts();
  // The record needs the open library, while the queries below read the file after it is closed.
  close();

  const std::string F = "(SELECT imageid FROM main.image_files)";
  const std::string A = "(SELECT albumid FROM main.albums)";
  const std::string G = "(SELECT groupid FROM main.groups)";
  const std::string FI =
      "main.faces JOIN main.images ON faces.imageid = images.imageid";
  // Each field has a query and the expected number. For image_size the distinct sizes of photos
  // with files are 100, 250 and 4294967295; their sum 4294967645 modulo 4294967296 is 349. The
  // second photo of 100 bytes adds nothing, and photo 5 with 999 is left out. For face_confirmed,
  // faces 1 and 3 count, while face 5 drops out of the join because photo 77 is gone.
  const std::map<std::string, std::pair<std::string, std::string>> oracle = {
      {"album_total", {"SELECT COUNT(*) FROM main.albums", "1"}},
      {"album_images",
       {"SELECT COUNT(*) FROM main.album_images WHERE albumid IN " + A + " AND imageid IN " + F,
        "1"}},
      {"image_not_in_album",
       {"SELECT COUNT(DISTINCT imageid) FROM main.image_files WHERE imageid NOT IN (SELECT "
        "imageid FROM main.album_images WHERE albumid IN " + A + ")",
        "3"}},
      {"image_unique", {"SELECT COUNT(DISTINCT imageid) FROM main.image_files", "4"}},
      {"image_files", {"SELECT COUNT(*) FROM main.image_files", "5"}},
      {"image_offline", {"SELECT COUNT(*) FROM main.images WHERE imageid NOT IN " + F, "1"}},
      {"image_hidden",
       {"SELECT COUNT(*) FROM main.images WHERE imageid IN " + F + " AND hidden", "1"}},
      {"image_size",
       {"SELECT SUM(s) % 4294967296 FROM (SELECT DISTINCT file_size AS s FROM main.images WHERE "
        "imageid IN " + F + " AND file_size IS NOT NULL)",
        "349"}},
      {"face_unknown",
       {"SELECT COUNT(*) FROM " + FI + " WHERE faces.imageid IN " + F +
            " AND faces.personid IS NULL",
        "1"}},
      {"face_manual",
       {"SELECT COUNT(*) FROM " + FI + " WHERE faces.imageid IN " + F +
            " AND faces.dirty_sem IS NULL",
        "1"}},
      {"face_confirmed",
       {"SELECT COUNT(*) FROM " + FI +
            " WHERE faces.personid IS NOT NULL AND faces.dirty_sem IS NOT NULL",
        "2"}},
      {"face_confirmed_offline",
       {"SELECT COUNT(*) FROM " + FI + " WHERE faces.imageid NOT IN " + F +
            " AND faces.personid IS NOT NULL AND faces.dirty_sem IS NOT NULL",
        "1"}},
      {"person_total", {"SELECT COUNT(*) FROM main.persons", "3"}},
      {"person_not_in_group",
       {"SELECT COUNT(*) FROM main.persons WHERE personid NOT IN (SELECT personid FROM "
        "main.person_groups WHERE groupid IN " + G + ")",
        "2"}},
      {"group_total", {"SELECT COUNT(*) FROM main.groups", "1"}},
      {"group_persons",
       {"SELECT COUNT(*) FROM main.person_groups WHERE groupid IN " + G +
            " AND personid IN (SELECT personid FROM main.persons)",
        "1"}},
  };
  // Equal sizes make the test fail for a field that has no query here, which the loop alone would
  // not notice.
  ASSERT_EQ(record.get_object().size(), oracle.size());
  for (const auto& [name, query] : oracle) {
    SCOPED_TRACE(name);
    // The query is checked against the hand-counted number as well, so an error in the query
    // cannot hide one in the record.
    EXPECT_EQ(sql(query.first), query.second + "\n");
    EXPECT_EQ(text(record[name]), query.second);
  }
}

// --- the report within a session ---

TEST_F(RegWorkTest, AReportSendsUsageAndStatisticsAndStoresTheServerDate) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  const std::string script = R"({"server_date": "20261214T120000", "replies": {}})";
  // Without "usage/" entries there is nothing to send; stored values keep their kinds.
  EXPECT_EQ(text(RegConnection::usage_record()), "{}");
  // One integer and one real with a whole value, to show that usage_record keeps 3600.0 a real.
  // The names in the record lose their "usage/" prefix.
  store("usage/engine_count", json::value(7));
  store("usage/engine_total", json::value(3600.0));
  const json::value record = RegConnection::usage_record();
  EXPECT_EQ(record.get_object().size(), 2u);
  EXPECT_TRUE(record["engine_count"].is_integer());
  EXPECT_TRUE(record["engine_total"].is_real());
  // The cases share one database and run in order. The one without a library comes last, since
  // close() is not undone. Its stored date lies exactly 12 hours back, so a report is due and its
  // usage part goes out without the statistics.
  const struct {
    const char* name;
    json::value last;  // reg/last_stats_date before
    bool library;      // a library is open
    std::size_t calls;
    const char* last_after;
  } cases[] = {
      {"first report", json::value(), true, 1, "20261214T120000"},
      {"11:59:59 after the last", json::value("20261214T000001"), true, 0, "20261214T000001"},
      {"stored date 13 h ahead", json::value("20261215T010000"), true, 1, "20261214T120000"},
      {"no library", json::value("20261214T000000"), false, 1, "20261214T120000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so the date stored by the case before has no influence.
    store("reg/last_stats_date", c.last);
    if (!c.library) close();
    const std::vector<json::value> events = session(script);
    const auto usage = calls(events, "setUsageData");
    // An assertion, because the lines below index the first element.
    ASSERT_EQ(usage.size(), c.calls);
    if (!usage.empty()) {
      // The manager's start counted one more start and added running time (a whole real
      // travels as its digits).
      EXPECT_EQ(usage[0].get_object().size(), 2u);
      // Lower bounds, since the usage values are not reset between cases: the first session starts
      // from 7 and sends at least 8, and later sessions have more starts behind them.
      EXPECT_GE(usage[0]["engine_count"].get_integer(), 8);
      EXPECT_GE(usage[0]["engine_total"].as_real(), 3600.0);
    }
    // Statistics need both a due report and an open library, while usage data needs the due report
    // alone.
    const auto stats = calls(events, "setLibraryStats");
    ASSERT_EQ(stats.size(), c.library ? c.calls : 0u);
    if (!stats.empty()) EXPECT_EQ(stats[0].get_object().size(), 16u);
    // After a report the server's date replaces the stored one, even if that moves it back, as
    // from 20261215T010000 to 20261214T120000. When nothing was due the old date stays.
    EXPECT_EQ(text(stored("reg/last_stats_date")), text(json::value(c.last_after)));
  }
  // Counted over all four sessions: the message belongs to the last case, the one whose report is
  // due with the library closed.
  EXPECT_EQ(log_->count("RegConnection: library stats not reported since library not open "
                        "(library not open)"),
            1u);
}

TEST_F(RegWorkTest, WithoutAServerDateNothingIsReported) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // The script has no "server_date", so there is no time to measure the 12 hours against.
  const std::vector<json::value> events = session(R"({"replies": {}})");
  EXPECT_TRUE(calls(events, "setUsageData").empty());
  EXPECT_TRUE(calls(events, "setLibraryStats").empty());
  EXPECT_EQ(log_->count("RegConnection::report_stats() server date not available"), 1u);
  // With no date stored, a later session that does get a server date finds the report due at once.
  EXPECT_TRUE(stored("reg/last_stats_date").is_null());
}

}  // namespace reg_work_items_test
