#include "TDEngine/application.hpp"

#include "TDEngine/logic/app_options.hpp"
#include "applog/logger.hpp"

Application::Application(Logic::ApplicationServices services, platform::port_cell& cell,
                         std::FILE* in, std::ostream& out, std::ostream& err)
    : Logic::ApplicationBase(std::move(services)), cell_(cell), in_(in), out_(out), err_(err) {}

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
  // Read through the C stream, whose error flag tells a failed read from the end of input.
  while (std::getc(in_) != EOF) {
  }
  if (std::ferror(in_))
    TD_LOG(applog::ERROR) << "mainLoop: abnormal termination detected";
  else
    TD_LOG(applog::INFO) << "mainLoop: graceful termination detected";
}
