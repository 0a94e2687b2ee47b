// The remote sessions of a ProxyDemux: "connect", "login", the hand-over of session calls, the
// relay's "logout", expiry and the session states' notifications.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "TDEngine/backup/proxy_demux.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/peers/transfer_ui_connection.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/certificates.hpp"
#include "comm/connection.hpp"
#include "comm/crypto.hpp"
#include "comm/exception.hpp"
#include "comm/protocol.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace proxy_demux_sessions {

std::string sha1(const std::string& text) { return comm::sha1_hex(text.data(), text.size()); }

// The length test comes first because CRYPTO_memcmp reads the same number of bytes from both
// texts. Its running time does not depend on where the texts differ, so a wrong proof tells the
// sender nothing about how much of it matched.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether `certificate` verifies now under `issuer` for a TLS client.
bool verifies(const comm::x509_certificate& certificate, const comm::x509_certificate& issuer) {
  // Both OpenSSL objects are freed on each return path. The store is declared first and so freed
  // last, because the context points to it.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  // The issuer is the sole trust anchor of this store; the system's certificates play no part.
  if (!store || !context || X509_STORE_add_cert(store.get(), issuer.get()) != 1) return false;
  // The null chain means no intermediate certificates are offered, so one issued through an
  // intermediate CA does not verify.
  if (X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) != 1)
    return false;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
  // X509_verify_cert gives 0 for a failed check and may give a negative value for an error, so the
  // result is compared with 1 and not taken as a truth value.
  return X509_verify_cert(context.get()) == 1;
}

// Shared by login, which throws it, and end_penalty, which sends it once the penalty is over.
const char* const denied = "password mismatch";

}  // namespace proxy_demux_sessions

using namespace proxy_demux_sessions;

// The handlers get a plain comm::state, so bind casts it back to ProxyDemux before it calls the
// member. A method without an entry gives an empty handler.
comm::state::handler ProxyDemux::find_method(const std::string& method) {
  const auto bind = [](json::value (ProxyDemux::*f)(const json::value&)) -> handler {
    return [f](comm::state& s, const json::value& args) -> json::value_puller {
      auto* demux = dynamic_cast<ProxyDemux*>(&s);
      if (!demux) throw comm::method_not_found("method not found");
      return json::value_puller((demux->*f)(args));
    };
  };
  if (method == "connect") return bind(&ProxyDemux::connect);
  if (method == "login") return bind(&ProxyDemux::login);
  return {};
}

// Brings both kinds of id to the form [session, call]. With m_status set the relay already sends
// such a pair; without it there is one session, numbered 0, so a call id of 17 becomes [0, 17].
json::value ProxyDemux::id_pair(const comm::call_context& context) const {
  json::value pair;
  if (m_status) {
    pair = context.id();
    pair.get_array();  // json::bad_get when not an array
  } else {
    pair = json::value::make_array();
    pair.get_array().push_back(json::value(0));
    pair.get_array().push_back(context.id());
  }
  // Checked before any element is read, since the callers index the pair without a further test.
  if (pair.get_array().size() != 2) throw std::logic_error("invalid id");
  return pair;
}

// A remote UI waiting for its login is in m_connections, a peer in m_sessions, and a logged-in
// remote UI in both. Collecting the ids in a set counts the last kind once.
std::size_t ProxyDemux::session_count() const {
  std::lock_guard lock(m_mutex);
  std::set<json::value> ids;
  for (const auto& [id, record] : m_connections) ids.insert(id);
  for (const auto& e : m_sessions) ids.insert(e.session_id);
  return ids.size();
}

// Routes by session: "connect" goes to the handler table, a call of a session in m_sessions to
// that session's state, and "login" of any other session to check_login. Whatever remains gets no
// answer through its context, just a "logout" notification.
void ProxyDemux::process_call(const std::string& method, const json::value& args,
                              const comm::call_context& context) {
  const json::value pair = id_pair(context);
  const json::value& session_id = pair.get_array()[0];
  if (method == "connect") {
    json::value with = args.is_object() ? args : json::value::make_object();
    // Overwrites a SessionId sent in the arguments, so the session is the one named by the call
    // id.
    with["SessionId"] = session_id;
    // Without a relay the endpoint is read from the live connection and replaces one sent by the
    // caller. With a relay the endpoint in the arguments is kept.
    if (!m_status) {
      json::value endpoint = json::value::make_object();
      if (auto p = try_protocol()) {
        if (auto c = p->try_connection()) {
          try {
            // Read in one step before either field is set: if it throws, address and port are both
            // left out, and connect then refuses the call.
            const auto remote = c->remote_endpoint();
            endpoint["address"] = remote.address().to_string();
            endpoint["port"] = static_cast<std::int64_t>(remote.port());
          } catch (const std::exception&) {
          }
          if (auto certificate = c->peer_certificate())
            endpoint["certificate"] = json::value(comm::x509_write(certificate));
        }
      }
      with["endpoint"] = endpoint;
    }
    return comm::state::process_call(method, with, context);
  }
  // Held outside the block so that the state stays alive and its process_call runs after m_mutex
  // is released.
  std::shared_ptr<comm::state> state;
  {
    std::unique_lock lock(m_mutex);
    auto& ids = m_sessions.get<by_session_id>();
    if (auto found = ids.find(session_id); found != ids.end()) {
      // m_sessions holds weak references, so a session's entry can outlast its state.
      state = found->state.lock();
      if (!state) {
        lock.unlock();
        return send_logout(session_id, "session state expired: ");
      }
      // touch returns the states that have expired, and their sessions are dropped here under the
      // lock already held.
      drop_expired(lock, m_session_manager->touch(state));
    }
  }
  if (state) return state->process_call(method, args, context);
  // Reached just for sessions not yet in m_sessions; a "login" sent on a logged-in session has
  // already gone to its state above.
  if (method == "login") {
    json::value with = args.is_object() ? args : json::value::make_object();
    with["SessionId"] = session_id;
    return check_login(with, context);
  }
  send_logout(session_id, "session failed to authenticate: ");
}

void ProxyDemux::send_logout(const json::value& session_id, const char* why) {
  TD_LOG(applog::WARNING) << name() << why << session_id;
  notify("logout", session_id);
}

// Answers a login at once unless the password is wrong. A wrong one gets no reply here: it is
// parked in m_penalised until end_penalty, and logins that arrive meanwhile queue behind it
// untried, whichever session they belong to.
void ProxyDemux::check_login(const json::value& args, const comm::call_context& context) {
  {
    std::lock_guard lock(m_mutex);
    if (m_penalised) {
      // Answered in order once the penalty ends.
      m_waiting_logins.push_back({args, context});
      return;
    }
  }
  // A permission_denied is caught first and left unanswered, so control falls through to the
  // penalty below. Other failures are reported immediately and start no penalty.
  try {
    context.send_reply(json::value_puller(login(args)));
    return;
  } catch (const comm::permission_denied&) {
  } catch (const comm::exception& e) {
    context.send_error(e);
    return;
  } catch (const std::exception& e) {
    context.send_error(comm::logic_error(e.what()));
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_penalised = pending_login{args, context};
  }
  // The timer holds a weak reference, so a pending penalty does not keep the demux alive; if the
  // demux is gone when it fires, nothing happens.
  std::weak_ptr<ProxyDemux> weak = std::static_pointer_cast<ProxyDemux>(shared_from_this());
  after(login_penalty, [weak] {
    if (auto self = weak.lock()) self->end_penalty();
  });
}

// Sends the delayed refusal, then tries the queued logins in order of arrival.
void ProxyDemux::end_penalty() {
  std::optional<pending_login> answered;
  std::deque<pending_login> waiting;
  {
    std::lock_guard lock(m_mutex);
    // Swapping with empty locals also clears the members. If m_penalised stayed set, the
    // check_login calls below would just queue their logins again.
    answered.swap(m_penalised);
    waiting.swap(m_waiting_logins);
  }
  if (answered) {
    // The error goes out before the logout, so the caller gets its answer while the session still
    // exists.
    answered->context.send_error(comm::permission_denied(denied));
    send_logout(member(answered->args, "SessionId"), "session failed to authenticate: ");
  }
  // With B, C and D waiting and C's password wrong, B is answered, C becomes the new penalised
  // login and D goes back to the queue. The rest are pushed to the front in reverse, which keeps
  // their order and puts them ahead of logins that arrived since.
  while (!waiting.empty()) {
    pending_login next = std::move(waiting.front());
    waiting.pop_front();
    check_login(next.args, next.context);
    std::lock_guard lock(m_mutex);
    if (m_penalised) {
      // A new penalty: the rest wait behind it, still in order.
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
        m_waiting_logins.push_front(std::move(*it));
      return;
    }
  }
}

// Challenge and response over SHA-1 hex texts: key = sha1(salt + password), and the caller must
// send sha1(verifier + sha1(challenge + key)). The password itself never travels. A match adds the
// session to m_sessions, which is what lets process_call pass its calls on.
json::value ProxyDemux::login(const json::value& args) {
  const json::value& verifier_value = member(args, "Verifier");
  const std::string verifier =
      verifier_value.is_string() ? std::string(verifier_value.get_string().view()) : "";
  json::value password;
  {
    // The password is read, and the transaction closed, before m_mutex is taken. connect also goes
    // to the database first, so the two never wait for each other in opposite order.
    const auto db = Data::UserDB::get();
    dba::shared_transaction transaction(*db);
    password = Data::User::Config(*db).get(config_keys::k_password);
  }
  const json::value& session_id = member(args, "SessionId");
  std::lock_guard lock(m_mutex);
  const auto record = m_connections.find(session_id);
  // An unknown session and an unset password give the same error as a wrong password, so the reply
  // does not tell them apart.
  if (record == m_connections.end() || !password.is_string()) {
    throw comm::permission_denied(denied);
  }
  const std::string key = sha1(m_salt + std::string(password.get_string().view()));
  const std::string expected = sha1(verifier + sha1(record->second.challenge + key));
  const json::value& given = member(args, "Password");
  if (!given.is_string() || !same_text(std::string(given.get_string().view()), expected)) {
    throw comm::permission_denied(denied);
  }
  // A repeated login of the same session succeeds without adding a second entry.
  if (!m_sessions.get<by_session_id>().count(session_id)) {
    m_sessions.insert(session_entry{session_id, record->second.state});
  }
  json::value reply = json::value::make_object();
  // Computed from the key without the challenge, this lets the caller check that this side knows
  // the password too.
  reply["Confirm"] = sha1(verifier + key);
  return reply;
}

// Gives the peer a certificate belongs to, or nothing if any step fails; connect then treats the
// caller as a remote UI. engine_id may be filled even when nothing is returned, so it counts only
// along with a result.
std::optional<Data::User::PeerId> ProxyDemux::known_peer(const json::value& endpoint,
                                                         std::string& engine_id) const {
  const json::value& sent = member(endpoint, "certificate");
  if (sent.is_null()) return std::nullopt;
  const auto db = Data::UserDB::get();
  const json::value issuer_text = Data::User::Config(*db).get(config_keys::k_issuer_certificate);
  if (!issuer_text.is_string()) return std::nullopt;
  const comm::x509_certificate certificate = comm::x509_read(sent.as_binary());
  const comm::x509_certificate issuer = comm::x509_read(issuer_text.as_binary());
  if (!certificate || !issuer || !verifies(certificate, issuer)) return std::nullopt;
  // The subject is read after the signature check, because it serves as the engine's identity in
  // the lookup below.
  engine_id = comm::x509_subject_text(certificate);
  if (engine_id.empty()) return std::nullopt;
  Data::User::PeersEngines engines(*db);
  if (!engines.select(engines.engineid == engine_id)) return std::nullopt;
  return engines.peerid.get();
}

// Opens a session in one of two ways. A certificate of a known peer puts it straight into
// m_sessions; any other caller gets a RemoteUI and a challenge in m_connections and must still log
// in.
json::value ProxyDemux::connect(const json::value& args) {
  const json::value endpoint =
      member(args, "endpoint").is_object() ? member(args, "endpoint") : json::value::make_object();
  if (endpoint.get_object().empty()) throw std::logic_error("invalid endpoint");
  const std::string address(endpoint["address"].get_string().view());
  const std::int64_t port = endpoint["port"].get_integer();
  boost::asio::ip::make_address(address);  // throws on a malformed address
  const json::value& session_id = member(args, "SessionId");

  const auto db = Data::UserDB::get();
  // Stays open to the end of the method, so the peer lookup and the settings are read in one
  // transaction.
  dba::shared_transaction transaction(*db);
  std::shared_ptr<comm::state> state;
  std::string challenge;
  {
    std::unique_lock lock(m_mutex);
    // Both tables are needed: a peer session is missing from m_connections, and a remote UI that
    // has not logged in is missing from m_sessions.
    if (m_connections.count(session_id) || m_sessions.get<by_session_id>().count(session_id)) {
      throw std::logic_error("connection already open");
    }
    TD_LOG(applog::INFO) << "creating session " << session_id << " for user at " << address << ":"
                         << port;
    std::string engine_id;
    if (const auto peer = known_peer(endpoint, engine_id)) {
      const auto self = shared_from_this();
      // Sessions of the same engine share one state: the factory serves for an engine id that has
      // none yet.
      auto [found, expired] =
          m_session_manager->get_session(engine_id, [&] { return PeerState::create(*peer, self); });
      state = found;
      drop_expired(lock, expired);
      m_sessions.insert(session_entry{session_id, state});
    } else {
      const json::value enabled = Data::User::Config(*db).get(config_keys::k_enabled);
      // Needs a real boolean true; the text "true" counts as off.
      if (!enabled.is_boolean() || !enabled.get_boolean()) {
        throw comm::handle_error("engine not found");
      }
      // Counts connections that have not logged in. With five connections of which three are also
      // in m_sessions, waiting is 2, so logged-in remote UIs do not use up the limit.
      std::size_t waiting = 0;
      for (const auto& [id, record] : m_connections) {
        if (!m_sessions.get<by_session_id>().count(id)) ++waiting;
      }
      if (waiting >= max_pending_logins) throw comm::handle_error("too many sessions");
      state = RemoteUI::create(shared_from_this());
      challenge = random_token();
      // m_connections owns the state through its shared pointer; the entry that login adds to
      // m_sessions is weak.
      m_connections.emplace(session_id, connection_record{state, challenge});
    }
  }

  json::value reply;
  // Without a relay the demux answers with its own version, and SessionId is false because the
  // connection itself is the session.
  if (!m_status) {
    reply = version(args);
    reply["SessionId"] = false;
  } else {
    // The cast is unchecked, so any state type created for a session above must derive from
    // RemoteState.
    reply = static_cast<RemoteState&>(*state).version(args);
    std::lock_guard lock(m_mutex);
    if (m_endpoints && !m_external_address.empty()) {
      // A caller that comes from this engine's own external address gets the finder's key and
      // port. Others get the mapped external port, if there is one, to connect to directly.
      if (address == m_external_address) {
        if (m_endpoints->finder_port > 0 && !m_endpoints->finder_key.empty()) {
          json::value finder = json::value::make_object();
          finder["key"] = m_endpoints->finder_key;
          finder["port"] = static_cast<std::int64_t>(m_endpoints->finder_port);
          reply["EngineFinder"] = finder;
        }
      } else if (m_port_mapping) {
        const std::uint16_t external = m_port_mapping->external_port();
        if (external != 0) {
          json::value direct = json::value::make_object();
          direct["address"] = m_external_address;
          direct["port"] = static_cast<std::int64_t>(external);
          reply["EngineDirect"] = direct;
        }
      }
    }
  }
  // The challenge is set just for a remote UI, so a recognised peer sees no password fields.
  if (!challenge.empty()) {
    reply["PasswordProtocol"] = 2;
    reply["PasswordSalt"] = m_salt;
    reply["PasswordChallenge"] = challenge;
  }
  return reply;
}

// Ends one session. A remote UI's state is taken out of m_connections and shut down after the lock
// is released. A peer session has no record there, so its state, which other sessions may share,
// is left running.
void ProxyDemux::logout(const json::value& session_id) {
  std::shared_ptr<comm::state> ended;
  {
    std::lock_guard lock(m_mutex);
    m_sessions.get<by_session_id>().erase(session_id);
    if (auto record = m_connections.find(session_id); record != m_connections.end()) {
      ended = std::move(record->second.state);
      m_connections.erase(record);
    }
  }
  if (ended) ended->connection_shutdown();
}

// The caller passes its lock as proof that m_mutex is held while m_sessions is walked and changed.
void ProxyDemux::drop_expired(const std::unique_lock<std::mutex>& lock,
                              const ProxySessionManager::expired_set& expired) {
  TD_ASSERT(lock.owns_lock());
  auto& states = m_sessions.get<by_state>();
  for (const auto& state : expired) {
    // Several sessions can share a state, and each is reported on its own. The notifications come
    // before the erase because they read the session ids from the entries.
    auto [from, to] = states.equal_range(std::weak_ptr<comm::state>(state));
    for (auto it = from; it != to; ++it) notify("logout", it->session_id);
    states.erase(from, to);
    state->connection_shutdown();
  }
}

// Sends one message for all children, with one session id per child that has a session. If p1 and
// p2 share a state, dest names just p1, so that peer gets the notification once.
void ProxyDemux::child_notification(const std::string& name, const json::value& value,
                                    std::set<std::shared_ptr<comm::state>>& children) {
  TD_LOG(applog::DEBUG) << "notify_children: " << children.size();
  json::value dest = json::value::make_array();
  {
    std::lock_guard lock(m_mutex);
    auto& states = m_sessions.get<by_state>();
    for (const auto& child : children) {
      // The earliest session of the state: equal keys keep the order they were added in.
      const std::weak_ptr<comm::state> key(child);
      auto found = states.lower_bound(key);
      // lower_bound finds the first entry not ordered before the key, which may belong to another
      // state. The second comparison rules that out, and a child without a session is skipped.
      if (found != states.end() && !std::owner_less<>()(key, found->state))
        dest.get_array().push_back(found->session_id);
    }
  }
  TD_LOG(applog::DEBUG) << "notify_children " << dest.get_array().size() << " / " << children.size()
                        << " " << name << " " << value;
  json::value message = json::value::make_object();
  message["kind"] = name;
  message["data"] = value;
  message["dest"] = dest;
  notify("notification", message);
}

}  // namespace Logic
