// Logic::ActiveQuery: the live queries of one UI connection.
//
// The UI names an array method and its arguments ("queryBegin"); the store runs it once per
// distinct {"method", "args"} key, keeps the array and hands out a "qh" handle, through which the
// UI pages a window ("queryPage"), changes priority and activity ("queryState"), points the
// handle at another query ("querySwitch") and lets it go ("queryEnd").  Released results stay in
// a history of 20 keys and serve a later "queryBegin" without running the method.
//
// Keeping them current: each evaluation records, through a table snoop, the tables the method
// read; a commit listener on those databases posts each commit's modified tables to the
// connection's executor, which marks the records that read one of them stale and schedules a
// re-run (rerun_schedule below).  The re-run evaluates every stale query with an active handle,
// highest priority first, and tells each handle "QueryUpdate" (new length; a delta of its
// window).  A method run as a live query may only read: a writing transaction on its thread
// fails with "unique transaction forbidden by snoop".
//
// Thread-safety: the five methods, the stale check and the re-run take the store's mutex for
// their whole work; the commit listener takes no lock (it runs on the committing thread and
// only posts).  A method evaluated under the mutex never commits, so no listener runs inside it.
// The destructor takes the mutex too, so nothing under the mutex may let go of the connection's
// last reference: a scheduled re-run holds it until the mutex is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace comm {
class state;
}
namespace dba {
class db_sqlite;
}

namespace Logic {

// The debounce delays of re-runs: `delay` after the latest change, at most `max_delay` after the
// first; the priority pair for changes of the connection's own calls and for priority hints.
struct rerun_timing {
  std::chrono::milliseconds delay{1000};
  std::chrono::milliseconds max_delay{5000};
  std::chrono::milliseconds priority_delay{50};
  std::chrono::milliseconds priority_max_delay{500};
};

// The re-run schedule of one store and the rule that moves it.
struct rerun_schedule {
  using clock = std::chrono::system_clock;
  std::optional<clock::time_point> pending_since;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds max_delay{0};
  bool primary_pending = false;

  // Takes one change into the schedule: `priority` for the priority delays, `primary` when the
  // connection's own call made it, `hint` the smallest re-run delay (seconds) that a stale
  // query asked for.  Returns when the timer is to expire, or nothing to leave it as it is.
  std::optional<clock::time_point> add_change(const rerun_timing& timing, bool priority,
                                              bool primary, std::optional<double> hint,
                                              clock::time_point now);
};

class ActiveQuery {
 public:
  ActiveQuery() = default;
  ~ActiveQuery();
  ActiveQuery(const ActiveQuery&) = delete;
  ActiveQuery& operator=(const ActiveQuery&) = delete;

  // Creates the store for the connection `s` is bound to.  comm::connection_failure when its
  // protocol is gone.
  void attach(const std::shared_ptr<comm::state>& s);
  // Stops a scheduled re-run; records and handles stay.
  void cancel();

  json::value queryBegin(const json::value& args);
  json::value queryPage(const json::value& args);
  json::value queryState(const json::value& args);
  json::value querySwitch(const json::value& args);
  json::value queryEnd(const json::value& args);

  // For a method running as a live query: re-run it at most `seconds` after an ordinary change.
  static void set_rerun_delay(double seconds);
  // For a writer inside a unique transaction on `db`: the table `full_name` changed, and the
  // change is to be shown within the priority delays.  Without a transaction: nothing.
  static void priority_hint(const dba::db_sqlite& db, const std::string& full_name);

  // The delays every store uses from now on (tests shorten them).
  static void set_timing(const rerun_timing& timing);

  struct internal;

 private:
  std::shared_ptr<internal> state_;
};

}  // namespace Logic
