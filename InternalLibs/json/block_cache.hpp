// Per-thread caches of freed small blocks, for the short-lived shared states and handlers that a
// walk through a value creates and drops by the thousand (one per string, array and object).
//
// A block freed here is kept on the freeing thread's list for its size class (sizes rounded up
// to 16 bytes, up to kMaxCachedBlock) and handed out again by the next allocation of that class
// on that thread; the general allocator is only asked when the list is empty.  Each list keeps
// at most a few hundred blocks; the rest go back at once.  Of larger blocks a thread keeps only
// the last one freed, for the next allocation of exactly its size (one decoder per message is
// made and dropped on the same few threads).  A block may be
// freed on another thread than the one that allocated it.  The lists are released when their
// thread ends; blocks freed after that go straight back to the general allocator.
//
// Thread-safety: every thread has its own lists; nothing is shared.
#pragma once

#include <cstddef>
#include <new>

namespace json::detail {

inline constexpr std::size_t kMaxCachedBlock = 256;

// A block of at least `size` bytes aligned for any standard type; throws std::bad_alloc.
void* cached_allocate(std::size_t size);
// Requires: `p` came from cached_allocate(size) with the same size (on any thread).
void cached_deallocate(void* p, std::size_t size) noexcept;

// A standard allocator over the caches (for std::allocate_shared).
template <class T>
struct cached_allocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  cached_allocator() = default;
  template <class U>
  cached_allocator(const cached_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(cached_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { cached_deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const cached_allocator<U>&) const noexcept {
    return true;
  }
};

// Gives a class cached allocation: `class X : public cached_new { ... }`.  Requires: the class
// is not over-aligned.
struct cached_new {
  static void* operator new(std::size_t size) { return cached_allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { cached_deallocate(p, size); }
};

}  // namespace json::detail
