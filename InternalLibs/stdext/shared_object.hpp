// The reference-counted storage under every shared type of stdx: an object with an atomic use
// count, and `stdx::shared_ref<T>`, the one-word pointer that holds one count of it.
//
// Counts are changed with atomic read-modify-write operations, so references to one storage may
// be copied and dropped on any number of threads at once.  The object itself is not locked: what
// it holds must either be immutable or be changed only by a holder that has seen a use count of 1
// (the copy-on-write rule of stdx::vector and stdx::map).
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace stdx {

// Base of every shared storage.  A new object starts with a count of 1, owned by the
// shared_ref that adopts it.
class shared_object {
 public:
  shared_object() = default;
  shared_object(const shared_object&) = delete;
  shared_object& operator=(const shared_object&) = delete;

  void add_ref() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Adds or gives back `n` counts in one operation (for holders that hand out many copies).
  // Giving back must leave at least one count: the caller still holds its own.
  void add_refs(long n) const noexcept { count_.fetch_add(n, std::memory_order_relaxed); }
  void release_refs(long n) const noexcept { count_.fetch_sub(n, std::memory_order_release); }
  void release() const noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Acquire, so that a holder that sees 1 also sees every write made before the other holders
  // let go.
  long use_count() const noexcept { return count_.load(std::memory_order_acquire); }

 protected:
  virtual ~shared_object() = default;

 private:
  mutable std::atomic<long> count_{1};
};

// Holds any object T as a shared storage (used for the owner of a binary's bytes).
template <class T>
class shared_holder final : public shared_object {
 public:
  template <class... Args>
  explicit shared_holder(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

// Intrusive shared pointer to a shared_object (or a type derived from it).  Null is allowed.
template <class T>
class shared_ref {
 public:
  shared_ref() noexcept = default;
  // Takes over the initial count of a freshly created object.
  static shared_ref adopt(T* fresh) noexcept {
    shared_ref r;
    r.p_ = fresh;
    return r;
  }
  // Shares an existing object (count + 1).
  static shared_ref share(T* existing) noexcept {
    if (existing) existing->add_ref();
    return adopt(existing);
  }

  shared_ref(const shared_ref& o) noexcept : p_(o.p_) {
    if (p_) p_->add_ref();
  }
  shared_ref(shared_ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
  shared_ref(const shared_ref<U>& o) noexcept : p_(o.get()) {
    if (p_) p_->add_ref();
  }
  template <class U>
  shared_ref(shared_ref<U>&& o) noexcept : p_(o.detach_pointer()) {}
  ~shared_ref() {
    if (p_) p_->release();
  }
  shared_ref& operator=(const shared_ref& o) noexcept {
    shared_ref(o).swap(*this);
    return *this;
  }
  shared_ref& operator=(shared_ref&& o) noexcept {
    shared_ref(std::move(o)).swap(*this);
    return *this;
  }

  void reset() noexcept { shared_ref().swap(*this); }
  void swap(shared_ref& o) noexcept { std::swap(p_, o.p_); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  long use_count() const noexcept { return p_ ? p_->use_count() : 0; }

  // Gives up the pointer without releasing its count.
  T* detach_pointer() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const shared_ref<T>& a, const shared_ref<U>& b) noexcept {
  return a.get() == b.get();
}

// Creates T (derived from shared_object) and returns the only reference to it.
template <class T, class... Args>
shared_ref<T> make_shared_object(Args&&... args) {
  return shared_ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// A process-wide instance of T made on first use and never released: its count never drops to 0.
template <class T>
T* immortal_instance() {
  static T* const instance = new T();
  return instance;
}

}  // namespace stdx
