/*
 * Keeps a connection to the relay server going and lets local UI conversations run over it. A
 * timer leads to connect, and when the relay connection is destroyed its callback posts decide,
 * which arms the next timer; this cycle goes on until stop. The manager holds the relay only
 * weakly, so the network side and current users determine how long it lives. A TransferUI
 * registers with its relay on connecting, forwards its calls there and deregisters on shutdown.
 */
#include "TDEngine/peers/transfer_ui.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <optional>
#include <utility>

#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/protocol.hpp"
#include "json/base64.hpp"

namespace Logic {

namespace transfer_ui {

constexpr const char* k_log = "TransferUIManager: ";

Endpoint default_endpoint(const TransferUIManagerSettings& settings) {
  if (!settings.default_endpoint.host.empty()) return settings.default_endpoint;
  return default_relay_endpoint();
}

}  // namespace transfer_ui

std::shared_ptr<TransferUIManager> TransferUIManager::create(json::value user, json::value password,
                                                             TransferUIManagerSettings settings) {
  // The destructor is private and only the deleter is a friend, so the pointer is built with that
  // deleter and not through make_shared.
  return std::shared_ptr<TransferUIManager>(
      new TransferUIManager(passkey{}, std::move(user), std::move(password), std::move(settings)),
      deleter{});
}

TransferUIManager::TransferUIManager(passkey, json::value user, json::value password,
                                     TransferUIManagerSettings settings)
    : settings_(std::move(settings)),
      user_(std::move(user)),
      password_(std::move(password)),
      pool_(settings_.threads, "TRANSFER"),
      retry_(ServiceRetry::variant::hourly, transfer_ui::default_endpoint(settings_), std::nullopt,
             settings_.retry_delay, settings_.redirect_delay) {
  // The relay is verified whatever the options say: the password goes to it.
  ssl_context_ = make_service_tls_context(settings_.service_ca_pem);
  if (settings_.configure_context) settings_.configure_context(*ssl_context_);
}

void TransferUIManager::start() {
  std::lock_guard lock(mutex_);
  schedule(settings_.first_delay);
}

// Both callers, start and decide, hold mutex_ here, which protects timer_cancel_. The job keeps
// only a weak pointer, so a waiting timer does not keep the manager alive, and it does nothing if
// the manager has gone by then.
void TransferUIManager::schedule(std::chrono::seconds delay) {
  std::weak_ptr<TransferUIManager> weak = weak_from_this();
  auto job = [weak] {
    if (auto self = weak.lock()) self->timer_handler();
  };
  if (settings_.schedule) {
    timer_cancel_ = settings_.schedule(delay, std::move(job));
    return;
  }
  auto timer = pool_.make_object<boost::asio::steady_timer>();
  timer->expires_after(delay);
  // The handler's copy of the pointer keeps the timer alive until the wait ends. Cancelling
  // completes the wait with an error, so the job is not run.
  timer->async_wait([timer, job](const boost::system::error_code& error) {
    if (error) {
      ServiceRetry::log_wait_error(transfer_ui::k_log, error);
      return;
    }
    job();
  });
  timer_cancel_ = [weak_timer = std::weak_ptr<boost::asio::steady_timer>(timer)] {
    if (auto t = weak_timer.lock()) t->cancel();
  };
}

void TransferUIManager::timer_handler() {
  std::unique_lock lock(mutex_);
  if (connection_.lock()) return;
  if (!connect(lock)) TD_LOG(applog::WARNING) << transfer_ui::k_log << "not active";
}

// The unused lock argument makes callers show that they hold mutex_. The result is null when a
// relay connection is still alive or when stop has already dropped the TLS context.
std::shared_ptr<TransferUIConnection> TransferUIManager::connect(
    const std::unique_lock<std::mutex>& /*lock*/) {
  if (connection_.lock() || !ssl_context_) return nullptr;
  const Endpoint& endpoint = retry_.endpoint();
  TD_LOG(applog::INFO) << transfer_ui::k_log << "connecting to server " << endpoint.host << ":"
                       << endpoint.port;
  auto status = std::make_shared<TransferUIConnectionStatus>();
  auto relay = TransferUIConnection::create(status, user_, password_);
  auto tls = comm::ssl_connection::create(pool_, ssl_context_);
  // Runs inside the relay's deleter: it only posts the decision.  The pool's io_context is
  // held, so a post after the stop is dropped with it rather than failing.
  connection_.reset(relay, [weak = weak_from_this(), status, io = pool_.get_io_service_ptr()] {
    boost::asio::post(*io, [weak, status] {
      if (auto self = weak.lock()) self->decide(status);
    });
  });
  tls_ = tls;
  try {
    connect_service(*tls, comm::protocol::JSON, relay, endpoint.host, endpoint.port);
  } catch (const std::exception& e) {
    // The failure needs no retry code here: once the last owner lets go of the relay, the callback
    // above posts decide, which arms the next attempt.
    TD_LOG(applog::WARNING) << transfer_ui::k_log << "connect failed: " << e.what();
  }
  return relay;
}

void TransferUIManager::decide(const std::shared_ptr<TransferUIConnectionStatus>& status) {
  std::lock_guard lock(mutex_);
  // The first argument tells whether another relay connection is already alive, the second whether
  // stop has dropped the context.
  if (!ServiceRetry::may_retry(static_cast<bool>(connection_.lock()), !ssl_context_)) return;
  const std::chrono::seconds delay = retry_.conversation_ended(status->code(), status->redirect());
  schedule(delay);
}

std::shared_ptr<TransferUIConnection> TransferUIManager::get_proxy_connection() {
  std::lock_guard lock(mutex_);
  // The caller receives a strong pointer, so the relay object stays alive for as long as the
  // caller keeps it.
  if (auto relay = connection_.lock()) return relay;
  throw comm::connection_failure("proxy connection not available");
}

std::shared_ptr<comm::message_processor> TransferUIManager::make_conversation(
    const std::shared_ptr<comm::connection>& /*connection*/) {
  return TransferUI::create(get_proxy_connection());
}

Endpoint TransferUIManager::endpoint() {
  std::lock_guard lock(mutex_);
  return retry_.endpoint();
}

unsigned TransferUIManager::backoff() {
  std::lock_guard lock(mutex_);
  return retry_.backoff();
}

// The order matters. Pending work is released and the timer cancelled before the live connection
// is stopped and the pool interrupted. Resetting the context marks the manager as stopped, which
// connect and decide both test.
void TransferUIManager::stop() {
  std::unique_lock lock(mutex_);
  TD_LOG(applog::DEBUG) << "TransferUIManager::stop()";
  pool_.release_work();
  if (timer_cancel_) timer_cancel_();
  if (connection_.lock()) {
    if (auto tls = tls_.lock()) tls->stop();
  }
  pool_.interrupt();
  ssl_context_.reset();
  TD_LOG(applog::DEBUG) << "TransferUIManager::stop() join";
  // Pool threads may be waiting for mutex_ in timer_handler or decide, so joining them with the
  // lock held would deadlock.
  lock.unlock();
  pool_.join();
}

std::shared_ptr<TransferUI> TransferUI::create(const std::shared_ptr<TransferUIConnection>& relay) {
  // A relay object can outlive its protocol, so both are tested before a conversation is bound to
  // it.
  if (!relay || !relay->try_protocol())
    throw comm::connection_failure("proxy connection not available");
  return std::make_shared<TransferUI>(passkey{}, relay);
}

TransferUI::TransferUI(passkey, const std::shared_ptr<TransferUIConnection>& relay)
    : relay_(relay) {}

std::shared_ptr<TransferUIConnection> TransferUI::live_relay() const {
  auto relay = relay_.lock();
  if (!relay) throw comm::connection_failure("proxy connection terminated");
  return relay;
}

void TransferUI::connected() {
  const auto relay = live_relay();
  // The local UI is served under the limits the relay negotiated.
  const std::shared_ptr<comm::protocol> remote = relay->protocol();
  json::value parameters = json::value::make_object();
  parameters["protocolVersion"] = json::value(std::int64_t{remote->protocol_version()});
  parameters["maxMessageType"] = json::value(std::int64_t{remote->max_message_type()});
  parameters["maxMessageSize"] = json::value(std::int64_t{remote->max_message_size()});
  parameters["amf3_optimize_decode"] = json::value(remote->amf3_optimize_decode());
  parameters["amf3_stream_extension"] = json::value(remote->amf3_stream_extension());
  protocol()->set_parameters(parameters);
  // Registration comes last, so the relay passes on notifications only after the local protocol
  // has its limits.
  relay->add_ui(shared_from_this());
}

void TransferUI::connection_shutdown() {
  if (auto relay = relay_.lock()) relay->remove_ui(weak_from_this());
}

json::value_puller TransferUI::dispatch_call(const std::string& method, const json::value& args,
                                             const status_function& /*status*/) {
  json::value reply = live_relay()->call_and_wait(method, args, applog::INFO, std::nullopt);
  // The JSON link carries binaries as base64 text; an HTTP answer needs the bytes.
  if (args.is_object() && args.count("HTTP-Headers") && reply.is_object() &&
      reply.count("Content") && reply.count("Content-Type")) {
    try {
      reply["Content"] = json::value(reply["Content"].as_binary());
    } catch (const json::invalid_base64& e) {
      // JSON exceptions are turned into comm::data_error, so bad content is reported as a
      // communication error that names the member at fault.
      throw comm::data_error(std::string("Content: ") + e.what());
    } catch (const json::bad_get& e) {
      throw comm::data_error(std::string("Content: ") + e.what());
    }
  }
  return json::value_puller(std::move(reply));
}

}  // namespace Logic
