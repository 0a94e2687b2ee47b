// The one-time report of the machine the engine runs on, written into the log at start-up so
// that log files sent with a support request show the machine they came from.
//
// The report is one json::value object with three members, each an object of facts:
//   "SystemInfo"      the machine: maker, model, processor and memory totals;
//   "Processors"      the processor (the last one listed in cpuinfo, as all look alike);
//   "OperatingSystem" distribution, kernel, memory and swap use, uptime.
// Facts that cannot be read are null.  User names, host names and serial numbers are never
// read: the logs leave the machine.
//
// collect() reads files under a root folder (normally "/"), so tests can point it at a fake
// /proc, /sys and /etc.  It touches no shared state and may run on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "json/value.hpp"

namespace sysinfo {

// What the kernel says about itself and the machine, outside the root folder.
struct kernel_facts {
  std::string sysname;  // "Linux"
  std::string release;
  std::string version;
  std::string machine;  // "x86_64"
  long online_processors = 0;
  long page_size = 0;
};

kernel_facts this_kernel();

json::value collect(const std::filesystem::path& root, const kernel_facts& kernel);

// Writes the report once, at INFO, on a thread of its own.  Made and joined on the main thread;
// the thread's errors are logged at ERROR and go no further.
class SystemInfoThread {
 public:
  explicit SystemInfoThread(std::filesystem::path root = "/") : root_(std::move(root)) {}
  ~SystemInfoThread();  // joins

  SystemInfoThread(const SystemInfoThread&) = delete;
  SystemInfoThread& operator=(const SystemInfoThread&) = delete;

  // Precondition: not started before (or joined since).
  void start();
  // Waits for the report to be written; does nothing when not started.
  void join();

 private:
  void run();

  const std::filesystem::path root_;
  std::thread thread_;
};

}  // namespace sysinfo
