#include "applog/ostream_sink.hpp"

#include <iostream>

namespace applog {

ostream_sink::ostream_sink(std::ostream& stream, log_level threshold)
    : filter_sink(threshold), stream_(stream) {}

void ostream_sink::write(const std::string& text, bool date_line, bool /*new_day*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (date_line) {
    pending_date_line_ = text;
    return;
  }
  if (!pending_date_line_.empty()) {
    stream_ << pending_date_line_ << std::flush;
    pending_date_line_.clear();
  }
  stream_ << text << std::flush;
}

std::shared_ptr<ostream_sink> make_console_sink() {
  // This may run during static initialisation of a file that logs before ours was set up.
  static const std::ios_base::Init iostreams_ready;
  auto console = std::make_shared<ostream_sink>(std::cerr, ERROR);
  add_sink(console);
  return console;
}

}  // namespace applog
