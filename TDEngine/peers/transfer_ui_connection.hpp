// Logic::TransferUIConnection: the conversation that logs the local UI in to a remote engine
// through the relay (JSON RPC over TLS), for the option `remote-ui` (user:password).
//
// Once connected it calls "connect" with the user name as "EngineId"; the reply may redirect
// (status 1), ask for no password (the conversation stays open, status 0), or ask for a login.
// With "PasswordProtocol" 1 the login carries the password itself (the relay is verified);
// with 2 and the reply's "PasswordSalt" S and "PasswordChallenge" C it proves the password
// instead: "Verifier" V (16 random hex digits) and "Password" H(V + H(C + H(S + P))), and the
// reply's "Confirm" must be H(V + H(S + P)), so the remote side proves it knows the password
// too (H: SHA-1 as lower-case hex).  A refused login is status 2, an accepted one 3.
//
// The relayed UI conversations register with add_ui/remove_ui; every notification the remote
// engine sends here goes to each of them, and when this conversation ends they are closed.
//
// Thread-safety: the hooks and reply handlers run on the connection's pool; add_ui and
// remove_ui on any thread.  The status record may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "comm/state.hpp"
#include "json/value.hpp"

namespace Logic {

// The outcome of one attempt, shared with the manager: code 0 connecting (or logged in without
// a password asked), 1 redirected (`redirect()` holds the reply's "redirect" value), 2 login
// refused, 3 logged in.  Other codes are the manager's.
class TransferUIConnectionStatus {
 public:
  int code() const { return code_.load(); }
  void set_code(int code) { code_ = code; }
  json::value redirect() const {
    std::lock_guard lock(mutex_);
    return redirect_;
  }
  void set_redirect(json::value redirect) {
    std::lock_guard lock(mutex_);
    redirect_ = std::move(redirect);
  }

 private:
  std::atomic<int> code_{0};
  mutable std::mutex mutex_;
  json::value redirect_;
};

class TransferUIConnection : public comm::state {
  struct passkey {};

 public:
  // A managed object (boostx::make_managed), so that the manager can watch it go.
  static std::shared_ptr<TransferUIConnection> create(
      std::shared_ptr<TransferUIConnectionStatus> status, json::value username,
      json::value password);
  TransferUIConnection(passkey, std::shared_ptr<TransferUIConnectionStatus> status,
                       json::value username, json::value password);

  void add_ui(const std::shared_ptr<comm::state>& ui);
  void remove_ui(const std::weak_ptr<comm::state>& ui);

  // The proof of protocol 2 (lower-case hex SHA-1 texts).
  static std::string login_proof(const std::string& verifier, const std::string& challenge,
                                 const std::string& salt, const std::string& password);
  static std::string login_confirm(const std::string& verifier, const std::string& salt,
                                   const std::string& password);

  void connected() override;
  void connection_shutdown() override;
  handler find_method(const std::string& /*method*/) override { return {}; }
  void notification(const std::string& name, const json::value& value) override;

 private:
  void on_connect_reply(const json::value& reply);
  void on_login_reply(const json::value& reply, const std::string& expected_confirm);
  void close();

  std::mutex m_mutex;
  std::set<std::weak_ptr<comm::state>, std::owner_less<std::weak_ptr<comm::state>>> m_uis;
  const json::value m_username;
  const json::value m_password;
  const std::shared_ptr<TransferUIConnectionStatus> m_status;
};

}  // namespace Logic
