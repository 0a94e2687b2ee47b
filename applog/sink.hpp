// Sinks: the destinations of the lines the logger makes.
//
// The core asks a sink which level it admits under each module a thread has entered (level),
// and hands it finished lines and date lines (write).  A sink is shared: the core's table and
// every open record that chose it hold it by shared_ptr.  write may be called from several
// threads at once; each sink serialises its own output.  A sink should not throw from write; if
// it does, the core drops the error (std::exception, boost::exception) and goes on.
#pragma once

#include <string>

#include "applog/logger.hpp"

namespace applog {

class sink {
 public:
  virtual ~sink() = default;

  // The level this sink admits for lines written under `m`, given the level admitted under the
  // modules below it (`inherited`, -1 for the root module).
  virtual log_level level(const module& m, log_level inherited) const = 0;
  // Takes one complete line (newline included), or with `date_line` a date line "- Tue, 05 Mar
  // 2013\n"; `new_day` marks a date line of a later day than the one recorded before.
  virtual void write(const std::string& text, bool date_line, bool new_day) = 0;
};

// A sink that admits every record at or below its threshold, whatever the modules.
class filter_sink : public sink {
 public:
  explicit filter_sink(log_level threshold) : threshold_(threshold) {}

  log_level level(const module&, log_level inherited) const override {
    return inherited > threshold_ ? inherited : threshold_;
  }
  log_level threshold() const { return threshold_; }

 private:
  const log_level threshold_;
};

}  // namespace applog
