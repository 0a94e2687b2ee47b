// Placeholder implementation so that other libraries can link while the core is written.
#include "applog/logger.hpp"

#include <iostream>
#include <sstream>

#include "applog/assert.hpp"

namespace applog {

struct log_record::entry {
  std::ostringstream text;
};

const char* level_name(log_level level) {
  static const char* const names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  if (level < 0) return "NONE";
  return level <= TRACE ? names[level] : "";
}

log_record::log_record(log_level level) {
  if (level >= 0 && level <= ERROR) entry_ = std::make_unique<entry>();
}
log_record::~log_record() = default;
std::ostream& log_record::stream() { return entry_->text; }
void log_record::commit() {
  std::cerr << entry_->text.str() << '\n';
  entry_.reset();
}
void add_sink(const std::shared_ptr<sink>&) {}
void remove_sink(const std::shared_ptr<sink>&) {}
std::string active_threads_text() { return {}; }

void assertion_failed(const char* expression, const char* file, const char* function, long line) {
  std::string text = std::string("ASSERT FAILED [") + file + ":" + std::to_string(line) + " " +
                     function + "] " + expression;
  TD_LOG(ERROR) << text;
  throw assertion_failure(text);
}

}  // namespace applog
