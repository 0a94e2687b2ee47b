// The desktop UI's account methods: the registration fields and the confirmation of the
// account's e-mail address ("getRegistration" ... "reserveUsername"), the remote access settings
// ("getRemoteAccessConfig", "setRemoteAccessConfig") and the account edits that the engine
// passes on to the registration server unchanged ("regAccountGet" ... "callRadida").
//
// Every server call goes through forward_reg_call on the registration manager's connection.
// The manager's handle (its instance lock) is held only to get the connection or hand work
// over, never while a call waits for the server: the connection's own reply handlers may need
// the manager.  No database transaction is open during a server call either.
//
// Thread-safety: the handlers keep no state of their own; the call time-out is an atomic
// setting.
#pragma once

#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "comm/state.hpp"
#include "json/value.hpp"

namespace Logic {

// Makes one call on the registration connection and waits for its reply, at most
// reg_call_timeout() seconds; the reply's "data" is stored in `result` and returned.  What
// comm::state::call_and_wait throws passes through.
json::value& forward_reg_call(json::value& result, comm::state& connection,
                              const std::string& method, const json::value& args);
// The time-out of forward_reg_call in seconds (60; tests shorten it).
int reg_call_timeout();
void set_reg_call_timeout(int seconds);

struct UI_Account {
  // Registration and the account's e-mail address.
  static json::value getRegistration(LocalUI& ui, const json::value& args);
  static json::value setRegistration(LocalUI& ui, const json::value& args);
  static json::value login(LocalUI& ui, const json::value& args);
  static json::value getEmailConfirmationStatus(LocalUI& ui, const json::value& args);
  static json::value reserveUsername(LocalUI& ui, const json::value& args);

  // Remote access.
  static json::value getRemoteAccessConfig(LocalUI& ui, const json::value& args);
  static json::value setRemoteAccessConfig(LocalUI& ui, const json::value& args);

  // The engine id of a stored "reg/rsakey" (DER private key bytes, binary or base64): 40
  // lower-case hex digits of the SHA-1 of its DER public key; "" when it is not such a key.
  static std::string engine_id(const json::value& rsakey);
};

}  // namespace Logic
