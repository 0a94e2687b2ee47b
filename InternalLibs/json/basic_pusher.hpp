// json::detail::basic_pusher: the push side of one string, binary, array or object while it
// arrives.
//
// A producer (a decoder, a message reader, code holding a complete value) pushes elements and
// then the end; a consumer attaches handlers and is called as the elements arrive, or once with
// the final value.  Either side may come first: what was pushed before a handler is attached is
// delivered at attachment.  A pusher object is a handle: copies share one state.
//
// Kinds (the typed classes of json/typed_pushers.hpp):
//   string  element stdx::const_string chunk        final stdx::const_string   value handler
//   binary  element stdx::binary chunk               final stdx::binary         value handler
//   array   element json::value_pusher               final stdx::vector<value>  range handler
//   object  element (key, json::value_pusher) pair   final stdx::map<key,value> range handler
//
// Delivery keeps document order for nested values: an array or object hands its range handler
// every element up to and including the first incomplete one, then waits ("stalls") until that
// child has completed, and resumes from the child's parent handler.  Guarantees:
//   1. an element handler receives every element once, in push order, then the end once;
//   2. at completion: the element handler's end, then the final handler, then parent handlers
//      (most recently registered first);
//   3. a child's whole content, end and final handler come before its parent hands over the
//      element after it;
//   4. a container's final handler runs only once every element is complete;
//   5. a child already complete when a run is handed over does not end the run; handlers attached
//      to it during the call receive its whole content inside the attachment.
// A push made from inside a handler is buffered and delivered in order by the delivery already
// running.  Exceptions from handlers: see the operations below and json/pusher_log.hpp.
//
// Broken contracts (a push after the end, more data than announced, a second element handler,
// final_value before completion, ...) raise applog::assertion_failure; the state is unchanged.
//
// Thread-safety: no locks.  All pushers of one value tree are used by one thread at a time, and
// every handler runs synchronously on the thread whose push or attachment caused the delivery.
// Only the share counts are atomic, so a copy may be released on another thread.
#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "json/block_cache.hpp"
#include "json/pusher_ops.hpp"
#include "stdext/forward_iterator.hpp"

namespace json::detail {

template <class Element, class Final, class Ops>
class basic_pusher {
 public:
  using element_type = Element;
  using final_type = Final;
  using ops_type = Ops;
  using iterator = stdx::forward_iterator<Element>;
  static constexpr bool takes_ranges = Ops::ranges;

  // Element handler of string and binary pushers.
  struct value_handler_base {
    virtual ~value_handler_base() = default;
    // One more element.
    virtual void chunk(const Element& element) = 0;
    // The stream is over.
    virtual void end() = 0;
  };
  // Element handler of array and object pushers: a run of elements in order; a run whose ends
  // are equal is empty and means the stream is over.  The range must be read before returning.
  struct range_handler_base {
    virtual ~range_handler_base() = default;
    virtual void call(iterator first, iterator last) = 0;
  };
  struct final_handler_base {
    virtual ~final_handler_base() = default;
    virtual void call(const Final& final_value) = 0;
  };
  // Called once when this pusher has become complete.
  struct parent_handler_base {
    virtual ~parent_handler_base() = default;
    virtual void call() = 0;
  };

  // Handlers made from callables (a walk through a value makes and drops them by the thousand,
  // so they come from the per-thread block caches).  A value handler's callable takes a
  // boost::optional<Element>: engaged for a chunk, empty for the end.
  template <class F>
  struct value_handler_obj final : value_handler_base, cached_new {
    explicit value_handler_obj(F f) : fn(std::move(f)) {}
    void chunk(const Element& element) override { fn(boost::optional<Element>(element)); }
    void end() override { fn(boost::optional<Element>()); }
    F fn;
  };
  template <class F>
  struct range_handler_obj final : range_handler_base, cached_new {
    explicit range_handler_obj(F f) : fn(std::move(f)) {}
    void call(iterator first, iterator last) override { fn(std::move(first), std::move(last)); }
    F fn;
  };
  template <class F>
  struct final_handler_obj final : final_handler_base, cached_new {
    explicit final_handler_obj(F f) : fn(std::move(f)) {}
    void call(const Final& final_value) override { fn(final_value); }
    F fn;
  };
  template <class F>
  struct parent_handler_obj final : parent_handler_base, cached_new {
    explicit parent_handler_obj(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };

  // The shared state (defined with the framework's code).
  struct internal;

  // Announces the total size (bytes for strings and binaries, elements or members otherwise).
  // Requires: no different earlier announcement, and no more already pushed.
  void set_final_size(std::uint32_t final_size) const;
  // The announced total before the end, the exact total after it.
  const boost::optional<std::uint32_t>& final_size() const;

  // Pushes one element.  Requires: not ended; within the announced size.
  void operator()(const Element& element) const;
  void operator()(Element&& element) const;
  // Pushes a run of elements; an empty run (first == last) is exactly the end push.
  void operator()(iterator first, iterator last) const;
  // Pushes the end.  Requires: not ended.  Less data than announced logs "short stream" and
  // the final size becomes the real size.
  void operator()() const;

  // Attaches the one element handler (never replaced); takes ownership of `handler`, also when
  // the check fails.  An exception from chunk() or from a non-empty run propagates out of the
  // push or attachment that caused it; the handler is then destroyed and the unread elements
  // stay buffered.  An exception from the end signal is logged, the final and parent handlers
  // still run, and it is then thrown on.
  void set_value_handler_obj(value_handler_base* handler) const requires(!Ops::ranges);
  void set_range_handler_obj(range_handler_base* handler) const requires(Ops::ranges);
  // Attaches the one final handler; `key_compare` orders an object's final map.  Called at once
  // when the pusher is already complete.
  void set_final_handler_obj(final_handler_base* handler,
                             const key_predicate& key_compare = key_predicate()) const;
  // Registers a handler for completion.  Requires: not complete.
  void set_parent_handler_obj(parent_handler_base* handler) const;

  template <class F>
  void set_value_handler(F f) const requires(!Ops::ranges) {
    set_value_handler_obj(new value_handler_obj<F>(std::move(f)));
  }
  template <class F>
  void set_range_handler(F f) const requires(Ops::ranges) {
    set_range_handler_obj(new range_handler_obj<F>(std::move(f)));
  }
  template <class F>
  void set_final_handler(F f, const key_predicate& key_compare = key_predicate()) const {
    set_final_handler_obj(new final_handler_obj<F>(std::move(f)), key_compare);
  }
  template <class F>
  void set_parent_handler(F f) const {
    set_parent_handler_obj(new parent_handler_obj<F>(std::move(f)));
  }

  // The final value, built once on first call.  Requires: complete.  Elements already handed to
  // an element handler are not part of it.  Valid while the pusher lives.  (Objects: see
  // json::object_pusher::final_value.)
  const Final& final_value() const
      requires(!std::is_same_v<Final, stdx::map<stdx::const_string, value>>);

  // Ended and not waiting for a child.
  bool is_complete() const noexcept;

  // For a producer that gives the value up unfinished and has said why itself (a decoder whose
  // message was refused or cut): the state then goes without its "destructed before complete"
  // or "not used" line, which would repeat that once for every level the message had opened.
  void abandon() const noexcept;

  // For a consumer that takes a complete value whole instead of through handlers (the encoders):
  // when this pusher is complete, holds its whole content as its stored value and nobody has
  // attached a handler or is delivering, moves the content out and leaves the state exactly as
  // an element handler that read everything would (empty, ended, no handler).  Otherwise
  // returns nothing and changes nothing, and the consumer attaches its handlers as usual.
  boost::optional<Final> take_whole() const;

  // True when both handles share one state.
  bool same_pusher(const basic_pusher& o) const noexcept { return state == o.state; }
  long use_count() const noexcept { return state.use_count(); }

 protected:
  basic_pusher() = default;
  explicit basic_pusher(std::shared_ptr<internal> s) : state(std::move(s)) {}

  std::shared_ptr<internal> state;
};

}  // namespace json::detail
