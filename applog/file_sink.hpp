// A sink that writes rotating log files into one folder.
//
// Files are named prefix + UTC YYYYMMDDTHHMMSS of opening + ".log" (tdq20130305T144812.log), so
// names with one prefix sort in time order.  A file that exists already is never emptied: when
// the name is taken (an earlier run in the same second) the next free of "_01" ... "_99" before
// ".log" is taken, which still sorts in time order.  Files are created readable by the user
// alone (0600): a log tells much about its user.  Every line is flushed at once.  At each day
// change the core reports (a date line with new_day) the sink writes "--", starts a new file with
// the date line as its first line and deletes the oldest files of its prefix so that max_files
// remain, counting the new one and the files of earlier runs.  A file that would pass
// max_file_bytes is rotated the same way before the line that would pass it (a busy engine
// writes tens of megabytes a minute).  On destruction it writes "--".
//
// The sink never throws into the code that logs: a file that cannot be opened at a rotation
// drops lines until a later rotation opens one, and a failure to open, list or delete files is
// reported once on standard error, after which logging goes on.  Only the first file is
// different: a sink that cannot open it is not made.
//
// Thread-safe.  Lines of threads logging at once are appended side by side, each with one write
// of its own to a file opened for appending (the kernel keeps each whole and in the order of the
// calls), so a thread never waits for another one's line; only a rotation, and the pruning that
// follows it, holds the writers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "applog/sink.hpp"

namespace applog {

class clock;

class file_sink : public filter_sink {
 public:
  // Opens the first file and prunes old ones.  `directory` must exist.  `utc_clock` names the
  // files (nullptr: the machine's clock).  Throws std::system_error when the first file cannot
  // be opened.
  // Precondition: max_files >= 1 (checked by TD_ASSERT).
  file_sink(std::filesystem::path directory, std::string prefix, std::size_t max_files,
            log_level threshold, std::shared_ptr<const clock> utc_clock = nullptr);
  ~file_sink() override;
  file_sink(const file_sink&) = delete;
  file_sink& operator=(const file_sink&) = delete;

  void write(const std::string& text, bool date_line, bool new_day) override;

  static constexpr std::uintmax_t default_max_file_bytes = 64u << 20;
  // The size past which a file is rotated (at least one line goes into every file).
  void set_max_file_bytes(std::uintmax_t bytes);

  // Names of the regular files in the folder that begin with `prefix` and end with ".log".
  std::set<std::string> log_files(const std::string& prefix) const;

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& prefix() const { return prefix_; }
  // The name (without folder) of the file being written.
  std::string current_file() const;
  // The names of the files this sink wrote before the current one.
  std::set<std::string> earlier_files() const;

 private:
  // The error when the file could not be opened; lines are then dropped until a later open
  // succeeds.
  // `continue_own`: a name this sink wrote before may be continued (not after a size rotation).
  std::error_code open_file(bool continue_own);
  void rotate(bool continue_own);
  void remove_old_files();
  void report_failure(const std::string& what, const std::error_code& error);

  const std::filesystem::path directory_;
  const std::string prefix_;
  const std::size_t max_files_;
  const std::shared_ptr<const clock> clock_;

  // Appends `text` to the current file, unless none is open; requires mutex_ held.
  void append(const std::string& text) const;

  // Shared by the writers of lines, exclusive for a rotation and for the names.
  mutable std::shared_mutex mutex_;
  std::string current_file_;
  std::set<std::string> earlier_files_;
  int fd_ = -1;  // the current file, opened for appending; -1 while none could be opened
  // In the current file, with the lines being written; a writer whose line would pass the
  // largest size takes its bytes back before it rotates.
  std::atomic<std::uintmax_t> bytes_{0};
  std::uintmax_t max_file_bytes_ = default_max_file_bytes;
  bool failure_reported_ = false;
};

// Makes a file_sink and registers it.
std::shared_ptr<file_sink> make_file_sink(std::filesystem::path directory, std::string prefix,
                                          std::size_t max_files, log_level threshold,
                                          std::shared_ptr<const clock> utc_clock = nullptr);

// prefix + YYYYMMDDTHHMMSS (UTC, to the second) + ".log".
std::string log_file_name(const std::string& prefix, std::chrono::system_clock::time_point t);

}  // namespace applog
