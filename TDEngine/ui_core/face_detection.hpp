// Logic::FaceDetection: what the rest of the engine needs of the face-detection workers.
//
// The workers pause while anyone holds a pause guard and run again when the last guard goes;
// the library's import and the desktop UI may hold guards at the same time.  Until the workers
// are started, idle_face_detection() stands in: an empty queue and real guards.  The workers
// themselves are FaceDetectionWorkers (face_detection_service.hpp).
//
// Thread-safety: every operation may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "TDEngine/data/typed_id.hpp"
#include "dba/db_sqlite.hpp"

namespace Logic {

class FaceDetection {
 public:
  // Detection is held back while any copy of a guard lives.
  using pause_guard = std::shared_ptr<void>;

  struct queue_status {
    std::int64_t images = 0;  // waiting for detection
    double seconds = 0;       // estimated time to work them off; 0 while paused
  };

  virtual ~FaceDetection() = default;

  virtual queue_status status() = 0;
  // Pauses detection until the returned guard and every other guard are released.
  virtual pause_guard pause() = 0;
  // Whether some holder keeps a pause guard.
  virtual bool is_paused() = 0;
  // Appends the image of library `db` to the normal detection list unless it is queued already.
  virtual void enqueue(Data::Lib::ImageId image, const dba::db_sqlite& db) = 0;
  // Puts the image at the front of the priority list.
  virtual void process_now(Data::Lib::ImageId image, const dba::db_sqlite& db) = 0;
  // False once this run of the engine has found that it cannot search photos for faces (no
  // usable models); it stays false until the engine starts again.  Then a photo that was
  // processed once needs nothing more until a start with models.  While that is not known the
  // answer is true, unless `try_models`: then the models are tried now, on the calling thread.
  virtual bool can_detect(bool /*try_models*/ = false) { return true; }
};

// The process-wide stand-in: never any work queued; counts its guards.
std::shared_ptr<FaceDetection> idle_face_detection();

// The application's face-detection service (started on first use), or the stand-in when the
// build has none or no application object is installed.
std::shared_ptr<FaceDetection> face_detection_or_idle();

// Where face_detection_or_idle() asks for the service: the application object installs it
// (it lives above the UI core); an empty source or an empty answer gives the stand-in.
void set_face_detection_source(std::function<std::shared_ptr<FaceDetection>()> source);

}  // namespace Logic
