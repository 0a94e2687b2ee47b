/*
 * Serves the desktop UI's account requests by combining three sources: the per-user configuration
 * database, the registration manager and calls to the registration server. Handlers read or check
 * stored values first, close their transaction, make the server call if one is needed, and then
 * write the outcome in a new transaction. The manager is told about changes after the commit, so
 * that it works from committed values. Requests that need no local logic are rows of a table
 * served by one shared function, and registration binds both kinds into the method table. The
 * stored confirmation flag links the parts: login ends early once it is set, and most forwarded
 * requests and remote access require it.
 */
#include "TDEngine/ui_sharing/ui_account.hpp"

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/reg_support.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/logger.hpp"
#include "comm/certificates.hpp"
#include "comm/crypto.hpp"
#include "comm/exception.hpp"
#include "dba/time_text.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {
namespace ui_account {

// Keys under "reg/user/" double as UI field names: getRegistration reads the whole prefix and
// setRegistration writes "reg/user/" plus the argument's name. A new key with this prefix
// therefore appears in the UI's answer unless it is erased there.
constexpr const char* k_email = "reg/user/Email";
constexpr const char* k_date_sent = "reg/user/EmailDateSent";
constexpr const char* k_confirmed = "reg/user/EmailConfirmed";
constexpr const char* k_display_name = "remote/display_name";
constexpr const char* k_display_photo = "remote/display_photo";
constexpr const char* k_display_sn = "remote/display_sn";
constexpr const char* k_display_sn_next = "remote/display_sn_next";
constexpr const char* k_parcelyn = "remote/parcelyn/enabled";
constexpr const char* k_no_connection = "connection to server failed";

// Atomic because the setter may run while handlers on other threads read the value.
std::atomic<int> call_timeout{60};

// A stored or given flag counts only as the boolean true.
bool flag(const json::value& v) { return v.is_boolean() && v.get_boolean(); }
// A reply may be a plain boolean or null as well as an object, so the type is tested before the
// member is looked up.
bool member_flag(const json::value& reply, const char* name) {
  return reply.is_object() && flag(reply[name]);
}
// A missing or non-integer serial number counts as 0, so the first profile change yields 1.
std::int64_t integer_or_0(const json::value& v) { return v.is_integer() ? v.get_integer() : 0; }

std::shared_ptr<Data::UserDB> user_db() { return Data::UserDB::get(); }

// UTC in whole seconds; the same text form serves the date of a sent code and the update date of
// the remote access settings.
std::string utc_now_text() {
  return dba::iso_basic_text(boost::posix_time::second_clock::universal_time());
}

// The registration connection and a hold on it; the manager's handle goes before the return.
std::pair<std::shared_ptr<RegConnection>, RegManager::hold_token> reg_connection() {
  return RegManager::instance()->get_connection();
}

// For requests that can't go on without the server: a missing connection becomes an exception
// here, so callers may dereference the pointer unchecked. reserveUsername and
// setRemoteAccessConfig use reg_connection instead, because they report the failure in their
// result.
std::pair<std::shared_ptr<RegConnection>, RegManager::hold_token> required_connection() {
  auto connection = reg_connection();
  if (!connection.first) throw comm::connection_failure(k_no_connection);
  return connection;
}

// The account's address and confirmation as the registration manager knows them, into a
// login state or status object.
void take_login_state(json::value& result, const char* confirmed_key) {
  // The address is taken from the manager too, so it replaces the one already in the result. The
  // caller names the flag because login answers with "Confirmed" and the status request with
  // "EmailConfirmed".
  auto [email, confirmed] = RegManager::instance()->update_login();
  result["Email"] = email;
  result[confirmed_key] = json::value(confirmed);
}

// The profile shows `email` (unless null or shown already); the manager is woken after the
// commit so that the new profile goes out at once.
void update_profile_email(const json::value& email) {
  if (email.is_null()) return;
  const std::shared_ptr<Data::UserDB> db = user_db();
  // Declared outside the block so that the result outlives the transaction, which has to end
  // before the manager is woken.
  bool changed;
  {
    dba::unique_transaction write(*db);
    Data::User::Config config(*db);
    changed = store_display_email(config, email);
    write.commit();
  }
  if (changed) RegManager::wake();
}

// The methods passed on to the registration server, with the lines they log and the local
// step after the reply.
struct forwarded {
  // The local step is reached only if the server call returned without throwing, so a failed call
  // leaves the profile as it was.
  enum after_step { nothing, primary_email, confirmation };
  const char* name;
  const char* remote;
  // Tested against the stored confirmation flag, not against a session.
  bool needs_login;
  // This flag and the next affect logging only. With end_before_call set, the end line is written
  // once a connection is held but before the server is asked, so it says nothing about the
  // outcome.
  bool start_line;
  bool end_before_call;
  after_step after;
};

// Columns: UI name, server method, login needed, start line, end line before the call, local step.
// The first two differ in form, as in "regEmailAdd" and "emailAdd", except for "callRadida", which
// is also the one row that works without a confirmed address.
constexpr forwarded k_forwarded[] = {
    {"regAccountGet", "accountGet", true, true, true, forwarded::nothing},
    {"regAccountSet", "accountSet", true, true, true, forwarded::nothing},
    {"regEmailGet", "emailGet", true, true, false, forwarded::nothing},
    {"regEmailPrimary", "emailPrimary", true, false, false, forwarded::primary_email},
    {"regEmailAdd", "emailAdd", true, false, true, forwarded::nothing},
    {"regEmailConfirm", "emailConfirm", true, true, false, forwarded::confirmation},
    {"regEmailRemove", "emailRemove", true, true, true, forwarded::nothing},
    {"callRadida", "callRadida", false, true, true, forwarded::nothing},
};

json::value forward(const forwarded& method, const json::value& args) {
  if (method.start_line) TD_LOG(applog::DEBUG) << "Start UI::" << method.name << "()";
  // Checked before a connection is requested, so a refused request never reaches the server.
  if (method.needs_login && !flag(Data::User::Config(*user_db()).get(k_confirmed))) {
    throw comm::permission_denied("not logged in");
  }
  // The hold is not used by name but must stay in scope until the call returns; binding it here
  // ties it to the whole function.
  const auto [connection, hold] = required_connection();
  if (method.end_before_call) TD_LOG(applog::DEBUG) << "End UI::" << method.name << "()";
  json::value reply;
  forward_reg_call(reply, *connection, method.remote, args);
  if (method.after == forwarded::primary_email) {
    // The new primary address comes from the request, whereas the confirmation step below takes it
    // from the server's reply.
    update_profile_email(args["Email"]);
  } else if (method.after == forwarded::confirmation) {
    // A reply without a true "Confirmed" changes nothing locally and is still returned to the UI.
    // When it is true, the manager hears of it first, and the profile address follows only if the
    // confirmed address is also the primary one.
    if (member_flag(reply, "Confirmed")) {
      RegManager::instance()->email_confirmed();
      if (member_flag(reply, "Primary")) update_profile_email(reply["Email"]);
    }
    TD_LOG(applog::DEBUG) << "End UI::" << method.name << "()";
  }
  return reply;
}

}  // namespace ui_account

json::value& forward_reg_call(json::value& result, comm::state& connection,
                              const std::string& method, const json::value& args) {
  // The time-out is read at each call, so a new setting applies from the next call on and not to
  // one already waiting.
  result = connection.call_and_wait(method, args, applog::INFO, reg_call_timeout());
  return result;
}

int reg_call_timeout() { return ui_account::call_timeout.load(); }
void set_reg_call_timeout(int seconds) { ui_account::call_timeout.store(seconds); }

// The UI receives an identifier derived from the public half of the key, so the private key itself
// stays out of the answer. SHA-1 gives 20 bytes, hence 40 hex digits.
std::string UI_Account::engine_id(const json::value& rsakey) {
  stdx::binary der;
  try {
    der = rsakey.as_binary();
  } catch (const json::bad_get&) {  // neither binary nor text
    return "";
  } catch (const json::invalid_base64&) {
    return "";
  }
  const comm::rsa_key key = comm::rsa_read_private_key(der);
  // Bytes that decode but don't parse as a private key end in the same empty result as undecodable
  // input, so callers need just one test.
  if (!key) return "";
  const stdx::binary digest = comm::rsa_public_key_sha1(key);
  return comm::hex_encode(digest.data(), digest.size());
}

json::value UI_Account::getRegistration(LocalUI&, const json::value&) {
  using namespace ui_account;
  handler_log log("getRegistration");
  const std::shared_ptr<Data::UserDB> db = user_db();
  json::value result;
  // Copied out under the shared transaction; parsing and hashing the key then happen after the
  // transaction has ended.
  json::value rsakey;
  {
    dba::shared_transaction read(*db);
    Data::User::Config config(*db);
    result = config.get_prefixed("reg/user/");
    rsakey = config.get(config_keys::k_rsakey);
  }
  // These two are internal to the engine and are removed before the answer leaves. The prefix read
  // returns names without "reg/user/", hence the short names.
  result.erase("RequestConfirmationEmail");
  result.erase("AccountSecret");
  if (!rsakey.is_null()) {
    // The field is left out when no id can be derived, so the UI sees a missing "EngineId" and not
    // an empty one.
    if (std::string id = engine_id(rsakey); !id.empty()) result["EngineId"] = json::value(id);
  }
  log.end();
  return result;
}

json::value UI_Account::setRegistration(LocalUI&, const json::value& args) {
  using namespace ui_account;
  handler_log log("setRegistration");
  const std::shared_ptr<Data::UserDB> db = user_db();
  {
    dba::unique_transaction write(*db);
    Data::User::Config config(*db);
    for (const auto& [name, value] : args.get_object()) {
      const std::string_view key = name.view();
      // These fields belong to the engine or the server. They are skipped without an error, so the
      // UI can send back the object it got from getRegistration with only some fields edited.
      if (key == "EmailConfirmed" || key == "EngineId" || key == "AccountId" ||
          key == "AccountSecret") {
        continue;
      }
      if (key == "RequestConfirmationEmail") {
        // Only true is stored. A false or malformed value is ignored and does not withdraw an
        // earlier request.
        if (flag(value)) config.set("reg/user/RequestConfirmationEmail", json::value(true));
        continue;
      }
      // Null passes this test and is stored for the two names; another non-string type throws
      // before the commit, so the request isn't committed in part.
      if ((key == "FirstName" || key == "LastName" || key == "Email") && !value.is_null() &&
          !value.is_string()) {
        throw std::invalid_argument("registration field must be a string");
      }
      // The address is never written here, because changing it also has to clear the sent date and
      // ask the server for a new code, which login does.
      if (key == "Email") {
        if (value.is_string()) {
          TD_LOG(applog::WARNING)
              << "setRegistration: cannot set email address (use login() instead)";
        } else {
          TD_LOG(applog::INFO) << "setRegistration: ignoring null email";
        }
        continue;
      }
      config.set("reg/user/" + std::string(key), value);
    }
    write.commit();
  }
  // Called after the block so that the manager finds the new fields committed and no write
  // transaction of this thread is open.
  RegManager::instance()->set_registration();
  log.end("null");
  return {};
}

json::value UI_Account::login(LocalUI&, const json::value& args) {
  using namespace ui_account;
  handler_log log("login");
  const std::shared_ptr<Data::UserDB> db = user_db();
  // An upgrade transaction covers both the reads and the possible write, so the address compared
  // below is still the stored one when it is replaced. It sits in an optional so that it can be
  // ended before the server call.
  std::optional<dba::upgrade_transaction> upgrade(std::in_place, *db);
  json::value address;
  json::value result;
  {
    Data::User::Config config(*db);
    address = config.get(k_email);
    const bool confirmed = flag(config.get(k_confirmed));
    result = json::value(json::object_type{{"Email", address},
                                           {"Confirmed", json::value(confirmed)},
                                           {"CodeSent", json::value(false)},
                                           {"CodeSentDate", config.get(k_date_sent)}});
    // A confirmed address is final for this method: a different "Email" in the request is ignored
    // and the stored state is returned.
    if (confirmed) {
      log.end("confirmed");
      return result;
    }
  }
  // A missing or non-string address is treated as empty text, which leads to an empty `plain` and
  // means "use the stored address".
  const json::value& given = args["Email"];
  const std::string plain = comm::is_valid_email(
      comm::normalize_email(given.is_string() ? given.get_string().str() : ""));
  const json::value& code = args["Code"];
  bool changed = false;
  // Three cases follow. A new usable address is stored and needs a new code. With no stored
  // address, or with neither an address nor a code given, the current state is returned. Otherwise
  // the stored address is kept: a code is sent for confirmation, and without a code the server is
  // asked to mail one again.
  if (!plain.empty() && !(json::value(plain) == address)) {
    dba::unique_transaction write(*upgrade);
    Data::User::Config config(*db);
    config.set(k_email, json::value(plain));
    // The old date belonged to the previous address, so it is cleared in the same commit.
    config.set(k_date_sent, json::value());
    write.commit();
    address = json::value(plain);
    result["Email"] = address;
    changed = true;
  } else if (address.is_null() || (plain.empty() && code.is_null())) {
    log.end("else if");
    return result;
  }
  // Must come before the server call, which may wait for the whole time-out; the write of the sent
  // date below opens its own transaction.
  upgrade.reset();

  const auto [connection, hold] = required_connection();
  json::value reply;
  // A code that arrives together with a changed address is not used, since it can't belong to the
  // address just stored. For example, with a@x stored, a request with b@x and a code goes to
  // "emailAdd", while a@x with a code goes to "emailConfirm".
  if (!changed && !code.is_null()) {
    forward_reg_call(reply, *connection, "emailConfirm",
                     json::value(json::object_type{{"Email", address}, {"Code", code}}));
    if (member_flag(reply, "Confirmed")) take_login_state(result, "Confirmed");
  } else {
    forward_reg_call(reply, *connection, "emailAdd",
                     json::value(json::object_type{{"Email", address}}));
    const bool sent = member_flag(reply, "ConfirmSent");
    result["CodeSent"] = json::value(sent);
    // The date is stored only when the server reports the mail as sent, and the answer carries the
    // same text as the database.
    if (sent) {
      const json::value now(utc_now_text());
      result["CodeSentDate"] = now;
      dba::unique_transaction write(*db);
      Data::User::Config(*db).set(k_date_sent, now);
      write.commit();
    }
    // "emailAdd" can also report the address as confirmed, in which case no code has to be
    // entered.
    if (member_flag(reply, "Confirmed")) take_login_state(result, "Confirmed");
  }
  log.end();
  return result;
}

json::value UI_Account::getEmailConfirmationStatus(LocalUI&, const json::value&) {
  using namespace ui_account;
  handler_log log("getEmailConfirmationStatus");
  const std::shared_ptr<Data::UserDB> db = user_db();
  {
    dba::shared_transaction read(*db);
    Data::User::Config config(*db);
    // The stored flag is enough for a positive answer; the manager is asked only while the address
    // is unconfirmed, after this block has closed the read transaction.
    if (flag(config.get(k_confirmed))) {
      return json::value(
          json::object_type{{"Email", config.get(k_email)}, {"EmailConfirmed", json::value(true)}});
    }
  }
  json::value result = json::value::make_object();
  take_login_state(result, "EmailConfirmed");
  log.end();
  return result;
}

json::value UI_Account::reserveUsername(LocalUI&, const json::value& args) {
  using namespace ui_account;
  handler_log log("reserveUsername");
  // The path text marks in the log which of the four exits was taken.
  const auto answer = [&](bool connected, bool valid, const char* path) {
    log.end(path);
    return json::value(json::object_type{{"ConnectionEstablished", json::value(connected)},
                                         {"UsernameValid", json::value(valid)}});
  };
  const json::value& name = args["Username"];
  const std::string_view text = name.get_string().view();
  // Malformed names are refused without asking the server: "ab" and "a@bc" fail, "abc" goes on.
  // The connection is reported as established although none was tried, so the UI blames the name
  // and not the network. The size counts bytes.
  if (text.size() < 3 || text.find('@') != std::string_view::npos) return answer(true, false, "1");
  // The name the engine already uses counts as valid without a server call.
  if (Data::User::Config(*user_db()).get(config_keys::k_username) == name) {
    return answer(true, true, "2");
  }
  const auto [connection, hold] = reg_connection();
  if (!connection) return answer(false, false, "3");
  json::value reply;
  forward_reg_call(reply, *connection, "reserveUsername",
                   json::value(json::object_type{{"Username", name}}));
  return answer(true, reply.get_boolean(), "4");
}

json::value UI_Account::getRemoteAccessConfig(LocalUI&, const json::value&) {
  using namespace ui_account;
  handler_log log("getRemoteAccessConfig");
  // Asked before the read transaction opens, so the manager's handle and the transaction are not
  // held together.
  const bool relay_up = RegManager::instance()->get_remote_access_status();
  const std::shared_ptr<Data::UserDB> db = user_db();
  dba::shared_transaction read(*db);
  Data::User::Config config(*db);
  const bool enabled = flag(config.get(config_keys::k_enabled));
  json::value result(json::object_type{
      {"Email", config.get(k_email)},
      {"EmailConfirmed", json::value(flag(config.get(k_confirmed)))},
      {"Online", json::value(flag(config.get(config_keys::k_online)))},
      {"ProxyConnectionEstablished", json::value(relay_up)},
      {"Name", config.get(k_display_name)},
      {"Photo", json::value(config.get(k_display_photo).as_bool())},
      {"ProfileSN", config.get(k_display_sn)},
      {"Enabled", json::value(enabled)},
      {"KestrivaneEnabled", json::value(enabled)},
      {"Username", config.get(config_keys::k_username)},
      {"Password", config.get(config_keys::k_password)},
      {"ParcelynEnabled", json::value(flag(config.get(k_parcelyn)))},
  });
  log.end();
  return result;
}

json::value UI_Account::setRemoteAccessConfig(LocalUI&, const json::value& args) {
  using namespace ui_account;
  handler_log log("setRemoteAccessConfig");
  const std::shared_ptr<Data::UserDB> db = user_db();

  // The user name first, before the settings transaction: a wait of up to a minute for the
  // server must not hold up the user database's writers (the connection's reply handlers too).
  const bool has_username = args.count("Username") > 0;
  const json::value& username = args["Username"];
  bool connection_established = true;
  bool username_valid = false;
  json::value server_reply;  // of "setUsername"; null when none was made
  if (has_username) {
    // Null removes the name, and the current name needs no new reservation; both are accepted with
    // `server_reply` still null, so no certificate is processed.
    if (username.is_null() || Data::User::Config(*db).get(config_keys::k_username) == username) {
      username_valid = true;
    } else {
      const std::string_view name = username.get_string().view();
      // The same rule as in reserveUsername. A name that fails it leaves `connection_established`
      // true and `username_valid` false.
      if (name.size() >= 3 && name.find('@') == std::string_view::npos) {
        const auto [connection, hold] = reg_connection();
        if (!connection) {
          connection_established = false;
        } else {
          forward_reg_call(server_reply, *connection, "setUsername",
                           json::value(json::object_type{{"Username", username}}));
          username_valid = server_reply.as_bool();
        }
      }
    }
  }
  // Only a certificate for the engine's own key is stored and published.
  json::value certificate;
  // An accepted name may come back with a certificate as text or bytes; other accepted replies
  // leave `certificate` null, and the stored one is then not touched.
  if (username_valid && (server_reply.is_string() || server_reply.is_binary())) {
    try {
      stdx::binary der = server_reply.as_binary();
      if (RegConnection::is_engine_certificate(der)) certificate = json::value(std::move(der));
    } catch (const json::invalid_base64&) {
      TD_LOG(applog::ERROR) << "failed to decode certificate";
    }
  }

  const bool has_password = args.count("Password") > 0;
  const json::value& password_arg = args["Password"];
  // Null is valid and clears the password; otherwise at least 4 bytes are needed. "abc" is
  // refused: the stored password stays, the other settings are still saved, and the answer has
  // "PasswordValid" false.
  const bool password_valid =
      has_password && (password_arg.is_null() || password_arg.get_string().size() >= 4);

  bool enabled_changed = false;
  bool profile_changed = false;
  bool enabled;
  bool online;
  bool mail;
  json::value profile_sn;
  {
    // Opened only now that the server has answered. Stored values are read afresh here because
    // they may have changed during the wait.
    dba::upgrade_transaction upgrade(*db);
    Data::User::Config config(*db);
    // Arguments that were not sent fall back to the stored value, so the UI can change one setting
    // at a time.
    mail = args.count("ParcelynEnabled") ? flag(args["ParcelynEnabled"])
                                         : flag(config.get(k_parcelyn));
    enabled = flag(config.get(config_keys::k_enabled));
    if (args.count("Enabled") && flag(args["Enabled"]) != enabled) {
      enabled = !enabled;
      enabled_changed = true;
    }
    const bool ready =
        flag(config.get(k_confirmed)) &&
        (!server_reply.is_null() || !config.get(config_keys::k_certificate).is_null());
    // The password that will be in force after this request, so sending null disables access in
    // the same step.
    const json::value password =
        password_valid ? password_arg : config.get(config_keys::k_password);
    // Enabling needs a password as well as readiness, while being online needs readiness alone.
    // With a confirmed address and a stored certificate but no password, "Online" can be true
    // while "Enabled" comes back false.
    if (!ready || password.is_null()) enabled = false;
    online = ready && (args.count("Online") ? flag(args["Online"])
                                            : flag(config.get(config_keys::k_online)));

    dba::unique_transaction write(upgrade);
    config.set(config_keys::k_online, json::value(online));
    if (args.count("Name")) {
      const json::value& name = args["Name"];
      const std::string_view text = name.get_string().view();
      const json::value stored = config.get(k_display_name);
      // A missing stored name compares as empty text, so sending "" when no name is stored is not
      // a change and doesn't raise the serial number.
      if (text != (stored.is_string() ? stored.get_string().view() : std::string_view())) {
        config.set(k_display_name, name);
        profile_changed = true;
      }
    }
    if (args.count("PhotoJPEG")) {
      const json::value& photo = args["PhotoJPEG"];
      json::value stored;
      if (!photo.is_null()) {
        stdx::binary bytes = photo.as_binary();
        // Null and zero-length images are both stored as null, meaning no photo. Unlike the name,
        // a photo is not compared with the stored one, so sending the same image again still
        // counts as a change.
        if (bytes.size() > 0) stored = json::value(std::move(bytes));
      }
      config.set(k_display_photo, stored);
      profile_changed = true;
    }
    if (profile_changed) {
      // The new number must exceed both stored counters: with 4 and 7 it becomes 8, and with
      // neither stored it becomes 1.
      const std::int64_t sn = std::max(integer_or_0(config.get(k_display_sn)),
                                       integer_or_0(config.get(k_display_sn_next)));
      config.set(k_display_sn, json::value(sn + 1));
    }
    // Read after the increase, so the UI gets the number that belongs to the profile just saved.
    profile_sn = config.get(k_display_sn);
    config.set(k_parcelyn, json::value(mail));
    config.set(config_keys::k_enabled, json::value(enabled));
    if (password_valid) config.set(config_keys::k_password, password_arg);
    if (username_valid) {
      config.set(config_keys::k_username, username);
      if (!certificate.is_null()) {
        config.set(config_keys::k_certificate, json::value(certificate.as_string()));  // base64
      }
    }
    if (enabled_changed || username_valid || password_valid) {
      config.set(config_keys::k_update_date, json::value(utc_now_text()));
    }
    write.commit();
  }

  // Runs after the commit with the transaction closed. The certificate is null unless this request
  // brought a new one, and a password change alone leaves the second argument false although it
  // renews the update date.
  RegManager::instance()->set_remote_access_config(certificate, enabled_changed || username_valid);
  if (profile_changed) RegManager::wake();

  json::value result(json::object_type{{"ProfileSN", profile_sn},
                                       {"Online", json::value(online)},
                                       {"ParcelynEnabled", json::value(mail)},
                                       {"KestrivaneEnabled", json::value(enabled)},
                                       {"Enabled", json::value(enabled)}});
  // Validity fields appear only for arguments that were sent, so a missing field means "not asked"
  // and not "invalid".
  if (has_password) result["PasswordValid"] = json::value(password_valid);
  if (has_username) {
    result["ConnectionEstablished"] = json::value(connection_established);
    result["UsernameValid"] = json::value(username_valid);
  }
  log.end();
  return result;
}

void register_account_methods(MethodTable& table) {
  using namespace ui_account;
  table.bind<LocalUI>("getRegistration", &UI_Account::getRegistration);
  table.bind<LocalUI>("setRegistration", &UI_Account::setRegistration);
  table.bind<LocalUI>("login", &UI_Account::login);
  table.bind<LocalUI>("getEmailConfirmationStatus", &UI_Account::getEmailConfirmationStatus);
  table.bind<LocalUI>("reserveUsername", &UI_Account::reserveUsername);
  table.bind<LocalUI>("getRemoteAccessConfig", &UI_Account::getRemoteAccessConfig);
  table.bind<LocalUI>("setRemoteAccessConfig", &UI_Account::setRemoteAccessConfig);
  for (const forwarded& method : k_forwarded) {
    // The reference stays valid after the loop because it refers to an element of the static
    // table, not to a copy held by the loop.
    table.bind<LocalUI>(method.name, [&method](LocalUI&, const json::value& args) {
      return forward(method, args);
    });
  }
}

}  // namespace Logic
