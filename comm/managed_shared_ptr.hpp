// Managed pointers: long-lived owners learn, once and exactly when, that an object they do not
// own has gone away.
//
// A managed object is an ordinary std::shared_ptr whose control block carries the deleter
// boostx::detail::mp_deleter (make it with boostx::make_managed).  The deleter keeps a list of
// callbacks; when the last shared reference is released it runs every callback still
// registered, newest registration first, on the releasing thread, and only then destroys the
// object.  Weak references stop locking before the first callback runs.  Built on it:
//
//   managed_weak_ptr<T, Callback>  a weak pointer plus a callback run when the target goes
//                                  (every copy registers its own callback; destroying or
//                                  resetting it before that unregisters it).
//   managed_ptr_list<T>            a list whose elements remove themselves when their objects
//                                  go; wait_empty() waits until none is left.
//   managed_ptr_map<K, T>,         sorted maps (unique or multi keys) whose entries remove
//   managed_ptr_multimap<K, T>     themselves; their iterators pin (keep alive) the object of
//                                  the entry they stand on.
//   make_hold_token(f)             a shared token that runs f when its last copy is released.
//
// Callbacks must not throw (they run inside a deleter) and must not try to lock the object that
// is going away.  Tracking an object that was not made by make_managed throws bad_managed_ptr
// and changes nothing.
//
// Thread-safety: all operations may be called from any thread.  The containers take their own
// mutex only inside each operation and never release an object's last reference while holding
// it, so a callback may run on any thread at any time.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "applog/assert.hpp"

namespace boostx {

// Thrown when an object that was not made by make_managed (or a null pointer) is tracked.
class bad_managed_ptr : public std::exception {
 public:
  const char* what() const noexcept override { return "boostx::bad_managed_ptr"; }
};

namespace detail {

// One registered callback, linked into the callback list of one managed object.
struct mp_callback_node {
  virtual ~mp_callback_node() = default;
  virtual void invoke() = 0;

  std::shared_ptr<mp_callback_node> prev;
  std::shared_ptr<mp_callback_node> next;
};

// The callbacks of one managed object, newest first.
class mp_callback_list {
 public:
  void insert(const std::shared_ptr<mp_callback_node>& node);
  void erase(const std::shared_ptr<mp_callback_node>& node);
  // Unlinks and invokes every node, newest first, without the mutex (only the deleter calls
  // this, when no shared reference is left, so no insert or erase can run at the same time).
  void drain();

 private:
  std::shared_ptr<mp_callback_node> head;
  std::mutex mutex;
};

// The deleter of every managed object.
struct mp_deleter {
  std::unique_ptr<mp_callback_list> list;

  template <class T>
  void operator()(T* p) const noexcept {
    if (list) list->drain();
    delete p;
  }
};

// The callback list of a managed object; throws bad_managed_ptr for null or unmanaged pointers.
template <class T>
mp_callback_list& callbacks_of(const std::shared_ptr<T>& p) {
  mp_deleter* d = p ? std::get_deleter<mp_deleter>(p) : nullptr;
  if (d == nullptr || !d->list) throw bad_managed_ptr();
  return *d->list;
}

// The standard member types of the containers' iterators, which read as shared pointers.
template <class T>
struct iterator_types {
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::shared_ptr<T>;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::shared_ptr<T>*;
  using reference = const std::shared_ptr<T>&;
};

// Runs F when destroyed; handed out as shared tokens by make_hold_token.
template <class F>
class call_on_destruct {
 public:
  explicit call_on_destruct(F f) : f_(std::move(f)) {}
  ~call_on_destruct() { f_(); }
  call_on_destruct(const call_on_destruct&) = delete;
  call_on_destruct& operator=(const call_on_destruct&) = delete;

 private:
  F f_;
};

}  // namespace detail

// Makes a T whose going-away can be tracked.
template <class T, class... Args>
std::shared_ptr<T> make_managed(Args&&... args) {
  detail::mp_deleter deleter{std::make_unique<detail::mp_callback_list>()};
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), std::move(deleter));
}

// A token whose last copy, when released, runs f (on the releasing thread).
template <class F>
std::shared_ptr<detail::call_on_destruct<F>> make_hold_token(F f) {
  return std::make_shared<detail::call_on_destruct<F>>(std::move(f));
}

// A weak pointer to a managed object with a callback run (with no arguments) when the object
// goes away.  An empty managed_weak_ptr has no target and no callback.
template <class T, class Callback>
class managed_weak_ptr {
 public:
  struct internal final : detail::mp_callback_node {
    explicit internal(Callback c) : callback(std::move(c)) {}
    void invoke() override { callback(); }
    Callback callback;
  };

  managed_weak_ptr() = default;
  managed_weak_ptr(const std::shared_ptr<T>& target, Callback callback)
      : target_(target), node_(attach(target, std::move(callback))) {}
  // The copy registers a callback of its own (a copy of o's) while the target lives.
  managed_weak_ptr(const managed_weak_ptr& o) : target_(o.target_) {
    if (std::shared_ptr<T> t = o.target_.lock()) node_ = attach(t, o.node_->callback);
  }
  managed_weak_ptr(managed_weak_ptr&& o) noexcept
      : target_(std::move(o.target_)), node_(std::move(o.node_)) {}
  managed_weak_ptr& operator=(managed_weak_ptr o) noexcept {
    swap(o);
    return *this;
  }
  ~managed_weak_ptr() { detach(); }

  // Tracks `target` instead; the old registration is removed.  On bad_managed_ptr nothing
  // changes.
  void reset(const std::shared_ptr<T>& target, Callback callback) {
    std::shared_ptr<internal> node = attach(target, std::move(callback));
    detach();
    target_ = target;
    node_ = std::move(node);
  }
  void reset() {
    detach();
    target_.reset();
    node_.reset();
  }
  void swap(managed_weak_ptr& o) noexcept {
    target_.swap(o.target_);
    node_.swap(o.node_);
  }

  // The target, or null once its last shared reference has gone.
  std::shared_ptr<T> lock() const { return target_.lock(); }
  bool expired() const { return target_.expired(); }
  // The registered callback object (null when empty); containers keep their positions in it.
  Callback* callback() const { return node_ ? &node_->callback : nullptr; }

 private:
  static std::shared_ptr<internal> attach(const std::shared_ptr<T>& target, Callback callback) {
    detail::mp_callback_list& list = detail::callbacks_of(target);
    auto node = std::make_shared<internal>(std::move(callback));
    list.insert(node);
    return node;
  }
  void detach() {
    if (!node_) return;
    if (std::shared_ptr<T> t = target_.lock()) detail::callbacks_of(t).erase(node_);
  }

  std::weak_ptr<T> target_;
  std::shared_ptr<internal> node_;
};

// A list of managed objects; each element removes itself when its object goes away.
template <class T>
class managed_ptr_list {
  struct internal;
  struct internal_erase;
  using element = managed_weak_ptr<T, internal_erase>;
  using position = typename std::list<element>::iterator;

  struct internal_erase {
    std::weak_ptr<internal> list;
    std::optional<position> pos;  // empty: erases nothing
    void operator()();
  };

  struct internal {
    std::list<element> elements;
    boost::mutex mutex;
    boost::condition_variable emptied;
  };

 public:
  // Walks the elements whose objects are alive; the current object is kept alive while the
  // iterator stands on it.
  class iterator : public detail::iterator_types<T> {
   public:
    using reference = typename detail::iterator_types<T>::reference;
    iterator() = default;
    reference operator*() const { return current_; }
    T* operator->() const { return current_.get(); }
    iterator& operator++() {
      std::shared_ptr<T> old;
      {
        boost::lock_guard<boost::mutex> lock(list_->mutex);
        old = std::move(current_);
        pos_ = first_live(*list_, std::next(pos_), current_);
      }
      return *this;  // `old` is released here, outside the mutex
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class managed_ptr_list;
    // Declared first so that the pinned object is released before the list.
    std::shared_ptr<internal> list_;
    position pos_;
    std::shared_ptr<T> current_;
  };

  managed_ptr_list() : state_(std::make_shared<internal>()) {}

  // Adds `p` at the end.  Throws bad_managed_ptr when `p` is not a managed object.
  void insert(const std::shared_ptr<T>& p) {
    boost::lock_guard<boost::mutex> lock(state_->mutex);
    state_->elements.push_back(element(p, internal_erase{state_, std::nullopt}));
    const position it = std::prev(state_->elements.end());
    it->callback()->pos = it;
  }

  iterator begin() const {
    iterator i;
    i.list_ = state_;
    boost::lock_guard<boost::mutex> lock(state_->mutex);
    i.pos_ = first_live(*state_, state_->elements.begin(), i.current_);
    return i;
  }
  iterator end() const {
    iterator i;
    i.list_ = state_;
    i.pos_ = state_->elements.end();
    return i;
  }

  bool empty() const {
    boost::lock_guard<boost::mutex> lock(state_->mutex);
    return state_->elements.empty();
  }
  std::size_t size() const {
    boost::lock_guard<boost::mutex> lock(state_->mutex);
    return state_->elements.size();
  }

  // Waits (interruptibly, a boost::thread interruption point) until the list is empty or
  // `timeout` has passed; returns whether it is empty.
  template <class Rep, class Period>
  bool wait_empty(std::chrono::duration<Rep, Period> timeout) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    boost::unique_lock<boost::mutex> lock(state_->mutex);
    return state_->emptied.wait_for(lock, boost::chrono::milliseconds(ms.count()),
                                    [this] { return state_->elements.empty(); });
  }

 private:
  // Requires the mutex.  The first element from `from` whose object can be locked (kept in
  // `pinned`), or the end.
  static position first_live(internal& s, position from, std::shared_ptr<T>& pinned) {
    for (; from != s.elements.end(); ++from) {
      pinned = from->lock();
      if (pinned) return from;
    }
    return from;
  }

  std::shared_ptr<internal> state_;
};

template <class T>
void managed_ptr_list<T>::internal_erase::operator()() {
  const std::shared_ptr<internal> s = list.lock();
  if (!s) return;
  boost::lock_guard<boost::mutex> lock(s->mutex);
  if (!pos) return;
  // Erasing destroys the element and so this eraser's node; the draining deleter holds the node
  // until the call returns, so the members read below stay valid.
  const position it = *pos;
  pos.reset();
  s->elements.erase(it);
  if (s->elements.empty()) s->emptied.notify_all();
}

namespace detail {

// A sorted map of managed objects (several entries per key when Multi); each entry removes
// itself when its object goes away.  Use managed_ptr_map or managed_ptr_multimap.
template <class K, class T, class Compare, bool Multi>
class managed_ptr_map_base {
  struct internal;
  struct locked_iterator;
  struct internal_erase;
  using entry = managed_weak_ptr<T, internal_erase>;
  using tree =
      std::conditional_t<Multi, std::multimap<K, entry, Compare>, std::map<K, entry, Compare>>;
  using position = typename tree::iterator;
  using pin_ptr = std::shared_ptr<locked_iterator>;

  struct internal_erase {
    std::weak_ptr<internal> map;
    std::optional<position> pos;  // empty: erases nothing
    std::weak_ptr<locked_iterator> pin;
    void operator()() {
      const std::shared_ptr<internal> s = map.lock();
      if (!s) return;
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!pos) return;
      const position it = *pos;
      pos.reset();
      s->entries.erase(it);
    }
  };

  // The pin of one position, shared by every iterator standing on it.  Declared so that the
  // object is released before the map.
  struct locked_iterator {
    std::shared_ptr<internal> map;
    position pos;
    std::shared_ptr<T> object;  // null for the end
  };

  struct internal {
    tree entries;
    std::mutex mutex;
    // The end pin refers to its map weakly (the map keeps it); it is never advanced.
    pin_ptr end_pin;
  };

 public:
  using key_type = K;

  class iterator : public detail::iterator_types<T> {
   public:
    using reference = typename detail::iterator_types<T>::reference;
    iterator() = default;
    reference operator*() const { return pin_->object; }
    T* operator->() const { return pin_->object.get(); }
    // The key of the entry.  Requires: not the end.
    const K& key() const { return pin_->pos->first; }
    // Requires: not the end.
    iterator& operator++() {
      pin_ptr old = std::move(pin_);
      pin_ptr passed;  // a pin beyond the range, released outside the mutex too
      const std::shared_ptr<internal>& s = old->map;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        pin_ = first_pin(s, std::next(old->pos), s->entries.end(), end_pin(*s));
        // Entries inserted after equal_range() may lie between the range's last entry and its
        // end pin; the walk stops at the first key beyond the range's.
        if (range_ && pin_ != range_->upper &&
            (pin_->pos == s->entries.end() || Compare()(range_->key, pin_->pos->first))) {
          passed = std::move(pin_);
          pin_ = range_->upper;
        }
      }
      return *this;  // `old` and `passed` are released here, outside the mutex
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.pin_ == b.pin_; }

   private:
    friend class managed_ptr_map_base;
    struct range {
      K key;
      pin_ptr upper;
    };
    explicit iterator(pin_ptr pin, std::shared_ptr<const range> r = nullptr)
        : pin_(std::move(pin)), range_(std::move(r)) {}
    pin_ptr pin_;
    std::shared_ptr<const range> range_;  // set on iterators made by equal_range
  };

  managed_ptr_map_base() : state_(std::make_shared<internal>()) {}

  // Multi: inserts after the entries of equal key and returns an iterator to the new entry.
  // Unique: returns (iterator, inserted) as std::map::insert, except that an entry whose object
  // is going away is taken over by the new value (inserted = true).  Throws bad_managed_ptr for
  // an object not made by make_managed.
  auto insert(const K& key, const std::shared_ptr<T>& p) {
    // Registered before the mutex is taken; an entry not used is unregistered after the mutex is
    // released (it is declared before the lock).
    entry e(p, internal_erase{state_, std::nullopt, {}});
    std::lock_guard<std::mutex> lock(state_->mutex);
    tree& entries = state_->entries;
    if constexpr (Multi) {
      const position it = entries.emplace(key, std::move(e));
      it->second.callback()->pos = it;
      return iterator(live_pin(state_, it));
    } else {
      using result = std::pair<iterator, bool>;
      const position found = entries.find(key);
      if (found == entries.end()) {
        const position it = entries.emplace(key, std::move(e)).first;
        it->second.callback()->pos = it;
        return result(iterator(live_pin(state_, it)), true);
      }
      if (pin_ptr pin = live_pin(state_, found)) return result(iterator(std::move(pin)), false);
      // The old object is going away and its eraser has not run yet: it must erase nothing now.
      found->second.callback()->pos.reset();
      found->second = std::move(e);
      found->second.callback()->pos = found;
      return result(iterator(live_pin(state_, found)), true);
    }
  }

  // The live entries of `key`, in insertion order.
  std::pair<iterator, iterator> equal_range(const K& key) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto [lo, hi] = state_->entries.equal_range(key);
    pin_ptr upper = first_pin(state_, hi, state_->entries.end(), end_pin(*state_));
    pin_ptr lower = first_pin(state_, lo, upper->pos, upper);
    auto r = std::make_shared<const typename iterator::range>(typename iterator::range{key, upper});
    return {iterator(std::move(lower), r), iterator(std::move(upper), r)};
  }

  // The objects of the live entries of `key`, in insertion order: a snapshot that pins them
  // without iterators (cheaper when the caller only visits each object once).
  boost::container::small_vector<std::shared_ptr<T>, 4> live_objects(const K& key) const {
    boost::container::small_vector<std::shared_ptr<T>, 4> objects;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto [it, last] = state_->entries.equal_range(key);
    for (; it != last; ++it)
      if (std::shared_ptr<T> object = it->second.lock()) objects.push_back(std::move(object));
    return objects;
  }

  // The first live entry of `key`, or end().
  iterator find(const K& key) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto [lo, hi] = state_->entries.equal_range(key);
    return iterator(first_pin(state_, lo, hi, end_pin(*state_)));
  }

  iterator begin() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return iterator(
        first_pin(state_, state_->entries.begin(), state_->entries.end(), end_pin(*state_)));
  }
  iterator end() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return iterator(end_pin(*state_));
  }

  // Entries in the map, counting those whose objects are going away and not yet removed.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries.size();
  }
  bool empty() const { return size() == 0; }

 private:
  // The functions below require the mutex.  Pins they make are handed to the caller, never
  // released under the mutex (releasing a pin may release an object and run its erasers).
  static pin_ptr end_pin(internal& s) {
    if (!s.end_pin) {
      // The end of a std::map or std::multimap never moves, so the pin is set once.
      s.end_pin = std::make_shared<locked_iterator>();
      s.end_pin->pos = s.entries.end();
    }
    return s.end_pin;
  }
  // The pin of an entry whose object is alive (shared with the iterators already on it), else
  // null.
  static pin_ptr live_pin(const std::shared_ptr<internal>& s, position pos) {
    internal_erase& eraser = *pos->second.callback();
    if (pin_ptr pin = eraser.pin.lock()) return pin;
    std::shared_ptr<T> object = pos->second.lock();
    if (!object) return nullptr;
    auto pin = std::make_shared<locked_iterator>(locked_iterator{s, pos, std::move(object)});
    eraser.pin = pin;
    return pin;
  }
  // The pin of the first live entry in [from, last), else `otherwise`.
  static pin_ptr first_pin(const std::shared_ptr<internal>& s, position from, position last,
                           pin_ptr otherwise) {
    for (; from != last; ++from)
      if (pin_ptr pin = live_pin(s, from)) return pin;
    return otherwise;
  }

  std::shared_ptr<internal> state_;
};

}  // namespace detail

template <class K, class T, class Compare = std::less<K>>
using managed_ptr_map = detail::managed_ptr_map_base<K, T, Compare, false>;
template <class K, class T, class Compare = std::less<K>>
using managed_ptr_multimap = detail::managed_ptr_map_base<K, T, Compare, true>;

}  // namespace boostx
