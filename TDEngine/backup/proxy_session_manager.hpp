// Logic::ProxySessionManager: the peer states that the relay side serves, one per remote peer
// engine, keyed by that engine's id, and the idle table that retires the ones nobody used for a
// day.  It owns no timer: every lookup and every relayed call runs the expiry pass, whose
// retired states go back to the caller, which tears their remote sessions down.
//
// The idle table also holds states the table does not own (remote user interfaces, whose
// states the relay side keeps): `touch` refreshes them like any other, and the pass drops their
// entries once they are a day old.
//
// Thread-safety: one mutex over both tables.  The relay side calls in with its own mutex held
// (lock order: relay side first, then this); expired states are returned, never destroyed here,
// so destroying them can take connection locks but never this mutex.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "comm/state.hpp"

namespace Logic {

class ProxySessionManager {
 public:
  using clock = std::chrono::system_clock;
  using state_ptr = std::shared_ptr<comm::state>;
  // Ordered by ownership identity.
  using expired_set = std::set<state_ptr, std::owner_less<>>;

  // A state unused this long (or longer) is retired by the next pass.
  static constexpr std::chrono::hours max_idle{24};

  // `now`: UTC now; empty: the system clock.
  explicit ProxySessionManager(std::function<clock::time_point()> now = {});
  ProxySessionManager(const ProxySessionManager&) = delete;
  ProxySessionManager& operator=(const ProxySessionManager&) = delete;

  // The state of peer engine `id`, made by `make` when there is none (a failure of `make`
  // propagates and changes nothing), and the states the pass retired.
  std::pair<state_ptr, expired_set> get_session(const std::string& id,
                                                const std::function<state_ptr()>& make);
  // Counts one use of `state`; returns the states the pass retired.
  expired_set touch(const state_ptr& state);

  // Entries of the session table and of the idle table (for tests and the log).
  std::size_t session_count() const;
  std::size_t idle_count() const;

 private:
  struct session_entry {
    std::string id;
    state_ptr state;
  };
  struct by_id {};
  struct by_state {};
  using session_table = boost::multi_index_container<
      session_entry,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<by_id>,
              boost::multi_index::member<session_entry, std::string, &session_entry::id>>,
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<by_state>,
              boost::multi_index::member<session_entry, state_ptr, &session_entry::state>,
              std::owner_less<>>>>;

  struct idle_entry {
    std::chrono::sys_seconds time;
    std::weak_ptr<comm::state> session;
  };
  struct by_session {};
  struct by_time {};
  using idle_table = boost::multi_index_container<
      idle_entry,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<by_session>,
              boost::multi_index::member<idle_entry, std::weak_ptr<comm::state>,
                                         &idle_entry::session>,
              std::owner_less<>>,
          boost::multi_index::ordered_non_unique<
              boost::multi_index::tag<by_time>,
              boost::multi_index::member<idle_entry, std::chrono::sys_seconds,
                                         &idle_entry::time>>>>;

  // The expiry pass with `current` counted as used now; `lock` owns mutex_ and is released
  // before the return.
  expired_set expire(std::unique_lock<std::mutex>& lock, const state_ptr& current);

  std::function<clock::time_point()> now_;
  session_table sessions_;
  idle_table last_use_;
  mutable std::mutex mutex_;
};

}  // namespace Logic
