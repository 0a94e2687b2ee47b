// The reconnect rule of the engine's long-lived conversations with the maker's servers
// (registration, backup, relay, remote-UI relay): a failure weight that doubles with every
// conversation that ended without reaching its goal, and after enough failures in a row sends
// the client back to the default endpoint (one given by a redirect or an option may have gone
// away for good).
//
// ServiceRetry is the whole decision a manager takes when its conversation has gone, in two
// variants: `hourly` waits an hour after every end that is not a redirect (the weight only
// decides when to fall back; a conversation that completed its work puts the manager to sleep
// for good), `backoff` waits the weight itself in seconds.  RetryTimer is the manager's reconnect
// timer, replaceable by tests.
//
// Thread-safety: none; the owner guards both with its own lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "applog/logger.hpp"
#include "json/value.hpp"

namespace Logic {

struct Endpoint {
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;

  // Takes an option's "host[:port]", split at the last ':'; without one only the host changes.
  void set_from_option(const std::string& value) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) {
      host = value;
    } else {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
  }
};

class ReconnectBackoff {
 public:
  // The weight at which the endpoint returns to its default (the eleventh failure in a row).
  static constexpr unsigned limit = 2048;

  // A session completed its work, or the server redirected the client.
  void succeeded() { weight_ = 1; }
  // A session ended without completing its work; true when the endpoint is to return to its
  // default (the weight has reached the limit, where it stays).
  bool failed() {
    weight_ = weight_ >= limit / 2 ? limit : weight_ * 2;
    return weight_ >= limit;
  }
  unsigned weight() const { return weight_; }

 private:
  unsigned weight_ = 1;
};

// How far a service conversation got, as its status record tells the manager.
namespace retry_status {
inline constexpr std::int32_t redirected = 1;
inline constexpr std::int32_t working = 3;   // authenticated or registered
inline constexpr std::int32_t complete = 4;  // its work is done
}  // namespace retry_status

class ServiceRetry {
 public:
  enum class variant { hourly, backoff };
  static constexpr std::size_t longest_host = 253;

  ServiceRetry(variant v, Endpoint defaults, std::optional<Endpoint> start = std::nullopt,
               std::chrono::seconds hourly_wait = std::chrono::seconds(3600),
               std::chrono::seconds redirect_wait = std::chrono::seconds(1))
      : variant_(v),
        defaults_(std::move(defaults)),
        endpoint_(start ? std::move(*start) : defaults_),
        hourly_wait_(hourly_wait),
        redirect_wait_(redirect_wait) {}

  // The first checks of a conversation's end: false (and the reason logged) when a newer
  // conversation is alive or the manager has stopped; nothing is to be armed then.
  static bool may_retry(bool newer_alive, bool stopped) {
    if (newer_alive) {
      TD_LOG(applog::INFO) << "new connection already active";
      return false;
    }
    if (stopped) {
      TD_LOG(applog::INFO) << "manager is shutdown";
      return false;
    }
    return true;
  }

  // Applies the ended conversation's record (`status`, and `data` for a redirect) and returns
  // how long to wait before the next attempt; logs "sleeping for HH:MM:SS".
  std::chrono::seconds conversation_ended(std::int32_t status, const json::value& data) {
    std::chrono::seconds wait = hourly_wait_;
    const std::optional<Endpoint> target =
        status == retry_status::redirected ? redirect_endpoint(data) : std::nullopt;
    if (target) {
      endpoint_ = *target;
      backoff_.succeeded();
      wait = redirect_wait_;
    } else if (variant_ == variant::hourly && status == retry_status::complete) {
      work_done_ = true;
      backoff_.succeeded();
    } else if (variant_ == variant::backoff &&
               (status == retry_status::working || status == retry_status::complete)) {
      backoff_.succeeded();
    } else if (backoff_.failed()) {
      endpoint_ = defaults_;
    }
    if (variant_ == variant::backoff && !target) wait = std::chrono::seconds(backoff_.weight());
    TD_LOG(applog::INFO) << "sleeping for " << delay_text(wait);
    return wait;
  }

  // The target of a redirect: a host name of 1 to 253 bytes and an integer port in 1...65535;
  // anything else (a port given as text, for one) is no redirect.
  static std::optional<Endpoint> redirect_endpoint(const json::value& redirect) {
    if (!redirect.is_object()) return std::nullopt;
    const json::value& host = redirect["host"];
    const json::value& port = redirect["port"];
    if (!host.is_string() || !port.is_integer()) return std::nullopt;
    std::string name(host.get_string().view());
    const std::int64_t number = port.get_integer();
    if (name.empty() || name.size() > longest_host || number < 1 || number > 65535)
      return std::nullopt;
    return Endpoint{std::move(name), std::to_string(number)};
  }

  // "HH:MM:SS".
  static std::string delay_text(std::chrono::seconds delay) {
    const long long s = delay.count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
  }

  // The log line of a reconnect wait that ended with an error (a cancelled timer).
  static void log_wait_error(const char* prefix, const boost::system::error_code& error) {
    TD_LOG(applog::INFO) << prefix << error.category().name() << ":" << error.value();
  }

  const Endpoint& endpoint() const { return endpoint_; }
  void set_endpoint(Endpoint e) { endpoint_ = std::move(e); }
  const Endpoint& defaults() const { return defaults_; }
  unsigned backoff() const { return backoff_.weight(); }
  bool work_done() const { return work_done_; }

 private:
  variant variant_;
  Endpoint defaults_;
  Endpoint endpoint_;
  std::chrono::seconds hourly_wait_;
  std::chrono::seconds redirect_wait_;
  ReconnectBackoff backoff_;
  bool work_done_ = false;
};

// A manager's reconnect timer: one wait at a time; arming again replaces the wait, cancel() ends
// it with operation_aborted.
class RetryTimer {
 public:
  using handler = std::function<void(const boost::system::error_code&)>;
  virtual ~RetryTimer() = default;
  virtual void arm(std::chrono::seconds delay, handler h) = 0;
  virtual void cancel() = 0;
};

// Makes the reconnect timer of a manager on its pool's io_context.
using RetryTimerFactory = std::function<std::unique_ptr<RetryTimer>(boost::asio::io_context& io)>;

class SteadyRetryTimer final : public RetryTimer {
 public:
  explicit SteadyRetryTimer(boost::asio::io_context& io) : timer_(io) {}
  void arm(std::chrono::seconds delay, handler h) override {
    timer_.expires_after(delay);
    timer_.async_wait(std::move(h));
  }
  void cancel() override { timer_.cancel(); }

  static RetryTimerFactory factory() {
    return [](boost::asio::io_context& io) { return std::make_unique<SteadyRetryTimer>(io); };
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace Logic
