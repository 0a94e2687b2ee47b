#include "TDEngine/ui_core/face_detection.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace Logic {

namespace {

class IdleFaceDetection : public FaceDetection,
                          public std::enable_shared_from_this<IdleFaceDetection> {
 public:
  queue_status status() override { return {}; }
  // The guard points to nothing, yet its deleter still runs once, when the last copy goes; copies
  // of one guard therefore count as one.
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

std::mutex source_mutex;
std::function<std::shared_ptr<FaceDetection>()> source;

}  // namespace

std::shared_ptr<FaceDetection> idle_face_detection() {
  // pause() uses shared_from_this(), which needs a shared_ptr owner.
  static const std::shared_ptr<FaceDetection> idle = std::make_shared<IdleFaceDetection>();
  return idle;
}

std::shared_ptr<FaceDetection> face_detection_or_idle() {
  std::function<std::shared_ptr<FaceDetection>()> installed;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    installed = source;
  }
  // Called on the copy, without the lock, so a source may itself reach set_face_detection_source()
  // without deadlock.
  if (installed) {
    if (std::shared_ptr<FaceDetection> service = installed()) return service;
  }
  return idle_face_detection();
}

void set_face_detection_source(std::function<std::shared_ptr<FaceDetection>()> f) {
  std::lock_guard<std::mutex> lock(source_mutex);
  source = std::move(f);
}

}  // namespace Logic
