// The face library through libzentrova_sdk.so on planted faces (production/testing):
//  - zvr_detect_faces (serial context, landmarks on) on photos of 1, 4 and 12 megapixels with
//    twelve planted faces each, beside CascadeClassifier::detectMultiScale
//    (haarcascade_frontalface_default.xml, factor 1.189, minimum 32 pixels, 3 neighbours) on the
//    same gray photo with the same thread count. The models differ (the planted models are not
//    trained and have one feature in their first stage, the cascade is a trained one), so the
//    ratio is an order-of-magnitude yardstick; what the figures must show is that our cost per
//    megapixel stays flat from 1 to 12 MP. Arguments: megapixels, threads. Counters: ms_per_MP,
//    faces, and for ours cpu_ms_per_MP (every thread's) and caller_share (the calling thread's
//    part of that CPU: 1 / threads when the helpers take an equal part of every step).
//  - zvr_get_completed_tracks after a ten-frame 320 x 240 clip of two faces (finalised, so both
//  tracks
//    are complete), with the list freed; beside zvr_flatten_track_list of the same tracks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "bench/process_cpu.hpp"
#include "production/testing/planted_models.hpp"
#include "production/testing/planted_pictures.hpp"
#include "sdk/zvr.hpp"

namespace {

using namespace planted_faces;

constexpr const char* kHaarCascade =
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

// The models folder and the library, for the whole run.
struct world_t {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("planted_faces_bench_" + std::to_string(::getpid()));
  bool ready = false;
  world_t() {
    write_models(root);
    ready = zvr_initialize_sdk(root.c_str()) == 0;
  }
  ~world_t() {
    zvr_finalize_sdk();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// Whether the library runs on the planted models; the benchmark is skipped when not.
bool world_ready(benchmark::State& state) {
  static world_t w;
  if (!w.ready) state.SkipWithError("the planted models did not load");
  return w.ready;
}

// A 4:3 photo of about `megapixels` with twelve planted faces.
const Picture& photo(int megapixels) {
  static std::vector<std::unique_ptr<Picture>> made(13);
  std::unique_ptr<Picture>& p = made[static_cast<std::size_t>(megapixels)];
  if (!p) {
    const int height = static_cast<int>(std::lround(std::sqrt(megapixels * 1e6 * 3.0 / 4.0)));
    const int width = height * 4 / 3;
    p = std::make_unique<Picture>(width, height);
    for (const face_t& f : grid_faces(width, height, 4, 3)) p->plant(f);
  }
  return *p;
}

zvr_context_type context(int threads, bool tracking) {
  zvr_settings_type s = zvr_get_default_settings();
  s.detection_enabled = 1;
  s.use_serial_face_detection = 1;
  s.landmarks_enabled = 1;
  s.detection_threshold = 2.0f;
  s.num_detection_threads = threads;
  s.tracking_enabled = tracking ? 1 : 0;
  s.recognizer = 0;
  zvr_context_type c = nullptr;
  return zvr_initialize_context(s, &c) == 0 ? c : nullptr;
}

zvr_image_type image_of(const Picture& p) {
  zvr_raw_image_type raw{const_cast<unsigned char*>(p.pixels().data()), p.width(), p.height(),
                         p.width(), 0};
  zvr_image_type image = nullptr;
  return zvr_create_image(raw, &image) == 0 ? image : nullptr;
}

using clock_type = std::chrono::steady_clock;

void set_ms_per_mp(benchmark::State& state, const Picture& p, clock_type::duration spent) {
  const double mp = static_cast<double>(p.width()) * p.height() / 1e6;
  const double ms = std::chrono::duration<double, std::milli>(spent).count();
  state.counters["ms_per_MP"] = ms / (mp * static_cast<double>(state.iterations()));
}

void BM_DetectFaces_Ours(benchmark::State& state) {
  if (!world_ready(state)) return;
  const Picture& p = photo(static_cast<int>(state.range(0)));
  zvr_context_type c = context(static_cast<int>(state.range(1)), false);
  zvr_image_type image = image_of(p);
  int faces = -1;
  // The engine keeps a context from photo to photo: the first call's growth of the pyramids'
  // buffers (and its page faults), which a run of one or two calls would count in full, is left
  // out.
  zvr_face_list_type warm_up{};
  if (zvr_detect_faces(c, image, &warm_up) == 0) zvr_free_face_list(warm_up);
  const double cpu0 = bench::process_cpu_seconds();
  const double caller0 = bench::thread_cpu_seconds();
  const auto start = clock_type::now();
  for (auto _ : state) {
    zvr_face_list_type list{};
    if (zvr_detect_faces(c, image, &list) != 0) {
      state.SkipWithError("zvr_detect_faces failed");
      break;
    }
    faces = list.length;
    zvr_free_face_list(list);
  }
  const auto spent = clock_type::now() - start;
  const double cpu = bench::process_cpu_seconds() - cpu0;
  const double caller_cpu = bench::thread_cpu_seconds() - caller0;
  zvr_free_image(image);
  zvr_finalize_context(c);
  set_ms_per_mp(state, p, spent);
  state.counters["faces"] = faces;
  // Load-independent: the process's CPU per megapixel, and the calling thread's share of it
  // (1 / threads when the helpers take an equal part of every step; the bound on the speed-up
  // is its inverse).
  const double mp = static_cast<double>(p.width()) * p.height() / 1e6;
  state.counters["cpu_ms_per_MP"] = cpu * 1e3 / (mp * static_cast<double>(state.iterations()));
  state.counters["caller_share"] = caller_cpu / cpu;
}

void BM_DetectMultiScale_OpenCV(benchmark::State& state) {
  const Picture& p = photo(static_cast<int>(state.range(0)));
  cv::CascadeClassifier cascade;
  if (!cascade.load(kHaarCascade)) {
    state.SkipWithError("opencv-data is not installed (scripts/install-bench-deps.sh)");
    return;
  }
  const cv::Mat gray(p.height(), p.width(), CV_8UC1, const_cast<unsigned char*>(p.pixels().data()));
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(1)));
  std::vector<cv::Rect> faces;
  const auto start = clock_type::now();
  for (auto _ : state) cascade.detectMultiScale(gray, faces, 1.189, 3, 0, cv::Size(32, 32));
  const auto spent = clock_type::now() - start;
  cv::setNumThreads(saved);
  set_ms_per_mp(state, p, spent);
  state.counters["faces"] = static_cast<double>(faces.size());
}

void sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 4})
    for (int mp : {1, 4, 12}) b->Args({mp, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DetectFaces_Ours)->Apply(sizes_and_threads);
BENCHMARK(BM_DetectMultiScale_OpenCV)->Apply(sizes_and_threads);

// The clip's tracks, made afresh (outside the timing) before every call: ten small frames, so
// that tracking them costs about a second even on a busy machine.
struct clip_t {
  std::vector<Picture> frames;
  clip_t() {
    for (int k = 0; k < 10; ++k) {
      Picture p(320, 240);
      p.plant(on_search_grid({70.0f + 8.0f * k, 110.0f, 1.7f, 0.0f, 0}));
      p.plant(on_search_grid({220.0f + 6.0f * k, 130.0f, 1.7f, 0.0f, 2}));
      frames.push_back(std::move(p));
    }
  }
  bool track(zvr_context_type c) const {
    for (const Picture& p : frames) {
      zvr_image_type image = image_of(p);
      zvr_face_list_type list{};
      const int code = zvr_detect_faces(c, image, &list);
      zvr_free_face_list(list);
      zvr_free_image(image);
      if (code != 0) return false;
    }
    return zvr_finalize_tracks(c) == 0;
  }
};

const clip_t& the_clip() {
  static const clip_t clip;
  return clip;
}

void BM_GetCompletedTracks(benchmark::State& state) {
  if (!world_ready(state)) return;
  const clip_t& clip = the_clip();
  zvr_context_type c = context(1, true);
  int tracks = -1;
  for (auto _ : state) {
    state.PauseTiming();
    const bool tracked = clip.track(c);
    state.ResumeTiming();
    zvr_track_list_type list{};
    if (!tracked || zvr_get_completed_tracks(c, &list) != 0) {
      state.SkipWithError("tracking failed");
      break;
    }
    tracks = list.length;
    zvr_free_track_list(list);
  }
  zvr_finalize_context(c);
  state.counters["tracks"] = tracks;
}
BENCHMARK(BM_GetCompletedTracks)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_FlattenTrackList(benchmark::State& state) {
  if (!world_ready(state)) return;
  const clip_t& clip = the_clip();
  zvr_context_type c = context(1, true);
  zvr_track_list_type list{};
  if (!clip.track(c) || zvr_get_completed_tracks(c, &list) != 0) {
    state.SkipWithError("tracking failed");
    zvr_finalize_context(c);
    return;
  }
  for (auto _ : state) {
    zvr_flat_data_type flat{};
    zvr_flatten_track_list(c, list, &flat);
    zvr_free_flat_data(flat);
  }
  zvr_free_track_list(list);
  zvr_finalize_context(c);
}
BENCHMARK(BM_FlattenTrackList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
