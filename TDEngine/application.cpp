#include "TDEngine/application.hpp"

#include "applog/logger.hpp"

Application::Application(Logic::ApplicationServices services, platform::port_cell& cell,
                         std::FILE* in, std::ostream& out)
    : Logic::ApplicationBase(std::move(services)), cell_(cell), in_(in), out_(out) {}

void Application::startLogging() {
  Logic::ApplicationBase::startLogging();
  if (after_logging_started_) after_logging_started_();
}

void Application::mainLoop(std::uint16_t port) {
  TD_LOG(applog::INFO) << "mainLoop: UI processing begun in main loop";
  cell_.write(port);
  out_ << "port " << port << std::endl;

  // The UI keeps our standard input open for as long as it wants the engine; it sends nothing.
  // Read through the C stream, whose error flag tells a failed read from the end of input.
  while (std::getc(in_) != EOF) {
  }
  if (std::ferror(in_))
    TD_LOG(applog::ERROR) << "mainLoop: abnormal termination detected";
  else
    TD_LOG(applog::INFO) << "mainLoop: graceful termination detected";
}
