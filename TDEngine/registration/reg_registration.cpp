// The user's registration: "setUserRegistration" and its reply, and the e-mail confirmation
// status the UI asks for.
#include <optional>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/peers/reg_support.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {

namespace {

// Keeps the server's view of the user's registration in members and in the user configuration.
// set_registration issues the call; registration_reply puts the address and its flag in members
// under m_mutex, wakes a waiting email_status, then stores the data in one transaction and lets
// the connection's work continue. email_status answers from those members, and asks the server
// again while the address is unconfirmed. Neither holds m_mutex during database work, and both
// announce a changed display address only after the commit. A member absent from a reply leaves
// its stored value alone.
void copy_member(Data::User::Config& config, const json::value& data, const char* member) {
  if (data.count(member)) config.set(std::string("reg/user/") + member, data[member]);
}

json::value member(const json::value& data, const char* name) {
  return data.is_object() ? data[name] : json::value();
}

// A missing flag, or the text "true", counts as false. The result is never null, so a null
// m_email_confirmed means that no reply has come yet.
json::value confirmed_flag(const json::value& data) {
  const json::value flag = member(data, "EmailConfirmed");
  return json::value(flag.is_boolean() && flag.get_boolean());
}

}  // namespace

// A failed call returns before continue_work; a reply whose data is no object stores nothing but
// still continues.
void RegConnection::registration_reply(const json::value& reply, const hold_token& hold) {
  if (reg_call_failed("setUserRegistration", reply)) return;
  const json::value& data = reply["data"];
  if (data.is_object()) {
    json::value date = server_date();
    if (date.is_null()) date = data["ServerDate"];
    // A malformed date fails the reply before anything changes.
    if (!date.is_null()) parse_server_date(std::string(date.get_string().view()));
    {
      std::lock_guard lock(m_mutex);
      m_email = data["Email"];
      m_email_confirmed = confirmed_flag(data);
      // A date already known is kept; the reply's date only fills the gap.
      if (m_server_date.is_null()) m_server_date = date;
      m_registration_cond.notify_all();
    }
    bool display_changed = false;
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    dba::unique_transaction transaction(*db);
    Data::User::Config config(*db);
    if (!date.is_null()) {
      config.set("reg/last_server_date", date);
      config.set("reg/last_local_date", json::value(local_date_text(m_timing->clock())));
    }
    copy_member(config, data, "FirstName");
    copy_member(config, data, "LastName");
    const json::value email = data["Email"];
    if (!email.is_null()) {
      config.set("reg/user/Email", email);
      const json::value& flag = data["EmailConfirmed"];
      // An unconfirmed address is stored as the user's e-mail but does not become the display
      // address.
      if (flag.is_boolean() && flag.get_boolean()) {
        display_changed = store_display_email(config, email);
      }
    }
    copy_member(config, data, "EmailConfirmed");
    copy_member(config, data, "AccountId");
    copy_member(config, data, "AccountSecret");
    // Cleared in the same commit as the reply's data, so after a failed call the request is still
    // stored.
    config.set("reg/user/RequestConfirmationEmail", json::value());
    transaction.commit();
    // After the commit: the announcement reads "remote/display_sn".
    if (display_changed) RegManager::wake();
  }
  continue_work(hold);
}

// True does not mean that a call was made: a connection that is not COMPLETE also gives true.
// False means closing, or an exception on the way.
bool RegConnection::set_registration(hold_token hold) {
  try {
    if (status_kind() != RegConnectionStatus::COMPLETE) return true;
    if (closing()) return false;
    call_bound("setUserRegistration", stored_registration(),
               [hold](RegConnection& self, const json::value& reply) {
                 // The captured token keeps the hold until the reply has been handled.
                 self.registration_reply(reply, hold);
               });
    TD_LOG(applog::DEBUG) << "RegConnection: setUserRegistration call issued";
    return true;
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "setUserRegistration call failed: " << e.what();
    return false;
  }
}

// Blocks: it either waits for the first registration reply or makes up to two calls of its own. A
// null address with false means that nothing is known.
std::pair<json::value, bool> RegConnection::email_status(
    const std::shared_ptr<PeerMonitor>& monitor) {
  {
    std::unique_lock lock(m_mutex);
    if (m_email_confirmed.is_null()) {
      const bool known = m_registration_cond.wait_for(
          lock, m_timing->scaled(m_timing->registration_wait),
          [this] { return !m_email_confirmed.is_null() || m_closing; });
      if (m_email_confirmed.is_null()) {
        if (!known) {
          TD_LOG(applog::WARNING) << "RegConnection: no registration reply within "
                                  << m_timing->registration_wait << " seconds";
        }
        return {json::value(), false};
      }
      return {m_email, m_email_confirmed.get_boolean()};
    }
    // A confirmed address is final and needs no call; when closing, the last known state has to
    // do.
    if (m_email_confirmed.get_boolean() || m_closing) {
      return {m_email, m_email_confirmed.get_boolean()};
    }
  }
  // Called without m_mutex, which registration_reply needs while this thread waits.
  const json::value data = call_and_wait("setUserRegistration", json::value::make_object(),
                                         applog::DEBUG, m_timing->call_timeout);
  json::value email;
  bool confirmed;
  {
    std::lock_guard lock(m_mutex);
    m_email = member(data, "Email");
    m_email_confirmed = confirmed_flag(data);
    // Copied under the lock, as another reply may change the members before they are used below.
    email = m_email;
    confirmed = m_email_confirmed.get_boolean();
  }
  if (!confirmed) return {email, false};

  const json::value certificate = call_and_wait("getClientCertificate", json::value::make_object(),
                                                applog::DEBUG, m_timing->call_timeout);
  std::optional<stdx::binary> der;
  if (certificate.is_string() || certificate.is_binary()) {
    try {
      stdx::binary bytes = certificate.as_binary();
      // If the certificate does not decode or pass this check, der stays empty: nothing is stored
      // or posted for it, but the address still counts as confirmed.
      if (engine_certificate(bytes)) der = std::move(bytes);
    } catch (const json::invalid_base64&) {
      TD_LOG(applog::ERROR) << "failed to decode certificate";
    }
  }
  bool display_changed = false;
  {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    dba::unique_transaction transaction(*db);
    Data::User::Config config(*db);
    config.set("reg/user/EmailConfirmed", json::value(true));
    config.set("reg/user/Email", email);
    display_changed = store_display_email(config, email);
    if (data.is_object()) {
      copy_member(config, data, "AccountId");
      copy_member(config, data, "AccountSecret");
    }
    if (der) config.set(config_keys::k_certificate, json::value(certificate.as_string()));
    transaction.commit();
  }
  if (display_changed) announce_presence(monitor);
  // Posted after the commit, so a handler that reads the configuration finds the new certificate.
  if (der) comm::global_event_pool().post(Data::User::NewCertificate{*der});
  return {email, true};
}

}  // namespace Logic
