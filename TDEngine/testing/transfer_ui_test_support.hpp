// Tests only: a remote-UI relay (Logic::TransferUIManager) aimed at a fake relay on 127.0.0.1,
// on a timer whose jobs the test runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/peers/transfer_ui.hpp"
#include "TDEngine/testing/waiting_log.hpp"

namespace Logic::testing {

// A timer of a manager under test: the delays asked for, and their jobs run when the test says.
class manual_scheduler {
 public:
  std::function<void()> schedule(std::chrono::seconds delay, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    armed_.push_back({delay, std::move(job)});
    changed_.notify_all();
    return [] {};
  }
  // The delay of the `n`th arming (from 1), once it came; -1 s after the guard.
  std::chrono::seconds wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return armed_.size() >= n; });
    return armed_.size() >= n ? armed_[n - 1].delay : std::chrono::seconds(-1);
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return armed_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    armed_.clear();
  }
  // Runs the `n`th job.
  void run(std::size_t n) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      job = armed_.at(n - 1).job;
    }
    job();
  }

 private:
  struct armed {
    std::chrono::seconds delay;
    std::function<void()> job;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<armed> armed_;
};

// Settings of a remote-UI relay whose relay is the fake one at 127.0.0.1:`port` (trusted under
// the test service CA), presenting the test PKI's `engine` certificate (the fake relay wants one
// of the issuer CA), its reconnections armed on `timers`.
inline TransferUIManagerSettings fake_relay_ui_settings(const std::string& port,
                                                        const std::string& engine,
                                                        manual_scheduler& timers) {
  TransferUIManagerSettings s;
  s.default_endpoint = {"127.0.0.1", port};
  s.service_ca_pem = read_file(test_pki::path("service-ca.pem"));
  s.configure_context = [engine](comm::tls_context& context) {
    context.use_certificate_chain_file(test_pki::path(engine + ".pem"));
    context.use_private_key_file(test_pki::path(engine + ".key"), boost::asio::ssl::context::pem);
  };
  s.schedule = [&timers](std::chrono::seconds delay, std::function<void()> job) {
    return timers.schedule(delay, std::move(job));
  };
  return s;
}

}  // namespace Logic::testing
