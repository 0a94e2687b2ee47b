/*
 * Carries calls to one engine over a proxy session, and over a direct local session once one is
 * up. call() sends on a connected session, local first, or queues the call and starts
 * connect_proxy. State changes come back through state_callback as posted jobs, where
 * on_proxy_state issues or cancels the queue, follows redirects and starts the local search.
 * Sessions are referenced weakly here but hold the connection strongly through their callback, so
 * the idle timer is needed to end unused ones. m_mutex guards the queue, the session pointers and
 * the timer.
 */
#include "TDEngine/peers/peer_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/managed_shared_ptr.hpp"

namespace Logic {
namespace peer_connection {

constexpr const char* prefix = "PeerConnection: ";

// A member of an object; null for any other value.
const json::value& member(const json::value& v, std::string_view key) {
  // The result refers into `v`, so it is valid no longer than `v` is.
  return v.is_object() ? v[key] : json::value::null_value();
}

json::value object_or_empty(const json::value& v) {
  return v.is_object() ? v : json::value::make_object();
}

std::string string_member(const json::value& v, std::string_view key) {
  const json::value& m = member(v, key);
  return m.is_string() ? m.get_string().str() : std::string();
}

std::int64_t integer_member(const json::value& v, std::string_view key) {
  return member(v, key).get_integer_or(0);
}

json::value error_reply(int code, const std::string& error) {
  json::value reply = json::value::make_object();
  reply["code"] = code;
  reply["error"] = error;
  return reply;
}

// A redirect is followed only to a usable host and port.
std::optional<std::pair<std::string, std::string>> redirect_target(const json::value& data) {
  const json::value& redirect = member(data, "redirect");
  const json::value& host = member(redirect, "host");
  const json::value& port = member(redirect, "port");
  if (!host.is_string() || !port.is_integer()) return std::nullopt;
  const std::size_t length = host.get_string().size();
  const std::int64_t number = port.get_integer();
  // Host lengths 1 to 253 and ports 1 to 65535 pass. A port of 0 or 70000 gives no target, and
  // on_proxy_state then treats the session as plainly failed.
  if (length < 1 || length > 253 || number < 1 || number > 65535) return std::nullopt;
  return std::make_pair(host.get_string().str(), std::to_string(number));
}

// A record with a positive integer "port" and a non-empty string `name_key`.
bool usable_record(const json::value& record, std::string_view name_key) {
  return integer_member(record, "port") > 0 && !string_member(record, name_key).empty();
}

// The conversation answers a call still open when its connection ends with code 7
// "connection closed"; callers of a peer connection get the connection failure (code 10)
// whether the session ended before or after their call went out.
comm::state::reply_function as_peer_reply(const std::function<void(const json::value&)>& handler) {
  // A wrapper around an empty handler would throw std::bad_function_call on the reply, so empty
  // stays empty.
  if (!handler) return {};
  return [handler](const json::value& reply) {
    // Code and text must both match: an UNKNOWN_ERROR with some other text reaches the handler
    // unchanged.
    if (member(reply, "code").get_integer_or(0) == comm::exception::UNKNOWN_ERROR &&
        string_member(reply, "error") == "connection closed") {
      handler(error_reply(comm::exception::CONNECTION_FAILURE, "connection shutdown"));
      return;
    }
    handler(reply);
  };
}

}  // namespace peer_connection

// The same code and text as as_peer_reply produces, so a caller cannot tell a call dropped from
// the queue from one cut off after it was sent.
json::value PeerConnection::shutdown_reply() {
  return peer_connection::error_reply(10, "connection shutdown");
}

PeerConnection::pointer PeerConnection::create(std::string engine_id, std::string default_host,
                                               std::string default_port,
                                               std::shared_ptr<comm::tls_context> proxy_context,
                                               std::shared_ptr<comm::tls_context> local_context,
                                               comm::service_pool pool,
                                               PeerConnectionSettings settings) {
  // Shared ownership is needed from the start: connecting and arming the timer use
  // shared_from_this().
  return std::make_shared<PeerConnection>(
      passkey{}, std::move(engine_id), std::move(default_host), std::move(default_port),
      std::move(proxy_context), std::move(local_context), std::move(pool), std::move(settings));
}

// Members are initialized in the order the class declares them, not in the order of this list.
// now() reads m_settings, and m_host and m_port copy the defaults, so those sources must be
// declared before the members that use them.
PeerConnection::PeerConnection(passkey, std::string engine_id, std::string default_host,
                               std::string default_port,
                               std::shared_ptr<comm::tls_context> proxy_context,
                               std::shared_ptr<comm::tls_context> local_context,
                               comm::service_pool pool, PeerConnectionSettings settings)
    : m_pool(std::move(pool)),
      m_engine_id(std::move(engine_id)),
      m_default_host(std::move(default_host)),
      m_default_port(std::move(default_port)),
      m_proxy_context(std::move(proxy_context)),
      m_local_context(std::move(local_context)),
      m_settings(std::move(settings)),
      m_host(m_default_host),
      m_port(m_default_port),
      m_session_id(std::make_shared<PeerSessionId>()),
      m_direct(json::value::make_object()),
      m_finder(json::value::make_object()),
      m_last_use(now()) {}

// Runs when no session callback or finder search holds the connection any more, so the queue is
// read without the mutex. Calls still queued get the shutdown reply rather than silence.
PeerConnection::~PeerConnection() {
  TD_LOG(applog::DEBUG) << peer_connection::prefix << "destructed";
  if (m_timer_cancel) m_timer_cancel();
  const json::value reply = shutdown_reply();
  for (const queued_call& q : m_queue)
    if (q.handler) q.handler(reply);
}

PeerConnectionSettings::clock::time_point PeerConnection::now() const {
  return m_settings.now ? m_settings.now() : PeerConnectionSettings::clock::now();
}

// The returned function runs `job` after `delay` and gives back a canceller. In the default one
// the wait handler owns the timer and the canceller refers to it weakly, so a timer that has fired
// is freed even while its canceller is kept.
PeerConnectionSettings::schedule_type PeerConnection::scheduler() const {
  if (m_settings.schedule) return m_settings.schedule;
  return [pool = m_pool](std::chrono::milliseconds delay, std::function<void()> job) {
    auto timer = pool.make_object<boost::asio::steady_timer>(delay);
    timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& error) {
      if (!error) job();
    });
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    return std::function<void()>([pool, weak] {
      // The cancel is posted and takes effect later, so a job already due can still run. That is
      // why the idle timer checks a generation and with_deadline a `done` flag.
      boost::asio::post(pool.get_io_service(), [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  };
}

std::shared_ptr<PeerConnection::remote_state> PeerConnection::proxy_session() {
  std::lock_guard lock(m_mutex);
  return m_proxy_state.lock();
}

std::shared_ptr<PeerConnection::remote_state> PeerConnection::local_session() {
  std::lock_guard lock(m_mutex);
  return m_local_state.lock();
}

// ---- sessions ----

std::function<void(const std::shared_ptr<PeerConnection::remote_state>&)>
PeerConnection::state_callback(bool local) {
  // The handler never runs on the thread that changed the state: that thread may hold locks
  // of the connection layer.
  return [self = shared_from_this(), local](const std::shared_ptr<remote_state>& state) {
    // The posted job holds both the connection and the state, so neither can go before it has run.
    boost::asio::post(self->m_pool.get_io_service(), [self, state, local] {
      local ? self->on_local_state(state) : self->on_proxy_state(state);
    });
  };
}

// The caller stores the result in m_proxy_state under the same lock. on_proxy_state needs that
// lock too, so it cannot handle the new session's first state change before the pointer is set.
// Proxy sessions share m_session_id, which lets a reconnect offer the id of the session before.
std::shared_ptr<PeerConnection::remote_state> PeerConnection::connect_proxy(const lock_type& lock) {
  TD_ASSERT(lock.owns_lock() && lock.mutex() == &m_mutex && "lock");
  TD_LOG(applog::INFO) << "connecting to proxy server " << m_host << ":" << m_port;
  auto connection = comm::ssl_connection::create(m_pool, m_proxy_context);
  auto state =
      std::make_shared<remote_state>(m_engine_id, m_session_id, false, state_callback(false));
  comm::connect_client(*connection, comm::protocol::AMF3, state, m_host, m_port, true);
  arm_idle_timer(m_settings.idle_check, lock);
  return state;
}

std::shared_ptr<PeerConnection::remote_state> PeerConnection::connect_direct(
    const std::string& address, std::int64_t port, const lock_type& lock) {
  TD_ASSERT(lock.owns_lock() && lock.mutex() == &m_mutex && "lock");
  TD_LOG(applog::INFO) << "connecting to engine " << address << ":" << port;
  auto connection = comm::ssl_connection::create(m_pool, m_local_context);
  // A new PeerSessionId keeps the local session from overwriting the proxy session's id; `true`
  // makes connected() check the certificate's name.
  auto state = std::make_shared<remote_state>(m_engine_id, std::make_shared<PeerSessionId>(), true,
                                              state_callback(true));
  // The address is wherever the peer happens to be; its certificate names the engine id.
  comm::connect_client(*connection, comm::protocol::AMF3, state, address, std::to_string(port),
                       false);
  return state;
}

// A search that cannot start is logged and dropped, since calls can go on over the proxy.
void PeerConnection::find_local(const std::string& key, std::int64_t port, const lock_type& lock) {
  TD_ASSERT(lock.owns_lock() && lock.mutex() == &m_mutex && "lock");
  TD_LOG(applog::INFO) << "looking for local engine on udp port " << port;
  try {
    m_finder_token = comm::udp_finder::find(
        m_pool, key, static_cast<int>(port),
        [self = shared_from_this()](std::optional<comm::udp_finder::endpoint> found) {
          self->on_local_found(std::move(found));
        },
        m_settings.finder);
  } catch (const std::exception& e) {
    m_finder_token.reset();
    TD_LOG(applog::WARNING) << peer_connection::prefix << "local search failed: " << e.what();
  }
}

// Takes the mutex itself, so it must be entered without it.
void PeerConnection::on_local_found(std::optional<comm::udp_finder::endpoint> found) {
  if (!found) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "local engine not found";
    return;
  }
  lock_type lock(m_mutex);
  m_local_state = connect_direct(found->address().to_string(), found->port(), lock);
}

// A resumed session uses the records kept from an earlier reply; a new session brings its own. The
// finder comes first, and the direct address is tried when the finder record is unusable, for
// example with a port of 0 or no "key".
void PeerConnection::choose_local(const remote_state& state, const lock_type& lock) {
  const json::value data = state.data();
  const bool same = state.same_session();
  const json::value finder =
      same ? m_finder
           : peer_connection::object_or_empty(peer_connection::member(data, "EngineFinder"));
  const json::value direct =
      same ? m_direct
           : peer_connection::object_or_empty(peer_connection::member(data, "EngineDirect"));
  TD_LOG(applog::DEBUG) << "finder: " << finder;
  TD_LOG(applog::DEBUG) << "direct: " << direct;
  if (peer_connection::usable_record(finder, "key")) {
    m_finder = finder;
    find_local(peer_connection::string_member(finder, "key"),
               peer_connection::integer_member(finder, "port"), lock);
  } else if (peer_connection::usable_record(direct, "address")) {
    m_direct = direct;
    m_local_state = connect_direct(peer_connection::string_member(direct, "address"),
                                   peer_connection::integer_member(direct, "port"), lock);
  }
}

void PeerConnection::on_proxy_state(const std::shared_ptr<remote_state>& state) {
  lock_type lock(m_mutex);
  switch (state->state()) {
    case session_failed: {
      // Reset first, so that after a failed redirect target the next connect goes to the default
      // server, unless this failure carries a redirect of its own.
      m_host = m_default_host;
      m_port = m_default_port;
      // Waiters in get_connection cannot resume until the lock is released, so they find the new
      // session when a redirect is followed below.
      m_condition.notify_all();
      if (auto target = peer_connection::redirect_target(state->data())) {
        // The old state leaves session_failed, so a further report of it falls to the default case
        // and the redirect is not followed twice. The queue is kept for the new session.
        state->change_state(session_failed, session_redirected);
        m_host = target->first;
        m_port = target->second;
        m_proxy_state = connect_proxy(lock);
        return;
      }
      if (!m_queue.empty()) {
        TD_LOG(applog::INFO) << peer_connection::prefix << "cancel queued calls";
        // Comes back with the lock released, so nothing guarded may be touched after it.
        cancel_queue(lock);
      }
      return;
    }
    case session_connected:
      m_condition.notify_all();
      // May release the lock for a while but returns with it held, as choose_local requires.
      issue_queue(*state, lock);
      choose_local(*state, lock);
      return;
    default:
      return;
  }
}

// Only logs: call() reads the session's state itself, so nothing has to be started here.
void PeerConnection::on_local_state(const std::shared_ptr<remote_state>& state) {
  // The certificate's name was checked before "connect" went out (remote_state::connected).
  if (state->state() == session_failed) TD_LOG(applog::INFO) << "local connection failed";
  if (state->state() == session_connected) TD_LOG(applog::INFO) << "local connection succeeded";
}

// ---- calls ----

void PeerConnection::send(remote_state& state, const std::string& method, const json::value& args,
                          const reply_handler& handler) {
  try {
    // as_peer_reply copies the handler, which is why it can still be called in the catch block.
    state.call(method, args, applog::INFO, peer_connection::as_peer_reply(handler));
  } catch (const comm::exception& e) {
    // The session ended between the choice and the send.
    TD_LOG(applog::WARNING) << peer_connection::prefix << "call " << method
                            << " not sent: " << e.what();
    if (handler) handler(shutdown_reply());
  }
}

// Sends the queued calls in the order they were made. One that the session refuses does not stop
// the rest; its handler is answered after the loop with the mutex released, since a handler may
// call back into this object. The lock is held again on return.
void PeerConnection::issue_queue(remote_state& state, lock_type& lock) {
  if (m_queue.empty()) return;
  TD_LOG(applog::INFO) << peer_connection::prefix << "issue queued calls";
  std::deque<queued_call> queue;
  queue.swap(m_queue);
  std::vector<reply_handler> unsent;
  for (queued_call& q : queue) {
    try {
      state.call(q.method, q.args, applog::INFO, peer_connection::as_peer_reply(q.handler));
    } catch (const comm::exception& e) {
      TD_LOG(applog::WARNING) << peer_connection::prefix << "call " << q.method
                              << " not sent: " << e.what();
      unsent.push_back(std::move(q.handler));
    }
  }
  if (unsent.empty()) return;
  lock.unlock();
  for (const reply_handler& handler : unsent)
    if (handler) handler(shutdown_reply());
  lock.lock();
}

// Takes the queue over before answering, so calls that the handlers add are not cancelled with it.
// The lock stays released on return.
void PeerConnection::cancel_queue(lock_type& lock) {
  std::deque<queued_call> queue;
  queue.swap(m_queue);
  lock.unlock();
  const json::value reply = shutdown_reply();
  for (const queued_call& q : queue)
    if (q.handler) q.handler(reply);
}

// Wraps the handler so that it runs at most once: whichever of reply and timer sets `done` first
// answers, and the other does nothing. With a deadline of 5 seconds, a reply after 6 finds `done`
// set and is dropped. Without a deadline or a handler, the handler comes back as it was.
PeerConnection::reply_handler PeerConnection::with_deadline(
    const std::string& method, reply_handler handler,
    std::optional<std::chrono::milliseconds> deadline) {
  if (!deadline || !handler) return handler;
  struct once {
    std::atomic<bool> done{false};
    reply_handler handler;
    std::function<void()> cancel_timer;
    std::mutex mutex;
  };
  auto state = std::make_shared<once>();
  state->handler = std::move(handler);
  // Weak, so if the wrapped handler is discarded unanswered, the deadline passes without effect.
  std::weak_ptr<once> weak = state;
  auto cancel = scheduler()(*deadline, [weak, method] {
    auto s = weak.lock();
    if (!s || s->done.exchange(true)) return;
    TD_LOG(applog::INFO) << peer_connection::prefix << "call " << method << " timed out";
    s->handler(peer_connection::error_reply(comm::exception::CALL_TIMEOUT, "call timed out"));
  });
  {
    // The timer job may already have run by now; storing its canceller is then harmless, as a
    // later reply stops at `done`.
    std::lock_guard lock(state->mutex);
    state->cancel_timer = std::move(cancel);
  }
  return [state, method](const json::value& reply) {
    if (state->done.exchange(true)) {
      TD_LOG(applog::DEBUG) << peer_connection::prefix << "late reply to " << method << " dropped";
      return;
    }
    std::function<void()> cancel_timer;
    {
      std::lock_guard lock(state->mutex);
      cancel_timer = std::move(state->cancel_timer);
    }
    if (cancel_timer) cancel_timer();
    state->handler(reply);
  };
}

void PeerConnection::call(const std::string& method, const json::value& args, reply_handler handler,
                          std::optional<std::chrono::milliseconds> deadline) {
  // Wrapped before a session is chosen, so the deadline also covers the time a call spends in the
  // queue.
  handler = with_deadline(method, std::move(handler), deadline);
  std::shared_ptr<remote_state> target;
  bool local = false;
  {
    lock_type lock(m_mutex);
    m_last_use = now();
    if (auto l = m_local_state.lock(); l && l->state() == session_connected) {
      target = l;
      local = true;
    } else if (auto p = m_proxy_state.lock(); p && p->state() == session_connected) {
      target = p;
    } else {
      // A session still connecting is kept, and on_proxy_state issues the queue once it is up; one
      // in another state is replaced.
      if (!p || p->state() != session_connecting) m_proxy_state = connect_proxy(lock);
      m_queue.push_back({method, args, std::move(handler)});
      return;
    }
  }
  if (local) TD_LOG(applog::DEBUG) << peer_connection::prefix << "using local connection";
  // Sent without the mutex; the shared pointer keeps the session object alive. Should the session
  // end in between, send() answers the handler with shutdown_reply().
  send(*target, method, args, handler);
}

// Neither connects nor queues nor renews m_last_use: it uses the session that is there and throws
// when none is left. A hold from get_connection keeps the idle shutdown away while the caller
// works.
json::value PeerConnection::call_and_wait(const std::string& method, const json::value& args) {
  std::shared_ptr<remote_state> target;
  bool local = false;
  {
    std::lock_guard lock(m_mutex);
    if (auto l = m_local_state.lock(); l && l->state() == session_connected) {
      target = l;
      local = true;
    } else {
      target = m_proxy_state.lock();
    }
  }
  if (!target) throw comm::connection_failure("no connection to " + m_engine_id);
  if (local) TD_LOG(applog::DEBUG) << peer_connection::prefix << "using local connection";
  return target->call_and_wait(method, args, applog::INFO, m_settings.call_timeout_seconds);
}

// Waits for a usable session and returns the connection with a hold, or an empty pair on failure.
// A connected local session skips the proxy altogether. Replacing a lost session uses up an
// attempt: with 3 attempts, the first starts the new session and two are left for waiting.
PeerConnection::connection_pair PeerConnection::get_connection() {
  lock_type lock(m_mutex);
  auto local = m_local_state.lock();
  if (!local || local->state() != session_connected) {
    bool up = false;
    for (int attempt = 0; attempt < m_settings.attempts && !up; ++attempt) {
      auto proxy = m_proxy_state.lock();
      if (!proxy) {
        proxy = connect_proxy(lock);
        m_proxy_state = proxy;
      }
      switch (proxy->state()) {
        case session_connected:
          up = true;
          break;
        case session_connecting:
          TD_LOG(applog::INFO) << peer_connection::prefix << "waiting for connection";
          // Waiting releases the mutex, which lets on_proxy_state run. A redirect may replace the
          // session meanwhile, so the loop reads m_proxy_state anew each time.
          m_condition.wait_for(lock, m_settings.attempt_wait);
          break;
        case session_lost:
          m_proxy_state = connect_proxy(lock);
          break;
        default:
          TD_LOG(applog::INFO) << peer_connection::prefix << "get_connection failed";
          return {};
      }
    }
    if (!up) {
      TD_LOG(applog::INFO) << peer_connection::prefix << "get_connection timeout";
      return {};
    }
  }
  // Callers share one token, so m_hold expires when the last of them lets go.
  hold_type hold = m_hold.lock();
  if (!hold) {
    hold = make_hold();
    m_hold = hold;
  }
  return {shared_from_this(), hold};
}

// Returns without waiting and without a hold, so the session lasts only while calls keep renewing
// m_last_use. A proxy session object that still exists is left alone whatever its state; call()
// replaces it if needed.
PeerConnection::connection_pair PeerConnection::get_connection_async() {
  lock_type lock(m_mutex);
  m_last_use = now();
  auto local = m_local_state.lock();
  if ((!local || local->state() != session_connected) && m_proxy_state.expired())
    m_proxy_state = connect_proxy(lock);
  return {shared_from_this(), nullptr};
}

// ---- holds, idle shutdown, expiry, stop ----

PeerConnection::hold_type PeerConnection::make_hold() {
  std::weak_ptr<PeerConnection> weak = shared_from_this();
  return boostx::make_hold_token([weak] { hold_handler(weak); });
}

// Restarts the idle period when the hold is given up, since m_last_use may be much older by then.
void PeerConnection::hold_handler(const std::weak_ptr<PeerConnection>& weak) {
  auto self = weak.lock();
  if (!self) return;
  TD_LOG(applog::DEBUG)
      << peer_connection::prefix << "idle timeout in "
      << std::chrono::duration_cast<std::chrono::minutes>(self->m_settings.idle_close).count()
      << " minutes";
  std::lock_guard lock(self->m_mutex);
  self->m_last_use = self->now();
}

// Each arming raises the generation, and the job carries the number it was given. If the timer is
// armed as 3 and then again as 4, job 3 does nothing even when the cancel came too late for it.
void PeerConnection::arm_idle_timer(std::chrono::milliseconds delay, const lock_type& lock) {
  TD_ASSERT(lock.owns_lock() && "lock");
  if (m_timer_cancel) m_timer_cancel();
  const std::uint64_t generation = ++m_timer_generation;
  std::weak_ptr<PeerConnection> weak = shared_from_this();
  m_timer_cancel = scheduler()(delay, [weak, generation] { on_idle_timer(weak, generation); });
}

void PeerConnection::on_idle_timer(const std::weak_ptr<PeerConnection>& weak,
                                   std::uint64_t generation) {
  auto self = weak.lock();
  if (!self) {
    TD_LOG(applog::DEBUG) << peer_connection::prefix << "object gone";
    return;
  }
  lock_type lock(self->m_mutex);
  if (generation != self->m_timer_generation) {
    TD_LOG(applog::DEBUG) << peer_connection::prefix << "timer error: Operation canceled";
    return;
  }
  self->m_timer_cancel = nullptr;
  auto local = self->m_local_state.lock();
  auto proxy = self->m_proxy_state.lock();
  // With a local session up, calls no longer need the proxy, so its connection is closed on an
  // idle limit of its own, even while a hold is out. A connection that is already gone counts as
  // idle.
  if (local && local->state() == session_connected && proxy) {
    if (auto p = proxy->try_protocol()) {
      auto c = p->try_connection();
      const unsigned idle = !c                              ? 0
                            : self->m_settings.idle_seconds ? self->m_settings.idle_seconds(*c)
                                                            : c->idle_seconds();
      if (!c || idle > self->m_settings.proxy_idle_seconds) {
        TD_LOG(applog::INFO) << peer_connection::prefix << "idle proxy conenction shutdown";
        proxy->retire();
      }
    }
  }
  // A hold postpones the shutdown below; the timer looks again after idle_check.
  if (!self->m_hold.expired()) {
    self->arm_idle_timer(self->m_settings.idle_check, lock);
    return;
  }
  const auto elapsed = self->now() - self->m_last_use;
  if (elapsed >= self->m_settings.idle_close) {
    TD_LOG(applog::INFO) << peer_connection::prefix << "idle connection shutdown";
    if (proxy) proxy->retire();
    // The timer is not armed again here; the next connect_proxy does that.
    if (local) local->retire();
    return;
  }
  // Sleeps just for the rest: with idle_close at 10 minutes and 4 of them gone, the next look
  // comes in 6.
  self->arm_idle_timer(
      std::chrono::duration_cast<std::chrono::milliseconds>(self->m_settings.idle_close - elapsed),
      lock);
}

// Whole seconds, never negative: the elapsed time is cut to seconds first, so 12.9 seconds gone
// from an expiry of 60 leave 48.
int PeerConnection::seconds_to_expiry() {
  std::lock_guard lock(m_mutex);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - m_last_use);
  if (elapsed >= m_settings.expiry) return 0;
  return static_cast<int>((m_settings.expiry - elapsed).count());
}

// Collects everything under the mutex and acts on it afterwards, because ending sessions and
// answering handlers may lead back into this object. Raising the generation disarms a timer job
// that is already waiting for the mutex.
void PeerConnection::stop() {
  std::shared_ptr<comm::udp_finder::cancel_token> token;
  std::shared_ptr<remote_state> sessions[2];
  std::deque<queued_call> queue;
  {
    std::lock_guard lock(m_mutex);
    token = std::move(m_finder_token);
    ++m_timer_generation;
    if (m_timer_cancel) m_timer_cancel();
    m_timer_cancel = nullptr;
    sessions[0] = m_proxy_state.lock();
    sessions[1] = m_local_state.lock();
    queue.swap(m_queue);
  }
  token.reset();
  for (const auto& session : sessions) {
    if (!session) continue;
    // Marked lost before its connection stops, so call() no longer picks it.
    session->change_state(session_connected, session_lost);
    try {
      session->protocol()->connection()->stop();
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "PeerConnection::stop() exception: " << e.what();
    }
  }
  const json::value reply = shutdown_reply();
  for (const queued_call& q : queue)
    if (q.handler) q.handler(reply);
}

// ---- remote_state ----

PeerConnection::remote_state::remote_state(std::string engine_id,
                                           std::shared_ptr<PeerSessionId> session_id,
                                           bool check_name, callback_type callback)
    : m_engine_id(std::move(engine_id)),
      m_session_id(std::move(session_id)),
      m_check_name(check_name),
      m_callback(std::move(callback)) {
  TD_ASSERT(m_session_id && "m_session_id");
}

// Returns a copy taken under the lock, because connect_reply may be writing the data on another
// thread.
json::value PeerConnection::remote_state::data() const {
  std::lock_guard lock(m_data_mutex);
  return m_data;
}

void PeerConnection::remote_state::close() {
  if (auto p = try_protocol()) p->close();
}

// The state changes before the close, so call() stops choosing the session at once. One still
// connecting keeps its state here and becomes session_failed in connection_shutdown.
void PeerConnection::remote_state::retire() {
  change_state(session_connected, session_lost);
  close();
}

// The common name or one of the alternative names must equal the engine id exactly. A missing
// certificate is refused too; on a mismatch the names found are logged.
bool PeerConnection::remote_state::names_engine(const comm::x509_certificate& certificate) const {
  if (!certificate) return false;
  const std::string common_name = comm::x509_subject_text(certificate);
  const std::vector<std::string> alt_names = comm::x509_alt_names(certificate);
  if (common_name == m_engine_id) return true;
  for (const std::string& name : alt_names)
    if (name == m_engine_id) return true;
  TD_LOG(applog::INFO) << "cert common name: " << common_name;
  for (const std::string& name : alt_names) TD_LOG(applog::INFO) << "cert alt name: " << name;
  return false;
}

// Keeps a fixed order: the name check comes before any call, then compression and the receive
// limit, then "connect" with the session id last received. Sending that id is what allows a
// session to be resumed, which connect_reply detects.
void PeerConnection::remote_state::connected() {
  std::shared_ptr<comm::protocol> p = try_protocol();
  std::shared_ptr<comm::connection> c = p ? p->try_connection() : nullptr;
  if (!c) return;
  if (m_check_name && !names_engine(c->peer_certificate())) {
    // No call may reach an engine that is not the one asked for.  The reason is logged before
    // the close, whose state change another thread reports at once.
    TD_LOG(applog::WARNING) << "local connection failed (invalid certificate)";
    // Set directly, so connection_shutdown finds the session neither connected nor connecting and
    // reports session_failed as it stands.
    m_state = session_failed;
    p->close();
    return;
  }
  if (!c->is_compressed()) c->start_compression();
  p->set_receive_limit(receive_limit);
  json::value args = peer_connection::object_or_empty(p->get_parameters());
  args["idString"] = comm::engine_id_string();
  args["EngineId"] = m_engine_id;
  {
    std::lock_guard lock(m_session_id->mutex);
    args["SessionId"] = m_session_id->value;
  }
  // Weak, so a "connect" still waiting for its reply does not keep the session alive.
  std::weak_ptr<remote_state> weak = std::static_pointer_cast<remote_state>(shared_from_this());
  try {
    call("connect", args, applog::INFO, [weak](const json::value& reply) {
      if (auto self = weak.lock()) {
        self->connect_reply(reply);
      } else {
        TD_LOG(applog::DEBUG) << peer_connection::prefix << "object gone";
      }
    });
  } catch (const comm::exception& e) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "connect call not sent: " << e.what();
    return;
  }
  TD_LOG(applog::DEBUG) << peer_connection::prefix << "connect call issued";
}

// Each refusal closes while the state is still connecting, so connection_shutdown turns it into
// session_failed and on_proxy_state can cancel the queue. On success the parameters, session id
// and data are stored before m_state becomes session_connected, because from then on other threads
// use the session.
void PeerConnection::remote_state::connect_reply(const json::value& reply) {
  const json::value& code = peer_connection::member(reply, "code");
  if (!code.is_integer() || code.get_integer() != 0) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "connect call failed (" << code << ") "
                            << peer_connection::string_member(reply, "error");
    return close();
  }
  const json::value& data = peer_connection::member(reply, "data");
  if (!data.is_object()) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "connect failed (data is not an object)";
    return close();
  }
  if (peer_connection::member(data, "redirect").is_object()) {
    TD_LOG(applog::INFO) << peer_connection::prefix << "redirect to " << data["redirect"];
    {
      // Stored before the close: on_proxy_state reads the redirect from data() once the failure is
      // reported.
      std::lock_guard lock(m_data_mutex);
      m_data = data;
    }
    return close();
  }
  if (peer_connection::integer_member(data, "PasswordProtocol") != 0) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "connect failed (password required)";
    return close();
  }
  const json::value& session_id = peer_connection::member(data, "SessionId");
  if (session_id.is_null()) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "connect call failed (no SessionId)";
    return close();
  }
  try {
    if (auto p = try_protocol()) p->set_parameters(data);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << peer_connection::prefix << "connect failed (" << e.what() << ")";
    return close();
  }
  {
    std::lock_guard lock(m_session_id->mutex);
    // Compared before the id is overwritten; choose_local uses the answer to decide whether the
    // kept records still apply.
    m_same_session = m_session_id->value == session_id;
    m_session_id->value = session_id;
  }
  TD_LOG(applog::INFO) << peer_connection::prefix << "connected";
  {
    std::lock_guard lock(m_data_mutex);
    m_data = data;
  }
  m_state = session_connected;
  m_callback(std::static_pointer_cast<remote_state>(shared_from_this()));
}

// A connected session becomes lost and a connecting one failed; a state set earlier, as by
// retire(), is kept. The callback runs in each case and leaves it to the receiver to tell them
// apart.
void PeerConnection::remote_state::connection_shutdown() {
  if (!change_state(session_connected, session_lost))
    change_state(session_connecting, session_failed);
  m_callback(std::static_pointer_cast<remote_state>(shared_from_this()));
}

}  // namespace Logic
