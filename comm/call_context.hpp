// comm::call_context: the reply side of one incoming call.
//
// The conversation that runs a call asks its context for the call id and hands it, at most
// once, the result or the error, and before that any number of call statuses.  The context
// renders them for the transport the call came on (RPC messages here).  A context destroyed
// unanswered while its protocol lives answers comm::call_interrupted itself, so every call gets
// exactly one answer while its connection lives.
//
// Thread-safety: a context is used by the thread that runs its call (and, for a streamed
// result, the thread that pushes it); it has no lock.  The protocols serialise their sending.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "comm/exception.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"
#include "json/value_pusher.hpp"
#include "stdext/const_string.hpp"

namespace comm {

class protocol_rpc;

class call_context {
 public:
  class internal {
   public:
    virtual ~internal() = default;
    virtual json::value id() const = 0;
    virtual bool send_call_status(const json::value_pusher& status) = 0;
    virtual bool send_call_status(const json::value_puller& status) = 0;
    virtual void send_reply(const json::value_pusher& result) = 0;
    virtual void send_reply(const json::value_puller& result) = 0;
    virtual void send_error(const comm::exception& error) = 0;
  };

  explicit call_context(std::shared_ptr<internal> i) : internal_(std::move(i)) {}

  json::value id() const { return internal_->id(); }
  bool send_call_status(const json::value& status) const {
    return internal_->send_call_status(json::value_puller(status));
  }
  bool send_call_status(const json::value_pusher& status) const {
    return internal_->send_call_status(status);
  }
  void send_reply(const json::value_puller& result) const { internal_->send_reply(result); }
  void send_reply(const json::value_pusher& result) const { internal_->send_reply(result); }
  void send_error(const comm::exception& error) const { internal_->send_error(error); }

 private:
  std::shared_ptr<internal> internal_;
};

namespace detail {

// Answers a call that came as an RPC message.  The protocol reference is emptied once a reply
// or error reply has been handed over.
class rpc_context : public call_context::internal {
 public:
  rpc_context(json::value id, const std::weak_ptr<protocol_rpc>& protocol)
      : protocol_(protocol), id_(std::move(id)) {}
  ~rpc_context() override;

  json::value id() const override { return id_; }
  bool send_call_status(const json::value_pusher& status) override;
  bool send_call_status(const json::value_puller& status) override;
  void send_reply(const json::value_pusher& result) override;
  void send_reply(const json::value_puller& result) override;
  void send_error(const comm::exception& error) override;

 private:
  std::shared_ptr<protocol_rpc> lock() const;
  // The protocol when the peer accepts call statuses, else null (logged).
  std::shared_ptr<protocol_rpc> status_protocol() const;
  // A reply or error reply: "code" and then `key` (data or error).
  void send_final(std::int64_t code, const stdx::const_string& key,
                  const json::value_puller& payload);
  // "type", "id", "code" when given, then `key` with `payload`, pulled as the connection writes.
  json::object_puller pulled_message(int type, const stdx::const_string& key,
                                     const json::value_puller& payload,
                                     std::optional<std::int64_t> code = std::nullopt) const;
  json::object_pusher streamed_header(int type, std::uint32_t members) const;

  std::weak_ptr<protocol_rpc> protocol_;
  const json::value id_;
};

}  // namespace detail
}  // namespace comm
