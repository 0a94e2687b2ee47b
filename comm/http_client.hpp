// The engine's HTTP and HTTPS client.
//
//   comm::http_client           the process-wide client: a small set of connections per host and
//                               scheme on its own "HTTP" pool, requests sent back to back and
//                               matched to their replies in order, redirects followed, stop
//   comm::protocol_http_client  the protocol of one client connection: writes requests, keeps
//                               the pending replies, parses what the server sends back
//
// Every reply callback is called exactly once: with the server's reply, or with a default
// comm::http_reply (status 500, no body) when the request could not be completed (unreachable
// host, TLS failure, the connection ended, the client stopped).
//
// HTTPS connections verify the server against the built-in CA and the system's trusted
// certificates (and whatever the instance's options add) and check that its certificate names
// the host of the request.
//
// Thread-safety: request() and stop_instance() may be called from any thread (stop not on the
// "HTTP" pool).  Replies are read and normal callbacks run on the "HTTP" pool; failure callbacks
// may run on the caller's thread or on the thread that drops the last reference of a
// connection.  No lock is held while a callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "comm/http_object.hpp"
#include "comm/protocol.hpp"

namespace comm {

// True when `url`, lower-cased, begins with "https://".
bool is_https_url(const std::string& url);

class protocol_http_client : public protocol,
                             public std::enable_shared_from_this<protocol_http_client> {
 public:
  using reply_callback = std::function<void(const http_reply&)>;

  protocol_http_client(const std::shared_ptr<comm::connection>& c,
                       std::shared_ptr<message_processor> p,
                       std::shared_ptr<service_pool::strand> strand);
  // One pending reply whose body runs to the end of the connection is completed; every other
  // pending callback gets the failure reply.
  ~protocol_http_client() override;

  int kind() const override { return HTTP; }
  bool notify(const std::string&, const json::value&, applog::log_level, bool) override {
    return false;
  }
  bool ping(bool request) override;
  // Not for HTTP: std::logic_error "not implemented".
  void send_call_raw(const json::value& id, const std::string& method, const json::value& args,
                     callback_ptr callback, applog::log_level level, bool ping) override;
  void send_call(const std::string& method, const json::value& args, callback_ptr callback,
                 applog::log_level level) override;

  // Writes `request`; `callback` gets the reply once its head (wait_for_body false) or all of it
  // is in.  A request asking to close makes the connection closing.
  void send(const http_request& request, bool wait_for_body, reply_callback callback);
  // No reply pending.
  bool idle() const;
  // The connection takes no new requests: it closes after the current reply.
  bool closing() const { return closing_; }
  // Runs (on the reading thread, no lock held) whenever the last pending reply completes.
  void set_idle_hook(std::function<void()> hook);

 protected:
  void receive(std::string& chunk) override;

 private:
  struct pending_reply {
    reply_callback callback;
    bool wait_for_body = true;
    std::shared_ptr<two_stage_buffer> stage_two;
    http_reply reply;
    bool head_complete = false;
  };
  // Calls `callback` with `reply`, logging what it throws (destructor paths).
  void answer_quietly(const reply_callback& callback, const http_reply& reply) const;

  mutable mutex mutex_;
  guarded<std::list<pending_reply>> pending_;
  guarded<std::function<void()>> idle_hook_;
  std::atomic<bool> closing_{false};
};

class http_client {
 public:
  class detail;
  using reply_callback = protocol_http_client::reply_callback;

  struct options {
    // Further trusted CA certificates (PEM) for HTTPS, besides the built-in CA and the system's.
    std::string extra_ca_pem;
    bool system_store = true;
    // How long stop waits for the replies still pending.
    std::chrono::milliseconds stop_grace{500};
    // Called by stop, before it waits, with the number of connections it waits for.
    std::function<void(std::size_t)> on_stop_wait{};
  };

  // The process-wide instance, made on first use.
  static std::shared_ptr<detail> instance();
  // An instance of its own with `o` (the process-wide one has the defaults).
  static std::shared_ptr<detail> make(options o);

  // Sends `request` to its "Host" over HTTPS (`secure`) or HTTP; `instance` is made the
  // process-wide instance when empty.  At most `redirects` redirects are followed; the reply
  // after that, whatever it is, goes to `callback`.
  static void request(bool secure, std::shared_ptr<detail>& instance, const http_request& request,
                      bool wait_for_body, unsigned redirects, reply_callback callback);

  // Stops and releases the process-wide instance: idle connections close at once, the others
  // after the replies they wait for or the grace period; the next use makes a new instance.
  static void stop_instance();
  // The same for `instance` (then released).
  static void stop(std::shared_ptr<detail>& instance);
};

}  // namespace comm
