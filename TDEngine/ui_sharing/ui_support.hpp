// The desktop UI's support request ("submitSupportRequest"): the UI's arguments become a small
// JSON document for the registration server, sent at once ("WaitForSend") or queued in the
// registration outbox, together with as many of the engine's log files as the UI asks for
// ("SubmitLogs" 0 to 3).  Log files are queued by name and read when sent.
//
// Thread-safety: the handler keeps no state; all outbox rows of one call are written in one
// transaction, and the registration manager is told to send them after the commit.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Support {
  static json::value submitSupportRequest(LocalUI& ui, const json::value& args);
  // "tsr" + the UTC time as YYYYMMDDTHHMMSS + ".json".
  static std::string request_file_name();

  // Tests: the clock that names requests (empty: the system's).
  using clock_function = std::function<std::chrono::system_clock::time_point()>;
  static void set_clock(clock_function clock);
};

}  // namespace Logic
