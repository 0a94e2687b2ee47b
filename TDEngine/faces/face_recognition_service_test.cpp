// The recognition thread on a real library and the face library's tiny test models: its wake-ups,
// the order in which it finds work, its loads and idle releases (an injected clock), its stop and
// its restart after a failed pass.
#include "TDEngine/faces/face_recognition_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/events/event_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/faces/detect_image.hpp"
#include "TDEngine/faces/face_detection_service.hpp"
#include "TDEngine/testing/forked_child.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/faces/recognition_changes.hpp"
#include "TDEngine/faces/recognition_test_fixture.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "dba/test_support.hpp"
#include "icache/image_fixtures.hpp"

namespace face_recognition_service_test {

using namespace recognition_test;
using Logic::recognition_service;
using Logic::recognition_settings;
using Logic::testing::waiting_log;

constexpr const char* kSleeping = "FaceRecognition: queue empty (sleeping)";

// A change item that runs a function when applied.
struct call_item final : FR::internal::item_type {
  explicit call_item(std::function<void()> f) : f(std::move(f)) {}
  void apply(FR::internal&, dba::upgrade_transaction&) override { f(); }
  std::function<void()> f;
};

// The service's lines of the log, for failure messages.
std::string service_lines(const waiting_log& log) {
  std::string out;
  for (const std::string& line : log.lines())
    for (const char* part :
         {"FaceRecognition", "interrupted", "limiting", "removing", "Zentrova", "parallel_job"})
      if (line.find(part) != std::string::npos) {
        out += line;
        break;
      }
  return out;
}

class RecognitionService : public Recognition {
 protected:
  void SetUp() override {
    Recognition::SetUp();
    pool_.start(1);
  }
  void TearDown() override {
    service_.reset();
    pool_.stop();
    Recognition::TearDown();
  }

  // Short rests and wakes; idle periods only by the test's clock.
  recognition_settings settings() {
    recognition_settings s;
    s.error_pause = std::chrono::milliseconds(1);
    s.idle_wake = std::chrono::milliseconds(1);
    s.idle_release = std::chrono::seconds(300);
    s.now = [this] {
      return recognition_settings::clock::time_point(std::chrono::milliseconds(clock_ms_.load()));
    };
    s.bound = 100;
    s.seed = 1;
    return s;
  }
  void start(recognition_settings s) { service_ = recognition_service::start(db_, pool_, s); }
  void start() { start(settings()); }
  // Waits for the n-th time the thread falls asleep.
  void wait_idle(std::size_t n) { ASSERT_TRUE(log_->wait(kSleeping, n)) << service_lines(*log_); }
  void advance(std::chrono::seconds by) {
    clock_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
  }
  // Index of the first line holding `part`, or -1.
  int line_of(const std::string& part) const {
    const std::vector<std::string> lines = log_->lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::string suspects() {
    return query("SELECT faceid, personid FROM face_suspects ORDER BY 1, 2");
  }

  std::shared_ptr<waiting_log> log_ = std::make_shared<waiting_log>();
  applog::testing::scoped_sink sink_{log_};
  comm::event_pool pool_{"TEST"};
  std::atomic<std::int64_t> clock_ms_{0};
  std::shared_ptr<recognition_service> service_;
};

// Nothing to do: the thread marks itself idle and sleeps without a face-library context.
TEST_F(RecognitionService, EmptyLibrarySleepsWithoutContext) {
  start();
  wait_idle(1);
  service_->stop();
  const std::string all = service_lines(*log_);
  EXPECT_EQ(log_->count("FaceRecognition: zvr context"), 0u) << all;
  EXPECT_EQ(log_->count("FaceRecognition: cleanup recognition context"), 0u) << all;
  EXPECT_LT(line_of("FaceRecognition: starting thread"), line_of(kSleeping));
  EXPECT_LT(line_of(kSleeping), line_of("FaceRecognition: thread interrupted"));
  EXPECT_LT(line_of("FaceRecognition: thread interrupted"),
            line_of("FaceRecognition::stop() done"));
  service_->stop();  // a second stop is harmless
  service_.reset();
  EXPECT_EQ(log_->count("FaceRecognition: destructor (done)"), 1u);
  EXPECT_EQ(log_->count("not unique"), 0u);
}

// Commits wake the thread through its queue only when they modify faces or persons.
TEST_F(RecognitionService, CommitsOnFacesOrPersonsQueueOneWakeUp) {
  start();
  wait_idle(1);
  service_->stop();  // the listener stays: the queue shows what it adds
  const std::shared_ptr<FR::internal> state = service_->state();
  photo(1);
  EXPECT_TRUE(state->queue.empty());
  run_sql("INSERT INTO main.faces(faceid, imageid) VALUES(10, 1)");
  ASSERT_EQ(state->queue.size(), 1u);
  EXPECT_NE(dynamic_cast<FR::internal::nop_item*>(state->queue.front().get()), nullptr);
  person(1);
  EXPECT_EQ(state->queue.size(), 2u);
}

// A new face while the people are not loaded: one pass asks for both, the next loads them and
// compares; the thread sleeps with the context held, which a stop releases.
TEST_F(RecognitionService, NewFaceLoadsBothKindsThenCompares) {
  photo(1);
  photo(2);
  person(5);
  face(50, 2, kind::good, 5);
  face(51, 2, kind::good, 5);
  face(10, 1, kind::good, std::nullopt, std::nullopt, 1);
  start();
  wait_idle(1);
  EXPECT_EQ(suspects(), "10|5\n");
  EXPECT_EQ(query("SELECT faceid, dirty_sem, suspectid FROM faces WHERE faceid = 10"), "10|0|5\n");
  const int loaded = line_of("FaceRecognition: loading persons");
  ASSERT_GE(loaded, 0) << service_lines(*log_);
  EXPECT_LT(line_of("FaceRecognition: loading unidentified faces"), loaded);
  EXPECT_LT(loaded, line_of("FaceRecognition: comparing 1 faces to 1 persons"));
  EXPECT_EQ(log_->count("FaceRecognition: zvr context"), 1u);

  service_->stop();
  const int interrupted = line_of("FaceRecognition: thread interrupted");
  EXPECT_GT(interrupted, line_of(kSleeping));
  EXPECT_LT(interrupted, line_of("FaceRecognition: cleanup recognition context"));
  EXPECT_LT(line_of("FaceRecognition: cleanup recognition context"),
            line_of("FaceRecognition::stop() done"));
}

// With more unidentified faces than the bound, the oldest photos leave memory.
TEST_F(RecognitionService, BoundDropsTheOldestPhotos) {
  for (int i = 2; i <= 6; ++i) {
    photo(i);
    face(10 * i, i);
  }
  recognition_settings s = settings();
  s.bound = 5;
  start(s);
  wait_idle(1);
  EXPECT_EQ(log_->count("limiting to unidentified faces"), 0u) << service_lines(*log_);
  photo(7);
  face(70, 7);
  // The photo's own commit may wake the service before its face is in: wait for the rest that
  // follows the drop.
  ASSERT_TRUE(log_->wait_after("removing faces for image 2", kSleeping)) << service_lines(*log_);
  service_->stop();
  EXPECT_GE(log_->count("limiting to unidentified faces with image id > 2"), 1u)
      << service_lines(*log_);
  EXPECT_EQ(log_->count("removing faces for image 2"), 1u);
  const FR::internal& state = *service_->state();
  EXPECT_EQ(state.images.count(ImageId(2)), 0u);
  EXPECT_EQ(state.images.count(ImageId(7)), 1u);
  expect_consistent(state);
  // Every photo in memory was clustered; the dropped one had been before.
  EXPECT_EQ(query("SELECT COUNT(*) FROM faces WHERE clusterid IS NULL"), "0\n");
}

// Eleven changed people: one pass re-clusters the ten smallest ids, the next the eleventh.
TEST_F(RecognitionService, ElevenStalePersonsTakeTwoPasses) {
  photo(1);
  photo(2);
  cluster_row(1, 1);
  face(1, 1, kind::good, std::nullopt, 1);
  for (int p = 1; p <= 11; ++p) {
    person(p, 1);
    face(100 + p, 2, kind::good, p);
  }
  std::mutex mutex;
  std::vector<std::int64_t> persons;  // the persons scored, in order
  recognition_settings s = settings();
  std::shared_ptr<FR::internal> state;
  s.score = [&](FR::face_record&, FR::person_record& p) -> std::optional<float> {
    std::lock_guard lock(mutex);
    for (const auto& [id, record] : state->persons)
      if (&record == &p) persons.push_back(id.value);
    return 2.0f;
  };
  {
    std::lock_guard lock(mutex);
    start(s);
    state = service_->state();
  }
  wait_idle(1);
  service_->stop();
  ASSERT_GE(persons.size(), 10u);
  std::vector<std::int64_t> first(persons.begin(), persons.begin() + 10);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(persons.size(), 11u);
  EXPECT_EQ(persons.back(), 11);
  EXPECT_EQ(log_->count("FaceRecognition: comparing 1 faces to 10 persons"), 1u)
      << service_lines(*log_);
  EXPECT_EQ(log_->count("FaceRecognition: comparing 1 faces to 1 persons"), 1u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM persons WHERE dirty_sem <> 0"), "0\n");
}

// A changed person left without faces: its suspects go, the suggestions it held are recomputed.
TEST_F(RecognitionService, FacelessPersonIsCleanedUp) {
  photo(1);
  photo(2);  // a person named on photo 1 would never be suggested there
  person(1, 2);
  person(2);
  face(20, 2, kind::good, 2);
  face(21, 1, kind::good, 1);
  run_sql("UPDATE main.faces SET dirty_sem = NULL WHERE faceid = 21");  // a manual face
  cluster_row(1, 1);
  face(10, 1, kind::good, std::nullopt, 1);
  run_sql(
      "INSERT INTO main.face_suspects(faceid, personid, zvr_score) VALUES "
      "(10, 1, 9.0), (10, 2, 4.0)");
  run_sql("UPDATE main.faces SET suspectid = 1 WHERE faceid = 10");
  recognition_settings s = settings();
  s.score = [](FR::face_record&, FR::person_record&) -> std::optional<float> { return 4.0f; };
  start(s);
  wait_idle(1);
  service_->stop();
  EXPECT_EQ(suspects(), "10|2\n");
  EXPECT_EQ(query("SELECT suspectid FROM faces WHERE faceid = 10"), "2\n");
  EXPECT_EQ(query("SELECT personid, dirty_sem FROM persons ORDER BY 1"), "1|0\n2|0\n");
}

// Idle periods release the people first, then the faces and the context; new work loads both
// again.
TEST_F(RecognitionService, IdlePeriodsReleasePeopleThenFacesAndContext) {
  photo(1);
  photo(2);
  person(5);
  face(50, 2, kind::good, 5);
  face(10, 1, kind::good, std::nullopt, std::nullopt, 1);
  start();
  wait_idle(1);
  const std::size_t finalized = log_->count("Zentrova: finalize sdk");
  advance(std::chrono::seconds(300));
  ASSERT_TRUE(log_->wait("FaceRecognition: releasing person templates")) << service_lines(*log_);
  EXPECT_EQ(log_->count("FaceRecognition: releasing unidentified templates"), 0u);
  advance(std::chrono::seconds(300));
  // The last context goes with the runner's worker, and the face library with it.
  ASSERT_TRUE(log_->wait("Zentrova: finalize sdk", finalized + 1)) << service_lines(*log_);
  EXPECT_LT(line_of("FaceRecognition: releasing unidentified templates"),
            line_of("FaceRecognition: releasing recognition context"));

  face(11, 1, kind::good, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(log_->wait("FaceRecognition: loading persons", 2)) << service_lines(*log_);
  ASSERT_TRUE(log_->wait("FaceRecognition: comparing 1 faces to 1 persons", 2))
      << service_lines(*log_);
  EXPECT_EQ(log_->count("FaceRecognition: loading unidentified faces"), 2u);
  service_->stop();
  const FR::internal& state = *service_->state();
  EXPECT_EQ(state.persons.size(), 1u);
  EXPECT_EQ(state.m_image_by_face.count(FaceId(10)), 1u);
}

// A failing item is logged and not retried: after the rest the next item runs.
TEST_F(RecognitionService, ThrowingItemRestartsWithTheNextItem) {
  start();
  wait_idle(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool second = false;
  Logic::enqueue_change(*service_->state(), std::make_shared<call_item>(
                                                [] { throw std::runtime_error("item failed"); }));
  Logic::enqueue_change(*service_->state(), std::make_shared<call_item>([&] {
    std::lock_guard lock(mutex);
    second = true;
    changed.notify_all();
  }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Logic::testing::guard, [&] { return second; }));
  }
  const int failed = line_of("FaceRecognition: exception: item failed");
  ASSERT_GE(failed, 0) << service_lines(*log_);
  EXPECT_LT(failed, line_of("FaceRecognition: restart"));
}

// A comparison that fails writes nothing; a stop during the rest ends the thread as usual; the
// next run does the work.
TEST_F(RecognitionService, FailedJobWritesNothingAndIsRedoneAfterTheRest) {
  photo(1);
  photo(2);
  person(5);
  face(50, 2, kind::good, 5);
  face(10, 1, kind::good, std::nullopt, std::nullopt, 1);
  recognition_settings s = settings();
  s.error_pause = std::chrono::hours(1);
  s.score = [](FR::face_record&, FR::person_record&) -> std::optional<float> {
    throw std::runtime_error("compare failed");
  };
  start(s);
  ASSERT_TRUE(log_->wait("FaceRecognition: exception: compare failed")) << service_lines(*log_);
  EXPECT_EQ(suspects(), "");
  EXPECT_EQ(query("SELECT dirty_sem FROM faces WHERE faceid = 10"), "1\n");
  service_->stop();
  EXPECT_EQ(log_->count("FaceRecognition: restart"), 0u);
  EXPECT_EQ(log_->count("FaceRecognition: thread interrupted"), 1u) << service_lines(*log_);
  EXPECT_EQ(log_->count("FaceRecognition: cleanup recognition context"), 1u);
  service_.reset();

  int calls = 0;
  s = settings();
  s.score = [&calls](FR::face_record&, FR::person_record&) -> std::optional<float> {
    if (++calls == 1) throw std::runtime_error("compare failed once");
    return 3.0f;
  };
  start(s);
  wait_idle(1);
  service_->stop();
  EXPECT_LT(line_of("compare failed once"), line_of("FaceRecognition: restart"));
  EXPECT_EQ(suspects(), "10|5\n");
  EXPECT_EQ(query("SELECT dirty_sem, suspectid FROM faces WHERE faceid = 10"), "0|5\n");
}

}  // namespace face_recognition_service_test

// End to end: the library object with its recognition service (installed as the engine does),
// photos imported and detected, faces named; and the same with the engine killed while it
// compares.
namespace face_recognition_service_test {

namespace fs = std::filesystem;
namespace detection = Logic::face_detection;

constexpr int kPhotos = 30;  // photos 1-10 show A, 11-20 B, 21-30 C: one face each

// Finds one face per photo, with the template of the test models.
class one_face : public detection::face_detector {
 public:
  std::vector<detection::detected_face> detect(const cv::Mat& picture,
                                               const std::function<void()>&) override {
    detection::detected_face f;
    f.x = picture.cols / 2.0f;
    f.y = picture.rows / 2.0f;
    f.width = f.height = 40;
    f.landmarks = {{1, f.x - 10, f.y - 6}, {0, f.x + 10, f.y - 6}};
    f.template_bytes = templates::get().good;
    return {f};
  }
};

// Whose face is which: the identity (0 A, 1 B, 2 C) of each face, by its photo (imported in
// order, so photo i is "p<i>.jpg"). The scorer gives 5 to a face and a person of one identity
// and nothing otherwise; the test models alone cannot tell faces apart.
struct identities {
  std::mutex mutex;
  std::map<FaceId, int> of_face;
  // hold_next: the next comparison waits until release (the thread then holds no transaction).
  enum class gate { open, armed, held } comparing = gate::open;
  std::condition_variable gate_moved;

  // From the closed library at `base`, or from the open one.
  void read(const std::string& base);
  void read(const dba::db_sqlite& db);
  void hold_next() {
    std::lock_guard lock(mutex);
    comparing = gate::armed;
  }
  bool wait_held() {
    std::unique_lock lock(mutex);
    return gate_moved.wait_for(lock, Logic::testing::guard,
                               [this] { return comparing == gate::held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    comparing = gate::open;
    gate_moved.notify_all();
  }
  FR::person_scorer scorer() {
    return [this](FR::face_record& f, FR::person_record& p) -> std::optional<float> {
      std::unique_lock lock(mutex);
      if (comparing == gate::armed) {
        comparing = gate::held;
        gate_moved.notify_all();
        gate_moved.wait_for(lock, Logic::testing::guard,
                            [this] { return comparing == gate::open; });
      }
      const auto face = of_face.find(Logic::face_id_of(f));
      if (face == of_face.end() || p.clustered_faces.empty()) return std::nullopt;
      const auto person = of_face.find(*p.clustered_faces.begin());
      if (person == of_face.end() || person->second != face->second) return std::nullopt;
      return 5.0f;
    };
  }
};

std::string library_sql(const std::string& base, const std::string& query) {
  const std::string data = base + "/Tandorelle Data/";
  return dba::testing::run_sqlite3(data + "library.db",
                                   "ATTACH '" + data + "templates.db' AS templates; " + query);
}

void identities::read(const std::string& base) {
  const std::string rows = library_sql(base, "SELECT faceid, imageid FROM faces");
  std::lock_guard lock(mutex);
  std::istringstream in(rows);
  std::string line;
  while (std::getline(in, line)) {
    const auto bar = line.find('|');
    of_face[FaceId(std::stoll(line.substr(0, bar)))] = (std::stoi(line.substr(bar + 1)) - 1) / 10;
  }
}

void identities::read(const dba::db_sqlite& db) {
  dba::shared_transaction tr(db);
  Data::Lib::Faces faces(db);
  const auto photos =
      dba::select_distinct_keys(faces.faceid, faces.imageid, dba::sql_boolean::constant(true));
  std::lock_guard lock(mutex);
  for (const auto& [face, image] : photos) of_face[face] = static_cast<int>((image.value - 1) / 10);
}

// One open library as the engine runs it, with the recognition service its factory makes.
class engine_library {
 public:
  engine_library(const std::string& base, bool create, const recognition_settings& settings)
      : log_(std::make_shared<waiting_log>()), sink_(log_), database_(Data::LibDB::make(base)) {
    pool_.start(1);
    Logic::Library::set_event_pool(&pool_);
    previous_ops_ =
        Data::Lib::set_table_operations(std::make_shared<Data::Lib::event_operations>(pool_));
    Logic::FaceRecognition::set_factory(
        [this, settings](const dba::db_sqlite& db,
                         comm::event_pool& events) -> std::shared_ptr<Logic::FaceRecognition> {
          auto service = recognition_service::start(db, events, settings);
          service_ = service;
          return service;
        });
    if (create)
      database_->create();
    else
      database_->open();
    library_ = std::make_shared<Logic::Library::detail>(base, *database_, nullptr, database_);
  }
  ~engine_library() {
    close();
    Logic::FaceRecognition::set_factory({});
    Data::Lib::set_table_operations(previous_ops_);
    Logic::Library::set_event_pool(nullptr);
    pool_.stop();
  }

  void close() {
    if (!library_) return;
    library_.reset();
    database_->close();
  }
  const waiting_log& log() const { return *log_; }
  const dba::db_sqlite& db() const { return *database_; }

  void import_and_detect() {
    for (int i = 1; i <= kPhotos; ++i) library_->process_file("p" + std::to_string(i) + ".jpg");
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    Logic::FaceDetectionWorkers::settings s;
    s.seed = 1;
    s.process = [&](Logic::detection_entry& entry, Logic::detection_worker& worker) {
      detection::image_options options;
      options.make_detector = [] { return std::make_shared<one_face>(); };
      detection::process_image(entry, worker, options);
      std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    };
    auto workers = Logic::FaceDetectionWorkers::start(1, s);
    for (int i = 1; i <= kPhotos; ++i) workers->process_now(ImageId(i), *database_);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Logic::testing::guard, [&] { return done == kPhotos; }));
    lock.unlock();
    workers->stop();
  }
  // Runs `edit` and waits until the recognition thread has since found nothing to do.  The
  // sleeps are counted behind a marker queued after the edit's changes: counted right after the
  // edit, a thread quicker than the test would already have slept once more, and the wait would
  // look for a sleep that never comes.
  template <class F>
  void settle_after(F&& edit) {
    edit();
    drain_events();
    auto sleeps_before = std::make_shared<std::promise<std::size_t>>();
    auto counted = sleeps_before->get_future();
    const std::shared_ptr<recognition_service> service = service_.lock();
    ASSERT_TRUE(service);
    Logic::enqueue_change(*service->state(),
                          std::make_shared<call_item>([sleeps_before, log = log_] {
                            sleeps_before->set_value(log->count(kSleeping));
                          }));
    ASSERT_EQ(counted.wait_for(Logic::testing::guard), std::future_status::ready);
    settle(counted.get() + 1);
  }
  void settle(std::size_t sleeps) {
    ASSERT_TRUE(log_->wait(kSleeping, sleeps)) << service_lines(*log_);
  }
  // Returns once the events posted so far were handed to their subscribers: the pool runs one
  // worker, so a marker event is dispatched after them.
  void drain_events() {
    struct marker {};
    auto dispatched = std::make_shared<std::promise<void>>();
    const auto subscription =
        pool_.subscribe<marker>([dispatched](const marker&) { dispatched->set_value(); });
    pool_.post(marker{});
    ASSERT_EQ(dispatched->get_future().wait_for(Logic::testing::guard), std::future_status::ready);
  }

 private:
  std::shared_ptr<waiting_log> log_;
  applog::testing::scoped_sink sink_;
  comm::event_pool pool_{"EVENTS"};
  std::shared_ptr<Data::Lib::table_operations> previous_ops_;
  std::shared_ptr<Data::LibDB> database_;
  std::shared_ptr<Logic::Library::detail> library_;
  std::weak_ptr<recognition_service> service_;
};

class RecognitionEndToEnd : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    templates::get();
  }
  std::string library(const std::string& name) {
    const std::string base = path(name);
    fs::create_directories(base);
    for (int i = 1; i <= kPhotos; ++i)
      icache::testing::write_jpeg(base + "/p" + std::to_string(i) + ".jpg", 300 + 2 * i, 200,
                                  icache::testing::jpeg_kind::baseline);
    return base;
  }
  recognition_settings settings(identities& who) {
    recognition_settings s;
    s.error_pause = std::chrono::milliseconds(1);
    s.score = who.scorer();
    s.seed = 1;
    return s;
  }

  // What recognition leaves behind, once the library is closed, by photo: detection stores the
  // faces as its workers finish them, so two libraries of the same photos number them apart.
  static std::string results(const std::string& base) {
    return library_sql(base,
                       "SELECT 's', f.imageid, s.personid, s.zvr_score FROM face_suspects s "
                       "JOIN faces f ON f.faceid = s.faceid ORDER BY 2, 3;"
                       "SELECT 'f', imageid, quote(personid), quote(suspectid) FROM faces "
                       "ORDER BY 2");
  }
  // The checks every finished run passes: unnamed A and B faces suspect their person with a
  // score of 1 or more, C faces suggest nobody, everything processed, thumbnails of own faces.
  static void expect_recognised(const std::string& base) {
    const std::string by_identity = "FROM faces f WHERE f.personid IS NULL AND f.imageid BETWEEN ";
    for (const auto& [range, person] : {std::pair{"1 AND 10", "1"}, {"11 AND 20", "2"}}) {
      SCOPED_TRACE(range);
      EXPECT_EQ(library_sql(base, "SELECT COUNT(*), SUM(f.suspectid = " + std::string(person) +
                                      "), SUM((SELECT COUNT(*) FROM face_suspects s WHERE "
                                      "s.faceid = f.faceid AND s.personid = " +
                                      person + " AND s.zvr_score >= 1)) " + by_identity + range),
                "7|7|7\n");
    }
    EXPECT_EQ(library_sql(base, "SELECT COUNT(*), COUNT(f.suspectid) " + by_identity + "21 AND 30"),
              "10|0\n");
    EXPECT_EQ(library_sql(base,
                          "SELECT COUNT(*) FROM persons WHERE dirty_sem <> 0;"
                          "SELECT COUNT(*) FROM faces WHERE personid IS NULL AND dirty_sem <> 0;"
                          "SELECT COUNT(*) FROM persons p WHERE thumbid IS NULL OR thumbid NOT IN "
                          "(SELECT faceid FROM faces f WHERE f.personid = p.personid)"),
              "0\n0\n0\n");
  }
  // The photos of a new library imported and detected, once recognition has settled; whose
  // face is which.
  static void detect_all(engine_library& engine, identities& who) {
    engine.settle(1);
    engine.settle_after([&] { engine.import_and_detect(); });
    who.read(engine.db());
    ASSERT_EQ(who.of_face.size(), static_cast<std::size_t>(kPhotos));
  }
  // The persons a (1) and b (2), and three faces of each named as their own.
  static void name_faces(const dba::db_sqlite& db, identities& who) {
    std::set<FaceId> a, b;
    {
      std::lock_guard lock(who.mutex);
      for (const auto& [face, identity] : who.of_face) {
        if (identity == 0 && a.size() < 3) a.insert(face);
        if (identity == 1 && b.size() < 3) b.insert(face);
      }
    }
    Data::undo_state undo;
    Data::undo_state::record r(undo);
    dba::unique_transaction tr(db);
    Data::Lib::Faces faces(db);
    faces.exec("INSERT INTO main.persons(personid, first_name) VALUES (1, 'a'), (2, 'b')");
    faces.assign_faces(r, PersonId(1), a);
    faces.assign_faces(r, PersonId(2), b);
    tr.commit();
  }
};

// Accepting a person's suggestions and undoing it gives the faces their suggestions back: with
// the person alone and beside another, the undo seen by the thread together with the acceptance
// (which it has not handled yet) or after it has.
TEST_F(RecognitionEndToEnd, UndoneAcceptanceGetsTheSuggestionsBack) {
  const std::string base = library("undo");
  identities who;
  engine_library engine(base, true, settings(who));
  ASSERT_NO_FATAL_FAILURE(detect_all(engine, who));
  const dba::db_sqlite& db = engine.db();
  Data::undo_state undo;
  // Names `faces` after `person`, made first when `made` is set; the undo record.
  const auto name = [&](PersonId person, const std::set<FaceId>& faces, bool made = false) {
    Data::undo_state::record r(undo);
    dba::unique_transaction tr(db);
    Data::Lib::Faces named(db);
    if (made)
      named.exec("INSERT INTO main.persons(personid, first_name) VALUES (" +
                 std::to_string(person.value) + ", 'p')");
    named.assign_faces(r, person, faces);
    tr.commit();
    return r.to_json();
  };
  // The unnamed faces of photos [first, last] suggesting `person`.
  const auto suggesting = [&](PersonId person, int first, int last) {
    dba::shared_transaction tr(db);
    Data::Lib::Faces faces(db);
    std::vector<std::int64_t> ids;
    for (FaceId id : dba::select_distinct_ids(
             faces.faceid, faces.suspectid == person && dba::is_null(faces.personid) &&
                               dba::greater_equal(faces.imageid, ImageId(first)) &&
                               dba::less_equal(faces.imageid, ImageId(last))))
      ids.push_back(id.value);
    return ids;
  };
  const auto first_faces = [&](int identity) {
    std::set<FaceId> out;
    std::lock_guard lock(who.mutex);
    for (const auto& [face, of] : who.of_face)
      if (of == identity && out.size() < 3) out.insert(face);
    return out;
  };
  const PersonId a(1), b(2);
  engine.settle_after([&] { name(a, first_faces(0), true); });
  const std::vector<std::int64_t> suggested = suggesting(a, 1, 10);
  ASSERT_EQ(suggested.size(), 7u);
  std::set<FaceId> accepting;
  for (std::int64_t id : suggested) accepting.insert(FaceId(id));
  const FaceId c_face = *first_faces(2).begin();

  for (const bool beside_b : {false, true}) {
    if (beside_b) engine.settle_after([&] { name(b, first_faces(1), true); });
    for (const bool at_once : {true, false}) {
      SCOPED_TRACE(std::string(beside_b ? "beside b" : "a alone") +
                   (at_once ? ", undone at once" : ", undone after recognition"));
      json::value accepted;
      if (at_once) {
        // The thread compares a changed face meanwhile; it sees both edits when it goes on.
        who.hold_next();
        {
          dba::unique_transaction tr(db);
          Data::Lib::Faces raise(db);
          raise.dirty_sem.set(raise.dirty_sem + 1);
          raise.update(raise.faceid == c_face);
          tr.commit();
        }
        ASSERT_TRUE(who.wait_held());
        accepted = name(a, accepting);
        undo.apply(accepted);
        engine.drain_events();
        engine.settle_after([&] { who.release(); });
      } else {
        engine.settle_after([&] { accepted = name(a, accepting); });
        EXPECT_EQ(suggesting(a, 1, 10), std::vector<std::int64_t>{});
        engine.settle_after([&] { undo.apply(accepted); });
      }
      EXPECT_EQ(suggesting(a, 1, 10), suggested);
      if (beside_b) {
        EXPECT_EQ(suggesting(b, 11, 20).size(), 7u);
      }
    }
  }
  engine.close();
  expect_recognised(base);
}

TEST_F(RecognitionEndToEnd, NamedFacesSuggestTheirPeople) {
  const std::string base = library("e2e");
  identities who;
  {
    engine_library engine(base, true, settings(who));
    ASSERT_NO_FATAL_FAILURE(detect_all(engine, who));
    engine.settle_after([&] { name_faces(engine.db(), who); });
  }
  expect_recognised(base);

  // Deleting b: its suspects and suggestions go, and nothing is left to do.
  {
    engine_library engine(base, false, settings(who));
    engine.settle(1);
    engine.settle_after([&] {
      Data::undo_state undo;
      Data::undo_state::record r(undo);
      dba::unique_transaction tr(engine.db());
      Data::Lib::Persons(engine.db()).delete_person_links(r, {PersonId(2)});
      tr.commit();
    });
  }
  EXPECT_EQ(library_sql(base,
                        "SELECT COUNT(*) FROM face_suspects WHERE personid = 2;"
                        "SELECT COUNT(*) FROM faces WHERE suspectid = 2;"
                        "SELECT COUNT(*) FROM faces WHERE personid IS NULL AND suspectid = 1"),
            "0\n0\n7\n");
}

}  // namespace face_recognition_service_test

namespace face_recognition_service_test {

// Tells the parent through `pipe` when the recognition thread starts comparing.
class report_comparing : public applog::filter_sink {
 public:
  explicit report_comparing(int pipe) : applog::filter_sink(applog::INFO), pipe_(pipe) {}
  void write(const std::string& text, bool, bool) override {
    if (sent_ || text.find("FaceRecognition: comparing") == std::string::npos) return;
    sent_ = true;
    const char byte = 'c';
    if (::write(pipe_, &byte, 1) != 1) ::_exit(4);
  }

 private:
  const int pipe_;
  std::atomic<bool> sent_ = false;
};

enum class phase { detect, recognise, recognise_until_killed };

class RecognitionCrash : public RecognitionEndToEnd {
 protected:
  // One engine run in a child: `detect` creates the library, imports and detects the photos;
  // the others open it and recognise until nothing is left to do, the last reporting to the
  // parent when it compares and then holding until it is killed.
  void run_child(const std::string& base, phase p) {
    Logic::testing::run_forked(
        [&](int pipe) {
          identities who;
          if (p != phase::detect) who.read(base);
          std::shared_ptr<report_comparing> reporter;
          if (p == phase::recognise_until_killed) {
            reporter = std::make_shared<report_comparing>(pipe);
            applog::add_sink(reporter);
          }
          engine_library engine(base, p == phase::detect, settings(who));
          engine.settle(1);
          if (p == phase::detect) engine.settle_after([&] { engine.import_and_detect(); });
          if (p == phase::recognise_until_killed)
            for (;;) ::pause();
        },
        p == phase::recognise_until_killed);
  }

  // Names the faces of the first three A photos a and of the first three B photos b with
  // sqlite3, as a naming edit leaves them.  Chosen by photo, as the results are compared.
  static void name_with_sqlite(const std::string& base) {
    identities who;
    who.read(base);
    std::string a, b;
    int na = 0, nb = 0;
    std::istringstream rows(library_sql(base, "SELECT faceid FROM faces ORDER BY imageid"));
    for (std::string id; std::getline(rows, id);) {
      const int identity = who.of_face.at(FaceId(std::stoll(id)));
      if (identity == 0 && na++ < 3) a += (a.empty() ? "" : ", ") + id;
      if (identity == 1 && nb++ < 3) b += (b.empty() ? "" : ", ") + id;
    }
    library_sql(base,
                "INSERT INTO persons(personid, first_name) VALUES (1, 'a'), (2, 'b');"
                "UPDATE faces SET personid = 1 WHERE faceid IN (" +
                    a +
                    ");"
                    "UPDATE faces SET personid = 2 WHERE faceid IN (" +
                    b +
                    ");"
                    "UPDATE faces SET suspectid = NULL, suspect_conf = NULL, clusterid = NULL "
                    "WHERE personid IS NOT NULL;"
                    "DELETE FROM face_suspects WHERE faceid IN (" +
                    a + ", " + b + ");");
  }
};

// Killed while it compares the named people, the next run leaves what an unbroken run leaves.
TEST_F(RecognitionCrash, KilledWhileComparingResumesToTheSameResults) {
  const std::string unbroken = library("unbroken");
  run_child(unbroken, phase::detect);
  name_with_sqlite(unbroken);
  run_child(unbroken, phase::recognise);
  const std::string expected = results(unbroken);
  expect_recognised(unbroken);

  const std::string crashed = library("crashed");
  run_child(crashed, phase::detect);
  name_with_sqlite(crashed);
  run_child(crashed, phase::recognise_until_killed);
  for (const char* file : {"library.db", "templates.db"})
    EXPECT_EQ(
        dba::testing::run_sqlite3(crashed + "/Tandorelle Data/" + file, "PRAGMA integrity_check"),
        "ok\n")
        << file;
  run_child(crashed, phase::recognise);
  EXPECT_EQ(results(crashed), expected);
  expect_recognised(crashed);
}

}  // namespace face_recognition_service_test
