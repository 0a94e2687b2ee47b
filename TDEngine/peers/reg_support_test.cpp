/*
 * Checks the link hash and the outbox removals against a real SQLite file in a temporary
 * directory. Both tests commit their starting rows in a unique transaction and look at them in
 * later ones, so they see stored data and not just values set on a table object.
 */
#include "TDEngine/peers/reg_support.hpp"

#include <gtest/gtest.h>

#include "TDEngine/data/registry.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "dba/logic_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using Data::User::Peers;
using Data::User::RegOutbox;

class RegSupportTest : public dba::testing::temp_dir_test {
 protected:
  // The base SetUp runs first because path() relies on its temporary directory. The tables are
  // registered before upgrade_schema so that it knows what to create, and the commit makes the
  // schema available to the transactions of the tests.
  void SetUp() override {
    temp_dir_test::SetUp();
    db_ = dba::db_sqlite::open(path("user.db"));
    Data::User::register_tables(db_);
    dba::unique_transaction t(db_);
    db_.upgrade_schema();
    t.commit();
  }
  dba::db_sqlite db_;
};

TEST_F(RegSupportTest, ALinkHashNeedsBothTheLinkAndTheAccount) {
  struct {
    const char* account;
    const char* link;
  } rows[] = {{"acc-1", "link-1"}, {nullptr, "link-2"}, {"acc-3", nullptr}};
  {
    dba::unique_transaction t(db_);
    std::int64_t id = 0;
    for (const auto& r : rows) {
      Peers peers(db_);
      peers.peerid.set(Data::User::PeerId(++id));
      // A nullptr in the list leaves the column unset, which stores NULL in that row.
      if (r.account) peers.account_id.set(r.account);
      if (r.link) peers.link_id.set(r.link);
      peers.insert();
    }
    t.commit();
  }
  dba::shared_transaction t(db_);
  Peers peers(db_);
  // Ordering by peerid keeps the insertion order: the first row has both values, the second lacks
  // the account and the third lacks the link.
  ASSERT_EQ(peers.select(dba::sql_boolean::constant(true), peers.peerid), 3u);
  EXPECT_EQ(peer_link_hash("own", peers), Peers::link_hash_of("link-1", "acc-1", "own"));
  for (int row = 1; row < 3; ++row) {
    peers.next();
    try {
      peer_link_hash("own", peers);
      ADD_FAILURE() << "row " << row << " gave a hash";
    } catch (const dba::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("attempt to get NULL value"), std::string::npos);
    }
  }
}

// Rows may share a name; a removal takes all of them.
TEST_F(RegSupportTest, OutboxRemovalsTakeTheRowsOfOneName) {
  const auto fill = [&] {
    dba::unique_transaction t(db_);
    for (const char* name : {"a.log", "b.log", "a.log"}) {
      RegOutbox outbox(db_);
      outbox.file_name.set(name);
      outbox.insert();
    }
    t.commit();
  };
  const auto names = [&] {
    dba::shared_transaction t(db_);
    RegOutbox outbox(db_);
    std::vector<std::string> out;
    for (outbox.select(dba::sql_boolean::constant(true), outbox.file_name);
         outbox.current_row() < outbox.row_count(); outbox.next()) {
      out.push_back(outbox.file_name.get());
    }
    return out;
  };
  fill();
  {
    dba::unique_transaction t(db_);
    RegOutbox outbox(db_);
    // In name order the current row is one of the two "a.log" rows, so the removal returns 2 and
    // leaves "b.log".
    outbox.select(dba::sql_boolean::constant(true), outbox.file_name);
    EXPECT_EQ(remove_outbox_row(outbox), 2);
    t.commit();
  }
  EXPECT_EQ(names(), std::vector<std::string>{"b.log"});
  {
    dba::unique_transaction t(db_);
    RegOutbox outbox(db_);
    // Only one "a.log" row exists now, so the first removal returns 1; the unknown name matches
    // nothing and returns 0 without an error.
    outbox.file_name.set("a.log");
    outbox.insert();
    EXPECT_EQ(remove_outbox_file(outbox, "a.log"), 1);
    EXPECT_EQ(remove_outbox_file(outbox, "none.log"), 0);
    t.commit();
  }
  EXPECT_EQ(names(), std::vector<std::string>{"b.log"});
}

}  // namespace
}  // namespace Logic
