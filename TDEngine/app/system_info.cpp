/*
 * Builds the machine report from files under a root folder and from what uname and sysconf say.
 * Files are split into maps of key and value, and small converters turn single entries into JSON,
 * giving null for what is missing or does not convert, so one unreadable file costs only its own
 * fields. collect() reads cpuinfo and meminfo once and shares them between the parts.
 * SystemInfoThread does this in the background: start() launches run(), and join() or the
 * destructor waits for it.
 */
#include "TDEngine/app/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "json/stream_settings.hpp"
#include "platform/files.hpp"

namespace sysinfo {

namespace {

using fact_map = std::map<std::string, std::string>;

// Text of nothing but white space gives "". Otherwise both ends are kept inclusive: in " 12 kB\n"
// the first kept index is 1 and the last 5, so 5 characters remain.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  return platform::read_file(file);
}

// "key<sep>value" lines; the last occurrence of a key wins.
fact_map read_pairs(const std::filesystem::path& file, char separator) {
  // An unreadable file gives an empty map, which later turns into null fields.
  fact_map facts;
  const auto text = read_text(file);
  if (!text) return facts;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first separator only, so a value may contain it again: A=x=1 gives the key A
    // and the value x=1. Lines without a separator are skipped.
    const auto at = line.find(separator);
    if (at != std::string::npos) facts[trim(line.substr(0, at))] = trim(line.substr(at + 1));
  }
  return facts;
}

// /etc/os-release values may be quoted.
std::string unquote(const std::string& s) {
  // The length check keeps a lone quote character from being taken for both the opening and the
  // closing one.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

// A key with an empty value is reported like a missing key.
json::value text_or_null(const fact_map& facts, const std::string& key) {
  const auto it = facts.find(key);
  if (it == facts.end() || it->second.empty()) return json::value();
  return json::value(it->second);
}

// Takes the digits at the start and ignores the rest, so "16384 kB" gives 16384. Leading blanks
// are not skipped, which is why values are trimmed when they are stored. No digits, or a number
// too large for long long, gives nothing.
std::optional<long long> leading_integer(const std::string& text) {
  long long n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

json::value integer_or_null(const fact_map& facts, const std::string& key) {
  const auto it = facts.find(key);
  if (it == facts.end()) return json::value();
  if (auto n = leading_integer(it->second)) return json::value(*n);
  return json::value();
}

json::value real_or_null(const fact_map& facts, const std::string& key) {
  const auto it = facts.find(key);
  if (it == facts.end()) return json::value();
  // std::stod throws when there is no number or it is out of range; either becomes null here.
  try {
    std::size_t used = 0;
    const double d = std::stod(it->second, &used);
    return used > 0 ? json::value(d) : json::value();
  } catch (const std::exception&) {
    return json::value();
  }
}

// A /proc/meminfo entry ("12345 kB") in kB.
json::value kib_or_null(const fact_map& meminfo, const std::string& key) {
  return integer_or_null(meminfo, key);
}

// sysconf gives -1 when it has no answer and the fields of kernel_facts start at 0, so neither is
// reported as a count.
json::value positive_or_null(long n) {
  return n > 0 ? json::value(static_cast<long long>(n)) : json::value();
}

json::value one_line(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text || trim(*text).empty()) return json::value();
  return json::value(trim(*text));
}

// The blocks of /proc/cpuinfo, one per logical processor.
std::vector<fact_map> cpuinfo_blocks(const std::filesystem::path& file) {
  // Starts with one empty block so that back() is valid from the first line on. A blank line opens
  // a new block only after a filled one, so several in a row add nothing, and an empty block left
  // at the end is dropped.
  std::vector<fact_map> blocks(1);
  const auto text = read_text(file);
  // No blocks at all tells the callers that nothing was read, which they report as null.
  if (!text) return {};
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (trim(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    const auto at = line.find(':');
    if (at != std::string::npos)
      blocks.back()[trim(line.substr(0, at))] = trim(line.substr(at + 1));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

json::value system_info(const std::filesystem::path& root, const kernel_facts& kernel,
                        const std::vector<fact_map>& cpus, const fact_map& meminfo) {
  // The parts are joined without a leading slash, because an absolute right-hand path would
  // replace `root`.
  const std::filesystem::path dmi = root / "sys/devices/virtual/dmi/id";
  json::value o = json::value::make_object();
  o["Manufacturer"] = one_line(dmi / "sys_vendor");
  o["Model"] = one_line(dmi / "product_name");
  o["SystemFamily"] = one_line(dmi / "product_family");
  o["BoardManufacturer"] = one_line(dmi / "board_vendor");
  o["BiosVersion"] = one_line(dmi / "bios_version");
  o["SystemType"] = kernel.machine.empty() ? json::value() : json::value(kernel.machine);
  o["NumberOfLogicalProcessors"] = positive_or_null(kernel.online_processors);
  // Sockets: distinct "physical id"s; a machine that lists none has one.
  std::set<std::string> sockets;
  for (const auto& cpu : cpus)
    if (auto it = cpu.find("physical id"); it != cpu.end()) sockets.insert(it->second);
  // Four logical processors with the ids 0, 0, 1, 1 make two sockets. The minimum of one applies
  // only when cpuinfo listed processors.
  o["NumberOfProcessors"] =
      cpus.empty() ? json::value()
                   : json::value(static_cast<long long>(std::max<std::size_t>(1, sockets.size())));
  const json::value total_kib = kib_or_null(meminfo, "MemTotal");
  // meminfo counts in units of 1024 bytes, and this field is in bytes: 16384 kB becomes 16777216.
  // The memory fields of the operating system part stay in kB.
  o["TotalPhysicalMemory"] =
      total_kib.is_integer() ? json::value(total_kib.get_integer() * 1024) : json::value();
  o["PageSize"] = positive_or_null(kernel.page_size);
  bool hypervisor = false;
  // Blanks are added around the flag list so that the first and last flags match as whole words
  // too.
  for (const auto& cpu : cpus)
    if (auto it = cpu.find("flags"); it != cpu.end())
      hypervisor = hypervisor || (" " + it->second + " ").find(" hypervisor ") != std::string::npos;
  o["HypervisorPresent"] = cpus.empty() ? json::value() : json::value(hypervisor);
  return o;
}

json::value processor(const std::vector<fact_map>& cpus) {
  // `none` stands in when no processor was read and makes every field null. It is declared first
  // because `cpu` may refer to it.
  const fact_map none;
  const fact_map& cpu = cpus.empty() ? none : cpus.back();
  json::value o = json::value::make_object();
  o["Name"] = text_or_null(cpu, "model name");
  o["Manufacturer"] = text_or_null(cpu, "vendor_id");
  o["Family"] = integer_or_null(cpu, "cpu family");
  o["Model"] = integer_or_null(cpu, "model");
  o["Stepping"] = integer_or_null(cpu, "stepping");
  o["Microcode"] = text_or_null(cpu, "microcode");
  o["CurrentClockSpeed"] = real_or_null(cpu, "cpu MHz");
  o["CacheSize"] = text_or_null(cpu, "cache size");
  o["NumberOfCores"] = integer_or_null(cpu, "cpu cores");
  o["NumberOfLogicalProcessors"] = integer_or_null(cpu, "siblings");
  o["AddressSizes"] = text_or_null(cpu, "address sizes");
  o["Implementer"] = text_or_null(cpu, "CPU implementer");  // the ARM kernels' fields
  o["Architecture"] = text_or_null(cpu, "CPU architecture");
  return o;
}

json::value operating_system(const std::filesystem::path& root, const kernel_facts& kernel,
                             const fact_map& meminfo) {
  // The second path is tried when the first file is missing or holds no pairs.
  fact_map release = read_pairs(root / "etc/os-release", '=');
  if (release.empty()) release = read_pairs(root / "usr/lib/os-release", '=');
  // Quotes are removed after splitting: "12" in quotes becomes 12, and an empty quoted value ends
  // up as null.
  for (auto& [key, value] : release) value = unquote(value);
  json::value o = json::value::make_object();
  o["Caption"] = text_or_null(release, "PRETTY_NAME");
  o["Distribution"] = text_or_null(release, "ID");
  o["Version"] = text_or_null(release, "VERSION_ID");
  const auto text = [](const std::string& s) { return s.empty() ? json::value() : json::value(s); };
  o["KernelName"] = text(kernel.sysname);
  o["KernelRelease"] = text(kernel.release);
  o["KernelVersion"] = text(kernel.version);
  o["OSArchitecture"] = text(kernel.machine);
  o["TotalVisibleMemorySize"] = kib_or_null(meminfo, "MemTotal");
  o["FreePhysicalMemory"] = kib_or_null(meminfo, "MemAvailable");
  o["TotalSwapSpaceSize"] = kib_or_null(meminfo, "SwapTotal");
  o["FreeSwapSpace"] = kib_or_null(meminfo, "SwapFree");
  const auto uptime = read_text(root / "proc/uptime");
  fact_map up;
  // The file holds two numbers and the first is the uptime: "350.25 1200.50" gives 350.25. It goes
  // through a map so that real_or_null() can convert it.
  if (uptime) up["uptime"] = trim(uptime->substr(0, uptime->find(' ')));
  o["UptimeSeconds"] = real_or_null(up, "uptime");
  return o;
}

}  // namespace

kernel_facts this_kernel() {
  kernel_facts k;
  struct utsname u {};
  // If uname fails the strings stay empty and are reported as null.
  if (::uname(&u) == 0) {  // u.nodename (the host name) stays out of the report
    k.sysname = u.sysname;
    k.release = u.release;
    k.version = u.version;
    k.machine = u.machine;
  }
  k.online_processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  k.page_size = ::sysconf(_SC_PAGESIZE);
  return k;
}

json::value collect(const std::filesystem::path& root, const kernel_facts& kernel) {
  const std::vector<fact_map> cpus = cpuinfo_blocks(root / "proc/cpuinfo");
  const fact_map meminfo = read_pairs(root / "proc/meminfo", ':');
  json::value report = json::value::make_object();
  report["SystemInfo"] = system_info(root, kernel, cpus, meminfo);
  report["Processors"] = processor(cpus);
  report["OperatingSystem"] = operating_system(root, kernel, meminfo);
  return report;
}

SystemInfoThread::~SystemInfoThread() {
  // The thread uses this object, so it ends before the object does.
  if (thread_.joinable()) thread_.join();
}

void SystemInfoThread::start() {
  // Assigning to a std::thread that is still joinable would end the process.
  TD_ASSERT(!thread_.joinable());
  thread_ = std::thread([this] { run(); });
}

void SystemInfoThread::join() {
  // The check makes a second call do nothing, and after a join start() may be called again.
  if (thread_.joinable()) thread_.join();
}

void SystemInfoThread::run() {
  const applog::scoped_module thread_name(applog::module("SYSINFO", applog::module::thread_module),
                                          applog::INFO);
  // An exception that left the thread's function would end the whole process, so it is caught and
  // logged here. The commit is reached only once the report is complete.
  try {
    applog::log_record record(applog::INFO);
    // Nothing is read when no sink would take the report.
    if (record) {
      record.stream() << json::indent_unit("\t") << collect(root_, this_kernel());
      record.commit();
    }
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "SystemInfo: " << e.what();
  }
}

}  // namespace sysinfo
