/*
 * Answers the local UI's calls about the machine itself and holds the one device manager that the
 * process shares. register_system_methods binds each handler by name for LocalUI; a call then
 * brings the UI and a JSON argument object, and its result goes back as JSON. The handlers share
 * only the device manager, kept behind a mutex in a function-local static. A caller takes its own
 * shared_ptr to it, so the manager is used after the lock is released.
 */
#include "TDEngine/ui_library/ui_system.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/logger.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/system_info.hpp"

namespace Logic {
namespace {

// The mutex guards the pointer only, not calls made on the manager it points to.
struct device_slot {
  std::mutex mutex;
  std::shared_ptr<acquisition::device_manager> manager;
};

device_slot& devices() {
  static device_slot slot;
  return slot;
}

}  // namespace

std::shared_ptr<acquisition::device_manager> shared_device_manager() {
  device_slot& slot = devices();
  std::lock_guard lock(slot.mutex);
  // Made under the lock, so two first callers cannot create two managers. A slot emptied with null
  // is filled again here.
  if (!slot.manager) slot.manager = acquisition::create_device_manager();
  return slot.manager;
}

void set_shared_device_manager(std::shared_ptr<acquisition::device_manager> manager) {
  device_slot& slot = devices();
  std::lock_guard lock(slot.mutex);
  // Callers that already hold the former manager keep it alive; later calls get the new one.
  slot.manager = std::move(manager);
}

json::value UI_System::openPath(LocalUI&, const json::value& args) {
  handler_log log("openPath");
  // The path as given: only an absolute path of something that exists is opened.
  platform::shell_open_path(platform::refuse_nul(args["Path"].get_string().str(), "Path"));
  log.end();
  return {};
}

json::value UI_System::launchOstelyn(LocalUI&, const json::value&) {
  handler_log log("launchOstelyn");
  // Built from the executable's folder, so the working directory of the engine does not matter.
  const std::string descriptor =
      (platform::executable_path().parent_path() / companion_descriptor).string();
  log.end();
  return json::value(platform::launch_registered_program(companion_launcher,
                                                         std::vector<std::string>{descriptor}));
}

json::value UI_System::getSystemInfo(LocalUI&, const json::value&) {
  handler_log log("getSystemInfo");
  json::value info = json::value::make_object();
  // The braces refuse a narrowing conversion at compile time. The figure is in MiB although the
  // key says MB.
  info["InstalledMemoryMB"] = json::value(std::int64_t{platform::installed_ram_mib()});
  log.end();
  return info;
}

json::value UI_System::getExternalDevices(LocalUI&, const json::value&) {
  handler_log log("getExternalDevices");
  json::array_type list;
  // devices() returns its list by value, so the loop does not depend on the temporary shared_ptr
  // staying alive.
  for (const acquisition::device_info& device : shared_device_manager()->devices()) {
    json::value entry = json::value::make_object();
    entry["Id"] = json::value(device.id);
    entry["Name"] = json::value(device.name);
    entry["Description"] = json::value(device.description);
    list.push_back(std::move(entry));
  }
  log.end();
  return json::value(std::move(list));
}

json::value UI_System::getDeviceItems(LocalUI&, const json::value& args) {
  handler_log log("getDeviceItems");
  // The reply lists none of the device's pictures, whatever the device manager finds on it.
  args["DeviceId"].get_string();
  log.end();
  return json::value::make_array();
}

json::value UI_System::recordAdDisplayTime(LocalUI&, const json::value&) {
  handler_log log("recordAdDisplayTime");
  log.end();
  return {};
}

json::value UI_System::recordAdClicked(LocalUI&, const json::value&) {
  handler_log log("recordAdClicked");
  log.end();
  return {};
}

stdx::binary read_file_to_string(const std::string& path) {
  // "e": close-on-exec, so that no program the engine starts holds the file.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                             &std::fclose);
  if (!file) {
    TD_LOG(applog::WARNING) << "file '" << path << "' does not exist";
    return {};
  }
  std::string bytes;
  char block[4096];
  // A short block means the end or an error, told apart after the loop. 10000 bytes arrive as
  // 4096, 4096 and 1808; exactly 4096 bytes take a second read that returns 0.
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, file.get());
    bytes.append(block, got);
    if (got < sizeof block) break;
  }
  // A folder opens, but reading it fails.
  if (std::ferror(file.get())) {
    TD_LOG(applog::WARNING) << "error reading file '" << path << "'";
    // Bytes read before the error are dropped, so a caller does not mistake part of a file for the
    // whole.
    return {};
  }
  return stdx::binary(std::move(bytes));
}

void register_system_methods(MethodTable& table) {
  using handler = json::value (*)(LocalUI&, const json::value&);
  // The inner lambda copies the handler pointer, because the table keeps it after this function
  // returns.
  const auto local = [&](const char* name, handler h) {
    table.bind<LocalUI>(name, [h](LocalUI& ui, const json::value& a) { return h(ui, a); });
  };
  local("openPath", &UI_System::openPath);
  local("launchOstelyn", &UI_System::launchOstelyn);
  local("getSystemInfo", &UI_System::getSystemInfo);
  local("getExternalDevices", &UI_System::getExternalDevices);
  local("getDeviceItems", &UI_System::getDeviceItems);
  local("recordAdDisplayTime", &UI_System::recordAdDisplayTime);
  local("recordAdClicked", &UI_System::recordAdClicked);
}

}  // namespace Logic
