#include "TDEngine/data/transfer_tables.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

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

// A photo that gets its file completes the transfers still waiting for it, whichever way it
// came: a copy whose own completion was lost to a crash finds it again at the next start.
TEST_F(transfer_id_test, a_photo_that_gets_its_file_completes_the_transfers_waiting_for_it) {
  edit([&] {
    for (std::int64_t image = 1; image <= 4; ++image) add_image(image);
    // (transfer, image, state): image 1 waited for by two transfers, image 2 paused.
    for (const auto& [transfer, image, state] :
         {std::tuple{1, 1, 0}, {2, 1, 0}, {1, 2, 1}, {1, 3, 0}}) {
      Transfers t(db_);
      t.transferid.set(TransferId(transfer));
      t.transfer_imageid.set(ImageId(image));
      t.transfer_state.set(Transfers::transfer_state_type{state});
      t.insert();
    }
  });
  const auto seen = std::make_shared<std::set<std::string>>();
  db_.add_commit_listener([seen](const dba::db_sqlite&, const std::set<std::string>& tables) {
    seen->insert(tables.begin(), tables.end());
    return true;
  });
  std::set<std::string>& modified = *seen;
  const auto arrive = [&](const std::set<ImageId>& which) {
    modified.clear();
    edit([&] {
      Images images(db_);
      images.present.set(true);
      images.update(dba::in_values(images.imageid, which));
    });
    return dba::testing::run_sqlite3(
        file_,
        "SELECT group_concat(transfer_state, ',') FROM "
        "(SELECT transfer_state FROM transfers ORDER BY transfer_imageid, transferid)");
  };
  EXPECT_EQ(arrive({ImageId(1), ImageId(2)}), "4,4,1,0\n");
  EXPECT_TRUE(modified.count("main.transfers"));
  // A photo no transfer waits for leaves the transfers untouched.
  EXPECT_EQ(arrive({ImageId(4)}), "4,4,1,0\n");
  EXPECT_FALSE(modified.count("main.transfers"));
  EXPECT_TRUE(modified.count("main.images"));
  // A photo losing its file changes no state.
  edit([&] {
    Images gone(db_);
    gone.present.set(false);
    gone.update(gone.imageid == ImageId(1));
  });
  EXPECT_EQ(arrive({ImageId(3)}), "4,4,1,4\n");
}

}  // namespace
}  // namespace Data::Lib
