// comm::event_pool: the engine's in-process publish and subscribe service.
//
// A component subscribes a handler for an event type and keeps the returned handle; any thread
// may post an event of that type; the pool delivers a copy of the event to every live
// subscriber, asynchronously, on its own service pool ("EVENT", numbered, no worker until
// start()).  A subscription lives exactly as long as its handle: an event posted while the handle
// was held is still delivered (the queued dispatch keeps the handler), none posted after it
// was released.  With more than one worker, dispatches run concurrently and in no guaranteed
// order; a subscriber that needs ordering provides it itself.
//
// A handler that throws a std::exception or boost::exception is logged at WARNING ("exception in
// callback for event NAME: ...") and the pool goes on.
//
// Thread-safety: subscribe and post may be called from any thread, also from handlers.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "applog/logger.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/service_pool.hpp"

namespace comm {

class event_pool {
 public:
  struct cb_base {
    virtual ~cb_base() = default;
  };
  template <class Event>
  struct cb_type : cb_base {
    virtual void invoke(const Event& event) = 0;
    virtual bool accepts(const Event& event) = 0;
    // Queues invoke(event) on `service`.
    virtual void dispatch(boost::asio::io_context& service, const Event& event) = 0;
  };
  // The subscription handle.  Queued dispatches share the handler, not the handle, so releasing
  // the handle ends the subscription at once for later posts while queued events still arrive.
  template <class Event, class Handler>
  struct cb_derived final : cb_type<Event> {
    explicit cb_derived(Handler h) : handler(std::make_shared<Handler>(std::move(h))) {}
    void invoke(const Event& event) override { call(*handler, event); }
    bool accepts(const Event&) override { return true; }
    void dispatch(boost::asio::io_context& service, const Event& event) override {
      boost::asio::post(service, [event, h = handler] { call(*h, event); });
    }
    static void call(Handler& h, const Event& event) {
      guarded_dispatch(event_name<Event>(), [&] { h(event); });
    }
    std::shared_ptr<Handler> handler;
  };

  // What subscribe returns: the subscription ends when the last copy is released.
  using subscription = std::shared_ptr<cb_base>;

  // `pool_name` labels the workers (the engine's pool is "EVENT"; must outlive the pool).
  explicit event_pool(const char* pool_name = "EVENT")
      : pool_(0, pool_name), service_(pool_.get_io_service_ptr()) {}

  // Subscribes `handler` (called with const Event&) to events of type Event.
  template <class Event, class Handler>
  subscription subscribe(Handler handler) {
    auto cb = boostx::make_managed<cb_derived<Event, Handler>>(std::move(handler));
    callbacks_.insert(event_name<Event>(), cb);
    return cb;
  }

  // Queues a copy of `event` for every live subscriber of its type; returns before any handler
  // runs.
  template <class Event>
  void post(const Event& event);

  // Starts `threads` workers (the application's event loop start).
  void start(std::size_t threads) { pool_.start(threads); }
  // Lets the workers finish what is queued and waits for them; logs "waiting for event loop
  // threads to terminate" between the two.  Events posted afterwards are never delivered.
  void stop();

  const service_pool& pool() const { return pool_; }

  // The key of an event type: its run-time type name.
  template <class Event>
  static const std::string& event_name() {
    static const std::string name = typeid(Event).name();
    return name;
  }

 private:
  template <class Event, class Handler>
  friend struct cb_derived;
  // The dispatch log and exception guard around one handler call (shared by every event type).
  template <class F>
  static void guarded_dispatch(const std::string& name, F&& call);
  static void log_posted(const std::string& name, bool any);
  static void log_filtered(const std::string& name);
  static void log_dispatched(const std::string& name);
  static void log_exception(const std::string& name, const std::string& text);

  service_pool pool_;
  // The pool's io_context, read once: posting needs no lock of the pool.
  const std::shared_ptr<boost::asio::io_context> service_;
  boostx::managed_ptr_multimap<std::string, cb_base> callbacks_;
};

// The process-wide event pool (made on first use; the application starts and stops it).
event_pool& global_event_pool();

template <class F>
void event_pool::guarded_dispatch(const std::string& name, F&& call) {
  log_dispatched(name);
  try {
    call();
  } catch (const boost::exception& e) {
    log_exception(name, boost::diagnostic_information(e));
  } catch (const std::exception& e) {
    log_exception(name, e.what());
  }
}

template <class Event>
void event_pool::post(const Event& event) {
  const std::string& name = event_name<Event>();
  // A snapshot of the live subscriptions; their references are dropped outside the map's lock.
  const auto callbacks = callbacks_.live_objects(name);
  log_posted(name, !callbacks.empty());
  for (const std::shared_ptr<cb_base>& base : callbacks) {
    auto* cb = dynamic_cast<cb_type<Event>*>(base.get());
    if (cb != nullptr && cb->accepts(event)) {
      cb->dispatch(*service_, event);
    } else {
      log_filtered(name);
    }
  }
}

}  // namespace comm
