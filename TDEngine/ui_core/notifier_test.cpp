/*
 * Follows notifications to their receivers: through a server to two JSON clients, and through a
 * RemoteUI child to a parent that records what it is given. The fixture adds a database opened
 * through a file layer that can be told to fail, for the commit and rollback paths. The status and
 * counter tables last as long as the process, so tests that compare a whole table depend on what
 * was set before them.
 */
#include "TDEngine/ui_core/notifier.hpp"

#include <gtest/gtest.h>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "applog/assert.hpp"
#include "dba/failing_vfs.hpp"
#include "dba/handles.hpp"
#include "dba/test_support.hpp"

namespace Logic {
namespace {

using testing::text;

TEST(NotifierTest, ClientsAndARemoteChildGetEachChangeOnce) {
  testing::ui_server server;
  testing::json_client a(server.port()), b(server.port());
  // The first reply makes a conversation ready for notifications.
  ASSERT_EQ(text(a.call("GetStatus", R"({"Name":"ImagesInQueue"})")["data"]), "0");
  ASSERT_EQ(text(b.call("GetStatus", R"({"Name":"ImagesInQueue"})")["data"]), "0");
  auto parent = std::make_shared<testing::recording_parent>();
  auto child = RemoteUI::create(parent);

  Notifier::set_status("ImagesInQueue", 5);
  Notifier::set_status("ImagesInQueue", 5);  // unchanged: nothing sent
  Notifier::set_status("ImagesInQueue", 6);
  Notifier::set_counter("FilesTotal", 3);
  Notifier::set_counter("FilesTotal", 3);
  // A repeated 5 that was sent would turn up in the second read here, where 6 is expected.
  for (testing::json_client* c : {&a, &b}) {
    EXPECT_EQ(text(c->notification("ImagesInQueue")), R"({"data":5,"kind":"ImagesInQueue"})");
    EXPECT_EQ(text(c->notification("ImagesInQueue")), R"({"data":6,"kind":"ImagesInQueue"})");
    EXPECT_EQ(text(c->notification("LibraryUpdated")),
              R"({"data":[{"data":3,"kind":"FilesTotal"}],"kind":"LibraryUpdated"})");
  }
  EXPECT_EQ(parent->events(),
            (std::vector<std::string>{"ImagesInQueue 5 x1", "ImagesInQueue 6 x1",
                                      R"(LibraryUpdated [{"data":3,"kind":"FilesTotal"}] x1)"}));
  // FilesTotal is missing from the reply because counters live in a table of their own.
  EXPECT_EQ(text(a.call("ProcessingStatus")["data"]), R"({"ImagesInQueue":6})");
}

class NotifierObjectTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    db_ = std::make_shared<dba::db_sqlite>(dba::db_sqlite::open(path("lib.db")));
    dba::unique_transaction tr(*db_);
    tr.read_handle()->exec("CREATE TABLE t(a)");
    tr.commit();
    child_ = RemoteUI::create(parent_);
  }
  // Called while a Notifier has its transaction open on the same database, so that its COMMIT has
  // a change to write.
  void write_row() {
    dba::unique_transaction tr(*db_);
    tr.read_handle()->exec("INSERT INTO t VALUES(1)");
    tr.commit();
  }

  dba::testing::failing_vfs vfs_;  // before the database, which opens through it
  std::shared_ptr<dba::db_sqlite> db_;
  std::shared_ptr<testing::recording_parent> parent_ =
      std::make_shared<testing::recording_parent>();
  std::shared_ptr<RemoteUI> child_;
};

TEST_F(NotifierObjectTest, CommitSendsTheQueuedChangesAsOneMessage) {
  {
    Notifier n(db_);
    n.commit();  // nothing queued: nothing sent
  }
  {
    Notifier n(db_);
    write_row();
    n.queue_counter("ImagesToRestore", 10);
    n.queue_counter("ImagesToRestore", 9);
    // The same value again adds no entry, so the message lists only 10 and 9.
    n.queue_counter("ImagesToRestore", 9);
    EXPECT_TRUE(parent_->events().empty()) << "nothing before the commit";
    n.commit();
    EXPECT_THROW(n.queue_notification("x", json::value(1)), applog::assertion_failure);
  }
  EXPECT_EQ(parent_->events(),
            (std::vector<std::string>{R"(LibraryUpdated [{"data":10,"kind":"ImagesToRestore"},)"
                                      R"({"data":9,"kind":"ImagesToRestore"}] x1)"}));
}

TEST_F(NotifierObjectTest, RollbackOrAFailedCommitSendsNothingAndRestoresTheCounters) {
  Notifier::set_counter("BackupStatus", 1);
  Notifier::set_counter("FilesInQueue", 0);
  // Lets both set-up messages arrive, so the count of 2 further down means that neither Notifier
  // added one.
  parent_->wait_events(2);
  {
    Notifier n(db_);
    n.queue_counter("BackupStatus", 4);
    n.queue_counter("ImagesToBackup", 8);
  }  // ended without commit
  {
    Notifier n(db_);
    write_row();
    n.queue_counter("BackupStatus", 5);
    // Makes a sync fail inside COMMIT; the row written above gives SQLite something to sync.
    vfs_.fail_syncs = 1;
    EXPECT_ANY_THROW(n.commit());
  }
  EXPECT_EQ(parent_->events().size(), 2u);
  // Restored: the next change to the same value is sent again.
  Notifier::set_counter("BackupStatus", 4);
  // Sent only because the table is back at 1; had the first Notifier's 4 stayed, store() would
  // have seen no change.
  EXPECT_EQ(parent_->events().back(), R"(LibraryUpdated [{"data":4,"kind":"BackupStatus"}] x1)");

  // The whole table in name order, to one conversation; ImagesToBackup was taken back.
  Notifier::send_counters(child_);
  // A counter holding 0 is still listed. The exact text needs a process in which no other test has
  // set a counter.
  EXPECT_EQ(parent_->events().back(), R"(LibraryUpdated [{"data":4,"kind":"BackupStatus"},)"
                                      R"({"data":0,"kind":"FilesInQueue"}] x1)");
}

// Needs a process in which no counter has been set yet.
TEST(NotifierAlone, SendCountersBeforeAnyCounterSendsNothing) {
  auto parent = std::make_shared<testing::recording_parent>();
  auto child = RemoteUI::create(parent);
  Notifier::send_counters(child);
  EXPECT_TRUE(parent->events().empty());
  EXPECT_EQ(Notifier::get_status("never"), 0);
}

}  // namespace
}  // namespace Logic
