/*
 * Keeps each peer's state alive in sessions_ under its id, and notes the last use of states in
 * last_use_ through weak references. Both get_session and touch take the mutex and finish in
 * expire, which stamps the current state, retires idle ones from the oldest on, and unlocks before
 * returning them.
 */
#include "TDEngine/backup/proxy_session_manager.hpp"

#include <cstdio>

#include "applog/logger.hpp"

namespace Logic {

namespace proxy_session_manager {

// "H:MM:SS"; hours are not wrapped at a day.
std::string age_text(std::chrono::seconds age) {
  // For example, 90061 seconds gives "25:01:01".
  const long long total = age.count();
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                total % 60);
  return text;
}

}  // namespace proxy_session_manager

ProxySessionManager::ProxySessionManager(std::function<clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return clock::now(); }) {}

std::pair<ProxySessionManager::state_ptr, ProxySessionManager::expired_set>
ProxySessionManager::get_session(const std::string& id, const std::function<state_ptr()>& make) {
  std::unique_lock lock(mutex_);
  auto& ids = sessions_.get<by_id>();
  auto found = ids.find(id);
  state_ptr state;
  if (found != ids.end()) {
    state = found->state;
  } else {
    // `make` runs with the mutex held, so it must not call back into this object.
    state = make();
    ids.insert(session_entry{id, state});
  }
  expired_set expired = expire(lock, state);
  return {std::move(state), std::move(expired)};
}

ProxySessionManager::expired_set ProxySessionManager::touch(const state_ptr& state) {
  std::unique_lock lock(mutex_);
  return expire(lock, state);
}

std::size_t ProxySessionManager::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t ProxySessionManager::idle_count() const {
  std::lock_guard lock(mutex_);
  return last_use_.size();
}

ProxySessionManager::expired_set ProxySessionManager::expire(std::unique_lock<std::mutex>& lock,
                                                             const state_ptr& current) {
  const auto now = std::chrono::floor<std::chrono::seconds>(now_());
  auto& sessions = last_use_.get<by_session>();
  if (auto at = sessions.find(current); at != sessions.end()) {
    // Changing the time through modify keeps the by_time order correct.
    sessions.modify(at, [&](idle_entry& e) { e.time = now; });
  } else {
    sessions.insert(idle_entry{now, current});
  }

  expired_set expired;
  auto& times = last_use_.get<by_time>();
  auto& states = sessions_.get<by_state>();
  while (!times.empty()) {
    const auto oldest = times.begin();
    const std::chrono::seconds age = now - oldest->time;
    // Entries are sorted by time, so the first one younger than the limit ends the pass.
    if (age < max_idle) break;
    auto entry = states.end();
    // `held` ends with this statement, so its extra reference is gone before use_count() is
    // compared with 1.
    if (const state_ptr held = oldest->session.lock()) entry = states.find(held);
    if (entry == states.end()) {
      TD_LOG(applog::DEBUG) << "session exists but is not in state map";
      times.erase(oldest);
      continue;
    }
    if (entry->state.use_count() != 1) {
      TD_LOG(applog::WARNING) << "not expiring session of age "
                              << proxy_session_manager::age_text(age) << " (not unique)";
      // Continuing would pick this same oldest entry again and loop forever.
      break;
    }
    TD_LOG(applog::INFO) << "expire session of age " << proxy_session_manager::age_text(age);
    // Copied before the erase, so the state is not destroyed under the mutex.
    expired.insert(entry->state);
    states.erase(entry);
    times.erase(oldest);
  }
  lock.unlock();
  return expired;
}

}  // namespace Logic
