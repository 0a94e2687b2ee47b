// The registration connection: authentication, hold tokens and the idle close.
#include "TDEngine/registration/reg_connection.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/conversation_hold.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/protocol.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {

namespace {

constexpr const char* k_user_prefix = "reg/user/";

// Guards installed_steps(), which must only be touched with this mutex held. As a function-local
// static it is constructed on first use.
std::mutex& steps_mutex() {
  static std::mutex m;
  return m;
}
RegConnection::work_steps& installed_steps() {
  static RegConnection::work_steps steps = [] {
    RegConnection::work_steps own;
    own.send_online = [](const std::shared_ptr<PeerMonitor>& m) { m->send_online(); };
    own.outbox_upload = [](RegConnection& c, const RegConnection::hold_token& hold) {
      c.upload_outbox(hold);
    };
    own.version_details = [](RegConnection& c, const RegConnection::hold_token& hold) {
      c.send_version_details(hold);
    };
    own.link_get = [](RegConnection& c, const RegConnection::hold_token& hold) {
      c.link_get(hold);
    };
    own.pending_invitations = [](RegConnection& c, const RegConnection::hold_token& hold) {
      c.send_pending_invites(hold);
    };
    own.statistics = [](RegConnection& c, const RegConnection::hold_token& hold) {
      c.report_stats(hold);
    };
    return own;
  }();
  return steps;
}

}  // namespace

// Replaces the whole set. A step left empty is skipped when the work runs; it does not fall back
// to the default.
void RegConnection::set_work_steps(work_steps steps) {
  std::lock_guard lock(steps_mutex());
  installed_steps() = std::move(steps);
}

// Returns a copy, so the steps run without the mutex held and a running step may itself install
// others.
RegConnection::work_steps RegConnection::installed_work_steps() {
  std::lock_guard lock(steps_mutex());
  return installed_steps();
}

// Returns true when the caller must stop. Code 0 is success; code 4 with the error "no" for a
// certificate call logs "certificate call failed (4) no".
bool reg_call_failed(const std::string& what, const json::value& reply) {
  const std::int64_t code = reply["code"].get_integer();
  if (code == 0) return false;
  TD_LOG(applog::WARNING) << "RegConnection: " << what << " call failed (" << code << ") "
                          << reply["error"].get_string().view();
  return true;
}

std::chrono::system_clock::time_point parse_server_date(const std::string& text) {
  const auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // The length is tested first, which keeps the index 8 and both digit ranges inside the text. The
  // accepted shape is "20261214T120000".
  if (text.size() != 15 || text[8] != 'T' || !digits(0, 8) || !digits(9, 6)) {
    throw std::invalid_argument("invalid server date: " + text);
  }
  std::tm tm{};
  // tm counts years from 1900 and months from zero, so 2026 becomes 126 and December becomes 11.
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(6, 2));
  tm.tm_hour = std::stoi(text.substr(9, 2));
  tm.tm_min = std::stoi(text.substr(11, 2));
  tm.tm_sec = std::stoi(text.substr(13, 2));
  // timegm reads the fields as UTC; mktime would shift the result by the zone of the machine.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

namespace {
std::string format_utc(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}
}  // namespace

// The text is in UTC, as in log_date_text, and carries no zone suffix.
std::string local_date_text(std::chrono::system_clock::time_point t) {
  return format_utc(t, "%Y-%m-%dT%H:%M:%S");
}

std::string log_date_text(std::chrono::system_clock::time_point t) {
  return format_utc(t, "%Y-%b-%d %H:%M:%S");
}

std::shared_ptr<RegConnection> RegConnection::create(std::shared_ptr<RegConnectionStatus> status,
                                                     bool for_caller,
                                                     std::shared_ptr<const RegTiming> timing,
                                                     std::shared_ptr<boost::asio::io_context> io) {
  return boostx::make_managed<RegConnection>(passkey{}, std::move(status), for_caller,
                                             std::move(timing), std::move(io));
}

// The idle period is read through m_timing because the timing parameter has been moved from by
// then. m_timing must therefore stay declared before m_idle_seconds in the class.
RegConnection::RegConnection(passkey, std::shared_ptr<RegConnectionStatus> status, bool for_caller,
                             std::shared_ptr<const RegTiming> timing,
                             std::shared_ptr<boost::asio::io_context> io)
    : m_status(std::move(status)),
      m_timing(std::move(timing)),
      m_io(std::move(io)),
      m_idle_seconds(for_caller ? m_timing->idle_for_caller : m_timing->idle_for_timer) {}

RegConnection::~RegConnection() { TD_LOG(applog::DEBUG) << "RegConnection: destructed"; }

json::value RegConnection::server_date() const {
  std::lock_guard lock(m_mutex);
  return m_server_date;
}

void RegConnection::set_server_date(const json::value& date) {
  std::lock_guard lock(m_mutex);
  m_server_date = date;
}

// The status has its own mutex. Where both are needed, m_mutex is taken first and this one second;
// the reverse order could deadlock with authenticate_reply or start_timer.
int RegConnection::status_kind() const {
  std::lock_guard lock(m_status->mutex);
  return m_status->kind;
}

bool RegConnection::closing() const {
  std::lock_guard lock(m_mutex);
  return m_closing;
}

// The email address and the confirmation request are removed, so setUserRegistration sends the
// other stored entries without them.
json::value RegConnection::stored_registration() {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  json::value entries = Data::User::Config(*db).get_prefixed(k_user_prefix);
  entries.erase("Email");
  entries.erase("RequestConfirmationEmail");
  return entries;
}

// A missing, empty or unreadable key leads to a new one, which replaces what was stored. A
// certificate issued for an earlier key then no longer passes engine_certificate.
comm::rsa_key RegConnection::load_or_create_key() {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  const json::value stored = Data::User::Config(*db).get(config_keys::k_rsakey);
  comm::rsa_key key;
  try {
    if (stored.is_binary() || (stored.is_string() && !stored.get_string().empty())) {
      key = comm::rsa_read_private_key(stored.as_binary());
    }
  } catch (const json::invalid_base64&) {
    key = nullptr;
  }
  if (key) return key;
  TD_LOG(applog::INFO) << "RegConnection: making a new engine key";
  key = comm::rsa_generate_key();
  if (!key) throw std::runtime_error("key generation failed");
  const stdx::binary der = comm::rsa_write_private_key(key);
  // An empty encoding is refused before the transaction opens, so it cannot overwrite the stored
  // value.
  if (der.size() == 0) throw std::runtime_error("key generation failed");
  dba::unique_transaction transaction(*db);
  Data::User::Config(*db).set(config_keys::k_rsakey, json::value(der));
  // The key is returned only after the commit, so a caller does not sign with a new key that
  // failed to be stored.
  transaction.commit();
  return key;
}

void RegConnection::connected() {
  try {
    authenticate();
  } catch (const std::exception& e) {
    // Without an authenticate call the server would hold the session open for nothing.
    TD_LOG(applog::ERROR) << "RegConnection: authentication not started: " << e.what();
    close_protocol();
  }
}

// Proves possession of the engine key by signing the session's named secret, and sends the public
// key with the signature. Exceptions are left to connected(), which closes the session.
void RegConnection::authenticate() {
  const std::shared_ptr<comm::protocol> p = protocol();
  const std::shared_ptr<comm::connection> c = p->connection();
  if (!c->is_compressed()) c->start_compression();
  const comm::rsa_key key = load_or_create_key();
  const stdx::binary challenge = c->named_secret(k_challenge_name);
  const stdx::binary public_key = comm::rsa_write_public_key(key);
  const stdx::binary signature = challenge.size() == 0
                                     ? stdx::binary()
                                     : comm::rsa_sign(key, challenge.data(), challenge.size());
  // An empty challenge yields an empty signature and ends here. The public key must also be less
  // than 15 bytes longer than the signature: with a 256-byte signature, 270 bytes pass and 271 do
  // not.
  if (signature.size() == 0 || public_key.size() >= signature.size() + 15) {
    TD_LOG(applog::ERROR) << "RegConnection: authentication challenge not signed (challenge "
                          << challenge.size() << " bytes, signature " << signature.size()
                          << " bytes)";
    close_protocol();
    return;
  }
  json::value args = p->get_parameters();
  args["idString"] = json::value(user_agent_string());
  args["PublicKey"] = json::value(public_key);
  args["Signature"] = json::value(signature);
  // The pending call holds only a weak reference, so it does not keep the connection alive; a late
  // reply is logged and dropped.
  std::weak_ptr<RegConnection> weak = std::static_pointer_cast<RegConnection>(shared_from_this());
  call("authenticate", args, applog::DEBUG, [weak](const json::value& reply) {
    if (auto self = weak.lock()) {
      self->authenticate_reply(reply);
    } else {
      TD_LOG(applog::DEBUG) << "RegConnection: object gone";
    }
  });
  TD_LOG(applog::DEBUG) << "RegConnection: authenticate call issued";
}

// A failed call, unusable parameters or a redirect each close the session. Only the remaining case
// marks the connection authenticated, wakes the waiters and starts the work.
void RegConnection::authenticate_reply(const json::value& reply) {
  if (reg_call_failed("authenticate", reply)) {
    close_protocol();
    return;
  }
  const json::value& data = reply["data"];
  try {
    protocol()->set_parameters(data);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "RegConnection: invalid authenticate reply: " << e.what();
    close_protocol();
    return;
  }
  if (data.count("redirect")) {
    {
      // The redirect is recorded before the close, so whoever reacts to the closing finds it in
      // the shared status.
      std::lock_guard lock(m_status->mutex);
      m_status->kind = RegConnectionStatus::REDIRECTED;
      m_status->redirect = data["redirect"];
    }
    close_protocol();
    return;
  }
  TD_LOG(applog::INFO) << "RegConnection: authenticated -- starting work";
  // Declared outside the locked block, because releasing the last token runs start_timer, which
  // locks m_mutex.
  hold_token token;
  {
    std::lock_guard lock(m_mutex);
    m_server_date = data["ServerDate"];
    {
      std::lock_guard status_lock(m_status->mutex);
      m_status->kind = RegConnectionStatus::WORKING;
    }
    m_authenticated = true;
    m_auth_cond.notify_all();
    // A caller waiting in hold_connection_open may already have made a token. Sharing it keeps a
    // single token per connection, so the idle timer starts only when the work and the callers
    // have all let go.
    token = m_hold.lock();
    if (!token) token = make_token();
  }
  start_work(std::move(token));
}

// Must be called with m_mutex held, since it writes m_hold. m_hold is weak and the release
// callback holds a weak reference too, so neither the connection nor the token keeps the other
// alive.
RegConnection::hold_token RegConnection::make_token() {
  std::weak_ptr<RegConnection> weak = std::static_pointer_cast<RegConnection>(shared_from_this());
  hold_token token = boostx::make_hold_token([weak] {
    if (auto self = weak.lock()) {
      self->start_timer();
    } else {
      TD_LOG(applog::DEBUG) << "RegConnection: object gone";
    }
  });
  m_hold = token;
  return token;
}

RegConnection::hold_token RegConnection::hold_connection_open() {
  hold_token token;  // declared first: dropped after the lock, since its release takes it
  std::unique_lock lock(m_mutex);
  token = comm::take_conversation_hold(
      "RegConnection", m_hold, [this] { return make_token(); }, m_timer != nullptr,
      [this] { m_timer->cancel(); });
  // Shutdown ends the wait as well as authentication does, so m_closing has to be tested again
  // afterwards.
  const auto settled = [this] { return authenticated_or_closing(); };
  if (!comm::wait_conversation_authenticated("RegConnection", lock, settled(), m_auth_cond,
                                             m_timing->scaled(m_timing->authentication_wait),
                                             settled)) {
    TD_LOG(applog::DEBUG) << "RegConnection: timeout waiting for authentication";
    return nullptr;
  }
  if (!m_closing) {
    // From here on the caller's idle period applies; it takes effect the next time start_timer
    // runs.
    m_idle_seconds = m_timing->idle_for_caller;
    return token;
  }
  TD_LOG(applog::DEBUG) << "RegConnection: connection shutdown";
  return nullptr;
}

// Runs when the last hold token is released. Work then counts as complete, unless the connection
// is already closing, and the idle countdown begins.
void RegConnection::start_timer() {
  std::lock_guard lock(m_mutex);
  {
    std::lock_guard status_lock(m_status->mutex);
    if (!m_closing && m_status->kind != RegConnectionStatus::COMPLETE) {
      m_status->kind = RegConnectionStatus::COMPLETE;
      TD_LOG(applog::INFO) << "RegConnection: work complete";
    }
  }
  if (!m_timer) m_timer = std::make_unique<boost::asio::steady_timer>(*m_io);
  // Setting a new expiry cancels a wait still pending on the reused timer; its handler then gets
  // an error, and idle_timeout ignores it.
  m_timer->expires_after(m_timing->scaled(m_idle_seconds));
  std::weak_ptr<RegConnection> weak = std::static_pointer_cast<RegConnection>(shared_from_this());
  m_timer->async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) {
      self->idle_timeout(error);
    } else {
      TD_LOG(applog::DEBUG) << "RegConnection: object gone";
    }
  });
  TD_LOG(applog::INFO) << "RegConnection: idle connection shutdown in " << m_idle_seconds
                       << " seconds";
}

void RegConnection::idle_timeout(const boost::system::error_code& error) {
  // Cancelling the timer, for a new hold or at shutdown, also arrives here as an error and must
  // not close the connection.
  if (error) {
    TD_LOG(applog::DEBUG) << "RegConnection: timer error: " << error.message();
    return;
  }
  hold_token live;  // dropped after the lock
  {
    std::lock_guard lock(m_mutex);
    // A hold may be taken after the timer has fired but before this handler gets the lock, too
    // late to cancel. The connection then stays open, and releasing that hold starts a new
    // countdown.
    live = m_hold.lock();
    if (live) {
      TD_LOG(applog::WARNING) << "RegConnection: hold outstanding (no shutdown)";
      return;
    }
    TD_LOG(applog::INFO) << "RegConnection: idle connection shutdown";
    // Set before the lock is released, so a hold requested between here and the close gets null
    // and not a dying connection.
    m_closing = true;
  }
  // Called without m_mutex, because connection_shutdown takes that mutex and would deadlock if
  // closing led to it on this thread.
  close_protocol();
}

// Waiting threads are woken so that they see m_closing and give up instead of sitting out their
// timeouts.
void RegConnection::connection_shutdown() {
  std::lock_guard lock(m_mutex);
  m_closing = true;
  m_auth_cond.notify_all();
  m_registration_cond.notify_all();
  if (m_timer) m_timer->cancel();
}

// Does nothing when there is no protocol any more, so it may be called repeatedly.
void RegConnection::close_protocol() {
  if (std::shared_ptr<comm::protocol> p = try_protocol()) p->close();
}

// Lets a reply handler work on the connection without owning it: the object is locked for the
// length of f, and a reply that comes after its destruction is only logged.
void RegConnection::call_bound(const std::string& method, const json::value& args,
                               std::function<void(RegConnection&, const json::value&)> f) {
  std::weak_ptr<RegConnection> weak = std::static_pointer_cast<RegConnection>(shared_from_this());
  call(method, args, applog::DEBUG, [weak, f = std::move(f)](const json::value& reply) {
    if (auto self = weak.lock()) {
      f(*self, reply);
    } else {
      TD_LOG(applog::DEBUG) << "RegConnection: object gone";
    }
  });
}

void RegConnection::start_work(hold_token hold) {
  if (closing()) return;
  try {
    // The handler's copy of the hold keeps the connection from going idle until the reply is in.
    // If the call throws, that copy and the parameter are both released, and the idle countdown
    // can start.
    call_bound("setUserRegistration", stored_registration(),
               [hold](RegConnection& self, const json::value& reply) {
                 self.registration_reply(reply, hold);
               });
    TD_LOG(applog::DEBUG) << "RegConnection: setUserRegistration call issued";
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "setUserRegistration call failed: " << e.what();
  }
}

void RegConnection::continue_work(const hold_token& hold) {
  bool confirmed;
  {
    std::lock_guard lock(m_mutex);
    // Only a boolean true counts as confirmed; a value not yet set or of another type is treated
    // as unconfirmed.
    confirmed = m_email_confirmed.is_boolean() && m_email_confirmed.get_boolean();
  }
  // One copy serves the whole run, so steps replaced meanwhile do not mix with these.
  const work_steps steps = installed_work_steps();
  const auto run = [&](const std::function<void(RegConnection&, const hold_token&)>& step) {
    if (step) step(*this, hold);
  };
  // A client certificate is requested only for a confirmed address, and its reply handler also
  // sees to the issuer certificate. Otherwise the issuer certificate is requested directly, and
  // only if none is stored.
  if (confirmed) {
    request_client_certificate(hold);
    run(steps.link_get);
    run(steps.pending_invitations);
  } else if (Data::User::Config(*Data::UserDB::get())
                 .get(config_keys::k_issuer_certificate)
                 .is_null()) {
    request_issuer_certificate(hold);
  }
  // These three run whether or not the address is confirmed.
  run(steps.version_details);
  run(steps.outbox_upload);
  run(steps.statistics);
}

void RegConnection::announce_presence(const std::shared_ptr<PeerMonitor>& monitor) {
  if (!monitor) return;
  // Copied out first, so the step runs without the steps mutex; an empty step or a null monitor
  // means nothing is sent.
  const auto send_online = installed_work_steps().send_online;
  if (send_online) send_online(monitor);
}

}  // namespace Logic
