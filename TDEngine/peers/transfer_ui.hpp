// The remote UI relay of the option `remote-ui` (user:password): the local UI works on a remote
// engine reached through the relay server.
//
// Logic::TransferUIManager keeps one logged-in TransferUIConnection to the relay at a time on
// its "TRANSFER" pool (TLS verified under the service CA, host name included; `proxy` does not
// apply) and reconnects when it ends: a redirect is followed after a second, anything else is
// retried after an hour with a failure weight that doubles, and on reaching 2048 the endpoint
// returns to the default one.  Logic::TransferUI serves one accepted local UI connection: it
// forwards every call over the live relay connection and receives the remote engine's
// notifications through it.  A local conversation stays bound to the relay connection it was
// made with: once that is gone its calls fail with "proxy connection terminated", also after a
// new relay connection is up.
//
// Thread-safety: the manager's members may be called from any thread; one mutex guards the
// endpoint, the back-off, the context and the connection.  The reconnection decision only posts
// from the connection's destruction, so a connection ending inside connect cannot deadlock.
// A local conversation's calls block their UI connection's thread until the remote answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/base/reconnect_backoff.hpp"
#include "TDEngine/peers/transfer_ui_connection.hpp"
#include "TDEngine/ui_core/ui_server.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/service_pool.hpp"
#include "comm/state.hpp"
#include "comm/tls_connection.hpp"
#include "json/value.hpp"

namespace Logic {

struct TransferUIManagerSettings {
  // Arms `job` to run once after `delay`; the result cancels it.  Empty: a steady timer on the
  // manager's pool.
  using schedule_type =
      std::function<std::function<void()>(std::chrono::seconds delay, std::function<void()> job)>;

  Endpoint default_endpoint;  // empty host: the relay service's default host, port "443"
  // The CA the relay must chain to, as PEM; empty: the service CA (service_ca_pem()).
  std::string service_ca_pem;
  // A client certificate to present (tests); none by default.
  std::function<void(comm::tls_context&)> configure_context;
  std::chrono::seconds first_delay{1};
  std::chrono::seconds retry_delay{3600};
  std::chrono::seconds redirect_delay{1};
  unsigned threads = 2;
  schedule_type schedule;
};

class TransferUIManager final : public RelayManager,
                                public std::enable_shared_from_this<TransferUIManager> {
  struct passkey {};

 public:
  struct deleter {
    void operator()(TransferUIManager* manager) const { delete manager; }
  };

  static std::shared_ptr<TransferUIManager> create(json::value user, json::value password,
                                                   TransferUIManagerSettings settings = {});
  TransferUIManager(passkey, json::value user, json::value password,
                    TransferUIManagerSettings settings);
  TransferUIManager(const TransferUIManager&) = delete;
  TransferUIManager& operator=(const TransferUIManager&) = delete;

  // The first connection attempt follows after `first_delay`.
  void start() override;
  // Shuts the manager down for good: no more attempts, the live connection closed.
  void stop() override;
  // The live relay connection; comm::connection_failure "proxy connection not available" when
  // there is none.
  std::shared_ptr<TransferUIConnection> get_proxy_connection();
  // A TransferUI on the live relay connection (throws as get_proxy_connection).
  std::shared_ptr<comm::message_processor> make_conversation(
      const std::shared_ptr<comm::connection>& connection) override;

  Endpoint endpoint();
  unsigned backoff();

 private:
  using disconnect_callback = std::function<void()>;
  friend struct deleter;
  ~TransferUIManager() override = default;

  void schedule(std::chrono::seconds delay);
  void timer_handler();
  std::shared_ptr<TransferUIConnection> connect(const std::unique_lock<std::mutex>& lock);
  void decide(const std::shared_ptr<TransferUIConnectionStatus>& status);

  const TransferUIManagerSettings settings_;
  const json::value user_;
  const json::value password_;
  comm::service_pool pool_;
  std::mutex mutex_;
  std::shared_ptr<comm::tls_context> ssl_context_;
  ServiceRetry retry_;
  std::function<void()> timer_cancel_;
  std::weak_ptr<comm::connection> tls_;
  boostx::managed_weak_ptr<TransferUIConnection, disconnect_callback> connection_;
};

// One local UI conversation served by the remote engine.
class TransferUI final : public comm::state {
  struct passkey {};

 public:
  static std::shared_ptr<TransferUI> create(const std::shared_ptr<TransferUIConnection>& relay);
  TransferUI(passkey, const std::shared_ptr<TransferUIConnection>& relay);

  void connected() override;
  void connection_shutdown() override;
  json::value_puller dispatch_call(const std::string& method, const json::value& args,
                                   const status_function& status) override;
  handler find_method(const std::string& /*method*/) override { return {}; }

 private:
  std::shared_ptr<TransferUIConnection> live_relay() const;

  const std::weak_ptr<TransferUIConnection> relay_;
};

}  // namespace Logic
