#include "TDEngine/faces/face_detection_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/faces/detect_image.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/sink.hpp"

namespace face_detection_service_test {

using Logic::detection_entry;
using Logic::detection_worker;
using Logic::FaceDetectionWorkers;
using Data::Lib::ImageId;
using namespace std::chrono_literals;

constexpr auto k_guard = std::chrono::seconds(20);

class log_lines : public applog::filter_sink {
 public:
  log_lines() : filter_sink(applog::INFO) {}
  void write(const std::string& text, bool date_line, bool) override {
    if (date_line) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
    changed_.notify_all();
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }
  bool wait_for(const std::string& text, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, k_guard, [&] { return count_locked(text) >= times; });
  }

 private:
  std::size_t count_locked(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A face detector that finds nothing: it only marks that a worker holds a context.
class no_faces : public Logic::face_detection::face_detector {
 public:
  std::vector<Logic::face_detection::detected_face> detect(
      const cv::Mat&, const std::function<void()>&) override {
    return {};
  }
};

// Records what the workers take; while `hold` is set each worker waits after taking its photo.
class recorder {
 public:
  struct taken {
    std::int64_t image;
    const void* db;
  };

  void process(detection_entry& entry, detection_worker& worker) {
    std::unique_lock lock(mutex_);
    const taken t{entry->image.value, entry->db.lock().get()};
    had_detector_.push_back(worker.detector != nullptr);
    if (on_take) on_take(entry, worker);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    entry.reset();  // the photo leaves the queue before it is counted as done
    taken_.push_back(t);
    changed_.notify_all();
    if (t.image < 0) throw std::runtime_error("boom");
  }
  FaceDetectionWorkers::image_processor processor() {
    return [this](detection_entry& e, detection_worker& w) { process(e, w); };
  }
  void set_hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Waits until `n` photos are done (or, with `started`, until `n` were taken).
  bool wait_done(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, k_guard, [&] { return taken_.size() >= n; });
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, k_guard, [&] { return had_detector_.size() >= n; });
  }
  std::vector<std::int64_t> images() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (const taken& t : taken_) out.push_back(t.image);
    return out;
  }
  std::vector<taken> all() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::vector<bool> had_detector() {
    std::lock_guard lock(mutex_);
    return had_detector_;
  }

  // Runs under the recorder's lock right after a photo is taken.
  std::function<void(detection_entry&, detection_worker&)> on_take;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<taken> taken_;
  std::vector<bool> had_detector_;
};

class FaceDetectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { applog::add_sink(log_); }
  void TearDown() override {
    rec_.set_hold(false);
    if (service_) service_->stop();
    service_.reset();
    applog::remove_sink(log_);
  }
  FaceDetectionWorkers::settings settings() {
    FaceDetectionWorkers::settings s;
    s.seed = 7;
    s.error_pause = 0ms;
    s.process = rec_.processor();
    return s;
  }
  void start(unsigned threads) { service_ = FaceDetectionWorkers::start(threads, settings()); }
  // Stops the service; a stop that still waits after k_guard ends the test binary, since the
  // workers it waits for would never end.
  void stop_within_guard() {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::thread watch([&] {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, k_guard, [&] { return stopped; })) {
        std::fprintf(stderr, "FAILED: the workers still run %lld s after a stop\n",
                     static_cast<long long>(k_guard.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
    service_->stop();
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
    watch.join();
  }
  static std::int64_t images_in_queue() { return Logic::Notifier::get_status("ImagesInQueue"); }

  std::shared_ptr<log_lines> log_ = std::make_shared<log_lines>();
  recorder rec_;
  std::shared_ptr<FaceDetectionWorkers> service_;
  dba::db_sqlite db_a_ = dba::db_sqlite::open(":memory:");
  dba::db_sqlite db_b_ = dba::db_sqlite::open(":memory:");
};

TEST_F(FaceDetectionServiceTest, ZeroThreadsAreRefused) {
  EXPECT_THROW(FaceDetectionWorkers::start(0, settings()), std::invalid_argument);
}

// Priority photos in order, newest first; the others once each, in the seeded random order;
// duplicates change nothing; one image id of two libraries is two photos.
TEST_F(FaceDetectionServiceTest, QueueOrderAndDuplicates) {
  start(1);
  auto guard = service_->pause();
  for (std::int64_t i = 1; i <= 6; ++i) service_->enqueue(ImageId(i), db_a_);
  for (std::int64_t i = 10; i <= 12; ++i) service_->process_now(ImageId(i), db_a_);
  service_->process_now(ImageId(3), db_a_);   // moves from the normal list to the front
  service_->process_now(ImageId(3), db_a_);   // already at the front: stays
  service_->enqueue(ImageId(3), db_a_);       // waits already: nothing
  service_->enqueue(ImageId(11), db_a_);      // waits in the priority list: nothing
  service_->enqueue(ImageId(3), db_b_);       // another library: a photo of its own
  EXPECT_EQ(service_->status().images, 10);
  EXPECT_EQ(service_->status().seconds, 0);  // paused
  EXPECT_EQ(images_in_queue(), 0);           // nothing published while paused
  guard.reset();
  ASSERT_TRUE(rec_.wait_done(10));
  const std::vector<recorder::taken> all = rec_.all();
  ASSERT_EQ(all.size(), 10u);
  std::vector<std::int64_t> order;
  for (const auto& t : all) order.push_back(t.image);
  EXPECT_EQ(std::vector<std::int64_t>(order.begin(), order.begin() + 4),
            (std::vector<std::int64_t>{3, 12, 11, 10}));
  std::vector<std::int64_t> rest(order.begin() + 4, order.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [&](const auto& t) { return t.db == db_b_.state().get(); }),
            1);
  EXPECT_EQ(service_->status().images, 0);
  EXPECT_EQ(images_in_queue(), 0);
}

// The order workers take photos in is the seeded pick of a plain list of the queue: a priority
// list served from its front, and a normal list from which a uniform pick (the seed's
// mt19937) is taken out by moving its last photo into the hole. Many photos of two libraries,
// with photos moved from the normal list to the front and queued again meanwhile.
TEST_F(FaceDetectionServiceTest, TakesPhotosInTheSeededOrderOfAPlainList) {
  struct photo {
    std::int64_t image;
    const void* db;
    bool operator==(const photo&) const = default;
  };
  std::vector<photo> normal, priority;  // priority: the front first
  auto queued = [&](const photo& p) {
    return std::find(normal.begin(), normal.end(), p) != normal.end() ||
           std::find(priority.begin(), priority.end(), p) != priority.end();
  };
  start(1);
  auto guard = service_->pause();
  const dba::db_sqlite* dbs[] = {&db_a_, &db_b_};
  for (int step = 0; step < 3000; ++step) {
    const dba::db_sqlite& db = *dbs[(step * 7) % 5 == 0 ? 1 : 0];
    const photo p{(step * 7919) % 1200 + 1, db.state().get()};
    if (step % 11 == 0) {
      service_->process_now(ImageId(p.image), db);
      if (auto it = std::find(normal.begin(), normal.end(), p); it != normal.end()) {
        *it = normal.back();
        normal.pop_back();
      }
      std::erase(priority, p);
      priority.insert(priority.begin(), p);
    } else {
      service_->enqueue(ImageId(p.image), db);
      if (!queued(p)) normal.push_back(p);
    }
  }
  ASSERT_EQ(service_->status().images, static_cast<std::int64_t>(normal.size() + priority.size()));
  std::vector<photo> expected = priority;
  std::mt19937 random(7);
  while (!normal.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, normal.size() - 1);
    const std::size_t index = pick(random);
    expected.push_back(normal[index]);
    normal[index] = normal.back();
    normal.pop_back();
  }
  guard.reset();
  ASSERT_TRUE(rec_.wait_done(expected.size()));
  std::vector<photo> taken;
  for (const auto& t : rec_.all()) taken.push_back({t.image, t.db});
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(service_->status().images, 0);
}

// A photo being processed is still queued: queueing it again changes nothing.
TEST_F(FaceDetectionServiceTest, PhotoInProcessIsNotQueuedAgain) {
  start(1);
  rec_.set_hold(true);
  service_->enqueue(ImageId(1), db_a_);
  ASSERT_TRUE(rec_.wait_started(1));
  service_->process_now(ImageId(1), db_a_);
  service_->enqueue(ImageId(1), db_a_);
  EXPECT_EQ(service_->status().images, 1);
  rec_.set_hold(false);
  ASSERT_TRUE(rec_.wait_done(1));
  service_->enqueue(ImageId(2), db_a_);
  ASSERT_TRUE(rec_.wait_done(2));
  EXPECT_EQ(rec_.images(), (std::vector<std::int64_t>{1, 2}));
}

// "ImagesInQueue" goes out only when the queue holds more photos than there are workers, on
// resume, and whenever a photo is done.
TEST_F(FaceDetectionServiceTest, ImagesInQueuePublishing) {
  start(4);
  rec_.set_hold(true);
  for (std::int64_t i = 1; i <= 3; ++i) service_->enqueue(ImageId(i), db_a_);
  ASSERT_TRUE(rec_.wait_started(3));
  EXPECT_EQ(images_in_queue(), 0);  // 3 does not exceed 4
  service_->enqueue(ImageId(4), db_a_);
  ASSERT_TRUE(rec_.wait_started(4));
  EXPECT_EQ(images_in_queue(), 0);
  service_->enqueue(ImageId(5), db_a_);
  EXPECT_EQ(images_in_queue(), 5);
  auto guard = service_->pause();
  service_->enqueue(ImageId(6), db_a_);
  EXPECT_EQ(images_in_queue(), 5);  // paused: not published on adding
  guard.reset();
  EXPECT_EQ(images_in_queue(), 6);  // published on resume
  rec_.set_hold(false);
  ASSERT_TRUE(rec_.wait_done(6));
  EXPECT_EQ(images_in_queue(), 0);
}

// Two holders share one guard; detection resumes only when both let go.
TEST_F(FaceDetectionServiceTest, PausesNest) {
  start(2);
  auto first = service_->pause();
  auto second = service_->pause();
  EXPECT_EQ(first, second);
  EXPECT_EQ(log_->count("FaceDetection: paused"), 1u);
  EXPECT_TRUE(service_->is_paused());
  service_->enqueue(ImageId(1), db_a_);
  service_->enqueue(ImageId(2), db_a_);
  first.reset();
  EXPECT_TRUE(service_->is_paused());
  EXPECT_EQ(service_->status().images, 2);
  EXPECT_EQ(service_->status().seconds, 0);
  EXPECT_TRUE(rec_.images().empty());
  second.reset();
  EXPECT_FALSE(service_->is_paused());
  ASSERT_TRUE(rec_.wait_done(2));
}

// The first 40 samples give their plain mean, later ones move it by 1/40; one photo in queue
// with a mean below a second is estimated at one second.
TEST_F(FaceDetectionServiceTest, TimeInQueueEstimate) {
  std::vector<float> samples;
  for (int i = 1; i <= 40; ++i) samples.push_back(static_cast<float>(i));
  samples.push_back(61);
  std::vector<double> seen;
  std::size_t next = 0;
  std::weak_ptr<FaceDetectionWorkers> weak;
  rec_.on_take = [&](detection_entry&, detection_worker& worker) {
    worker.update_stats(samples[next++]);
    seen.push_back(weak.lock()->status().seconds);  // this photo is still queued: 1 of 1
  };
  start(1);
  weak = service_;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    service_->enqueue(ImageId(static_cast<std::int64_t>(i) + 1), db_a_);
    ASSERT_TRUE(rec_.wait_done(i + 1));
  }
  EXPECT_NEAR(seen[39], 20.5, 1e-4);
  EXPECT_NEAR(seen[40], (39 * 20.5 + 61) / 40, 1e-4);
  EXPECT_EQ(Logic::Notifier::get_status("TimeInQueue"), 21);
  EXPECT_EQ(service_->status().seconds, 0);  // empty queue

  samples.assign(1, 0.2f);
  next = 0;
  seen.clear();
  service_.reset();
  start(1);
  weak = service_;
  service_->enqueue(ImageId(1), db_a_);
  ASSERT_TRUE(rec_.wait_done(42));
  EXPECT_EQ(seen[0], 1);
}

// An idle worker gives its detector back once; its next photo finds none.
TEST_F(FaceDetectionServiceTest, IdleWorkerReleasesItsDetectorOnce) {
  auto s = settings();
  s.context_idle = 0ms;
  s.idle_wait = 1h;
  rec_.on_take = [](detection_entry&, detection_worker& worker) {
    if (!worker.detector) worker.detector = std::make_shared<no_faces>();
  };
  service_ = FaceDetectionWorkers::start(1, s);
  service_->enqueue(ImageId(1), db_a_);
  ASSERT_TRUE(log_->wait_for("FaceDetection: releasing detection context"));
  service_->enqueue(ImageId(2), db_a_);
  ASSERT_TRUE(rec_.wait_done(2));
  ASSERT_TRUE(log_->wait_for("FaceDetection: releasing detection context", 2));
  EXPECT_EQ(rec_.had_detector(), (std::vector<bool>{false, false}));
  service_->stop();
  EXPECT_EQ(log_->count("FaceDetection: releasing detection context"), 2u);
  EXPECT_EQ(log_->count("FaceDetection: cleanup detection context"), 0u);
}

// A failed photo is logged, leaves the queue and is not retried; the worker goes on.
TEST_F(FaceDetectionServiceTest, FailedPhotoLeavesTheQueue) {
  start(1);
  service_->enqueue(ImageId(-1), db_a_);
  ASSERT_TRUE(log_->wait_for("FaceDetection: exception: boom"));
  service_->enqueue(ImageId(2), db_a_);
  ASSERT_TRUE(rec_.wait_done(2));
  EXPECT_EQ(rec_.images(), (std::vector<std::int64_t>{-1, 2}));
  EXPECT_EQ(service_->status().images, 0);
}

// The photo calls of the local UI the workers yield to: each worker that finds photos queued asks
// whether calls wait, and takes none while they do.
class waiting_calls {
 public:
  bool ask() {
    std::lock_guard lock(mutex_);
    ++asked_;
    changed_.notify_all();
    return busy_;
  }
  void set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }
  // Waits until asked `n` times or a photo was taken (noted by `taken`).
  bool wait_asked(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, k_guard, [&] { return asked_ >= n || taken_; });
  }
  void taken() {
    std::lock_guard lock(mutex_);
    taken_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = true;
  std::size_t asked_ = 0;
  bool taken_ = false;
};

// While photo calls wait no worker takes a photo, however often it looks; once they are done the
// queue is worked through; a stop ends workers that yield at once, whatever their wait.
TEST_F(FaceDetectionServiceTest, WorkersTakeNoPhotoWhilePhotoCallsWait) {
  for (const auto wait : {std::chrono::milliseconds(1), std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(wait.count());
    const std::size_t taken_before = rec_.had_detector().size();
    // Shared with the workers, which may still ask when an assertion ends the test early.
    const auto calls = std::make_shared<waiting_calls>();
    rec_.on_take = [calls](detection_entry&, detection_worker&) { calls->taken(); };
    auto s = settings();
    s.yield = [calls] { return calls->ask(); };
    s.yield_wait = wait;
    s.yield_limit = 1h;
    service_ = FaceDetectionWorkers::start(2, s);
    service_->enqueue(ImageId(1), db_a_);
    service_->process_now(ImageId(2), db_a_);
    // Each worker asks at least once; with the short wait they go on asking.
    ASSERT_TRUE(calls->wait_asked(wait == std::chrono::milliseconds(1) ? 10 : 2));
    EXPECT_EQ(rec_.had_detector().size(), taken_before);
    if (wait == std::chrono::milliseconds(1)) {
      calls->set_busy(false);
      ASSERT_TRUE(rec_.wait_done(taken_before + 2));
    }
    // A worker that still waits on its hour ends with the stop.
    stop_within_guard();
    EXPECT_EQ(log_->count("FaceDetection: thread interrupted"), wait.count() == 1 ? 2u : 4u);
    service_.reset();
    rec_.on_take = nullptr;
  }
  EXPECT_EQ(rec_.images().size(), 2u);
}

// Calls that never end hold a worker back for yield_limit only, then it takes a photo.
TEST_F(FaceDetectionServiceTest, WorkersYieldForALimitedTime) {
  auto s = settings();
  s.yield = [] { return true; };
  s.yield_wait = 1h;
  s.yield_limit = 20ms;
  service_ = FaceDetectionWorkers::start(2, s);
  service_->enqueue(ImageId(1), db_a_);
  service_->enqueue(ImageId(2), db_a_);
  ASSERT_TRUE(rec_.wait_done(2));
}

// Stop reaches idle, paused and working workers; a second stop only joins.
TEST_F(FaceDetectionServiceTest, StopEndsEveryWorker) {
  start(3);
  rec_.set_hold(true);
  service_->enqueue(ImageId(1), db_a_);
  ASSERT_TRUE(rec_.wait_started(1));
  auto guard = service_->pause();
  rec_.set_hold(false);  // the working one finishes its photo and then finds the pause
  ASSERT_TRUE(rec_.wait_done(1));
  service_->stop();
  EXPECT_EQ(log_->count("FaceDetection: thread interrupted"), 3u);
  service_->stop();
  EXPECT_EQ(log_->count("FaceDetection::stop() done"), 2u);
  guard.reset();
}

}  // namespace face_detection_service_test
