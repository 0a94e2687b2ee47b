// The process entry of the engine: reads the command line, refuses a second instance (it
// reports the running one's port instead), runs the application object until standard input
// closes, and ends with an exit log.
//
// Exit codes: 0 after a normal run or a second start; -1 after --help, a command-line error or a
// failed start-up.
#include <boost/program_options/errors.hpp>
#include <csignal>
#include <iostream>
#include <memory>

#include "TDEngine/application.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/app/command_line.hpp"
#include "TDEngine/library/engine_table_operations.hpp"
#include "TDEngine/faces/face_detection_service.hpp"
#include "TDEngine/faces/face_recognition_service.hpp"
#include "TDEngine/sharing/hollisant_set_uploader.hpp"
#include "TDEngine/app/http_service.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/ui/method_table.hpp"
#include "TDEngine/ui/notifier.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/backup/proxy_manager.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/app/system_info.hpp"
#include "TDEngine/ui/tcp_server.hpp"
#include "TDEngine/peers/transfer_ui.hpp"
#include "TDEngine/ui/sharing/ui_email.hpp"
#include "TDEngine/ui/ui_methods.hpp"
#include "TDEngine/app/user_database_service.hpp"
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
                        const std::shared_ptr<sysinfo::SystemInfoThread>& system_info) {
  Logic::install_engine_table_operations();
  Logic::MethodTable::add_ui_registrar(&Logic::register_library_album_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_photo_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_import_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_photo_query_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_system_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_group_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_face_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_people_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_config_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_account_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_support_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_peer_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_vantler_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_vantler_group_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_upload_service_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_transfer_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_backup_methods);
  Logic::MethodTable::add_ui_registrar(&Logic::register_email_methods);
  Logic::ApplicationServices services;
  services.user_database = std::make_shared<Logic::UserDatabaseService>();
  services.library = Logic::Library::service();
  services.face_detection = Logic::face_detection_workers_service();
  services.http = std::make_shared<Logic::CommHttpService>();
  services.registration = Logic::RegManager::service();
  Logic::RegManager::configure(
      std::nullopt,
      {[] { Logic::PeerManager::instance(); }, &Logic::PeerManager::stop,
       [] { return Logic::ProxyManager::create(Logic::ProxyManagerSettings::from_options()); }});
  tcp_server::set_dependencies(
      {nullptr,
       [](const std::string& user, const std::string& password) {
         return std::static_pointer_cast<Logic::RelayManager>(
             Logic::TransferUIManager::create(json::value(user), json::value(password)));
       },
       nullptr});
  Logic::Library::set_counter_sink(&Logic::Notifier::set_counter);
  Logic::FaceRecognition::set_factory(Logic::recognition_service_factory());
  Logic::HollisantUploader::set_factory(Logic::HollisantSetUploader::factory());
  auto application =
      std::make_shared<Application>(std::move(services), cell, stdin, std::cout, std::cerr);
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
    create_application(cell, system_info);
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
