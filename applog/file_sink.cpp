#include "applog/file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
  std::lock_guard<std::mutex> lock(mutex_);
  // A sink that cannot open its first file would make its owner run without a log.
  if (const std::error_code error = open_file())
    throw std::system_error(error, "cannot open log file " + (directory_ / current_file_).string());
  remove_old_files();
}

file_sink::~file_sink() {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << end_of_file_line;
  out_.close();
}

void file_sink::write(const std::string& text, bool /*date_line*/, bool new_day) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (new_day) {
    out_ << end_of_file_line;
    out_.close();
    if (const std::error_code error = open_file())
      report_failure("cannot open log file " + (directory_ / current_file_).string(), error);
    remove_old_files();
  }
  out_ << text;
  out_.flush();
}

std::error_code file_sink::open_file() {
  const std::string name = log_file_name(prefix_, clock_->now());
  if (!current_file_.empty()) earlier_files_.insert(current_file_);
  // A name this sink already wrote (the clock stood still or went back) is continued, not
  // emptied: those lines must not be lost.
  const bool ours = name == current_file_ || earlier_files_.count(name) != 0;
  current_file_ = name;
  earlier_files_.erase(name);
  out_.clear();
  out_.open(directory_ / name,
            ours ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
  if (out_.is_open()) return {};
  const std::error_code error(errno, std::generic_category());
  out_.setstate(std::ios::failbit);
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
  std::lock_guard<std::mutex> lock(mutex_);
  return current_file_;
}

std::set<std::string> file_sink::earlier_files() const {
  std::lock_guard<std::mutex> lock(mutex_);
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
