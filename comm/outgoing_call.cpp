// The outgoing side of comm::state: calls, waiting for their replies, notifications.
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>
#include <stdexcept>

#include "applog/logger.hpp"
#include "comm/cross_thread_copy.hpp"
#include "comm/exception.hpp"
#include "comm/message_keys.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/state.hpp"

namespace comm {
namespace {

// Logs the reply of one call and hands it to the caller's completion.
struct complete_call_handler {
  std::string name;
  applog::log_level level;
  state::reply_function completion;
  bool masked = false;  // a credential method: its "data" is left out of the log

  // The log gets its own value, so masking "data" there leaves the reply that the completion
  // receives whole. A reply without an id is logged with null in its place.
  void operator()(const json::object_type& reply) const {
    const json::value whole(reply);
    const json::value* id = given_member(whole, keys::id.view());
    json::value shown = whole;
    // The count comes first because assigning through the subscript would add a "data" member to
    // the log of a reply that has none.
    if (masked && shown.count(keys::data.view())) shown[keys::data.view()] = "<not logged>";
    TD_LOG(level) << name << "outgoing call[" << (id ? *id : json::value()) << "] reply "
                  << applog::lines{log_text(shown)};
    completion(whole);
  }
};

}  // namespace

// Wraps the completion in a callback that the protocol owns until the reply. The caller gets only
// a weak pointer to it: enough to abandon the call later, without keeping the callback alive.
std::weak_ptr<protocol::call_callback_base> state::send_call(const std::string& method,
                                                             const json::value& args,
                                                             applog::log_level level,
                                                             reply_function completion) {
  // Whether to mask is settled here, from the method name, which the handler does not otherwise
  // know when the reply comes.
  complete_call_handler handler{name_, level, std::move(completion), is_credential_method(method)};
  // An interrupted thread leaves here by exception, before anything is sent.
  boost::this_thread::interruption_point();
  std::shared_ptr<comm::protocol> p = protocol();
  // Call statuses of calls made here are dropped; the reply completes the call.
  auto on_answer = [handler = std::move(handler)](bool final, json::object_pusher& message) {
    if (final) message.set_final_handler(handler, json::key_predicate(message_ordering_type()));
  };
  auto callback =
      std::make_shared<protocol::call_callback<decltype(on_answer)>>(std::move(on_answer));
  // Taken before the move below, which leaves callback empty.
  std::weak_ptr<protocol::call_callback_base> left = callback;
  p->send_call(method, args, std::move(callback), level);
  return left;
}

void state::call(const std::string& method, const json::value& args, applog::log_level level,
                 reply_function completion) {
  send_call(method, args, level, std::move(completion));
}

// Turns the asynchronous call into a blocking one: the completion stores a copy of the reply and
// wakes this thread. The wait also ends when the last copy of the store callback is gone, which is
// how a call dropped without a reply is noticed even with no timeout.
json::value state::call_and_wait(const std::string& method, const json::value& args,
                                 applog::log_level level, std::optional<int> timeout_seconds) {
  boostx::cross_thread_copy<json::value> copy;
  auto store = copy.callback();
  std::weak_ptr<protocol::call_callback_base> left =
      send_call(method, args, level,
                [store](const json::value& reply) { store(std::make_shared<json::value>(reply)); });
  store = decltype(store)(nullptr);  // only the protocol's copy may keep the waiter waiting
  std::shared_ptr<json::value> reply =
      timeout_seconds ? copy.timed_wait(std::chrono::seconds(*timeout_seconds)) : copy.wait();
  // A null pointer means the time ran out or the callbacks vanished; a null or empty reply is
  // treated the same way.
  if (!reply || reply->is_null() || (reply->is_object() && reply->get_object().empty())) {
    // If the callback is already gone, there is no call left to abandon; the connection may be
    // gone as well, hence try_protocol.
    if (std::shared_ptr<protocol::call_callback_base> pending = left.lock()) {
      if (std::shared_ptr<comm::protocol> p = try_protocol()) p->abandon_call(pending);
    }
    throw call_timeout();
  }
  const json::value& r = *reply;
  const std::int64_t code = r[keys::code.view()].get_integer();
  // A nonzero code becomes the exception for that code: 9 with the error "M" arrives at the caller
  // as not_found_error("M").
  if (code != 0) {
    throw_error(std::string(r[keys::error.view()].get_string().view()),
                static_cast<std::int32_t>(code));
  }
  const json::value* data = given_member(r, keys::data.view());
  return data ? *data : json::value();
}

// Returns strong pointers so that the callers can use the parents after mutex_ is released, and
// drops expired parents on the way. A maximum message type below 3 gives an empty list even when
// parents are alive.
std::vector<std::shared_ptr<state>> state::notifying_parents() {
  std::vector<std::shared_ptr<state>> live;
  scoped_lock lock(mutex_);
  params& c = params_[lock];
  if (c.max_message_type < 3) return live;
  for (auto it = c.parents.begin(); it != c.parents.end();) {
    if (std::shared_ptr<state> parent = it->lock()) {
      live.push_back(std::move(parent));
      ++it;
    } else {
      it = c.parents.erase(it);
    }
  }
  return live;
}

// Prefers this state's own protocol and turns to the parents only without one. In the second case
// true means that a live parent was told, not that the notification was sent.
bool state::notify(const std::string& name, const json::value& value) {
  boost::this_thread::interruption_point();
  if (std::shared_ptr<comm::protocol> p = try_protocol()) {
    return p->notify(name, value, applog::INFO, false);
  }
  const std::vector<std::shared_ptr<state>> parents = notifying_parents();
  if (!parents.empty()) {
    // One set is passed by reference to each parent in turn and starts with this state, so a state
    // reached twice can be recognised.
    std::set<std::shared_ptr<state>> visited{shared_from_this()};
    for (const std::shared_ptr<state>& parent : parents) {
      parent->child_notification(name, value, visited);
    }
    return true;
  }
  TD_LOG(applog::DEBUG) << name_ << name << " not sending notification";
  return false;
}

// Returns before the notification is written, so its result is not reported. The task holds the
// protocol and copies of name and value, because the caller's references may be gone when it runs.
// Without an own protocol there is no strand to post to, so live parents lead to an exception
// here, unlike in notify.
void state::notify_on_strand(const std::string& name, const json::value& value) {
  if (std::shared_ptr<comm::protocol> p = try_protocol()) {
    boost::asio::post(*p->strand(),
                      [p, name, value] { p->notify(name, value, applog::INFO, false); });
    return;
  }
  if (!notifying_parents().empty())
    throw std::runtime_error("in comm::state, need access to strand");
  TD_LOG(applog::DEBUG) << name_ << name << " not sending notification";
}

}  // namespace comm
