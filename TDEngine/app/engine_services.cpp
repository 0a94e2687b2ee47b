/*
 * Assembles the real services an application runs on. The first call also connects the subsystems
 * to each other through callbacks and factories; later calls skip that and only build another
 * ApplicationServices. The wiring changes process-wide state, which is why it is kept apart from
 * the per-call part and guarded by a once_flag.
 */
#include "TDEngine/app/engine_services.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "TDEngine/app/event_loop.hpp"
#include "TDEngine/app/http_service.hpp"
#include "TDEngine/app/image_toolkit.hpp"
#include "TDEngine/app/user_database_service.hpp"
#include "TDEngine/backup/proxy_manager.hpp"
#include "TDEngine/faces/face_detection_service.hpp"
#include "TDEngine/faces/face_recognition_service.hpp"
#include "TDEngine/library/engine_table_operations.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/peers/transfer_ui.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/sharing/hollisant_set_uploader.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "TDEngine/ui_core/tcp_server.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_sharing/ui_email.hpp"

namespace Logic {

namespace {

void wire_subsystems() {
  install_engine_table_operations();
  register_config_secret_keys();
  // The entries are plain function pointers of one type, which lets a braced list drive the loop.
  // A new group of UI methods registered this way needs an entry here.
  for (auto* registrar :
       {&register_library_album_methods, &register_photo_methods, &register_import_methods,
        &register_photo_query_methods, &register_system_methods, &register_group_methods,
        &register_face_methods, &register_people_methods, &register_config_methods,
        &register_account_methods, &register_support_methods, &register_peer_methods,
        &register_vantler_methods, &register_vantler_group_methods,
        &register_upload_service_methods, &register_transfer_methods, &register_backup_methods,
        &register_email_methods})
    MethodTable::add_ui_registrar(registrar);
  // The callbacks put work off until they are called. ProxyManager settings in particular are read
  // from the options at that moment, not while wiring. The first callback wants only the side
  // effect of instance() and drops its result.
  RegManager::configure(
      std::nullopt, {[] { PeerManager::instance(); }, &PeerManager::stop,
                     [] { return ProxyManager::create(ProxyManagerSettings::from_options()); }});
  tcp_server::set_dependencies(
      {nullptr,
       [](const std::string& user, const std::string& password) {
         // The cast has no runtime check, so it relies on what create() returns really being a
         // RelayManager.
         return std::static_pointer_cast<RelayManager>(
             TransferUIManager::create(json::value(user), json::value(password)));
       },
       nullptr});
  Library::set_counter_sink(&Notifier::set_counter);
  FaceRecognition::set_factory(recognition_service_factory());
  HollisantUploader::set_factory(HollisantSetUploader::factory());
}

}  // namespace

ApplicationServices engine_services() {
  static std::once_flag wired;
  // Concurrent callers wait here until the wiring is complete. If it throws, the flag stays unset
  // and the next call runs the whole wiring again.
  std::call_once(wired, wire_subsystems);
  ApplicationServices services;
  services.image_toolkit = std::make_shared<EngineImageToolkit>();
  services.event_loop = std::make_shared<EngineEventLoop>();
  services.user_database = std::make_shared<UserDatabaseService>();
  services.face_detection = face_detection_workers_service();
  services.library = Library::service();
  services.registration = RegManager::service();
  services.http = std::make_shared<CommHttpService>();
  // hardware_concurrency() may return 0 when the count is unknown, so users of this value have to
  // cope with 0.
  services.hardware_threads = [] { return std::thread::hardware_concurrency(); };
  return services;
}

}  // namespace Logic
