#include "TDEngine/application.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "TDEngine/base/app_options.hpp"
#include "applog/logger.hpp"

Application::Application(Logic::ApplicationServices services, platform::port_cell& cell,
                         std::FILE* in, std::ostream& out, std::ostream& err,
                         const Logic::stop_signals* signals)
    : Logic::ApplicationBase(std::move(services)),
      cell_(cell),
      in_(in),
      out_(out),
      err_(err),
      signals_(signals) {}

void Application::startLogging() {
  Logic::ApplicationBase::startLogging();
  if (after_logging_started_) after_logging_started_();
}

void Application::startFailed(const std::string& error) {
  // The user who started the engine reads no log: without this line it would end in silence.
  // With --debug the console log has written the line already.
  if (!app_options["debug"].as<bool>()) err_ << "TDEngine: " << error << std::endl;
}

void Application::stop() {
  if (before_stop_) before_stop_();
  Logic::ApplicationBase::stop();
}

void Application::mainLoop(std::uint16_t port) {
  TD_LOG(applog::INFO) << "mainLoop: UI processing begun in main loop";
  cell_.write(port);
  out_ << "port " << port << std::endl;

  // The UI keeps our standard input open for as long as it wants the engine; it sends nothing.
  // A stop signal ends the wait as the end of input does, and the same stop follows.  Read from
  // the descriptor, beside the signals' one: the C stream would block in its own read.
  const int input = fileno(in_);
  std::string signal;
  bool failed = false;
  for (bool ended = false; !ended;) {
    pollfd waited[2] = {{input, POLLIN, 0}, {signals_ ? signals_->descriptor() : -1, POLLIN, 0}};
    if (::poll(waited, 2, -1) < 0) {
      failed = errno != EINTR;
      ended = failed;
      continue;
    }
    if (waited[1].revents != 0) {
      signal = signals_->take();
      if (!signal.empty()) break;
    }
    if (waited[0].revents == 0) continue;
    char discarded[512];
    const ssize_t n = ::read(input, discarded, sizeof discarded);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    failed = n < 0;
    ended = true;
  }
  if (!signal.empty())
    TD_LOG(applog::INFO) << "mainLoop: " << signal << " received";
  else if (failed)
    TD_LOG(applog::ERROR) << "mainLoop: abnormal termination detected";
  else
    TD_LOG(applog::INFO) << "mainLoop: graceful termination detected";
}
