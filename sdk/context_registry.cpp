// The registry of live contexts.
//
// Every export checks its context here, on many threads at once, while contexts are made and
// ended only now and then. So a check writes nothing shared: it looks the pointer up in an
// open-addressing hash set of atomic slots and validates the look-up with a sequence count
// that every change makes odd while it runs (a reader that overlapped a change looks again).
// A thread keeps the context it last found with the count it was found under; while the count
// is the same, that context is still there (context.hpp).
// Changes are serialised by a mutex. A table that grows is replaced, and the old one is kept
// until the process ends, since a reader may still be scanning it; tables double, so all the
// kept ones together are no larger than the current one.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/context.hpp"

namespace context_registry_detail {

constinit std::atomic<std::uint64_t> changes{0};
constinit thread_local last_found_t last_found{nullptr, 1};

}  // namespace context_registry_detail

namespace {

using context_registry_detail::changes;

using slot_t = std::atomic<std::uintptr_t>;

struct hash_table {
  explicit hash_table(std::size_t capacity_in)
      : capacity(capacity_in), slots(std::make_unique<slot_t[]>(capacity_in)) {}
  std::size_t capacity;  // a power of two; at most half the slots are used
  std::unique_ptr<slot_t[]> slots;

  std::size_t home(std::uintptr_t key) const {
    return static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull) & (capacity - 1);
  }
};

class registry_state {
 public:
  void add(sdk_context_t* context) {
    std::lock_guard lock(mutex_);
    ordered_.push_back(context);
    begin_change();
    if (ordered_.size() * 2 > table_->capacity) grow();
    insert(*table_, key(context));
    end_change();
  }

  void remove(sdk_context_t* context) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(ordered_.begin(), ordered_.end(), context);
    if (found == ordered_.end()) return;
    ordered_.erase(found);
    begin_change();
    erase(*table_, key(context));
    end_change();
  }

  bool contains(const sdk_context_t* context) const {
    const std::uintptr_t wanted = key(context);
    for (;;) {
      const std::uint64_t before = changes.load(std::memory_order_acquire);
      if (before & 1u) {
        std::this_thread::yield();
        continue;
      }
      const hash_table& t = *current_.load(std::memory_order_acquire);
      bool found = false;
      std::size_t i = t.home(wanted);
      for (std::size_t probes = 0; probes < t.capacity; ++probes) {
        const std::uintptr_t slot = t.slots[i].load(std::memory_order_relaxed);
        if (slot == 0) break;
        if (slot == wanted) {
          found = true;
          break;
        }
        i = (i + 1) & (t.capacity - 1);
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (changes.load(std::memory_order_relaxed) == before) {
        if (found) context_registry_detail::last_found = {context, before};
        return found;
      }
    }
  }

  std::vector<sdk_context_t*> detach_all() {
    std::lock_guard lock(mutex_);
    std::vector<sdk_context_t*> detached;
    detached.swap(ordered_);
    begin_change();
    for (std::size_t i = 0; i < table_->capacity; ++i) {
      table_->slots[i].store(0, std::memory_order_relaxed);
    }
    end_change();
    return detached;
  }

 private:
  static std::uintptr_t key(const sdk_context_t* context) {
    return reinterpret_cast<std::uintptr_t>(context);
  }

  void begin_change() {
    changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void end_change() {
    changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  static void insert(hash_table& t, std::uintptr_t k) {
    std::size_t i = t.home(k);
    while (t.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & (t.capacity - 1);
    t.slots[i].store(k, std::memory_order_relaxed);
  }

  // Linear probing's deletion by moving later members of the run back: no tombstones.
  static void erase(hash_table& t, std::uintptr_t k) {
    const std::size_t mask = t.capacity - 1;
    std::size_t hole = t.home(k);
    while (t.slots[hole].load(std::memory_order_relaxed) != k) hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask;; next = (next + 1) & mask) {
      const std::uintptr_t moved = t.slots[next].load(std::memory_order_relaxed);
      if (moved == 0) break;
      const std::size_t home = t.home(moved);
      // Moves back only a member whose home does not lie in (hole, next].
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        t.slots[hole].store(moved, std::memory_order_relaxed);
        hole = next;
      }
    }
    t.slots[hole].store(0, std::memory_order_relaxed);
  }

  void grow() {
    auto bigger = std::make_unique<hash_table>(table_->capacity * 2);
    for (std::size_t i = 0; i < table_->capacity; ++i) {
      const std::uintptr_t k = table_->slots[i].load(std::memory_order_relaxed);
      if (k != 0) insert(*bigger, k);
    }
    retired_.push_back(std::move(table_));
    table_ = std::move(bigger);
    current_.store(table_.get(), std::memory_order_release);
  }

  std::mutex mutex_;
  std::vector<sdk_context_t*> ordered_;  // in order of creation
  std::unique_ptr<hash_table> table_ = std::make_unique<hash_table>(16);
  std::vector<std::unique_ptr<hash_table>> retired_;
  std::atomic<const hash_table*> current_{table_.get()};
};

// Made on first use and never destroyed: exports may run while the library unloads.
registry_state& registry() {
  static registry_state* state = new registry_state;
  return *state;
}

}  // namespace

void context_registry::add(sdk_context_t* context) { registry().add(context); }

void context_registry::remove(sdk_context_t* context) { registry().remove(context); }

bool context_registry_detail::contains_looked_up(const sdk_context_t* context) {
  return registry().contains(context);
}

void context_registry::finalize_all() {
  // Destroyed after the lock is released: a results callback that checks a context while
  // its detector stops does not wait on it.
  for (sdk_context_t* context : registry().detach_all()) delete context;
}
