// The push framework's state and delivery algorithm (see json/basic_pusher.hpp for the contract).
//
// Included only where the four pusher kinds are instantiated (pushers.cpp): everything here needs
// json::value_pusher complete.
#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <memory>
#include <span>
#include <vector>

#include "applog/assert.hpp"
#include "json/basic_pusher.hpp"
#include "json/pusher_log.hpp"

namespace json::detail {

// The elements pushed and not yet delivered, in push order: a vector consumed from the front.
// Removing from the front releases the elements at once and reuses the storage, so a pusher that
// delivers as it receives allocates nothing per element.
template <class E>
class pusher_buffer {
 public:
  using value_type = E;

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  E& operator[](std::size_t i) noexcept { return items_[head_ + i]; }
  const E& operator[](std::size_t i) const noexcept { return items_[head_ + i]; }
  E& front() noexcept { return items_[head_]; }
  std::span<const E> elements() const noexcept { return {items_.data() + head_, size()}; }

  void push_back(E&& e) { items_.push_back(std::move(e)); }
  void push_back(const E& e) { items_.push_back(e); }
  void push_front(E&& e) {
    if (head_ > 0) {
      items_[--head_] = std::move(e);
    } else {
      items_.insert(items_.begin(), std::move(e));
    }
  }
  // Removes up to n elements from the front.
  void erase_front(std::size_t n) {
    n = std::min(n, size());
    if (head_ + n == items_.size()) return clear();  // the usual case: everything delivered
    for (std::size_t i = head_; i < head_ + n; ++i) items_[i] = E();
    head_ += n;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void pop_front() { erase_front(1); }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<E> items_;
  std::size_t head_ = 0;
};

// A position in a pusher's buffer kept as (container, offset): elements appended while a run is
// being read (a push from inside the range handler) leave it valid, where an iterator would be
// invalidated.
template <class Deque>
struct buffer_position {
  const Deque* container;
  std::size_t offset;

  const typename Deque::value_type& operator*() const {
    TD_ASSERT(offset < container->size());
    return (*container)[offset];
  }
  buffer_position& operator++() {
    ++offset;
    return *this;
  }
  friend bool operator==(const buffer_position& a, const buffer_position& b) {
    return a.container == b.container && a.offset == b.offset;
  }
};

template <class E, class F, class O>
struct basic_pusher<E, F, O>::internal {
  using const_buffer_type = typename O::const_buffer_type;
  using buffer_type = pusher_buffer<E>;

  // Calls deliver() of the parent when the child it is registered on completes, and keeps the
  // parent's state alive until then.  While the parent waits with no element handler, its own
  // buffer holds the child, so the reference is weak (a strong one would make a cycle that
  // outlives both when the producer abandons them); it is made strong through `upgrade` once a
  // range handler takes the child out of the buffer.
  struct parent_handler {
    std::shared_ptr<internal> strong;
    std::weak_ptr<internal> weak;
    std::shared_ptr<std::shared_ptr<internal>> upgrade;

    void operator()() const {
      std::shared_ptr<internal> ptr = strong;
      if (!ptr && upgrade) ptr = *upgrade;
      if (!ptr) ptr = weak.lock();
      if (!ptr) return;  // the parent is gone: nobody can observe it any more
      TD_ASSERT(ptr->stalled);
      ptr->stalled = false;
      ptr->stall_position.reset();
      ptr->stall_upgrade.reset();
      ptr->deliver(ptr);
    }
  };

  internal() = default;
  // Complete from the start, holding `complete` as its final value.
  explicit internal(F&& complete) requires(O::ranges) : const_buffer(std::move(complete)) {
    final_size = O::size_of_final(const_buffer);
    final = true;
  }
  explicit internal(F&& complete) requires(!O::ranges) {
    final_size = O::size_of_final(complete);
    const_buffer.push_back(std::move(complete));
    final = true;
  }
  internal(const internal&) = delete;
  internal& operator=(const internal&) = delete;
  ~internal() {
    if ((!final || stalled) && !abandoned) {
      log_incomplete_pusher(kind_name(), stalled || final_size || size_thus_far != 0);
    }
  }

  static const std::string& kind_name() {
    static const std::string name = pusher_kind_name(typeid(F));
    return name;
  }

  // --- the final value kept in const_buffer ---
  bool holds_final() const noexcept { return !const_buffer.empty(); }
  void store_final(F&& f) {
    if constexpr (O::ranges) {
      const_buffer = std::move(f);
    } else {
      const_buffer.assign(1, std::move(f));
    }
  }
  void build_from_buffer(const key_predicate& order) {
    TD_ASSERT(const_buffer.empty());
    if constexpr (holds_values) {
      if (buffer.empty() && held_pushers.empty()) {  // the held values are the final value
        store_final(F(std::move(held)));
        held.clear();
        return;
      }
      if (buffer.empty()) {  // held values and pushers, read as build_final reads elements
        std::vector<value> out;
        out.reserve(held.size() + held_pushers.size());
        merge_held([&out](const E& e) { out.push_back(e.final_value()); },
                   [&out](value& v) { out.push_back(std::move(v)); });
        store_final(F(std::move(out)));
        return;
      }
      materialize();
    }
    store_final(O::build_final(buffer.elements(), order));
    buffer.clear();
  }
  bool has_buffered() const noexcept { return !buffer.empty() || holding(); }

  // --- complete values held without pushers (arrays) ---
  //
  // A complete json::value pushed while no element handler can see it (none attached, none
  // running) is kept as it is: if the array completes that way its final value is made of these
  // values without a value pusher and a pusher state for each.  They become value pushers at the
  // end of the buffer, in push order, before anything else reads the buffer.
  // A pusher pushed while values are held is held too, between them (held_pushers), so that a
  // value begun in one chunk and ended in the next does not turn the values before it into
  // pushers.
  static constexpr bool holds_values = std::is_same_v<E, value_pusher>;
  bool may_hold_value() const noexcept {
    return holds_values && !final && !range_handler && !delivering && !handler_busy;
  }
  bool holding() const noexcept { return !held.empty() || !held_pushers.empty(); }
  bool holds_incomplete_pusher() const noexcept {
    for (const auto& p : held_pushers)
      if (!O::is_complete(p.second)) return true;
    return false;
  }
  // Calls on_pusher and on_value for everything held, in push order, and empties both.
  template <class OnPusher, class OnValue>
  void merge_held(OnPusher on_pusher, OnValue on_value) {
    std::size_t p = 0;
    for (std::size_t i = 0; i <= held.size(); ++i) {
      for (; p < held_pushers.size() && held_pushers[p].first == i; ++p)
        on_pusher(held_pushers[p].second);
      if (i < held.size()) on_value(held[i]);
    }
    held.clear();
    held_pushers.clear();
  }
  void materialize() {
    if constexpr (holds_values) {
      if (!holding()) return;
      merge_held([this](E& e) { buffer.push_back(std::move(e)); },
                 [this](const value& v) { buffer.push_back(E(v)); });
    }
  }

  // --- delivery ---

  // Runs delivery; a call made while delivery is already running on this state (from inside a
  // handler) only asks the running loop to look again, so that elements keep their order.
  void deliver(const std::shared_ptr<internal>& self) {
    if (delivering) {
      redeliver = true;
      return;
    }
    running scope(*this);
    do {
      redeliver = false;
      deliver_once(self);
    } while (redeliver);
  }

  // Marks delivery as running on this state for its lifetime.
  struct running {
    internal& s;
    explicit running(internal& st) : s(st) { s.delivering = true; }
    ~running() { s.delivering = s.redeliver = false; }
  };

  // True when pushing `element` would make deliver() hand exactly this element to the range
  // handler as a run of its own: a handler is attached and idle, nothing waits before it, and
  // the element is complete (so the run does not stall).
  bool hands_over_directly(const E& element) const requires(O::ranges) {
    return range_handler && !delivering && !stalled && buffer.empty() && !holds_final() &&
           O::is_complete(element);
  }

  // deliver() for an element that hands_over_directly(): the run is read from the element itself
  // instead of from the buffer, with the same calls and the same outcome.  When the handler
  // throws, the element is left buffered ahead of anything pushed during the call, as deliver()
  // would have left it.
  void deliver_directly(E&& element, const std::shared_ptr<internal>& self) requires(O::ranges) {
    const E* const one = &element;
    deliver_one(
        iterator(one), iterator(one + 1), [&] { return std::move(element); }, self);
  }
  // The same for a complete value pushed as it is (arrays): the run reads it as the value pusher
  // that a plain push would have made of it.
  void deliver_value_directly(const value& v,
                              const std::shared_ptr<internal>& self) requires(holds_values) {
    const value* const one = &v;
    deliver_one(
        iterator(one), iterator(one + 1), [&] { return E(v); }, self);
  }
  template <class Element>
  void deliver_one(iterator first, iterator last, Element element,
                   const std::shared_ptr<internal>& self) {
    running scope(*this);
    {
      std::unique_ptr<range_handler_base> h = std::move(range_handler);
      handler_out out(*this);
      try {
        h->call(std::move(first), std::move(last));
      } catch (...) {
        buffer.push_front(element());
        throw;
      }
      range_handler = std::move(h);
    }
    // Pushes, the end or handlers made during the call are delivered as deliver() would.
    while (redeliver) {
      redeliver = false;
      deliver_once(self);
    }
  }

  void deliver_once(const std::shared_ptr<internal>& self) {
    if (stalled && !stall_position) return;  // waiting for a child
    if constexpr (!O::ranges) {
      if (value_handler) return deliver_chunks(self);
    } else {
      if (range_handler) return deliver_runs(self);
    }
    if (!final || stalled) return;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (!O::is_complete(buffer[i])) {
        if constexpr (O::ranges) {
          auto upgrade = std::make_shared<std::shared_ptr<internal>>();
          O::register_parent(buffer[i], parent_handler{nullptr, self, upgrade});
          stall_position = i;
          stall_upgrade = std::move(upgrade);
          stalled = true;
        }
        return;
      }
    }
    do_final();
  }

  // Marks the element handler as taken out of the state while it is being called.
  struct handler_out {
    internal& s;
    explicit handler_out(internal& st) : s(st) { s.handler_busy = true; }
    ~handler_out() { s.handler_busy = false; }
  };

  void deliver_chunks(const std::shared_ptr<internal>&) requires(!O::ranges) {
    if (holds_final()) {  // a final value built earlier goes out as one chunk
      buffer.push_front(std::move(const_buffer.front()));
      const_buffer.clear();
    }
    std::unique_ptr<value_handler_base> h = std::move(value_handler);
    {
      handler_out out(*this);
      while (!buffer.empty()) {
        E chunk = std::move(buffer.front());
        buffer.pop_front();
        try {
          h->chunk(chunk);
        } catch (...) {
          buffer.push_front(std::move(chunk));  // still undelivered
          throw;
        }
      }
      if (!final) {
        value_handler = std::move(h);
        return;
      }
      try {
        h->end();
      } catch (...) {
        failed_end();
      }
    }
    do_final();
  }

  iterator position(std::size_t offset) const {
    return iterator(buffer_position<buffer_type>{&buffer, offset});
  }
  void remove_front(std::size_t n) { buffer.erase_front(n); }

  void deliver_runs(const std::shared_ptr<internal>& self) requires(O::ranges) {
    std::unique_ptr<range_handler_base> h = std::move(range_handler);
    {
      handler_out out(*this);
      if (holds_final()) {  // a stored value goes out as one run over its elements
        // Read in place: nothing can change the stored value of a complete pusher during the
        // call (pushes are refused, final handlers wait for this delivery), and when the call
        // throws the value stays for the next handler.
        h->call(iterator(const_buffer.begin()), iterator(const_buffer.end()));
        F delivered(std::move(const_buffer));  // leaves const_buffer empty
      }
      if (stalled) {  // stalled before the handler came: hand over through the waiting child
        // The child may complete inside the call and clear stall_position: count first.
        const std::size_t through = *stall_position + 1;
        h->call(position(0), position(through));
        remove_front(through);
        stall_position.reset();
        if (stall_upgrade) {  // the buffer no longer holds the child: hold on to this state
          *stall_upgrade = self;
          stall_upgrade.reset();
        }
        range_handler = std::move(h);
        return;
      }
      while (!buffer.empty()) {
        std::size_t n = 0;
        bool ends_incomplete = false;
        while (n < buffer.size()) {
          if (!O::is_complete(buffer[n++])) {
            ends_incomplete = true;
            break;
          }
        }
        h->call(position(0), position(n));
        if (ends_incomplete && n <= buffer.size() && !O::is_complete(buffer[n - 1])) {
          O::register_parent(buffer[n - 1], parent_handler{self, {}, nullptr});
          remove_front(n);
          stall_position.reset();
          stalled = true;
          range_handler = std::move(h);
          return;
        }
        remove_front(n);
      }
      if (!final) {
        range_handler = std::move(h);
        return;
      }
      try {
        h->call(position(0), position(0));
      } catch (...) {
        failed_end();
      }
    }
    do_final();
  }

  // The end signal threw: a boost::exception or std::exception is logged, the pusher still
  // completes (final and parent handlers run), and the exception goes on.
  [[noreturn]] void failed_end() {
    const boost::optional<std::string> text = current_exception_text();
    if (!text) throw;
    log_pusher_exception(kind_name(), pusher_failure::push, *text);
    handler_busy = false;
    do_final();
    throw;
  }

  void do_final() {
    TD_ASSERT(final && !stalled);
    if (final_handler) {
      std::unique_ptr<final_handler_base> h = std::move(final_handler);
      try {
        if (has_buffered()) build_from_buffer(key_compare);
        h->call(O::final_const(const_buffer));
      } catch (...) {
        const boost::optional<std::string> text = current_exception_text();
        if (!text) throw;
        log_pusher_exception(kind_name(), pusher_failure::final, *text);
        do_parent();
        throw;
      }
    }
    do_parent();
  }

  void do_parent() {
    TD_ASSERT(final && !stalled);
    while (!parents.empty()) {
      // The most recently registered first.
      std::unique_ptr<parent_handler_base> h = std::move(parents.back());
      parents.pop_back();
      try {
        h->call();
      } catch (...) {
        const boost::optional<std::string> text = current_exception_text();
        if (!text) throw;
        log_pusher_exception(kind_name(), pusher_failure::parent, *text);
        do_parent();  // the others are still told; one of theirs would replace this exception
        throw;
      }
    }
  }

  const_buffer_type const_buffer;
  buffer_type buffer;
  // Complete values pushed after everything in `buffer` (arrays only; see materialize()), and
  // the pushers pushed among them, each with the number of held values before it.
  std::vector<value> held;
  std::vector<std::pair<std::size_t, E>> held_pushers;
  bool stalled = false;
  boost::optional<std::size_t> stall_position;
  // Set with stall_position: the parent handler's cell for a strong reference to this state.
  std::shared_ptr<std::shared_ptr<internal>> stall_upgrade;
  std::unique_ptr<value_handler_base> value_handler;
  std::unique_ptr<range_handler_base> range_handler;
  std::unique_ptr<final_handler_base> final_handler;
  key_predicate key_compare;
  // A stack: last in, first called.  Nearly always one parent (the container that waits for this
  // child), kept inline so that registering it allocates only the handler.
  boost::container::small_vector<std::unique_ptr<parent_handler_base>, 1> parents;
  boost::optional<std::uint32_t> final_size;
  std::uint32_t size_thus_far = 0;
  bool final = false;
  // Re-entrancy: delivery is running; a nested delivery was asked for; the element handler is
  // out of its slot being called.
  bool delivering = false;
  bool redeliver = false;
  bool handler_busy = false;
  bool abandoned = false;  // by its producer, which logged why
};

// --- operations ---

template <class E, class F, class O>
void basic_pusher<E, F, O>::set_final_size(std::uint32_t final_size) const {
  TD_ASSERT(!state->final_size || *state->final_size == final_size);
  TD_ASSERT(state->size_thus_far <= final_size);
  state->final_size = final_size;
}

template <class E, class F, class O>
const boost::optional<std::uint32_t>& basic_pusher<E, F, O>::final_size() const {
  return state->final_size;
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::operator()(const E& element) const {
  E copy(element);
  (*this)(std::move(copy));
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::operator()(E&& element) const {
  TD_ASSERT(!state->final);
  const std::uint64_t size = O::size(element);
  TD_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
  std::shared_ptr<internal> keep = state;  // a handler may drop the handle we were called on
  if constexpr (internal::holds_values) {
    if (keep->holding() && keep->may_hold_value()) {
      // No element handler, and not ended: deliver() would do nothing.
      keep->held_pushers.emplace_back(keep->held.size(), std::move(element));
      keep->size_thus_far += static_cast<std::uint32_t>(size);
      return;
    }
  }
  keep->materialize();
  if constexpr (O::ranges) {
    if (keep->hands_over_directly(element)) {
      keep->size_thus_far += static_cast<std::uint32_t>(size);
      return keep->deliver_directly(std::move(element), keep);
    }
  }
  keep->buffer.push_back(std::move(element));
  keep->size_thus_far += static_cast<std::uint32_t>(size);
  keep->deliver(keep);
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::operator()(iterator first, iterator last) const {
  if (first == last) {
    first = iterator();
    last = iterator();
    (*this)();
    return;
  }
  TD_ASSERT(!state->final);
  std::uint64_t size = 0;
  for (iterator it = first; !(it == last); ++it) {
    if constexpr (O::ranges) {
      ++size;  // one per element: no need to read (and convert) it
    } else {
      size += O::size(*it);
    }
  }
  TD_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
  std::shared_ptr<internal> keep = state;
  keep->materialize();
  for (; !(first == last); ++first) keep->buffer.push_back(*first);
  keep->size_thus_far += static_cast<std::uint32_t>(size);
  first = iterator();
  last = iterator();
  keep->deliver(keep);
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::operator()() const {
  TD_ASSERT(!state->final);
  std::shared_ptr<internal> keep = state;
  if (keep->final_size && *keep->final_size != keep->size_thus_far) {
    log_short_stream(internal::kind_name(), keep->size_thus_far, *keep->final_size);
  }
  // Held content stays held when it is the whole content and complete; else the buffer reads it.
  if (!keep->buffer.empty() || keep->holds_incomplete_pusher()) keep->materialize();
  keep->final = true;
  keep->final_size = keep->size_thus_far;
  keep->deliver(keep);
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::set_value_handler_obj(value_handler_base* handler) const
    requires(!O::ranges) {
  std::unique_ptr<value_handler_base> h(handler);
  TD_ASSERT(!state->value_handler && !state->range_handler);
  TD_ASSERT(!state->handler_busy);
  std::shared_ptr<internal> keep = state;
  keep->value_handler = std::move(h);
  keep->deliver(keep);
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::set_range_handler_obj(range_handler_base* handler) const
    requires(O::ranges) {
  std::unique_ptr<range_handler_base> h(handler);
  TD_ASSERT(!state->value_handler && !state->range_handler);
  TD_ASSERT(!state->handler_busy);
  std::shared_ptr<internal> keep = state;
  keep->materialize();
  keep->range_handler = std::move(h);
  keep->deliver(keep);
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::set_final_handler_obj(final_handler_base* handler,
                                                  const key_predicate& key_compare) const {
  std::unique_ptr<final_handler_base> h(handler);
  TD_ASSERT(!state->final_handler);
  std::shared_ptr<internal> keep = state;
  keep->final_handler = std::move(h);
  keep->key_compare = key_compare;
  keep->deliver(keep);
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::set_parent_handler_obj(parent_handler_base* handler) const {
  std::unique_ptr<parent_handler_base> h(handler);
  TD_ASSERT(!state->final || state->stalled);
  state->parents.push_back(std::move(h));
}

template <class E, class F, class O>
const F& basic_pusher<E, F, O>::final_value() const
    requires(!std::is_same_v<F, stdx::map<stdx::const_string, value>>) {
  TD_ASSERT(state->final && !state->stalled);
  if (state->has_buffered()) state->build_from_buffer(key_predicate());
  return O::final_const(state->const_buffer);
}

template <class E, class F, class O>
bool basic_pusher<E, F, O>::is_complete() const noexcept {
  return state->final && !state->stalled;
}

template <class E, class F, class O>
void basic_pusher<E, F, O>::abandon() const noexcept {
  state->abandoned = true;
}

template <class E, class F, class O>
boost::optional<F> basic_pusher<E, F, O>::take_whole() const {
  internal& s = *state;
  if (!s.final || s.stalled || s.delivering || s.handler_busy || s.has_buffered() ||
      s.value_handler || s.range_handler || s.final_handler) {
    return boost::none;
  }
  if (!s.holds_final()) return F();
  if constexpr (O::ranges) {
    return F(std::move(s.const_buffer));  // leaves const_buffer empty
  } else {
    F whole(std::move(s.const_buffer.front()));
    s.const_buffer.clear();
    return whole;
  }
}

}  // namespace json::detail
