/*
 * Calls the system handlers by name through the table of bound methods, as the UI would, and tests
 * read_file_to_string directly. Fake programs take the place of the desktop opener and the
 * launcher and record their arguments, and a fixed device list replaces the attached cameras. The
 * fixture gives each test its own local UI and clears the shared device manager afterwards.
 */
#include "TDEngine/ui_library/ui_system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_library/ui_bound_methods.hpp"
#include "comm/exception.hpp"
#include "comm/test_log.hpp"
#include "platform/fake_programs.hpp"
#include "platform/paths.hpp"

namespace Logic {
namespace ui_system_test {

using ::testing::ElementsAre;
using testing::outcome_of;
using testing::parse;
using testing::text;

// Reports the devices it was built with, so the expected replies do not depend on the hardware of
// the test machine.
class fixed_devices : public acquisition::device_manager {
 public:
  explicit fixed_devices(std::vector<acquisition::device_info> list) : list_(std::move(list)) {}
  std::vector<acquisition::device_info> devices() override { return list_; }
  std::vector<acquisition::item_info> items(const std::string&) override { return {}; }

 private:
  std::vector<acquisition::device_info> list_;
};

class SystemActions : public ::testing::Test {
 protected:
  // The manager is process-wide: a fake left in place would reach the next test. Null makes the
  // next use create the system's manager.
  void TearDown() override { set_shared_device_manager(nullptr); }
  json::value call(const std::string& method, const std::string& args = "{}") {
    // Going through the table tests the registration along with the handler; args is JSON text.
    return testing::bound_methods().find(method)(*local_, parse(args)).to_value();
  }

  platform::testing::fake_programs fakes_{"ui_system"};
  std::shared_ptr<LocalUI> local_ = std::make_shared<testing::bound_local_ui>();
};

TEST_F(SystemActions, OpenPathHandsTheGivenPathToTheDesktop) {
  fakes_.install("xdg-open");
  // The name holds spaces, quotes of the shell and a command substitution; it must arrive as one
  // unchanged argument, with no shell expanding it.
  const std::string photo = (fakes_.out() / "my photo $(touch x); `id`.jpg").string();
  std::ofstream(photo) << "x";
  EXPECT_EQ(text(call("openPath", text(json::value(json::object_type{{"Path", photo}})))), "null");
  EXPECT_THAT(fakes_.arguments_of("xdg-open"), ElementsAre(photo));
  // A relative path, an absolute one that does not exist and a drive-letter path, which is not
  // absolute here, all give the same error.
  for (const char* path : {"out/photo.jpg", "/no/such/photo.jpg", "C:\\photo.jpg"}) {
    EXPECT_EQ(outcome_of([&] {
                return call("openPath", text(json::value(json::object_type{{"Path", path}})));
              }),
              "error: unable to open path")
        << path;
  }
  EXPECT_THROW(call("openPath", R"({"Path":7})"), json::bad_get);
}

TEST_F(SystemActions, LaunchStartsTheCompanionWithItsDescriptor) {
  comm::testing::log_capture log(applog::DEBUG);
  // With no launcher installed yet the answer is false, not an exception.
  EXPECT_EQ(call("launchOstelyn"), json::value(false));
  fakes_.install("javaws");
  EXPECT_EQ(call("launchOstelyn"), json::value(true));
  EXPECT_THAT(fakes_.arguments_of("javaws"),
              ElementsAre((platform::executable_path().parent_path() / "launch.jnlp").string()));
  const std::vector<std::string> lines = log.messages(applog::DEBUG);
  // Both calls count, the one that found no launcher and the one that did.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "End UI::launchOstelyn()"), 2);
}

TEST_F(SystemActions, MemoryDevicesAndUsageEvents) {
  // Each pass of the loop reads the first word of a line and skips the rest until MemTotal is
  // reached. Its KiB are divided by 1024 and the fraction dropped: 8000000 gives 7812.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(256, '\n');
  meminfo >> kib;
  EXPECT_EQ(call("getSystemInfo"),
            parse(R"({"InstalledMemoryMB":)" + std::to_string(kib / 1024) + "}"));

  set_shared_device_manager(
      std::make_shared<fixed_devices>(std::vector<acquisition::device_info>{}));
  EXPECT_EQ(text(call("getExternalDevices")), "[]");
  set_shared_device_manager(std::make_shared<fixed_devices>(
      std::vector<acquisition::device_info>{{"usb:1-1", "Camera", "Maker"}}));
  // The text lists the keys alphabetically, not in the order in which the handler sets them.
  EXPECT_EQ(text(call("getExternalDevices")),
            R"([{"Description":"Maker","Id":"usb:1-1","Name":"Camera"}])");
  set_shared_device_manager(std::make_shared<fixed_devices>(std::vector<acquisition::device_info>{
      {"usb:1-1", "A", ""}, {"usb:1-2", "B", "b"}, {"usb:2-1", "C", "c"}}));
  EXPECT_EQ(text(call("getExternalDevices")), R"([{"Description":"","Id":"usb:1-1","Name":"A"},)"
                                              R"({"Description":"b","Id":"usb:1-2","Name":"B"},)"
                                              R"({"Description":"c","Id":"usb:2-1","Name":"C"}])");

  // An id that no device has still gets an empty list, while a missing id is an error.
  EXPECT_EQ(text(call("getDeviceItems", R"({"DeviceId":"usb:9-9"})")), "[]");
  EXPECT_THROW(call("getDeviceItems"), json::bad_get);
  EXPECT_EQ(text(call("recordAdDisplayTime", R"({"x":1})")) + text(call("recordAdClicked")),
            "nullnull");
}

TEST_F(SystemActions, RemoteUiCannotCallThem) {
  auto remote = RemoteUI::create(std::make_shared<testing::recording_parent>());
  for (const char* method : {"openPath", "launchOstelyn", "getSystemInfo", "getExternalDevices",
                             "getDeviceItems", "recordAdDisplayTime", "recordAdClicked"}) {
    EXPECT_THROW(testing::bound_methods().find(method)(*remote, parse("{}")),
                 comm::method_not_found)
        << method;
  }
}

TEST_F(SystemActions, ReadFileToString) {
  const std::string empty = (fakes_.out() / "empty").string();
  const std::string full = (fakes_.out() / "full").string();
  std::ofstream(empty).flush();
  std::string bytes(10000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values, zero included, and 10000 bytes need
  // more than one 4096-byte block.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(full, std::ios::binary) << bytes;

  comm::testing::log_capture log(applog::WARNING);
  EXPECT_EQ(read_file_to_string(empty).size(), 0u);
  const stdx::binary read = read_file_to_string(full);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data()), read.size()), bytes);
  // An empty file and a failed read both return no bytes; only the warning tells them apart.
  EXPECT_TRUE(log.messages(applog::WARNING).empty());

  const std::string missing = (fakes_.out() / "missing").string();
  EXPECT_EQ(read_file_to_string(missing).size(), 0u);
  // A folder can be opened but not read, which leads to the second message below.
  EXPECT_EQ(read_file_to_string(fakes_.out().string()).size(), 0u);
  EXPECT_THAT(log.messages(applog::WARNING),
              ElementsAre("file '" + missing + "' does not exist",
                          "error reading file '" + fakes_.out().string() + "'"));
}

}  // namespace ui_system_test
}  // namespace Logic
