/*
 * Checks sysinfo::collect against a made-up machine: a temporary directory laid out like /proc,
 * /etc and /sys, plus kernel facts passed in as a struct, so that the expected values do not
 * depend on the host. The fixture makes a fresh root for each test and removes it afterwards; a
 * test writes its source files first, then collects, then reads the JSON report. One test covers
 * well-formed sources and which value wins where they offer several, the other malformed or absent
 * ones, which must come out as null.
 */
#include "TDEngine/app/system_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/stream_settings.hpp"

namespace {

namespace fs = std::filesystem;

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char templ[] = "/tmp/system_info_test.XXXXXX";
    root_ = ::mkdtemp(templ);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    // An ofstream creates no directories, so the parents come first. The temporary stream closes
    // at the end of its statement, so the text is in the file before collect reads it.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  fs::path root_;
  const sysinfo::kernel_facts kernel_{"Linux", "6.1.0-18-amd64", "#1 SMP Debian", "x86_64", 8,
                                      4096};
};

TEST_F(SystemInfoTest, ReportHasThreeObjectsFilledFromTheFakeMachine) {
  write("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineFake\ncpu family\t: 6\nmodel\t\t: 94\n"
        "model name\t: Fake CPU @ 3.00GHz\nstepping\t: 3\ncpu MHz\t\t: 3000.125\n"
        "cache size\t: 8192 KB\nphysical id\t: 0\nsiblings\t: 4\ncpu cores\t: 4\n"
        "flags\t\t: fpu sse2 hypervisor\naddress sizes\t: 39 bits physical\n\n"
        "processor\t: 1\nvendor_id\t: GenuineFake\ncpu family\t: 6\nmodel\t\t: 95\n"
        "model name\t: Second Fake CPU\nphysical id\t: 1\nsiblings\t: 4\ncpu cores\t: 2\n\n");
  write("proc/meminfo",
        "MemTotal:        4194304 kB\nMemFree:  100 kB\nMemAvailable:    2097152 kB\n"
        "SwapTotal:       1048576 kB\nSwapFree:        1048000 kB\n");
  write("proc/uptime", "12345.67 54321.00\n");
  write("etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
  write("sys/devices/virtual/dmi/id/sys_vendor", "Fake Maker\n");
  write("sys/devices/virtual/dmi/id/product_name", "Fake Box 9000\n");
  write("sys/devices/virtual/dmi/id/product_serial", "SERIAL-12345\n");
  write("sys/devices/virtual/dmi/id/product_uuid", "uuid-abcdef\n");

  const json::value report = sysinfo::collect(root_, kernel_);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.get_object().size(), 3u);

  const json::value& sys = report["SystemInfo"];
  EXPECT_EQ(sys["Manufacturer"].get_string(), "Fake Maker");
  EXPECT_EQ(sys["Model"].get_string(), "Fake Box 9000");
  EXPECT_EQ(sys["SystemType"].get_string(), "x86_64");
  // Taken from the kernel facts (8), though the fake cpuinfo lists only two processors.
  EXPECT_EQ(sys["NumberOfLogicalProcessors"].get_integer(), 8);
  EXPECT_EQ(sys["NumberOfProcessors"].get_integer(), 2);  // two sockets
  // In bytes: 4194304 kB times 1024 is 4294967296, one more than 32 unsigned bits can hold.
  EXPECT_EQ(sys["TotalPhysicalMemory"].get_integer(), 4294967296LL);
  EXPECT_EQ(sys["PageSize"].get_integer(), 4096);
  EXPECT_TRUE(sys["HypervisorPresent"].get_boolean());
  EXPECT_TRUE(sys["BiosVersion"].is_null());  // not in the fake /sys

  // With several processors the last one listed is reported.
  const json::value& cpu = report["Processors"];
  EXPECT_EQ(cpu["Name"].get_string(), "Second Fake CPU");
  EXPECT_EQ(cpu["Model"].get_integer(), 95);
  EXPECT_EQ(cpu["NumberOfCores"].get_integer(), 2);
  // Only the first block has a "cpu MHz" line; its 3000.125 must not be carried over to the second
  // processor.
  EXPECT_TRUE(cpu["CurrentClockSpeed"].is_null());

  const json::value& os = report["OperatingSystem"];
  EXPECT_EQ(os["Caption"].get_string(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os["Version"].get_string(), "12");
  EXPECT_EQ(os["KernelRelease"].get_string(), "6.1.0-18-amd64");
  EXPECT_EQ(os["TotalVisibleMemorySize"].get_integer(), 4194304);
  // MemAvailable is expected here, not MemFree (100); both memory figures of this part stay in kB.
  EXPECT_EQ(os["FreePhysicalMemory"].get_integer(), 2097152);
  EXPECT_DOUBLE_EQ(os["UptimeSeconds"].get_real(), 12345.67);

  // Nothing that names the machine or its owner reaches the log.
  std::ostringstream text;
  text << json::indent_unit("\t") << report;
  for (const char* secret : {"SERIAL-12345", "uuid-abcdef"})
    EXPECT_EQ(text.str().find(secret), std::string::npos) << secret;
}

TEST_F(SystemInfoTest, MissingOrOddSourcesGiveNullsNotErrors) {
  write("proc/cpuinfo", "processor : 0\nmodel : not-a-number\ncpu MHz : fast\n");
  write("proc/meminfo", "MemTotal: lots\n");
  // Default kernel facts must also show up as nulls below, not as 0 or empty text.
  const json::value report = sysinfo::collect(root_, sysinfo::kernel_facts{});
  for (const char* part : {"SystemInfo", "Processors", "OperatingSystem"})
    ASSERT_TRUE(report[part].is_object()) << part;
  EXPECT_TRUE(report["Processors"]["Model"].is_null());
  EXPECT_TRUE(report["Processors"]["CurrentClockSpeed"].is_null());
  EXPECT_TRUE(report["SystemInfo"]["TotalPhysicalMemory"].is_null());
  EXPECT_TRUE(report["SystemInfo"]["NumberOfLogicalProcessors"].is_null());
  EXPECT_EQ(report["SystemInfo"]["NumberOfProcessors"].get_integer(), 1);  // no "physical id"
  EXPECT_TRUE(report["OperatingSystem"]["Caption"].is_null());
  EXPECT_TRUE(report["OperatingSystem"]["KernelName"].is_null());
}

}  // namespace
