/*
 * Takes the engine from start to shutdown: services come up in a fixed order, the main loop runs
 * on the UI port, and then whatever was started is taken down. Flags set along the way tell the
 * stop code which steps to undo, and a service that was not supplied is skipped. Face detection
 * can also be started early by a caller that asks for it, so that part of the start is guarded by
 * the application's mutex. The installed application sits behind a separate mutex, and the hooks
 * given to other services look it up there on every call.
 */
#include "TDEngine/app/application_base.hpp"

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/base/file_log.hpp"
#include "TDEngine/base/startup_reports.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "TDEngine/ui_core/tcp_server.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/protocol.hpp"
#include "platform/system_info.hpp"

namespace Logic {

namespace {

constexpr unsigned k_default_event_threads = 4;
// Limits only the number derived from the hardware; a configured number is not cut.
constexpr unsigned k_max_default_detection_threads = 4;
constexpr const char* k_ui_port_file = "ui_port.tmp";

// Protects the `instance` pointer alone; the state inside the application has its own mutex_.
std::mutex instance_mutex;
std::shared_ptr<ApplicationBase> instance;

// Runs one start or stop step under its handler.  `name` is the logged step name, e.g.
// "startLibrary()"; errors are logged under the name without its parentheses.  Returns false
// after a logged standard or boost exception, whose logged text goes to `failure` when given;
// any other exception is logged and passed on.
template <class Step>
bool run_step(const std::string& name, Step&& step, std::string* failure = nullptr) {
  // "startLibrary()" becomes "startLibrary"; a name without a parenthesis is kept whole, since
  // find() then gives npos.
  const std::string prefix = name.substr(0, name.find('('));
  TD_LOG(applog::INFO) << name;
  std::string text;
  try {
    step();
    return true;
  } catch (const boost::exception& e) {
    // The boost handler stands first because an exception can derive from both bases, and the
    // diagnostic text also carries the details attached to it.
    text = prefix + ": exception " + boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    text = prefix + ": exception " + e.what();
  } catch (...) {
    TD_LOG(applog::ERROR) << prefix << ": unexpected throw";
    // Passing it on means that neither start() nor stop() continues with its next step.
    throw;
  }
  TD_LOG(applog::ERROR) << text;
  if (failure) *failure = std::move(text);
  return false;
}

// Gives the option's value, or nothing when it was not set. T must be exactly the type the value
// was stored with, since as<T>() throws on any other, even a different integer type.
template <class T>
std::optional<T> option(const char* key) {
  if (app_options.count(key) == 0) return std::nullopt;
  return app_options[key].as<T>();
}

}  // namespace

ApplicationBase::ApplicationBase(ApplicationServices services) : services_(std::move(services)) {
  TD_LOG(applog::INFO) << "ApplicationBase: constructor";
  if (services_.image_toolkit) {
    services_.image_toolkit->initialize();
    services_.image_toolkit->set_codec_locking(option<bool>("jpeg-locking").value_or(false),
                                               option<bool>("tiff-locking").value_or(false),
                                               option<bool>("png-locking").value_or(false));
  }
  // Set in the constructor because startLogging() writes it into the log.
  engine_identity = user_agent_string();
  comm::set_engine_id_string(engine_identity);
}

ApplicationBase::~ApplicationBase() {
  TD_LOG(applog::INFO) << "ApplicationBase: destructor";
  if (services_.image_toolkit) {
    try {
      // An exception that leaves a destructor ends the process, so a standard one is logged here
      // instead.
      services_.image_toolkit->shutdown();
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << "ApplicationBase: destructor: " << e.what();
    }
  }
  TD_LOG(applog::INFO) << "active threads: " << applog::active_threads_text();
  face_detection_.reset();
}

// Returns false only when the start failed. An exception from the loop that was logged here still
// leads to stop() and true.
bool ApplicationBase::mainLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TD_ASSERT(!m_run_);
    m_run_ = true;
  }
  if (!start()) {
    // A failed start may have completed some steps; the flags let stop() undo just those.
    stop();
    return false;
  }
  try {
    TD_LOG(applog::INFO) << "mainLoop: enter";
    // The option is read after start() because startLocalSocket() may have replaced it with the
    // port really in use.
    mainLoop(app_options["port"].as<unsigned short>());
    TD_LOG(applog::INFO) << "mainLoop: done";
  } catch (const boost::exception& e) {
    TD_LOG(applog::ERROR) << "mainLoop: exception " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "mainLoop: exception " << e.what();
  } catch (...) {
    TD_LOG(applog::ERROR) << "mainLoop: unexpected throw";
    throw;
  }
  stop();
  return true;
}

// Hands the logged text of a failed step to startFailed(). An exception of unknown type passes
// through without that call.
template <class Step>
bool ApplicationBase::run_start_step(const char* name, Step&& step) {
  std::string failure;
  if (run_step(name, std::forward<Step>(step), &failure)) return true;
  startFailed(failure);
  return false;
}

// Apart from the library's, each flag is set only after its step succeeded. If
// startApplicationDB() throws, for example, only the logging and event loop flags are set, and
// stop() runs stopEventLoop() and stopLogging().
bool ApplicationBase::start() {
  if (!run_start_step("startLogging()", [&] { startLogging(); })) return false;
  logging_started_ = true;
  if (!run_start_step("startEventLoop()", [&] { startEventLoop(); })) return false;
  event_loop_started_ = true;
  if (!run_start_step("startApplicationDB()", [&] { startApplicationDB(); })) return false;
  application_db_started_ = true;
  if (!run_start_step("startLocalSocket()", [&] { startLocalSocket(); })) return false;
  // HTTP has no start step of its own here, so its flag goes up with the socket's.
  local_socket_started_ = http_started_ = true;
  {
    // A UI call may have started these already, through face_detection().
    std::lock_guard<std::mutex> lock(mutex_);
    // mutex_ stays held through both steps and through startFailed() if one fails, so none of them
    // may lock it or call face_detection().
    if (!matrix_started_) {
      if (!run_start_step("startMatrix()", [&] { startMatrix(); })) return false;
      matrix_started_ = true;
    }
    if (!face_detection_started_) {
      if (!run_start_step("startFaceDetection()", [&] { startFaceDetection(); })) return false;
      face_detection_started_ = true;
    }
  }
  // Set first: a library that failed half-way open is still closed.
  library_started_ = true;
  // Comes after face detection, because the library is handed that object when it opens.
  if (!run_start_step("startLibrary()", [&] { startLibrary(); })) return false;
  if (!run_start_step("startRegManager()", [&] { startRegManager(); })) return false;
  reg_manager_started_ = true;
  return true;
}

// The order of the table matters: the UI socket closes first, the library closes before the face
// detection it was given, and logging ends last.
void ApplicationBase::stop() {
  const struct {
    bool ApplicationBase::*flag;
    const char* name;
    void (ApplicationBase::*step)();
  } steps[] = {
      {&ApplicationBase::local_socket_started_, "stopLocalSocket()",
       &ApplicationBase::stopLocalSocket},
      {&ApplicationBase::reg_manager_started_, "stopRegManager()",
       &ApplicationBase::stopRegManager},
      {&ApplicationBase::http_started_, "stopHTTP()", &ApplicationBase::stopHTTP},
      {&ApplicationBase::library_started_, "stopLibrary()", &ApplicationBase::stopLibrary},
      {&ApplicationBase::face_detection_started_, "stopFaceDetection()",
       &ApplicationBase::stopFaceDetection},
      {&ApplicationBase::matrix_started_, "stopMatrix()", &ApplicationBase::stopMatrix},
      {&ApplicationBase::application_db_started_, "stopApplicationDB()",
       &ApplicationBase::stopApplicationDB},
      {&ApplicationBase::event_loop_started_, "stopEventLoop()", &ApplicationBase::stopEventLoop},
      {&ApplicationBase::logging_started_, "stopLogging()", &ApplicationBase::stopLogging},
  };
  // run_step() logs a failure and its result is dropped here, so one failed step does not keep the
  // later ones from running.
  for (const auto& s : steps)
    if (this->*s.flag) run_step(s.name, [&] { (this->*s.step)(); });
}

void ApplicationBase::startLogging() {
  const auto directory = app_options[k_user_directory].as<std::filesystem::path>();
  // Without a home folder the path would be relative to wherever the engine was started.
  if (!directory.is_absolute())
    throw std::runtime_error("no application-data folder for the user directory");
  // Must come before the log file is opened in the user directory.
  ensure_user_directories();
  // Derived images of every library are cached in the thumbnail folder.
  Data::Lib::Images::set_derived_image_folder(
      app_options[k_thumbnail_directory].as<std::filesystem::path>().string());
  open_file_log(directory, option<bool>("debug").value_or(false));
  TD_LOG(applog::INFO) << engine_identity;
  TD_LOG(applog::INFO) << "Build " << build_string();
  TD_LOG(applog::INFO) << "installed ram: " << platform::installed_ram_mib() << " MiB";
}

void ApplicationBase::startEventLoop() {
  if (!services_.event_loop) return;
  services_.event_loop->start(
      option<unsigned short>("event_threads").value_or(k_default_event_threads));
}

void ApplicationBase::startApplicationDB() {
  // The log shows the SQLite the user database runs on before it is opened.
  report_sqlite_config();
  if (!services_.user_database) return;
  services_.user_database->open();
  // Counterpart of save_random_seed() in stopApplicationDB().
  services_.user_database->seed_random();
}

void ApplicationBase::startLocalSocket() {
  std::optional<std::uint16_t> port = option<unsigned short>("port");
  // An option that was not given does not compare equal to 0. Both cases end up as an empty value,
  // which start() gets.
  if (port == 0) port.reset();  // 0 asks for a port the system picks
  const std::uint16_t listening = tcp_server::start(port, option<std::string>("remote-ui"));
  // Printing a port that nobody here listens on would send the UI to whatever holds it.
  if (listening == 0) throw std::runtime_error("the UI server did not start");
  // Stores the real port for later readers. With "port" at 0 and 50123 picked, mainLoop() then
  // reads 50123. The cast matters, because the value is read back as unsigned short.
  if (!port)
    app_options.insert_or_assign("port",
                                 boost::program_options::variable_value(
                                     boost::any(static_cast<unsigned short>(listening)), true));
}

unsigned ApplicationBase::face_detection_threads() const {
  // An explicit setting is taken as it is, without the limits below.
  if (auto given = option<unsigned short>("detection_threads")) return *given;
  const unsigned hardware = services_.hardware_threads ? services_.hardware_threads()
                                                       : std::thread::hardware_concurrency();
  // 16 hardware threads give 4 and 2 give 2. The lower limit covers hardware_concurrency(), which
  // may return 0 when the number is unknown.
  return std::clamp(hardware, 1u, k_max_default_detection_threads);
}

// Both callers, start() and face_detection(), hold mutex_ here, so this must not lock it. A
// supplied service has to return an object.
void ApplicationBase::startFaceDetection() {
  if (!services_.face_detection) return;
  face_detection_ = services_.face_detection->start(face_detection_threads());
  TD_ASSERT(face_detection_);
}

void ApplicationBase::startLibrary() {
  if (!services_.library) return;
  if (auto library = option<std::string>("library")) {
    std::error_code ignored;
    // With an error code the check gives false instead of throwing when the path cannot be read.
    if (std::filesystem::is_directory(*library, ignored))
      services_.library->open(*library, face_detection_);
    // A named library that is no folder leaves nothing open: the step still succeeds, and the
    // service's own start() is not used in its place.
    return;
  }
  services_.library->start(face_detection_);
}

void ApplicationBase::startRegManager() {
  if (services_.registration) services_.registration->start();
}

void ApplicationBase::stopLocalSocket() {
  tcp_server::stop();
  // Clearing up the port file is optional, so a file that is missing or cannot be removed does not
  // fail the step.
  std::error_code ignored;
  std::filesystem::remove(
      app_options[k_user_directory].as<std::filesystem::path>() / k_ui_port_file, ignored);
}

void ApplicationBase::stopRegManager() {
  if (!services_.registration) return;
  services_.registration->stop();
  services_.registration->stop_peer_manager();
}

void ApplicationBase::stopHTTP() {
  if (!services_.http) return;
  services_.http->stop_port_mapping();
  services_.http->stop_http_client();
}

void ApplicationBase::stopLibrary() {
  if (services_.library) services_.library->close();
}

void ApplicationBase::stopFaceDetection() {
  // Stops the object before this reference is dropped; callers that got it from face_detection()
  // may hold it longer.
  if (services_.face_detection && face_detection_) services_.face_detection->stop(*face_detection_);
  face_detection_.reset();
}

void ApplicationBase::stopApplicationDB() {
  if (!services_.user_database) return;
  // Has to precede close(), as the seed is saved through the database.
  services_.user_database->save_random_seed();
  services_.user_database->close();
}

void ApplicationBase::stopEventLoop() {
  if (!services_.event_loop) return;
  // join() waits for the threads, so the work is released before that wait begins.
  services_.event_loop->release_work();
  TD_LOG(applog::INFO) << "waiting for event loop threads to terminate";
  services_.event_loop->join();
}

// Returns the shared face detection and starts it on first use, with the matrix step before it.
// Returns null when no such service was supplied. An exception from a step goes to the caller and
// leaves that step's flag unset.
std::shared_ptr<FaceDetection> ApplicationBase::face_detection() {
  // This reference keeps the application alive for the whole call, even if reset_application()
  // runs meanwhile.
  const std::shared_ptr<ApplicationBase> app = application_instance();
  TD_ASSERT(app);
  std::lock_guard<std::mutex> lock(app->mutex_);
  if (!app->face_detection_ && app->services_.face_detection) {
    if (!app->matrix_started_) {
      TD_LOG(applog::INFO) << "startMatrix()";
      app->startMatrix();
      app->matrix_started_ = true;
    }
    TD_LOG(applog::INFO) << "startFaceDetection()";
    app->startFaceDetection();
    TD_ASSERT(app->face_detection_);
    // Tells start() to skip the step and stop() to undo it.
    app->face_detection_started_ = true;
  }
  return app->face_detection_;
}

// The copy is made under the lock, so the caller's application stays valid after a reset.
std::shared_ptr<ApplicationBase> application_instance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return instance;
}

// Only one application may be installed at a time; reset_application() has to come before the next
// one.
void install_application(std::shared_ptr<ApplicationBase> application) {
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    TD_ASSERT(!instance);
    instance = std::move(application);
  }
  // The services below reach the application object through these two hooks; each asks for
  // the installed object when it runs, so a reset application is no longer reached.
  set_face_detection_source([]() -> std::shared_ptr<FaceDetection> {
    // face_detection() asserts that an application is installed, so its absence is answered with
    // null here.
    if (!application_instance()) return nullptr;
    return ApplicationBase::face_detection();
  });
  RegManager::set_invitation_received([] {
    if (const std::shared_ptr<ApplicationBase> application = application_instance())
      application->inviteReceived();
  });
}

// Empties the slot. The application is destroyed here only if nobody else still holds a reference;
// otherwise the last holder destroys it.
void reset_application() {
  std::shared_ptr<ApplicationBase> old;
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    old.swap(instance);
  }
  // Destroyed outside the lock: the destructor logs and may take a while.
}

}  // namespace Logic
