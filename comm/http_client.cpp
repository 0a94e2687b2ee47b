/*
 * Sends HTTP requests over kept-alive connections, at most two in use per host and scheme, and
 * reports each outcome through a callback; an empty http_reply means failure. A request goes from
 * http_client::request to the client's detail, which picks or opens an http_connection; that
 * queues it until connected and then passes it to protocol_http_client. The protocol matches
 * replies to requests purely by their order in its pending list. Redirects wrap the callback and
 * send again through the same client. Stopping waits for pending replies through the shared
 * idle_signal, which the protocols notify.
 */
#include "comm/http_client.hpp"

#include <openssl/ssl.h>

#include <boost/thread/thread.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/error_text.hpp"
#include "comm/state.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/tls_connection.hpp"

namespace comm {
// Named, not anonymous: the client's detail class (outside it) holds these types as members.
namespace http_client_parts {

using request_ptr = std::shared_ptr<const http_request>;
using reply_callback = http_client::reply_callback;

// A reply whose head is in and that has neither a length nor chunked coding: its body runs to
// the end of the connection.
bool body_until_close(const http_reply& reply) {
  if (reply.headers().count("Content-Length") != 0) return false;
  std::string coding = reply.header("Transfer-Encoding");
  // Lower-cased so that "Chunked" counts as chunked. The cast matters because tolower is undefined
  // for negative char values.
  for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return coding != "chunked";
}

// Tells a stopping client that a connection has no reply pending any more.
struct idle_signal {
  std::mutex mutex;
  std::condition_variable changed;
  void notify() {
    // Taking the mutex closes a gap: the waiter in stop() holds it from its check until it sleeps,
    // so a notification cannot fall between the two and be lost.
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
  }
};

// The conversation of one client connection to one host: queues requests until the connection
// is up, then hands them to its protocol.
class http_connection final : public state {
 public:
  explicit http_connection(std::string host) : host_(std::move(host)), queue_(queue_mutex_) {}

  ~http_connection() override {
    TD_LOG(applog::DEBUG) << "[" << host_ << "] destructor";
    // Requests remain only if the connection never came up. They are swapped out first so that
    // their callbacks run without the queue lock held.
    std::deque<queued> left;
    {
      scoped_lock lock(queue_mutex_);
      left.swap(queue_[lock]);
    }
    for (const queued& q : left) fail(q.callback);
    TD_LOG(applog::INFO) << "[" << host_ << "] destructor done";
  }

  std::shared_ptr<protocol_http_client> client() const {
    return std::dynamic_pointer_cast<protocol_http_client>(try_protocol());
  }

  void send_request(const request_ptr& request, bool wait_for_body, reply_callback callback) {
    {
      // The check and the push share one lock, as do the flag and the swap in connected(). A
      // request is therefore either in the queue that connected() takes or sees the flag set; none
      // is left behind in between.
      scoped_lock lock(queue_mutex_);
      if (!connected_[lock]) {
        TD_LOG(applog::INFO) << "[" << host_ << "] request queued";
        queue_[lock].push_back({request, std::move(callback), wait_for_body});
        return;
      }
    }
    std::shared_ptr<comm::protocol> p = try_protocol();
    if (!p) {
      TD_LOG(applog::WARNING) << "[" << host_ << "] protocol not available";
      callback(http_reply());
      return;
    }
    auto client = std::dynamic_pointer_cast<protocol_http_client>(p);
    TD_ASSERT(client);
    client->send(*request, wait_for_body, std::move(callback));
  }

  void connected() override {
    std::deque<queued> waiting;
    {
      scoped_lock lock(queue_mutex_);
      // From here on send_request() bypasses the queue, so everything queued before must be taken
      // in this same locked section.
      connected_[lock] = true;
      waiting.swap(queue_[lock]);
    }
    std::shared_ptr<comm::protocol> p = try_protocol();
    if (!p) {
      for (const queued& q : waiting) fail(q.callback);
      return;
    }
    auto client = std::dynamic_pointer_cast<protocol_http_client>(p);
    TD_ASSERT(client);
    for (queued& q : waiting) client->send(*q.request, q.wait_for_body, std::move(q.callback));
  }

  void shutdown() {
    TD_LOG(applog::DEBUG) << "[" << host_ << "] shutdown requested";
    std::shared_ptr<comm::protocol> p = try_protocol();
    if (!p) return;
    // Stops the connection if it still exists; otherwise only the protocol is left to close.
    // Without a protocol there is nothing to end.
    if (std::shared_ptr<comm::connection> c = p->try_connection()) {
      c->stop();
    } else {
      p->close();
    }
  }

 private:
  struct queued {
    request_ptr request;
    reply_callback callback;
    bool wait_for_body;
  };

  void fail(const reply_callback& callback) const {
    // Also runs inside the destructor, where an escaping exception would end the process, and one
    // failing callback must not keep the next from being answered.
    try {
      callback(http_reply());
    } catch (const std::exception&) {
      TD_LOG(applog::ERROR) << "http_connection: exception in callback: "
                            << current_exception_text();
    }
  }

  const std::string host_;
  // Declared ahead of the two guarded members, which are constructed with it.
  mutex queue_mutex_;
  guarded<bool> connected_{queue_mutex_, false};
  guarded<std::deque<queued>> queue_;
};

using connection_list = std::deque<std::weak_ptr<http_connection>>;

}  // namespace http_client_parts

using namespace http_client_parts;

bool is_https_url(const std::string& url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// ---- the protocol --------------------------------------------------------------------------

protocol_http_client::protocol_http_client(const std::shared_ptr<comm::connection>& c,
                                           std::shared_ptr<message_processor> p,
                                           std::shared_ptr<service_pool::strand> strand)
    : protocol(c, std::move(p), 2, std::move(strand)), pending_(mutex_), idle_hook_(mutex_) {}

protocol_http_client::~protocol_http_client() {
  std::list<pending_reply> left;
  {
    scoped_lock lock(mutex_);
    left.swap(pending_[lock]);
  }
  // A body without a length ends with the connection, so the end of the protocol is what completes
  // it. This can hold only for a lone reply whose head is in; with more pending, all are answered
  // as failed below.
  if (left.size() == 1 && left.front().head_complete) {
    TD_LOG(applog::INFO) << name() << "completing reply of unspecified length";
    pending_reply& e = left.front();
    std::size_t cursor = 0;
    bool incomplete = true;
    try {
      // Parsing an empty string tells the reply that no more data comes. If that throws,
      // `incomplete` stays true and the request is cancelled like the others.
      incomplete = e.reply.parse_body(cursor, std::string());
    } catch (const std::exception&) {
      TD_LOG(applog::WARNING) << name() << "reply body: " << current_exception_text();
    }
    if (!incomplete) {
      if (e.wait_for_body && e.callback) answer_quietly(e.callback, e.reply);
      if (std::shared_ptr<comm::connection> c = try_connection()) c->add_bytes(1);
      return;
    }
  }
  if (left.empty()) return;
  TD_LOG(applog::WARNING) << name() << "canceling pending http requests";
  for (const pending_reply& e : left) {
    // The callback is empty when the caller wanted only the head and already has it.
    if (e.callback) answer_quietly(e.callback, http_reply());
  }
}

void protocol_http_client::answer_quietly(const reply_callback& callback,
                                          const http_reply& reply) const {
  try {
    callback(reply);
  } catch (const std::exception&) {
    TD_LOG(applog::ERROR) << "protocol_http_client: exception in callback: "
                          << current_exception_text();
  }
}

bool protocol_http_client::ping(bool) {
  TD_LOG(applog::WARNING) << name() << "cannot ping http connection";
  return false;
}

void protocol_http_client::send_call_raw(const json::value&, const std::string&, const json::value&,
                                         callback_ptr, applog::log_level, bool) {
  throw std::logic_error("not implemented");
}

void protocol_http_client::send_call(const std::string&, const json::value&, callback_ptr,
                                     applog::log_level) {
  throw std::logic_error("not implemented");
}

bool protocol_http_client::idle() const {
  // Called from other threads, such as the one in http_client's stop(), hence the lock.
  scoped_lock lock(mutex_);
  return pending_[lock].empty();
}

void protocol_http_client::set_idle_hook(std::function<void()> hook) {
  scoped_lock lock(mutex_);
  idle_hook_[lock] = std::move(hook);
}

void protocol_http_client::send(const http_request& request, bool wait_for_body,
                                reply_callback callback) {
  const bool close_after = request.connection_close();
  // Makes receive() close the connection once a reply completes; a reply that refuses keep-alive
  // sets the same flag.
  if (close_after) closing_ = true;
  std::shared_ptr<comm::connection> c = try_connection();
  if (!c) {
    callback(http_reply());
    return;
  }
  // stage_two is stored with the pending entry because parse_head() needs it when the reply
  // arrives.
  auto [w, stage_two] = request.render(c->is_loopback() ? 16384 : 4096, !close_after);
  // Queued and listed under one lock: a quick reply never finds its request missing.
  scoped_lock lock(mutex_);
  if (!c->write(false, std::move(w))) {
    // The callback runs unlocked, since it may send another request through this protocol and
    // would otherwise block on its own lock.
    lock.unlock();
    TD_LOG(applog::WARNING) << "protocol_http_client: failed to write";
    callback(http_reply());
    return;
  }
  // Replies carry no identifier, so the list must have the order in which requests were written.
  // Writing and appending under one lock guarantees that between threads.
  pending_[lock].push_back({std::move(callback), wait_for_body, std::move(stage_two), {}, false});
}

// Works through a chunk that may hold part of a reply or several. With two requests pending and a
// chunk of one and a half replies, the first is completed and answered; the second stays at the
// front with its partial state, and the next chunk continues it from cursor 0. The lock is
// released while parsing and during callbacks, and each way out of the loop takes it again because
// the code after the loop unlocks it.
void protocol_http_client::receive(std::string& chunk) {
  std::size_t cursor = 0;
  unsigned completed = 0;
  std::function<void()> on_idle;
  scoped_lock lock(mutex_);
  std::list<pending_reply>& pending = pending_[lock];
  while (!pending.empty()) {
    // Only this strand removes entries, and senders only append: the entry stays put unlocked.
    pending_reply& e = pending.front();
    lock.unlock();
    if (!e.head_complete) {
      // True means more data is needed. An exhausted chunk is not parsed at all; the entry just
      // waits for the next one.
      if (cursor >= chunk.size() || e.reply.parse_head(e.stage_two, chunk, cursor)) {
        lock.lock();
        break;
      }
      // These statuses never have a body; without a length one would be read to the end.
      const std::uint32_t status = e.reply.status();
      if ((status == 204 || status == 304) && body_until_close(e.reply)) {
        e.reply.set_header("Content-Length", "0");
      }
      if (!e.reply.keep_alive()) closing_ = true;
      e.head_complete = true;
      if (!e.wait_for_body && e.callback) {
        // Moved out and cleared before the call, so neither completion nor the destructor can call
        // it a second time.
        reply_callback early = std::move(e.callback);
        e.callback = nullptr;
        early(e.reply);
      }
    }
    // An exhausted chunk must not reach parse_body() for a body that runs to the end of the
    // connection: empty input is how the destructor marks its end, and the reply would finish too
    // early.
    if ((cursor >= chunk.size() && body_until_close(e.reply)) ||
        e.reply.parse_body(cursor, chunk)) {
      lock.lock();
      break;
    }
    if (closing_) close();
    // Off the list before its callback runs: whoever the callback wakes finds the reply done.
    std::list<pending_reply> finished;
    lock.lock();
    // Splicing moves the list node itself, so the reply is neither copied nor moved in memory.
    finished.splice(finished.begin(), pending, pending.begin());
    ++completed;
    // Only copied here and called after the loop, when the lock is free.
    if (pending.empty()) on_idle = idle_hook_[lock];
    lock.unlock();
    if (finished.front().wait_for_body && finished.front().callback) {
      finished.front().callback(finished.front().reply);
    }
    // Let go before the lock is taken again: what the callback held may, when it goes, send a
    // request of its own, which locks the client and then this protocol.
    finished.clear();
    lock.lock();
  }
  lock.unlock();
  count_messages(completed);
  // Must run without the protocol's lock. The hook takes the idle_signal mutex, and stop() holds
  // that mutex while idle() takes the protocol's lock; the opposite order here could deadlock.
  if (on_idle) on_idle();
  if (cursor < chunk.size()) {
    // At most 32 bytes are logged, with control characters replaced so that they cannot break up
    // the log line.
    std::string shown = chunk.substr(cursor, 32);
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
    }
    TD_LOG(applog::WARNING) << "http_client: received " << chunk.size() - cursor
                            << " bytes without request" << applog::line_break << "\t" << shown;
    throw std::logic_error("received reply with no http calls pending");
  }
}

// ---- the client ----------------------------------------------------------------------------

class http_client::detail {
 public:
  explicit detail(options o)
      : options_(std::move(o)),
        pool_("HTTP"),
        tls_(make_tls_context(true)),
        idle_(std::make_shared<idle_signal>()) {
    // The two sources of certificates add up: with both options set, the system's and the extra
    // ones are used.
    if (options_.system_store) SSL_CTX_set_default_verify_paths(tls_->native_handle());
    if (!options_.extra_ca_pem.empty()) add_verify_certificate_pem(*tls_, options_.extra_ca_pem);
  }

  ~detail() {
    pool_.release_work();
    // Connections are shut down before the join so that the workers can run out of work. Joining
    // in the destructor's body means no worker is running when the members are destroyed.
    for (const auto& c : take_all()) {
      if (auto conn = c.lock()) conn->shutdown();
    }
    pool_.interrupt();
    pool_.join();
  }

  // Whether the calling thread is the client's own worker.
  bool on_own_thread() const {
    return pool_.get_io_service().get_executor().running_in_this_thread();
  }

  void send(bool secure, const request_ptr& request, bool wait_for_body, reply_callback callback) {
    // The returned shared_ptr keeps the connection alive for the whole call, as the lists hold
    // only weak pointers.
    get_connection(request->header("Host"), secure)
        ->send_request(request, wait_for_body, std::move(callback));
  }

  // Shuts idle connections down at once and gives the busy ones up to stop_grace to finish. The
  // lists are emptied first, so a later request cannot pick a connection that is going away.
  void stop() {
    TD_LOG(applog::INFO) << "http_client: stop instance";
    std::vector<std::shared_ptr<http_connection>> busy;
    for (const auto& c : take_all()) {
      std::shared_ptr<http_connection> conn = c.lock();
      if (!conn) continue;
      std::shared_ptr<protocol_http_client> p = conn->client();
      if (!p || p->idle()) {
        conn->shutdown();
      } else {
        busy.push_back(std::move(conn));
      }
    }
    if (busy.empty()) return;
    TD_LOG(applog::WARNING) << "waiting for " << busy.size() << " pending queries";
    if (options_.on_stop_wait) options_.on_stop_wait(busy.size());
    {
      // Waiting on a std::condition_variable is no Boost interruption point, so interruption is
      // checked by hand before and after it.
      boost::this_thread::interruption_point();
      std::unique_lock<std::mutex> lock(idle_->mutex);
      // A connection whose protocol is gone counts as finished. When the time runs out the result
      // is ignored and the rest are shut down with replies still pending.
      idle_->changed.wait_for(lock, options_.stop_grace, [&] {
        for (const auto& conn : busy) {
          std::shared_ptr<protocol_http_client> p = conn->client();
          if (p && !p->idle()) return false;
        }
        return true;
      });
    }
    boost::this_thread::interruption_point();
    for (const auto& conn : busy) conn->shutdown();
  }

 private:
  std::shared_ptr<http_connection> get_connection(const std::string& key, bool secure) {
    // Held until the new connection is listed, so two threads asking for the same host cannot both
    // add one beyond the limit of two.
    std::unique_lock<std::mutex> lock(mutex_);
    connection_list& list = (secure ? secure_ : plain_)[key];
    // Below two entries a new connection is opened; at two they take turns. The first two requests
    // open A and B, the third gets A, which moves to the back, and the fourth gets B. An expired
    // or closing entry leaves the list, which drops below two and lets a replacement open.
    while (list.size() >= 2) {
      std::weak_ptr<http_connection> entry = list.front();
      list.pop_front();
      std::shared_ptr<http_connection> conn = entry.lock();
      if (!conn) continue;
      std::shared_ptr<protocol_http_client> p = conn->client();
      if (p && !p->closing()) {
        list.push_back(entry);
        return conn;
      }
      // It may still have replies to deliver, so it is remembered here for take_all() to shut down
      // when the client stops.
      retired_.push_back(entry);
      while (!retired_.empty() && retired_.front().expired()) retired_.pop_front();
    }
    // "host:8080" splits into "host" and "8080"; a name without a colon is used whole with the
    // scheme's default port.
    const std::size_t colon = key.rfind(':');
    std::string host = key.substr(0, colon);
    const std::string port = colon == std::string::npos
                                 ? (secure ? https_default_port : http_default_port)
                                 : key.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);  // an IPv6 literal
    }
    std::shared_ptr<comm::connection> c;
    if (secure) {
      c = ssl_connection::create(pool_, tls_);
    } else {
      c = tcp_connection::create(pool_);
    }
    auto conn = std::make_shared<http_connection>(host);
    // Bound before it is listed as usable; connected after the lock is released.
    auto p = std::make_shared<protocol_http_client>(c, conn, c->make_strand());
    // The hook owns the signal instead of pointing at the client, so it stays valid however long
    // the protocol lives.
    p->set_idle_hook([idle = idle_] { idle->notify(); });
    conn->set_protocol(p);
    list.push_back(conn);
    lock.unlock();
    // A failure is only logged and the connection returned all the same. The request is then
    // queued on it, and the connection's destructor answers it with an empty reply.
    try {
      connect_client(*c, p, host, port);
    } catch (const std::exception&) {
      TD_LOG(applog::WARNING) << "[" << host << "] cannot connect: " << current_exception_text();
    }
    return conn;
  }

  // Leaves all lists empty and returns weak pointers, so the callers can shut connections down
  // without holding mutex_.
  std::vector<std::weak_ptr<http_connection>> take_all() {
    std::vector<std::weak_ptr<http_connection>> all;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* map : {&plain_, &secure_}) {
      for (auto& [key, list] : *map) all.insert(all.end(), list.begin(), list.end());
      map->clear();
    }
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
    return all;
  }

  const options options_;
  std::mutex mutex_;
  std::map<std::string, connection_list> plain_;
  std::map<std::string, connection_list> secure_;
  connection_list retired_;
  service_pool pool_;
  std::shared_ptr<tls_context> tls_;
  std::shared_ptr<idle_signal> idle_;
};

namespace {

std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}
// Read and changed only with instance_mutex() held.
std::shared_ptr<http_client::detail>& global_instance() {
  static std::shared_ptr<http_client::detail> instance;
  return instance;
}

// Follows a redirect reply with the same request at the new place, up to `remaining` more
// times; hands every other reply (and the last one) to the caller.  Holds the client weakly:
// a client stopped meanwhile hands the redirect reply over as it is.
struct redirect_handler {
  std::weak_ptr<http_client::detail> instance;
  request_ptr request;
  reply_callback callback;
  bool wait_for_body;
  // Redirects still allowed after the one handled now. With 2 redirects requested, the first
  // handler starts at 1 and the next at 0; that one sends with the plain callback, so the third
  // reply reaches the caller whatever it is.
  unsigned remaining;
  bool secure;

  void operator()(const http_reply& reply) const {
    const std::string& location = reply.header("Location");
    // A 3xx reply without a "Location", such as a usual 304, is a final answer.
    if (reply.status() < 300 || reply.status() > 399 || location.empty()) {
      callback(reply);
      return;
    }
    // A copy, because the earlier request is const and shared with its connection's queue.
    auto next = std::make_shared<http_request>(*request);
    bool next_secure = secure;
    try {
      // A path alone stays on the same host and scheme, so only the URI changes.
      if (location.front() == '/') {
        next->set_uri(location);
      } else {
        const auto [host, uri] = http_request::parse_url(location);
        next->set_header("Host", host);
        next->set_uri(uri);
        // Never down to plain HTTP once on HTTPS.
        if (is_https_url(location)) next_secure = true;
      }
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "exception '" << e.what() << "' during redirect to: " << location;
      callback(reply);
      return;
    }
    // Held only while sending: a caller woken by its callback may end the client at once.
    std::shared_ptr<http_client::detail> client = instance.lock();
    if (!client) {
      callback(reply);
      return;
    }
    if (remaining > 0) {
      client->send(
          next_secure, next, wait_for_body,
          redirect_handler{instance, next, callback, wait_for_body, remaining - 1, next_secure});
    } else {
      client->send(next_secure, next, wait_for_body, callback);
    }
  }
};

}  // namespace

std::shared_ptr<http_client::detail> http_client::instance() {
  std::lock_guard<std::mutex> lock(instance_mutex());
  std::shared_ptr<detail>& instance = global_instance();
  if (!instance) instance = make({});
  return instance;
}

std::shared_ptr<http_client::detail> http_client::make(options o) {
  // The last handle may go on the client's own worker (a redirect in flight while the client
  // stops): that worker cannot join itself, so another thread ends the client then.
  return std::shared_ptr<detail>(new detail(std::move(o)), [](detail* d) {
    if (d->on_own_thread()) {
      std::thread([d] { delete d; }).detach();
    } else {
      delete d;
    }
  });
}

// A null `instance` is filled in with the shared client, so the caller holds a handle afterwards.
// The request is copied because it may wait in a queue after this call returns.
void http_client::request(bool secure, std::shared_ptr<detail>& instance,
                          const http_request& request, bool wait_for_body, unsigned redirects,
                          reply_callback callback) {
  if (!instance) instance = http_client::instance();
  auto copy = std::make_shared<const http_request>(request);
  if (redirects > 0) {
    // Following the first redirect already uses one, hence the minus one. The handler stores
    // `instance` weakly, so a pending request does not keep the client alive.
    callback =
        redirect_handler{instance, copy, std::move(callback), wait_for_body, redirects - 1, secure};
  }
  instance->send(secure, copy, wait_for_body, std::move(callback));
}

void http_client::stop_instance() {
  std::shared_ptr<detail> instance;
  {
    std::lock_guard<std::mutex> lock(instance_mutex());
    // Only the swap is locked, as stopping may wait for the whole grace period. A call to
    // instance() in the meantime makes a new client instead of blocking.
    instance.swap(global_instance());
  }
  stop(instance);
}

void http_client::stop(std::shared_ptr<detail>& instance) {
  if (!instance) return;
  instance->stop();
  // If this was the last handle, the client is destroyed here and its threads are joined before
  // the call returns, unless it runs on the client's own worker.
  instance.reset();
  TD_LOG(applog::INFO) << "http_client: stop instance done";
}

}  // namespace comm
