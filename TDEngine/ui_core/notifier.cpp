/*
 * Holds the two tables as function-local statics, each with its own mutex, and sends only the
 * values that store() reports as changed. The static setters store and broadcast in one step under
 * that mutex. A Notifier object stores counters at once, remembers their former values and queues
 * the changes, then either sends them after COMMIT or puts the old values back. As std::mutex is
 * not recursive, a receiver must not call back into the same table on the sending thread.
 */
#include "TDEngine/ui_core/notifier.hpp"

#include <set>
#include <utility>
#include <vector>

#include "TDEngine/ui_core/ui.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/state.hpp"

namespace Logic {

namespace {

const char* const k_library_updated = "LibraryUpdated";

struct table {
  std::mutex mutex;
  std::map<std::string, std::int64_t, std::less<>> values;
};

table& statuses() {
  static table t;
  return t;
}

table& counters() {
  static table t;
  return t;
}

// Stores `value` under `name` (the table's mutex held); false when it held that value already.
bool store(table& t, const std::string& name, std::int64_t value, const char* log_tag) {
  const auto it = t.values.find(name);
  // An absent name differs from one holding 0: the first set_counter("FilesInQueue", 0) is stored
  // and sent, a second one is not.
  if (it != t.values.end() && it->second == value) return false;
  t.values[name] = value;
  TD_LOG(applog::DEBUG) << log_tag << name << "(" << value << ")";
  return true;
}

json::value change_entry(const std::string& name, const json::value& value) {
  json::value e = json::value::make_object();
  e["kind"] = json::value(name);
  e["data"] = value;
  return e;
}

}  // namespace

void Notifier::set_status(const std::string& name, std::int64_t value) {
  table& t = statuses();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!store(t, name, value, "SetStatus: ")) return;
  // Sent with the mutex still held, so changes from two threads go out in the order they were
  // stored.
  broadcast(name, json::value(value));
}

void Notifier::set_counter(const std::string& name, std::int64_t value) {
  table& t = counters();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!store(t, name, value, "SetCounter: ")) return;
  json::array_type changes;
  changes.push_back(change_entry(name, json::value(value)));
  broadcast(k_library_updated, json::value(std::move(changes)));
}

std::int64_t Notifier::get_status(const std::string& name) {
  table& t = statuses();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.values.find(name);
  return it == t.values.end() ? 0 : it->second;
}

json::value Notifier::get_statuses() {
  table& t = statuses();
  json::value result = json::value::make_object();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const auto& [name, value] : t.values) result[name] = json::value(value);
  return result;
}

void Notifier::send_counters(const std::shared_ptr<comm::state>& state) {
  table& t = counters();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.values.empty()) return;
  json::array_type changes;
  for (const auto& [name, value] : t.values)
    changes.push_back(change_entry(name, json::value(value)));
  // Sent under the lock, so that no later change can overtake this older snapshot.
  state->notify(k_library_updated, json::value(std::move(changes)));
}

void Notifier::broadcast(const std::string& name, const json::value& value) {
  std::vector<std::shared_ptr<comm::state>> direct;
  std::map<std::shared_ptr<comm::state>, std::set<std::shared_ptr<comm::state>>> parents;
  for (std::shared_ptr<comm::state>& s : comm::state::live_states()) {
    if (!dynamic_cast<UI*>(s.get())) continue;
    if (s->try_protocol()) {
      direct.push_back(std::move(s));
      continue;
    }
    // Without a protocol of its own, a conversation is reached through its parents. Grouping by
    // parent gives a parent with three such children one child_notification that names all three.
    for (std::shared_ptr<comm::state>& p : s->parents()) parents[std::move(p)].insert(s);
  }
  for (const auto& s : direct) s->notify(name, value);
  for (auto& [parent, children] : parents) parent->child_notification(name, value, children);
}

Notifier::Notifier(const std::shared_ptr<dba::db_sqlite>& db) : transaction_(*db) {}

Notifier::~Notifier() {
  // The body runs before the members are destroyed, so the counters go back while counter_lock_
  // still holds the mutex; transaction_, declared first, is destroyed last.
  if (!committed_) restore_counters();
}

void Notifier::restore_counters() {
  if (previous_.empty()) return;
  table& t = counters();
  // The counter mutex is ours from the first change on.
  for (const auto& [name, before] : previous_) {
    if (before) {
      t.values[name] = *before;
    } else {
      t.values.erase(name);
    }
  }
  previous_.clear();
}

void Notifier::queue_counter(const std::string& name, std::int64_t value) {
  table& t = counters();
  if (!counter_lock_.owns_lock()) counter_lock_ = std::unique_lock<std::mutex>(t.mutex);
  const auto it = t.values.find(name);
  const std::optional<std::int64_t> before =
      it == t.values.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  if (!store(t, name, value, "SetCounter: ")) return;
  // For a counter that was absent and is set to 10 and then 9, emplace keeps the first "absent"
  // and ignores the later 10, while both changes are queued.
  previous_.emplace(name, before);  // the first change of a name keeps its value before us
  queue_notification(name, json::value(value));
}

void Notifier::queue_notification(const std::string& name, const json::value& value) {
  TD_ASSERT(!transaction_done_);
  notifications_.push_back(change_entry(name, value));
}

void Notifier::commit() {
  // Taken even when no counter changed, so that this message too keeps its place among the counter
  // notifications.
  if (!counter_lock_.owns_lock()) counter_lock_ = std::unique_lock<std::mutex>(counters().mutex);
  // Set before COMMIT, so nothing more can be queued after a failed one either.
  transaction_done_ = true;
  transaction_.commit();
  committed_ = true;
  previous_.clear();
  if (!notifications_.empty()) broadcast(k_library_updated, json::value(notifications_));
  notifications_ = json::array_type();
  counter_lock_.unlock();
}

}  // namespace Logic
