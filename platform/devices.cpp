/*
 * Finds cameras by reading the USB tree of sysfs. Each listing scans the interface folders for the
 * still-image class, collects the names of their devices and then reads the texts of each device.
 * Checking a device for its items runs the same scan again, so the answer follows what is attached
 * at that moment.
 */
#include "platform/devices.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace acquisition {
namespace {

namespace fs = std::filesystem;

constexpr const char* still_image_class = "06";
constexpr const char* id_prefix = "usb:";

// The first line of a sysfs attribute without its line end; empty when it cannot be read.
std::string attribute(const fs::path& file) {
  std::string line = platform::read_file(file).value_or("");
  // find returns npos when there is no line end, and erase would throw for that position. The
  // smaller value turns it into erasing nothing.
  line.erase(std::min(line.find('\n'), line.size()));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

}  // namespace

usb_device_manager::usb_device_manager(fs::path sysfs_root) : root_(std::move(sysfs_root)) {}

std::vector<device_info> usb_device_manager::devices() {
  const fs::path folder = root_ / "bus" / "usb" / "devices";
  // Interfaces are named after their device: "1-1.2:1.0" belongs to "1-1.2".
  std::set<std::string> cameras;
  // With an error code a missing folder ends the loop instead of throwing, which gives an empty
  // list. The set merges several interfaces of one device and sorts the names.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t colon = name.find(':');
    // Entries without a colon, such as "1-1" or "usb1", are devices or hubs, not interfaces.
    if (colon == std::string::npos || colon == 0) continue;
    if (attribute(it->path() / "bInterfaceClass") == still_image_class)
      cameras.insert(name.substr(0, colon));
  }
  std::vector<device_info> out;
  for (const std::string& name : cameras) {
    const fs::path device = folder / name;
    out.push_back(
        {id_prefix + name, attribute(device / "product"), attribute(device / "manufacturer")});
  }
  return out;
}

std::vector<item_info> usb_device_manager::items(const std::string& device_id) {
  if (device_id.empty()) throw std::runtime_error("invalid device_id");
  for (const device_info& device : devices())
    if (device.id == device_id) return {};
  throw std::runtime_error("wia1: get_device failed to create device");
}

std::optional<std::pair<int, int>> usb_device_manager::bus_address(
    const std::string& device_id) const {
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (device_id.rfind(id_prefix, 0) != 0) return std::nullopt;
  const fs::path device =
      root_ / "bus" / "usb" / "devices" / device_id.substr(std::string_view(id_prefix).size());
  // stoi throws for an empty text as well as for one without a number, so a missing device and an
  // unreadable attribute both end in nullopt.
  try {
    return std::pair(std::stoi(attribute(device / "busnum")),
                     std::stoi(attribute(device / "devnum")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace acquisition
