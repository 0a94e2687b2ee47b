/*
 * Logs in to the relay server and spreads the remote engine's notifications to the registered
 * local UIs. On connecting it sends "connect"; the reply brings a redirect, an open connection
 * without login, or a "login" call whose reply settles the outcome. The outcome is written to
 * m_status, which the creator shares and can read after this object is gone. The set of UIs is
 * guarded by m_mutex and holds weak pointers, so registering does not keep a UI alive.
 */
#include "TDEngine/peers/transfer_ui_connection.hpp"

#include <vector>

#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/crypto.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/protocol.hpp"

namespace Logic {
namespace transfer_ui_connection {

// Outcomes stored in m_status. A conversation that ends before one of them is set leaves the
// status object's initial code in place.
constexpr int redirected = 1, login_refused = 2, logged_in = 3;

// A value that is not an object yields null, so lookups can be nested without checking each level.
// The result may refer into v, which must therefore outlive it.
const json::value& member(const json::value& v, std::string_view key) {
  return v.is_object() ? v[key] : json::value::null_value();
}

std::string sha1(const std::string& text) { return comm::sha1_hex(text.data(), text.size()); }

std::string string_of(const json::value& v) { return v.is_string() ? v.get_string().str() : ""; }

}  // namespace transfer_ui_connection

std::shared_ptr<TransferUIConnection> TransferUIConnection::create(
    std::shared_ptr<TransferUIConnectionStatus> status, json::value username,
    json::value password) {
  return boostx::make_managed<TransferUIConnection>(passkey{}, std::move(status),
                                                    std::move(username), std::move(password));
}

TransferUIConnection::TransferUIConnection(passkey,
                                           std::shared_ptr<TransferUIConnectionStatus> status,
                                           json::value username, json::value password)
    : m_username(std::move(username)),
      m_password(std::move(password)),
      m_status(std::move(status)) {}

// The inner hashes enter the next input as hex text, and the order of the parts must match the
// other side's calculation. The challenge ties the proof to this login, and the password itself is
// not sent.
std::string TransferUIConnection::login_proof(const std::string& verifier,
                                              const std::string& challenge, const std::string& salt,
                                              const std::string& password) {
  return transfer_ui_connection::sha1(
      verifier +
      transfer_ui_connection::sha1(challenge + transfer_ui_connection::sha1(salt + password)));
}

// The challenge is left out, so the expected answer differs from the proof sent and cannot be
// produced by echoing it. It takes the salted password hash to compute.
std::string TransferUIConnection::login_confirm(const std::string& verifier,
                                                const std::string& salt,
                                                const std::string& password) {
  return transfer_ui_connection::sha1(verifier + transfer_ui_connection::sha1(salt + password));
}

void TransferUIConnection::add_ui(const std::shared_ptr<comm::state>& ui) {
  std::lock_guard lock(m_mutex);
  m_uis.insert(ui);
}

void TransferUIConnection::remove_ui(const std::weak_ptr<comm::state>& ui) {
  std::lock_guard lock(m_mutex);
  m_uis.erase(ui);
}

void TransferUIConnection::close() {
  if (auto p = try_protocol()) p->close();
}

void TransferUIConnection::connected() {
  std::shared_ptr<comm::protocol> p = try_protocol();
  if (!p) return;
  if (auto c = p->try_connection()) c->set_keep_alive(true);
  // The protocol's own parameters form the base of the call, and the identity members are added to
  // them.
  json::value args = p->get_parameters();
  if (!args.is_object()) args = json::value::make_object();
  args["idString"] = comm::engine_id_string();
  args["EngineId"] = transfer_ui_connection::string_of(m_username);
  args["RW"] = true;
  // The reply handler holds a strong pointer, so this object survives until the reply has been
  // handled or the handler is discarded.
  auto self = std::static_pointer_cast<TransferUIConnection>(shared_from_this());
  call("connect", args, applog::INFO,
       [self](const json::value& reply) { self->on_connect_reply(reply); });
}

void TransferUIConnection::on_connect_reply(const json::value& reply) {
  const json::value& code = transfer_ui_connection::member(reply, "code");
  // A reply without an integer code counts as -1 and so as a failure. Unlike a refused login, this
  // path leaves m_status unchanged.
  if (code.get_integer_or(-1) != 0) {
    TD_LOG(applog::ERROR) << "connect call returned " << code << " "
                          << transfer_ui_connection::member(reply, "error");
    return close();
  }
  const json::value& data = transfer_ui_connection::member(reply, "data");
  // A redirect need not carry the protocol's parameters: it ends the conversation.
  if (data.is_object() && data.count("redirect")) {
    // The status is filled in before close, because the end of this connection is what makes the
    // manager read it.
    m_status->set_redirect(data["redirect"]);
    m_status->set_code(transfer_ui_connection::redirected);
    return close();
  }
  try {
    if (auto p = try_protocol()) p->set_parameters(data);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "connect call returned unusable parameters: " << e.what();
    return close();
  }
  const std::int64_t password_protocol =
      transfer_ui_connection::member(data, "PasswordProtocol").get_integer_or(0);
  // With no password requested the connection stays open as it is, no login call follows and
  // m_status keeps its code.
  if (password_protocol == 0) {
    TD_LOG(applog::WARNING) << "password not requested";
    return;
  }
  json::value args = json::value::make_object();
  args["EngineId"] = m_username;
  args["RW"] = true;
  std::string expected_confirm;
  const json::value& salt = transfer_ui_connection::member(data, "PasswordSalt");
  const json::value& challenge = transfer_ui_connection::member(data, "PasswordChallenge");
  // Protocol 1 sends the stored password value, while protocol 2 sends a proof and expects a
  // confirmation. In the other cases expected_confirm stays empty, which makes on_login_reply skip
  // its comparison.
  if (password_protocol == 1) {
    args["Password"] = m_password;
  } else if (password_protocol == 2 && salt.is_string() && challenge.is_string()) {
    // Eight random bytes give a verifier of 16 hex digits. A new one for each login means that a
    // confirmation from an earlier login does not match.
    const stdx::binary random = comm::random_bytes(8);
    const std::string verifier = comm::hex_encode(random.data(), random.size());
    const std::string password = transfer_ui_connection::string_of(m_password);
    args["Verifier"] = verifier;
    args["Password"] =
        login_proof(verifier, challenge.get_string().str(), salt.get_string().str(), password);
    expected_confirm = login_confirm(verifier, salt.get_string().str(), password);
  }
  auto self = std::static_pointer_cast<TransferUIConnection>(shared_from_this());
  call("login", args, applog::INFO, [self, expected_confirm](const json::value& reply) {
    self->on_login_reply(reply, expected_confirm);
  });
}

void TransferUIConnection::on_login_reply(const json::value& reply,
                                          const std::string& expected_confirm) {
  const json::value& code = transfer_ui_connection::member(reply, "code");
  if (code.get_integer_or(-1) != 0) {
    TD_LOG(applog::ERROR) << "login call returned " << code << " "
                          << transfer_ui_connection::member(reply, "error");
    m_status->set_code(transfer_ui_connection::login_refused);
    return close();
  }
  // A missing or non-text "Confirm" reads as an empty string, which differs from the expected hash
  // and so fails the login.
  if (!expected_confirm.empty() &&
      transfer_ui_connection::string_of(transfer_ui_connection::member(
          transfer_ui_connection::member(reply, "data"), "Confirm")) != expected_confirm) {
    // The other side does not know the password: it is not the engine asked for.
    TD_LOG(applog::ERROR) << "login confirm mismatch";
    m_status->set_code(transfer_ui_connection::login_refused);
    return close();
  }
  m_status->set_code(transfer_ui_connection::logged_in);
}

void TransferUIConnection::notification(const std::string& name, const json::value& value) {
  // The lock is held while the UIs are notified, so add_ui and remove_ui on other threads wait
  // until the loop is done. UIs that have already gone are skipped.
  std::lock_guard lock(m_mutex);
  for (const auto& weak : m_uis)
    if (auto ui = weak.lock()) ui->notify(name, value);
}

void TransferUIConnection::connection_shutdown() {
  // The set is copied so that the UIs are closed without the lock. Closing one can lead to its
  // connection_shutdown, which calls remove_ui; that takes m_mutex and changes the set, which must
  // not happen in the middle of a loop over it.
  std::vector<std::weak_ptr<comm::state>> uis;
  {
    std::lock_guard lock(m_mutex);
    uis.assign(m_uis.begin(), m_uis.end());
  }
  for (const auto& weak : uis)
    if (auto ui = weak.lock())
      if (auto p = ui->try_protocol()) p->close();
}

}  // namespace Logic
