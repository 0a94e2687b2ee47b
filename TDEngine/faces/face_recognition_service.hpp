// The recognition service of one open library: the thread "FACEREC" that keeps the recognition
// state (recognition_state.hpp) in step with the library database. Commits that modify faces or
// persons, and the library's change events, wake it; pass after pass it applies the queued change
// items first, then looks for work in a fixed order: people left without usable faces, at most
// 10 changed people, new or changed unidentified faces against the known people (once no person
// is changed, so that they meet every person as it now is), one photo's unidentified faces to
// cluster. People and unidentified faces are loaded when a pass first needs them and released
// after idle periods (people first, then faces and the face-library context).
// "RecognitionActive" is 1 while it works and 0 when a pass finds nothing to do.
//
// THREADS: start, stop and destruction on the library's thread; the change listener on any
// committing thread and the event handlers on event-pool threads only append to the queue under
// its mutex. The recognition thread holds that mutex while it looks at the queue and runs the
// discovery queries, never while it applies an item, loads, writes or runs a job.
#pragma once

#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TDEngine/library/library_interfaces.hpp"
#include "comm/event_pool.hpp"

namespace Logic {

struct recognition_settings {
  using clock = std::chrono::steady_clock;
  // Rest after a failed pass before the next one.
  std::chrono::milliseconds error_pause = std::chrono::seconds(60);
  // While a job runner exists the sleeping thread wakes this often to check the idle time.
  std::chrono::milliseconds idle_wake = std::chrono::seconds(60);
  // Idle time after which the people, and after another such period the unidentified faces and
  // the context, are released.
  std::chrono::milliseconds idle_release = std::chrono::seconds(300);
  // The idle clock; empty: clock::now.
  std::function<clock::time_point()> now;
  // The most unidentified faces in memory; empty: by the installed memory.
  std::optional<unsigned> bound;
  // Seed of the choice of the photo to cluster; empty: from std::random_device.
  std::optional<std::uint32_t> seed;
  // Face-to-person scoring; empty: the face library's.
  FaceRecognition::person_scorer score;
};

class recognition_service final : public FaceRecognition {
 public:
  // Makes the service, starts its thread, subscribes to the library's change events on `events`
  // (those of other libraries are ignored) and listens to the commits on `db`.
  static std::shared_ptr<recognition_service> start(const dba::db_sqlite& db,
                                                    comm::event_pool& events,
                                                    recognition_settings settings = {});
  // Stops the thread, if still running.
  ~recognition_service() override;

  // Stops and joins the thread; later calls return at once.
  void stop() override;

  // The service's state, for tests that look inside.
  const std::shared_ptr<internal>& state() const { return state_; }

  recognition_service(std::shared_ptr<internal> state, recognition_settings settings);

 private:
  void request_stop();

  std::shared_ptr<internal> state_;
  const recognition_settings settings_;
  std::vector<comm::event_pool::subscription> subscriptions_;
  boost::thread_group threads_;
};

// The factory the engine installs: a running service per open library.
FaceRecognition::factory recognition_service_factory(recognition_settings settings = {});

}  // namespace Logic
