// comm::state: one RPC conversation, the message processor of a protocol (or a child of other
// states).  It runs incoming calls: waits for the complete arguments, finds the handler by
// method name, runs and times it, maps every failure to an RPC error and answers through the
// call's context.  The reserved method "version" negotiates the conversation's parameters.
//
// Thread-safety: calls and notifications of one conversation arrive on its protocol's strand;
// the other operations may be called from any thread.  The state's mutex guards its parents,
// parameters and peer id; live_states has its own mutex; no operation holds both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "applog/leak_detector.hpp"
#include "comm/call_context.hpp"
#include "comm/locked.hpp"
#include "comm/protocol.hpp"
#include "json/pull_types.hpp"

namespace comm {

class state : public message_processor,
              public std::enable_shared_from_this<state>,
              private applog::leak_counted<state> {
 public:
  // A method: takes the state and the argument object; its result may stream.
  using handler = std::function<json::value_puller(state&, const json::value&)>;
  using status_function = std::function<bool(const json::value&)>;

  state();
  ~state() override;
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // Binds the protocol (once); comm::logic_error "protocol or parent already set" when the state
  // has a parent.
  void set_protocol(const std::shared_ptr<comm::protocol>& p) override;
  // Binds a child without protocol to a parent; the first parent gives its parameters.
  static void set_parent(const std::shared_ptr<state>& child, const std::shared_ptr<state>& parent);

  void connected() override {}
  void interrupt() override {}
  void connection_shutdown() override {}
  void call_arrived(const std::string& method, const json::object_pusher& args,
                    const call_context& context) override;
  void notification_arrived(const std::string& name, const json::value_pusher& data) override;

  virtual void child_notification(const std::string& /*name*/, const json::value& /*value*/,
                                  std::set<std::shared_ptr<state>>& /*visited*/) {}
  // Finds and runs the handler of a call; every failure becomes a comm::exception.
  virtual json::value_puller dispatch_call(const std::string& method, const json::value& args,
                                           const status_function& status);
  // The handler of `method`; empty when there is none.  The base knows "version".
  virtual handler find_method(const std::string& method);
  // Runs one complete call and answers it.
  virtual void process_call(const std::string& method, const json::value& args,
                            const call_context& context);
  // A complete notification; the base logs it.
  virtual void notification(const std::string& name, const json::value& value);
  // What a call's duration in its log line is measured with; tests stand it still.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }

  // The bound protocol; comm::connection_failure "protocol not available" when none lives.
  std::shared_ptr<comm::protocol> protocol() const;
  std::shared_ptr<comm::protocol> try_protocol() const { return protocol_.lock(); }
  const std::string& name() const { return name_; }
  std::string peer_id_string() const;
  // {"protocolVersion", "maxMessageType", "maxMessageSize"}.
  json::value parameters() const;
  // The "version" handler: the protocol's answer, or negotiate_version without protocol.
  json::value version(const json::value& args);
  json::value negotiate_version(const json::value& args);

  // Outgoing calls and notifications.
  // The whole reply message of an outgoing call ("type", "id", "code", "data" or "error").
  using reply_function = std::function<void(const json::value& reply)>;
  // Sends a call and returns; `completion` runs once on the conversation's strand with the
  // reply, or with "code" 7 "connection closed" when the conversation ends first.  Throws
  // comm::connection_failure "protocol not available" (no live protocol, children too) or
  // "call failed" (not queued), boost::thread_interrupted.
  void call(const std::string& method, const json::value& args, applog::log_level level,
            reply_function completion);
  // Sends a call and returns the reply's "data"; an error reply is thrown as its
  // comm::exception.  Without a reply within `timeout_seconds`: comm::call_timeout, and the
  // call is given up (its late reply is ignored).  Never call it on this conversation's strand.
  json::value call_and_wait(const std::string& method, const json::value& args,
                            applog::log_level level, std::optional<int> timeout_seconds);
  // Sends a notification now (a child: through its live parents); false when not handed on.
  bool notify(const std::string& name, const json::value& value);
  // Sends a notification after what the strand is doing now.  A child with live parents
  // throws std::runtime_error "in comm::state, need access to strand".
  void notify_on_strand(const std::string& name, const json::value& value);
  // The parents that still live; the gone ones are dropped from the list.
  std::vector<std::shared_ptr<state>> parents();

  // Every bound state still alive.
  static std::vector<std::shared_ptr<state>> live_states();
  // Whether the calling thread runs a call of `s`.
  static bool is_current_call_state(const std::shared_ptr<state>& s);

 private:
  void enlist(const char* what);
  // Sends a call completed by `completion`; the callback it left with the protocol.
  std::weak_ptr<protocol::call_callback_base> send_call(const std::string& method,
                                                        const json::value& args,
                                                        applog::log_level level,
                                                        reply_function completion);
  // The live parents of a child that may notify (maxMessageType 3 or more); expired ones are
  // forgotten.
  std::vector<std::shared_ptr<state>> notifying_parents();

  struct params {
    std::int32_t version = 1;
    std::int32_t max_message_type = 4;
    std::uint32_t max_message_size = protocol::default_max_message_size;
    std::string peer_id;
    std::set<std::weak_ptr<state>, std::owner_less<std::weak_ptr<state>>> parents;
  };
  std::string name_;
  std::weak_ptr<comm::protocol> protocol_;
  mutable mutex mutex_;
  guarded<params> params_;
};

// For handlers: sends a call status for the call running on this thread; false when none runs
// or its caller cannot receive call statuses.
bool send_call_status(const json::value& status);

}  // namespace comm
