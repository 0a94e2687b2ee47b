/*
 * Tests the pair costs, the one-to-one matching built on them and the overlap ratio underneath.
 * Small helpers build square outlines and wrap the long parameter lists, so that a case states
 * just what differs from the default gates. Fixed cases probe the gate limits and the undoing of
 * pairs; seeded random cases compare the ratio with Boost.Geometry and the total cost with an
 * exhaustive search.
 */
#include "production/core/tracking/overlap_matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "production/core/detection/polygon.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace overlap_matching_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A square of side `side` centred on (cx, cy), turned by `angle` radians.
Polygon square(float cx, float cy, float side, float angle = 0.0f) {
  Polygon q;
  // Half the diagonal: side 10 gives 7.07. The corners start at a further 45 degrees, so angle 0
  // yields an axis-aligned square reaching 5 to each side of the centre.
  const float r = side * 0.70710678f;
  for (int k = 0; k < 4; ++k) {
    const float a = angle + 0.78539816f + k * 1.5707963f;
    q.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  return q;
}

object_match_t record(Polygon boundary, float log_scale = 0.0f, float yaw = 0.0f,
                      float confidence = 1.0f) {
  object_match_t m;
  m.boundary = std::move(boundary);
  // match_costs expects convex order and does not sort, so records handed to it directly must be
  // sorted here.
  polygon::sort_vertices_by_angle(m.boundary);
  m.log_scale = log_scale;
  m.yaw = yaw;
  m.confidence = confidence;
  return m;
}

// The default gates of these tests. With min_overlap 0.3 a pair needs an overlap ratio of at least
// 0.09, because the gate compares the square root.
struct gates_t {
  float min_overlap = 0.3f;
  bool weight_by_confidence = false;
  float max_log_scale_difference = 4.0f;
  float max_yaw_difference = 60.0f;
};

// Builds a table of one row and one column and reads its single cell, which shows the cost before
// the solver plays a part.
float cost(const object_match_t& row, const object_match_t& column, const gates_t& g) {
  return match_costs({row}, {column}, g.min_overlap, g.weight_by_confidence,
                     g.max_log_scale_difference, g.max_yaw_difference)
      .get(0, 0);
}

struct match_t {
  std::vector<int> tracks, candidates;
};

// Takes the lists by value because the matcher reorders polygons in place; the caller's records
// stay as they were.
match_t match(std::vector<object_match_t> tracks, std::vector<object_match_t> candidates,
              const gates_t& g = {}) {
  match_t m;
  match_tracks_to_candidates(tracks, candidates, m.tracks, m.candidates, g.min_overlap,
                             g.weight_by_confidence, g.max_log_scale_difference,
                             g.max_yaw_difference);
  return m;
}

// Side-10 squares moved apart by d along x overlap by ratio 10(10-d) / (200 - 10(10-d)); this
// d gives 0.08.
constexpr float kShiftForEightPercent = 10.0f - 16.0f / 1.08f / 10.0f;

}  // namespace

// The cases sit on and beside the gate limits. The size gate is strict, so a difference of exactly
// 4 fails, while the yaw gate lets exactly 60 pass. The shifted square has ratio 0.08, whose root
// 0.283 misses the minimum of 0.3; a shift by half a side shares 50 of 150, a ratio of 1/3.
TEST(OverlapMatching, PairCosts) {
  const Polygon a = square(50, 50, 10);
  const gates_t plain;
  gates_t weighted;
  weighted.weight_by_confidence = true;
  gates_t no_min;
  // With no minimum, a ratio of 0 passes the overlap gate and costs -0.0 instead of 1.0, which
  // tells "no overlap" apart from "gated".
  no_min.min_overlap = 0.0f;
  const struct Case {
    const char* what;
    object_match_t row, column;
    gates_t gates;
    float cost;
  } cases[] = {
      {"identical", record(a), record(a), plain, -1.0f},
      {"identical, weighted", record(a, 0, 0, 2.5f), record(a, 0, 0, 2.5f), weighted, -2.5f},
      {"weighted by sqrt of the product", record(a, 0, 0, 1.0f), record(a, 0, 0, 4.0f), weighted,
       -2.0f},
      {"one weight zero: unweighted", record(a, 0, 0, 0.0f), record(a, 0, 0, 4.0f), weighted,
       -1.0f},
      {"one weight negative: unweighted", record(a, 0, 0, -1.0f), record(a, 0, 0, 4.0f), weighted,
       -1.0f},
      {"ratio 0.08 below min overlap", record(a),
       record(square(50 + kShiftForEightPercent, 50, 10)), plain, 1.0f},
      {"half overlap", record(a), record(square(55, 50, 10)), plain, -std::sqrt(1.0f / 3.0f)},
      {"log-scale difference at the limit", record(a, 0.0f), record(a, 4.0f), plain, 1.0f},
      {"log-scale difference below it", record(a, 0.0f), record(a, 3.99f), plain, -1.0f},
      {"yaw difference at the limit", record(a, 0, -30.0f), record(a, 0, 30.0f), plain, -1.0f},
      {"yaw difference above it", record(a, 0, -30.0f), record(a, 0, 30.5f), plain, 1.0f},
      {"two-point outline", record({{45, 45}, {55, 55}}), record(a), plain, 1.0f},
      {"two-point outline, no minimum", record({{45, 45}, {55, 55}}), record(a), no_min, -0.0f},
      {"disjoint", record(a), record(square(80, 50, 10)), plain, 1.0f},
      {"NaN log-scale", record(a, kNaN), record(a), plain, 1.0f},
      {"NaN yaw", record(a), record(a, 0, kNaN), plain, 1.0f},
      {"NaN outline", record(a), record(square(kNaN, 50, 10)), plain, 1.0f},
  };
  // The NaN cases expect 1.0 because comparisons with NaN are false, so such a pair never gets
  // past its gate.
  for (const Case& c : cases) EXPECT_NEAR(cost(c.row, c.column, c.gates), c.cost, 1e-5) << c.what;
}

TEST(OverlapMatching, GatedPairsAndDummiesAreUndone) {
  const Polygon a = square(50, 50, 10);
  // The only pair is gated: the solver pairs it anyway, and both sides end unmatched.
  match_t m = match({record(a)}, {record(square(50 + kShiftForEightPercent, 50, 10))});
  // The gated pair costs 1.0, above the undo limit of 0.5, and has to be cleared in both result
  // lists.
  EXPECT_EQ(m.tracks, std::vector<int>{-1});
  EXPECT_EQ(m.candidates, std::vector<int>{-1});

  // Three tracks, one detection: only the overlapping track keeps it.
  m = match({record(square(10, 10, 10)), record(a), record(square(90, 90, 10))},
            {record(square(51, 50, 10))});
  // The middle track shares 90 of 110 with the detection and costs about -0.90; the other two
  // tracks are left with dummy columns.
  EXPECT_EQ(m.tracks, (std::vector<int>{-1, 0, -1}));
  EXPECT_EQ(m.candidates, std::vector<int>{1});

  // Crossed order: each track takes the candidate it overlaps.
  m = match({record(square(10, 10, 10)), record(a)},
            {record(square(51, 51, 10)), record(square(11, 10, 10)), record(square(200, 0, 9))});
  EXPECT_EQ(m.tracks, (std::vector<int>{1, 0}));
  EXPECT_EQ(m.candidates, (std::vector<int>{1, 0, -1}));

  // An empty side returns before the solver runs, yet the other side must still get its entry of
  // -1.
  m = match({}, {record(a)});
  EXPECT_TRUE(m.tracks.empty());
  EXPECT_EQ(m.candidates, std::vector<int>{-1});
}

TEST(OverlapMatching, PolygonsArePutInConvexOrder) {
  // A square given in crossing order ("bow tie") still matches itself fully.
  const Polygon crossed = {{45, 45}, {55, 55}, {55, 45}, {45, 55}};
  // Filled in by hand because record() would sort the vertices and hide what is being tested.
  object_match_t row, column;
  row.boundary = crossed;
  column.boundary = square(50, 50, 10);
  std::vector<object_match_t> rows{row}, columns{column};
  std::vector<int> track_match, candidate_match;
  // The high minimum of 0.99 means that nothing short of a nearly complete overlap can match.
  match_tracks_to_candidates(rows, columns, track_match, candidate_match, 0.99f, false, 4.0f,
                             60.0f);
  EXPECT_EQ(track_match, std::vector<int>{0});
  // In the given crossing order the signed area cancels to 0, so an area of 100 shows that the
  // caller's own polygon was reordered.
  EXPECT_NEAR(polygon::polygon_area(rows[0].boundary), 100.0f, 1e-3);
}

TEST(OverlapMatching, RatioAgreesWithBoostGeometry) {
  namespace bg = boost::geometry;
  using Poly = tracking_testing::boost_polygon<double>;
  // A fixed seed keeps the draws the same from run to run, so a failing k can be reproduced.
  std::mt19937 random(53);
  std::uniform_real_distribution<float> centre(0.0f, 60.0f), side(5.0f, 40.0f),
      angle(0.0f, 6.2831853f);
  int overlapping = 0;
  for (int k = 0; k < 10000; ++k) {
    Polygon a = square(centre(random), centre(random), side(random), angle(random));
    Polygon b = square(centre(random), centre(random), side(random), angle(random));
    // overlap_ratio requires convex order and leaves the sorting to its caller.
    polygon::sort_vertices_by_angle(a);
    polygon::sort_vertices_by_angle(b);
    const Poly pa = tracking_testing::to_boost<double>(a),
               pb = tracking_testing::to_boost<double>(b);
    std::vector<Poly> common;
    bg::intersection(pa, pb, common);
    // Boost returns the intersection as a list of polygons, empty when the squares are apart, so
    // the areas are summed.
    double inter = 0.0;
    for (const Poly& p : common) inter += bg::area(p);
    // Repeats the cutoff of overlap_ratio, which reports slivers below 0.00001 of area as 0.
    const double expected = inter < 1e-5 ? 0.0 : inter / (bg::area(pa) + bg::area(pb) - inter);
    overlapping += expected > 0.0;
    ASSERT_NEAR(overlap_ratio(a, b), expected, 1e-4) << k;
  }
  EXPECT_GT(overlapping, 3000);  // the draw exercises the overlapping path
}

// The least total cost over every pairing of the padded square problem (dummies cost 100).
float brute_force_total(const Full_Matrix& costs, int rows, int columns) {
  const int n = std::max(rows, columns);
  std::vector<int> columns_of(n);
  std::iota(columns_of.begin(), columns_of.end(), 0);
  float best = std::numeric_limits<float>::max();
  // next_permutation visits all orders only when it starts from the sorted one, which iota
  // provides. With n up to 6 that is at most 720 pairings.
  do {
    float total = 0.0f;
    for (int i = 0; i < n; ++i)
      total += i < rows && columns_of[i] < columns ? costs.get(i, columns_of[i]) : 100.0f;
    best = std::min(best, total);
  } while (std::next_permutation(columns_of.begin(), columns_of.end()));
  return best;
}

TEST(OverlapMatching, TotalsEqualBruteForce) {
  std::mt19937 random(7);
  // Confidences reach below zero so that the weighted runs also meet pairs that fall back to the
  // unweighted cost.
  std::uniform_real_distribution<float> centre(0.0f, 40.0f), side(8.0f, 20.0f), angle(-0.5f, 0.5f),
      log_scale(-3.0f, 3.0f), yaw(-50.0f, 50.0f), confidence(-0.5f, 3.0f);
  std::uniform_int_distribution<int> size(1, 6);
  const auto random_record = [&] {
    return record(square(centre(random), centre(random), side(random), angle(random)),
                  log_scale(random), yaw(random), confidence(random));
  };
  for (int run = 0; run < 300; ++run) {
    const int rows = size(random), columns = size(random);
    std::vector<object_match_t> tracks, candidates;
    for (int i = 0; i < rows; ++i) tracks.push_back(random_record());
    for (int j = 0; j < columns; ++j) candidates.push_back(random_record());
    gates_t g;
    g.weight_by_confidence = run % 2 == 1;
    // The same table the matcher builds for itself, since record() has already sorted the
    // outlines.
    const Full_Matrix costs = match_costs(tracks, candidates, g.min_overlap, g.weight_by_confidence,
                                          g.max_log_scale_difference, g.max_yaw_difference);
    const match_t m = match(tracks, candidates, g);

    // Kept pairs agree from both sides and passed their gates; every other real pairing the
    // solver made was gated (1.0), and the rest of the square problem is dummies.
    int kept = 0;
    float total = 0.0f;
    for (int i = 0; i < rows; ++i) {
      const int j = m.tracks[i];
      if (j < 0) continue;
      // A kept pair must be recorded from both sides; a one-sided undo would show here.
      ASSERT_EQ(m.candidates[j], i);
      ASSERT_LE(costs.get(i, j), 0.0f);
      total += costs.get(i, j);
      ++kept;
    }
    const int real = std::min(rows, columns);
    // Adds back what was undone. With 3 tracks, 5 candidates and 2 kept pairs, that is one gated
    // pair at 1.0 and two dummies at 100, so 201 on top of the kept costs.
    total += static_cast<float>(real - kept) * 1.0f +
             100.0f * static_cast<float>(std::max(rows, columns) - real);
    EXPECT_NEAR(total, brute_force_total(costs, rows, columns), 1e-3) << "run " << run;
  }
}
}  // namespace overlap_matching_test
