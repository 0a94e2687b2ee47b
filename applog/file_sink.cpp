#include "applog/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

#include "applog/assert.hpp"
#include "applog/clock.hpp"
#include "applog/logger.hpp"

namespace applog {
namespace {

namespace fs = std::filesystem;

constexpr const char* log_extension = ".log";
constexpr const char* end_of_file_line = "--\n";

bool is_log_file_name(const std::string& name, const std::string& prefix) {
  return name.size() > 3 && name.starts_with(prefix) && name.ends_with(log_extension);
}

// Names of the regular files (not links, not folders) of `directory` that look like log files
// of `prefix`; `error` is set when the folder cannot be read.
std::set<std::string> list_log_files(const fs::path& directory, const std::string& prefix,
                                     std::error_code& error) {
  std::set<std::string> names;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (is_log_file_name(name, prefix)) names.insert(std::move(name));
  }
  return names;
}

std::shared_ptr<const clock> machine_clock() {
  return std::shared_ptr<const clock>(&system_clock(), [](const clock*) {});
}

}  // namespace

std::string log_file_name(const std::string& prefix, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_seconds second = floor<seconds>(t);
  const sys_days day = floor<days>(second);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(second - day);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return prefix + stamp + log_extension;
}

file_sink::file_sink(fs::path directory, std::string prefix, std::size_t max_files,
                     log_level threshold, std::shared_ptr<const clock> utc_clock)
    : filter_sink(threshold),
      directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      max_files_(max_files),
      clock_(utc_clock ? std::move(utc_clock) : machine_clock()) {
  TD_ASSERT(max_files_ >= 1);
  std::unique_lock lock(mutex_);
  // A sink that cannot open its first file would make its owner run without a log.
  if (const std::error_code error = open_file(true))
    throw std::system_error(error, "cannot open log file " + (directory_ / current_file_).string());
  remove_old_files();
}

file_sink::~file_sink() {
  append(end_of_file_line);
  if (fd_ >= 0) ::close(fd_);
}

void file_sink::write(const std::string& text, bool /*date_line*/, bool new_day) {
  if (!new_day) {
    std::shared_lock lock(mutex_);
    const std::uintmax_t before = bytes_.fetch_add(text.size(), std::memory_order_relaxed);
    if (before == 0 || before + text.size() <= max_file_bytes_) {
      append(text);
      return;
    }
    bytes_.fetch_sub(text.size(), std::memory_order_relaxed);
  }
  // A rotation: every line of the writers before it is in the old file, and the size is exact.
  std::unique_lock lock(mutex_);
  const std::uintmax_t bytes = bytes_.load(std::memory_order_relaxed);
  if (new_day)
    rotate(true);
  else if (bytes > 0 && bytes + text.size() > max_file_bytes_)
    rotate(false);
  append(text);
  bytes_.fetch_add(text.size(), std::memory_order_relaxed);
}

void file_sink::append(const std::string& text) const {
  if (fd_ < 0) return;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // With O_APPEND, Linux appends what pwrite writes whatever the offset, and unlike write it
    // does not take the lock of the shared file position: threads appending at once then wait
    // for nothing but the file's own brief lock in the kernel.
    const ssize_t n = ::pwrite(fd_, data, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the line, as a failed stream did
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void file_sink::set_max_file_bytes(std::uintmax_t bytes) {
  std::unique_lock lock(mutex_);
  max_file_bytes_ = bytes;
}

void file_sink::rotate(bool continue_own) {
  append(end_of_file_line);
  if (const std::error_code error = open_file(continue_own))
    report_failure("cannot open log file " + (directory_ / current_file_).string(), error);
  remove_old_files();
}

std::error_code file_sink::open_file(bool continue_own) {
  const std::string stamped = log_file_name(prefix_, clock_->now());
  if (!current_file_.empty()) earlier_files_.insert(current_file_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code error = std::make_error_code(std::errc::file_exists);
  for (int n = 0; n < 100; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%02d", n);
    const std::string name = n == 0
                                 ? stamped
                                 : stamped.substr(0, stamped.size() - std::strlen(log_extension)) +
                                       suffix + log_extension;
    const fs::path path = directory_ / name;
    current_file_ = name;
    // A name this sink already wrote (the clock stood still or went back) is continued at a
    // day change while it has room; any other file that exists is left alone.
    if (earlier_files_.count(name) != 0) {
      if (!continue_own) continue;
      std::error_code size_error;
      const std::uintmax_t size = fs::file_size(path, size_error);
      if (size_error || size >= max_file_bytes_) continue;
      fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd_ < 0) {
        error = std::error_code(errno, std::generic_category());
        break;
      }
      earlier_files_.erase(name);
      bytes_.store(size, std::memory_order_relaxed);
      return {};
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      if (errno == EEXIST) continue;
      error = std::error_code(errno, std::generic_category());
      break;
    }
    bytes_.store(0, std::memory_order_relaxed);
    return {};
  }
  return error;
}

void file_sink::remove_old_files() {
  std::error_code error;
  const std::set<std::string> names = list_log_files(directory_, prefix_, error);
  if (error) {
    report_failure("cannot list log files in " + directory_.string(), error);
    return;
  }
  if (names.size() <= max_files_) return;
  // Names of one prefix sort in time order: everything before the newest max_files goes.
  std::size_t excess = names.size() - max_files_;
  for (auto it = names.begin(); excess > 0; ++it, --excess) {
    if (*it == current_file_) continue;  // never delete the file being written
    fs::remove(directory_ / *it, error);
    if (error) report_failure("cannot delete old log file " + (directory_ / *it).string(), error);
  }
}

void file_sink::report_failure(const std::string& what, const std::error_code& error) {
  if (failure_reported_) return;
  failure_reported_ = true;
  std::cerr << "applog: " << what << ": " << error.message() << std::endl;
}

std::set<std::string> file_sink::log_files(const std::string& prefix) const {
  std::error_code error;
  return list_log_files(directory_, prefix, error);
}

std::string file_sink::current_file() const {
  std::shared_lock lock(mutex_);
  return current_file_;
}

std::set<std::string> file_sink::earlier_files() const {
  std::shared_lock lock(mutex_);
  return earlier_files_;
}

std::shared_ptr<file_sink> make_file_sink(fs::path directory, std::string prefix,
                                          std::size_t max_files, log_level threshold,
                                          std::shared_ptr<const clock> utc_clock) {
  auto s = std::make_shared<file_sink>(std::move(directory), std::move(prefix), max_files,
                                       threshold, std::move(utc_clock));
  add_sink(s);
  return s;
}

}  // namespace applog
