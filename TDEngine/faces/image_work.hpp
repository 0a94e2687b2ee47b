// The count of image operations in progress (a detection worker loading and detecting a photo),
// so that whoever must wait for them to end (a library that closes) can.
//
// Thread-safety: every function may run on any thread.
#pragma once

#include <chrono>

namespace Logic {

void image_work_begin();
void image_work_end();
// Waits until no image operation runs or `limit` has passed; true when none runs.
bool wait_image_work_idle(std::chrono::milliseconds limit);

// image_work_begin for its lifetime.
class image_work_scope {
 public:
  image_work_scope() { image_work_begin(); }
  ~image_work_scope() { image_work_end(); }
  image_work_scope(const image_work_scope&) = delete;
  image_work_scope& operator=(const image_work_scope&) = delete;
};

}  // namespace Logic
