// The registration session's reports, invitations and peer links against the fake registration
// server (TDEngine/testing/fake_reg_server.py), on a library and user database made by the
// engine; the sqlite3 and openssl tools check the results.
#include <gtest/gtest.h>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/sharing/hollisant_set_uploader.hpp"
#include "TDEngine/sharing/hollisant_uploader.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/testing/reg_session_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/test_support.hpp"
#include "json/encode_json.hpp"

namespace reg_work_items_test {

using Logic::RegConnection;
using Logic::RegManager;
using Logic::testing::fake_server;
using Logic::testing::waiting_log;

json::value parse(const std::string& text) { return json::decode_json(text); }

std::string text(const json::value& v) {
  return json::encode_json(v);
}

std::chrono::system_clock::time_point at(const char* date) {
  return Logic::parse_server_date(date);
}

// A library and user database, and sessions of a manager against a fake server.
class RegWorkTest : public Logic::testing::reg_session_test {};

// A registration reply whose e-mail is confirmed, so links and invitations follow.
std::string confirmed_script(const std::string& more = "") {
  // `more` is spliced in as it stands between two members, so it must be empty or hold JSON
  // members that end with a comma.
  return R"({"server_date": "20261214T120000", )" + more +
         R"("replies": {"setUserRegistration": {"data": {"Email": "me@example.test",
            "EmailConfirmed": true}}}})";
}

// --- report schedule ---

TEST(RegReportSchedule, DueTwelveServerHoursApartEitherWayOrWithoutAStoredDate) {
  // The size of the gap decides, not its direction. A null, a string in another notation, a string
  // one digit short and a number all count as no stored date, so a damaged value leads to a report
  // instead of holding reports back. The dashed string names the server's own time: read as a date
  // it would give a gap of 0 and the report would not be due.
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
    // `present` is 1 whatever `files` is. A photo made with `files` 0 is offline because it has no
    // image_files row, which is how the queries below tell it. The paths carry both id and index,
    // so no two rows share one.
    const std::string n = std::to_string(id);
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present,hidden)"
        " VALUES (" +
        n + "," + std::to_string(size) + ",'h" + n + "',1,1,1," + (hidden ? "1" : "0") + ");");
    for (int f = 0; f < files; ++f) {
      exec("INSERT INTO image_files(file_path,imageid) VALUES ('p" + n + "-" + std::to_string(f) +
           ".jpg'," + n + ");");
    }
  }
};

TEST_F(RegLibraryStatsTest, EachCountEqualsItsSqlOnTheClosedFile) {
  // Run twice, on the empty library and on the filled one. The shared transaction spans the whole
  // library_stats call and ends on return, before the next exec writes.
  const auto counts = [&] {
    dba::shared_transaction t(*library_);
    return RegConnection::library_stats(*library_);
  };
  const json::value empty = counts();
  // An empty library still yields all 16 members, each 0. That includes image_size, for which a
  // plain SQL SUM over no rows would give NULL.
  ASSERT_EQ(empty.get_object().size(), 16u);
  for (const auto& [name, value] : empty.get_object()) EXPECT_EQ(text(value), "0") << name;

  image(1, 100, 2, true);     // two files; hidden
  image(2, 100, 1);           // only in an album that is gone
  image(3, 250, 1);           // in no album
  // Each distinct size is added once and photos without files are left out: 100 (photos 1 and 2
  // together) + 250 + 4294967295 = 4294967645, and less 4294967296 that leaves 349. The 999 of
  // photo 5 does not enter.
  image(4, 4294967295LL, 1);  // the sum wraps at 2^32
  image(5, 999, 0, true);     // offline and hidden
  // Rows whose album, group, person or photo is gone: written with the foreign-key triggers
  // dropped for the while.
  const auto column = [&](const std::string& query) {
    // Collects the first column of each row. The string is built straight from the char pointer,
    // so the query must not yield NULL there. Returning 0 from the callback lets sqlite3_exec go
    // on to the next row.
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
  // The CREATE statements have to be read before the drops, because sqlite_master loses a
  // trigger's row together with the trigger.
  const std::vector<std::string> triggers = column("SELECT sql" + foreign);
  // column() has gathered the complete list before the first drop runs, so no query is still
  // reading sqlite_master while it changes.
  for (const std::string& drop : column("SELECT 'DROP TRIGGER main.' || name" + foreign)) {
    exec(drop + ";");
  }
  // Every table gets rows that count and rows that must not. Album 99, group 2, person 99 and
  // photo 77 do not exist. Face 1 is confirmed; face 2 has neither person nor dirty_sem, so it is
  // both unknown and manual; face 3 is confirmed on the offline photo 5; face 4 would be manual
  // but its photo is offline; face 5 belongs to no photo.
  exec(
      "INSERT INTO albums(albumid,album_type,album_name) VALUES (1,'fixed','a');"
      "INSERT INTO album_images(albumid,imageid) VALUES (1,1),(1,5),(99,2);"
      "INSERT INTO persons(personid,first_name) VALUES (1,'a'),(2,'b'),(3,'c');"
      "INSERT INTO groups(groupid,group_name) VALUES (1,'g');"
      "INSERT INTO person_groups(groupid,personid) VALUES (1,1),(2,2),(1,99);"
      "INSERT INTO faces(faceid,imageid,personid,dirty_sem) VALUES"
      " (1,1,1,1),(2,1,NULL,NULL),(3,5,1,2),(4,5,1,NULL),(5,77,1,1);"
      "");
  // Back in place before counting, so library_stats sees the schema as the engine made it. The
  // triggers act on later writes, and the dangling rows stay.
  for (const std::string& trigger : triggers) exec(trigger + ";");
  // Taken while the library is still open; the queries below then read the file after close().
  const json::value record = counts();
  close();

  const std::string F = "(SELECT imageid FROM main.image_files)";
  const std::string A = "(SELECT albumid FROM main.albums)";
  const std::string G = "(SELECT groupid FROM main.groups)";
  // The inner join drops face 5, whose photo 77 has no images row. Without it face_confirmed and
  // face_confirmed_offline would each be one too high.
  const std::string FI = "main.faces JOIN main.images ON faces.imageid = images.imageid";
  // Each member maps to a query that defines it and the number worked out by hand from the rows
  // above. For example image_not_in_album is 3: photos 2, 3 and 4 have files and are in no
  // existing album, photo 2 being listed just in album 99, while photo 5 has no file.
  // person_not_in_group is 2, since person 2 is listed in the missing group 2 and person 3 in
  // none.
  const std::map<std::string, std::pair<std::string, std::string>> oracle = {
      {"album_total", {"SELECT COUNT(*) FROM main.albums", "1"}},
      {"album_images",
       {"SELECT COUNT(*) FROM main.album_images WHERE albumid IN " + A + " AND imageid IN " + F,
        "1"}},
      {"image_not_in_album",
       {"SELECT COUNT(DISTINCT imageid) FROM main.image_files WHERE imageid NOT IN (SELECT "
        "imageid FROM main.album_images WHERE albumid IN " +
            A + ")",
        "3"}},
      {"image_unique", {"SELECT COUNT(DISTINCT imageid) FROM main.image_files", "4"}},
      {"image_files", {"SELECT COUNT(*) FROM main.image_files", "5"}},
      {"image_offline", {"SELECT COUNT(*) FROM main.images WHERE imageid NOT IN " + F, "1"}},
      {"image_hidden",
       {"SELECT COUNT(*) FROM main.images WHERE imageid IN " + F + " AND hidden", "1"}},
      {"image_size",
       {"SELECT SUM(s) % 4294967296 FROM (SELECT DISTINCT file_size AS s FROM main.images WHERE "
        "imageid IN " +
            F + " AND file_size IS NOT NULL)",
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
        "main.person_groups WHERE groupid IN " +
            G + ")",
        "2"}},
      {"group_total", {"SELECT COUNT(*) FROM main.groups", "1"}},
      {"group_persons",
       {"SELECT COUNT(*) FROM main.person_groups WHERE groupid IN " + G +
            " AND personid IN (SELECT personid FROM main.persons)",
        "1"}},
  };
  // The loop goes over the oracle, so a member of the record that the oracle lacks would pass
  // unseen without this comparison of sizes. A new statistic needs an entry above.
  ASSERT_EQ(record.get_object().size(), oracle.size());
  for (const auto& [name, query] : oracle) {
    SCOPED_TRACE(name);
    // The query is held against the hand-worked number first, then the record against the same
    // number, so a failure tells whether the oracle or library_stats is off. The newline ends the
    // single output row.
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
  // The record's names are the keys without their "usage/" prefix. One whole number and one real
  // are stored, because 3600.0 must stay a real although its value is whole.
  store("usage/engine_count", json::value(7));
  store("usage/engine_total", json::value(3600.0));
  const json::value record = RegConnection::usage_record();
  EXPECT_EQ(record.get_object().size(), 2u);
  EXPECT_TRUE(record["engine_count"].is_integer());
  EXPECT_TRUE(record["engine_total"].is_real());
  // The cases share one database and run in this order, each overwriting the stored date first.
  // The usage counters are not reset between them, which is why they are checked with lower
  // bounds.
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
    store("reg/last_stats_date", c.last);
    // Nothing opens the library again, so the case without one has to stay last.
    if (!c.library) close();
    const std::vector<json::value> events = session(script);
    const auto usage = calls(events, "setUsageData");
    ASSERT_EQ(usage.size(), c.calls);
    if (!usage.empty()) {
      // The manager's start counted one more start and added running time (a whole real
      // travels as its digits).
      EXPECT_EQ(usage[0].get_object().size(), 2u);
      EXPECT_GE(usage[0]["engine_count"].get_integer(), 8);
      EXPECT_GE(usage[0]["engine_total"].as_real(), 3600.0);
    }
    // Usage and library statistics are due together, but the latter also need an open library: the
    // last case sends one setUsageData and no setLibraryStats.
    const auto stats = calls(events, "setLibraryStats");
    ASSERT_EQ(stats.size(), c.library ? c.calls : 0u);
    if (!stats.empty()) {
      EXPECT_EQ(stats[0].get_object().size(), 16u);
    }
    // After a report the stored date is the server's, even when it moves back, as from
    // 20261215T010000 to 20261214T120000, and even when the library statistics had to be left out.
    // Without a report it stays as it was.
    EXPECT_EQ(text(stored("reg/last_stats_date")), text(json::value(c.last_after)));
  }
  // One entry over all four sessions: neither the sessions with a library nor the one that was not
  // due may log it.
  EXPECT_EQ(log_->count("RegConnection: library stats not reported since library not open "
                        "(library not open)"),
            1u);
}

TEST_F(RegWorkTest, WithoutAServerDateNothingIsReported) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // No date is stored either, which alone would make a report due. It is the missing server date
  // that stops it, and nothing may be written in its place.
  const std::vector<json::value> events = session(R"({"server_date": null, "replies": {}})");
  EXPECT_TRUE(calls(events, "setUsageData").empty());
  EXPECT_TRUE(calls(events, "setLibraryStats").empty());
  EXPECT_EQ(log_->count("RegConnection::report_stats() server date not available"), 1u);
  EXPECT_TRUE(stored("reg/last_stats_date").is_null());
}

// --- peer links ---

class RegLinksTest : public RegWorkTest {
 protected:
  void SetUp() override {
    RegWorkTest::SetUp();
    // The account id enters the text that a link hash is computed from, and reconciliation stops
    // without it, as the "no account id" case below shows.
    store("reg/user/AccountId", json::value("me"));
  }
  // Reads the columns in a fixed order as one line per peer with bars between them. NULL prints as
  // nothing, so row 1 becomes "1|acct1|l1|hA||||||5|0".
  std::string peers() {
    return user_sql(
        "SELECT peerid,account_id,link_id,link_hash,peer_name,profile_sn,peer_email,"
        "invite_message,invite_images,peer_sn,peer_state FROM peers ORDER BY peerid");
  }
  // `links` is the text of a JSON array, the server's own list. The default "{}" for `replies` is
  // a marker, replaced by {"default": true} so that linkGet answers from that list; a literal
  // empty object therefore cannot be scripted as the reply. The e-mail is confirmed here because
  // links are not exchanged otherwise.
  static std::string links_script(const std::string& links, const std::string& replies = "{}") {
    return R"({"server_date": "20261214T120000", "links": )" + links +
           R"(, "replies": {"setUserRegistration": {"data": {"Email": "me@example.test",
               "EmailConfirmed": true}}, "linkGet": )" +
           (replies == "{}" ? R"({"default": true})" : replies) + "}}";
  }
};

TEST_F(RegLinksTest, TheLargerSerialWinsAndEqualSerialsMustAgree) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // Each row stands for one way in which local and server state can differ, matched by link_hash
  // and decided by peer_sn against Version. The states are 0 active, 1 invited, 3 ignored, 4
  // active on the server but without local account and link ids, and 5 removed.
  exec_user(
      "INSERT INTO peers(peerid,account_id,link_id,link_hash,peer_name,profile_sn,peer_email,"
      "invite_message,invite_images,peer_sn,peer_state) VALUES"
      " (1,'acct1','l1','hA',NULL,NULL,NULL,NULL,NULL,5,0),"         // not on the server
      " (2,'acct2','l2','hB',NULL,NULL,NULL,NULL,NULL,5,3),"         // newer than the server
      " (3,NULL,NULL,'hC',NULL,NULL,NULL,NULL,NULL,5,5),"            // agrees; pruned
      " (4,NULL,NULL,'hD',NULL,NULL,'d@x',NULL,NULL,5,1),"           // invited: never reported
      " (5,'acct5','l5','hE','Eve',NULL,'e@x','hi','[\"x\"]',2,1),"  // server: active
      " (6,NULL,NULL,'hF',NULL,NULL,NULL,NULL,NULL,2,2),"            // server: active, unlinked
      " (7,'acct7','l7','hG',NULL,NULL,NULL,NULL,NULL,2,0),"         // server: ignored
      " (8,'acct8','l8','hH','Hal',4,'h@x','yo','[\"y\"]',2,0),"     // server: removed, newest
      " (9,'acct9','l9','hI',NULL,NULL,NULL,NULL,NULL,4,0),"         // equal serial, other state
      " (10,'acct10','l10','hJ',NULL,NULL,NULL,NULL,NULL,9,1),"      // invited, newer
      " (11,'acct11','l11','hK',NULL,NULL,NULL,NULL,NULL,3,0);");    // server: invited
  const std::vector<json::value> events = session(links_script(R"([
      {"LinkHash": "hB", "Version": 3, "Data": 0}, {"LinkHash": "hC", "Version": 5, "Data": 5},
      {"LinkHash": "hE", "Version": 6, "Data": 0}, {"LinkHash": "hF", "Version": 6, "Data": 0},
      {"LinkHash": "hG", "Version": 7, "Data": 3}, {"LinkHash": "hH", "Version": 20, "Data": 5},
      {"LinkHash": "hI", "Version": 4, "Data": 3}, {"LinkHash": "hJ", "Version": 3, "Data": 0},
      {"LinkHash": "hK", "Version": 4, "Data": 1}, {"LinkHash": "hZ", "Version": 10, "Data": 5}])"));
  // Row 3 is gone because a removed link is kept just when it holds the largest serial; row 8 with
  // serial 20 stays for that reason, and hZ with 10 gets no row. Row 5 turns active and loses its
  // e-mail and message but keeps its name and photos, while row 8, now removed, loses these and
  // its ids too. Row 6 has no ids, so active becomes 4. Rows 9 and 11 stay untouched: one has an
  // equal serial, the other was offered the invited state.
  EXPECT_EQ(peers(),
            "1|acct1|l1|hA||||||5|0\n"
            "2|acct2|l2|hB||||||5|3\n"
            "4|||hD|||d@x|||5|1\n"
            "5|acct5|l5|hE|Eve||||[\"x\"]|6|0\n"
            "6|||hF||||||6|4\n"
            "7|acct7|l7|hG||||||7|3\n"
            "8|||hH||||||20|5\n"
            "9|acct9|l9|hI||||||4|0\n"
            "10|acct10|l10|hJ||||||9|1\n"
            "11|acct11|l11|hK||||||3|0\n");
  std::vector<std::string> sets;
  for (const json::value& a : calls(events, "linkSet")) sets.push_back(text(a));
  // hA is unknown to the server and hB is newer here, 5 against 3, so both are sent with the local
  // serial and state. hD and hJ would qualify the same way but are in state 1, which
  // reconciliation does not send.
  EXPECT_EQ(sets, (std::vector<std::string>{R"({"Data":0,"LinkHash":"hA","Version":5})",
                                            R"({"Data":3,"LinkHash":"hB","Version":5})"}));
  const auto refresh = calls(events, "linkRefresh");
  ASSERT_EQ(refresh.size(), 1u);
  // hC agreed with the server, and hE, hF and hG took over its version. hH took it over as well,
  // but as removed, and is not refreshed.
  EXPECT_EQ(text(refresh[0]), R"({"LinkHashes":["hC","hE","hF","hG"]})");
  // From hI alone: serial 4 on both sides but state 0 here and 3 there. Neither side wins, so
  // nothing is written or sent.
  EXPECT_EQ(log_->count("RegConnection: peer state mismatch"), 1u);
}

TEST_F(RegLinksTest, ServerOnlyLinksBecomeRowsAndLostHashesAreRepaired) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // The expected hash worked out without the engine: the SHA-1 of own account id, peer's account
  // id and link id with spaces between, cut to 18 bytes, in base64. 18 bytes make exactly 24
  // characters without padding, and substr drops the newline that follows. printf '%s' keeps a
  // newline out of the hashed text.
  const std::string repaired =
      icache::testing::run_command(
          "printf '%s' 'me acctR lR' | openssl dgst -sha1 -binary | head -c18 | base64")
          .substr(0, 24);
  ASSERT_EQ(repaired.size(), 24u);
  exec_user(
      "INSERT INTO peers(peerid,account_id,link_id,link_hash,peer_sn,peer_state) VALUES"
      " (1,'acctR','lR',NULL,3,0),"  // lost its hash
      " (2,NULL,NULL,'" +
      repaired +
      "',1,4),"                     // a placeholder of the same link
      " (3,NULL,NULL,'hOld',2,5),"  // an older tombstone
      " (4,NULL,NULL,'hTop',30,0);");
  // The server's list mixes usable links with ones to pass over: hR is merely invited, hS has its
  // Version as a string, hT lacks Data, hU has the serial 2^62 and the last hash is 300 characters
  // long. None of these may create a row or spoil the rest. hP comes twice, and its larger Version
  // 8 must win over 7.
  const std::string long_hash(300, 'a');
  const std::vector<json::value> events = session(links_script(R"([{"LinkHash": ")" + repaired +
                                                               R"(", "Version": 3, "Data": 0},
          {"LinkHash": "hTop", "Version": 30, "Data": 0},
          {"LinkHash": "hN1", "Version": 31, "Data": 5}, {"LinkHash": "hN2", "Version": 5, "Data": 5},
          {"LinkHash": "hP", "Version": 7, "Data": 3}, {"LinkHash": "hP", "Version": 8, "Data": 0},
          {"LinkHash": "hQ", "Version": 9, "Data": 3}, {"LinkHash": "hR", "Version": 9, "Data": 1},
          {"LinkHash": "hS", "Version": "9", "Data": 0}, {"LinkHash": "hT", "Version": 9},
          {"LinkHash": "hU", "Version": 4611686018427387904, "Data": 0},
          {"LinkHash": ")" + long_hash + R"(", "Version": 1, "Data": 0}])"));
  // Rows 1 and 2 end as one: row 1 gets the hash and keeps its ids, serial and state, and the
  // placeholder goes. hN1 is kept although removed, since 31 is now the largest serial, above
  // hTop's 30, while hN2 with 5 is not stored. hP is active but has no ids, hence 4. Keying by
  // hash gives the order of the query's ORDER BY, wherever the digest falls among the other names.
  std::map<std::string, std::string> expected_rows{{repaired, "acctR|lR|" + repaired + "|3|0"},
                                                   {"hN1", "||hN1|31|5"},
                                                   {"hP", "||hP|8|4"},
                                                   {"hQ", "||hQ|9|3"},
                                                   {"hTop", "||hTop|30|0"}};
  std::string expected_table;
  for (const auto& [hash, row] : expected_rows) expected_table += row + "\n";
  EXPECT_EQ(user_sql("SELECT account_id,link_id,link_hash,peer_sn,peer_state FROM peers "
                     "ORDER BY link_hash"),
            expected_table);
  EXPECT_EQ(log_->count("RegConnection: some peers missing LinkHash"), 1u);
  // The older tombstone was reported before the newer one replaced it.
  const auto sets = calls(events, "linkSet");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(text(sets[0]), R"({"Data":5,"LinkHash":"hOld","Version":2})");
  const auto refresh = calls(events, "linkRefresh");
  ASSERT_EQ(refresh.size(), 1u);
  // The set puts the hashes in the order in which linkRefresh lists them. hN1 is missing because
  // it arrived as removed.
  std::set<std::string> sorted{repaired, "hP", "hQ", "hTop"};
  json::array_type expected;
  for (const std::string& h : sorted) expected.push_back(json::value(h));
  EXPECT_EQ(text(refresh[0]["LinkHashes"]), text(json::value(expected)));
}

TEST_F(RegLinksTest, AFailedOrMalformedReconciliationChangesNoRow) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // With the links below, a full run would send hX (5 against 1), update hY (1 against 4) and
  // insert "boom". The trigger aborts that insert, so the last case shows that hY's update does
  // not survive a failure elsewhere in the same run.
  exec_user(
      "INSERT INTO peers(peerid,account_id,link_id,link_hash,peer_sn,peer_state) VALUES"
      " (1,'a1','l1','hX',5,0), (2,'a2','l2','hY',1,0);"
      "CREATE TRIGGER boom BEFORE INSERT ON peers WHEN NEW.link_hash = 'boom'"
      " BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  const std::string links = R"([{"LinkHash": "hX", "Version": 1, "Data": 0},
      {"LinkHash": "hY", "Version": 4, "Data": 3}, {"LinkHash": "boom", "Version": 1, "Data": 0}])";
  const std::string before = peers();
  // In the third case a well-formed hY comes before the element that is not an object, so applying
  // the elements one by one would show up as a changed row. The last two cases script no reply of
  // their own and get the default list.
  const struct {
    const char* name;
    std::string replies;
    const char* log;
    std::size_t link_sets;
  } cases[] = {
      {"failed", R"({"code": 5, "error": "nope"})", "RegConnection: linkGet call failed (5) nope",
       0},
      {"not an array", R"({"data": {"a": 1}})",
       "RegConnection: linkGet call did not return an array: {\"a\":1}", 0},
      {"an element not an object", R"({"data": [{"LinkHash": "hY", "Version": 4, "Data": 3}, 1]})",
       "exception in reply handler", 0},
      {"no account id", "{}", "RegConnection: my account id not known", 0},
      // hX's linkSet went out before the failure.
      {"an insert fails", "{}", "exception in reply handler: SQLITE_CONSTRAINT boom", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is cleared for one case and put back for the next, so these two cases must keep their
    // order.
    if (std::string(c.name) == "no account id") store("reg/user/AccountId", json::value());
    if (std::string(c.name) == "an insert fails") store("reg/user/AccountId", json::value("me"));
    // The log runs on through the cases, and the third case's text is also the start of the last
    // one's. Counting before and after isolates what this session added.
    const std::size_t logged = log_->count(c.log);
    const std::vector<json::value> events = session(links_script(links, c.replies));
    // The reply handler may log after the session's script has ended.
    EXPECT_TRUE(log_->wait(c.log, logged + 1));
    EXPECT_EQ(log_->count(c.log), logged + 1);
    EXPECT_EQ(calls(events, "linkSet").size(), c.link_sets);
    EXPECT_TRUE(calls(events, "linkRefresh").empty());
    EXPECT_EQ(peers(), before);
  }
}

TEST_F(RegLinksTest, TheManagerReportsChangedPeersOnTheLiveSession) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // Peer 1 is in state 1, which reconciliation holds back; here it is reported, because the
  // manager is asked for it by id. Peer 4 has no link_hash to report.
  exec_user(
      "INSERT INTO peers(peerid,link_hash,peer_sn,peer_state) VALUES"
      " (1,'h1',4,1), (2,'h2',5,2), (3,'h3',6,0), (4,NULL,1,1);");
  fake_server server(parse(R"({"server_date": "20261214T120000", "replies": {}})"));
  // The hold keeps the session open while the manager is called. The script confirms no e-mail, so
  // the session reconciles no links itself and the linkSet calls counted below come from the
  // manager.
  RegConnection::hold_token hold = held_session(server);
  ASSERT_TRUE(hold);
  // An empty set means no peers, not all of them: it adds nothing to the three calls expected
  // below.
  RegManager::instance()->set_link_state({});
  RegManager::instance()->set_link_state({Data::User::PeerId(1), Data::User::PeerId(2)});
  RegManager::instance()->refresh_links(Data::User::PeerId(3));
  // The missing hash surfaces as an exception in the caller, and the session goes on to deliver
  // the other calls.
  dba::testing::expect_error([] { RegManager::instance()->refresh_links(Data::User::PeerId(4)); },
                             "attempt to get NULL value");
  // The hold may go once the third linkSet has arrived; released earlier, the session could end
  // with calls still unsent.
  server.wait_call("linkSet", 3);
  hold.reset();
  std::vector<std::string> sets;
  for (const json::value& a : calls(finish(server), "linkSet")) sets.push_back(text(a));
  EXPECT_EQ(sets, (std::vector<std::string>{R"({"Data":1,"LinkHash":"h1","Version":4})",
                                            R"({"Data":2,"LinkHash":"h2","Version":5})",
                                            R"({"Data":0,"LinkHash":"h3","Version":6})"}));
}

// --- invitations ---

// Records what the sharing service was asked; answers by address.
struct uploader_calls {
  // Held by send_invite while it adds to `asked`, which maps an address to the photo sets of its
  // invitations in the order they were asked for.
  std::mutex mutex;
  std::map<std::string, std::vector<std::set<Data::Lib::ImageId>>> asked;
};

// The factory makes new uploaders on demand, so the record lives outside them in a shared_ptr that
// the test holds too. The replies cover three outcomes: an object for b@x, an exception for e@x
// and null for the others.
class recording_uploader : public Logic::HollisantUploader {
 public:
  explicit recording_uploader(std::shared_ptr<uploader_calls> calls) : calls_(std::move(calls)) {}
  json::value send_invite(const std::set<Data::Lib::ImageId>& images,
                          const std::string& email) override {
    {
      std::lock_guard lock(calls_->mutex);
      calls_->asked[email].push_back(images);
    }
    if (email == "b@x") return parse(R"({"url": "https://share.test/s"})");
    if (email == "e@x") throw comm::connection_failure("service down");
    return json::value();
  }

 private:
  std::shared_ptr<uploader_calls> calls_;
};

TEST_F(RegWorkTest, PendingInvitationsAreSentWithTheirPhotos) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  auto asked = std::make_shared<uploader_calls>();
  Logic::HollisantUploader::set_factory(
      [asked] { return std::make_shared<recording_uploader>(asked); });
  // A name of nothing but white space counts as not set, so the requests carry "Tandorelle User".
  store("remote/display_name", json::value(" \t "));
  for (int id : {1, 2, 3}) photo(id);
  // Photos 1 and 2 get the same thumbnail bytes, "T1", and photo 3 gets "T3". Three photos
  // therefore give two different pictures to send.
  exec(
      "INSERT INTO images.image_thumbnails(imageid,serial_number,image_thumbnail) VALUES"
      " (1,0,X'5431'),(2,0,X'5431'),(3,0,X'5433');");
  // Pending means state 1 with an address, so peers 4 and 5 are passed over and six requests
  // remain. "zz" is the hash of no photo: it is dropped from peer 3's list and leaves peer 8 with
  // none.
  exec_user(
      "INSERT INTO peers(peerid,peer_email,invite_message,invite_images,peer_state) VALUES"
      " (1,'a@x','hi',NULL,1), (2,'b@x',NULL,'[\"h1\"]',1),"
      " (3,'c@x',NULL,'[\"h1\",\"h2\",\"h3\",\"zz\"]',1), (4,'d@x',NULL,NULL,0),"
      " (5,NULL,NULL,NULL,1), (6,'a@x',NULL,'[]',1), (7,'e@x',NULL,NULL,1),"
      " (8,'f@x',NULL,'[\"zz\"]',1);");
  const std::string script = confirmed_script();
  // Puts a list of replies at the head of the "replies" object, one for each inviteRequest in
  // turn. The trailing comma is needed because setUserRegistration follows. The key must be
  // spelled as in confirmed_script, spaces included.
  const auto with_null_last = [](std::string s) {
    // The sixth invitation's id is null: the server did not send it.
    const std::string key = R"("replies": {)";
    return s.insert(s.find(key) + key.size(),
                    R"("inviteRequest": [{"default": true}, {"default": true}, {"default": true},
                        {"default": true}, {"default": true}, {"data": null}], )");
  };
  const std::vector<json::value> events = session(with_null_last(script));
  std::vector<std::string> requests;
  for (const json::value& a : calls(events, "inviteRequest")) requests.push_back(text(a));
  const std::string from = R"({"DisplayName":"Tandorelle User","Email":)";
  // The order is that of peerid, which is what makes f@x the sixth request, the one with the null
  // reply.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          from + R"("a@x","Message":"hi"})", from + R"("b@x","Message":null})",
                          from + R"("c@x","Message":null})", from + R"("a@x","Message":null})",
                          from + R"("e@x","Message":null})", from + R"("f@x","Message":null})"}));
  std::map<std::string, std::string> photos;  // invite id -> what completed it
  for (const json::value& a : calls(events, "invitePhotos")) {
    json::value rest = a;
    rest.erase("InviteId");
    // The two pictures are binary and their order is not part of the check, so they are compared
    // as a set and then replaced by a fixed text. That lets the whole record be compared as a
    // string below.
    if (rest["Photos"].is_array() && rest["Photos"].get_array().size() == 2) {
      std::set<std::string> inline_photos;
      for (const json::value& p : rest["Photos"].get_array()) {
        const stdx::binary b = p.as_binary();
        inline_photos.emplace(reinterpret_cast<const char*>(b.data()), b.size());
      }
      EXPECT_EQ(inline_photos, (std::set<std::string>{"T1", "T3"}));
      rest["Photos"] = json::value("two thumbnails");
    }
    photos[std::string(a["InviteId"].as_string().view())] = text(rest);
  }
  // b@x has a photo with a thumbnail, yet Photos is empty: the service's answer goes out as
  // URLData in its place. A null answer, as for c@x, falls back to thumbnails. e@x and f@x have no
  // entry, the one because the service threw, the other because it got no invite id.
  EXPECT_EQ(photos, (std::map<std::string, std::string>{
                        {"invite-1", R"({"Photos":[]})"},
                        {"invite-2", R"({"Photos":[],"URLData":{"url":"https://share.test/s"}})"},
                        {"invite-3", R"({"Photos":"two thumbnails"})"},
                        {"invite-4", R"({"Photos":[]})"}}));
  using Data::Lib::ImageId;
  using ids = std::vector<std::set<ImageId>>;
  // The service is asked even for invitations without photos, with an empty set. Both a@x rows are
  // separate invitations, one with NULL and one with an empty list.
  EXPECT_EQ(asked->asked["a@x"], (ids{{}, {}}));
  EXPECT_EQ(asked->asked["b@x"], (ids{{ImageId(1)}}));
  EXPECT_EQ(asked->asked["c@x"], (ids{{ImageId(1), ImageId(2), ImageId(3)}}));
  EXPECT_EQ(asked->asked.count("f@x"), 0u);  // its id was null
  EXPECT_EQ(log_->count("RegConnection: profile name not set, using \"Tandorelle User\""), 1u);
  EXPECT_EQ(log_->count("HollisantUploader exception (connection failed): service down"), 1u);
  // Once for e@x, whose upload failed, and once for f@x, whose id was null.
  EXPECT_EQ(log_->count("RegConnection: inviteRequest invite not sent"), 2u);

  // Without a library the invitations with photos wait; the others go.
  close();
  const std::vector<json::value> later = session(confirmed_script());
  std::vector<std::string> emails;
  for (const json::value& a : calls(later, "inviteRequest")) {
    emails.emplace_back(a["Email"].as_string().view());
  }
  // Sending does not take a peer out of state 1, so both a@x rows and e@x are asked for again
  // here. An empty list does not count as photos and does not make an invitation wait.
  EXPECT_EQ(emails, (std::vector<std::string>{"a@x", "a@x", "e@x"}));
  EXPECT_EQ(log_->count("RegConnection: library not open (library not open)"), 1u);
  for (const char* skipped : {"b@x", "c@x", "f@x"}) {
    EXPECT_EQ(log_->count(std::string("RegConnection: not sending invite to '") + skipped +
                          "' because library not open"),
              1u);
  }
}

// The engine's uploader against the fake upload engine: the invitation's photo goes up as a
// secure set and the registration server gets the service's answer instead of thumbnails.
TEST_F(RegWorkTest, AnInvitationWithPhotosGoesThroughTheUploadService) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  std::filesystem::create_directories(path("derived"));
  // Set through a static function, so it outlasts this test's objects and is put back to empty at
  // the end.
  Data::Lib::Images::set_derived_image_folder(path("derived"));
  const std::string file = base_ + "/p1.jpg";
  icache::testing::write_jpeg(file, 64, 48, icache::testing::jpeg_kind::baseline);
  const std::string hash = Data::Lib::file_hash(file);
  // Size, hash and dimensions are those of the JPEG just written, so the row describes the real
  // file. The path is relative to the folder the file was written to.
  exec(
      "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
      "present,add_date) VALUES (1," +
      std::to_string(std::filesystem::file_size(file)) + ",'" + hash +
      "',64,48,'20100101T120000',1,'20110101T000000');"
      "INSERT INTO image_files(file_path,imageid) VALUES ('p1.jpg',1);");
  {
    // The thumbnail is written and committed in a scope of its own, so the transaction is over
    // before the session starts. Having one also gives weight to the empty Photos below: it is not
    // empty for want of a picture.
    dba::unique_transaction tr(*library_);
    Data::Lib::ImagesThumbnails thumbnails(*library_);
    Data::Lib::Images::refresh_thumbnail(thumbnails, Data::Lib::ImageId(1));
    tr.commit();
  }
  // Invitations name their photos by file hash, not by imageid, so this must be the hash stored in
  // the images row.
  exec_user("INSERT INTO peers(peerid,peer_email,invite_images,peer_state) VALUES (1,'a@x','[\"" +
            hash + "\"]',1);");
  td_testing::fake_relay_process relay(Logic::testing::fake_python(), td_tree::source_dir(),
                                       Logic::testing::test_pki::folder(), R"({"upload": {}})");
  comm::service_pool pool(2, "PEER");
  // The connection takes two TLS contexts, which differ just in the authority named here.
  const auto context = [](const char* ca) {
    return td_testing::engine_tls_context(Logic::testing::test_pki::folder(), "engine-a", ca);
  };
  auto connection = Logic::PeerConnection::create(Logic::HollisantSettings::default_engine_id(),
                                                  "127.0.0.1", relay.port(), context("service-ca"),
                                                  context("issuer-ca"), pool);
  Logic::HollisantSettings settings;
  // Whatever name is asked for, the uploader gets this one connection. It is captured by
  // reference, so it has to live until the session is over.
  settings.connect = [&](const std::string&) { return connection->get_connection(); };
  Logic::HollisantSetUploader::forget_process_state();
  Logic::HollisantUploader::set_factory(Logic::HollisantSetUploader::factory(settings));

  const std::vector<json::value> events = session(confirmed_script());
  const auto sent = calls(events, "invitePhotos");
  ASSERT_EQ(sent.size(), 1u);
  // This is the upload service's answer to sendInvite, handed on whole. Since there is one, the
  // thumbnail stays out of Photos.
  EXPECT_EQ(text(sent[0]["URLData"]), R"({"hash":"inv-2","photos_uploaded":true})");
  EXPECT_EQ(text(sent[0]["Photos"]), "[]");
  // Waits until the relay has recorded at least one upload call of this method and returns the
  // matching events, so the checks do not depend on how quickly the relay reports.
  const auto uploaded = [&](const char* method) {
    return relay.events().wait(
        [&](const json::value& e) {
          return td_testing::event_process::is(e, "upload") &&
                 e["method"].get_string().view() == method;
        },
        1);
  };
  // An assertion that ends the test, because the next line reads the first element.
  ASSERT_EQ(uploaded("startSetUpload").size(), 1u);
  EXPECT_EQ(uploaded("startSetUpload")[0]["args"]["is_secure"], json::value(true));
  EXPECT_EQ(uploaded("uploadPhoto").size(), 1u);
  ASSERT_EQ(uploaded("sendInvite").size(), 1u);
  // The invitation refers to the uploaded set by its hash, "set-1". The registration server gets
  // the invitation's own hash, "inv-2", instead.
  EXPECT_EQ(text(uploaded("sendInvite")[0]["args"]), R"({"email":"a@x","set_hash":"set-1"})");
  // The connection runs on the pool, so it is stopped before the pool is joined.
  connection->stop();
  pool.join();
  Data::Lib::Images::set_derived_image_folder({});
}

TEST_F(RegWorkTest, TheManagerSendsTheInvitationsOfTheGivenPeersOnly) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  // The spaces around the name are cut off: the request carries "Ann".
  store("remote/display_name", json::value(" Ann "));
  exec_user(
      "INSERT INTO peers(peerid,peer_email,peer_state) VALUES"
      " (1,'a@x',1), (2,'b@x',0), (3,'c@x',1);");
  fake_server server(parse(R"({"server_date": "20261214T120000", "replies": {}})"));
  // E-mail not confirmed: the session sends no pending invitation itself.
  RegConnection::hold_token hold = held_session(server);
  ASSERT_TRUE(hold);
  // An empty set sends nothing, although peers 1 and 3 are pending. In the next call peer 2 is
  // named but in state 0, and peer 3 is pending but not named, so one request is left.
  RegManager::instance()->send_invite({});
  RegManager::instance()->send_invite({Data::User::PeerId(1), Data::User::PeerId(2)});
  // invitePhotos completes an invitation, so waiting for it before the hold is released lets the
  // whole exchange finish.
  server.wait_call("invitePhotos");
  hold.reset();
  const std::vector<json::value> events = finish(server);
  std::vector<std::string> requests;
  for (const json::value& a : calls(events, "inviteRequest")) requests.push_back(text(a));
  EXPECT_EQ(requests,
            std::vector<std::string>{R"({"DisplayName":"Ann","Email":"a@x","Message":null})"});
  EXPECT_EQ(calls(events, "invitePhotos").size(), 1u);
}

}  // namespace reg_work_items_test
