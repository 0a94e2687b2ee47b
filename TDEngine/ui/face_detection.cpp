/*
 * Stands in for the face detection service when there is none: one shared object that ignores
 * queued photos and only counts pause guards.
 */
#include "TDEngine/ui/face_detection.hpp"

#include <atomic>

#include "TDEngine/app/application_base.hpp"

namespace Logic {

namespace {

class IdleFaceDetection : public FaceDetection,
                          public std::enable_shared_from_this<IdleFaceDetection> {
 public:
  queue_status status() override { return {}; }
  // A shared_ptr holding null still runs its deleter, so dropping the last copy lowers the count.
  // The guard compares equal to null; test is_paused() instead.
  std::shared_ptr<void> pause() override {
    ++guards_;
    // The guard keeps the service alive so that its release always has a counter to lower.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { --self->guards_; });
  }
  bool is_paused() override { return guards_.load() > 0; }
  void enqueue(Data::Lib::ImageId, const dba::db_sqlite&) override {}
  void process_now(Data::Lib::ImageId, const dba::db_sqlite&) override {}

 private:
  std::atomic<int> guards_{0};
};

}  // namespace

std::shared_ptr<FaceDetection> idle_face_detection() {
  static const std::shared_ptr<FaceDetection> idle = std::make_shared<IdleFaceDetection>();
  return idle;
}

// Looks the service up on each call, so one that appears later is picked up.
std::shared_ptr<FaceDetection> face_detection_or_idle() {
  if (application_instance()) {
    if (std::shared_ptr<FaceDetection> service = ApplicationBase::face_detection()) return service;
  }
  return idle_face_detection();
}

}  // namespace Logic
