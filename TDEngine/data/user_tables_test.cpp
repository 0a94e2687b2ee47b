#include "TDEngine/data/user_tables.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "TDEngine/data/registry.hpp"
#include "dba/aggregate.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data::User {
namespace {

using dba::testing::expect_error;
const dba::sql_boolean TRUE = dba::sql_boolean::constant(true);

class user_tables_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    file_ = path("user.db");
    db_ = dba::db_sqlite::open(file_);
    register_tables(db_);
    edit([&] { db_.upgrade_schema(); });
  }
  template <class F>
  void edit(F&& f) {
    dba::unique_transaction tr(db_);
    f();
    tr.commit();
  }
  void add_peer(std::int64_t id, const char* account = nullptr) {
    Peers peers(db_);
    peers.peerid.set(PeerId(id));
    if (account) peers.account_id.set(account);
    peers.insert();
  }

  std::string file_;
  dba::db_sqlite db_;
};

TEST_F(user_tables_test, creates_its_own_schema) {
  std::ifstream in(std::string(TD_SOURCE_DIR) + "/TDEngine/data/testdata/user.schema");
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(dba::testing::run_sqlite3(file_, ".schema"), expected.str());

  // The temporary tables exist, empty, on the connection that made them.
  dba::unique_transaction tr(db_);
  PeersEngines engines(db_);
  PeersLibraries libraries(db_);
  EXPECT_EQ(engines.count(dba::select_set(engines), TRUE), 0u);
  libraries.engineid.set("e");
  libraries.insert();
  libraries.select();
  EXPECT_EQ(libraries.lib_handle.get(), json::value());
}

TEST_F(user_tables_test, a_new_account_or_link_id_clears_the_link_hash) {
  Peers peers(db_);
  struct update_case {
    const char* what;
    std::function<void()> assign;
    const char* link_hash;  // after the update
  };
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
    EXPECT_EQ(dba::testing::run_sqlite3(file_, "SELECT quote(link_hash) FROM peers"),
              std::string(c.link_hash) + "\n")
        << c.what;
  }
}

TEST_F(user_tables_test, digests_match_the_openssl_tool) {
  edit([&] {
    add_peer(1, "smith");
    Peers peers(db_);
    peers.peer_email.set("Smith@Example.org");
    peers.update(peers.peerid == PeerId(1));
    add_peer(2);
  });
  Peers peers(db_);
  ASSERT_EQ(peers.select(TRUE, peers.peerid), 2u);
  // The openssl tool's SHA-1 of the exact bytes of `text` (written to a file, no newline).
  const auto openssl_sha1 = [&](const std::string& text) {
    std::ofstream(path("text"), std::ios::binary) << text;
    std::string out;
    if (FILE* pipe = popen(("openssl sha1 -r '" + path("text") + "'").c_str(), "r")) {
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out.substr(0, 40);
  };
  EXPECT_EQ(peers.email_digest(), openssl_sha1("Smith@Example.org"));
  EXPECT_EQ(peers.account_digest(), openssl_sha1("@smith@"));
  peers.next();
  expect_error([&] { peers.email_digest(); }, "attempt to get NULL value");
  expect_error([&] { peers.account_digest(); }, "attempt to get NULL value");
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
    peers.update(TRUE);
    add_peer(2);
  });
  EXPECT_EQ(Peers::max_peer_sn(peers), 41);

  // A second peer with the same account id is refused by the unique index.
  edit([&] { add_peer(3, "acc"); });
  dba::unique_transaction tr(db_);
  EXPECT_THROW(add_peer(4, "acc"), sqlite::exception);
}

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
  PeersLibrariesWithPeers shared(db_);
  ASSERT_EQ(shared.select(), 1u);
  EXPECT_EQ(shared.peerid.get(), PeerId(2));
  EXPECT_EQ(shared.lib_handle.get(), json::value("lib"));
}

TEST_F(user_tables_test, peer_values_are_not_logged) {
  dba::testing::log_capture log(applog::INFO);
  edit([&] { add_peer(1, "secret-account"); });
  EXPECT_FALSE(log.contains("secret-account"));
  EXPECT_TRUE(log.contains("INSERT INTO main.peers (peerid,account_id"));
}

}  // namespace
}  // namespace Data::User
