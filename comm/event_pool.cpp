/*
 * Shuts down the workers and writes the log lines used by the header's templates.
 */
#include "comm/event_pool.hpp"

namespace comm {

void event_pool::stop() {
  // Comes before the join: workers kept alive by held work would never return, and the join would
  // not end.
  pool_.release_work();
  TD_LOG(applog::INFO) << "waiting for event loop threads to terminate";
  pool_.join();
}

void event_pool::log_posted(const std::string& name, bool any) {
  TD_LOG(applog::TRACE) << (any ? "event posted: " : "event posted (no callbacks): ") << name;
}

void event_pool::log_filtered(const std::string& name) {
  TD_LOG(applog::TRACE) << "event filtered (no callback): " << name;
}

void event_pool::log_dispatched(const std::string& name) {
  TD_LOG(applog::TRACE) << "event dispatched: " << name;
}

void event_pool::log_exception(const std::string& name, const std::string& text) {
  TD_LOG(applog::WARNING) << "exception in callback for event " << name << ": " << text;
}

event_pool& global_event_pool() {
  // Built on the first call; threads that call during construction wait for it.
  static event_pool instance;
  return instance;
}

}  // namespace comm
