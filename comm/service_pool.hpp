// comm::service_pool: a named io_context with the worker threads that run it.
//
// A pool is the unit of asynchronous execution of the network layer: servers and connections
// post their reads, writes and accepts to it, managers run their timers on it, the event pool
// dispatches on it.  A service_pool value is a handle; copies share one pool.  The pool's state,
// its io_context and its threads end when the last handle and the last object made on the pool
// (make_strand, make_object) are gone, so a strand or timer kept after every handle still sees
// a living io_context.
//
// Workers are labelled in the log by the pool's name: a pool built with a thread count is
// "numbered" and its workers are NAME0, NAME1 ... (one count per name for the whole process);
// a pool built with a name alone has one worker labelled NAME.
//
// A handler that throws a std::exception or a boost::exception is logged at ERROR
// ("service_pool exception: ...") and the worker goes on; boost::thread_interrupted ends the
// worker ("thread interrupted").  Other exception types are not caught.
//
// Stopping: release_work() or interrupt(), then join().  After that the pool is drained and
// cannot be restarted; handlers still queued when the workers have returned are destroyed
// unrun, and handlers posted later are never run.  join() must not be called from one of the
// pool's own workers, nor while another thread runs the pool's io_context.
//
// Thread-safety: every member may be called from any thread, also from handlers of the pool.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace comm {

class service_pool {
 public:
  using io_service = boost::asio::io_context;
  using strand = boost::asio::io_context::strand;

  // An object bound to a pool, made in one allocation with the io_context reference that keeps
  // the pool's io_context alive as long as the object.
  template <class T>
  struct object_state {
    template <class... Args>
    explicit object_state(std::shared_ptr<io_service> s, Args&&... args)
        : service(std::move(s)), object(*service, std::forward<Args>(args)...) {}
    std::shared_ptr<io_service> service;
    T object;
  };

  struct internal;

  // An un-numbered pool with one worker labelled `name`.  `name` must outlive the pool (pass a
  // literal).
  explicit service_pool(const char* name);
  // A numbered pool with `threads` workers (none for 0, until start() is called).
  service_pool(std::size_t threads, const char* name);

  // Adds `count` workers.  Requires: a numbered pool that has not been drained.
  void start(std::size_t count) const;

  // Requires: not drained (asserts "state->io_service").
  io_service& get_io_service() const;
  std::shared_ptr<io_service> get_io_service_ptr() const;

  // A new strand on this pool (each call makes a new one).
  std::shared_ptr<strand> make_strand() const { return make_object<strand>(); }
  // A new T constructed from (io_context&, args...), keeping the io_context alive.
  template <class T, class... Args>
  std::shared_ptr<T> make_object(Args&&... args) const {
    auto state =
        std::make_shared<object_state<T>>(get_io_service_ptr(), std::forward<Args>(args)...);
    return std::shared_ptr<T>(state, &state->object);
  }

  // Lets the workers return once nothing is queued or pending.
  void release_work() const;
  // release_work(), then requests interruption of every worker (effective at the handlers'
  // interruption points).
  void interrupt() const;
  // release_work(), then waits for every worker to return.  A second call returns at once.
  void join() const;

 private:
  std::shared_ptr<internal> state_;
};

}  // namespace comm
