// The local desktop UI's actions on the machine the engine runs on: opening a file or folder
// with the desktop ("openPath"), starting the companion application ("launchOstelyn"), the
// installed memory ("getSystemInfo"), the attached cameras ("getExternalDevices",
// "getDeviceItems") and two usage events that are only logged.  None touches the library.
//
// Also: the process-wide camera manager, and read_file_to_string for the methods that accept
// photos received by mail.
//
// Thread-safety: the handlers keep no state; the camera manager is made once (std::call_once)
// and shared; set_shared_device_manager belongs to tests, before calls run.
#pragma once

#include <memory>
#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "camera/gphoto_devices.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic {

struct UI_System {
  // The companion's launch descriptor, in the folder of the engine's executable.
  static constexpr const char* companion_descriptor = "launch.jnlp";
  // The program registered for the descriptor.
  static constexpr const char* companion_launcher = "javaws";

  static json::value openPath(LocalUI& ui, const json::value& args);
  static json::value launchOstelyn(LocalUI& ui, const json::value& args);
  static json::value getSystemInfo(LocalUI& ui, const json::value& args);
  static json::value getExternalDevices(LocalUI& ui, const json::value& args);
  static json::value getDeviceItems(LocalUI& ui, const json::value& args);
  static json::value recordAdDisplayTime(LocalUI& ui, const json::value& args);
  static json::value recordAdClicked(LocalUI& ui, const json::value& args);
};

// The process-wide camera manager, made on first use.
std::shared_ptr<acquisition::device_manager> shared_device_manager();
// Tests: installs `manager` as the process-wide one (null: the system's again, on next use).
void set_shared_device_manager(std::shared_ptr<acquisition::device_manager> manager);

// The bytes of the file at `path`; empty, with a WARNING, when it cannot be opened ("file '" +
// path + "' does not exist") or read ("error reading file '" + path + "'").
stdx::binary read_file_to_string(const std::string& path);

}  // namespace Logic
