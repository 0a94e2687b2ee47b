#include "json/block_cache.hpp"

#include <utility>

namespace json::detail {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxCachedBlock / kGranule;
// Enough for the pullers one walk holds at a time and for bursts of freed siblings.
constexpr unsigned kMaxPerClass = 256;

struct free_block {
  free_block* next;
};

// Trivially destructible, so that it stays usable (as "closed") while and after the thread's
// other thread-local objects are destroyed.
struct thread_lists {
  free_block* head[kClasses];
  unsigned count[kClasses];
  // The last larger block freed here, for the next allocation of the same size.
  void* spare;
  std::size_t spare_size;
  bool registered;
  bool closed;
};

thread_local thread_lists lists{};

void release_all() noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (free_block* b = lists.head[c]) {
      lists.head[c] = b->next;
      ::operator delete(b);
    }
    lists.count[c] = 0;
  }
  ::operator delete(lists.spare);
  lists.spare = nullptr;
}

// Releases the lists when the thread ends; later frees bypass them.
struct thread_closer {
  ~thread_closer() {
    lists.closed = true;
    release_all();
  }
};

void register_closer() {
  thread_local thread_closer closer;
  (void)closer;
  lists.registered = true;
}

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* cached_allocate(std::size_t size) {
  if (size == 0) return ::operator new(size);
  if (!lists.registered) register_closer();  // lists are kept only on registered threads
  if (size > kMaxCachedBlock) {
    if (lists.spare != nullptr && lists.spare_size == size) {
      return std::exchange(lists.spare, nullptr);
    }
    return ::operator new(size);
  }
  const std::size_t c = class_of(size);
  if (free_block* b = lists.head[c]) {
    lists.head[c] = b->next;
    --lists.count[c];
    return b;
  }
  return ::operator new((c + 1) * kGranule);
}

void cached_deallocate(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (size == 0 || !lists.registered || lists.closed) {
    ::operator delete(p);
    return;
  }
  if (size > kMaxCachedBlock) {
    ::operator delete(std::exchange(lists.spare, p));
    lists.spare_size = size;
    return;
  }
  const std::size_t c = class_of(size);
  if (lists.count[c] >= kMaxPerClass) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<free_block*>(p);
  b->next = lists.head[c];
  lists.head[c] = b;
  ++lists.count[c];
}

}  // namespace json::detail
