/*
 * Takes an incoming RPC call from arrival to answer. call_arrived waits for the complete
 * arguments, process_call notes the call in a per-thread record and sends the reply or error, and
 * dispatch_call in between runs the handler and turns its exceptions into comm::exception. The
 * record lets code deep inside a handler send a status or ask which state is being served without
 * having it passed down. Conversation parameters come from the live protocol if there is one,
 * otherwise from the state's own copy under its mutex. A process-wide list of weak pointers tracks
 * the states bound to a protocol or parent.
 */
#include "comm/state.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdio>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/error_text.hpp"
#include "comm/message_keys.hpp"
#include "comm/protocol_rpc.hpp"

namespace comm {
namespace {

// The call the calling thread runs.
struct thread_state_struct {
  std::weak_ptr<comm::state> state;
  // Null means that no call runs on this thread; a call dispatched outside RPC has the id `false`.
  json::value call_id;
  // Empty when the running call cannot send statuses.
  state::status_function call_status_fn;
};

thread_state_struct& thread_state() {
  thread_local thread_state_struct record;
  return record;
}

// Fills this thread's record and returns a guard that clears it, also when an exception unwinds.
// The assertions demand a cleared record, so calls do not nest through here. Release the guard on
// the thread that made it: its deleter clears the record of whichever thread it runs on.
std::shared_ptr<void> start_call(const std::weak_ptr<comm::state>& s, const json::value& id,
                                 state::status_function fn) {
  thread_state_struct& t = thread_state();
  const bool no_status = !t.call_status_fn;
  TD_ASSERT(no_status);
  const bool idle = t.call_id.is_null();
  TD_ASSERT(idle);
  TD_ASSERT(!id.is_null());
  const bool expired = t.state.expired();
  TD_ASSERT(expired);
  t.call_status_fn = std::move(fn);
  t.call_id = id;
  t.state = s;
  // A shared_ptr built from nullptr with a deleter still runs that deleter when its last copy
  // goes.
  return std::shared_ptr<void>(nullptr, [](void*) {
    thread_state_struct& r = thread_state();
    r.call_status_fn = nullptr;
    r.call_id = json::value();
    r.state.reset();
  });
}

struct live_list {
  std::mutex mutex;
  // Weak, so being listed keeps no state alive. owner_less compares ownership, so the order holds
  // after a state expires and a state enlisted twice has one entry.
  std::set<std::weak_ptr<state>, std::owner_less<std::weak_ptr<state>>> states;
};
live_list& live() {
  static live_list l;
  return l;
}

}  // namespace

state::state() : params_(mutex_) {}

state::~state() {
  {
    std::lock_guard<std::mutex> lock(live().mutex);
    // Our own entry has expired by now: drop every expired one.
    for (auto it = live().states.begin(); it != live().states.end();) {
      it = it->expired() ? live().states.erase(it) : std::next(it);
    }
  }
  TD_LOG(applog::DEBUG) << name_ << "comm::state destructed";
}

// Cannot be done in the constructor: weak_from_this() is empty until a shared_ptr owns the state.
void state::enlist(const char* what) {
  std::lock_guard<std::mutex> lock(live().mutex);
  live().states.insert(weak_from_this());
  TD_LOG(applog::DEBUG) << name_ << what;
}

void state::set_protocol(const std::shared_ptr<comm::protocol>& p) {
  {
    scoped_lock lock(mutex_);
    if (!params_[lock].parents.empty()) throw logic_error("protocol or parent already set");
    name_ = p->name();
    protocol_ = p;
  }
  enlist("protocol set");
}

void state::set_parent(const std::shared_ptr<state>& child, const std::shared_ptr<state>& parent) {
  if (child->try_protocol()) throw logic_error("protocol or parent already set");
  // Sixteen hex digits and the terminator fit; `text + 8` keeps the low eight, so 00007F12ABCD1230
  // gives "CHILD[ABCD1230] ".
  char text[32];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(child.get())));
  child->name_ = std::string("CHILD[") + (text + 8) + "] ";
  // Read before the child is locked, since this may lock the parent's mutex; the two are not held
  // together.
  const json::value p = parent->parameters();
  {
    scoped_lock lock(child->mutex_);
    params& c = child->params_[lock];
    // Later parents leave the parameters alone. An expired parent still counts while its entry is
    // in the set.
    if (c.parents.empty()) {
      c.version = static_cast<std::int32_t>(p["protocolVersion"].get_integer());
      c.max_message_type = static_cast<std::int32_t>(p["maxMessageType"].get_integer());
      c.max_message_size = static_cast<std::uint32_t>(p["maxMessageSize"].get_integer());
    }
    c.parents.insert(parent);
  }
  child->enlist("parent registered");
}

std::shared_ptr<comm::protocol> state::protocol() const {
  std::shared_ptr<comm::protocol> p = protocol_.lock();
  if (!p) throw connection_failure("protocol not available");
  return p;
}

std::string state::peer_id_string() const {
  // Without a live protocol the answer is the idString stored by negotiate_version.
  if (std::shared_ptr<comm::protocol> p = try_protocol()) return p->peer_id_string();
  scoped_lock lock(mutex_);
  return params_[lock].peer_id;
}

json::value state::parameters() const {
  if (std::shared_ptr<comm::protocol> p = try_protocol()) return p->get_parameters();
  json::value result = json::value::make_object();
  scoped_lock lock(mutex_);
  const params& c = params_[lock];
  result["protocolVersion"] = json::value(c.version);
  result["maxMessageType"] = json::value(c.max_message_type);
  result["maxMessageSize"] = json::value(static_cast<std::int64_t>(c.max_message_size));
  return result;
}

json::value state::version(const json::value& args) {
  if (std::shared_ptr<comm::protocol> p = try_protocol()) return p->negotiate_version(args);
  return negotiate_version(args);
}

// Can only lower the message type and size: from a maximum type of 4, asking for 3 gives 3, and
// asking for 4 afterwards still gives 3, because the stored result is the next limit.
json::value state::negotiate_version(const json::value& args) {
  const json::value* version = given_member(args, "protocolVersion");
  if (!version) throw logic_error("must specify protocolVersion");
  const std::int64_t asked = version->get_integer();
  if (asked < 1) throw logic_error("minimum protocolVersion is 1");
  scoped_lock lock(mutex_);
  params& c = params_[lock];
  std::int32_t type = c.max_message_type;
  if (const json::value* t = given_member(args, "maxMessageType")) {
    if (t->get_integer() < 2) throw logic_error("minimum maxMessageType is 2");
    if (t->get_integer() < type) type = static_cast<std::int32_t>(t->get_integer());
  }
  std::uint32_t size = c.max_message_size;
  if (const json::value* s = given_member(args, "maxMessageSize")) {
    if (s->get_integer() < 256) throw logic_error("minimum maxMessageSize is 256");
    size = std::min(size, static_cast<std::uint32_t>(s->get_integer()));
  }
  // An omitted idString keeps the peer id known so far.
  std::string peer = c.peer_id;
  if (const json::value* id = given_member(args, "idString")) {
    peer = std::string(id->get_string().view());
  }
  // Stored only after the arguments have been checked, so a rejected request leaves the earlier
  // parameters untouched.
  c.peer_id = peer;
  c.version = static_cast<std::int32_t>(asked);
  c.max_message_type = type;
  c.max_message_size = size;
  json::value result = json::value::make_object();
  result["protocolVersion"] = json::value(1);
  result["idString"] = json::value(engine_id_string());
  result["maxMessageType"] = json::value(type);
  result["maxMessageSize"] = json::value(static_cast<std::int64_t>(size));
  return result;
}

// An override must fall back to this one to keep "version" working; the empty handler is what
// dispatch_call reports as method not found.
state::handler state::find_method(const std::string& method) {
  if (method != "version") return {};
  return [](state& s, const json::value& args) { return json::value_puller(s.version(args)); };
}

void state::call_arrived(const std::string& method, const json::object_pusher& args,
                         const call_context& context) {
  // The captured shared_ptr keeps the state alive until the arguments are complete.
  args.set_final_handler([self = shared_from_this(), method, context](const json::object_type& a) {
    self->process_call(method, json::value(a), context);
  });
}

void state::notification_arrived(const std::string& name, const json::value_pusher& data) {
  if (data.is_complete()) {
    notification(name, data.final_value());
    return;
  }
  data.set_parent_handler(
      [self = shared_from_this(), name, data] { self->notification(name, data.final_value()); });
}

void state::notification(const std::string& name, const json::value& value) {
  TD_LOG(applog::INFO) << name_ << "received notification[" << name
                       << "]: " << applog::lines{log_text(value)};
}

void state::process_call(const std::string& method, const json::value& args,
                         const call_context& context) {
  const json::value id = context.id();
  TD_ASSERT(!id.is_null());
  TD_LOG(applog::INFO) << name_ << "received call[" << id << "]: " << method << " "
                       << applog::lines{is_credential_method(method) ? "<not logged>"
                                                                     : log_text(args)};
  status_function status;
  // With a live protocol the call gets a status function and the context decides. Without one it
  // depends on the negotiated type: at 3 the function stays empty and send_call_status() returns
  // false.
  const bool has_protocol = try_protocol() != nullptr;
  bool with_status = has_protocol;
  if (!has_protocol) {
    scoped_lock lock(mutex_);
    with_status = params_[lock].max_message_type >= 4;
  }
  if (with_status) {
    status = [context](const json::value& v) { return context.send_call_status(v); };
  }
  // Declared outside the try block so that the record stays set until the reply or error has been
  // sent.
  std::shared_ptr<void> guard = start_call(weak_from_this(), id, std::move(status));
  // The answer is the last thing the call does, and no lock is held here: its writer starts on
  // this thread rather than waking another worker for it.  Only the answer: what the handler
  // sends while it runs (call statuses, a streamed result) must not wait for its end.
  try {
    // The empty status function is not used: dispatch_call takes its argument only when no call is
    // recorded, and the guard above has recorded this one.
    json::value_puller result = dispatch_call(method, args, status_function());
    TD_LOG(applog::INFO) << name_ << "call reply[" << id
                         << "]: " << applog::lines{log_text(result)};
    connection::inline_writes writes;
    context.send_reply(result);
    writes.run();
  } catch (const comm::exception& e) {
    // One clause is enough for std, boost and interruption exceptions, as dispatch_call has
    // already converted them.
    TD_LOG(applog::WARNING) << name_ << "call error[" << id << "]: " << e.what();
    connection::inline_writes writes;
    context.send_error(e);
    writes.run();
  }
}

json::value_puller state::dispatch_call(const std::string& method, const json::value& args,
                                        const status_function& status) {
  try {
    handler h = find_method(method);
    // Calling an empty std::function would throw std::bad_function_call and surface as an unknown
    // error instead.
    if (!h) throw method_not_found("method '" + quotable_name(method) + "' was not found");
    std::shared_ptr<void> guard;
    // A direct call, not through process_call, needs a record of its own. The id `false` is not
    // null, so it passes start_call's assertion and counts as a running call. Within a running
    // call the outer record stays and `status` is ignored.
    if (thread_state().call_id.is_null()) {
      TD_LOG(applog::DEBUG) << name_ << "dispatch_call outside rpc (setting bogus call_state)";
      guard = start_call(weak_from_this(), json::value(false), status);
    }
    TD_LOG(applog::DEBUG) << name_ << "dispatching call '" << method << "'";
    const auto start = now();
    json::value_puller result = h(*this, args);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    // Whole milliseconds until the handler returned, not until a streamed result ended: 99 logs at
    // DEBUG, 100 to 999 at INFO, 1000 and more at WARNING.
    if (ms < 100) {
      TD_LOG(applog::DEBUG) << name_ << "call '" << method << "' complete";
    } else {
      TD_LOG(ms < 1000 ? applog::INFO : applog::WARNING)
          << name_ << "call '" << method << "' complete (" << ms << "ms)";
    }
    return result;
  } catch (const comm::exception& e) {
    TD_LOG(applog::WARNING) << name_ << "call error: [" << e.kind() << "] " << e.what();
    throw;
  } catch (const boost::thread_interrupted&) {
    TD_LOG(applog::WARNING) << name_ << "call interrupted";
    // Converted so that the caller gets an error answer and the interruption does not travel on to
    // end the worker thread.
    throw call_interrupted();
  } catch (const boost::bad_get& e) {
    TD_LOG(applog::WARNING) << name_ << "call error: [bad_get] " << e.what();
    throw logic_error("", e);
  } catch (const std::logic_error& e) {
    TD_LOG(applog::WARNING) << name_ << "call error: [logic_error] " << e.what();
    throw logic_error("", e);
  } catch (const std::runtime_error& e) {
    TD_LOG(applog::WARNING) << name_ << "call error: [runtime_error] " << e.what();
    throw runtime_error("", e);
  } catch (const boost::exception& e) {
    // Must stay ahead of the std::exception clause, which would catch an exception that is both
    // and log only its what().
    TD_LOG(applog::WARNING) << name_ << "call error: [exception] "
                            << boost::diagnostic_information(e);
    throw unknown_error("boost::exception");
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << name_ << "call error: [exception] " << e.what();
    throw unknown_error("", e);
  }
}

// Returns owning pointers, so the caller can use the parents after the mutex is released.
std::vector<std::shared_ptr<state>> state::parents() {
  std::vector<std::shared_ptr<state>> result;
  scoped_lock lock(mutex_);
  auto& list = params_[lock].parents;
  for (auto it = list.begin(); it != list.end();) {
    if (std::shared_ptr<state> p = it->lock()) {
      result.push_back(std::move(p));
      ++it;
    } else {
      it = list.erase(it);
    }
  }
  return result;
}

std::vector<std::shared_ptr<state>> state::live_states() {
  std::vector<std::shared_ptr<state>> result;
  std::lock_guard<std::mutex> lock(live().mutex);
  for (const auto& w : live().states) {
    // Moved into `result`, which outlives the lock. Letting go of a last reference in this loop
    // would run ~state, which locks the same mutex.
    if (std::shared_ptr<state> s = w.lock()) result.push_back(std::move(s));
  }
  return result;
}

bool state::is_current_call_state(const std::shared_ptr<state>& s) {
  // Without this test a null `s` would match a running call whose state has expired, as lock()
  // then gives null too.
  if (!s) return false;
  const thread_state_struct& t = thread_state();
  return !t.call_id.is_null() && t.state.lock() == s;
}

bool send_call_status(const json::value& status) {
  // Makes a handler that reports progress interruptible; dispatch_call turns the exception into
  // call_interrupted.
  boost::this_thread::interruption_point();
  const thread_state_struct& t = thread_state();
  if (t.call_id.is_null() || !t.call_status_fn) return false;
  return t.call_status_fn(status);
}

}  // namespace comm
