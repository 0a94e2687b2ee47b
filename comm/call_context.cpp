/*
 * Builds the messages that answer one remote call and passes them to the protocol, which is held
 * weakly. Call statuses (type 4) leave the context usable; a reply or error (type 2) drops the
 * protocol reference first, so a later send finds none. If the context is destroyed with that
 * reference still live, the destructor answers with call_interrupted.
 */
#include "comm/call_context.hpp"

#include "applog/logger.hpp"
#include "comm/error_text.hpp"
#include "comm/message_keys.hpp"
#include "comm/protocol_rpc.hpp"

namespace comm::detail {

std::shared_ptr<protocol_rpc> rpc_context::lock() const {
  std::shared_ptr<protocol_rpc> p = protocol_.lock();
  if (!p) TD_LOG(applog::WARNING) << "rpc_context: protocol not available";
  return p;
}

std::shared_ptr<protocol_rpc> rpc_context::status_protocol() const {
  std::shared_ptr<protocol_rpc> p = lock();
  // A status is a message of type 4, so a protocol that stops at type 3 gets none and the caller
  // sees false.
  if (p && p->max_message_type() <= 3) {
    TD_LOG(applog::INFO) << p->name() << "rpc_context: call status not sent";
    return nullptr;
  }
  return p;
}

// The array of members is sized for type, id and payload, plus one when a code is given. The final
// nullopt closes the object.
json::object_puller rpc_context::pulled_message(int type, const stdx::const_string& key,
                                               const json::value_puller& payload,
                                               std::optional<std::int64_t> code) const {
  json::object_puller message(code ? 4u : 3u);
  message.push_back(keys::type, json::value_puller(type));
  message.push_back(keys::id, json::value_puller(id_));
  if (code) message.push_back(keys::code, json::value_puller(static_cast<long long>(*code)));
  message.push_back(key, payload);
  message.push_back(std::nullopt);
  return message;
}

// members counts the payload that the caller adds afterwards: 3 for a status, 4 for a reply, whose
// code 0 is written here. The object is left open for that payload.
json::object_pusher rpc_context::streamed_header(int type, std::uint32_t members) const {
  json::object_pusher message(members);
  message.push_member(keys::type, json::value(type));
  message.push_member(keys::id, id_);
  if (type == 2) message.push_member(keys::code, json::value(0));
  return message;
}

bool rpc_context::send_call_status(const json::value_pusher& status) {
  std::shared_ptr<protocol_rpc> p = status_protocol();
  if (!p) return false;
  json::object_pusher message = streamed_header(4, 3);
  // The message goes to the protocol while still open; its data member and its end follow through
  // the same pusher.
  const bool sent = p->send_streamed(json::value_pusher(message), false);
  message({keys::data, status});
  message();
  return sent;
}

bool rpc_context::send_call_status(const json::value_puller& status) {
  std::shared_ptr<protocol_rpc> p = status_protocol();
  if (!p) return false;
  return p->send_pulled(json::value_puller(pulled_message(4, keys::data, status)), false, false);
}

void rpc_context::send_reply(const json::value_pusher& result) {
  std::shared_ptr<protocol_rpc> p = lock();
  if (!p) return;
  // Dropped before sending, so that even a send that throws is not followed by a second final
  // answer from the destructor.
  protocol_.reset();
  json::object_pusher message = streamed_header(2, 4);
  p->send_streamed(json::value_pusher(message), true);
  message({keys::data, result});
  message();
}

void rpc_context::send_final(std::int64_t code, const stdx::const_string& key,
                             const json::value_puller& payload) {
  std::shared_ptr<protocol_rpc> p = lock();
  if (!p) return;
  protocol_.reset();
  p->send_pulled(json::value_puller(pulled_message(2, key, payload, code)), true, false);
}

void rpc_context::send_reply(const json::value_puller& result) {
  send_final(0, keys::data, result);
}

void rpc_context::send_error(const comm::exception& error) {
  send_final(error.kind(), keys::error, json::value_puller(json::value(error.what())));
}

rpc_context::~rpc_context() {
  // Locks the weak pointer directly, because lock() would log a warning for each call that was
  // answered normally.
  std::shared_ptr<protocol_rpc> p = protocol_.lock();
  if (!p) return;
  // An exception that leaves a destructor terminates the program, so a failed send is logged
  // instead.
  try {
    send_error(call_interrupted());
    TD_LOG(applog::INFO) << p->name() << "rpc_context: call interrupted";
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << p->name() << "rpc_context: interrupted reply failed: "
                            << current_exception_text();
  }
}

}  // namespace comm::detail
