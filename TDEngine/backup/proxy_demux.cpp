/*
 * Runs the engine's end of a remote-access connection and, when it has a status record, registers
 * with the relay and keeps that registration alive. connected() sends "register"; a good reply
 * starts the peer monitor, arms the ping timer and sends the first "request_ping". After that,
 * timer firings and incoming pings go through static step functions, which update the status
 * record under m_mutex and return a ping_action that is carried out once the lock is released.
 * Re-arming or shutdown raises the timer generation, so an older wait that still fires is ignored.
 */
#include "TDEngine/backup/proxy_demux.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/crypto.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/protocol.hpp"
#include "comm/upnp_port_mapping.hpp"

namespace Logic {

namespace proxy_demux {

constexpr const char* prefix = "ProxyDemux: ";

}  // namespace proxy_demux

// The result refers either into `v` or to a static null, so it must not outlive `v`. Because null
// is no object, lookups can be nested: a missing outer key simply yields null again.
const json::value& ProxyDemux::member(const json::value& v, std::string_view key) {
  static const json::value none;
  if (!v.is_object()) return none;
  const auto& o = v.get_object();
  auto at = o.find(key);
  return at == o.end() ? none : at->second;
}

std::string ProxyDemux::random_token() {
  return std::string(json::value(comm::random_bytes(6)).as_string().view());
}

std::shared_ptr<ProxyDemux> ProxyDemux::make(std::shared_ptr<ProxySessionManager> sessions,
                                             std::shared_ptr<ProxyDemuxStatus> status,
                                             std::shared_ptr<DirectConnectParameters> endpoints,
                                             ProxyDemuxOptions options) {
  // The record is what makes this a relay demux; a null one would silently produce a direct demux
  // that never registers.
  TD_ASSERT(status);
  // Managed: the proxy manager learns through a managed_weak_ptr when the conversation has gone.
  return boostx::make_managed<ProxyDemux>(std::move(sessions), std::move(status),
                                          std::move(endpoints), std::move(options), private_tag{});
}

std::shared_ptr<ProxyDemux> ProxyDemux::make_direct(std::shared_ptr<ProxySessionManager> sessions,
                                                    ProxyDemuxOptions options) {
  return std::make_shared<ProxyDemux>(std::move(sessions), nullptr, nullptr, std::move(options),
                                      private_tag{});
}

std::function<std::shared_ptr<comm::message_processor>(const std::shared_ptr<comm::connection>&,
                                                       int)>
ProxyDemux::processor_factory(std::shared_ptr<ProxySessionManager> sessions,
                              ProxyDemuxOptions options) {
  return [sessions = std::move(sessions), options = std::move(options)](
             const std::shared_ptr<comm::connection>&,
             int) -> std::shared_ptr<comm::message_processor> {
    // The captures are copied for each accepted connection, so every demux made here shares one
    // session manager but draws its own salt.
    return make_direct(sessions, options);
  };
}

ProxyDemux::ProxyDemux(std::shared_ptr<ProxySessionManager> sessions,
                       std::shared_ptr<ProxyDemuxStatus> status,
                       std::shared_ptr<DirectConnectParameters> endpoints,
                       ProxyDemuxOptions options, private_tag)
    : m_session_manager(std::move(sessions)),
      m_salt(random_token()),
      m_status(std::move(status)),
      m_endpoints(std::move(endpoints)),
      m_options(std::move(options)) {}

ProxyDemux::~ProxyDemux() { TD_LOG(applog::DEBUG) << proxy_demux::prefix << "destructed"; }

// Hands out a shared copy, so the caller can use the monitor after the lock is gone even if the
// connection shuts down meanwhile. Null until registration succeeds.
std::shared_ptr<PeerMonitor> ProxyDemux::get_monitor() const {
  std::lock_guard lock(m_monitor_mutex);
  return m_monitor;
}

bool ProxyDemux::registered() const {
  std::lock_guard lock(m_mutex);
  return m_status && m_status->registered;
}

ProxyDemuxStatus ProxyDemux::status() const {
  std::lock_guard lock(m_mutex);
  return m_status ? *m_status : ProxyDemuxStatus{};
}

void ProxyDemux::close() {
  if (auto p = try_protocol()) p->close();
}

void ProxyDemux::connected() {
  const std::shared_ptr<comm::protocol> p = try_protocol();
  if (!p) return;
  if (auto c = p->try_connection()) {
    c->set_keep_alive(true);
    // An accepted connection has already read the client's first bytes, which chose whether it
    // is deflated: only the relay connection, our own client side, can still start it.
    if (m_status && !c->transport_compressed() && !c->is_compressed()) c->start_compression();
  }
  // A direct demux is finished here; everything below, and so the whole ping cycle, needs the
  // status record.
  if (!m_status) return;
  json::value args = p->get_parameters();
  if (!args.is_object()) args = json::value::make_object();
  args["idString"] = comm::engine_id_string();
  {
    // The block destroys the configuration and the database handle before the register call goes
    // out.
    const auto db = Data::UserDB::get();
    Data::User::Config config(*db);
    const json::value enabled = config.get(config_keys::k_enabled);
    if (enabled.is_boolean() && enabled.get_boolean()) {
      // "priority" is sent only when the enabled setting is a boolean true; otherwise the key is
      // left out of the request.
      args["priority"] = config.get(config_keys::k_update_date);
    }
  }
  std::weak_ptr<ProxyDemux> weak = std::static_pointer_cast<ProxyDemux>(shared_from_this());
  comm::state::call("register", args, applog::INFO, [weak](const json::value& reply) {
    auto self = weak.lock();
    if (!self) {
      TD_LOG(applog::DEBUG) << proxy_demux::prefix << "object gone";
      return;
    }
    self->register_handler(reply);
  });
}

// Ends in one of two ways: an error code, a redirect or rejected parameters close the connection
// with `registered` still unset, while success marks the record as working and starts the monitor
// and the ping cycle. It runs on a relay demux only, so m_status is not null.
void ProxyDemux::register_handler(const json::value& reply) {
  const json::value& code = member(reply, "code");
  // A reply without a code reads as -1 and is therefore handled as a failure.
  if (code.get_integer_or(-1) != 0) {
    TD_LOG(applog::ERROR) << proxy_demux::prefix << "register failed (" << code << ") "
                          << member(reply, "error");
    return close();
  }
  const json::value& data = member(reply, "data");
  if (data.is_object() && data.count("redirect")) {
    {
      // The redirect is recorded before close(), because the proxy manager reads the outcome from
      // the record when the connection ends.
      std::lock_guard lock(m_mutex);
      m_status->status = retry_status::redirected;
      m_status->data = data["redirect"];
    }
    return close();
  }
  try {
    if (auto p = try_protocol()) p->set_parameters(data);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << proxy_demux::prefix << "register failed (parameters) " << e.what();
    return close();
  }
  {
    std::lock_guard lock(m_mutex);
    m_status->status = retry_status::working;
    m_status->registered = true;
    const json::value& address = member(member(data, "endpoint"), "address");
    m_external_address = address.is_string() ? std::string(address.get_string().view()) : "";
    if (m_endpoints && m_endpoints->direct_port != 0 && !m_external_address.empty()) {
      boost::system::error_code error;
      // The error_code overload reports a malformed address without throwing; registration then
      // carries on without a port mapping.
      const auto parsed = boost::asio::ip::make_address(m_external_address, error);
      if (error) {
        TD_LOG(applog::WARNING) << "invalid external address: " << m_external_address << " ("
                                << error.message() << ")";
      } else {
        // A router that refuses the mapping must not undo the registration, so the exception stops
        // here. The mapping object is kept in a member and is held as long as the demux.
        try {
          m_port_mapping = m_options.map_port
                               ? m_options.map_port(parsed, m_endpoints->direct_port)
                               : comm::upnp_internal::map_port(parsed, m_endpoints->direct_port);
        } catch (const std::exception& e) {
          TD_LOG(applog::WARNING) << "port mapping failed: " << e.what();
        }
      }
    }
  }
  start_monitor();
  Notifier::set_status("RemoteStatus", 2);
  std::uint32_t minutes = 0;
  {
    std::lock_guard lock(m_mutex);
    // One timer chain per demux: registering a second time would start a competing one.
    TD_ASSERT(!m_timer);
    m_timer = true;
    minutes = m_status->ping_minutes;
    // The first wait is the bare interval, without the 5 seconds timer_step() adds. With 2 minutes
    // it fires after 120 seconds; if the line was idle for all of them, the step re-arms for the
    // remaining 5.
    arm_timer(std::chrono::minutes(minutes));
  }
  // Sent from a copy of the interval after unlocking, since the reply handler takes m_mutex
  // itself.
  request_ping(minutes);
}

void ProxyDemux::start_monitor() {
  PeerMonitorOptions options;
  if (m_options.monitor_hooks) {
    m_options.monitor_hooks(options);
  } else {
    RegManager::install_peer_monitor_hooks(options);
  }
  // Set after the hooks ran, so the connection's strand replaces any schedule they installed; if
  // the protocol is already gone, theirs stays.
  if (auto p = try_protocol()) options.schedule = PeerMonitorOptions::on_strand(p->strand());
  auto monitor = PeerMonitor::create(std::static_pointer_cast<ProxyDemux>(shared_from_this()),
                                     *Data::UserDB::get(), std::move(options));
  {
    std::lock_guard lock(m_monitor_mutex);
    // Published before start(), so that peer events arriving once it runs already find the
    // monitor.
    m_monitor = monitor;
  }
  monitor->start();
}

// An error reply or a failed send is only logged and leaves the record alone. If a soft failure is
// pending, ping_failed then stays set and the next timer firing closes the connection.
void ProxyDemux::request_ping(std::uint32_t minutes) {
  json::value args = json::value::make_object();
  args["interval"] = static_cast<std::int64_t>(minutes);
  std::weak_ptr<ProxyDemux> weak = std::static_pointer_cast<ProxyDemux>(shared_from_this());
  try {
    comm::state::call("request_ping", args, applog::DEBUG, [weak](const json::value& reply) {
      const json::value& code = member(reply, "code");
      if (code.get_integer_or(-1) != 0) {
        TD_LOG(applog::ERROR) << proxy_demux::prefix << "request ping failed (" << code << ") "
                              << member(reply, "error");
        return;
      }
      auto self = weak.lock();
      if (!self) {
        TD_LOG(applog::DEBUG) << "request_ping: object gone";
        return;
      }
      std::lock_guard lock(self->m_mutex);
      ping_answered(*self->m_status);
    });
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << proxy_demux::prefix << "request_ping not sent: " << e.what();
  }
}

void ProxyDemux::arm_timer(std::chrono::seconds delay) {
  // Earlier waits are not cancelled but outdated: if wait 1 is still pending when wait 2 is armed,
  // its firing carries 1, no longer matches and does nothing.
  const std::uint64_t generation = ++m_timer_generation;
  std::weak_ptr<ProxyDemux> weak = std::static_pointer_cast<ProxyDemux>(shared_from_this());
  auto fire = [weak, generation] {
    auto self = weak.lock();
    if (!self) {
      TD_LOG(applog::DEBUG) << "timer: object gone";
      return;
    }
    self->on_timer(generation);
  };
  after(delay, std::move(fire));
}

void ProxyDemux::after(std::chrono::seconds delay, std::function<void()> fire) {
  if (m_options.schedule) return m_options.schedule(delay, std::move(fire));
  const auto p = try_protocol();
  // With the protocol gone there is no strand to wait on, and `fire` is dropped without being
  // called.
  if (!p) return;
  // The strand keeps its pool's context alive as long as the timer waits.
  const std::shared_ptr<comm::service_pool::strand> strand = p->strand();
  // The handler captures the timer itself, which keeps it alive until the wait completes; a local
  // timer would be destroyed on return and cancel the wait.
  auto timer = std::make_shared<boost::asio::steady_timer>(strand->context(), delay);
  timer->async_wait(boost::asio::bind_executor(
      *strand, [timer, strand, fire = std::move(fire)](const boost::system::error_code& error) {
        if (error) {
          TD_LOG(applog::DEBUG) << "timer: " << error.message();
          return;
        }
        fire();
      }));
}

void ProxyDemux::on_timer(std::uint64_t generation) {
  const std::shared_ptr<comm::protocol> p = try_protocol();
  if (!p) return;
  const std::shared_ptr<comm::connection> c = p->try_connection();
  if (!c) return;
  const unsigned idle = m_options.idle_seconds ? m_options.idle_seconds(*c) : c->idle_seconds();
  ping_action action;
  {
    std::lock_guard lock(m_mutex);
    // Checked under the lock and before timer_step(), so a firing that outlived its connection or
    // was superseded cannot count as a ping failure.
    if (generation != m_timer_generation) {
      TD_LOG(applog::DEBUG) << "timer: cancelled";
      return;
    }
    action = timer_step(*m_status, idle);
    if (action.rearm) arm_timer(*action.rearm);
  }
  apply(action);
}

void ProxyDemux::apply(const ping_action& action) {
  if (action.request) request_ping(*action.request);
  if (action.close) close();
}

// Worked example for 2 minutes: the limit is 2 x 60 + 5 = 125 seconds. Idle for 40, it waits
// another 85; idle for 125 or more, it is a soft failure.
ProxyDemux::ping_action ProxyDemux::timer_step(ProxyDemuxStatus& status, unsigned idle) {
  ping_action action;
  const std::int64_t limit = std::int64_t{status.ping_minutes} * 60 + 5;
  // Decided before `idle` is looked at: once a soft failure is pending, only an accepted
  // "request_ping" clears the flag and avoids the close.
  if (status.ping_failed) {
    TD_LOG(applog::WARNING) << proxy_demux::prefix << "ping failure (hard)";
    action.close = true;
  } else if (idle < limit) {
    action.rearm = std::chrono::seconds(limit - idle);
  } else {
    TD_LOG(applog::WARNING) << proxy_demux::prefix << "ping failure (soft)";
    // Taking the maximum first keeps the result at 2 or more and prevents unsigned wrap-around: 7
    // becomes 6, 2 stays 2, and 0 becomes 2.
    status.ping_minutes = std::max(status.ping_minutes, min_ping_minutes + 1) - 1;
    status.ping_failed = true;
    action.request = status.ping_minutes;
    action.rearm = soft_failure_grace;
  }
  return action;
}

ProxyDemux::ping_action ProxyDemux::ping_step(ProxyDemuxStatus& status, const json::value& value) {
  TD_LOG(applog::DEBUG) << proxy_demux::prefix << "ping received (" << value << ")";
  ping_action action;
  // Once the interval is frozen, a ping changes nothing and asks for nothing; it counts only as
  // traffic that resets the idle time.
  if (!status.ping_learning) return action;
  ++status.ping_minutes;
  // Going from 19 to 20 ends the learning, yet the request for 20 is still sent below.
  if (status.ping_minutes >= max_ping_minutes) {
    status.ping_minutes = max_ping_minutes;
    status.ping_learning = false;
    TD_LOG(applog::INFO) << proxy_demux::prefix << "maintaining ping at " << max_ping_minutes
                         << " minutes";
  }
  action.request = status.ping_minutes;
  return action;
}

void ProxyDemux::ping_answered(ProxyDemuxStatus& status) {
  // Ordinary acknowledgements change nothing, so learning goes on. After a soft failure from 7 to
  // 6, the acknowledgement freezes 6; a later soft failure can still lower it to 5, as
  // timer_step() does not look at ping_learning.
  if (!status.ping_failed) return;
  TD_LOG(applog::INFO) << proxy_demux::prefix << "maintaining ping at " << status.ping_minutes
                       << " minutes";
  status.ping_learning = false;
  status.ping_failed = false;
}

void ProxyDemux::notification(const std::string& name, const json::value& value) {
  if (name == "ping") {
    if (!m_status) {
      TD_LOG(applog::WARNING) << proxy_demux::prefix << "unexpected ping (" << value << ")";
      return;
    }
    ping_action action;
    {
      std::lock_guard lock(m_mutex);
      action = ping_step(*m_status, value);
    }
    // Applied outside the block above, because request_ping() must not run with m_mutex held.
    return apply(action);
  }
  if (name == "logout") return logout(value);
  if (name == "peer_message" || name == "peer_connect" || name == "peer_disconnect") {
    // Before registration (and on a direct demux) there is no monitor: the event is dropped.
    if (auto monitor = get_monitor()) PeerMonitor::notification(monitor, name, value);
  }
}

// Takes the records and the monitor out under the lock and notifies them after releasing it, so
// their handlers may call back into the demux without deadlock. The local map keeps the states
// alive until all have been told.
void ProxyDemux::connection_shutdown() {
  TD_LOG(applog::TRACE) << "ProxyDemux::connection_shutdown()";
  std::shared_ptr<PeerMonitor> monitor;
  std::map<json::value, connection_record> records;
  {
    std::lock_guard lock(m_mutex);
    ++m_timer_generation;  // a pending ping wait finds itself stale
    records.swap(m_connections);
    monitor = get_monitor();
  }
  for (auto& [id, record] : records) record.state->connection_shutdown();
  if (monitor) monitor->connection_shutdown();
  TD_LOG(applog::TRACE) << "ProxyDemux::connection_shutdown() done";
}

// The reply is ignored and a failed send is logged instead of thrown, so the monitor never learns
// whether the call went out.
void ProxyDemux::call(const std::string& method, const json::value& args) {
  try {
    comm::state::call(method, args, applog::INFO, [](const json::value&) {});
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << proxy_demux::prefix << method << " not sent: " << e.what();
  }
}

}  // namespace Logic
