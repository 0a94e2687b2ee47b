// Notifier: how the engine's workers tell every connected UI about progress and state.
//
// Two engine-wide tables of named 64-bit values: statuses, each change sent as a notification
// named after the status, and counters, whose changes go out inside "LibraryUpdated" as a list
// of {"kind": name, "data": value}.  A value is sent only when it changes.
//
// A Notifier object is also a UNIQUE transaction on a database: the counter changes queued in it
// go out as one "LibraryUpdated" only when it commits.  It holds the counter mutex from its
// first change to its end, so counter notifications leave in the order of their changes.  Ended
// without a commit, or with a failed COMMIT, it sends nothing and puts back the counter values
// it had stored.
//
// Thread-safety: every operation may run on any thread.  Lock order: the status or counter
// mutex, then the registry of live conversations (only while collecting receivers, never while
// sending).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"
#include "json/value.hpp"

namespace comm {
class state;
}

namespace Logic {

class Notifier {
 public:
  static void set_status(const std::string& name, std::int64_t value);
  static void set_counter(const std::string& name, std::int64_t value);
  // 0 for a name never set.
  static std::int64_t get_status(const std::string& name);
  // Every status set so far, in name order.
  static json::value get_statuses();
  // Sends `state` the whole counter table in name order; nothing when it is empty.
  static void send_counters(const std::shared_ptr<comm::state>& state);
  // Sends one notification to every UI conversation (remote ones through their parents).
  static void broadcast(const std::string& name, const json::value& value);

  // Begins the UNIQUE transaction on `db`.
  explicit Notifier(const std::shared_ptr<dba::db_sqlite>& db);
  // Without commit: rolls back, drops the queue, restores the counters it changed.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Stores the counter now (under the counter mutex, held from here on) and queues its change.
  void queue_counter(const std::string& name, std::int64_t value);
  // Queues a change entry; an assertion failure ("!transaction_done") after commit started.
  void queue_notification(const std::string& name, const json::value& value);
  // Commits, then sends what was queued; a failed COMMIT sends nothing.
  void commit();

 private:
  void restore_counters();

  dba::unique_transaction transaction_;
  json::array_type notifications_;
  bool transaction_done_ = false;
  bool committed_ = false;
  std::unique_lock<std::mutex> counter_lock_;
  // The value each changed counter had before this object changed it (none: it was absent).
  std::map<std::string, std::optional<std::int64_t>> previous_;
};

}  // namespace Logic
