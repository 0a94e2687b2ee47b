// The engine's application object: the service sequence of Logic::ApplicationBase plus the
// main loop that hands the UI its port and waits for the UI to close standard input.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "TDEngine/app/application_base.hpp"
#include "TDEngine/app/stop_signals.hpp"
#include "platform/port_cell.hpp"

class Application : public Logic::ApplicationBase {
 public:
  // `cell` receives the port for a second start to find; "port N" goes to `out`; the engine runs
  // until `in` ends or one of `signals` arrives (none when null).  A start step that fails is
  // told on `err`, unless the console log (which writes there too) is on.  Precondition: all of
  // them outlive the object.
  Application(Logic::ApplicationServices services, platform::port_cell& cell, std::FILE* in,
              std::ostream& out, std::ostream& err, const Logic::stop_signals* signals);

  // Runs once the log file is open, so that what it writes at INFO reaches the file.
  void set_after_logging_started(std::function<void()> action) {
    after_logging_started_ = std::move(action);
  }
  // Runs before the stop steps, while the log is certainly open and not yet told of the stop.
  void set_before_stop(std::function<void()> action) { before_stop_ = std::move(action); }

  using Logic::ApplicationBase::mainLoop;

 protected:
  void startLogging() override;
  void startFailed(const std::string& error) override;
  void mainLoop(std::uint16_t port) override;
  void stop() override;

 private:
  platform::port_cell& cell_;
  std::FILE* in_;
  std::ostream& out_;
  std::ostream& err_;
  const Logic::stop_signals* signals_;
  std::function<void()> after_logging_started_;
  std::function<void()> before_stop_;
};
