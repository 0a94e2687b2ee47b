/*
 * Checks when post_on_commit lets an event through, what a subscriber then receives, and how face
 * ids are written as JSON. The first test leaves the pool unstarted and reads the outcome from the
 * captured log; the second starts a worker and waits for the delivery. Both use the fixture's
 * temporary database, since an event can only be registered inside a unique transaction on it.
 */
#include "TDEngine/data/events/library_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using dba::testing::log_capture;

class events_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    db_ = std::make_shared<dba::db_sqlite>(dba::db_sqlite::open(path("library.db")));
  }
  // The outer braces initialise FacesDeleted and the inner ones its change_event base, as
  // aggregate initialisation requires.
  FacesDeleted faces(std::set<std::int64_t> ids) { return {{db_, std::move(ids)}}; }

  std::shared_ptr<dba::db_sqlite> db_;
  comm::event_pool pool_{"EVENT"};
};

// Which ends of a transaction post the event (the pool is not started: posting is synchronous,
// only the dispatch waits for a worker).
TEST_F(events_test, posted_once_after_the_outermost_commit_and_never_after_a_rollback) {
  struct scenario {
    const char* name;
    bool nested, nested_commits, outer_commits;
    bool posted;
  };
  // In the fourth row the nested level registers the event and rolls back, so the outer commit
  // must stay silent; in the fifth the nested commit is undone by the outer rollback.
  for (const scenario& s : {scenario{"commit", false, false, true, true},
                            scenario{"rollback", false, false, false, false},
                            scenario{"nested commit, outer commit", true, true, true, true},
                            scenario{"nested rollback, outer commit", true, false, true, false},
                            scenario{"nested commit, outer rollback", true, true, false, false}}) {
    SCOPED_TRACE(s.name);
    log_capture log(applog::TRACE);
    {
      dba::unique_transaction tr(*db_);
      if (s.nested) {
        dba::unique_transaction nested(*db_);
        post_on_commit(faces({1}), pool_);
        if (s.nested_commits) nested.commit();
      } else {
        post_on_commit(faces({1}), pool_);
      }
      EXPECT_FALSE(log.contains("event posted"));
      if (s.outer_commits) tr.commit();
    }
    // Read after the block above, because a transaction left uncommitted rolls back in its
    // destructor.
    const std::string text = log.text();
    const auto posted = text.find("event posted (no callbacks): Data::Lib::FacesDeleted");
    EXPECT_EQ(posted != std::string::npos, s.posted) << text;
    if (s.posted) {
      // The commit's log line has to come before the post, so a subscriber never hears of an edit
      // that is not yet stored.
      EXPECT_LT(text.find("commit unique transaction"), posted);
      EXPECT_EQ(text.find("event posted", posted + 1), std::string::npos);  // once
    }
  }
  dba::testing::expect_error([&] { post_on_commit(faces({1}), pool_); },
                             "must be in unique transaction");
}

TEST_F(events_test, subscribers_receive_the_ids_and_fields_on_the_pool) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<FacesAssigned> received;
  auto sub = pool_.subscribe<FacesAssigned>([&](const FacesAssigned& e) {
    std::lock_guard lock(m);
    received = e;
    cv.notify_all();
  });
  pool_.start(1);
  {
    dba::unique_transaction tr(*db_);
    FacesAssigned e;
    e.database = db_;
    e.ids = {3, 4};
    e.person = PersonId(9);
    post_on_commit(std::move(e), pool_);
    tr.commit();
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return received.has_value(); }));
  }
  // The pool is stopped first because the checks below read received without taking the mutex.
  pool_.stop();
  EXPECT_EQ(received->ids, (std::set<std::int64_t>{3, 4}));
  EXPECT_EQ(received->person, PersonId(9));
  // Compares pointers: the event carries the same shared handle it was given, not a new copy of
  // the database object.
  EXPECT_EQ(received->database, db_);
}

TEST(face_ids_json, tagged_integers_in_set_order) {
  const std::set<FaceId> none, two{FaceId(2), FaceId(1)}, null{FaceId()};
  EXPECT_EQ(face_ids_to_json(none.begin(), none.end()), json::value::make_array());
  // Id 1 gives 1 * 16 + 7 = 23 and id 2 gives 39; the set sorts them, so inserting 2 first makes
  // no difference.
  EXPECT_EQ(face_ids_to_json(two.begin(), two.end()), json::value(json::array_type{23, 39}));
  EXPECT_EQ(face_ids_to_json(null.begin(), null.end()), json::value(json::array_type{nullptr}));
}

}  // namespace
}  // namespace Data::Lib
