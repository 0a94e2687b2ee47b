/*
 * Runs a pool of lowest-priority threads that take photos from a shared queue and pass them to a
 * processing function. A photo enters through add, gets one slot in a map keyed by image and
 * database, and waits in the priority list or the normal vector until take_locked gives it to a
 * worker. Its slot stays in the map until the worker's entry is released, so the map's size counts
 * waiting and running photos together. One mutex guards the queue, the statistics, the pause and
 * the stop flag. Both stop and the destructor end the threads through stop_and_join.
 */
#include "TDEngine/logic/face_detection_service.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TDEngine/logic/detect_image.hpp"
#include "TDEngine/logic/notifier.hpp"
#include "TDEngine/logic/services.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "platform/paths.hpp"
#include "platform/thread_priority.hpp"
#include "zvr/internal.hpp"

namespace Logic {

namespace {

constexpr unsigned k_mean_samples = 40;
constexpr char k_images_in_queue[] = "ImagesInQueue";
constexpr char k_time_in_queue[] = "TimeInQueue";

}  // namespace

struct face_detection_state : std::enable_shared_from_this<face_detection_state> {
  enum class place { working, priority, normal };
  struct slot;
  struct key_less {
    // Databases are ordered by shared ownership, which does not change when a connection expires,
    // so keys already in the map keep their order. The same image number in two databases makes
    // two entries.
    bool operator()(const detection_key& a, const detection_key& b) const {
      if (a.image.value != b.image.value) return a.image.value < b.image.value;
      return a.db.owner_before(b.db);
    }
  };
  using queue_map = std::map<detection_key, slot, key_less>;
  // Says where a photo waits and how to reach it there without a search: in_priority is meaningful
  // only for place::priority, in_normal only for place::normal.
  struct slot {
    place where = place::working;
    std::list<queue_map::iterator>::iterator in_priority;
    std::size_t in_normal = 0;
  };

  explicit face_detection_state(FaceDetectionWorkers::settings s)
      : settings(std::move(s)), random(settings.seed ? *settings.seed : std::random_device{}()) {}

  const FaceDetectionWorkers::settings settings;

  std::mutex mutex;
  std::condition_variable work_cond;
  std::condition_variable pause_cond;
  // Owns the entries. The two containers below hold iterators into it, which std::map keeps valid
  // while other entries come and go; a photo being processed is in neither.
  queue_map queued;
  std::list<queue_map::iterator> priority;
  std::vector<queue_map::iterator> normal;
  std::mt19937 random;
  bool stop = false;
  float mean_time = 0;
  unsigned num_samples = 0;
  unsigned num_threads = 0;
  // Expires when the last copy of the guard is released, and that alone ends the pause.
  std::weak_ptr<void> pause;
  std::vector<std::thread> threads;
  std::mutex join_mutex;  // one joiner at a time

  bool paused_locked() const { return !pause.expired(); }
  bool empty_locked() const { return priority.empty() && normal.empty(); }

  // Fills the gap with the last element, so removal takes constant time: taking index 1 out of
  // four moves element 3 to index 1 and corrects its slot. The order changes, which does not
  // matter since normal photos are picked at random.
  void remove_from_normal(std::size_t index) {
    normal[index] = normal.back();
    normal[index]->second.in_normal = index;
    normal.pop_back();
  }

  void to_front_of_priority(queue_map::iterator it) {
    priority.push_front(it);
    it->second.where = place::priority;
    it->second.in_priority = priority.begin();
  }

  // With 4 threads, the fifth photo in the map is the first one reported here.
  void publish_size_if_busy() {
    if (queued.size() > num_threads && !paused_locked())
      Notifier::set_status(k_images_in_queue, static_cast<std::int64_t>(queued.size()));
  }

  // Keeps one entry per photo. Asking again without first changes nothing, asking with first moves
  // a waiting photo to the front, and a photo already being processed is left alone. The latest
  // urgent request is therefore served first.
  void add(const detection_key& key, bool first) {
    std::lock_guard lock(mutex);
    const bool was_empty = empty_locked();
    auto [it, inserted] = queued.try_emplace(key);
    if (!inserted) {
      slot& s = it->second;
      if (!first || s.where == place::working) return;
      if (s.where == place::priority) {
        // Splicing relinks the same node, so the stored in_priority iterator stays valid.
        priority.splice(priority.begin(), priority, s.in_priority);
      } else {
        remove_from_normal(s.in_normal);
        to_front_of_priority(it);
      }
      return;
    }
    // Workers wait for photos only while both lists are empty, so later additions need no wake-up.
    // The mutex is held until add returns, so a woken worker finds the photo in its list.
    if (was_empty) work_cond.notify_all();
    if (first) {
      to_front_of_priority(it);
    } else {
      it->second.where = place::normal;
      it->second.in_normal = normal.size();
      normal.push_back(it);
    }
    publish_size_if_busy();
  }

  // Requires the mutex and a non-empty list.
  detection_entry take_locked() {
    queue_map::iterator it;
    if (!priority.empty()) {
      it = priority.front();
      priority.pop_front();
    } else {
      // The bounds are inclusive, and on an empty vector size() - 1 would wrap around, hence the
      // non-empty requirement.
      std::uniform_int_distribution<std::size_t> pick(0, normal.size() - 1);
      const std::size_t index = pick(random);
      it = normal[index];
      remove_from_normal(index);
    }
    it->second.where = place::working;
    // Releasing the entry is what erases the photo from the map, also when processing throws. The
    // deleter locks the mutex, so an entry must not be released while it is held; the captured
    // pointer keeps the state alive until then.
    return detection_entry(&it->first, [self = shared_from_this(), it](const detection_key*) {
      std::lock_guard lock(self->mutex);
      self->queued.erase(it);
      Notifier::set_status(k_images_in_queue, static_cast<std::int64_t>(self->queued.size()));
    });
  }

  // Remaining seconds: a mean of 2 with 30 photos and 4 threads gives 15. While photos remain the
  // result is at least 1, so its integer form does not drop to 0 early.
  float eta_locked() const {
    if (paused_locked() || num_threads == 0) return 0;
    float eta = mean_time * static_cast<float>(queued.size()) / static_cast<float>(num_threads);
    if (!queued.empty() && eta < 1) eta = 1;
    return eta;
  }

  // Plain average over the first 40 samples, then a moving one in which a new sample weighs 1/40:
  // a mean of 2 and a photo of 6 seconds give (39 * 2 + 6) / 40 = 2.1.
  void update_stats(float seconds) {
    std::lock_guard lock(mutex);
    if (num_samples < k_mean_samples) {
      mean_time = (static_cast<float>(num_samples) * mean_time + seconds) /
                  static_cast<float>(num_samples + 1);
      ++num_samples;
    } else {
      mean_time = (static_cast<float>(k_mean_samples - 1) * mean_time + seconds) /
                  static_cast<float>(k_mean_samples);
    }
    const float eta = eta_locked();
    TD_LOG(applog::INFO) << "  MEAN_SAMPLES=" << k_mean_samples << "  num_samples=" << num_samples
                         << "  mean_time=" << mean_time << "  queue_size=" << queued.size()
                         << "  threads=" << num_threads << "  eta=" << eta;
    Notifier::set_status(k_time_in_queue, static_cast<std::int64_t>(eta));
  }

  // Called from the guard's deleter, when its use count is already zero, so the pause reads as
  // over unless a new one has begun.
  void unpause() {
    std::lock_guard lock(mutex);
    pause_cond.notify_all();
    publish_size_if_busy();
  }

  // Waits for work; false when stopping.
  bool wait_for_work(std::unique_lock<std::mutex>& lock, detection_worker& worker) {
    // Taken once per call, so wake-ups without work do not restart the idle time, and time spent
    // paused counts towards it.
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      // Checked before the pause and the queue, so stopping also ends paused workers and leaves
      // waiting photos unprocessed.
      if (stop) return false;
      if (paused_locked()) {
        pause_cond.wait(lock);
      } else if (!empty_locked()) {
        return true;
      } else if (worker.detector) {
        if (std::chrono::steady_clock::now() - t0 >= settings.context_idle) {
          TD_LOG(applog::INFO) << "FaceDetection: releasing detection context";
          worker.detector.reset();
          continue;
        }
        // Timed so that the idle limit is checked again even if no photo arrives; once the
        // detector is gone, the untimed wait below is enough.
        work_cond.wait_for(lock, settings.idle_wait);
      } else {
        work_cond.wait(lock);
      }
    }
  }

  // Rests after a failed photo; false when the service stops meanwhile.
  bool rest() {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so new photos signalled on this condition do not cut
    // the rest short; only stop does.
    return !work_cond.wait_for(lock, settings.error_pause, [&] { return stop; });
  }

  void thread_method() {
    applog::scoped_module scope(
        applog::module("FACEDET", applog::module::numbered | applog::module::thread_module),
        applog::INFO);
    platform::set_thread_priority_lowest();
    detection_worker worker(*this);
    for (;;) {
      try {
        // Declared outside the locked block so that its release, which locks the mutex, comes
        // after the unlock. It is released before a catch clause runs, so a failed photo has left
        // the queue before the rest begins.
        detection_entry entry;
        {
          std::unique_lock lock(mutex);
          // Stopping while waiting takes the same way out as check_interruption during a photo.
          if (!wait_for_work(lock, worker)) throw detection_interrupted();
          entry = take_locked();
        }
        settings.process(entry, worker);
      } catch (const detection_interrupted&) {
        TD_LOG(applog::INFO) << "FaceDetection: thread interrupted";
        break;
      } catch (const boost::exception& e) {
        TD_LOG(applog::WARNING) << "FaceDetection: exception: " << boost::diagnostic_information(e);
        if (!rest()) break;
      } catch (const std::exception& e) {
        TD_LOG(applog::WARNING) << "FaceDetection: exception: " << e.what();
        if (!rest()) break;
      } catch (...) {
        // Whatever a photo throws, the worker goes on with the queue.
        TD_LOG(applog::WARNING) << "FaceDetection: exception: unknown";
        if (!rest()) break;
      }
    }
    if (worker.detector) {
      TD_LOG(applog::INFO) << "FaceDetection: cleanup detection context";
      worker.detector.reset();
    }
  }

  // Can be called again, as the destructor does after stop(): joined threads are skipped. The
  // state mutex is released before joining because workers need it to finish.
  void stop_and_join() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      pause_cond.notify_all();
      work_cond.notify_all();
    }
    std::lock_guard join_lock(join_mutex);
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

// Thrown inside the processing function, this ends the worker's loop instead of counting as a
// failed photo.
void detection_worker::check_interruption() const {
  std::lock_guard lock(state_.mutex);
  if (state_.stop) throw detection_interrupted();
}

void detection_worker::process_now(Data::Lib::ImageId image,
                                   const std::weak_ptr<dba::db_sqlite::connection>& db) {
  state_.add({image, db}, true);
}

void detection_worker::update_stats(float seconds) { state_.update_stats(seconds); }

FaceDetectionWorkers::settings FaceDetectionWorkers::engine_settings() {
  settings s;
  s.models_path = (platform::executable_path().parent_path() / "models").string();
  return s;
}

std::shared_ptr<FaceDetectionWorkers> FaceDetectionWorkers::start(unsigned n_threads, settings s) {
  if (n_threads == 0) throw std::invalid_argument("face detection needs at least one thread");
  if (!s.models_path.empty()) zvr::set_models_path(s.models_path.c_str());
  if (!s.process) {
    // One set of options for every worker: they share what is learnt of the models folder.
    s.process = [options = face_detection::image_options::engine(s.models_path)](
                    detection_entry& entry, detection_worker& worker) {
      face_detection::process_image(entry, worker, options);
    };
  }
  auto state = std::make_shared<face_detection_state>(std::move(s));
  Notifier::set_status(k_images_in_queue, 0);
  Notifier::set_status(k_time_in_queue, 0);
  auto service = std::make_shared<FaceDetectionWorkers>(state);
  TD_LOG(applog::INFO) << "FaceDetection: starting " << n_threads << " threads";
  {
    // Workers may take photos only once every thread is counted.
    std::lock_guard lock(state->mutex);
    for (unsigned i = 0; i < n_threads; ++i)
      state->threads.emplace_back([state] { state->thread_method(); });
    state->num_threads = n_threads;
  }
  return service;
}

FaceDetectionWorkers::~FaceDetectionWorkers() {
  TD_LOG(applog::INFO) << "FaceDetection: destructor";
  state_->stop_and_join();
  // The threads' references are gone after the joins, and pause guards hold only weak ones; an
  // entry still unreleased would show up here.
  if (state_.use_count() != 1)
    TD_LOG(applog::WARNING) << "FaceDetection: internal state pointer not unique ("
                            << state_.use_count() << ")";
  state_.reset();
  TD_LOG(applog::INFO) << "FaceDetection: destructor (done)";
}

void FaceDetectionWorkers::stop() {
  TD_LOG(applog::INFO) << "FaceDetection::stop() start";
  state_->stop_and_join();
  TD_LOG(applog::INFO) << "FaceDetection::stop() done";
}

FaceDetection::queue_status FaceDetectionWorkers::status() {
  std::lock_guard lock(state_->mutex);
  return {static_cast<std::int64_t>(state_->queued.size()), state_->eta_locked()};
}

// Overlapping callers share one guard, so workers resume after the last copy goes. Photos already
// being processed carry on.
FaceDetection::pause_guard FaceDetectionWorkers::pause() {
  std::lock_guard lock(state_->mutex);
  // The guard points at nothing: only its owners count.
  if (pause_guard current = state_->pause.lock(); current.use_count() > 0) return current;
  // Weak, so a guard may outlive the service; its release then does nothing.
  std::weak_ptr<face_detection_state> weak = state_;
  pause_guard guard(static_cast<void*>(nullptr), [weak](void*) {
    if (const auto state = weak.lock()) state->unpause();
  });
  state_->pause = guard;
  TD_LOG(applog::INFO) << "FaceDetection: paused";
  Notifier::set_status(k_time_in_queue, 0);
  return guard;
}

bool FaceDetectionWorkers::is_paused() {
  std::lock_guard lock(state_->mutex);
  return state_->paused_locked();
}

void FaceDetectionWorkers::enqueue(Data::Lib::ImageId image, const dba::db_sqlite& db) {
  state_->add({image, db.state()}, false);
}

void FaceDetectionWorkers::process_now(Data::Lib::ImageId image, const dba::db_sqlite& db) {
  state_->add({image, db.state()}, true);
}

void FaceDetectionWorkers::enqueue(Data::Lib::ImageId image,
                                   const std::weak_ptr<dba::db_sqlite::connection>& db) {
  state_->add({image, db}, false);
}

void FaceDetectionWorkers::process_now(Data::Lib::ImageId image,
                                       const std::weak_ptr<dba::db_sqlite::connection>& db) {
  state_->add({image, db}, true);
}

namespace {

class workers_service : public FaceDetectionService {
 public:
  std::shared_ptr<FaceDetection> start(unsigned threads) override {
    return FaceDetectionWorkers::start(threads, FaceDetectionWorkers::engine_settings());
  }
  void stop(FaceDetection& service) override {
    // A service of another class is left untouched.
    if (auto* workers = dynamic_cast<FaceDetectionWorkers*>(&service)) workers->stop();
  }
};

}  // namespace

std::shared_ptr<FaceDetectionService> face_detection_workers_service() {
  return std::make_shared<workers_service>();
}

}  // namespace Logic
