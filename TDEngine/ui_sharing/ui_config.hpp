// The desktop UI's name/value store: the configuration tables of the user database
// ("getConfig", "setConfig") and of the open library ("getLibraryConfig", "setLibraryConfig"),
// and the name of the log file being written ("logPath").
//
// The UI's own names are stored under "ui/"; a name that starts with a lower-case word and "/"
// ("backup/enabled") is an engine key and used as it stands.  The UI port takes calls from any
// local program, so the keys that hold secrets (the engine's key, the account secret, the
// random seed, the two passwords) are neither read nor written here, under either name form.
//
// Thread-safety: the handlers keep no state; the configuration tables bring their own
// transactions and caches.
#pragma once

#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Config {
  static json::value logPath(LocalUI& ui, const json::value& args);
  static json::value getConfig(LocalUI& ui, const json::value& args);
  static json::value setConfig(LocalUI& ui, const json::value& args);
  static json::value getLibraryConfig(LocalUI& ui, const json::value& args);
  static json::value setLibraryConfig(LocalUI& ui, const json::value& args);

  // The stored name of a UI name: unchanged when it begins with one or more of a-z and "/",
  // else "ui/" + name.
  static std::string mangle_name(const std::string& name);
  // Whether the stored name `name` holds a secret the UI may not touch.
  static bool secret_key(const std::string& name);
};

}  // namespace Logic
