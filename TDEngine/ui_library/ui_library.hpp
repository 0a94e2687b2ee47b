// The UI methods on libraries: the open library's state (guid, description, backup and sharing
// flags of the registered account), the suggested folder, the list of libraries, and opening or
// creating a library (while one is open, only checked and recorded for the next start).
//
// Thread-safety: the handlers keep no state; the two change hooks are set once at start-up (or
// by a test) before any UI calls.
#pragma once

#include <functional>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Library {
  // Who hears of a changed backup flag (the open library's backup, by default; an empty
  // function restores it).  A changed sharing flag or an opened library is told through
  // library_status.hpp's hook.
  static void set_backup_config_changed(std::function<void()> hook);
  // The registered account ("reg/user/AccountId" when a string), or "".
  static std::string account_id();

  static json::value libraryGetState(UI& ui, const json::value& args);
  static json::value librarySetState(UI& ui, const json::value& args);
  static json::value suggestLibrary(UI& ui, const json::value& args);
  static json::value getLibraries(UI& ui, const json::value& args);
  static json::value openLibrary(UI& ui, const json::value& args);
  static json::value createLibrary(UI& ui, const json::value& args);
};

}  // namespace Logic
