/*
 * Evaluates array methods for UI handles, shares each result between the handles on the same key,
 * and keeps the results current as databases commit. Calls on a handle lock the store, work on its
 * page record and reach the shared array record through it. Commits arrive by another path: the
 * listener posts, mark_stale flags records and sets the timer, and rerun_queries evaluates and
 * notifies. Both paths meet in the same maps and the same schedule, so they run under one mutex.
 * The calls that begin or switch a query first run any re-run that is due, so that no other handle
 * misses its update.
 */
#include "TDEngine/ui_core/active_query.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/static_array.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/protocol.hpp"
#include "comm/service_pool.hpp"
#include "comm/state.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"
#include "json/encode_json.hpp"

namespace Logic {

namespace {

constexpr std::size_t k_history_size = 20;
// Not a table that is read, but a marker: priority_hint puts it among a transaction's modified
// names, and mark_stale takes its presence as a request for the priority delays.
constexpr const char* k_priority_table = "{PRIORITY}";

using array_ptr = std::shared_ptr<const json::array_type>;
// Tables read, per database; a database is known by its connection's identity.
using table_map = std::map<const void*, std::set<std::string>>;

// Carries a delay from the method being evaluated back to the code that called it, both on one
// thread. run_method clears it before the call and the caller reads it after, so nothing else may
// evaluate a query on this thread in between.
thread_local std::optional<double> t_rerun_hint;

struct timing_holder {
  std::mutex mutex;
  rerun_timing timing;
};
timing_holder& timing_store() {
  static timing_holder t;
  return t;
}
// Returns a copy, so that a schedule works with one consistent set of delays even while set_timing
// replaces them.
rerun_timing current_timing() {
  std::lock_guard<std::mutex> lock(timing_store().mutex);
  return timing_store().timing;
}

// The counter is shared by all stores of the process, so a handle of one store is not found in
// another. It needs its own mutex because each store's mutex covers that store alone.
json::value new_handle() {
  static std::mutex mutex;
  static std::int64_t counter = 1;
  std::lock_guard<std::mutex> lock(mutex);
  return Data::detail::id_to_json(stdx::const_string("qh"), counter++);
}

std::string key_text(const json::value& key) {
  return key["method"].get_string().str() + " " + json::encode_json(key["args"]);
}

// Only these two fields enter the key. Priority, window and activity belong to the handle, so
// callers that differ in those alone still share one record.
json::value make_key(const json::value& method, const json::value& args) {
  json::value key = json::value::make_object();
  key["method"] = json::value(method.get_string());
  key["args"] = json::value(args.get_object());
  return key;
}

// The window [first, last) that stored bounds select in `n` elements.
std::pair<std::size_t, std::size_t> window_of(const json::value& start, const json::value& end,
                                              std::size_t n) {
  // The bounds are clamped to `n` on each call, so the same stored window can cover different
  // ranges before and after a re-run. That is why add_window_delta asks once per array.
  json::value bounds = json::value::make_object();
  bounds["start"] = start;
  bounds["end"] = end;
  const auto [first, last] = clamp_slice_bounds(bounds, static_cast<std::int64_t>(n));
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// Null data is a normal state: mark_stale drops the array of an inactive query, and a failed
// re-run leaves none. The reference is valid only as long as something holds the array.
const json::array_type& or_empty(const array_ptr& data) {
  static const json::array_type empty;
  return data ? *data : empty;
}

// Copies the elements, so the reply does not depend on the record. Needs first <= last <= size,
// which bounds from window_of for the same array provide.
json::value slice(const array_ptr& data, std::size_t first, std::size_t last) {
  const json::array_type& a = or_empty(data);
  return json::value(json::array_type(a.begin() + static_cast<std::ptrdiff_t>(first),
                                      a.begin() + static_cast<std::ptrdiff_t>(last)));
}

bool shares_a_name(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& name : a) {
    if (b.count(name)) return true;
  }
  return false;
}

}  // namespace

// Each change pushes the expiry back by `delay`, but not past the first change plus `max_delay`.
// With 1000 and 5000 ms and a change every 800 ms from 0, the timer moves to 1000, 1800 and so on
// up to 5000 (the change at 4000); the change at 4800 would give 5800, so nothing is returned and
// the timer stays at 5000.
std::optional<rerun_schedule::clock::time_point> rerun_schedule::add_change(
    const rerun_timing& timing, bool priority, bool primary, std::optional<double> hint,
    clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  microseconds d = priority ? timing.priority_delay : timing.delay;
  microseconds m = priority ? timing.priority_max_delay : timing.max_delay;
  if (primary) primary_pending = true;
  if (hint) {
    const microseconds h =
        duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(*hint));
    // A hint can only shorten the limit, and not below `d`, which keeps d <= m. With 1000 and 5000
    // ms, a hint of 3 s gives 3000, one of 0.2 s gives 1000, and one of 10 s changes nothing.
    if (h < m) m = std::max(h, d);
  }
  TD_ASSERT(d <= m);
  if (!pending_since) {
    pending_since = now;
    max_delay = m;
  } else {
    // Within a burst the shortest delay seen wins and the deadline only moves earlier. After an
    // ordinary change at 0, a priority change at 800 ms (50 and 500 ms) lowers the deadline from
    // 5000 to 1300 and sets the timer to 850; an ordinary change at 820 then keeps the 50 ms delay
    // and gives 870.
    d = std::min(d, delay);
    if (now + m < *pending_since + max_delay) {
      max_delay = duration_cast<microseconds>(now + m - *pending_since);
    }
  }
  delay = d;
  if (now + d > *pending_since + max_delay) return std::nullopt;
  return now + d;
}

struct ActiveQuery::internal : std::enable_shared_from_this<internal> {
  // One evaluated query, shared by its handles. ref_count counts the pages that point here and
  // active_count those of them that are active. A record without handles is kept only while it is
  // in the history and not stale.
  struct array_record {
    bool stale = false;
    // Replaced as a whole, never edited, so a holder of the old pointer can still compare the old
    // array with the new one. Non-null whenever the record is not stale and `length` is not null.
    array_ptr data;
    // Null after a re-run that gave no array; current_record and queryPage then refuse the record.
    // Kept when mark_stale drops only the data.
    json::value length;
    table_map tables;
    std::int64_t seq = 0;
    int active_count = 0;
    int ref_count = 0;
    bool in_history = false;
    std::optional<double> rerun_delay;
  };
  using record_iterator = std::map<json::value, array_record>::iterator;

  // One handle's view of a record. The iterator stays valid while other records come and go, since
  // std::map does not move its elements and a record with a non-zero ref_count is not erased.
  struct page_record {
    record_iterator record;
    bool active = false;
    std::int64_t priority = 0;
    bool debug = false;
    // The length this handle was last told, which may lag behind the record's while the handle is
    // inactive; the difference decides whether an update is due.
    json::value length;
    json::value start;  // null: no window
    json::value end;
    // The number of the evaluation that the window last moved to. It goes out as "prev" with the
    // next delta, so the UI can tell whether the delta follows on from what it holds.
    json::value seq;
    bool has_window() const { return !start.is_null(); }
  };

  // One evaluation of a query's method.
  struct evaluation {
    json::value result;
    std::shared_ptr<dba::detail::snoop_handler> snoop;
  };

  internal(const std::shared_ptr<comm::state>& s,
           std::shared_ptr<comm::service_pool::strand> target)
      : comm_state(s), post_target(std::move(target)), rerun_timer(post_target->context()) {}

  ~internal() {
    rerun_timer.cancel();
    // Counts records that still have handles, not the handles themselves; ten or more such records
    // raise the log level.
    std::size_t held = 0;
    for (const auto& [key, record] : array_map) held += record.ref_count > 0;
    for (const auto& [key, record] : array_map) {
      if (record.ref_count == 0) continue;
      TD_LOG(held < 10 ? applog::INFO : applog::WARNING)
          << "garbage collecting query " << key_text(key) << " ("
          << json::encode_json(record.length) << " elements; " << record.ref_count << " handles)";
    }
    if (!history.empty())
      TD_LOG(applog::INFO) << "freeing " << history.size() << " queries from history";
  }

  // Keys of the records without handles, the latest released first; each has its in_history flag
  // set.
  std::list<json::value> history;
  std::map<json::value, array_record> array_map;
  std::map<json::value, page_record> page_map;
  // Identities used for comparison only and never dereferenced. An entry means that this store has
  // already added its listener there.
  std::set<const void*> listened_databases;
  std::weak_ptr<comm::state> comm_state;
  // Must stay declared before rerun_timer, which is constructed from its context; members are
  // initialized in order of declaration.
  std::shared_ptr<comm::service_pool::strand> post_target;
  boost::asio::system_timer rerun_timer;
  std::int64_t seq_counter = 0;
  rerun_schedule schedule;
  std::mutex mutex;

  using lock_type = std::unique_lock<std::mutex>;

  std::string counts() const {
    return std::to_string(array_map.size()) + " / " + std::to_string(page_map.size());
  }

  std::map<json::value, page_record>::iterator find_page(const json::value& handle) {
    auto page = page_map.find(handle);
    if (page == page_map.end()) {
      TD_LOG(applog::WARNING) << "number of active queries: " << counts();
      throw std::logic_error("invalid query handle");
    }
    return page;
  }

  // Runs the key's method on this thread under a snoop (steps 1 to 3).
  evaluation run_method(comm::state& s, const json::value& key) {
    const std::string name = key["method"].get_string().str();
    // Checked on the resolved name, before the method is called, so a refused method has no
    // effect.
    if (refused_as_array_method(MethodTable::resolve_name(name))) {
      throw std::logic_error("method '" + name + "' cannot run as an array");
    }
    evaluation e;
    e.snoop = dba::detail::snoop_handler::create();
    // A hint left by an earlier call on this thread would otherwise be credited to this query.
    t_rerun_hint.reset();
    e.result = reply_value(s.dispatch_call(name, key["args"], comm::state::status_function()));
    return e;
  }

  // Listens on the databases the evaluation read and returns its tables (steps 4 and 5).
  table_map take_tables(const evaluation& e, const char* what) {
    table_map tables;
    std::string names;
    for (const auto& [db, read] : e.snoop->tables) {
      const void* id = db.state().get();
      if (listened_databases.insert(id).second) {
        // The listener goes in before the check for missed commits. In the reverse order a commit
        // between the two steps would be seen by neither; in this order it may be seen by both,
        // which costs only one more stale check.
        add_listener(db);
        // A commit between the read and the listener's arrival told nobody here, so the result
        // would stay behind; it is passed on as the listener would have, as a change of every
        // table read there, since what it changed is not known.
        if (e.snoop->committed_since_seen(db)) post_check(id, read, false);
      }
      tables[id].insert(read.begin(), read.end());
      for (const std::string& t : read) names += " " + t;
    }
    // With no tables, no commit can mark the record stale, so its array is served unchanged for as
    // long as the record is kept.
    if (names.empty()) {
      TD_LOG(applog::WARNING) << what << ": query has no tables to update on";
    } else {
      TD_LOG(applog::INFO) << what << ": tables to update on:" << names;
    }
    return tables;
  }

  // Evaluates a query for "queryBegin" or "querySwitch" and stores it; the stored record.
  record_iterator evaluate_and_store(const json::value& key, const char* what) {
    const std::shared_ptr<comm::state> s = comm_state.lock();
    TD_ASSERT(s);
    evaluation e = run_method(*s, key);
    // Thrown before the map is touched: a new key leaves no record behind, and a stale one stays
    // stale with its handles.
    if (!e.result.is_array()) throw std::runtime_error("method did not return an array");
    table_map tables = take_tables(e, what);
    // A stale record is refilled in place. Its counts and the iterators that pages hold to it stay
    // valid, which erasing and inserting again would break.
    auto [it, inserted] = array_map.try_emplace(key);
    array_record& r = it->second;
    r.data = std::make_shared<const json::array_type>(std::move(e.result.get_array()));
    r.length = json::value(static_cast<std::int64_t>(r.data->size()));
    r.tables = std::move(tables);
    r.stale = false;
    r.seq = ++seq_counter;
    // Without a new hint, the one from an earlier evaluation stays in force.
    if (t_rerun_hint) r.rerun_delay = t_rerun_hint;
    return it;
  }

  // The record of `key`, evaluated when it is missing or stale.
  record_iterator current_record(const json::value& key, const char* what) {
    auto it = array_map.find(key);
    if (it == array_map.end() || it->second.stale) it = evaluate_and_store(key, what);
    if (it->second.length.is_null()) throw std::runtime_error("array data invalid");
    return it;
  }

  void take_from_history(record_iterator it) {
    if (!it->second.in_history) return;
    TD_LOG(applog::DEBUG) << "restoring query " << key_text(it->first) << " from history";
    history.remove(it->first);
    it->second.in_history = false;
  }

  // Call only when ref_count has reached 0, and do not use the iterator afterwards, since a stale
  // record is erased here: the history must not serve outdated results.
  void release_record(record_iterator it) {
    if (it->second.stale) {
      array_map.erase(it);
      return;
    }
    history.push_front(it->first);
    it->second.in_history = true;
    // The 21st key pushes out the one released longest ago, and its record goes with it.
    if (history.size() > k_history_size) {
      const auto last = array_map.find(history.back());
      TD_ASSERT(last != array_map.end() && last->second.ref_count == 0);
      TD_LOG(applog::DEBUG) << "dropping query " << key_text(last->first) << " from history";
      history.pop_back();
      array_map.erase(last);
    }
    TD_LOG(applog::DEBUG) << "query history size " << history.size();
  }

  void set_active(page_record& page, bool active) {
    // Returning early keeps a repeated request from counting the same handle twice in
    // active_count.
    if (page.active == active) return;
    page.active = active;
    page.record->second.active_count += active ? 1 : -1;
  }

  // Adds "delta" and what goes with it to `message` when the handle's window content changed
  // from `old` to `now`; a missing side counts as empty.
  static void add_window_delta(json::value& message, page_record& page, const array_ptr& old,
                               const array_ptr& now, std::int64_t new_seq) {
    if (!page.has_window()) return;
    const auto [ob, oe] = window_of(page.start, page.end, or_empty(old).size());
    const auto [nb, ne] = window_of(page.start, page.end, or_empty(now).size());
    json::array_type delta = StaticArray::slice_delta(or_empty(old), ob, oe, or_empty(now), nb, ne);
    // What slice_delta gives for equal windows: one range over the whole old window, for example 0
    // to 10 for elements 10 to 20. In that case the page's seq is left alone, so the next "prev"
    // still names the last delta prepared for this handle.
    const json::array_type unchanged{
        StaticArray::range_object(0, static_cast<std::int64_t>(oe - ob))};
    if (delta == unchanged) return;
    message["delta"] = json::value(std::move(delta));
    message["start"] = page.start;
    message["end"] = page.end;
    message["prev"] = page.seq;
    page.seq = json::value(new_seq);
    message["seq"] = page.seq;
    if (page.debug) message["data"] = slice(now, nb, ne);
  }

  void add_listener(const dba::db_sqlite& db) {
    // A weak pointer, so that a listener held by the database does not keep the store of a closed
    // connection alive.
    std::weak_ptr<internal> weak = weak_from_this();
    db.add_commit_listener([weak](const dba::db_sqlite& committed,
                                  const std::set<std::string>& modified) {
      const std::shared_ptr<internal> self = weak.lock();
      const std::shared_ptr<comm::state> s = self ? self->comm_state.lock() : nullptr;
      if (!s) {
        TD_LOG(applog::INFO) << "ActiveQuery: object gone";
        return false;
      }
      // Whether this connection's own call made the commit is asked here, on the committing
      // thread; after the post, another thread would be asking.
      self->post_check(committed.state().get(), modified, comm::state::is_current_call_state(s));
      return true;
    });
  }

  // Marks what the commit of `modified` on `db` made stale once the caller lets go of the store.
  void post_check(const void* db, const std::set<std::string>& modified, bool primary) {
    boost::asio::post(post_target->context(), [weak = weak_from_this(), db, modified, primary] {
      check_callback(weak, db, modified, primary);
    });
  }

  static void check_callback(const std::weak_ptr<internal>& weak, const void* db,
                             const std::set<std::string>& modified, bool primary) {
    // `self` is declared before the lock and so outlives it; the mutex is a member of the object,
    // which may be losing its last other owner meanwhile.
    const std::shared_ptr<internal> self = weak.lock();
    if (!self) {
      TD_LOG(applog::INFO) << "ActiveQuery: object gone";
      return;
    }
    lock_type lock(self->mutex);
    self->mark_stale(db, modified, primary);
  }

  // Sorts the affected records by use: those with an active handle ask for a re-run, those with
  // only inactive handles wait until one becomes active, and those in the history are removed.
  void mark_stale(const void* db, const std::set<std::string>& modified, bool primary) {
    bool rerun = false;
    bool history_changed = false;
    std::optional<double> hint;
    for (auto it = array_map.begin(); it != array_map.end();) {
      // Stepped on before the body, because the body may erase the current record.
      const auto current = it++;
      array_record& r = current->second;
      if (r.stale) {
        // A record already waiting asks again whatever tables this commit changed, so every commit
        // during the wait goes through add_change and may move the timer.
        rerun = rerun || r.active_count > 0;
        continue;
      }
      const auto read = r.tables.find(db);
      if (read == r.tables.end() || !shares_a_name(read->second, modified)) continue;
      TD_LOG(applog::INFO) << "stale query: " << key_text(current->first);
      r.stale = true;
      if (r.active_count > 0) {
        rerun = true;
        // The array of an active query is kept, since the re-run needs it for the delta. Of
        // several hints the smallest wins, as one timer serves all queries.
        if (r.rerun_delay && (!hint || *r.rerun_delay < *hint)) hint = r.rerun_delay;
      } else if (r.ref_count > 0) {
        r.data.reset();
      } else {
        TD_LOG(applog::DEBUG) << "removing query " << key_text(current->first) << " from history";
        history.remove(current->first);
        array_map.erase(current);
        history_changed = true;
      }
    }
    if (history_changed) TD_LOG(applog::DEBUG) << "query history size " << history.size();
    if (!rerun) return;
    const bool priority = primary || modified.count(k_priority_table) > 0;
    const auto expiry = schedule.add_change(current_timing(), priority, primary, hint,
                                            rerun_schedule::clock::now());
    if (!expiry) return;
    TD_LOG(applog::DEBUG)
        << "delaying query rerun for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(schedule.delay).count() << "ms";
    // Setting a new expiry cancels the wait in progress; its handler runs with an error and
    // returns without a re-run.
    rerun_timer.expires_at(*expiry);
    std::weak_ptr<internal> weak = weak_from_this();
    rerun_timer.async_wait([weak](const boost::system::error_code& error) {
      if (error) {
        TD_LOG(applog::DEBUG) << "ActiveQuery: " << error.message();
        return;
      }
      const std::shared_ptr<internal> self = weak.lock();
      if (!self) {
        TD_LOG(applog::WARNING) << "ActiveQuery: object gone";
        return;
      }
      // Held until the lock is released: a connection that closed during the re-run is let
      // go here, and its store's destructor takes the same mutex.
      const std::shared_ptr<comm::state> connection = self->comm_state.lock();
      lock_type lock(self->mutex);
      self->rerun_queries(lock);
    });
  }

  // Re-runs all stale queries that have an active handle; the reference to the lock is there to
  // prove that the caller holds the mutex. Also called directly, without stopping the timer: when
  // that expires later and nothing is stale, the loops below find no work.
  void rerun_queries(lock_type& lock) {
    TD_ASSERT(lock.owns_lock());
    TD_LOG(applog::DEBUG) << "rerun_queries: start";
    schedule.pending_since.reset();
    struct entry {
      json::value key;
      std::vector<json::value> handles;
      std::int64_t sort_key = std::numeric_limits<std::int64_t>::min();
    };
    std::map<json::value, entry> entries;
    for (auto& [handle, page] : page_map) {
      const json::value& key = page.record->first;
      if (!page.active || !page.record->second.stale) continue;
      entry& e = entries[key];
      e.key = key;
      e.handles.push_back(handle);
      // Priority decides first and a window breaks the tie: priority 3 gives 6, or 7 with a
      // window, and priority 2 with a window gives 5. A query takes the highest value among its
      // active handles.
      e.sort_key = std::max(e.sort_key, page.priority * 2 + (page.has_window() ? 1 : 0));
    }
    std::vector<entry*> order;
    for (auto& [key, e] : entries) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const entry* a, const entry* b) { return a->sort_key > b->sort_key; });
    for (entry* e : order) rerun_query(e->handles, e->key);
    // Cleared only after the loop, because rerun_query puts it into every message as "primary".
    schedule.primary_pending = false;
    TD_LOG(applog::DEBUG) << "rerun_queries: done";
  }

  void rerun_query(const std::vector<json::value>& handles, const json::value& key) {
    const std::shared_ptr<comm::state> s = comm_state.lock();
    if (!s) {
      TD_LOG(applog::WARNING) << "rerun_query failed (state object gone)";
      return;
    }
    const auto it = array_map.find(key);
    TD_ASSERT(it != array_map.end());
    array_record& r = it->second;
    TD_LOG(applog::INFO) << "rerun_query: calling " << key_text(key);
    // Holds the previous array past its replacement below, for the window deltas.
    const array_ptr old = r.data;
    json::value result;
    std::optional<table_map> tables;
    // One failing method must not stop the other queries in the loop or escape into the caller,
    // which may be the timer's handler or a call about another query.
    try {
      evaluation e = run_method(*s, key);
      tables = take_tables(e, "rerun_query");
      result = std::move(e.result);
    } catch (...) {
      TD_LOG(applog::WARNING) << "rerun_query: exception "
                              << boost::current_exception_diagnostic_information(false);
    }
    if (t_rerun_hint) r.rerun_delay = t_rerun_hint;
    if (result.is_array()) {
      r.data = std::make_shared<const json::array_type>(std::move(result.get_array()));
      r.length = json::value(static_cast<std::int64_t>(r.data->size()));
      r.tables = std::move(*tables);
    } else {
      TD_LOG(applog::WARNING) << "rerun_query: method did not return an array";
      // The old tables stay in place on failure. Together with the cleared stale flag this means
      // no retry at once, but a new one after the next commit that changes one of them.
      r.data.reset();
      r.length = json::value();
    }
    r.stale = false;
    const std::int64_t seq = ++seq_counter;
    TD_LOG(applog::DEBUG) << "rerun_query: prev " << r.seq << " seq " << seq;
    r.seq = seq;
    for (const json::value& handle : handles) {
      const auto page = page_map.find(handle);
      TD_ASSERT(page != page_map.end());
      TD_ASSERT(page->second.active);
      json::value message = json::value::make_object();
      message["handle"] = handle;
      message["length"] = r.length;
      message["primary"] = json::value(schedule.primary_pending);
      add_window_delta(message, page->second, old, r.data, seq);
      // Compared with the length this handle was told, not the record's previous one, so an update
      // that was refused earlier is still due.
      if (r.length == page->second.length && !message.count("delta")) {
        TD_LOG(applog::INFO) << "rerun_query: neither page nor size changed (handle "
                             << json::encode_json(handle) << ")";
      } else if (s->notify("QueryUpdate", message)) {
        // Only a length the UI was told: one refused (nothing goes before the connection's
        // first reply, and a re-run may beat "queryBegin"'s) goes with the next re-run.
        page->second.length = r.length;
      }
    }
  }
};

namespace {

// A call on one handle: the store, locked for the whole call, and the handle's page.
struct handle_call {
  // Valid as long as the ActiveQuery holds its state; the lock beside it is released when the
  // caller's bindings go out of scope.
  ActiveQuery::internal& q;
  ActiveQuery::internal::lock_type lock;
  std::map<json::value, ActiveQuery::internal::page_record>::iterator page;
};

handle_call begin_handle_call(const std::shared_ptr<ActiveQuery::internal>& state,
                              const json::value& args) {
  TD_ASSERT(state);
  // Locked before the lookup, so the iterator cannot be invalidated between finding the page and
  // using it.
  ActiveQuery::internal::lock_type lock(state->mutex);
  const auto page = state->find_page(args["handle"]);
  return {*state, std::move(lock), page};
}

}  // namespace

ActiveQuery::~ActiveQuery() { cancel(); }

void ActiveQuery::attach(const std::shared_ptr<comm::state>& s) {
  TD_ASSERT(!state_);
  const std::shared_ptr<comm::protocol> p = s->protocol();
  p->connection();  // throws when the connection is gone
  state_ = std::make_shared<internal>(s, p->strand());
}

void ActiveQuery::cancel() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  TD_LOG(applog::INFO) << "ActiveQuery: cancel";
  state_->rerun_timer.cancel();
}

json::value ActiveQuery::queryBegin(const json::value& args) {
  TD_ASSERT(state_);
  internal& q = *state_;
  const json::value key = make_key(args["method"], args["args"]);
  internal::lock_type lock(q.mutex);
  // Must come before current_record. That would refill a stale record in place and clear its flag,
  // and the active handles already on it would get no "QueryUpdate".
  q.rerun_queries(lock);
  // Evaluated before a handle exists, so a method that throws leaves no page behind.
  const auto it = q.current_record(key, "queryBegin");
  const json::value handle = new_handle();
  q.take_from_history(it);
  internal::page_record& page = q.page_map[handle];
  page.record = it;
  page.length = it->second.length;
  ++it->second.ref_count;
  page.priority = args["priority"].is_integer() ? args["priority"].get_integer() : 0;
  const json::value& active = args["active"];
  // Active unless the caller passes false; a window in the request, below, overrides even that.
  q.set_active(page, !active.is_boolean() || active.get_boolean());
  page.debug = args["debug"].is_boolean() && args["debug"].get_boolean();
  page.seq = json::value(it->second.seq);
  json::value reply = json::value::make_object();
  reply["handle"] = handle;
  reply["seq"] = page.seq;
  if (!args["start"].is_null() || !args["end"].is_null()) {
    q.set_active(page, true);
    // A null start means "no window", so a request that gives only an end is stored with start 0.
    page.start = json::value(args["start"].is_integer() ? args["start"].get_integer() : 0);
    page.end = args["end"];
    const auto [first, last] = window_of(page.start, page.end, it->second.data->size());
    reply["data"] = slice(it->second.data, first, last);
  }
  reply["length"] = it->second.length;
  TD_LOG(applog::DEBUG) << "number of active queries: " << q.counts();
  return reply;
}

json::value ActiveQuery::queryPage(const json::value& args) {
  auto [q, lock, page] = begin_handle_call(state_, args);
  internal::page_record& p = page->second;
  // Activated first, because rerun_queries passes over inactive handles and would leave this
  // record stale.
  q.set_active(p, true);
  if (p.record->second.stale) {
    // Drops the old window so that the re-run sends this handle no delta for it; the reply carries
    // the new window's elements.
    p.start = json::value();
    p.end = json::value();
    q.rerun_queries(lock);
  }
  const internal::array_record& r = p.record->second;
  if (r.length.is_null()) throw std::runtime_error("array data invalid");
  p.start = json::value(args["start"].is_integer() ? args["start"].get_integer() : 0);
  p.end = args["end"];
  const auto [first, last] = window_of(p.start, p.end, or_empty(r.data).size());
  return slice(r.data, first, last);
}

json::value ActiveQuery::queryState(const json::value& args) {
  auto [q, lock, page] = begin_handle_call(state_, args);
  internal::page_record& p = page->second;
  // Any state call ends the window, even one that changes only the priority; deltas start again
  // after the next queryPage.
  p.start = json::value();
  p.end = json::value();
  if (!args["priority"].is_null()) p.priority = args["priority"].get_integer();
  if (!args["active"].is_null()) {
    q.set_active(p, args["active"].get_boolean());
    if (p.active) {
      if (p.record->second.stale) {
        // The re-run sends this handle its update, so nothing more is sent here. The other branch
        // covers a record re-run for another handle meanwhile: if it grew from 5 to 7 while this
        // one was inactive, the 7 is told now.
        q.rerun_queries(lock);
      } else if (p.record->second.length != p.length) {
        p.length = p.record->second.length;
        json::value message = json::value::make_object();
        message["handle"] = page->first;
        message["primary"] = json::value(true);
        message["length"] = p.length;
        if (const auto s = q.comm_state.lock()) s->notify("QueryUpdate", message);
      }
    }
  }
  return json::value();
}

json::value ActiveQuery::querySwitch(const json::value& args) {
  auto [q, lock, page] = begin_handle_call(state_, args);
  internal::page_record& p = page->second;
  const json::value& old_key = p.record->first;
  // A part not given is taken from the present query, so passing only "args" keeps the method. The
  // key is a copy, so it does not depend on the old record, which may be erased below.
  const json::value key = make_key(args["method"].is_string() ? args["method"] : old_key["method"],
                                   args["args"].is_object() ? args["args"] : old_key["args"]);
  q.rerun_queries(lock);
  const auto old_record = p.record;
  // Taken first: a stale record switched to itself is evaluated again in place.
  const array_ptr old_data = old_record->second.data;
  // If this throws, the handle still points at its old query with all counts unchanged.
  const auto it = q.current_record(key, "querySwitch");
  if (p.active) {
    json::value message = json::value::make_object();
    message["handle"] = page->first;
    message["length"] = it->second.length;
    message["primary"] = json::value(true);
    // The window bounds stay the same across the switch, so the delta turns the old query's
    // elements at that place into the new query's.
    internal::add_window_delta(message, p, old_data, it->second.data, it->second.seq);
    if (it->second.length == p.length && !message.count("delta")) {
      TD_LOG(applog::INFO) << "querySwitch: neither page nor size changed";
    } else if (const auto s = q.comm_state.lock()) {
      s->notify("QueryUpdate", message);
    }
    p.length = it->second.length;
  }
  q.take_from_history(it);
  // Switching to the same key leaves the counts alone.
  if (it != old_record) {
    if (p.active) {
      --old_record->second.active_count;
      ++it->second.active_count;
    }
    --old_record->second.ref_count;
    ++it->second.ref_count;
    p.record = it;
    // Last, since this may erase the old record. The new one cannot be dropped by it, having just
    // been taken out of the history.
    if (old_record->second.ref_count == 0) q.release_record(old_record);
  }
  TD_LOG(applog::DEBUG) << "number of active queries: " << q.counts();
  return json::value();
}

json::value ActiveQuery::queryEnd(const json::value& args) {
  auto [q, lock, page] = begin_handle_call(state_, args);
  const auto record = page->second.record;
  // Deactivated while the page still exists, so that active_count does not keep counting a handle
  // that is gone.
  q.set_active(page->second, false);
  --record->second.ref_count;
  q.page_map.erase(page);
  if (record->second.ref_count == 0) q.release_record(record);
  TD_LOG(applog::DEBUG) << "number of active queries: " << q.counts();
  return json::value();
}

// Takes effect only on the thread that evaluates the query, and must be called from inside the
// method; the next evaluation discards a value set outside.
void ActiveQuery::set_rerun_delay(double seconds) {
  TD_ASSERT(seconds > 0);
  t_rerun_hint = seconds;
}

void ActiveQuery::priority_hint(const dba::db_sqlite& db, const std::string& full_name) {
  if (!db) throw std::runtime_error("database closed");
  if (!db.in_unique_transaction()) return;
  db.mark_modified(full_name);
  // Goes into the same commit as the table's name, so the whole commit gets the priority delays:
  // 50 ms instead of 1000 by default.
  db.mark_modified(k_priority_table);
}

// Read at the next change; a timer already set keeps its expiry.
void ActiveQuery::set_timing(const rerun_timing& timing) {
  std::lock_guard<std::mutex> lock(timing_store().mutex);
  timing_store().timing = timing;
}

}  // namespace Logic
