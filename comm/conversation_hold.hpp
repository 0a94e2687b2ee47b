// A caller's hold on a conversation with a server that authenticates before it works (the
// backup and the registration conversations): the shared token that keeps the conversation
// open while any caller holds it, and the caller's wait for the authentication.  Each
// conversation keeps its own state and its own outcome of a timeout or a shutdown; these are
// the steps they share, with the log lines both write after their name.
//
// Thread-safety: both run under the conversation's lock, which only the wait releases.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "applog/logger.hpp"

namespace comm {

// The token the conversation handed out (`held`), or a new one from `make()` (which records it
// in `held`); a new one stops the idle shutdown when one is armed (`idle_armed`), through
// `stop_idle()`.  Logs "<name>: creating hold token", and "<name>: cancel idle timer" (INFO)
// before the shutdown is stopped.
template <class Make, class StopIdle>
std::shared_ptr<void> take_conversation_hold(std::string_view name, const std::weak_ptr<void>& held,
                                             Make make, bool idle_armed, StopIdle stop_idle) {
  TD_LOG(applog::DEBUG) << name << ": creating hold token";
  std::shared_ptr<void> token = held.lock();
  if (token) return token;
  token = make();
  if (idle_armed) {
    TD_LOG(applog::INFO) << name << ": cancel idle timer";
    stop_idle();
  }
  return token;
}

// Unless `authenticated`, waits on `signal`, for at most `wait`, until `settled()`
// (authenticated or shutting down); false when it did not settle in time.  Logs
// "<name>: hold_connection_open() waiting for authentication" before it waits.
template <class Duration, class Settled>
bool wait_conversation_authenticated(std::string_view name, std::unique_lock<std::mutex>& lock,
                                     bool authenticated, std::condition_variable& signal,
                                     Duration wait, Settled settled) {
  if (authenticated) return true;
  TD_LOG(applog::DEBUG) << name << ": hold_connection_open() waiting for authentication";
  return signal.wait_for(lock, wait, settled);
}

}  // namespace comm
