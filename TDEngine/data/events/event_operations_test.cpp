/*
 * Runs face edits against a library whose table operations post to the fixture's own pool, and
 * records what subscribers hear as text lines. SetUp installs those operations and seeds one
 * person and three faces; the test subscribes before it starts the pool. Pool callbacks and the
 * test thread share received_ under m_, and cv_ wakes the final wait.
 */
#include "TDEngine/data/events/event_operations.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"

namespace Data::Lib {
namespace {

class event_operations_test : public Data::testing::library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    set_table_operations(std::make_shared<event_operations>(pool_));
    edit([&] { add_image(1); });
    sql("library.db",
        "INSERT INTO persons(personid) VALUES (1);"
        "INSERT INTO faces(faceid, imageid, dirty_sem) VALUES (1, 1, 0), (2, 1, 0), (3, 1, 0);");
  }
  void TearDown() override {
    // m_, cv_ and received_ are declared after pool_ and so are destroyed before it; the pool is
    // stopped while they still exist.
    pool_.stop();
    library_test::TearDown();
  }

  template <class Event>
  comm::event_pool::subscription record(const char* name) {
    return pool_.subscribe<Event>([this, name](const Event& e) {
      std::lock_guard lock(m_);
      std::string line = name;
      for (const std::int64_t id : e.ids) line += " " + std::to_string(id);
      received_.push_back(line);
      cv_.notify_all();
    });
  }

  comm::event_pool pool_{"EVENT"};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

// One event per committed edit; nothing from a level that rolled back, nested or outer.
TEST_F(event_operations_test, face_edits_reach_subscribers_after_commit_only) {
  const auto assigned = record<FacesAssigned>("assigned");
  const auto deleted = record<FacesDeleted>("deleted");
  pool_.start(1);
  undo_state undo;
  undo_state::record r(undo);
  {
    dba::unique_transaction outer(db_);
    {
      dba::unique_transaction nested(db_);
      // The nested level ends without a commit, so the event for face 3 is cancelled although the
      // outer level commits.
      Faces(db_).assign_faces(r, PersonId(1), {FaceId(3)});
    }
    outer.commit();
  }
  {
    dba::unique_transaction tr(db_);
    Faces(db_).assign_faces(r, PersonId(1), {FaceId(2)});
  }
  edit([&] { Faces(db_).assign_faces(r, PersonId(1), {FaceId(1), FaceId(2)}); });
  edit([&] { Faces(db_).delete_for_items(r, {FaceId(3)}); });
  std::unique_lock lock(m_);
  // Only the last two edits commit their own level, hence two lines; an event from either rollback
  // would be an extra line and fail the exact comparison.
  ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= 2; }));
  EXPECT_EQ(received_, (std::vector<std::string>{"assigned 1 2", "deleted 3"}));
}

}  // namespace
}  // namespace Data::Lib
