// comm::detail::http_context: the reply side of a call that came as an HTTP request.
//
// The call's one answer becomes one HTTP response handed to the connection's
// comm::protocol_http_server.  A result object may describe the response itself: when it holds
// "Content" and a string "Content-Type", the content is the body and every other member a header
// ("Content-Length" is always rewritten to the real size), so a method can serve an image.  Any
// other result is sent as its JSON text ("application/json"); an error as the exception's HTML page
// with its HTTP status.  Call statuses have no place in an HTTP exchange: they are never sent.
//
// A streamed object result is answered as its members arrive: once "Content-Type" (a string) and
// "Content-Length" (an integer) have arrived, a string or binary "Content" streams as the body
// while it is pushed.  An object whose content comes first, or without those two, goes out as
// JSON when it ends.
//
// Always owned by a std::shared_ptr: a streamed reply keeps its context alive through the
// pushers' handlers until the producer has pushed everything.  A context destroyed unanswered
// while its protocol lives answers 504 (comm::call_interrupted).
//
// Thread-safety: none of its own; used by the thread that runs the call and, for a streamed
// result, the thread that pushes it.  The protocol serialises its sending.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/call_context.hpp"
#include "comm/http_object.hpp"

namespace comm {

class protocol_http_server;

namespace detail {

class http_context : public call_context::internal,
                     public std::enable_shared_from_this<http_context> {
 public:
  // Every HTTP call has the id "http".
  static constexpr const char* call_id = "http";

  explicit http_context(const std::weak_ptr<protocol_http_server>& protocol);
  ~http_context() override;
  http_context(const http_context&) = delete;
  http_context& operator=(const http_context&) = delete;

  json::value id() const override { return json::value(call_id); }
  bool send_call_status(const json::value_pusher&) override { return false; }
  bool send_call_status(const json::value_puller&) override { return false; }
  void send_reply(const json::value_pusher& result) override;
  void send_reply(const json::value_puller& result) override;
  void send_error(const comm::exception& error) override;

 private:
  class object_handler;

  // The protocol, or null (logged) once answered or gone.
  std::shared_ptr<protocol_http_server> lock() const;
  // Status 200 with the JSON text `text` as body.
  void send_json(const std::string& text);
  // Copies the members of a response description into headers (see the file comment).
  void set_headers(const json::object_type& members);
  // The content type to pass with a body when no "Content-Type" header could be set.
  std::optional<std::string> missing_content_type() const;
  // Sets the status and hands the reply to `p`; the context is answered from then on.
  void send(const std::shared_ptr<protocol_http_server>& p, std::uint32_t status);

  std::weak_ptr<protocol_http_server> protocol_;
  http_reply reply_;
};

}  // namespace detail
}  // namespace comm
