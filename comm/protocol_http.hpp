// comm::protocol_http_server: plain HTTP clients calling the conversation's named methods.
//
// The path of a request names the method and its query string gives the arguments: each
// parameter's URL-decoded value is read as JSON text (n=5 is the integer 5, s=%22a%22 the
// string a), a parameter without "=" is true.  A path with a "/" before any "?" passes the rest
// as "HTTP-Path" instead; every call also gets "HTTP-Headers" (one string per request header).
// The call starts as soon as the head is in; its one answer becomes the response
// (comm::detail::http_context).  A body is read by its framing and not passed on.
//
// Requests are answered strictly in order: the next pipelined request is parsed only once the
// response to the current one has been queued, always on the strand (a response queued by
// another thread hands the parsing back to it).  A connection stays open only when the request
// asks for "Connection: keep-alive".
//
// A web page must not drive the engine: a request whose "Host" is not a loopback name, or whose
// "Origin" or "Sec-Fetch-Site" shows another site, is refused with 403 and calls nothing.
//
// The server sends no calls, notifications or pings of its own.
//
// Thread-safety: receive() runs on the conversation's strand; send_reply() on whatever thread
// answers the call.  Both take the protocol's mutex; it is released around the call itself so a
// call answered at once can reply without deadlock.  Calls start on the strand only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/http_object.hpp"
#include "comm/protocol.hpp"

namespace comm {

class protocol_http_server : public protocol,
                             public std::enable_shared_from_this<protocol_http_server> {
 public:
  // A request body may not be longer than this (the body is read, never used).
  static constexpr std::uint32_t max_request_body = default_max_message_size;
  // Received bytes may not pile up beyond this while a response is awaited (pipelined input).
  static constexpr std::size_t max_pending_input = max_request_body + max_head_bytes;

  protocol_http_server(const std::shared_ptr<comm::connection>& c,
                       const std::shared_ptr<message_processor>& p,
                       const std::shared_ptr<service_pool::strand>& strand);

  int kind() const override { return HTTP; }
  bool notify(const std::string&, const json::value&, applog::log_level, bool) override {
    return false;
  }
  // Logs WARNING "cannot ping http connection"; false.
  bool ping(bool request) override;
  // Both throw std::logic_error "cannot make call from http server".
  void send_call_raw(const json::value& id, const std::string& method, const json::value& args,
                     callback_ptr callback, applog::log_level level, bool ping) override;
  void send_call(const std::string& method, const json::value& args, callback_ptr callback,
                 applog::log_level level) override;

  // Queues the response to the current request (and the end of output without keep-alive);
  // true.  Throws comm::connection_failure "connection not available" once the connection is
  // gone, std::logic_error "no http request in progress" without a request.
  bool send_reply(const http_reply& reply);

 protected:
  void receive(std::string& chunk) override;

 private:
  // Parses what input holds; may release the lock around request_to_call.
  void process_buffer(scoped_lock& lock);
  // Turns a request whose head is complete into a call (no lock held).
  void request_to_call(const http_request& request);
  // A new context answering this protocol's current request.
  call_context make_context();
  bool loopback(comm::connection& c);

  enum phase_type : std::uint32_t { reading_head = 0, reading_body = 1, complete = 2 };

  mutex mutex_;
  guarded<std::string> m_input{mutex_};
  guarded<std::optional<http_request>> m_request{mutex_};
  guarded<std::uint32_t> m_phase{mutex_, reading_head};
  guarded<bool> m_replied{mutex_, false};
  guarded<std::uint32_t> m_completed{mutex_, 0u};
  std::atomic<int> loopback_{-1};
};

// Whether a request may drive the engine: its "Host" (when given) names a loopback host
// ("localhost", 127.0.0.0/8, [::1]), its "Origin" (when given) is an origin on such a host, and
// its "Sec-Fetch-Site" is not "cross-site".
bool is_local_request(const http_request& request);

// Installs the maker of HTTP server protocols (kind 1, server side).  A client-side HTTP maker
// installed before stays in use for client connections.
void register_http_server_protocol();

}  // namespace comm
