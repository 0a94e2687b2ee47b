// The cameras attached to the computer, for the UI's device list.
//
// WHAT THIS OBJECT REPRESENTS: acquisition::device_manager lists the still-image devices
// attached now and the picture items on one of them.  The Linux implementation reads sysfs:
// a device is a USB device with an interface of class 06 (still image, the class of cameras
// speaking the picture transfer protocol).  Scanners are not listed: USB gives them no class of
// their own, and telling them apart needs the scanner library's device tables.  Reading the
// pictures on a camera needs a camera protocol, which camera/ brings; here `items` only checks
// the device.
//
// Thread-safety: a manager holds no state but its root; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace acquisition {

struct device_info {
  std::string id;  // "usb:" + the device's sysfs name ("usb:1-1.2")
  std::string name;
  std::string description;
};

struct item_info {
  std::string full_name;
  std::string name;
  std::int32_t thumb_width = 0;
  std::int32_t thumb_height = 0;
};

class device_manager {
 public:
  virtual ~device_manager() = default;
  // The attached devices, sorted by id.
  virtual std::vector<device_info> devices() = 0;
  // The picture items of one device.  std::runtime_error "invalid device_id" for an empty id,
  // "wia1: get_device failed to create device" for a device not attached.
  virtual std::vector<item_info> items(const std::string& device_id) = 0;
};

// Reads `sysfs_root`/bus/usb/devices: name from the device's "product", description from its
// "manufacturer" (empty when missing).  No such folder: no devices.
class usb_device_manager : public device_manager {
 public:
  explicit usb_device_manager(std::filesystem::path sysfs_root = "/sys");
  std::vector<device_info> devices() override;
  std::vector<item_info> items(const std::string& device_id) override;
  // The bus and device numbers ("busnum", "devnum") of the device named by an id of this
  // listing; nullopt for another id or numbers that cannot be read.
  std::optional<std::pair<int, int>> bus_address(const std::string& device_id) const;

 private:
  std::filesystem::path root_;
};

}  // namespace acquisition
