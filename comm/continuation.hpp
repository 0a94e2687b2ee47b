// comm::as_continuation: marks a handler as the continuation of the one that queues it, so that
// asio runs it on the queueing worker (when that is one) after the running handler, rather than
// waking an idle worker for it.  Only for handlers queued by a handler that returns right after:
// a worker that goes on to block holds what it queued this way.
#pragma once

#include <utility>

namespace comm {

template <class F>
struct continuation_handler {
  F f;
  template <class... Args>
  void operator()(Args&&... args) {
    f(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(continuation_handler*) { return true; }
};

template <class F>
continuation_handler<F> as_continuation(F f) {
  return {std::move(f)};
}

// A handler run on `executor` (a strand) that asio treats as a continuation when `continues`
// says so.  asio's bind_executor would hide the mark.
template <class Executor, class F>
struct bound_handler {
  using executor_type = Executor;
  Executor executor;
  bool continues;
  F f;
  executor_type get_executor() const noexcept { return executor; }
  template <class... Args>
  void operator()(Args&&... args) {
    f(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(bound_handler* self) { return self->continues; }
};

template <class Executor, class F>
bound_handler<Executor, F> bind_continuing(const Executor& executor, bool continues, F f) {
  return {executor, continues, std::move(f)};
}

}  // namespace comm
