// FaceDetectionWorkers: the engine's face-detection service, worker threads "FACEDET" that share
// one queue of photos waiting for detection.
//
// The queue has a priority list, served first and in order, and a normal list, served in random
// order (a uniform pick: a vector with swap-remove and a position kept per photo in a packed
// hash table, so taking and queueing cost about the same at a million photos as at ten
// thousand).  A photo is queued at most once per library
// database: the key is (image id, the library's connection), and it stays in the queue while a
// worker processes it.  The service publishes "ImagesInQueue" (queued or being processed) and
// "TimeInQueue" (estimated seconds) through the Notifier.  Any number of holders pause it; a
// worker that is processing a photo finishes it, no worker takes another until the last guard
// goes.
//
// Each worker owns a face detector (a face-library context) made on the first photo that needs
// one, kept across photos and released after context_idle without work.
//
// Thread-safety: every public operation may run on any thread.  Lock order: the service's mutex
// before the Notifier's; guards and queue entries are released without that mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "dba/db_sqlite.hpp"

namespace Logic {

class FaceDetectionService;

namespace face_detection {
class face_detector;  // detect_image.hpp
}

// A queued photo: its id and its library database, held weakly so that a queued photo never
// keeps a closed library open.
struct detection_key {
  Data::Lib::ImageId image;
  std::weak_ptr<dba::db_sqlite::connection> db;
};
// What a worker holds while it processes a photo; dropping the last copy takes the photo out of
// the queue (and publishes "ImagesInQueue").
using detection_entry = std::shared_ptr<const detection_key>;

// Thrown at a worker's interruption points once the service stops: the photo is abandoned.
struct detection_interrupted {};

class FaceDetectionWorkers;
struct face_detection_state;  // the service's queue and workers

// One worker's own state, handed to the per-photo processing.
class detection_worker {
 public:
  // The worker's face detector: null until the processing makes one; the worker releases it
  // after idle time and at its end.
  std::shared_ptr<face_detection::face_detector> detector;

  // Throws detection_interrupted once the service is stopping.
  void check_interruption() const;
  // Puts the photo at the front of the priority list (a photo that changed while detected).
  void process_now(Data::Lib::ImageId image, const std::weak_ptr<dba::db_sqlite::connection>& db);
  // Folds one photo's time into the running mean and publishes "TimeInQueue".
  void update_stats(float seconds);

 private:
  friend struct face_detection_state;
  explicit detection_worker(face_detection_state& state) : state_(state) {}
  face_detection_state& state_;
};

class FaceDetectionWorkers final : public FaceDetection {
 public:
  // Processes one photo taken from the queue; may release `entry` early (before re-queueing).
  using image_processor = std::function<void(detection_entry& entry, detection_worker& worker)>;

  struct settings {
    // The face library's models folder, set before the first context; empty: left as it is.
    std::string models_path;
    // How long a worker rests after a failed photo.
    std::chrono::milliseconds error_pause = std::chrono::seconds(60);
    // A worker's detector goes after this long without work, tested when the worker starts to
    // wait and after every idle_wait.
    std::chrono::milliseconds context_idle = std::chrono::seconds(60);
    std::chrono::milliseconds idle_wait = std::chrono::seconds(30);
    // While it answers true a worker takes no photo, and asks again after yield_wait or when
    // woken (a stop ends the wait at once); empty: never.  After yield_limit it takes one all
    // the same, so that calls that never end (a client that stops reading) do not stop
    // detection.
    std::function<bool()> yield;
    std::chrono::milliseconds yield_wait = std::chrono::milliseconds(50);
    std::chrono::milliseconds yield_limit = std::chrono::seconds(10);
    // Seed of the normal list's random pick; empty: from std::random_device.
    std::optional<std::uint32_t> seed;
    // Empty: the detection of one photo through the face library (detect_image.hpp), and
    // `can_detect` answered by what it learns of the models folder.
    image_processor process;
    // Whether photos can be searched for faces in this run (FaceDetection::can_detect); empty:
    // always.
    std::function<bool(bool try_models)> can_detect;
  };

  // The settings of the running engine: models in "models" beside the program; workers yield
  // to the local UI's photo calls (ui_core/photo_calls.hpp).
  static settings engine_settings();

  // Starts `n_threads` workers.  std::invalid_argument for 0.
  static std::shared_ptr<FaceDetectionWorkers> start(unsigned n_threads, settings s);
  // Stops the workers, if still running.
  ~FaceDetectionWorkers() override;

  // Stops and joins the workers: idle and paused ones at once, a working one at its next
  // interruption point or after its photo.  Later calls only join again.
  void stop();

  queue_status status() override;
  pause_guard pause() override;
  bool is_paused() override;
  void enqueue(Data::Lib::ImageId image, const dba::db_sqlite& db) override;
  void process_now(Data::Lib::ImageId image, const dba::db_sqlite& db) override;
  bool can_detect(bool try_models = false) override;
  void enqueue(Data::Lib::ImageId image, const std::weak_ptr<dba::db_sqlite::connection>& db);
  void process_now(Data::Lib::ImageId image, const std::weak_ptr<dba::db_sqlite::connection>& db);

  explicit FaceDetectionWorkers(std::shared_ptr<face_detection_state> state)
      : state_(std::move(state)) {}

 private:
  std::shared_ptr<face_detection_state> state_;
};

// The application's start and stop of the workers with engine_settings().
std::shared_ptr<FaceDetectionService> face_detection_workers_service();

}  // namespace Logic
