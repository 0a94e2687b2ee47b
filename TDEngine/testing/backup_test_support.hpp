// Tests only: what the backup tests share.
//
//   manual_timers        timers (BackupConnectionSettings::schedule_type) that fire or are
//                        cancelled when the test says
//   fake_backup_server   TDEngine/testing/fake_backup.py on 127.0.0.1 with a script, its store
//                        in a folder of the test
//   backup_settings      a manager's settings for that server: its timers, the conversations',
//                        the service CA of the test PKI
//   backup_test          a fixture with a new library in "library", the fake's "store" folder
//                        and the log caught
#pragma once

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/backup/backup_manager.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/event_process.hpp"
#include "applog/testing.hpp"
#include "comm/certificates.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"

namespace Logic::testing {

// Idle timers armed by conversations, fired or cancelled when the test says.
class manual_timers {
 public:
  struct entry {
    std::chrono::seconds delay;
    BackupConnectionSettings::timer_job job;
    bool done = false;
  };

  BackupConnectionSettings::schedule_type schedule() {
    return [this](std::chrono::seconds delay, BackupConnectionSettings::timer_job job) {
      auto e = std::make_shared<entry>(entry{delay, std::move(job)});
      {
        std::lock_guard lock(mutex_);
        armed_.push_back(e);
        changed_.notify_all();
      }
      return std::function<void()>([this, e] { run(e, boost::asio::error::operation_aborted); });
    };
  }
  // Waits until `n` timers were armed; the n-th one (null after the guard).
  std::shared_ptr<entry> wait_armed(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return armed_.size() >= n; });
    return armed_.size() >= n ? armed_[n - 1] : nullptr;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return armed_.size();
  }
  // The timer expires (nothing when it was cancelled or ran).
  void expire(const std::shared_ptr<entry>& e) { run(e, {}); }

 private:
  void run(const std::shared_ptr<entry>& e, boost::system::error_code error) {
    BackupConnectionSettings::timer_job job;
    {
      std::lock_guard lock(mutex_);
      if (e->done) return;
      e->done = true;
      job = e->job;
    }
    job(error);
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<entry>> armed_;
};

class fake_backup_server {
 public:
  fake_backup_server(const std::string& store, const std::string& script = "{}")
      : process_(std::vector<std::string>{
            fake_python(), td_tree::source_dir() + "/TDEngine/testing/fake_backup.py",
            test_pki::folder(), "server", store, script}) {
    const std::string first = process_.first_line();
    port_ = first.rfind("PORT ", 0) == 0 ? first.substr(5) : "0";
  }
  const std::string& port() const { return port_; }
  td_testing::event_process& events() { return process_; }
  // The calls of `method` received so far.
  std::size_t calls(const std::string& method) const {
    std::size_t n = 0;
    for (const json::value& e : process_.events())
      if (td_testing::event_process::is(e, "call") && e["method"].get_string().view() == method)
        ++n;
    return n;
  }
  // Waits for the `n`-th call of `method`; false after the guard.
  bool wait_call(const std::string& method, std::size_t n = 1) {
    return process_
               .wait(
                   [&](const json::value& e) {
                     return td_testing::event_process::is(e, "call") &&
                            e["method"].get_string().view() == method;
                   },
                   n)
               .size() >= n;
  }

 private:
  td_testing::event_process process_;
  std::string port_;
};

inline BackupManagerSettings backup_settings(const std::string& port, manual_timers& manager,
                                             manual_timers& conversations) {
  BackupManagerSettings s;
  s.endpoint = {"127.0.0.1", port};
  s.default_endpoint = {"backup.invalid", "8301"};
  s.ca_pem = read_file(test_pki::path("service-ca.pem"));
  s.schedule = manager.schedule();
  s.connection.schedule = conversations.schedule();
  return s;
}

// service_test with a new library in "library" and the fake server's folder "store".
class backup_test : public service_test {
 protected:
  void SetUp() override {
    service_test::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir_ / "library");
    std::filesystem::create_directories(dir_ / "store");
    library_ = Data::LibDB::make((dir_ / "library").string());
    library_->create();
  }
  // After the derived TearDown has ended whatever writes to the library.
  void TearDown() override {
    if (library_) library_->close();
    library_.reset();
    service_test::TearDown();
  }

  std::shared_ptr<Data::LibDB> library_;
};

}  // namespace Logic::testing
