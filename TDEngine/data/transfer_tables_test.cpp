#include "TDEngine/data/transfer_tables.hpp"

#include <gtest/gtest.h>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "TDEngine/data/undo_state.hpp"

namespace Data::Lib {
namespace {

class transfer_id_test : public Data::testing::library_test {
 protected:
  TransferId next() {
    TransferId id;
    edit([&] { id = Transfers(db_).next_transfer_id(); });
    return id;
  }
  void add_transfer(std::int64_t id) {
    edit([&] {
      Transfers t(db_);
      t.transferid.set(TransferId(id));
      t.transfer_imageid.set(ImageId(1));
      t.insert();
    });
  }
  std::string rows() {
    return dba::testing::run_sqlite3(file_, "SELECT group_concat(transferid) FROM transfers");
  }
};

TEST_F(transfer_id_test, ids_grow_past_the_counter_and_the_table_and_are_never_reused) {
  edit([&] { add_image(1); });
  EXPECT_EQ(next(), TransferId(1));
  EXPECT_EQ(next(), TransferId(2));
  add_transfer(3);
  EXPECT_EQ(next(), TransferId(4));  // the counter stood at 2, behind the table
  EXPECT_EQ(Config(db_).get("db/prev_transfer_id"), json::value(4));

  // Undoing the start of transfer 3 deletes it; its id is not handed out again.
  undo_state state;
  undo_state::record undo(state);
  Transfers transfers(db_);
  Transfers::register_insert_undo(TransferId(3), transfers, undo);
  add_transfer(5);
  state.apply(undo.to_json());
  EXPECT_EQ(rows(), "5\n");
  state.apply(undo.to_json());  // nothing more to delete
  EXPECT_EQ(rows(), "5\n");
  EXPECT_EQ(next(), TransferId(6));

  // A counter that is not an integer counts as none.
  edit([&] { Config(db_).set("db/prev_transfer_id", "x"); });
  EXPECT_EQ(next(), TransferId(6));
}

}  // namespace
}  // namespace Data::Lib
