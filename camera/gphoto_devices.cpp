/*
 * Joins two views of the attached cameras, the USB listing and libgphoto2's own detection, by
 * comparing port paths, then walks the folders of a chosen camera. Listing and reading share one
 * path: take the process-wide mutex, make a fresh context, run detect, and, for reading, open the
 * matching camera and recurse from its root folder. No camera or driver table is kept between
 * calls, so each call sees what is attached at that moment. The libgphoto2 handles are held in
 * unique_ptrs with matching deleters, so early returns and exceptions release them.
 */
#include "camera/gphoto_devices.hpp"

#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "applog/logger.hpp"

namespace acquisition {
namespace {

namespace fs = std::filesystem;

constexpr const char* invalid_device_id = "invalid device_id";
constexpr const char* device_not_created = "wia1: get_device failed to create device";
constexpr const char* usb_id_prefix = "usb:";

// A function-local static, so it exists before its first use whatever the order of static
// initialisation. It is not recursive: a method that holds it must call detect directly, because
// cameras() locks it again and would deadlock.
std::mutex& gphoto_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct context_deleter {
  void operator()(GPContext* c) const { gp_context_unref(c); }
};
struct list_deleter {
  void operator()(CameraList* l) const { gp_list_unref(l); }
};
struct abilities_deleter {
  void operator()(CameraAbilitiesList* l) const { gp_abilities_list_free(l); }
};
struct ports_deleter {
  void operator()(GPPortInfoList* l) const { gp_port_info_list_free(l); }
};
struct camera_deleter {
  void operator()(Camera* c) const {
    // Exit ends the session with the camera before unref drops the reference that may free it. The
    // deleter holds no context, so it passes null.
    gp_camera_exit(c, nullptr);
    gp_camera_unref(c);
  }
};
using context_ptr = std::unique_ptr<GPContext, context_deleter>;
using list_ptr = std::unique_ptr<CameraList, list_deleter>;
using abilities_ptr = std::unique_ptr<CameraAbilitiesList, abilities_deleter>;
using ports_ptr = std::unique_ptr<GPPortInfoList, ports_deleter>;
using camera_ptr = std::unique_ptr<Camera, camera_deleter>;

list_ptr new_list() {
  CameraList* list = nullptr;
  if (gp_list_new(&list) < GP_OK) throw std::bad_alloc();
  return list_ptr(list);
}

// The names of a listing, in name order.
std::vector<std::string> names_of(CameraList* list) {
  std::vector<std::string> names;
  const int n = gp_list_count(list);
  // libgphoto2 reports errors as negative numbers, so a failed count simply runs no iterations.
  for (int i = 0; i < n; ++i) {
    const char* name = nullptr;
    if (gp_list_get_name(list, i, &name) >= GP_OK && name != nullptr) names.emplace_back(name);
  }
  // Plain byte order, not numeric: "IMG_10" comes before "IMG_2", and capitals come before small
  // letters.
  std::sort(names.begin(), names.end());
  return names;
}

// Both pointers are set or both are null, since load_tables returns an empty pair on any failure.
// Callers rely on this and test only one of them.
struct driver_tables {
  abilities_ptr abilities;
  ports_ptr ports;
};

// The camera drivers and ports libgphoto2 knows; null tables when it cannot load them.
driver_tables load_tables(GPContext* context) {
  driver_tables t;
  CameraAbilitiesList* abilities = nullptr;
  GPPortInfoList* ports = nullptr;
  if (gp_abilities_list_new(&abilities) < GP_OK) return t;
  t.abilities.reset(abilities);
  if (gp_port_info_list_new(&ports) < GP_OK) return {};
  t.ports.reset(ports);
  if (gp_abilities_list_load(abilities, context) < GP_OK || gp_port_info_list_load(ports) < GP_OK)
    return {};
  return t;
}

std::string port_name(GPPortInfoList* ports, const std::string& path) {
  // Lookups return either an index or a negative error code, so one comparison with GP_OK tells
  // them apart. The index is checked first, which keeps a failed lookup from being used to fetch
  // an entry.
  const int index = gp_port_info_list_lookup_path(ports, path.c_str());
  GPPortInfo info;
  char* name = nullptr;
  if (index < GP_OK || gp_port_info_list_get_info(ports, index, &info) < GP_OK ||
      gp_port_info_get_name(info, &name) < GP_OK || name == nullptr)
    return "";
  return name;
}

// The camera `model` on the port `path`, initialised; null when it does not open.
camera_ptr open_camera(GPContext* context, const driver_tables& tables,
                       const gphoto_camera& where) {
  if (!tables.abilities) return nullptr;
  const int model = gp_abilities_list_lookup_model(tables.abilities.get(), where.model.c_str());
  const int port = gp_port_info_list_lookup_path(tables.ports.get(), where.port.c_str());
  CameraAbilities abilities;
  GPPortInfo info;
  if (model < GP_OK || port < GP_OK ||
      gp_abilities_list_get_abilities(tables.abilities.get(), model, &abilities) < GP_OK ||
      gp_port_info_list_get_info(tables.ports.get(), port, &info) < GP_OK)
    return nullptr;
  Camera* raw = nullptr;
  if (gp_camera_new(&raw) < GP_OK) return nullptr;
  // From here the unique_ptr owns the camera, so a failed setup step below releases it on return.
  // Abilities and port must both be set before gp_camera_init, which uses them to choose and open
  // the driver.
  camera_ptr camera(raw);
  if (gp_camera_set_abilities(raw, abilities) < GP_OK ||
      gp_camera_set_port_info(raw, info) < GP_OK || gp_camera_init(raw, context) < GP_OK)
    return nullptr;
  return camera;
}

// The root already ends in a slash, so it is special-cased: "/" and "DCIM" give "/DCIM", while
// "/DCIM" and "100" give "/DCIM/100".
std::string child_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Appends the pictures of `folder` and of the folders below it.
void walk(Camera* camera, GPContext* context, const std::string& folder,
          std::vector<item_info>& out) {
  const list_ptr files = new_list();
  // A failed file listing does not end the walk; the subfolders are still tried.
  if (gp_camera_folder_list_files(camera, folder.c_str(), files.get(), context) >= GP_OK) {
    for (const std::string& name : names_of(files.get())) {
      CameraFileInfo info{};
      // The fields masks in info tell which values the driver filled in, so type, width and height
      // are read only when their bits are set.
      if (gp_camera_file_get_info(camera, folder.c_str(), name.c_str(), &info, context) < GP_OK)
        continue;
      // A camera without a type for the file is believed: it listed it among its pictures.
      if ((info.file.fields & GP_FILE_INFO_TYPE) &&
          std::string_view(info.file.type).find("image/") != 0)
        continue;
      item_info item;
      item.full_name = child_path(folder, name);
      item.name = name;
      // Both sizes are taken or neither, so an item never carries a width without its height.
      if ((info.preview.fields & GP_FILE_INFO_WIDTH) &&
          (info.preview.fields & GP_FILE_INFO_HEIGHT)) {
        item.thumb_width = static_cast<std::int32_t>(info.preview.width);
        item.thumb_height = static_cast<std::int32_t>(info.preview.height);
      }
      out.push_back(std::move(item));
    }
  }
  const list_ptr folders = new_list();
  if (gp_camera_folder_list_folders(camera, folder.c_str(), folders.get(), context) < GP_OK) return;
  for (const std::string& name : names_of(folders.get()))
    walk(camera, context, child_path(folder, name), out);
}

}  // namespace

namespace {

// The cameras libgphoto2 reaches now, their port names from `tables`, which are loaded when a
// camera is found and they are not yet.  Requires gphoto_mutex() held.
std::vector<gphoto_camera> detect(GPContext* context, driver_tables& tables) {
  std::vector<gphoto_camera> out;
  const list_ptr detected = new_list();
  if (gp_camera_autodetect(detected.get(), context) >= GP_OK) {
    const int n = gp_list_count(detected.get());
    for (int i = 0; i < n; ++i) {
      const char* model = nullptr;
      const char* port = nullptr;
      if (gp_list_get_name(detected.get(), i, &model) >= GP_OK &&
          gp_list_get_value(detected.get(), i, &port) >= GP_OK && model && port)
        out.push_back({model, port, ""});
    }
  }
  // The camera chosen with the gphoto2 tools, which detection never finds (a folder, a serial
  // camera): its model and port as those tools keep them.
  char model[256] = "";
  // gp_setting_get is given no buffer length and writes straight into these arrays. They start
  // empty, so the checks on the first character also reject a setting that is present but blank.
  char port[256] = "";
  if (gp_setting_get(const_cast<char*>("gphoto2"), const_cast<char*>("model"), model) >= GP_OK &&
      gp_setting_get(const_cast<char*>("gphoto2"), const_cast<char*>("port"), port) >= GP_OK &&
      *model && *port &&
      std::none_of(out.begin(), out.end(), [&](const gphoto_camera& c) { return c.port == port; }))
    out.push_back({model, port, ""});
  if (!out.empty()) {
    // The loaded tables stay in the caller's variable, so items can open the camera without
    // loading them again. If loading fails, the cameras are still returned, with empty port names.
    if (!tables.ports) tables = load_tables(context);
    if (tables.ports)
      for (gphoto_camera& camera : out)
        camera.port_name = port_name(tables.ports.get(), camera.port);
  }
  return out;
}

}  // namespace

gphoto_device_manager::gphoto_device_manager(fs::path sysfs_root) : usb_(std::move(sysfs_root)) {}

std::vector<gphoto_camera> gphoto_device_manager::cameras() {
  const std::lock_guard lock(gphoto_mutex());
  const context_ptr context(gp_context_new());
  driver_tables tables;
  return detect(context.get(), tables);
}

std::string gphoto_device_manager::usb_port(const std::string& device_id) const {
  const auto address = usb_.bus_address(device_id);
  if (!address) return "";
  // Bus 1, address 5 becomes "usb:001,005". The zero padding matters because the result is
  // compared as text with libgphoto2's port paths. Even two ints of full width fit in the 32
  // bytes.
  char path[32];
  std::snprintf(path, sizeof path, "usb:%03d,%03d", address->first, address->second);
  return path;
}

std::vector<device_info> gphoto_device_manager::devices() {
  std::vector<device_info> out = usb_.devices();
  // A camera seen by both sides must appear once. If a USB device sits at "usb:001,005", the
  // libgphoto2 camera on that port is skipped and the USB entry, with its sysfs-based id, is kept.
  std::set<std::string> usb_ports;
  for (const device_info& device : out) usb_ports.insert(usb_port(device.id));
  for (const gphoto_camera& camera : cameras()) {
    if (usb_ports.count(camera.port) != 0) continue;
    // The port path serves as the id, and items accepts it back unchanged.
    out.push_back({camera.port, camera.model, camera.port_name});
  }
  std::sort(out.begin(), out.end(),
            [](const device_info& a, const device_info& b) { return a.id < b.id; });
  return out;
}

std::vector<item_info> gphoto_device_manager::items(const std::string& device_id) {
  if (device_id.empty()) throw std::runtime_error(invalid_device_id);
  // An id missing from the USB listing is taken to be a port path already; one that is listed is
  // translated to its port in the loop below.
  std::string port = device_id;
  bool listed_by_usb = false;
  for (const device_info& device : usb_.devices()) {
    if (device.id != device_id) continue;
    listed_by_usb = true;
    port = usb_port(device_id);
  }
  // Locals are destroyed in reverse order, so the camera is closed first, then the tables and the
  // context, and the mutex is released last. Keep the lock declared ahead of them, or the cleanup
  // would call libgphoto2 unlocked.
  const std::lock_guard lock(gphoto_mutex());
  const context_ptr context(gp_context_new());
  driver_tables tables;
  // Detection runs again because ports may have changed since the id was handed out; a USB camera
  // plugged in anew usually gets another address.
  const std::vector<gphoto_camera> reached = detect(context.get(), tables);
  const auto camera = std::find_if(reached.begin(), reached.end(),
                                   [&](const gphoto_camera& c) { return c.port == port; });
  if (camera == reached.end()) {
    if (listed_by_usb) return {};  // attached, but no driver of libgphoto2 speaks to it
    throw std::runtime_error(device_not_created);
  }
  const camera_ptr opened = open_camera(context.get(), tables, *camera);
  if (!opened) {
    TD_LOG(applog::WARNING) << "camera " << camera->model << " on " << camera->port
                            << " did not open";
    throw std::runtime_error(device_not_created);
  }
  std::vector<item_info> out;
  walk(opened.get(), context.get(), "/", out);
  return out;
}

std::shared_ptr<device_manager> create_device_manager() {
  return std::make_shared<gphoto_device_manager>();
}

}  // namespace acquisition
