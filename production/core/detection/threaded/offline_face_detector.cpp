/*
 * Carries each image from the owner's thread through a queued job to a worker, and its faces on to
 * the results list or the tracker. The frame's number, and without tracking its result entry, are
 * fixed before the job is queued, so workers may finish in another order. Jobs hold bare pointers
 * to the detector's results, tracker queue and guard, so the runner must be at rest before those
 * members go. A call that raises a runner failure sets runner_failed_, and a later call restarts
 * the workers first.
 */
#include "production/core/detection/threaded/offline_face_detector.hpp"

#include "production/core/general/exception.hpp"

// ---------------------------------------------------------------------------------------------
// Callback_Guard

void Callback_Guard::refuse_reentry(const char* function, int line) const {
  // An idle guard holds the default id, which equals no running thread's, so only the thread
  // inside the callback is refused.
  if (thread_.load(std::memory_order_acquire) == std::this_thread::get_id())
    ZVR_RAISE_MSG(ERR_UNSUPPORTED_USE, function, line,
                  "called from a results callback of the same detector");
}

int Callback_Guard::call(detection_results_callback callback, int frame_number,
                         const boost::shared_ptr<Image>& image, std::vector<Object>* faces,
                         void* data) {
  // Callbacks run under a lock, one at a time, so one mark is enough.
  struct unmark {
    std::atomic<std::thread::id>& thread;
    // Runs when the callback throws too; a mark left behind would make later calls from this
    // thread look like reentry.
    ~unmark() { thread.store(std::thread::id(), std::memory_order_release); }
  } restore{thread_};
  thread_.store(std::this_thread::get_id(), std::memory_order_release);
  return callback(frame_number, image, faces, data);
}

// ---------------------------------------------------------------------------------------------
// Threaded_Tracker

Threaded_Tracker::Threaded_Tracker(Tracker* tracker, detection_results_callback callback,
                                   void* callback_data, Callback_Guard* guard)
    : tracker_(tracker), callback_(callback), callback_data_(callback_data), guard_(guard) {}

void Threaded_Tracker::submit(tracker_frame_t frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push(std::move(frame));
  // A refused callback is reported only after the frames waiting behind it are tracked: they
  // may have no later submit to carry them.
  bool refused = false;
  // With the tracker's count at 3, frames 5 and 4 only wait; frame 3 then lets all three through
  // in order, as the count moves on with each tracked frame.
  while (!pending_.empty() && pending_.top().frame_number == tracker_->frame_count()) {
    const tracker_frame_t next = pending_.top();
    pending_.pop();
    tracker_->track_objects(next);
    if (callback_ == nullptr) continue;
    std::vector<Object> faces = tracker_->latest_frame_results();
    if (guard_->call(callback_, next.frame_number, next.image, &faces, callback_data_) != 0)
      refused = true;
  }
  if (refused) ZVR_RAISE(ERR_CALLBACK_ERROR, "Threaded_Tracker::submit", 55);
}

int Threaded_Tracker::pending_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(pending_.size());
}

// ---------------------------------------------------------------------------------------------
// Detection_Job

void Detection_Job::run(int worker) const {
  std::vector<Object> faces;
  try {
    faces = detector->process_image(worker, frame.image);
  } catch (...) {
    if (tracking_enabled) {
      // The tracker waits for every frame number: hand it this one without faces.
      tracker_frame_t empty = frame;
      empty.objects.clear();
      try {
        threaded_tracker->submit(std::move(empty));
      } catch (...) {
        // The detection failure is the one to report.
      }
    }
    throw;
  }
  if (tracking_enabled) {
    tracker_frame_t detected = frame;
    detected.objects = std::move(faces);
    threaded_tracker->submit(std::move(detected));
    return;
  }
  // add_image grows the same list, which can move its entries, so the lock has to last as long as
  // the reference, callback included. The callback gets the stored entry itself: what it changes
  // there is what get_all_frame_objects later returns.
  std::lock_guard<std::mutex> lock(results->mutex);
  std::vector<Object>& entry = results->frames[static_cast<std::size_t>(result_index)];
  entry = std::move(faces);
  if (results_callback != nullptr &&
      guard->call(results_callback, result_index, frame.image, &entry, results_callback_data) != 0)
    ZVR_RAISE(ERR_CALLBACK_ERROR, "Detection_Job::run", 141);
}

// ---------------------------------------------------------------------------------------------
// Offline_Face_Detector

Offline_Face_Detector::Offline_Face_Detector(detector_configuration_t configuration)
    : Combined_Face_Detector(configuration),
      threaded_tracker_(&tracker_, configuration.results_callback,
                        configuration.results_callback_data, &guard_),
      worker_pool_(Worker_Pool::create(configuration.num_threads)),
      job_runner_(worker_pool_, configuration.image_queue_size),
      results_callback_(configuration.results_callback),
      results_callback_data_(configuration.results_callback_data) {
  // Workers keep the configured thread counts: one search thread each.
  build_detector_sets(configuration, configuration.num_threads);
}

Offline_Face_Detector::~Offline_Face_Detector() { stop_jobs(); }

void Offline_Face_Detector::stop_jobs() noexcept {
  // Emptied first, so that finish() has only the running jobs to wait for.
  job_runner_.clear_queue();
  try {
    job_runner_.finish();
  } catch (...) {
    // A failure nobody collected; the detector is going away.
  }
}

void Offline_Face_Detector::recover() {
  if (!runner_failed_) return;
  job_runner_.restart();  // the finished runner only reopens its queue and starts again
  // Reached only when restart() succeeds; otherwise the flag stays set and the next call tries
  // again.
  runner_failed_ = false;
}

void Offline_Face_Detector::drain() {
  try {
    job_runner_.restart();
  } catch (...) {
    runner_failed_ = true;
    throw;
  }
}

void Offline_Face_Detector::add_image(const boost::shared_ptr<Image>& image) {
  guard_.refuse_reentry("Offline_Face_Detector::add_image", 160);
  recover();
  Detection_Job job;
  job.frame.frame_number = frame_count_;
  job.frame.image = image;
  if (tracking_enabled_) tracker_.pre_process(job.frame);
  job.result_index = frame_count_;
  job.detector = this;
  job.results = &results_;
  job.threaded_tracker = &threaded_tracker_;
  job.tracking_enabled = tracking_enabled_;
  job.results_callback = results_callback_;
  job.results_callback_data = results_callback_data_;
  job.guard = &guard_;
  // With tracking the entries would never be read.
  if (!tracking_enabled_) {
    std::lock_guard<std::mutex> lock(results_.mutex);
    // The entry has to exist before submit(), since a worker may take the job at once.
    results_.frames.emplace_back();
  }
  bool queued = false;
  try {
    job_runner_.submit(job, &queued);
  } catch (...) {
    runner_failed_ = true;
    // submit() can raise an earlier job's failure although this job went in. The number is then
    // taken and must advance, or the next image would share it.
    if (queued) {
      ++frame_count_;
    } else if (!tracking_enabled_) {
      std::lock_guard<std::mutex> lock(results_.mutex);
      // Keeps entry k for frame k: with 3 frames queued and a fourth refused, 3 entries stay and
      // the next image is frame 3.
      results_.frames.pop_back();
    }
    throw;
  }
  ++frame_count_;
}

std::vector<std::vector<Object>> Offline_Face_Detector::get_all_frame_objects() {
  guard_.refuse_reentry("Offline_Face_Detector::get_all_frame_objects", 204);
  if (tracking_enabled_)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Offline_Face_Detector::get_all_frame_objects", 208);
  recover();
  // A failure raised here leaves the entries and the count untouched, so a later call can still
  // collect them; a frame whose detection failed has an empty entry.
  drain();
  std::vector<std::vector<Object>> frames;
  {
    std::lock_guard<std::mutex> lock(results_.mutex);
    frames.swap(results_.frames);
  }
  frame_count_ = 0;
  return frames;
}

void Offline_Face_Detector::finalize_tracks() {
  guard_.refuse_reentry("Offline_Face_Detector::finalize_tracks", 216);
  recover();
  drain();
  // Taken only after drain(): the jobs waited for need this mutex in submit(), so holding it
  // earlier would block both sides.
  std::lock_guard<std::mutex> lock(threaded_tracker_.mutex());
  tracker_.finalize();
}

std::vector<Track> Offline_Face_Detector::get_completed_tracks() {
  guard_.refuse_reentry("Offline_Face_Detector::get_completed_tracks", 226);
  if (!tracking_enabled_)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Offline_Face_Detector::get_completed_tracks", 229);
  std::lock_guard<std::mutex> lock(threaded_tracker_.mutex());
  // Copied and cleared under one lock, so that no track completed in between is cleared unread.
  std::vector<Track> tracks = tracker_.completed_tracks();
  tracker_.clear_completed_tracks();
  return tracks;
}

std::vector<Object> Offline_Face_Detector::get_latest_frame_results(int& frame_number) {
  guard_.refuse_reentry("Offline_Face_Detector::get_latest_frame_results", 234);
  if (!tracking_enabled_)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Offline_Face_Detector::get_latest_frame_results", 237);
  std::lock_guard<std::mutex> lock(threaded_tracker_.mutex());
  // Read under the same lock as the faces, so both belong to one frame: after frames 0, 1 and 2
  // the count is 3 and the number 2.
  frame_number = tracker_.frame_count() - 1;
  return tracker_.latest_frame_results();
}
