// The cameras attached to the computer and the pictures on them, through libgphoto2.
//
// WHAT THIS OBJECT REPRESENTS: acquisition::gphoto_device_manager lists the still-image devices
// of the USB listing (platform/devices.hpp) and every camera libgphoto2 reaches that the USB
// listing lacks: the cameras it detects, and the one the user chose with the gphoto2 tools
// (their settings "gphoto2" "model" and "port", kept in ~/.gphoto/settings), such as a
// "Directory Browse" camera on a folder.  `items` reads the picture files of one of them.
//
// Device ids: "usb:" + sysfs name for a device of the USB listing, the libgphoto2 port path
// ("usb:001,005", "disk:/media/card") for the others.
//
// Thread-safety: any thread may call a manager; calls into libgphoto2 are serialised by a
// process-wide lock (its settings and driver tables are shared state).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices.hpp"

namespace acquisition {

// A camera as libgphoto2 opens it: its driver's model name and its port.
struct gphoto_camera {
  std::string model;
  std::string port;       // the port path, "disk:/media/card"
  std::string port_name;  // the port's own description, often empty
};

class gphoto_device_manager : public device_manager {
 public:
  // `sysfs_root` as for usb_device_manager.
  explicit gphoto_device_manager(std::filesystem::path sysfs_root = "/sys");

  // The USB listing, then the cameras of libgphoto2 it lacks; sorted by id.
  std::vector<device_info> devices() override;
  // The picture files of the device, depth first: the files of a folder in name order, then
  // each subfolder in name order.  A file or folder the camera cannot describe is left out.
  // A device of the USB listing that libgphoto2 does not drive has none.  Throws
  // std::runtime_error "invalid device_id" for an empty id, "wia1: get_device failed to create
  // device" for a device not attached or a camera that does not open.
  std::vector<item_info> items(const std::string& device_id) override;

  // The cameras libgphoto2 reaches now: detected, then the one of its settings.
  static std::vector<gphoto_camera> cameras();

 private:
  // The libgphoto2 port of a device of the USB listing ("usb:BBB,DDD"); empty when unknown.
  std::string usb_port(const std::string& device_id) const;

  usb_device_manager usb_;
};

// The manager of this system.
std::shared_ptr<device_manager> create_device_manager();

}  // namespace acquisition
