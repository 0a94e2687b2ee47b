/*
 * Tests the camera listing against an imitation of the sysfs tree made of ordinary files. Each
 * test writes the attributes it needs, points a manager at that root and compares the devices,
 * errors or bus numbers it returns. No USB hardware is involved.
 */
#include "platform/devices.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/test_environment.hpp"

namespace acquisition {
namespace {

namespace fs = std::filesystem;

struct sysfs_file {
  const char* path;  // below <root>/bus/usb/devices
  const char* text;
};

// "id|name|description" of each device, one a line.
std::string listed(device_manager& manager) {
  std::string out;
  for (const device_info& d : manager.devices())
    out += d.id + "|" + d.name + "|" + d.description + "\n";
  return out;
}

class devices_test : public ::testing::Test {
 protected:
  platform::testing::temp_environment env_{"devices_test"};

  // Returns the root to hand to a manager. Paths in the table are relative to the devices folder,
  // and parent folders are created as needed.
  fs::path make_tree(const std::vector<sysfs_file>& files) const {
    const fs::path root = env_.dir() / "sys";
    // The cases share one root, so devices of the case before must go first or they would show up
    // in the next listing.
    fs::remove_all(root);
    fs::create_directories(root / "bus" / "usb" / "devices");
    for (const sysfs_file& f : files) {
      const fs::path p = root / "bus" / "usb" / "devices" / f.path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << f.text;
    }
    return root;
  }
};

// The interface class alone decides: "1-4" is listed for its second interface although the first
// has another class. A device without product and manufacturer files is listed with empty texts.
TEST_F(devices_test, lists_the_usb_devices_with_a_still_image_interface) {
  const struct {
    const char* what;
    std::vector<sysfs_file> files;
    const char* expected;
  } cases[] = {
      {"camera",
       {{"1-1/product", "Camera X\n"},
        {"1-1/manufacturer", "Maker\n"},
        {"1-1:1.0/bInterfaceClass", "06\n"}},
       "usb:1-1|Camera X|Maker\n"},
      {"mass storage and HID",
       {{"1-2/product", "Stick\n"},
        {"1-2:1.0/bInterfaceClass", "08\n"},
        {"1-3/product", "Mouse\n"},
        {"1-3:1.0/bInterfaceClass", "03\n"},
        {"usb1/product", "Hub\n"}},
       ""},
      {"two interfaces, listed once and sorted",
       {{"2-1/product", "B\n"},
        {"2-1:1.0/bInterfaceClass", "06\n"},
        {"2-1:1.1/bInterfaceClass", "06\n"},
        {"1-4/product", "A\n"},
        {"1-4:1.0/bInterfaceClass", "ff\n"},
        {"1-4:1.1/bInterfaceClass", "06\n"}},
       "usb:1-4|A|\nusb:2-1|B|\n"},
      {"missing attributes",
       {{"3-1:1.0/bInterfaceClass", "06\n"}, {"3-2:1.0/other", "x\n"}},
       "usb:3-1||\n"},
  };
  for (const auto& c : cases) {
    usb_device_manager manager(make_tree(c.files));
    EXPECT_EQ(listed(manager), c.expected) << c.what;
  }
  // A root that doesn't exist must give an empty list and no exception.
  usb_device_manager nothing(env_.dir() / "missing");
  EXPECT_EQ(listed(nothing), "");
}

// The id has to match in full: "1-1" fails although "usb:1-1" is attached.
TEST_F(devices_test, items_check_the_device_and_find_no_pictures) {
  usb_device_manager manager(make_tree({{"1-1:1.0/bInterfaceClass", "06\n"}}));
  EXPECT_TRUE(manager.items("usb:1-1").empty());
  const std::pair<const char*, const char*> errors[] = {
      {"", "invalid device_id"},
      {"usb:9-9", "wia1: get_device failed to create device"},
      {"1-1", "wia1: get_device failed to create device"}};
  for (const auto& [id, message] : errors) {
    try {
      manager.items(id);
      // Reached only if the call returned normally, so a missing exception fails the test too.
      ADD_FAILURE() << "no error for " << id;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message) << id;
    }
  }
}

// The tree has no interface entries, so the numbers are found without the device being listed as a
// camera. "1-2" lacks a devnum, "1-3" has a busnum that is no number, "9-9" has no folder, and the
// last two ids lack the prefix.
TEST_F(devices_test, bus_addresses_come_from_the_devices_numbers) {
  usb_device_manager manager(make_tree({{"1-1/busnum", "1\n"},
                                        {"1-1/devnum", "12\n"},
                                        {"1-2/busnum", "2\n"},
                                        {"1-3/busnum", "x\n"},
                                        {"1-3/devnum", "4\n"}}));
  EXPECT_EQ(manager.bus_address("usb:1-1"), std::pair(1, 12));
  for (const char* id : {"usb:1-2", "usb:1-3", "usb:9-9", "1-1", "disk:/media"})
    EXPECT_EQ(manager.bus_address(id), std::nullopt) << id;
}

}  // namespace
}  // namespace acquisition
