/*
 * Checks the user tables against a real SQLite file: schema, link hash clearing, digests,
 * defaults, joins, logging and the undo of group edits. Each test starts with a fresh database in
 * a temporary directory. Results are read back through the table classes or by running sqlite3 on
 * the file, which sees committed data only, so edits are committed before such a check. Expected
 * hashes come from the openssl tool and not from the code under test.
 */
#include "TDEngine/data/user_tables.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "TDEngine/data/registry.hpp"
#include "applog/assert.hpp"
#include "cmake/test_tree.hpp"
#include "dba/aggregate.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data::User {
namespace user_tables_test {

using dba::testing::expect_error;

// Opens a new user.db for each test, registers the tables on it and then creates the schema in a
// committed transaction.
class user_tables_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    file_ = path("user.db");
    db_ = dba::db_sqlite::open(file_);
    register_tables(db_);
    edit([&] { db_.upgrade_schema(); });
  }
  // Runs `f` in one transaction and commits it; when `f` throws, the commit is not reached.
  template <class F>
  void edit(F&& f) {
    dba::unique_transaction tr(db_);
    f();
    tr.commit();
  }
  // Called inside a transaction. Without `account` the account_id stays NULL, and since SQLite
  // lets a unique index hold many NULLs, several such peers can exist together.
  void add_peer(std::int64_t id, const char* account = nullptr) {
    Peers peers(db_);
    peers.peerid.set(PeerId(id));
    if (account) peers.account_id.set(account);
    peers.insert();
  }

  // Kept beside the connection so that sqlite3 can be run on the same database file.
  std::string file_;
  dba::db_sqlite db_;
};

TEST_F(user_tables_test, creates_its_own_schema) {
  std::ifstream in(td_tree::source_dir() + "/TDEngine/data/testdata/user.schema");
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(dba::testing::run_sqlite3(file_, ".schema"), expected.str());

  // The temporary tables exist, empty, on the connection that made them.
  dba::unique_transaction tr(db_);
  PeersEngines engines(db_);
  PeersLibraries libraries(db_);
  EXPECT_EQ(engines.count(dba::select_set(engines), dba::sql_true), 0u);
  // lib_handle is left unset here, so the column's default has to read back as an empty
  // json::value.
  libraries.engineid.set("e");
  libraries.insert();
  libraries.select();
  EXPECT_EQ(libraries.lib_handle.get(), json::value());
}

// Each case puts link_hash back to "old" in one update and makes its own assignments in a second,
// so the value read afterwards shows what the second update did. This relies on the first update
// leaving no assigned link_hash behind in `peers`, as the hook would otherwise keep the hash.
TEST_F(user_tables_test, a_new_account_or_link_id_clears_the_link_hash) {
  Peers peers(db_);
  struct update_case {
    const char* what;
    std::function<void()> assign;
    const char* link_hash;  // after the update
  };
  // The hash stays 'old' where no id gets a non-null value: clearing the account and changing the
  // name.
  const std::vector<update_case> cases = {
      {"new account id", [&] { peers.account_id.set("acc2"); }, "NULL"},
      {"new link id", [&] { peers.link_id.set("link2"); }, "NULL"},
      {"account id with its hash",
       [&] {
         peers.account_id.set("acc3");
         peers.link_hash.set("new");
       },
       "'new'"},
      {"account id cleared", [&] { peers.account_id.set_null(); }, "'old'"},
      {"only the name", [&] { peers.peer_name.set("n"); }, "'old'"},
      {"cleared account, new link",
       [&] {
         peers.account_id.set_null();
         peers.link_id.set("link4");
       },
       "NULL"},
  };
  edit([&] { add_peer(1); });
  for (const update_case& c : cases) {
    edit([&] {
      peers.link_hash.set("old");
      peers.update(peers.peerid == PeerId(1));
      c.assign();
      peers.update(peers.peerid == PeerId(1));
    });
    // quote() prints a cleared hash as NULL and a text in quotes, so NULL cannot be mistaken for
    // an empty text.
    EXPECT_EQ(dba::testing::run_sqlite3(file_, "SELECT quote(link_hash) FROM peers"),
              std::string(c.link_hash) + "\n")
        << c.what;
  }
}

TEST_F(user_tables_test, digests_match_the_openssl_tool) {
  // Peer 1 has both an address and an account, peer 2 has neither, which covers the digests and
  // the NULL errors.
  edit([&] {
    add_peer(1, "smith");
    Peers peers(db_);
    peers.peer_email.set("Smith@Example.org");
    peers.update(peers.peerid == PeerId(1));
    add_peer(2);
  });
  Peers peers(db_);
  // Ordered by peerid so that next() below moves from the filled row to the one with NULLs.
  ASSERT_EQ(peers.select(dba::sql_true, peers.peerid), 2u);
  // The openssl tool's SHA-1 of the exact bytes of `text` (written to a file, no newline).
  const auto openssl_sha1 = [&](const std::string& text) {
    std::ofstream(path("text"), std::ios::binary) << text;
    std::string out;
    if (FILE* pipe = popen(("openssl sha1 -r '" + path("text") + "'").c_str(), "r")) {
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    // With -r the digest comes first on the line, so its 40 hex digits are the first 40
    // characters. If the tool gives no output the result is empty and the comparison fails.
    return out.substr(0, 40);
  };
  EXPECT_EQ(peers.email_digest(), openssl_sha1("Smith@Example.org"));
  EXPECT_EQ(peers.account_digest(), openssl_sha1("@smith@"));
  peers.next();
  expect_error([&] { peers.email_digest(); }, "attempt to get NULL value");
  expect_error([&] { peers.account_digest(); }, "attempt to get NULL value");
}

// The text forms against the openssl tool, empty texts included.
TEST_F(user_tables_test, hashes_and_link_ids_match_the_openssl_tool) {
  // Pipes the raw 20-byte digest of `text` through `pipeline`, so the hex and base64 forms are
  // also made outside the tested code.
  const auto tool = [&](const std::string& text, const std::string& pipeline) {
    std::ofstream(path("text"), std::ios::binary) << text;
    std::string out;
    if (FILE* pipe = popen(
            ("openssl dgst -sha1 -binary '" + path("text") + "' | " + pipeline).c_str(), "r")) {
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    // Cuts the newline that base64 adds; the hex pipeline has none, so find gives npos and the
    // whole text is kept.
    return out.substr(0, out.find('\n'));
  };
  // od spreads 20 bytes over two lines with spaces between them; tr joins these into 40 digits.
  const std::string hex = "od -An -tx1 -v | tr -d ' \\n'";
  const std::string link = "head -c18 | base64";
  for (const std::string text : {"", "smith", "Smith@Example.org"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sha1_hex(text), tool(text, hex));
    EXPECT_EQ(at_wrapped_sha1_hex(text), tool("@" + text + "@", hex));
  }
  struct link_case {
    const char *link_id, *account_id, *own;
  };
  // The separating spaces stay even around empty parts: the first case hashes "me" followed by two
  // spaces, the last two spaces followed by "x".
  for (const link_case& c :
       {link_case{"", "", "me"}, link_case{"L1nk", "smith", "me"}, link_case{"x", "", ""}}) {
    const std::string hash = Peers::link_hash_of(c.link_id, c.account_id, c.own);
    EXPECT_EQ(hash.size(), 24u);
    EXPECT_EQ(hash, tool(std::string(c.own) + " " + c.account_id + " " + c.link_id, link));
  }
  // With 12 random bytes each, two equal ids are too unlikely to disturb the test.
  const std::string a = Peers::new_link_id(), b = Peers::new_link_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 16u);
    // "=" is not in the allowed set: 12 bytes fill four groups of three, which need no padding.
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        std::string::npos);
  }
}

TEST_F(user_tables_test, peer_rows_defaults_and_serials) {
  Peers peers(db_);
  EXPECT_EQ(Peers::max_peer_sn(peers), 0);
  edit([&] { add_peer(1); });
  peers.select();
  EXPECT_EQ(peers.peer_sn.get(), 0);
  EXPECT_EQ(peers.peer_state.get(), Peers::peer_state_type(0));
  EXPECT_TRUE(peers.peer_email.is_null());
  edit([&] {
    peers.peer_sn.set(41);
    // Peer 1 is the only row at this point. Peer 2 is added afterwards with the default serial 0,
    // so the maximum must come out as 41.
    peers.update(dba::sql_true);
    add_peer(2);
  });
  EXPECT_EQ(Peers::max_peer_sn(peers), 41);

  // A second peer with the same account id is refused by the unique index.
  edit([&] { add_peer(3, "acc"); });
  dba::unique_transaction tr(db_);
  EXPECT_THROW(add_peer(4, "acc"), sqlite::exception);
}

// Peer 1 is in two groups, one of them deleted, and each peer runs one engine, but only peer 2's
// engine has a library. Each join therefore has exactly one row to find.
TEST_F(user_tables_test, joins_read_peers_with_their_engines_libraries_and_live_groups) {
  edit([&] {
    add_peer(1);
    add_peer(2);
    Groups groups(db_);
    PeersGroups members(db_);
    for (int g : {1, 2}) {
      groups.groupid.set(PeerGroupId(g));
      groups.group_guid.set("guid" + std::to_string(g));
      groups.group_name.set("g");
      groups.insert();
      members.groupid.set(PeerGroupId(g));
      members.peerid.set(PeerId(1));
      members.insert();
    }
    // Group 2 is deleted after its membership was written, so the join has to drop that membership
    // and return group 1 alone.
    groups.delete_rows(groups.groupid == PeerGroupId(2));
  });
  PeersGroupsWithGroups memberships(db_);
  EXPECT_EQ(memberships.select(), 1u);
  EXPECT_EQ(memberships.groupid.get(), PeerGroupId(1));

  dba::unique_transaction tr(db_);
  PeersEngines engines(db_);
  PeersLibraries libraries(db_);
  for (int p : {1, 2}) {
    engines.engineid.set("engine" + std::to_string(p));
    engines.peerid.set(PeerId(p));
    engines.insert();
  }
  libraries.engineid.set("engine2");
  libraries.lib_handle.set(json::value("lib"));
  libraries.insert();
  // The library leads to its engine by engineid and the engine to its peer by peerid: "lib",
  // engine2, peer 2.
  PeersLibrariesWithPeers shared(db_);
  ASSERT_EQ(shared.select(), 1u);
  EXPECT_EQ(shared.peerid.get(), PeerId(2));
  EXPECT_EQ(shared.lib_handle.get(), json::value("lib"));
}

TEST_F(user_tables_test, peer_values_are_not_logged) {
  dba::testing::log_capture log(applog::INFO);
  edit([&] { add_peer(1, "secret-account"); });
  EXPECT_FALSE(log.contains("secret-account"));
  // Shows that the insert was logged at all; without this the check above would also pass on an
  // empty log.
  EXPECT_TRUE(log.contains("INSERT INTO main.peers (peerid,account_id"));
}

}  // namespace user_tables_test
}  // namespace Data::User

namespace Data::User {
namespace user_tables_test {

// The edits of one UI conversation on the peer groups, each undone and checked row by row.
TEST_F(user_tables_test, group_edits_and_their_undos) {
  const PeerGroupId g(1);
  // _df is the deleted mark: empty for a live group, 1 after remove_groups. A group whose row is
  // gone prints nothing.
  const auto groups = [&] {
    return dba::testing::run_sqlite3(file_,
                                     "SELECT groupid, group_guid, group_name, _df FROM "
                                     "peer_groups ORDER BY groupid");
  };
  // Without members group_concat gives one NULL row, printed as an empty line, so the expected
  // text is "\n" and not "".
  const auto members = [&] {
    return dba::testing::run_sqlite3(
        file_, "SELECT group_concat(peerid) FROM (SELECT peerid FROM peers_in_groups ORDER BY 1)");
  };
  const std::string guid = Groups::make_group_guid();
  EXPECT_EQ(guid.size(), 25u);
  EXPECT_EQ(guid[0], '#');
  edit([&] {
    for (int p = 1; p <= 3; ++p) add_peer(p);
    Groups t(db_);
    t.groupid.set(g);
    t.group_guid.set(guid);
    t.group_name.set("friends");
    t.insert();
  });
  undo_state state;
  // Runs `f` with a fresh record in a committed transaction; the record's handle.
  const auto call = [&](auto&& f) {
    // Made outside edit() so that the record outlives the commit and its handle can be taken
    // afterwards.
    undo_state::record undo(state);
    edit([&] { f(undo); });
    return undo.to_json();
  };
  // The number of undo steps in a handle, which tells whether an edit recorded anything.
  const auto ops = [](const json::value& handle) { return handle["ops"].get_array().size(); };

  PeersGroups pg(db_);
  const json::value add1 = call([&](auto& u) { PeersGroups::add_peers({PeerId(1)}, pg, u, g); });
  EXPECT_EQ(members(), "1\n");
  // Already members only: nothing inserted, nothing recorded.
  EXPECT_EQ(ops(call([&](auto& u) { PeersGroups::add_peers({PeerId(1)}, pg, u, g); })), 0u);
  // r1 is in, r2 is new, 9 is no peer: the undo removes r2 (and 9) only.
  const json::value add2 = call([&](auto& u) {
    PeersGroups::add_peers({PeerId(1), PeerId(2), PeerId(9)}, pg, u, g);
  });
  EXPECT_EQ(members(), "1,2\n");
  // Undone newest first: add2 takes out peer 2 but leaves peer 1, which was a member before it,
  // and add1 then removes peer 1.
  state.apply(add2);
  EXPECT_EQ(members(), "1\n");
  state.apply(add1);
  EXPECT_EQ(members(), "\n");

  // This record's handle is dropped; the step only makes peers 1 and 3 members for the removals
  // below.
  edit([&] {
    undo_state::record u(state);
    PeersGroups::add_peers({PeerId(1), PeerId(3)}, pg, u, g);
  });
  const json::value none = call([&](auto& u) { PeersGroups::remove_peers({PeerId(2)}, pg, u, g); });
  EXPECT_EQ(ops(none), 1u);  // recorded with an empty list
  state.apply(none);
  EXPECT_EQ(members(), "1,3\n");
  const json::value removed = call([&](auto& u) {
    PeersGroups::remove_peers({PeerId(1), PeerId(3)}, pg, u, g);
  });
  EXPECT_EQ(members(), "\n");
  edit([&] {
    Peers peers(db_);
    peers.deleteWhere(peers.peerid == PeerId(3));
  });
  state.apply(removed);
  EXPECT_EQ(members(), "1\n");  // a peer deleted meanwhile does not come back

  Groups gt(db_);
  EXPECT_EQ(ops(call([&](auto& u) { Groups::update_name_apply(g, gt, u, "friends"); })), 0u);
  const json::value renamed = call([&](auto& u) { Groups::update_name_apply(g, gt, u, "pals"); });
  EXPECT_EQ(groups(), "1|" + guid + "|pals|\n");
  state.apply(renamed);
  EXPECT_EQ(groups(), "1|" + guid + "|friends|\n");

  const json::value gone = call([&](auto& u) { Groups::remove_groups(gt, u, {g}); });
  // The row stays with its mark set, and undoing the removal empties the mark again.
  EXPECT_EQ(groups(), "1|" + guid + "|friends|1\n");
  EXPECT_EQ(members(), "1\n");
  state.apply(gone);
  EXPECT_EQ(groups(), "1|" + guid + "|friends|\n");

  // Group g plays the part of a newly created group. Undoing a creation takes the row out
  // entirely, unlike remove_groups, so groups() prints nothing.
  const json::value created = call([&](auto& u) { Groups::record_new_group(g, gt, u); });
  state.apply(created);
  EXPECT_EQ(groups(), "");

  // Undo arguments of the wrong shape change nothing.
  for (const auto fn :
       {&PeersGroups::delete_peers, &PeersGroups::insert_peers, &Groups::update_name}) {
    dba::unique_transaction tr(db_);
    try {
      // One element where these functions take two. delete_group is not in the list because its
      // argument is the group id alone.
      fn(db_, json::value(json::array_type{1}));
      ADD_FAILURE() << "no assertion";
    } catch (const applog::assertion_failure& e) {
      EXPECT_NE(std::string(e.what()).find("arr.size() == 2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace user_tables_test
}  // namespace Data::User
