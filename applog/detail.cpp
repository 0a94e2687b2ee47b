/*
 * Decides which sinks a log record goes to, builds its line and delivers it. Opening a record
 * holds the sink table in shared mode, writes due date lines, brings the thread's cached levels up
 * to date and returns an entry that already carries the line prefix; committing ends the line,
 * writes it to the entry's sinks and recycles the entry. Each thread caches its results together
 * with the table, module stack and clock counters they came from, and the quick refusal trusts
 * them only while those counters still match.
 */
#include "applog/detail.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/exception/exception.hpp>
#include <cstdio>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/line_format.hpp"
#include "applog/sink.hpp"

namespace applog {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The core's process-wide references.  The weak one is never destroyed, so records opened
// during static destruction can still ask for it safely.
struct core_references {
  // Reset at exit; from then on the core lives only as long as somebody else holds a reference.
  std::shared_ptr<detail> strong;
  std::weak_ptr<detail> weak;
};
core_references& references() {
  static core_references* const refs = new core_references;
  return *refs;
}

constinit std::atomic<detail*> live_core{nullptr};
constinit std::atomic<bool> core_released{false};

// Makes the core on first use; at exit its destructor releases the process's own reference.
struct core_owner {
  core_owner() {
    references().strong = std::make_shared<detail>();
    references().weak = references().strong;
    // Published last, so a thread that reads a non-null pointer finds a finished core.
    live_core.store(references().strong.get(), std::memory_order_release);
  }
  ~core_owner() {
    // Set before the reset, so ever_made() stays true when the core's destructor clears live_core.
    core_released.store(true, std::memory_order_release);
    references().strong.reset();
  }
};

constexpr std::size_t max_pooled_capacity = 64 * 1024;
constexpr const char* thread_kind = "thread";

}  // namespace

// ---------------------------------------------------------------------------------------------
// One thread's logging state: its module stack and label, the admitted levels of each sink
// under that stack, its cached local time, the cached verdict of quick_reject and a spare
// record entry.  Used by its own thread only.
class detail::thread_record {
 public:
  explicit thread_record(detail& core);
  ~thread_record();
  thread_record(const thread_record&) = delete;
  thread_record& operator=(const thread_record&) = delete;

  // Removes modules nobody holds any more from the top of the stack (the root stays).
  void drop_left_modules();
  std::string enter(const module& m, log_level level);
  const std::string& label();

  struct stamp {
    sys_days day;                           // local calendar day
    std::chrono::microseconds time_of_day;  // local time since midnight
  };
  stamp local_stamp(const clock& c, std::uint64_t generation, clock::time_point t);

  // Makes stacks_ parallel to the table (one entry per registered sink, in table order).
  void sync_stacks(const std::map<const sink*, std::unique_ptr<sink_state>>& table,
                   std::uint64_t version);
  // Algorithm: extends `levels` above valid_depth_ with the sink's level for each module.
  void update_levels(std::vector<log_level>& levels, const sink& s, const module& root) const;

  log_record::entry* take_entry();
  void give_back(log_record::entry* e);

  // Weak because a thread may outlive the core.
  std::weak_ptr<detail> core_;
  // How many modules, counted from the root, have cached levels that still hold; levels above this
  // depth are computed again.
  std::size_t valid_depth_ = 0;
  // Root first. The handles are weak: a module counts as left once its handle has expired.
  std::vector<std::weak_ptr<const module::detail>> modules_;
  std::string label_;
  std::weak_ptr<const module::detail> thread_module_;
  // A list iterator stays valid while other threads add and erase their own entries.
  std::list<std::string>::iterator list_entry_;

  // For each registered sink, its serial and one admitted level per module, in the order of
  // modules_.
  std::vector<std::pair<std::uint64_t, std::vector<log_level>>> stacks_;
  // The table's version starts at 1, so the first sync always runs.
  std::uint64_t stacks_version_ = 0;
  std::uint64_t stack_generation_ = 0;  // changes on every push and drop

  // Local time of the last second seen, and the instants between which the local day is
  // known not to change (capped at an hour, so a change of UTC offset is noticed).
  std::uint64_t time_clock_generation_ = ~std::uint64_t{0};
  sys_seconds cached_second_{};
  std::chrono::seconds cached_offset_{};
  sys_days day_{};
  clock::time_point day_from_{}, day_until_{};

  // The last slow opening's verdict: every sink admits at most quick_max_, and every sink has
  // had its date line for day_.  Valid while the table and the module stack are unchanged.
  bool quick_valid_ = false;
  std::uint64_t quick_version_ = 0;
  std::uint64_t quick_generation_ = 0;
  log_level quick_max_ = NONE;

  log_record::entry* spare_ = nullptr;
  std::ostream pristine_{nullptr};  // default formatting, copied into a recycled entry
};

namespace {

constinit thread_local detail::thread_record* this_thread_record = nullptr;

// The pointer is cleared first: a record opened later in the thread's exit then makes a new
// thread_record instead of using the deleted one.
void destroy_thread_record(void* p) {
  this_thread_record = nullptr;
  delete static_cast<detail::thread_record*>(p);
}

pthread_key_t thread_record_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, destroy_thread_record) != 0)
      throw std::runtime_error("applog: cannot create thread-specific storage");
    return k;
  }();
  return key;
}

// The kernel thread id as eight hex digits: 4660 gives 00001234 before padding.
std::string identity_label() {
  char text[32];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(::gettid()));
  return padded_label(text);
}

}  // namespace

detail::thread_record::thread_record(detail& core) : core_(core.weak_from_this()) {
  modules_.push_back(core.root_.handle());
  std::lock_guard<std::mutex> lock(core.threads_mutex_);
  list_entry_ = core.threads_.insert(core.threads_.end(), identity_label());
}

detail::thread_record::~thread_record() {
  if (std::shared_ptr<detail> core = core_.lock()) {
    std::lock_guard<std::mutex> lock(core->threads_mutex_);
    core->threads_.erase(list_entry_);
  }
  delete spare_;
}

// Looks only at the top: a module that ended out of order stays until those above it are gone.
void detail::thread_record::drop_left_modules() {
  while (modules_.size() > 1 && modules_.back().expired()) {
    modules_.pop_back();
    ++stack_generation_;
  }
  // Without this cut, a module entered next at the same depth would take over the levels of the
  // one that left. With three modules cached, dropping one gives 2, so only the new third level is
  // computed.
  if (valid_depth_ > modules_.size()) valid_depth_ = modules_.size();
}

const std::string& detail::thread_record::label() {
  if (label_.empty()) label_ = identity_label();
  return label_;
}

// Pushes the module; a thread module with a name also renames the thread, in its log lines and in
// the active-thread list. The stack is updated before "thread enter" is logged, so that line is
// already judged by the new module's level and carries the new label.
std::string detail::thread_record::enter(const module& m, log_level level) {
  drop_left_modules();
  if ((m.flags() & module::thread_module) == 0) {
    modules_.push_back(m.handle());
    ++stack_generation_;
    return std::string();
  }
  // Only a thread module that is still held blocks another. The refusal comes before the push, so
  // the refused module is not on the stack.
  if (!thread_module_.expired()) {
    TD_LOG(ERROR) << "additional thread module entered";
    throw std::logic_error("cannot enter two thread modules in single thread");
  }
  thread_module_ = m.handle();
  modules_.push_back(m.handle());
  ++stack_generation_;

  const std::string old_label = label_;
  label_ = m.name();
  // The label is now empty, so label() falls back to the thread id at the next record.
  if (label_.empty()) return std::string();
  label_ = padded_label(label_);
  if (!old_label.empty() && old_label != label_) {
    TD_LOG(level) << "thread enter (rename from " << old_label << ")";
  } else {
    TD_LOG(level) << "thread enter";
  }
  // Other threads read this entry in active_threads_text(), hence the lock.
  if (std::shared_ptr<detail> core = core_.lock()) {
    std::lock_guard<std::mutex> lock(core->threads_mutex_);
    *list_entry_ = label_;
  }
  return thread_kind;
}

detail::thread_record::stamp detail::thread_record::local_stamp(const clock& c,
                                                                std::uint64_t generation,
                                                                clock::time_point t) {
  using namespace std::chrono;
  const sys_seconds second = floor<seconds>(t);
  // The UTC offset is looked up at most once per second and clock generation; records within the
  // same second reuse it.
  if (generation != time_clock_generation_ || second != cached_second_) {
    time_clock_generation_ = generation;
    cached_second_ = second;
    cached_offset_ = c.utc_offset(second);
    // Example: 23:30:00 UTC with an offset of +1 hour is 00:30:00 local on the next day. The day
    // began 1800 seconds ago, so day_from_ is 23:00:00 UTC, and the one-hour cap puts day_until_
    // at 00:30:00 UTC.
    const auto local = second + cached_offset_;
    day_ = floor<days>(local);
    const seconds since_midnight = duration_cast<seconds>(local - day_);
    day_from_ = second - since_midnight;
    day_until_ = std::min(day_from_ + days(1), clock::time_point(second + hours(1)));
  }
  const auto local = t + cached_offset_;
  return stamp{day_, duration_cast<microseconds>(local - day_)};
}

// Matches by serial, not address: a new sink may live where a removed one did and must start with
// no cached levels.
void detail::thread_record::sync_stacks(
    const std::map<const sink*, std::unique_ptr<sink_state>>& table, std::uint64_t version) {
  if (stacks_version_ == version) return;
  decltype(stacks_) synced;
  synced.reserve(table.size());
  for (const auto& entry : table) {
    const sink_state* state = entry.second.get();
    auto found = std::find_if(stacks_.begin(), stacks_.end(),
                              [state](const auto& s) { return s.first == state->serial; });
    if (found != stacks_.end()) {
      synced.push_back(std::move(*found));
    } else {
      synced.emplace_back(state->serial, std::vector<log_level>());
    }
  }
  stacks_ = std::move(synced);
  stacks_version_ = version;
}

// Works upward from the root, handing each module the level found for the one below it. Levels
// left above valid_depth_ by an opening that threw are cut off first.
void detail::thread_record::update_levels(std::vector<log_level>& levels, const sink& s,
                                          const module& root) const {
  if (levels.size() > valid_depth_) levels.resize(valid_depth_);
  for (std::size_t i = levels.size(); i < modules_.size(); ++i) {
    const log_level inherited = i == 0 ? NONE : levels[i - 1];
    // A module below the top may have ended out of order; it then counts as the root.
    std::shared_ptr<const module::detail> held = modules_[i].lock();
    levels.push_back(held ? s.level(module(std::move(held)), inherited) : s.level(root, inherited));
  }
  // open() reads levels.back(); the root, which is never dropped, guarantees an element.
  TD_ASSERT(!levels.empty());
}

log_record::entry* detail::thread_record::take_entry() {
  log_record::entry* e = spare_;
  if (e == nullptr) return new log_record::entry;
  // The entry is in use from here on, so a record opened while this one is unfinished gets an
  // entry of its own.
  spare_ = nullptr;
  e->buffer.text.clear();
  // Undoes manipulators such as std::hex left by the previous record; copyfmt does not touch the
  // error state, so that is cleared separately.
  e->stream.copyfmt(pristine_);
  e->stream.clear();
  return e;
}

void detail::thread_record::give_back(log_record::entry* e) {
  // Otherwise an idle entry would keep removed sinks alive.
  e->sinks.clear();
  // At most one entry is kept per thread, and one whose text grew beyond 64 KiB is freed rather
  // than held until the thread ends.
  if (spare_ == nullptr && e->buffer.text.capacity() <= max_pooled_capacity) {
    spare_ = e;
  } else {
    delete e;
  }
}

// ---------------------------------------------------------------------------------------------

detail::detail() = default;

detail::~detail() { live_core.store(nullptr, std::memory_order_release); }

detail* detail::live() { return live_core.load(std::memory_order_acquire); }

std::shared_ptr<detail> detail::reference() {
  if (core_released.load(std::memory_order_acquire)) return references().weak.lock();
  static core_owner owner;
  return references().weak.lock();
}

bool detail::ever_made() { return live() != nullptr || core_released.load(); }

detail::thread_record& detail::this_thread() {
  thread_record* record = this_thread_record;
  if (record == nullptr) {
    record = new thread_record(*this);
    this_thread_record = record;
    // A non-null value under the key is what makes pthreads call destroy_thread_record when the
    // thread exits.
    pthread_setspecific(thread_record_key(), record);
  } else {
    record->drop_left_modules();
  }
  return *record;
}

std::string detail::enter_module(const module& m, log_level level) {
  return this_thread().enter(m, level);
}

// A false answer costs only a full open(), so each doubt returns false: no verdict yet, a changed
// stack, table or clock, or a top module that has ended since.
bool detail::quick_reject(log_level level) const {
  const thread_record* record = this_thread_record;
  if (record == nullptr || !record->quick_valid_ || level <= record->quick_max_ ||
      record->quick_generation_ != record->stack_generation_ ||
      record->quick_version_ != table_version_.load(std::memory_order_acquire) ||
      record->modules_.back().expired()) {
    return false;
  }
  if (clock_generation() != record->time_clock_generation_) return false;
  const clock::time_point t = coarse_now_in_force();
  // The lower bound matters too: a clock set back before local midnight must go through open()
  // again.
  return t >= record->day_from_ && t < record->day_until_;
}

bool detail::live_core_rejects(log_level level) {
  const detail* core = live_core.load(std::memory_order_acquire);
  return core != nullptr && core->quick_reject(level);
}

log_record::entry* detail::open(log_level level) {
  // Held to the end, so no sink_state can be removed while the loop uses it.
  std::shared_lock<std::shared_mutex> lock(table_mutex_);
  thread_record& record = this_thread();
  const std::uint64_t generation = clock_generation();
  const clock& c = current_clock();
  const thread_record::stamp now = record.local_stamp(c, generation, c.now());
  // Relaxed is enough: the version changes only under the exclusive lock, which our shared lock
  // keeps out.
  const std::uint64_t version = table_version_.load(std::memory_order_relaxed);
  record.sync_stacks(table_, version);

  log_record::entry* e = record.take_entry();
  log_level most_admitted = NONE;
  try {
    std::size_t i = 0;
    for (const auto& [key, state] : table_) {
      // Done even for a sink that does not admit this level, because quick_reject relies on no
      // date line being due for the day.
      write_date_line(*state, now.day);
      // sync_stacks put stacks_ in table order, so one index follows both.
      std::vector<log_level>& levels = record.stacks_[i++].second;
      record.update_levels(levels, *state->target, root_);
      if (level <= levels.back()) e->sinks.push_back(state->target);
      most_admitted = std::max(most_admitted, levels.back());
    }
  } catch (...) {
    record.give_back(e);
    throw;
  }
  // Reached only when every sink has been brought up to date; after an exception the old depth
  // stands and the next opening repeats the work.
  record.valid_depth_ = record.modules_.size();
  record.quick_valid_ = true;
  record.quick_version_ = version;
  record.quick_generation_ = record.stack_generation_;
  record.quick_max_ = most_admitted;

  if (e->sinks.empty()) {
    record.give_back(e);
    return nullptr;
  }
  append_line_prefix(e->buffer.text, now.time_of_day, record.label(), level);
  return e;
}

void detail::write_date_line(sink_state& state, sys_days day) {
  // The shift by one keeps 0 free for "no date line yet": 1970-01-01 is 1, 1970-01-02 is 2. A day
  // at or before the recorded one writes nothing, so a clock that goes back adds no date line.
  const unsigned number = static_cast<unsigned>(day.time_since_epoch().count()) + 1;
  if (number <= state.last_date.load(std::memory_order_acquire)) return;
  bool new_day = false;
  {
    std::lock_guard<std::mutex> lock(state.date_mutex);
    const unsigned recorded = state.last_date.load(std::memory_order_relaxed);
    // Another thread may have recorded the day between the first look and the lock.
    if (number <= recorded) return;
    // False for a sink's first date line; true tells file_sink to start a new file.
    new_day = recorded != 0;
    state.last_date.store(number, std::memory_order_release);
  }
  // A sink's failure must not reach the statement that merely opened a record.
  try {
    state.target->write(date_line_text(day), true, new_day);
  } catch (const std::exception&) {
  } catch (const boost::exception&) {
  }
}

// Runs without the table lock: the entry's own references keep its sinks alive, so a sink removed
// after the opening still gets this line.
void detail::commit(log_record::entry* e) {
  finish_escaped(e->buffer.text);
  // Appended straight to the text, since a line break sent through the stream would be escaped.
  e->buffer.text.push_back('\n');
  for (const std::shared_ptr<sink>& s : e->sinks) {
    // The line goes to every sink even when one of them fails; the logging code goes on.
    try {
      s->write(e->buffer.text, false, false);
    } catch (const std::exception&) {
    } catch (const boost::exception&) {
    }
  }
  discard(e);
}

void detail::discard(log_record::entry* e) {
  // Null when the thread's record is already destroyed at thread exit; the entry then has no pool
  // to return to.
  if (thread_record* record = this_thread_record) {
    record->give_back(e);
  } else {
    delete e;
  }
}

void detail::add_sink(const std::shared_ptr<sink>& s) {
  if (!s) return;
  std::unique_lock<std::shared_mutex> lock(table_mutex_);
  auto& state = table_[s.get()];
  // Adding a registered sink again keeps its serial and last date, so it gets no second date line.
  if (state) return;
  state = std::make_unique<sink_state>();
  state->target = s;
  state->serial = next_serial_++;
  // Makes each thread's quick verdict stale and its next open() sync the level stacks.
  table_version_.fetch_add(1, std::memory_order_release);
}

void detail::remove_sink(const std::shared_ptr<sink>& s) {
  std::unique_lock<std::shared_mutex> lock(table_mutex_);
  if (table_.erase(s.get()) != 0) table_version_.fetch_add(1, std::memory_order_release);
}

// Labels are stored padded, so each is trimmed and blank ones are skipped; the rest are joined by
// single spaces.
std::string detail::active_threads_text() const {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  std::string text;
  for (const std::string& entry : threads_) {
    const auto first = entry.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    const auto last = entry.find_last_not_of(" \t\r\n");
    if (!text.empty()) text.push_back(' ');
    // For "  ab " first is 2 and last is 3, so 2 characters are copied.
    text.append(entry, first, last - first + 1);
  }
  return text;
}

}  // namespace applog
