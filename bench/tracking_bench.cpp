// Tracking's per-frame association: n open tracks against n candidate detections, faces spread
// over a 1920 x 1080 frame and moved a few pixels between frames, with the tracker's gates
// (min overlap 0.3, log-scale 4, yaw 60, weighted by confidence):
//  - match_tracks_to_candidates: overlap costs (polygon::convex_polygon_intersection behind a
//    bounding-box test) and assignment_solver;
//  - the peer: the same cost rule over intersection over union from
//    boost::geometry::intersection and area (outlines converted and their areas computed once,
//    outside the timing), then the same solver and the same undoing of gated pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <cmath>
#include <random>
#include <vector>

#include "production/core/detection/polygon.hpp"
#include "production/core/tracking/overlap_matching.hpp"
#include "production/core/tracking/tracking_test_support.hpp"
#include "production/core/types/assignment_solver.hpp"

namespace {

namespace bg = boost::geometry;
using BoostPolygon = tracking_testing::boost_polygon<float>;

constexpr float kMinOverlap = 0.3f;
constexpr float kMaxLogScaleDifference = 4.0f;
constexpr float kMaxYawDifference = 60.0f;
constexpr float kConfidenceOffset = 1.0f;

struct scene_t {
  std::vector<object_match_t> tracks, candidates;
};

// n faces and, for each, the same face one frame later, in shuffled order.
scene_t scene(int n) {
  std::mt19937 random(53);
  std::uniform_real_distribution<float> x(60.0f, 1860.0f), y(60.0f, 1020.0f), scale(1.0f, 3.0f),
      roll(-15.0f, 15.0f), yaw(-40.0f, 40.0f), confidence(0.5f, 3.0f), step(-4.0f, 4.0f);
  std::vector<Object> before, after;
  for (int i = 0; i < n; ++i) {
    const float fx = x(random), fy = y(random), s = scale(random), r = roll(random),
                w = yaw(random), c = confidence(random);
    before.push_back(tracking_testing::face(fx, fy, s, c, w, r));
    after.push_back(tracking_testing::face(fx + step(random), fy + step(random), s * 1.02f, c,
                                           w + step(random), r));
  }
  std::shuffle(after.begin(), after.end(), random);
  association_parameters_t p;
  p.confidence_offset = kConfidenceOffset;
  scene_t out{make_candidate_matches(before, p), make_candidate_matches(after, p)};
  for (auto* list : {&out.tracks, &out.candidates})
    for (object_match_t& m : *list) polygon::sort_vertices_by_angle(m.boundary);
  return out;
}

void BM_MatchTracksToCandidates(benchmark::State& state) {
  scene_t s = scene(static_cast<int>(state.range(0)));
  std::vector<int> track_match, candidate_match;
  for (auto _ : state) {
    match_tracks_to_candidates(s.tracks, s.candidates, track_match, candidate_match, kMinOverlap,
                               true, kMaxLogScaleDifference, kMaxYawDifference);
    benchmark::DoNotOptimize(track_match.data());
  }
  int matched = 0;
  for (int j : track_match) matched += j >= 0;
  state.counters["matched"] = matched;
}
BENCHMARK(BM_MatchTracksToCandidates)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_BoostGeometryCostsSameSolver(benchmark::State& state) {
  const scene_t s = scene(static_cast<int>(state.range(0)));
  const int n = static_cast<int>(s.tracks.size());
  std::vector<BoostPolygon> rows, columns;
  std::vector<float> row_areas, column_areas;
  for (const object_match_t& m : s.tracks) {
    rows.push_back(tracking_testing::to_boost<float>(m.boundary));
    row_areas.push_back(static_cast<float>(bg::area(rows.back())));
  }
  for (const object_match_t& m : s.candidates) {
    columns.push_back(tracking_testing::to_boost<float>(m.boundary));
    column_areas.push_back(static_cast<float>(bg::area(columns.back())));
  }
  std::vector<int> track_match(n), candidate_match(n);
  std::vector<BoostPolygon> common;
  for (auto _ : state) {
    Full_Matrix costs;
    costs.values.allocate(0, 0, n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const object_match_t& r = s.tracks[i];
        const object_match_t& c = s.candidates[j];
        float cost = 1.0f;
        if (std::fabs(c.log_scale - r.log_scale) < kMaxLogScaleDifference) {
          common.clear();
          bg::intersection(rows[i], columns[j], common);
          float inter = 0.0f;
          for (const BoostPolygon& p : common) inter += static_cast<float>(bg::area(p));
          float ratio = inter < 0.00001f ? 0.0f : inter / (row_areas[i] - inter + column_areas[j]);
          if (ratio < 0.0f) ratio = 0.0f;
          const float root = std::sqrt(ratio);
          if (root >= kMinOverlap && std::fabs(c.yaw - r.yaw) <= kMaxYawDifference) {
            cost = -root;
            if (r.confidence > 0.0f && c.confidence > 0.0f)
              cost *= std::sqrt(r.confidence * c.confidence);
          }
        }
        costs.set(i, j, cost);
      }
    }
    assignment_solver(costs, Array<int>(track_match.data(), n),
                      Array<int>(candidate_match.data(), n), false);
    for (int i = 0; i < n; ++i)
      if (assignment_cost(costs, i, track_match[i], false) > 0.5f) track_match[i] = -1;
    for (int j = 0; j < n; ++j)
      if (assignment_cost(costs, candidate_match[j], j, false) > 0.5f) candidate_match[j] = -1;
    benchmark::DoNotOptimize(track_match.data());
  }
  int matched = 0;
  for (int j : track_match) matched += j >= 0;
  state.counters["matched"] = matched;
}
BENCHMARK(BM_BoostGeometryCostsSameSolver)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
