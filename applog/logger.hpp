// The engine's logging library.
//
// A statement opens a record at a level, streams text into it and commits it; the record
// is empty (and nothing is formatted) when no registered sink admits the level on the
// calling thread.  Use it through TD_LOG:
//
//     TD_LOG(applog::INFO) << "Library: opened " << path;
//
// All functions may be called from any thread.
#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace applog {

using log_level = int;

inline constexpr log_level NONE = -1;
inline constexpr log_level FATAL = 0;
inline constexpr log_level ERROR = 1;
inline constexpr log_level WARNING = 2;
inline constexpr log_level INFO = 3;
inline constexpr log_level DEBUG = 4;
inline constexpr log_level TRACE = 5;

// "NONE" for negative levels, "FATAL" … "TRACE" for 0 … 5, "" above.
const char* level_name(log_level level);

class module;
class sink;

// One log statement.  Converts to true while a line is being built.
class log_record {
 public:
  explicit log_record(log_level level);
  ~log_record();
  log_record(const log_record&) = delete;
  log_record& operator=(const log_record&) = delete;

  explicit operator bool() const { return entry_ != nullptr; }
  // Precondition: not empty.
  std::ostream& stream();
  // Ends the line, hands it to the chosen sinks and leaves the record empty.
  void commit();

  struct entry;

 private:
  std::unique_ptr<entry> entry_;
};

void add_sink(const std::shared_ptr<sink>& s);
void remove_sink(const std::shared_ptr<sink>& s);

// The live threads' labels, in order of their first log use, separated by blanks.
std::string active_threads_text();

}  // namespace applog

#define TD_LOG(level) \
  for (::applog::log_record td_log_record_(level); td_log_record_; td_log_record_.commit()) \
  td_log_record_.stream()
