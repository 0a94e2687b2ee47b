/*
 * Builds a temporary home folder holding a libgphoto2 settings file, a card folder and an
 * imitation sysfs tree, then checks what gphoto_device_manager reports from them. SetUpTestSuite
 * writes it all before the first fixture object exists; each test then gets a new manager_ that
 * reads the sys folder below env_. The tests share these files and do not change them.
 */
#include "camera/gphoto_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/test_environment.hpp"

namespace acquisition {
namespace {

namespace fs = std::filesystem;

// libgphoto2 reads its settings once per process: one home, one chosen camera, for the suite.
// The camera is its "Directory Browse" driver on a folder of JPEG files, the way the gphoto2
// tools keep a chosen camera.
class gphoto_devices_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new platform::testing::temp_environment("gphoto_devices_test");
    // HOME must be in place before libgphoto2 first reads its settings, as later changes would go
    // unnoticed in this process.
    env_->set("HOME", env_->dir().string());
    const fs::path card = env_->dir() / "card";
    // c.JPG is written before b.jpg, so the sorted listing expected below cannot come from
    // creation order.
    for (const char* file :
         {"a.jpg", "notes.txt", "DCIM/100CAM/c.JPG", "DCIM/100CAM/b.jpg", "other/d.jpg"}) {
      // All files get the same four bytes, notes.txt too, so the content cannot tell a picture
      // from the text file.
      fs::create_directories((card / file).parent_path());
      std::ofstream(card / file) << "\xff\xd8\xff\xd9";
    }
    // A folder without files must add nothing to the picture listing.
    fs::create_directories(card / "DCIM" / "empty");
    fs::create_directories(env_->dir() / ".gphoto");
    // The port written here is the same string that card_id() returns: the chosen camera's id is
    // its port.
    std::ofstream(env_->dir() / ".gphoto" / "settings")
        << "gphoto2=model=Directory Browse\ngphoto2=port=disk:" << card.string() << "\n";
    // A USB camera of class 06 that no driver of libgphoto2 claims (bus 99 has no device).
    const fs::path usb = env_->dir() / "sys" / "bus" / "usb" / "devices";
    // The first element spells out std::pair and so fixes the type that the bare braces after it
    // convert to.
    for (const auto& [file, text] : {std::pair{"9-1/product", "Cam"},
                                     {"9-1/busnum", "99"},
                                     {"9-1/devnum", "7"},
                                     {"9-1:1.0/bInterfaceClass", "06"}}) {
      fs::create_directories((usb / file).parent_path());
      std::ofstream(usb / file) << text << "\n";
    }
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  static std::string card_id() { return "disk:" + (env_->dir() / "card").string(); }

  static platform::testing::temp_environment* env_;
  // The initializer reads env_, so a fixture object can be built only between SetUpTestSuite and
  // TearDownTestSuite.
  gphoto_device_manager manager_{env_->dir() / "sys"};
};

platform::testing::temp_environment* gphoto_devices_test::env_ = nullptr;

TEST_F(gphoto_devices_test, the_usb_listing_and_the_chosen_camera_are_listed) {
  const std::vector<device_info> devices = manager_.devices();
  const auto find = [&](const std::string& id) {
    return std::find_if(devices.begin(), devices.end(),
                        [&](const device_info& d) { return d.id == id; });
  };
  // ASSERT rather than EXPECT: the next line dereferences the iterator, which must not be end().
  ASSERT_NE(find("usb:9-1"), devices.end());
  EXPECT_EQ(find("usb:9-1")->name, "Cam");
  ASSERT_NE(find(card_id()), devices.end());
  EXPECT_EQ(find(card_id())->name, "Directory Browse");
  // "disk:" ids sort before "usb:" ids, so this also checks that both kinds of device end up in
  // one ordered list.
  EXPECT_TRUE(
      std::is_sorted(devices.begin(), devices.end(),
                     [](const device_info& a, const device_info& b) { return a.id < b.id; }));
}

TEST_F(gphoto_devices_test, the_pictures_of_a_camera_come_depth_first) {
  std::string listed;
  for (const item_info& item : manager_.items(card_id()))
    listed += item.full_name + "|" + item.name + "|" + std::to_string(item.thumb_width) + "x" +
              std::to_string(item.thumb_height) + "\n";
  // The folder camera gives no thumbnail sizes; a text file is no picture.
  EXPECT_EQ(listed,
            "/a.jpg|a.jpg|0x0\n"
            "/DCIM/100CAM/b.jpg|b.jpg|0x0\n"
            "/DCIM/100CAM/c.JPG|c.JPG|0x0\n"
            "/other/d.jpg|d.jpg|0x0\n");
}

TEST_F(gphoto_devices_test, unknown_devices_fail_and_an_undriven_usb_camera_has_no_items) {
  const struct {
    std::string id;
    const char* error;
  } cases[] = {
      {"", "invalid device_id"},
      {"disk:" + (env_->dir() / "elsewhere").string(), "wia1: get_device failed to create device"},
      {"usb:9-9", "wia1: get_device failed to create device"}};
  for (const auto& c : cases) {
    try {
      manager_.items(c.id);
      // Reached when items() returns normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.id;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.id;
    }
  }
  // A camera that is listed but has no driver gives an empty list, unlike the unlisted "usb:9-9"
  // above, which throws.
  EXPECT_TRUE(manager_.items("usb:9-1").empty());
}

}  // namespace
}  // namespace acquisition
