// The detection core's hot small operations:
//  - Candidate_List::upsample_resolution on 2,000 and 20,000 candidates (clustered as a
//    cascade leaves them, so neighbouring parents share children), beside the literal rule:
//    each child searched for from the start of the kept list;
//  - the intersection of two convex quads (polygon::convex_polygon_intersection plus the area),
//    beside boost::geometry::intersection and area of the same quads.
#include <benchmark/benchmark.h>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <cmath>
#include <random>
#include <vector>

#include "production/core/detection/candidate_list.hpp"
#include "production/core/detection/candidate_list_test_support.hpp"
#include "production/core/detection/polygon.hpp"

namespace {

// n candidates at resolution 2 in clusters of about 20 around random centres.
std::vector<Candidate> clustered_candidates(int n) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> centre(0, 400), offset(-3, 3);
  std::uniform_real_distribution<float> score(0.0f, 10.0f);
  std::vector<Candidate> out;
  int cx = 0, cy = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 20 == 0) cx = centre(random), cy = centre(random);
    out.push_back({cx + offset(random), cy + offset(random), score(random), 2});
  }
  return out;
}

void BM_UpsampleResolution(benchmark::State& state) {
  const std::vector<Candidate> parents = clustered_candidates(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Array_List<Candidate> list(static_cast<int>(parents.size()));
    for (const Candidate& c : parents) list.append(c);
    Candidate_List candidates(list, 2);
    candidates.upsample_resolution(2);
    benchmark::DoNotOptimize(candidates.count());
  }
}
BENCHMARK(BM_UpsampleResolution)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_UpsampleLiteralScan(benchmark::State& state) {
  const std::vector<Candidate> parents = clustered_candidates(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(candidate_testing::literal_upsample(parents).size());
  }
}
BENCHMARK(BM_UpsampleLiteralScan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Two overlapping squares turned by different angles, as pose arbitration compares them.
Polygon turned_square(float cx, float cy, float half, float angle) {
  Polygon q;
  for (int k = 0; k < 4; ++k) {
    const float a = angle + k * 1.5707963f;
    q.emplace_back(cx + half * std::cos(a), cy + half * std::sin(a));
  }
  return q;
}

void BM_QuadIntersection(benchmark::State& state) {
  const Polygon a = turned_square(100, 100, 30, 0.3f), b = turned_square(110, 95, 28, -0.2f);
  Polygon result;
  for (auto _ : state) {
    polygon::convex_polygon_intersection(a, b, result);
    benchmark::DoNotOptimize(polygon::polygon_area(result));
  }
}
BENCHMARK(BM_QuadIntersection);

void BM_QuadIntersectionBoostGeometry(benchmark::State& state) {
  namespace bg = boost::geometry;
  using P = bg::model::d2::point_xy<float>;
  using Poly = bg::model::polygon<P>;
  auto convert = [](const Polygon& q) {
    Poly out;
    for (const auto& p : q) bg::append(out.outer(), P(p.x, p.y));
    bg::correct(out);
    return out;
  };
  const Poly a = convert(turned_square(100, 100, 30, 0.3f));
  const Poly b = convert(turned_square(110, 95, 28, -0.2f));
  std::vector<Poly> result;
  for (auto _ : state) {
    result.clear();
    bg::intersection(a, b, result);
    benchmark::DoNotOptimize(result.empty() ? 0.0f : bg::area(result[0]));
  }
}
BENCHMARK(BM_QuadIntersectionBoostGeometry);

}  // namespace

BENCHMARK_MAIN();
