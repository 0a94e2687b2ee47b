// Tests only: a JSON client conversation with the fake relay (fake_relay.py) standing in for the
// engine's relay conversation.  Once connected it registers ("register"); on the answer it makes
// the peer monitor and starts it on the conversation's strand, then hands the monitor the
// relay's notifications there, one at a time.  The monitor's relay calls go out as calls of this
// conversation whose answers are not read.
//
// `on_event` hears "started" once the monitor has started and "handled" after each
// notification the monitor took (with its name), on the conversation's strand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/peers/peer_monitor.hpp"
#include "applog/logger.hpp"
#include "comm/protocol.hpp"
#include "comm/state.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace td_testing {

class relay_client : public comm::state, public Logic::PeerRelay {
 public:
  using event_function = std::function<void(const std::string& event, const std::string& name)>;

  // `hooks`: the monitor's options other than the schedule and auto-accept switch.
  relay_client(dba::db_sqlite users, bool auto_accept_invite, event_function on_event,
               Logic::PeerMonitorOptions hooks = {})
      : users_(std::move(users)),
        auto_accept_invite_(auto_accept_invite),
        on_event_(std::move(on_event)),
        hooks_(std::move(hooks)) {}

  std::shared_ptr<Logic::PeerMonitor> monitor() {
    std::lock_guard lock(mutex_);
    return monitor_;
  }

  // comm::state
  void connected() override {
    std::weak_ptr<relay_client> weak = std::static_pointer_cast<relay_client>(shared_from_this());
    // The relay checks the members of "register" as the engine's demux sends them.
    json::value args = protocol()->get_parameters();
    args["idString"] = json::value("relay_client");
    call("register", args, applog::INFO, [weak](const json::value& reply) {
      if (auto self = weak.lock();
          self && reply["code"].is_integer() && reply["code"].get_integer() == 0)
        self->start_monitor();
    });
  }
  void connection_shutdown() override {
    if (auto m = monitor()) m->connection_shutdown();
  }
  void notification(const std::string& name, const json::value& value) override {
    const auto m = monitor();
    if (!m || (name != "peer_connect" && name != "peer_message" && name != "peer_disconnect"))
      return comm::state::notification(name, value);
    Logic::PeerMonitor::notification(m, name, value);
    on_event_("handled", name);
  }

  // Logic::PeerRelay
  void call(const std::string& method, const json::value& args) override {
    try {
      comm::state::call(method, args, applog::INFO, [](const json::value&) {});
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "relay_client: " << method << " not sent: " << e.what();
    }
  }
  using comm::state::call;

 private:
  void start_monitor() {
    Logic::PeerMonitorOptions options = hooks_;
    options.auto_accept_invite = auto_accept_invite_;
    options.schedule = Logic::PeerMonitorOptions::on_strand(protocol()->strand());
    auto m = Logic::PeerMonitor::create(std::static_pointer_cast<relay_client>(shared_from_this()),
                                        users_, options);
    {
      std::lock_guard lock(mutex_);
      monitor_ = m;
    }
    m->start();
    on_event_("started", "");
  }

  dba::db_sqlite users_;
  bool auto_accept_invite_;
  event_function on_event_;
  Logic::PeerMonitorOptions hooks_;
  std::mutex mutex_;
  std::shared_ptr<Logic::PeerMonitor> monitor_;
};

}  // namespace td_testing
