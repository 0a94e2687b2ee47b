/*
 * Runs photo face detection on a set of worker threads fed from one queue. A photo enters through
 * add, which files it in the table of queued keys and in one of two lists: urgent photos in a
 * last-in-first-out list, the rest in a list picked from at random. A worker waits in
 * wait_for_work, takes a photo with take_locked and passes it to settings.process without holding
 * the mutex. The photo stays in the table, and counts as queued, until the last copy of its entry
 * is dropped. Pausing stops the taking of photos, not work under way; stopping wakes the workers
 * and joins them.
 */
#include "TDEngine/faces/face_detection_service.hpp"

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TDEngine/base/services.hpp"
#include "TDEngine/faces/detect_image.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "TDEngine/ui_core/photo_calls.hpp"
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

// The queued photos by key, packed for a million of them: an open-addressed table of 16-byte
// entries (linear probing, deletion by backward shift) beside the normal list of keys, so that
// taking a photo touches a few cache lines instead of a tree's scattered nodes. A library
// database is a small number given while any of its photos is queued.
class queue_table {
 public:
  struct key {
    std::int64_t image;
    std::uint32_t db;
    bool operator==(const key&) const = default;
  };
  // Where a queued photo waits: a position in the normal list, or one of these.
  static constexpr std::uint32_t k_working = 0xffffffffu;
  static constexpr std::uint32_t k_priority = 0xfffffffeu;
  // A position in the normal list must stay below the marks above, so add refuses to let the list
  // grow past this.
  static constexpr std::uint32_t k_max_normal = 0xfffffff0u;

  std::size_t size() const { return size_; }

  // The entry's place, or null when the key is not queued.
  std::uint32_t* find(const key& k) {
    // Before the first insert there are no slots to index. Otherwise the probe ends, because
    // insert keeps at least half of the slots free.
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      entry& e = slots_[i];
      if (e.db == k_empty) return nullptr;
      if (e.image == k.image && e.db == k.db) return &e.where;
    }
  }
  // Starts the slot's cache line on its way (a hint: changes nothing).
  void prefetch(const key& k) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(k)], 1);
  }
  // The place of `k`, and whether it was added (with `where`).
  std::pair<std::uint32_t*, bool> insert(const key& k, std::uint32_t where) {
    // Growing first keeps the table at most half full: the ninth key turns 16 slots into 32. It
    // also creates the first slots, and can happen even if the key proves to be present. Pointers
    // returned earlier by find or insert are invalid after it.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      entry& e = slots_[i];
      if (e.db == k_empty) {
        e = {k.image, k.db, where};
        ++size_;
        return {&e.where, true};
      }
      if (e.image == k.image && e.db == k.db) return {&e.where, false};
    }
  }
  // The key must be in the table, since the search does not stop at a free slot. Entries may move,
  // so pointers to their places do not survive this call.
  void erase(const key& k) {
    std::size_t i = home(k);
    while (!(slots_[i].image == k.image && slots_[i].db == k.db)) i = (i + 1) & mask_;
    // Later entries of the probe run move back into the hole unless that puts them before
    // their home slot.
    for (std::size_t j = (i + 1) & mask_; slots_[j].db != k_empty; j = (j + 1) & mask_) {
      const std::size_t h = home({slots_[j].image, slots_[j].db});
      // Both distances are taken modulo the table size, so a run that wraps round the end works
      // too. With the hole at 5 and an entry at 6, home 5 gives 1 >= 1 and it moves; home 6 gives
      // 0 >= 1 and it stays.
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    // The hole has moved to the end of the shifted entries. Freeing that slot, not the erased
    // key's first one, keeps every remaining key reachable from its home.
    slots_[i].db = k_empty;
    --size_;
  }

 private:
  // Marks a free slot in the db field. Database numbers are small indexes into dbs, so they do not
  // reach it.
  static constexpr std::uint32_t k_empty = 0xffffffffu;
  struct entry {
    std::int64_t image;
    std::uint32_t db;
    std::uint32_t where;
  };
  // The database number is shifted clear of image ids below 2^40, then the bits are mixed so that
  // consecutive ids do not fill neighbouring slots. The mask works as a modulo because the slot
  // count is a power of two.
  std::size_t home(const key& k) const {
    std::uint64_t x = static_cast<std::uint64_t>(k.image) + (std::uint64_t{k.db} << 40);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return static_cast<std::size_t>(x ^ (x >> 31)) & mask_;
  }
  void grow() {
    std::vector<entry> old(std::max<std::size_t>(16, slots_.size() * 2), entry{0, k_empty, 0});
    // After the swap old holds the previous entries, which are inserted again because their home
    // depends on the new mask. The doubled table has room for them, so insert does not call grow
    // again here.
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const entry& e : old)
      if (e.db != k_empty) insert({e.image, e.db}, e.where);
  }
  std::vector<entry> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// The state shared by the service, its threads and the entries handed out. Methods ending in
// _locked, and the helpers add and take_locked call, expect the mutex to be held.
struct face_detection_state : std::enable_shared_from_this<face_detection_state> {
  using key = queue_table::key;
  struct key_hash {
    std::size_t operator()(const key& k) const {
      return std::hash<std::int64_t>{}(k.image) ^ (std::size_t{k.db} << 48);
    }
  };
  // A library database and how many of its photos are queued.
  struct database {
    std::weak_ptr<dba::db_sqlite::connection> db;
    // While this is above zero the number stays bound to its database, because queued keys refer
    // to it. At zero the slot may be given to another one.
    std::size_t photos = 0;
  };
  // What a worker's detection_entry points into: the photo's key, and its release.
  struct held {
    // Reads dbs, so it must be built under the mutex. The members are initialised in declaration
    // order, which makes state usable for photo.
    held(std::shared_ptr<face_detection_state> s, const key& k)
        : state(std::move(s)), k(k), photo{Data::Lib::ImageId(k.image), state->dbs[k.db].db} {}
    // Takes the mutex, so the last copy of an entry must not be dropped by a thread that holds it.
    // The lock is released before the state member goes, so the mutex outlives its unlocking.
    ~held() {
      std::lock_guard lock(state->mutex);
      state->remove_locked(k);
      Notifier::set_status(k_images_in_queue, static_cast<std::int64_t>(state->queued.size()));
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    const std::shared_ptr<face_detection_state> state;
    const key k;
    const detection_key photo;
  };

  explicit face_detection_state(FaceDetectionWorkers::settings s)
      : settings(std::move(s)), random(settings.seed ? *settings.seed : std::random_device{}()) {}

  // Must stay declared before random, whose initialiser reads the seed from here.
  const FaceDetectionWorkers::settings settings;

  std::mutex mutex;
  std::condition_variable work_cond;
  std::condition_variable pause_cond;
  queue_table queued;
  std::vector<database> dbs;
  std::list<key> priority;
  // Finds a photo's node in the priority list, so that a repeated request can move it without a
  // search.
  std::unordered_map<key, std::list<key>::iterator, key_hash> in_priority;
  std::vector<key> normal;
  std::mt19937 random;
  bool stop = false;
  float mean_time = 0;
  unsigned num_samples = 0;
  // Stays 0 until start has created every thread; the time estimate is 0 until then.
  unsigned num_threads = 0;
  // Paused means that some guard is still owned. The state keeps only a weak reference, so it does
  // not prolong the pause itself.
  std::weak_ptr<void> pause;
  std::vector<std::thread> threads;
  std::mutex join_mutex;  // one joiner at a time

  bool paused_locked() const { return !pause.expired(); }
  bool empty_locked() const { return priority.empty() && normal.empty(); }

  // The number of the photo's database (one library is one number however its handle was
  // copied, also once it closed), given on first use.
  std::uint32_t database_of(const std::weak_ptr<dba::db_sqlite::connection>& db) {
    std::size_t unused = dbs.size();
    for (std::size_t i = 0; i < dbs.size(); ++i) {
      if (dbs[i].photos == 0) {
        // The lowest free number is reused: with photo counts 3, 0, 2 a new database gets 1. The
        // scan still goes on to the end, since the database may already have a higher number.
        unused = std::min(unused, i);
      } else if (!dbs[i].db.owner_before(db) && !db.owner_before(dbs[i].db)) {
        return static_cast<std::uint32_t>(i);
      }
    }
    if (unused == dbs.size()) dbs.emplace_back();
    dbs[unused] = {db, 0};
    return static_cast<std::uint32_t>(unused);
  }

  void remove_locked(const key& k) {
    queued.erase(k);
    if (--dbs[k.db].photos == 0) dbs[k.db].db.reset();
  }

  // Fills the gap with the last key, so removal costs the same at any position; order does not
  // matter in a list picked at random.
  void remove_from_normal(std::size_t index) {
    const key moved = normal.back();
    normal[index] = moved;
    normal.pop_back();
    // Removing index 0 of A, B, C puts C at 0 and updates its place. Removing index 2 moves
    // nothing, and skipping the write keeps the mark the caller may already have set on the
    // removed key.
    if (index != normal.size()) *queued.find(moved) = static_cast<std::uint32_t>(index);
  }

  void to_front_of_priority(const key& k, std::uint32_t& where) {
    priority.push_front(k);
    where = queue_table::k_priority;
    in_priority[k] = priority.begin();
  }

  void publish_size_if_busy() {
    // With 4 threads, adding a photo publishes the size from the fifth queued photo on. Releasing
    // a photo publishes it whatever the size.
    if (queued.size() > num_threads && !paused_locked())
      Notifier::set_status(k_images_in_queue, static_cast<std::int64_t>(queued.size()));
  }

  // Adds a photo, or moves one that waits already to the front when first is set. A photo being
  // worked on is left alone, so a request made meanwhile does not run it again.
  void add(const Data::Lib::ImageId image, const std::weak_ptr<dba::db_sqlite::connection>& db,
           bool first) {
    std::lock_guard lock(mutex);
    const bool was_empty = empty_locked();
    const key k{image.value, database_of(db)};
    // Checked before the insert, so that a throw leaves no table entry without a place in a list.
    if (!first && normal.size() >= queue_table::k_max_normal)
      throw std::length_error("the face detection queue is full");
    auto [where, inserted] = queued.insert(k, queue_table::k_working);
    if (!inserted) {
      if (!first || *where == queue_table::k_working) return;
      if (*where == queue_table::k_priority) {
        priority.splice(priority.begin(), priority, in_priority.at(k));
      } else {
        // Copied first, because to_front_of_priority overwrites the position through the same
        // reference.
        const std::uint32_t index = *where;
        to_front_of_priority(k, *where);
        remove_from_normal(index);
      }
      return;
    }
    ++dbs[k.db].photos;
    // A worker sleeps without a time limit on this condition only when both lists are empty, so
    // only the first photo needs a wake. Waking before the photo is listed is fine: the mutex is
    // held until it is.
    if (was_empty) work_cond.notify_all();
    if (first) {
      to_front_of_priority(k, *where);
    } else {
      *where = static_cast<std::uint32_t>(normal.size());
      normal.push_back(k);
    }
    publish_size_if_busy();
  }

  // Requires the mutex and a non-empty list.
  detection_entry take_locked() {
    key k;
    if (!priority.empty()) {
      k = priority.front();
      priority.pop_front();
      in_priority.erase(k);
    } else {
      // The three places a pick touches are fetched together: the last key (it fills the
      // hole), the picked key, then the entries of both.
      queued.prefetch(normal.back());
      std::uniform_int_distribution<std::size_t> pick(0, normal.size() - 1);
      const std::size_t index = pick(random);
      k = normal[index];
      queued.prefetch(k);
      remove_from_normal(index);
    }
    *queued.find(k) = queue_table::k_working;
    const auto h = std::make_shared<held>(shared_from_this(), k);
    // The entry points at the photo's key but shares ownership of h, so dropping its last copy
    // runs the release in ~held.
    return detection_entry(h, &h->photo);
  }

  float eta_locked() const {
    if (paused_locked() || num_threads == 0) return 0;
    float eta = mean_time * static_cast<float>(queued.size()) / static_cast<float>(num_threads);
    // With a mean of 2 seconds, 30 photos and 4 threads give 15. One photo at 0.5 seconds would
    // give 0.125 and is raised to 1, so that the published whole number is not 0 while work
    // remains.
    if (queued.size() != 0 && eta < 1) eta = 1;
    return eta;
  }

  void update_stats(float seconds) {
    std::lock_guard lock(mutex);
    // The first 40 samples form a plain average: 1 then 3 gives 2. After that each new one weighs
    // a fortieth: a mean of 2 and a sample of 42 give (39 * 2 + 42) / 40 = 3.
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

  // Runs when the last pause guard goes. The guard has expired by then, so the woken workers find
  // the pause over.
  void unpause() {
    std::lock_guard lock(mutex);
    pause_cond.notify_all();
    publish_size_if_busy();
  }

  // Waits for work; false when stopping.
  bool wait_for_work(std::unique_lock<std::mutex>& lock, detection_worker& worker) {
    // Idle time counts from this call, which is made anew for each photo, and not from the last
    // wake.
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> yielding;  // to photo calls, since
    for (;;) {
      // Tested first on every round, so a stop ends the wait even while paused or with photos left
      // in the queue.
      if (stop) return false;
      if (paused_locked()) {
        pause_cond.wait(lock);
      } else if (!empty_locked()) {
        // A photo's decode beside a grid's takes a share of the processors the user waits on;
        // detection goes on when the photo calls are done.
        if (!settings.yield) return true;
        const auto now = std::chrono::steady_clock::now();
        // Set once per call, so the limit covers all the yielding before one photo. With a limit
        // of 10 seconds and waits of 3, undisturbed waits last 3, 3, 3 and 1.
        if (!yielding) yielding = now;
        const auto yielded = now - *yielding;
        if (yielded >= settings.yield_limit || !settings.yield()) return true;
        work_cond.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                     settings.yield_wait, settings.yield_limit - yielded));
      } else if (worker.detector) {
        // An idle worker with a detector wakes at intervals to check its age. Once the detector is
        // released, the next round waits without a time limit.
        if (std::chrono::steady_clock::now() - t0 >= settings.context_idle) {
          TD_LOG(applog::INFO) << "FaceDetection: releasing detection context";
          worker.detector.reset();
          continue;
        }
        work_cond.wait_for(lock, settings.idle_wait);
      } else {
        work_cond.wait(lock);
      }
    }
  }

  // Rests after a failed photo; false when the service stops meanwhile.
  bool rest() {
    std::unique_lock lock(mutex);
    // The predicate keeps newly added photos from cutting the rest short. wait_for returns its
    // value, so true means stopping.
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
        // Declared outside the lock's scope, so the photo is released without the mutex held. If
        // process throws, unwinding drops this copy before the handler rests, and the failed photo
        // is not put back.
        detection_entry entry;
        {
          std::unique_lock lock(mutex);
          if (!wait_for_work(lock, worker)) throw detection_interrupted();
          entry = take_locked();
        }
        settings.process(entry, worker);
      } catch (const detection_interrupted&) {
        TD_LOG(applog::INFO) << "FaceDetection: thread interrupted";
        // Reached from the wait above or from check_interruption in the middle of a photo; both
        // mean that the service is stopping.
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

  // May be called again, as the destructor does after stop(): threads already joined are skipped.
  // It must not run on a worker, which would then wait for itself.
  void stop_and_join() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      pause_cond.notify_all();
      work_cond.notify_all();
    }
    // The state mutex is free again here, because the workers need it to see the stop and to
    // release their photos.
    std::lock_guard join_lock(join_mutex);
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

// Called on a worker during a photo, to leave it early once a stop is asked for. A pause does not
// throw here.
void detection_worker::check_interruption() const {
  std::lock_guard lock(state_.mutex);
  if (state_.stop) throw detection_interrupted();
}

void detection_worker::process_now(Data::Lib::ImageId image,
                                   const std::weak_ptr<dba::db_sqlite::connection>& db) {
  state_.add(image, db, true);
}

void detection_worker::update_stats(float seconds) { state_.update_stats(seconds); }

FaceDetectionWorkers::settings FaceDetectionWorkers::engine_settings() {
  settings s;
  s.models_path = (platform::executable_path().parent_path() / "models").string();
  s.yield = [] { return photo_calls::busy(); };
  return s;
}

std::shared_ptr<FaceDetectionWorkers> FaceDetectionWorkers::start(unsigned n_threads, settings s) {
  if (n_threads == 0) throw std::invalid_argument("face detection needs at least one thread");
  if (!s.models_path.empty()) zvr::set_models_path(s.models_path.c_str());
  // A caller's own process function is kept, together with its can_detect, which may be empty.
  if (!s.process) {
    // One set of options for every worker: they share what is learnt of the models folder.
    const face_detection::image_options options =
        face_detection::image_options::engine(s.models_path);
    s.can_detect = [options](bool try_models) {
      return face_detection::models_usable(options, try_models);
    };
    s.process = [options](detection_entry& entry, detection_worker& worker) {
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
    // Each thread owns a reference to the state that holds it, so the state cannot go away before
    // the threads have ended and been joined.
    for (unsigned i = 0; i < n_threads; ++i)
      state->threads.emplace_back([state] { state->thread_method(); });
    state->num_threads = n_threads;
  }
  return service;
}

FaceDetectionWorkers::~FaceDetectionWorkers() {
  TD_LOG(applog::INFO) << "FaceDetection: destructor";
  state_->stop_and_join();
  // An entry still held elsewhere keeps the state alive and shows up in this count. Pause guards
  // do not, as they refer to it weakly.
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

// Callers that pause at the same time share one guard, and work resumes when the last copy goes.
// Photos already taken are still finished.
FaceDetection::pause_guard FaceDetectionWorkers::pause() {
  std::lock_guard lock(state_->mutex);
  // The guard points at nothing: only its owners count.
  if (pause_guard current = state_->pause.lock(); current.use_count() > 0) return current;
  std::weak_ptr<face_detection_state> weak = state_;
  // The deleter does the work of the guard. Its weak reference lets a guard outlive the service,
  // in which case releasing it does nothing.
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
  state_->add(image, db.state(), false);
}

void FaceDetectionWorkers::process_now(Data::Lib::ImageId image, const dba::db_sqlite& db) {
  state_->add(image, db.state(), true);
}

bool FaceDetectionWorkers::can_detect(bool try_models) {
  // Without a check in the settings, detection counts as possible.
  return !state_->settings.can_detect || state_->settings.can_detect(try_models);
}

void FaceDetectionWorkers::enqueue(Data::Lib::ImageId image,
                                   const std::weak_ptr<dba::db_sqlite::connection>& db) {
  state_->add(image, db, false);
}

void FaceDetectionWorkers::process_now(Data::Lib::ImageId image,
                                       const std::weak_ptr<dba::db_sqlite::connection>& db) {
  state_->add(image, db, true);
}

namespace {

class workers_service : public FaceDetectionService {
 public:
  std::shared_ptr<FaceDetection> start(unsigned threads) override {
    return FaceDetectionWorkers::start(threads, FaceDetectionWorkers::engine_settings());
  }
  void stop(FaceDetection& service) override {
    // Any other implementation of FaceDetection is left untouched. The stopped object stays valid
    // for its owners.
    if (auto* workers = dynamic_cast<FaceDetectionWorkers*>(&service)) workers->stop();
  }
};

}  // namespace

std::shared_ptr<FaceDetectionService> face_detection_workers_service() {
  return std::make_shared<workers_service>();
}

}  // namespace Logic
