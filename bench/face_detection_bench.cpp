// The face-detection workers:
//  - the queue: the cost of queueing one photo and of a worker taking one (a random pick from
//    the normal list) with 10k and with 1M photos queued.  Goal: the 1M cost a photo within 2x
//    the 10k cost.  The processing is a no-op there, so taking measures the queue, its mutex and
//    the status updates of each finished photo.  Taking also counts the CPU time a photo
//    costs: the worker runs at the lowest priority, so its real time on a busy machine depends
//    on the scheduler.
//  - the detection of 200 photos of 2 MP on N = 1, 2, 4 workers, with a stand-in detector that
//    finds two faces with eyes and templates at once (the face library's test models cannot
//    search a photo), beside decoding the same files on N threads: what loading, turning, the
//    thumbnail and storing cost around the detection itself. The decoding threads run at the
//    workers' priority (lowest), and the faces the workers stored are counted (counter
//    "stored_faces": two a photo when every photo went through).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/faces/detect_image.hpp"
#include "TDEngine/faces/face_detection_service.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "bench/bench_library.hpp"
#include "bench/raw_sqlite.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "platform/thread_priority.hpp"
#include "bench/process_cpu.hpp"

namespace {

using Data::Lib::ImageId;
using Logic::FaceDetectionWorkers;

// Counts finished photos and wakes the waiting thread only at the last: a wake-up per photo
// would measure the scheduler, not the queue.
struct drain_counter {
  explicit drain_counter(std::int64_t target) : target(target) {}
  const std::int64_t target;
  std::mutex mutex;
  std::condition_variable done;
  std::int64_t count = 0;
  void add() {
    std::lock_guard lock(mutex);
    if (++count == target) done.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return count >= target; });
  }
};

std::shared_ptr<FaceDetectionWorkers> start(drain_counter& counter) {
  FaceDetectionWorkers::settings s;
  s.seed = 1;
  s.process = [&counter](Logic::detection_entry& entry, Logic::detection_worker&) {
    entry.reset();
    counter.add();
  };
  return FaceDetectionWorkers::start(1, s);
}

void BM_Enqueue(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const dba::db_sqlite db = dba::db_sqlite::open(":memory:");
  for (auto _ : state) {
    state.PauseTiming();
    drain_counter counter(n);
    auto service = start(counter);
    auto pause = service->pause();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < n; ++i) service->enqueue(ImageId(i * 7919 % n + 1), db);
    state.PauseTiming();
    pause.reset();
    counter.wait();
    service.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Counter "cpu_ns_per_photo": the process's CPU time per photo taken (the timing thread only
// waits meanwhile, so it is the worker's). The worker runs at the lowest priority, so on a busy
// machine the real time also measures how long the scheduler keeps it waiting.
void BM_Take(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const dba::db_sqlite db = dba::db_sqlite::open(":memory:");
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drain_counter counter(n);
    auto service = start(counter);
    auto pause = service->pause();
    for (std::int64_t i = 0; i < n; ++i) service->enqueue(ImageId(i + 1), db);
    state.ResumeTiming();
    const double cpu0 = bench::process_cpu_seconds();
    pause.reset();
    counter.wait();
    cpu_s += bench::process_cpu_seconds() - cpu0;
    state.PauseTiming();
    service.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["cpu_ns_per_photo"] =
      cpu_s * 1e9 / static_cast<double>(state.iterations() * n);
}

BENCHMARK(BM_Enqueue)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Take)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int k_photos = 200;

// Two upright faces with eyes and a template in every photo.
class two_faces : public Logic::face_detection::face_detector {
 public:
  std::vector<Logic::face_detection::detected_face> detect(const cv::Mat& picture,
                                                           const std::function<void()>&) override {
    std::vector<Logic::face_detection::detected_face> faces;
    for (const float cx : {picture.cols / 3.0f, picture.cols * 2 / 3.0f}) {
      Logic::face_detection::detected_face f;
      f.x = cx;
      f.y = picture.rows / 2.0f;
      f.width = f.height = 120;
      f.landmarks = {{1, cx - 30, f.y - 20}, {0, cx + 30, f.y - 20}};
      f.template_bytes = stdx::binary(std::string(2048, 't'));
      faces.push_back(std::move(f));
    }
    return faces;
  }
};

struct photo_library {
  photo_library() : base(bench::new_library_dir("face_detection_bench_")) {
    database = Data::LibDB::make(base);
    database->create();
    library = std::make_shared<Logic::Library::detail>(base, *database, nullptr, database);
    for (int i = 0; i < k_photos; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      // Every photo of its own size: the library keeps one image per content, so photos of
      // equal bytes would leave only a few to detect.
      icache::testing::write_jpeg(base + "/" + name, 1632 + i, 1224,
                                  icache::testing::jpeg_kind::baseline);
      library->process_file(name);
      files.push_back(base + "/" + name);
    }
  }
  ~photo_library() {
    library.reset();
    database->close();
    database.reset();
    std::filesystem::remove_all(base);
  }
  // Every photo waits for detection again and has no thumbnail.
  void reset() {
    dba::unique_transaction t(*database);
    Data::Lib::Images images(*database);
    images.processed.set(Data::Lib::Images::not_processed);
    images.update(dba::sql_boolean::constant(true));
    Data::Lib::ImagesThumbnails thumbnails(*database);
    thumbnails.deleteWhere(dba::sql_boolean::constant(true));
    t.commit();
  }
  std::string base;
  std::shared_ptr<Data::LibDB> database;
  std::shared_ptr<Logic::Library::detail> library;
  std::vector<std::string> files;
};

photo_library& photos() {
  static photo_library library;
  return library;
}

void BM_DetectPhotos(benchmark::State& state) {
  photo_library& lib = photos();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    lib.reset();
    drain_counter counter(k_photos);
    FaceDetectionWorkers::settings s;
    s.process = [&counter](Logic::detection_entry& entry, Logic::detection_worker& worker) {
      Logic::face_detection::image_options options;
      options.make_detector = [] { return std::make_shared<two_faces>(); };
      Logic::face_detection::process_image(entry, worker, options);
      counter.add();
    };
    auto service = FaceDetectionWorkers::start(threads, s);
    auto pause = service->pause();
    for (int i = 1; i <= k_photos; ++i) service->enqueue(ImageId(i), *lib.database);
    state.ResumeTiming();
    pause.reset();
    counter.wait();
    state.PauseTiming();
    service.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * k_photos);
  state.counters["stored_faces"] = static_cast<double>(bench::raw::scalar(
      lib.database->write_db()->get(), "SELECT count(*) FROM main.faces WHERE _df IS NULL"));
}

void BM_DecodePhotos(benchmark::State& state) {
  photo_library& lib = photos();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        platform::set_thread_priority_lowest();  // as the detection workers run
        for (std::size_t i = t; i < lib.files.size(); i += threads) {
          const std::string bytes = [&] {
            std::FILE* f = std::fopen(lib.files[i].c_str(), "rb");
            std::string out;
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
              out.append(buffer, n);
            std::fclose(f);
            return out;
          }();
          benchmark::DoNotOptimize(
              LoadJPEGData(bytes.data(), static_cast<std::uint32_t>(bytes.size())).image.data);
        }
      });
    for (std::thread& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * k_photos);
}

BENCHMARK(BM_DetectPhotos)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePhotos)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
