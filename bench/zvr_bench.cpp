// The face-library layer's own algorithms beside their textbook peers, in one run:
//  - zvr::cluster_and_trim of n = 500, 2,000 and 5,000 faces (a random score table, 30 % of the
//    pairs at the threshold, a few big clusters) beside the same filter, std::stable_sort and
//    boost::disjoint_sets over the same pairs; peak memory of each (a child process per run)
//    is printed before the timings. Goal: within 1.5x.
//  - zvr::crop_raw_image of a 200 x 240 crop at 30 degrees from a 640 x 480 BGR photo beside
//    cv::warpAffine (bilinear) of the same box. Goal: at least 0.5x its speed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/pending/disjoint_sets.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "bench/peak_memory.hpp"
#include "zvr/extra.hpp"
#include "zvr/images.hpp"

namespace {

constexpr float kThreshold = 3.0f;

// Scores of the pairs i < j, row by row: faces of 8 groups score high with each other now and
// then, everything else lower.
struct score_table {
  explicit score_table(std::uint32_t faces) : n(faces), ids(faces) {
    std::mt19937 random(faces);
    std::uniform_real_distribution<float> uniform(0, 1);
    scores.reserve(static_cast<std::size_t>(n) * (n - 1) / 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      ids[i] = static_cast<int>(i) + 1000;
      for (std::uint32_t j = i + 1; j < n; ++j) {
        const bool same = i % 8 == j % 8 && uniform(random) < 0.9f;
        scores.push_back(same ? 3.0f + 10 * uniform(random) : -5.0f + 7.99f * uniform(random));
      }
    }
  }
  // The pairs in row order, as the layer reads them.
  template <class F>
  void each_pair(F&& f) const {
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t j = i + 1; j < n; ++j) f(scores[k++], i, j);
  }
  std::uint32_t n;
  std::vector<int> ids;
  std::vector<float> scores;
};

const score_table& table_of(std::uint32_t n) {
  static std::vector<std::unique_ptr<score_table>> tables;
  for (const auto& t : tables)
    if (t->n == n) return *t;
  tables.push_back(std::make_unique<score_table>(n));
  return *tables.back();
}

std::size_t ours(const score_table& t) {
  std::size_t k = 0;
  const auto r = zvr::cluster_and_trim(
      t.ids,
      [&](std::uint32_t, std::span<float> row) {
        std::copy_n(t.scores.begin() + static_cast<std::ptrdiff_t>(k), row.size(), row.begin());
        k += row.size();
      },
      kThreshold);
  return static_cast<std::size_t>(r->num_clusters);
}

std::size_t peer(const score_table& t) {
  struct pair {
    float score;
    std::uint32_t i, j;
  };
  std::vector<pair> pairs;
  t.each_pair([&](float s, std::uint32_t i, std::uint32_t j) {
    if (s >= kThreshold) pairs.push_back({s, i, j});
  });
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair& a, const pair& b) { return a.score > b.score; });
  std::vector<std::uint32_t> rank(t.n), parent(t.n);
  boost::disjoint_sets<std::uint32_t*, std::uint32_t*> sets(rank.data(), parent.data());
  for (std::uint32_t v = 0; v < t.n; ++v) sets.make_set(v);
  std::uint32_t links = 0;
  for (const pair& p : pairs) {
    if (links + 1 >= t.n) break;
    const std::uint32_t a = sets.find_set(p.i), b = sets.find_set(p.j);
    if (a != b) {
      sets.link(a, b);
      ++links;
    }
  }
  // The clusters' ids, one run each.
  std::vector<std::uint32_t> root(t.n);
  for (std::uint32_t v = 0; v < t.n; ++v) root[v] = sets.find_set(v);
  std::vector<int> ids(t.ids);
  std::vector<std::uint32_t> order(t.n);
  for (std::uint32_t v = 0; v < t.n; ++v) order[v] = v;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return root[a] < root[b]; });
  for (std::uint32_t v = 0; v < t.n; ++v) ids[v] = t.ids[order[v]];
  benchmark::DoNotOptimize(ids.data());
  return t.n - links;
}

void BM_Clusters_Ours(benchmark::State& state) {
  const score_table& t = table_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ours(t));
}
void BM_Clusters_StableSortDisjointSets(benchmark::State& state) {
  const score_table& t = table_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(peer(t));
}
BENCHMARK(BM_Clusters_Ours)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clusters_StableSortDisjointSets)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

// The memory a run takes beyond the table: peak resident size of a child that made the table,
// then ran once.
long peak_mib(std::uint32_t n, std::size_t (*run)(const score_table&)) {
  return bench::child_peak_mib([n] { table_of(n); }, [n, run] { run(table_of(n)); });
}

cv::Mat photo() {
  cv::Mat m(480, 640, CV_8UC3);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(m, m, cv::Size(9, 9), 3);
  return m;
}

void BM_Crop_Ours(benchmark::State& state) {
  const cv::Mat source = photo();
  for (auto _ : state) {
    const zvr::raw_image_ptr raw = zvr::raw_image_from_iplimage(source);
    const zvr::raw_image_ptr crop = zvr::crop_raw_image({200, 240}, raw, {320, 240}, 30);
    benchmark::DoNotOptimize(crop->data);
  }
}
void BM_Crop_WarpAffine(benchmark::State& state) {
  const cv::Mat source = photo();
  const double r = 30 * 0.017453292519943295;
  const double c = std::cos(r), s = std::sin(r);
  const cv::Matx23d to_photo(c, s, 320 - 100 * c - 120 * s,  //
                             -s, c, 240 + 100 * s - 120 * c);
  for (auto _ : state) {
    cv::Mat out;
    cv::warpAffine(source, out, to_photo, cv::Size(200, 240),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar::all(128));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Crop_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Crop_WarpAffine)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (std::uint32_t n : {500u, 2000u, 5000u})
    std::printf("clusters n=%u: peak memory beyond the table: ours %ld MiB, peer %ld MiB\n", n,
                peak_mib(n, ours), peak_mib(n, peer));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
