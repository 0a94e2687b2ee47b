// Offline_Face_Detector: the batch detector. Images queue on a bounded job queue, a worker
// pool detects them with one detector set per worker, and the results come back per frame in
// the order of the calls, or go to the tracker strictly in frame order.
//
// WHAT THIS REPRESENTS
//   add_image numbers the frame, pre-processes it for the tracker (tracking on) and queues a
//   Detection_Job, waiting while the queue is full. A job runs the shared per-image pipeline
//   on its worker's set, then either stores the faces in its frame's entry of the results list
//   and calls the results callback (tracking off), or hands the frame to the Threaded_Tracker,
//   which tracks frames 0, 1, 2 ... without gaps and calls the callback for each.
//
// ERRORS
//   A job's failure is kept by its worker and raised in the caller's next add_image,
//   collection or finalize_tracks; the call after that starts the workers again first, so
//   no image is lost and nobody waits on a queue without workers. A detection failure with
//   tracking on still hands its frame, without faces, to the tracker. A callback that calls an
//   operation of its own detector gets ERR_UNSUPPORTED_USE instead of a deadlock.
//
// THREADS
//   The operations are the owner's, one call at a time. Three locks, never two held at once:
//   the image queue's, the results lock and the Threaded_Tracker's; callbacks run under the
//   second (tracking off) or the third (tracking on).
#pragma once

#include <atomic>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "production/core/detection/threaded/combined_face_detector.hpp"
#include "production/core/general/threading/job_runner.hpp"

// Marks the thread that runs a results callback, so that the detector's own operations can
// refuse to be called from inside it.
class Callback_Guard {
 public:
  // Raises ERR_UNSUPPORTED_USE from `function` when called from inside a callback.
  void refuse_reentry(const char* function, int line) const;
  // Calls the callback with the calling thread marked.
  int call(detection_results_callback callback, int frame_number,
           const boost::shared_ptr<Image>& image, std::vector<Object>* faces, void* data);

 private:
  std::atomic<std::thread::id> thread_{};
};

// Hands frames to one Tracker in frame-number order, whatever order they arrive in.
class Threaded_Tracker {
 public:
  Threaded_Tracker(Tracker* tracker, detection_results_callback callback, void* callback_data,
                   Callback_Guard* guard);

  // Queues the frame, then tracks every waiting frame whose turn it is, calling the callback
  // for each. A frame is taken off the queue before it is tracked, so a failing step or
  // callback (ERR_CALLBACK_ERROR) leaves no frame behind.
  void submit(tracker_frame_t frame);

  // Guards the tracker: the owner takes it around its own track queries.
  std::mutex& mutex() { return mutex_; }
  int pending_count();

 private:
  struct later_frame {
    bool operator()(const tracker_frame_t& a, const tracker_frame_t& b) const {
      return a.frame_number > b.frame_number;
    }
  };

  std::mutex mutex_;
  Tracker* tracker_;
  std::priority_queue<tracker_frame_t, std::vector<tracker_frame_t>, later_frame> pending_;
  detection_results_callback callback_;
  void* callback_data_;
  Callback_Guard* guard_;
};

// The faces of each frame queued since the last collection, entry k for frame k.
struct frame_results_t {
  std::mutex mutex;
  std::vector<std::vector<Object>> frames;
};

class Offline_Face_Detector;

// One queued image. A default job (a free queue slot) holds nothing.
struct Detection_Job {
  tracker_frame_t frame;
  int result_index = -1;
  Combined_Face_Detector* detector = nullptr;
  frame_results_t* results = nullptr;
  Threaded_Tracker* threaded_tracker = nullptr;
  bool tracking_enabled = false;
  detection_results_callback results_callback = nullptr;
  void* results_callback_data = nullptr;
  Callback_Guard* guard = nullptr;

  void run(int worker) const;
};

class Offline_Face_Detector : public Combined_Face_Detector {
 public:
  // num_threads workers, each with its own detector set; image_queue_size below 2 raises.
  explicit Offline_Face_Detector(detector_configuration_t configuration);
  // Drops the images still queued (never detected nor reported), lets the running jobs end;
  // a kept failure is dropped. Never throws.
  ~Offline_Face_Detector() override;

  // Queues the image as the next frame, waiting while the queue is full. With tracking, an
  // image of another size than the first raises ERR_INCONSISTENT_IMAGE_DIMENSIONS and keeps
  // the frame number. frame_count advances once the job is queued, even when a kept failure
  // is raised in the same call.
  void add_image(const boost::shared_ptr<Image>& image);
  // Tracking off only (208): waits for every queued image, hands over the faces of every frame
  // since the last collection, and numbers frames from 0 again.
  std::vector<std::vector<Object>> get_all_frame_objects();
  // Waits for every queued image, then ends every open track.
  void finalize_tracks() override;
  // Tracking on only (229); each ended track once; queued images are not waited for.
  std::vector<Track> get_completed_tracks() override;
  // Tracking on only (237): the newest tracked frame's faces and its number; -1 before any.
  std::vector<Object> get_latest_frame_results(int& frame_number);

  // Producers waiting for a queue slot (0 or 1: the owner is one thread).
  int waiting_producers() const { return job_runner_.queue().waiting_producers(); }
  // Images queued and not yet taken by a worker.
  int queued_images() const { return job_runner_.queue().size(); }
  // Detected frames waiting for an earlier frame before they can be tracked.
  int pending_frames() { return threaded_tracker_.pending_count(); }

 protected:
  // Clears the queue and waits for the running jobs. A derived class that overrides
  // process_image calls it in its own destructor, before its overrides go.
  void stop_jobs() noexcept;

 private:
  // After a raised failure the workers have stopped: start them again.
  void recover();
  // restart() of the runner; a failure it raises leaves the workers to recover().
  void drain();

  frame_results_t results_;
  Callback_Guard guard_;
  Threaded_Tracker threaded_tracker_;
  std::shared_ptr<Worker_Pool> worker_pool_;
  Fixed_Queue_Job_Runner<Detection_Job> job_runner_;
  detection_results_callback results_callback_;
  void* results_callback_data_;
  bool runner_failed_ = false;
};
