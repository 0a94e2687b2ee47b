// The registration manager's peer-monitor steps, through its proxy-manager hook: the monitor of
// the remote-access side hears `wake` and library changes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace reg_peer_monitor_test {

using Data::User::PeerId;
using Data::User::Peers;

// Relay calls, waited for: `wake` sends from a thread of the manager's pool.
class WaitingRelay : public PeerRelay {
 public:
  void call(const std::string& method, const json::value& args) override {
    std::ostringstream text;
    text << method << " " << args;
    std::lock_guard lock(mutex_);
    calls_.push_back(text.str());
    changed_.notify_all();
  }
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::guard, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class FakeProxy : public RemoteAccessProxy {
 public:
  explicit FakeProxy(std::shared_ptr<PeerMonitor> monitor, std::function<void()> on_stop = {})
      : monitor_(std::move(monitor)), on_stop_(std::move(on_stop)) {}
  void start() override {}
  void stop() override {
    if (on_stop_) on_stop_();
  }
  bool is_connected() override { return true; }
  std::shared_ptr<PeerMonitor> get_monitor() override { return monitor_; }

 private:
  std::shared_ptr<PeerMonitor> monitor_;
  std::function<void()> on_stop_;
};

class RegPeerMonitorTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    Logic::testing::install_user_db(path("tandorelle.db"));
    log_ = std::make_shared<testing::waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  void TearDown() override {
    if (started_) RegManager::instance()->stop();
    RegManager::configure(std::nullopt, {});
    sink_.reset();
    Data::UserDB::release();
    temp_dir_test::TearDown();
  }

  void store(const std::string& key, const json::value& value) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config(*db).set(key, value);
    t.commit();
  }
  void linked_peer(std::int64_t id, const std::string& account) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Peers p(*db);
    p.peerid.set(PeerId(id));
    p.peer_state.set(Peers::peer_state_type(0));
    p.account_id.set(account);
    p.link_id.set("link-" + account);
    p.link_hash.set(Peers::link_hash_of("link-" + account, account, "acc-me"));
    p.peer_sn.set(1);
    p.insert();
    t.commit();
  }
  // Starts a manager whose remote-access side holds `monitor`; it never reaches a server.
  // `on_stop`: what the proxy does as it stops (the real one joins its threads).
  void start_with(std::shared_ptr<PeerMonitor> monitor, std::function<void()> on_stop = {}) {
    store("remote/online", true);
    RegManagerSettings s = RegManagerSettings::from_options();
    s.notify_url = "https://notify.invalid/dlnotify.php";
    s.tls_context = comm::make_tls_context(false);
    RegManagerHooks hooks;
    hooks.make_proxy = [monitor, on_stop] { return std::make_shared<FakeProxy>(monitor, on_stop); };
    RegManager::configure(s, hooks);
    RegManager::instance()->start();
    started_ = true;
  }

  std::shared_ptr<testing::waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  bool started_ = false;
};

TEST_F(RegPeerMonitorTest, WakeAnnouncesEveryLinkedPeerInOneCall) {
  store("reg/user/AccountId", "acc-me");
  store("reg/user/Email", "me@example.org");
  linked_peer(1, "a1");
  linked_peer(2, "a2");
  const auto relay = std::make_shared<WaitingRelay>();
  start_with(PeerMonitor::create(relay, *Data::UserDB::get()));
  RegManager::wake();
  const std::vector<std::string> calls = relay->wait(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("notify_connect {\"from\":[\"" +
                                   Data::User::at_wrapped_sha1_hex("acc-me") + "\"]"));
  for (const char* account : {"a1", "a2"}) {
    EXPECT_NE(
        calls[0].find(Data::User::at_wrapped_sha1_hex(account) + "\":{\"account\":\"acc-me\""),
        std::string::npos)
        << calls[0];
  }
}

TEST_F(RegPeerMonitorTest, ChangedLinksReachTheMonitorAsOneAccountUpdate) {
  store("reg/user/AccountId", "acc-me");
  store("reg/user/Email", "me@example.org");
  linked_peer(1, "a1");
  linked_peer(2, "a2");
  linked_peer(3, "a3");
  const auto relay = std::make_shared<WaitingRelay>();
  start_with(PeerMonitor::create(relay, *Data::UserDB::get()));
  RegManager::instance()->set_link_state({PeerId(1), PeerId(3)});
  const std::vector<std::string> calls = relay->wait(1);
  ASSERT_EQ(calls.size(), 1u);
  // To the account's own engines, naming the changed links by their hashes.
  EXPECT_TRUE(calls[0].starts_with("notify_once {\"from\":[\"" +
                                   Data::User::at_wrapped_sha1_hex("acc-me") + "\"]"))
      << calls[0];
  EXPECT_NE(calls[0].find("\"type\":\"account_update\""), std::string::npos) << calls[0];
  const auto hash = [](const std::string& account) {
    return "\"" + Peers::link_hash_of("link-" + account, account, "acc-me") + "\"";
  };
  EXPECT_NE(calls[0].find(hash("a1")), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find(hash("a3")), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find(hash("a2")), std::string::npos) << calls[0];
}

TEST_F(RegPeerMonitorTest, WhatTheMonitorRaisesOnALibraryChangeIsLoggedNotPassedOn) {
  // A monitor whose user database lost the table of online engines fails at its first read.
  auto broken = Data::UserDB::create();
  broken->open(path("other.db"));
  sqlite::exec("DROP TABLE temp.peer_engines;", broken->write_db());
  const auto relay = std::make_shared<WaitingRelay>();
  const auto monitor = PeerMonitor::create(relay, *broken);
  start_with(monitor);
  EXPECT_NO_THROW(RegManager::instance()->library_status_changed());
  EXPECT_EQ(log_->count("RegManager: library_status_changed: "), 1u) << log_->all();
  // The lock was given back: the next caller gets the manager at once.
  EXPECT_NO_THROW(RegManager::instance()->get_remote_access_status());
}

// The proxy's threads complete links, and the proxy stops (joining them) while the manager's lock
// is held: a completed link is reported without waiting for that lock, and still reported.
TEST_F(RegPeerMonitorTest, ALinkIsReportedWithoutWaitingForTheManagersLock) {
  store("reg/user/AccountId", "acc-me");
  store("reg/user/Email", "me@example.org");
  linked_peer(1, "a1");
  PeerMonitorOptions hooks;
  RegManager::install_peer_monitor_hooks(hooks);
  const auto relay = std::make_shared<WaitingRelay>();
  start_with(PeerMonitor::create(relay, *Data::UserDB::get()));
  std::future<void> link;
  {
    const RegManager::handle held = RegManager::instance();
    link = std::async(std::launch::async, [&] { hooks.refresh_links(PeerId(1)); });
    // It takes no lock: the guard only bounds a wait that would otherwise last for good.
    EXPECT_EQ(link.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the link's report waited for the manager's lock";
  }
  link.wait();
  const std::vector<std::string> calls = relay->wait(1);
  ASSERT_EQ(calls.size(), 1u) << "the link was not reported";
  EXPECT_TRUE(calls[0].starts_with("notify_once")) << calls[0];
}

// A link can complete on a thread of the proxy while the engine stops, after the manager left
// its slot and before the proxy's stop joined that thread: its report must not make a manager
// again, whose threads would outlive the engine.
TEST_F(RegPeerMonitorTest, ALinkCompletedWhileTheManagerStopsMakesNoManagerAgain) {
  PeerMonitorOptions hooks;
  RegManager::install_peer_monitor_hooks(hooks);
  start_with(PeerMonitor::create(std::make_shared<WaitingRelay>(), *Data::UserDB::get()), [&] {
    std::thread link([&] { hooks.refresh_links(PeerId(1)); });
    link.join();
  });
  started_ = false;
  RegManager::instance()->stop();
  EXPECT_FALSE(RegManager::running()) << "the link's report made a manager again";
}

// The window that remains: a link's report posted to the manager's pool before stop() empties
// the slot, and run after that.  Both workers of the pool are held; the report and a marker are
// queued behind them; once the slot is empty (the proxy stops) one worker is let go, so the
// report and then the marker run before the pool stops.  The report must find no manager, and
// make none.
TEST_F(RegPeerMonitorTest, ALinkReportQueuedBeforeTheManagerStopsAndRunAfterMakesNoManagerAgain) {
  PeerMonitorOptions hooks;
  RegManager::install_peer_monitor_hooks(hooks);
  std::promise<void> held[2];
  std::promise<void> release[2];
  std::shared_future<void> released[2] = {release[0].get_future().share(),
                                          release[1].get_future().share()};
  std::promise<void> marker;
  std::future<void> marker_ran = marker.get_future();
  bool marker_in_time = false;
  start_with(PeerMonitor::create(std::make_shared<WaitingRelay>(), *Data::UserDB::get()), [&] {
    release[0].set_value();
    marker_in_time = marker_ran.wait_for(testing::guard) == std::future_status::ready;
    release[1].set_value();
  });
  for (int i = 0; i < 2; ++i) {
    RegManager::on_pool([&, i] {
      held[i].set_value();
      released[i].wait_for(testing::guard);
    });
  }
  for (std::promise<void>& h : held) {
    ASSERT_EQ(h.get_future().wait_for(testing::guard), std::future_status::ready)
        << "a worker of the manager's pool was not held";
  }
  hooks.refresh_links(PeerId(1));
  RegManager::on_pool([&] { marker.set_value(); });
  started_ = false;
  RegManager::instance()->stop();
  EXPECT_TRUE(marker_in_time) << "the queued report did not run while the manager stopped";
  const std::optional<RegManager::handle> again = RegManager::running();
  EXPECT_FALSE(again) << "the link's report made a manager again after the slot was emptied";
  if (again) (*again)->stop();
}

}  // namespace reg_peer_monitor_test
}  // namespace Logic
