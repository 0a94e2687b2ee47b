// The engine's logging library.
//
// A statement opens a record at a level, streams text into it and commits it; the record
// is empty (and nothing is formatted) when no registered sink admits the level on the
// calling thread.  Use it through TD_LOG:
//
//     TD_LOG(applog::INFO) << "Library: opened " << path;
//
// A line reads "- HH:MM:SS.mmm LABEL    LEVEL: message": the local time of day, the calling
// thread's label (its thread module's name, or its id in hexadecimal before it entered one,
// padded to 8 characters and never cut), the level name and, for DEBUG and TRACE, two or three
// tabs.  Each sink receives a date line before the first record opened on any thread after the
// local day changes (see sink.hpp).
//
// Every text streamed into a record is written with its control characters escaped ("\n",
// "\r", "\x1b", and "\u009b" for a C1 control in UTF-8; a tab stays), so that a path, a name
// or a message from outside never starts a line of its own nor reaches a terminal as an escape.
// A record of several lines of its own (a report, a request's head, a call's JSON text form;
// never an exception's text) writes them through `lines`, whose line breaks stay:
//
//     TD_LOG(applog::ERROR) << "invalid clock" << applog::line_break << "\tlocal: " << local;
//
// All functions may be called from any thread.  A record whose level no sink admits takes no
// lock, allocates nothing and reads only a coarse clock.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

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

class detail;
class module;
class sink;

// Text of the record's own lines: streamed into a record, its line feeds and carriage returns
// stay (its other control characters are still escaped); into any other stream, it is written
// as it is.  Only for text the engine makes: text from outside must never be passed as lines.
struct lines {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& out, const lines& own);

// One line break of the record's own.
inline constexpr lines line_break{"\n"};

// One log statement.  Converts to true while a line is being built.
class log_record {
 public:
  // Opens a record; it stays empty for a negative level, once the core is gone, or when no
  // registered sink admits `level` on the calling thread.
  explicit log_record(log_level level);
  ~log_record() {
    if (entry_ != nullptr) discard();
  }
  log_record(const log_record&) = delete;
  log_record& operator=(const log_record&) = delete;

  explicit operator bool() const { return entry_ != nullptr; }
  // Precondition: not empty (checked by TD_ASSERT).
  std::ostream& stream();
  // Ends the line, hands it to the chosen sinks and leaves the record empty.  Errors raised by
  // a sink (std::exception, boost::exception) do not reach the caller.
  // Precondition: not empty.
  void commit();

  struct entry;

 private:
  void open(log_level level);
  void discard();

  entry* entry_ = nullptr;
};

// Registers `s`; a sink already registered keeps its state.  Does nothing once the core is gone.
void add_sink(const std::shared_ptr<sink>& s);
// Unregisters `s`; records already open still deliver their line to it.
void remove_sink(const std::shared_ptr<sink>& s);

// The live threads' labels, in order of their first log use, separated by blanks ("" once the
// core is gone).
std::string active_threads_text();

// The process-wide logger core, made on first use (which also enters the thread module "MAIN"
// on the calling thread and registers the console sink); null once the process has released it
// at exit.
std::shared_ptr<detail> logger_instance();

}  // namespace applog

#define TD_LOG(level)                                                                       \
  for (::applog::log_record td_log_record_(level); td_log_record_; td_log_record_.commit()) \
  td_log_record_.stream()
