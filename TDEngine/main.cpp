// The process entry of the engine: reads the command line, refuses a second instance (it
// reports the running one's port instead), runs the application object until standard input
// closes or a stop signal comes, and ends with an exit log.
//
// Exit codes: 0 after a normal run (ended by the end of standard input or by SIGTERM, SIGINT or
// SIGHUP, which stop it the same way) or a second start; -1 after --help, a command-line error or
// a failed start-up.
#include <boost/program_options/errors.hpp>
#include <csignal>
#include <iostream>
#include <memory>

#include "TDEngine/application.hpp"
#include "TDEngine/app/command_line.hpp"
#include "TDEngine/app/engine_services.hpp"
#include "TDEngine/app/stop_signals.hpp"
#include "TDEngine/app/system_info.hpp"
#include "TDEngine/base/app_options.hpp"
#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "platform/instance_lock.hpp"
#include "platform/port_cell.hpp"
#include "platform/standard_descriptors.hpp"

namespace {

constexpr const char* k_lock_file = "TDEngine.lock";

void print_running_instance_port(const platform::port_cell& cell) {
  std::cout << "port " << cell.read() << std::endl;
}

// The machine report is written at INFO, which only the file log admits: its thread starts as
// soon as that log is open, and is waited for before the stop steps, so that a short run still
// has the report inside its log.
void create_application(platform::port_cell& cell,
                        const std::shared_ptr<sysinfo::SystemInfoThread>& system_info,
                        const Logic::stop_signals& signals) {
  auto application = std::make_shared<Application>(Logic::engine_services(), cell, stdin, std::cout,
                                                   std::cerr, &signals);
  application->set_after_logging_started([system_info] { system_info->start(); });
  application->set_before_stop([system_info] { system_info->join(); });
  Logic::install_application(std::move(application));
}

bool run_application() { return Logic::application_instance()->mainLoop(); }

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a file given a standard descriptor's number would receive
  // the port line (or be read as the UI's input).
  if (!platform::ensure_standard_descriptors()) return -1;

  // A UI that goes away must end the engine through the end of standard input, not kill it
  // with a signal in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, and after the standard descriptors (its descriptor must not be
  // taken for one): a logout, Ctrl-C or a closed terminal stops the engine as the end of its
  // input does.
  std::unique_ptr<Logic::stop_signals> signals;
  try {
    signals = std::make_unique<Logic::stop_signals>();
  } catch (const std::exception& e) {
    std::cerr << "TDEngine: " << e.what() << std::endl;
    return -1;
  }

  try {
    Logic::parse_default_options();
    if (!Logic::parse_command_line(argc, argv, std::cout)) return -1;
    Logic::scrub_remote_ui_password(argc, argv);
  } catch (const boost::program_options::error& e) {
    std::cerr << e.what() << '\n' << Logic::k_usage_line << std::endl;
    return -1;
  } catch (const std::exception& e) {
    std::cerr << "TDEngine: " << e.what() << std::endl;
    return -1;
  }

  // The console log (errors on standard error) stays only for debugging: the UI reads nothing
  // there, and a second start must stay silent.
  if (!app_options["debug"].as<bool>()) applog::remove_sink(applog::console_sink());

  std::unique_ptr<platform::instance_lock> lock;
  try {
    lock = std::make_unique<platform::instance_lock>(platform::runtime_directory(), k_lock_file);
    platform::port_cell cell(*lock);
    if (lock->already_running()) {
      print_running_instance_port(cell);
      return 0;
    }
    cell.clear();
  } catch (const std::exception& e) {
    std::cerr << "TDEngine: single instance guard: " << e.what() << std::endl;
    return -1;
  }
  platform::port_cell cell(*lock);

  std::shared_ptr<sysinfo::SystemInfoThread> system_info;
  bool ran;
  try {
    system_info = std::make_shared<sysinfo::SystemInfoThread>();
    create_application(cell, system_info, *signals);
    ran = run_application();
  } catch (const std::exception& e) {
    // Also on standard error: this may come before the file log exists.
    TD_LOG(applog::ERROR) << "TDEngine: " << e.what();
    std::cerr << "TDEngine: " << e.what() << std::endl;
    return -1;
  } catch (...) {
    TD_LOG(applog::ERROR) << "TDEngine: unexpected throw";
    std::cerr << "TDEngine: unexpected throw" << std::endl;
    return -1;
  }

  // Joined already before the stop steps; destroyed here rather than at exit, while the logger
  // is certainly alive.
  system_info->join();
  Logic::reset_application();
  if (!ran) return -1;
  TD_LOG(applog::INFO) << "active threads: " << applog::active_threads_text();
  TD_LOG(applog::INFO) << "Exit TDEngine";
  return 0;
}
