// A sink that writes lines to a standard stream (the console sink writes to standard error).
//
// A date line is held back until the next line that reaches this sink, so the console shows a
// day's date only when something of that day is printed; a later date line replaces one still
// waiting.  Every line is flushed at once.  Thread-safe: a small lock orders the waiting date
// line and the writes.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "applog/sink.hpp"

namespace applog {

class ostream_sink : public filter_sink {
 public:
  // `stream` is not owned and must outlive the sink.
  ostream_sink(std::ostream& stream, log_level threshold);

  void write(const std::string& text, bool date_line, bool new_day) override;

 private:
  std::mutex mutex_;
  std::ostream& stream_;
  std::string pending_date_line_;
};

// Makes an ostream_sink on standard error at ERROR and registers it.  The process does this
// once before its entry runs; console_sink() returns that sink.
std::shared_ptr<ostream_sink> make_console_sink();

// The process's console sink (the entry removes it with remove_sink unless debugging); null
// once released at exit.
std::shared_ptr<ostream_sink> console_sink();

}  // namespace applog
