// The desktop UI's own part of LocalUI: pausing face detection, the engine state, usage figures
// and the shutdown notice.
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "applog/logger.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace {

constexpr const char* k_engine_status = "EngineStatus";
constexpr const char* k_ui_usage_prefix = "usage/ui_";

// 0 while paused (also when work waits behind someone else's pause), 2 while working, else 1.
std::int32_t worked_out_state(FaceDetection& service) {
  const FaceDetection::queue_status status = service.status();
  // With work queued the estimate decides: 3 images at 7.5 seconds give 2, and 3 images at 0
  // seconds give 0. Guards are asked about only when the queue is empty.
  if (status.images > 0) return status.seconds > 0 ? 2 : 0;
  return service.is_paused() ? 0 : 1;
}

// Adds each numeric member of `report` to its stored sum, as a real, in one transaction.
void add_usage_figures(const json::value& report) {
  if (!report.is_object()) return;
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  // The old sums are read inside the transaction that writes the new ones.
  dba::unique_transaction transaction(*db);
  Data::User::Config config(*db);
  // The result is keyed by the names without the prefix, so the lookup below uses the bare name
  // while set() needs the prefix again.
  const json::value stored = config.get_prefixed(k_ui_usage_prefix);
  for (const auto& [name, value] : report.get_object()) {
    if (!value.is_integer() && !value.is_real()) continue;
    // A stored 2 and a reported 2 make 4.0. Where nothing numeric is stored yet, the reported
    // figure becomes the sum.
    double sum = value.as_real();
    const json::value& before = stored[std::string_view(name)];
    if (before.is_integer() || before.is_real()) sum += before.as_real();
    config.set(k_ui_usage_prefix + std::string(name), json::value(sum));
  }
  transaction.commit();
}

}  // namespace

LocalUI::~LocalUI() {
  // The service is set only while this conversation has a pause of its own; otherwise leaving does
  // not touch the published state.
  if (!pause_.service) return;
  // An exception that left a destructor would end the program.
  try {
    // The guard goes before the state is worked out, or this conversation's own pause would still
    // be counted and give 0. A guard of another holder still does.
    pause_.guard.reset();
    Notifier::set_status(k_engine_status, worked_out_state(*pause_.service));
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "LocalUI: engine state not restored: " << e.what();
  }
}

std::shared_ptr<FaceDetection> LocalUI::face_detection() { return face_detection_or_idle(); }

json::value LocalUI::pausePhotoProcessing(const json::value&) {
  TD_LOG(applog::INFO) << "Start LocalUI::pausePhotoProcessing()";
  const std::shared_ptr<FaceDetection> service = face_detection();
  // Asked of the service rather than read from engine_state_, because other holders can pause or
  // release at any time.
  const std::int32_t state = worked_out_state(*service);
  engine_state_ = state;
  // Detection is already held back, by an earlier pause from here or by someone else. No second
  // guard is taken and nothing is published, but engine_state_ is now 0, so a later resume will
  // act.
  if (state == 0) {
    TD_LOG(applog::INFO) << "Engine already in Idle state";
    return json::value();
  }
  pause_ = {service, service->pause()};
  Notifier::set_status(k_engine_status, 0);
  engine_state_ = 0;
  TD_LOG(applog::INFO) << (state == 1 ? "Engine monitoring -> Engine Idle"
                                      : "Engine Processing -> Engine Idle");
  return json::value();
}

json::value LocalUI::resumePhotoProcessing(const json::value&) {
  TD_LOG(applog::INFO) << "Start LocalUI::resumePhotoProcessing()";
  // The stored state decides here, not the service: without an earlier pause call a resume only
  // logs.
  if (engine_state_ == 0) {
    // Drops the guard, if this conversation took one. After that the queue length alone chooses
    // between 1 and 2, so the result is 2 for 3 queued images even while another holder keeps them
    // waiting.
    pause_ = {};
    if (face_detection()->status().images == 0) {
      Notifier::set_status(k_engine_status, 1);
      engine_state_ = 1;
      TD_LOG(applog::INFO) << "Engine Idle -> Monitoring";
    } else {
      Notifier::set_status(k_engine_status, 2);
      engine_state_ = 2;
      TD_LOG(applog::INFO) << "Engine Idle -> Processing";
    }
  } else {
    TD_LOG(applog::INFO) << (engine_state_ == 1 ? "Engine already in Monitoring State"
                                                : "Engine already in Processing State");
  }
  TD_LOG(applog::INFO) << "End LocalUI::resumePhotoProcessing()";
  return json::value();
}

std::int64_t LocalUI::getEngineStatus(const json::value&) {
  // This is the state after this conversation's last pause or resume, which may differ from what
  // the service is doing now.
  const std::int64_t state = engine_state_;
  TD_LOG(applog::INFO) << "End LocalUI::getEngineStatus()";
  return state;
}

void LocalUI::notification(const std::string& name, const json::value& value) {
  if (name != "UsageReport") return UI::notification(name, value);
  TD_LOG(applog::DEBUG) << this->name() << "UsageReport: " << applog::lines{comm::log_text(value)};
  add_usage_figures(value);
}

void LocalUI::interrupt() {
  // The notice goes out before the base class interrupts the conversation.
  notify("ShutdownNow", json::value());
  UI::interrupt();
}

void LocalUI::register_methods(MethodTable& table) {
  // The conversation and return types must match the rows of the method table: these are rows for
  // local UIs, the first two giving a JSON value and getEngineStatus an integer. A mismatch throws
  // when the table closes.
  table.bind<LocalUI>("pauseProcessing",
                      [](LocalUI& ui, const json::value& a) { return ui.pausePhotoProcessing(a); });
  table.bind<LocalUI>("resumeProcessing", [](LocalUI& ui, const json::value& a) {
    return ui.resumePhotoProcessing(a);
  });
  table.bind<LocalUI>("getEngineStatus",
                      [](LocalUI& ui, const json::value& a) { return ui.getEngineStatus(a); });
}

}  // namespace Logic
