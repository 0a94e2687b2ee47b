// The whole face search, Detector::detect_faces, on a photograph:
//  - a synthetic head set, ours alone: the synthetic models pass windows at rates of their own
//    making, so a trained cascade on the same image would not do the same work. Per phase and
//    per thread count;
//  - the planted-face head models (production/testing, bench/planted_world.hpp) on the same
//    photograph with faces planted on it, beside CascadeClassifier::detectMultiScale
//    (haarcascade_frontalface_default.xml) on that photo with the same threads. Neither side can
//    run the other's models: ours are untrained planted models (they find the planted faces and
//    some of the photo's texture), the cascade a trained one (it finds the photo's own face at
//    most), so the ratio is a yardstick of scale, not of like work.
//  - Image: astronaut.png (python3-skimage), gray, resized to 640 x 480 and to 1920 x 1080;
//    four planted faces on the first, twelve on the second.
//  - Set: the fifteen head models (detector type 3, "pose-y-r.5") with their compiled-in
//    windows, calibration, pyramid filters and stage records, given synthetic trained data: an
//    8 x 10 first stage (8 x 8 for the 32 x 32 windows) of three coefficients, then four stages
//    of 20, 40, 60 and 80 projected (3, 6, 7, 12, 14 coefficients) and tree (8, 10, 16, 20)
//    features. Coefficient weights are the inverse spread of their band under the stage's
//    lighting, so the quantizers' cuts fall inside the data; stage thresholds are set on the
//    640 x 480 image so that the first stage keeps about 2% of the windows and each later
//    stage about half of what reaches it.
//  - Arguments: image height, pruning level (0 or 4; the cascade has none), threads (1 to 8).
//  - Counters: ms_per_MP; faces; per phase (pyramid: set_image and every level's transforms;
//    search; arbitration) the mean milliseconds of one call, measured in BM_Phases.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bench/planted_world.hpp"
#include "bench/process_cpu.hpp"
#include "production/core/detection/detector.hpp"
#include "production/core/detection/feature_kernels.hpp"
#include "production/core/detection/head_set_test_support.hpp"
#include "production/core/detection/pose_determination.hpp"
#include "production/core/detection/pyramid_searcher.hpp"
#include "production/core/image_transformation/batch_lighting_correction.hpp"

namespace {

using Extraction = Detection_Feature::wavelet_extraction_t;

constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr float kLowest = -std::numeric_limits<float>::max();

// ---------------------------------------------------------------------------------------------
// Images

cv::Mat astronaut_gray(int width, int height) {
  const cv::Mat source = cv::imread(kAstronaut, cv::IMREAD_GRAYSCALE);
  if (source.empty()) return source;
  cv::Mat resized;
  cv::resize(source, resized, {width, height}, 0, 0,
             width < source.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
  return resized;
}

boost::shared_ptr<Image> as_image(const cv::Mat& gray) {
  Float_Matrix plane;
  plane.allocate(0, 0, gray.cols, gray.rows);
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) plane(x, y) = gray.at<unsigned char>(y, x);
  Array_List<Float_Matrix> channels(1);
  channels.append(plane);
  return make_float_image(channels, Image::GRAY);
}

struct test_image_t {
  cv::Mat gray;
  boost::shared_ptr<Image> image;
  double megapixels = 0;
};

const test_image_t& test_image(int height) {
  static test_image_t small, large;
  test_image_t& t = height <= 480 ? small : large;
  if (!t.image) {
    t.gray = height <= 480 ? astronaut_gray(640, 480) : astronaut_gray(1920, 1080);
    if (!t.gray.empty()) {
      t.image = as_image(t.gray);
      t.megapixels = t.gray.total() * 1e-6;
    }
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// The synthetic head set

Array<float> values(std::initializer_list<float> v) { return model_testing::array_of<float>(v); }

Array<float> scaled(const Array<float>& a, float factor) {
  Array<float> out(a.size());
  for (int i = 0; i < a.size(); ++i) out[i] = a[i] * factor;
  return out;
}

// A unit vector of n normal samples.
Array<float> unit_vector(std::mt19937& rng, int n) {
  std::normal_distribution<float> normal;
  Array<float> v(n);
  float norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// One table cell at (0, 0) over bins 0..last of uniform entries in [-1, 1).
model_io::likelihood_table_t random_table(std::mt19937& rng, int last) {
  std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
  model_io::likelihood_table_t t;
  t.allocate(0, 0, 1, 1);
  t(0, 0).allocate(0, last);
  for (int k = 0; k <= last; ++k) t(0, 0)[k] = entry(rng);
  return t;
}

// The spread (root mean square) of each (wavelet level 1..2, band 0..2) under a stage.
struct spread_t {
  float rms[3][3] = {};
};

class Synthetic_Heads {
 public:
  explicit Synthetic_Heads(const boost::shared_ptr<Image>& calibration) {
    detection_parameters_t p(0, 4);
    p.cascade_threshold = kLowest;
    for (int m = 0; m < heads_.count(); ++m) build_model(m, calibration, p);
    set_ = heads_.set();
  }

  const Detection_Model_Set& set() const { return set_; }
  // Of the windows stage k (1..5) saw over the calibration image, the fraction it kept.
  double kept(int k) const { return kept_[k - 1][1] / std::max(1.0, kept_[k - 1][0]); }

 private:
  // Stages 1..k of m (the rest dropped), stage k keeping everything.
  static Ranged_Array<Stage_Model> leading(const Ranged_Array<Stage_Model>& stages, int k) {
    Ranged_Array<Stage_Model> out;
    out.allocate(1, k);
    for (int d = 1; d <= k; ++d) out[d] = stages[d];
    out[k].threshold = kLowest;
    return out;
  }

  // Every candidate of every level that stages 1..k of m let through, each list with its level.
  struct level_list_t {
    int level;
    Candidate_List list;
  };
  std::vector<level_list_t> survivors(Detection_Model& m, Wavelet_Pyramid& pyramid,
                                      const detection_parameters_t& p) {
    std::vector<level_list_t> out;
    const search_range_t& range = pyramid.image_pyramid().range();
    for (int level = range.min_size; level <= range.max_size; ++level) {
      out.push_back({level, evaluate_cascade(m, pyramid.image_pyramid().level(level),
                                             pyramid.transform(level, false),
                                             pyramid.transform(level, true), p, kUnboundedRect)});
    }
    return out;
  }

  // The spread of gain-weighted band samples read as a kernel reads them (band (x + dx, y + dy)
  // for a candidate at (x, y) of the stage's grid), over the given candidates.
  spread_t spread(const Stage_Model& stage, Wavelet_Pyramid& pyramid,
                  const std::vector<level_list_t>& lists, std::mt19937& rng) {
    double sum[3][3] = {}, count[3][3] = {};
    const int reach_x = stage.window.width >> (3 - stage.wavelet_level);
    const int reach_y = stage.window.height >> (3 - stage.wavelet_level);
    std::uniform_int_distribution<int> dx(0, reach_x - 1), dy(0, reach_y - 1);
    for (const level_list_t& l : lists) {
      if (l.list.count() == 0) continue;
      Candidate_List list = l.list;
      list.upsample_resolution(stage.wavelet_level);
      const Array<lighting_correction::correction_t> gains =
          batch_lighting_correction::apply(pyramid.image_pyramid().level(l.level),
                                           list.candidates().to_array(), lighting_record(stage));
      const Wavelet_Transform& t = pyramid.transform(l.level, stage.normalized);
      for (int i = 0; i < list.count(); i += 7) {
        for (int level = 1; level <= 2; ++level) {
          for (int band = 0; band < 3; ++band) {
            const Float_Matrix& b = t.band(level - 1, band);
            const int x = list[i].x + dx(rng), y = list[i].y + dy(rng);
            if (x < b.x_start() || x > b.x_end() || y < b.y_start() || y > b.y_end()) continue;
            const double v = gains[i].gain0 * b(x, y);
            sum[level - 1][band] += v * v;
            count[level - 1][band] += 1;
          }
        }
      }
    }
    spread_t s;
    for (int l = 0; l < 2; ++l)
      for (int b = 0; b < 3; ++b)
        s.rms[l][b] = count[l][b] > 0 ? static_cast<float>(std::sqrt(sum[l][b] / count[l][b])) : 1;
    return s;
  }

  // n coefficients within the stage's window on its grid, weighted by their inverse spread.
  static std::vector<Extraction> extractions(const Stage_Model& stage, const spread_t& s, int n,
                                             std::mt19937& rng) {
    const int reach_x = stage.window.width >> (3 - stage.wavelet_level);
    const int reach_y = stage.window.height >> (3 - stage.wavelet_level);
    std::uniform_int_distribution<int> dx(0, reach_x - 1), dy(0, reach_y - 1), level(1, 2),
        band(0, 2), side(0, 1);
    const int correction = side(rng);
    std::vector<Extraction> out;
    for (int j = 0; j < n; ++j) {
      const int l = level(rng), b = band(rng);
      out.push_back(Extraction{1.0f / s.rms[l - 1][b], correction, dx(rng), dy(rng), 1, l, b});
    }
    return out;
  }

  static Detection_Feature feature_of(const std::vector<Extraction>& e,
                                      boost::shared_ptr<Quantizer> q,
                                      model_io::likelihood_table_t table) {
    Detection_Feature f;
    f.extractions = Array<Extraction>(static_cast<int>(e.size()));
    std::copy(e.begin(), e.end(), f.extractions.begin());
    f.quantizer = std::move(q);
    f.tables = std::move(table);
    f.table_bounds = f.tables.bounds();
    return f;
  }

  // Three projections binned at about -1, -1/4, 1/4, 1 spreads (six cuts for n > 3, and the
  // residual energy at multiples of n - 3).
  static Detection_Feature projected(const Stage_Model& stage, const spread_t& s, int n,
                                     std::mt19937& rng) {
    model_io::projected_quantizer_t q;
    q.projections = Array<Array<float>>(3);
    for (int d = 0; d < 3; ++d) q.projections[d] = unit_vector(rng, n);
    q.thresholds = Array<Array<float>>(n == 3 ? 3 : 4);
    const Array<float> cuts = n == 3 ? values({-0.8f, -0.25f, 0.25f, 0.8f})
                                     : values({-1.2f, -0.6f, -0.2f, 0.2f, 0.6f, 1.2f});
    for (int d = 0; d < 3; ++d) q.thresholds[d] = cuts.clone();
    constexpr int kResidual = 5;
    if (n > 3) {
      q.thresholds[3] = scaled(values({0.5f, 0.75f, 1.0f, 1.3f, 1.8f}), static_cast<float>(n - 3));
    }
    const int last = n == 3 ? 125 : 343 * (kResidual + 1);
    return feature_of(extractions(stage, s, n, rng),
                      boost::shared_ptr<Quantizer>(new Projected_Scalar_Quantizer(q)),
                      random_table(rng, last));
  }

  // Random unit projections; the root branches on the largest one's index and sign, each branch
  // then splits on the second largest magnitude.
  static Detection_Feature tree(const Stage_Model& stage, const spread_t& s, int n,
                                std::mt19937& rng) {
    model_io::tree_quantizer_t q;
    std::uniform_real_distribution<float> cut(0.3f, 1.0f);
    const int codes = 2 * n;
    std::vector<quantization::it2_node_t> nodes;
    nodes.push_back({0, 1, 0, static_cast<std::uint8_t>(codes), 0, 1, 0.0f});
    for (int c = 0; c < codes; ++c) {
      nodes.push_back({static_cast<std::uint8_t>(c), 2, 1, 0, 0,
                       static_cast<std::uint16_t>(codes + c), cut(rng)});
    }
    for (int c = 0; c < codes; ++c) {
      for (int side = 0; side < 2; ++side)
        nodes.push_back({0, 0, 0, 0, static_cast<std::uint16_t>(1 + 2 * c + side), 0, 0.0f});
    }
    q.nodes = Array<quantization::it2_node_t>(static_cast<int>(nodes.size()));
    std::copy(nodes.begin(), nodes.end(), q.nodes.begin());
    q.projection.allocate(0, 0, n, n);
    for (int r = 0; r < n; ++r) {
      const Array<float> row = unit_vector(rng, n);
      for (int k = 0; k < n; ++k) q.projection(k, r) = row[k];
    }
    return feature_of(extractions(stage, s, n, rng),
                      boost::shared_ptr<Quantizer>(new Integer_Tree_2_Quantizer(q)),
                      random_table(rng, 2 * codes));
  }

  // Three coefficients of the stage's transform, each cut at about -0.8, -0.25, 0.25 and 0.8
  // of its band's spread, over the window's cells of the quarter grid.
  static Stage_Model first_stage(Stage_Model stage, Wavelet_Pyramid& pyramid, int levels,
                                 std::mt19937& rng) {
    Detection_Feature f;
    f.extractions = Array<Extraction>(3);
    model_io::projected_quantizer_t q;
    q.thresholds = Array<Array<float>>(3);
    std::uniform_int_distribution<int> band(0, 2);
    for (int j = 0; j < 3; ++j) {
      const int level = j == 0 ? 1 : 2, b = band(rng);
      f.extractions[j] = Extraction{1.0f, 0, 0, 0, level == 1 ? 2 : 1, level, b};
      double sum = 0, count = 0;
      for (int k = 0; k < levels; ++k) {
        const Float_Matrix& m = pyramid.transform(k, stage.normalized).band(level - 1, b);
        for (int y = m.y_start(); y <= m.y_end(); y += 3)
          for (int x = m.x_start(); x <= m.x_end(); x += 3) {
            sum += double{m(x, y)} * m(x, y);
            count += 1;
          }
      }
      const float rms = static_cast<float>(std::sqrt(sum / std::max(1.0, count)));
      q.thresholds[j] = scaled(values({-0.8f, -0.25f, 0.25f, 0.8f}), rms);
    }
    f.quantizer.reset(new Projected_Scalar_Quantizer(q));
    const int columns = stage.window.width / 4, rows = stage.window.height / 4;
    std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
    f.tables.allocate(0, 0, columns, rows);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) {
        f.tables(x, y).allocate(0, 125);
        for (int c = 0; c <= 125; ++c) f.tables(x, y)[c] = entry(rng);
      }
    f.table_bounds = f.tables.bounds();
    stage.features = Array<Detection_Feature>(1);
    stage.features[0] = f;
    return stage;
  }

  // The score that `keep` of the scores reach, before the stage's score factor.
  static float threshold_keeping(const std::vector<level_list_t>& lists, float score_scale,
                                 double keep, double counts[2]) {
    std::vector<float> scores;
    for (const level_list_t& l : lists)
      for (int i = 0; i < l.list.count(); ++i) scores.push_back(l.list[i].score / score_scale);
    if (scores.empty()) return 0.0f;
    const auto at = scores.begin() + static_cast<std::ptrdiff_t>((1.0 - keep) * scores.size());
    std::nth_element(scores.begin(), at, scores.end());
    counts[0] += static_cast<double>(scores.size());
    counts[1] += static_cast<double>(scores.end() - at);
    return *at;
  }

  void build_model(int m, const boost::shared_ptr<Image>& calibration,
                   const detection_parameters_t& p) {
    Detection_Model& model = heads_.model(m);
    std::mt19937 rng(100 + m);
    Detection_Model_Set one;
    one.models = Array<const Detection_Model*>(1);
    one.models[0] = &model;
    one.enabled = Array<bool>(1);
    one.enabled[0] = true;
    Wavelet_Pyramid pyramid(&one);
    pyramid.set_image(calibration, p);
    const search_range_t& range = pyramid.image_pyramid().range();
    const int levels = range.max_size - range.min_size + 1;

    Ranged_Array<Stage_Model> stages;
    stages.allocate(1, model.stages.end_index());
    for (int d = 1; d <= stages.end_index(); ++d) stages[d] = model.stages[d];
    stages[1] = first_stage(stages[1], pyramid, levels, rng);
    const int projected_sizes[] = {3, 6, 7, 12, 14}, tree_sizes[] = {8, 10, 16, 20};
    std::uniform_int_distribution<int> pick_projected(0, 4), pick_tree(0, 3), kind(0, 4);
    for (int k = 1; k <= stages.end_index(); ++k) {
      if (k > 1) {
        model.stages = leading(stages, k - 1);
        model.stages[k - 1].threshold = stages[k - 1].threshold;
        const spread_t s = spread(stages[k], pyramid, survivors(model, pyramid, p), rng);
        const int count = 20 * (k - 1);
        stages[k].features = Array<Detection_Feature>(count);
        for (int i = 0; i < count; ++i) {
          stages[k].features[i] =
              kind(rng) < 3 ? projected(stages[k], s, projected_sizes[pick_projected(rng)], rng)
                            : tree(stages[k], s, tree_sizes[pick_tree(rng)], rng);
        }
      }
      model.stages = leading(stages, k);
      stages[k].threshold = threshold_keeping(survivors(model, pyramid, p), stages[k].score_scale,
                                              k == 1 ? 0.02 : 0.5, kept_[k - 1]);
    }
    model.stages = stages;
  }

  head_set_testing::Head_Set heads_;
  Detection_Model_Set set_;
  double kept_[5][2] = {};
};

// Destroyed when the program ends, which removes the head set's model folder.
Synthetic_Heads* heads() {
  static const std::unique_ptr<Synthetic_Heads> h = [] {
    const test_image_t& t = test_image(480);
    return t.image ? std::make_unique<Synthetic_Heads>(t.image) : nullptr;
  }();
  return h.get();
}

detection_parameters_t parameters(int pruning, int threads) {
  detection_parameters_t p(0, 4);
  p.set_search_pruning_aggressiveness(pruning);
  p.num_threads = threads;
  return p;
}

void set_ms_per_mp(benchmark::State& state, double megapixels) {
  // An inverted rate of value MP / 1000: milliseconds per megapixel.
  state.counters["ms_per_MP"] =
      benchmark::Counter(megapixels * 1e-3, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

// What a run of ours needs from its arguments (image height, pruning, threads); nothing when
// the image is missing, the run then skipped.
struct our_run_t {
  const test_image_t& image;
  Synthetic_Heads& heads;
  detection_parameters_t parameters;
};

std::optional<our_run_t> our_run(benchmark::State& state) {
  const test_image_t& t = test_image(static_cast<int>(state.range(0)));
  Synthetic_Heads* h = heads();
  if (!t.image || !h) {
    state.SkipWithError("astronaut.png of python3-skimage is not installed");
    return std::nullopt;
  }
  return our_run_t{t, *h,
                   parameters(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)))};
}

void BM_DetectFaces_Ours(benchmark::State& state) {
  const std::optional<our_run_t> run = our_run(state);
  if (!run) return;
  const test_image_t& t = run->image;
  Synthetic_Heads* h = &run->heads;
  Detector detector(h->set());
  const detection_parameters_t p = run->parameters;
  int faces = 0;
  for (auto _ : state) faces = detector.detect_faces(t.image, p).count();
  set_ms_per_mp(state, t.megapixels);
  state.counters["faces"] = faces;
  for (int k = 1; k <= 5; ++k) state.counters["kept" + std::to_string(k)] = h->kept(k);
}

// detect_faces taken apart: the pyramid with every level's transforms, the search (levels
// already transformed), pose arbitration; each timed on its own, in milliseconds per call.
void BM_Phases_Ours(benchmark::State& state) {
  const std::optional<our_run_t> run = our_run(state);
  if (!run) return;
  const test_image_t& t = run->image;
  Detector detector(run->heads.set());
  detection_parameters_t p = run->parameters;
  const Detection_Model_Set::window_size_t w = detector.model_set.min_window_size();
  p.region_at_scale(t.image->bounds(), w.width, w.height, p.adaptive_min_size, p.adaptive_max_size);
  omp_set_num_threads(std::max(1, p.num_threads));
  using clock = std::chrono::steady_clock;
  double pyramid_s = 0, search_s = 0, arbitration_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    detector.wavelet_pyramid.set_image(t.image, p);
    for (int k = p.min_size; k <= p.max_size; ++k) detector.wavelet_pyramid.transform(k, true);
    const auto t1 = clock::now();
    const Array<Array_List<Detected_Object>> candidates =
        detector.searcher.search(detector.wavelet_pyramid, p);
    const auto t2 = clock::now();
    const Array_List<Object> faces =
        pose_determination::arbitrate_faces(candidates, *detector.model_set.pose_model,
                                            Detector::arbitration_threshold(p.detection_threshold));
    const auto t3 = clock::now();
    benchmark::DoNotOptimize(faces.count());
    pyramid_s += std::chrono::duration<double>(t1 - t0).count();
    search_s += std::chrono::duration<double>(t2 - t1).count();
    arbitration_s += std::chrono::duration<double>(t3 - t2).count();
  }
  detector.wavelet_pyramid.image_pyramid().release_image();
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["pyramid_ms"] = 1e3 * pyramid_s / n;
  state.counters["search_ms"] = 1e3 * search_s / n;
  state.counters["arbitration_ms"] = 1e3 * arbitration_s / n;
}

// What an idle library costs: a search on `threads` threads, then 50 ms without work, as
// between the photos of a library that is mostly idle. Counter idle_cpu_ms: the process's CPU
// time during each gap (nothing of ours should run there).
void BM_IdleAfterSearch_Ours(benchmark::State& state) {
  const std::optional<our_run_t> run = our_run(state);
  if (!run) return;
  Detector detector(run->heads.set());
  double idle_ms = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.detect_faces(run->image.image, run->parameters).count());
    const double before = 1e3 * bench::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle_ms += 1e3 * bench::process_cpu_seconds() - before;
  }
  state.counters["idle_cpu_ms"] =
      idle_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

// ---------------------------------------------------------------------------------------------
// The planted-face world: the whole search with the planted head models on the astronaut photo
// with faces planted on it (four at 640 x 480, twelve at 1920 x 1080), beside the trained
// cascade on the same photo and threads.

planted_bench::World* planted_world(benchmark::State& state) {
  static std::unique_ptr<planted_bench::World> small, large;
  const int height = static_cast<int>(state.range(0));
  const test_image_t& t = test_image(height);
  if (t.gray.empty() || !t.gray.isContinuous()) {
    state.SkipWithError("astronaut.png of python3-skimage is not installed");
    return nullptr;
  }
  std::unique_ptr<planted_bench::World>& w = height <= 480 ? small : large;
  const int columns = height <= 480 ? 2 : 4, rows = height <= 480 ? 2 : 3;
  if (!w) {
    w = std::make_unique<planted_bench::World>("face_search_bench", t.gray.cols, t.gray.rows,
                                               columns, rows, t.gray.data);
  }
  return w.get();
}

void BM_PlantedSearch_Ours(benchmark::State& state) {
  planted_bench::World* w = planted_world(state);
  if (w == nullptr) return;
  planted_bench::detect_faces(state, *w,
                              planted_bench::World::parameters(static_cast<int>(state.range(1)),
                                                               static_cast<int>(state.range(2))));
  set_ms_per_mp(state, w->megapixels());
}

void BM_PlantedSearch_CascadeClassifier(benchmark::State& state) {
  planted_bench::World* w = planted_world(state);
  if (w == nullptr) return;
  planted_bench::cascade_faces(state, *w, static_cast<int>(state.range(2)));
  set_ms_per_mp(state, w->megapixels());
}

void arguments(benchmark::internal::Benchmark* b) {
  for (int height : {480, 1080})
    for (int pruning : {0, 4})
      for (int threads = 1; threads <= 8; ++threads) b->Args({height, pruning, threads});
  b->ArgNames({"height", "pruning", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The peer has no pruning: its runs take pruning 0 only.
void planted_arguments(benchmark::internal::Benchmark* b, std::initializer_list<int> prunings) {
  for (int height : {480, 1080})
    for (int pruning : prunings)
      for (int threads : {1, 2, 4, 8}) b->Args({height, pruning, threads});
  b->ArgNames({"height", "pruning", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void phase_arguments(benchmark::internal::Benchmark* b) {
  for (int height : {480, 1080})
    for (int pruning : {0, 4})
      for (int threads : {1, 2}) b->Args({height, pruning, threads});
  b->ArgNames({"height", "pruning", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_DetectFaces_Ours)->Apply(arguments);
BENCHMARK(BM_Phases_Ours)->Apply(phase_arguments);
BENCHMARK(BM_PlantedSearch_Ours)->Apply([](benchmark::internal::Benchmark* b) {
  planted_arguments(b, {0, 4});
});
BENCHMARK(BM_PlantedSearch_CascadeClassifier)->Apply([](benchmark::internal::Benchmark* b) {
  planted_arguments(b, {0});
});
BENCHMARK(BM_IdleAfterSearch_Ours)
    ->Args({480, 4, 6})
    ->ArgNames({"height", "pruning", "threads"})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
