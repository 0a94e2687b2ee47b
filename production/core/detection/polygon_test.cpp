/*
 * Checks the polygon functions on squares and segments worked out by hand, then against
 * Boost.Geometry over 10000 seeded trials. random_convex makes the shapes and to_boost converts
 * them; a trial that is not skipped compares the intersection areas first and the inside test
 * second. Boost computes in double here and the tested code in float, so areas are compared with a
 * tolerance.
 */
#include "production/core/detection/polygon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <cmath>
#include <random>

namespace {

using Point = Point_Generic<float>;
namespace bg = boost::geometry;
using BgPoint = bg::model::d2::point_xy<double>;
using BgPolygon = bg::model::polygon<BgPoint>;

// Lists the corners counter-clockwise from (x0, y0), which is not the decreasing-angle order the
// inside test needs; Examples therefore sorts s before testing points against it.
Polygon square(float x0, float y0, float x1, float y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

TEST(PolygonTest, Examples) {
  Polygon s = square(-1, -1, 1, 1);
  polygon::sort_vertices_by_angle(s);
  const Point c(0, 0);
  EXPECT_TRUE(polygon::point_in_convex_polygon(s, {0.5f, 0.0f}, c));
  EXPECT_TRUE(polygon::point_in_convex_polygon(s, {1.0f, 0.0f}, c));  // on the edge
  EXPECT_FALSE(polygon::point_in_convex_polygon(s, {2.0f, 0.0f}, c));
  // With no vertices the edge loop never runs and the answer is false.
  EXPECT_FALSE(polygon::point_in_convex_polygon(Polygon(), {0.0f, 0.0f}, c));
  // Decreasing angle: (-1, 1) at 135 degrees, (1, 1), (1, -1), (-1, -1) at -135.
  EXPECT_EQ(s, (Polygon{{-1, 1}, {1, 1}, {1, -1}, {-1, -1}}));

  Polygon two = {{3, 3}, {0, 0}};
  polygon::sort_vertices_by_angle(two);
  EXPECT_EQ(two[0], Point(3, 3));
  EXPECT_EQ(polygon::polygon_area(two), 0.0f);
  EXPECT_EQ(polygon::polygon_area(square(0, 0, 2, 3)), 6.0f);

  Point p;
  // The directions (2, 0) and (0, 2) give a denominator of -4 and both parameters 0.5, hence (1,
  // 0).
  EXPECT_TRUE(polygon::segment_intersection({0, 0}, {2, 0}, {1, -1}, {1, 1}, p));
  EXPECT_EQ(p, Point(1, 0));
  // p still holds (1, 0) from the call above, so the (0, 0) expected next shows that a failed call
  // resets it.
  EXPECT_FALSE(polygon::segment_intersection({0, 0}, {1, 0}, {0, 1}, {1, 1}, p));  // parallel
  EXPECT_EQ(p, Point(0, 0));
  EXPECT_TRUE(polygon::segment_intersection({0, 0}, {1, 0}, {1, -1}, {1, 1}, p));  // end point
  EXPECT_EQ(p, Point(1, 0));

  // The stale (9, 9) shows that result is cleared even when nothing is found.
  Polygon result = {{9, 9}};
  polygon::convex_polygon_intersection(square(0, 0, 1, 1), square(5, 5, 6, 6), result);
  EXPECT_TRUE(result.empty());
  polygon::convex_polygon_intersection(square(0, 0, 10, 10), square(2, 2, 4, 4), result);
  EXPECT_EQ(result.size(), 4u);
  EXPECT_NEAR(polygon::polygon_area(result), 4.0f, 1e-5f);
  // The four shared corners return as eight edge crossings too; points repeated at one angle stay
  // adjacent after sorting and add no area.
  polygon::convex_polygon_intersection(square(0, 0, 2, 2), square(0, 0, 2, 2), result);
  EXPECT_NEAR(polygon::polygon_area(result), 4.0f, 1e-5f);
}

BgPolygon to_boost(const Polygon& points) {
  BgPolygon out;
  for (const Point& p : points) bg::append(out.outer(), BgPoint(p.x, p.y));
  // Closes the ring and fixes its orientation; an outline running the other way would have a
  // negative area.
  bg::correct(out);
  return out;
}

// The hull of random points, or a rotated square.
Polygon random_convex(std::mt19937& random) {
  std::uniform_real_distribution<float> centre(-20.0f, 20.0f), radius(2.0f, 25.0f);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
  const float cx = centre(random), cy = centre(random);
  if (random() % 3 == 0) {
    const float r = radius(random), a = angle(random);
    Polygon sq;
    for (int k = 0; k < 4; ++k) {
      // Corners a quarter turn apart at distance r enclose 2 * r * r, at least 8, so the sliver
      // filter in the trials drops only hulls.
      sq.emplace_back(cx + r * std::cos(a + k * 1.5707963f), cy + r * std::sin(a + k * 1.5707963f));
    }
    return sq;
  }
  bg::model::multi_point<BgPoint> cloud;
  const int n = 3 + static_cast<int>(random() % 10);
  for (int i = 0; i < n; ++i) {
    const float r = radius(random), a = angle(random);
    bg::append(cloud, BgPoint(cx + r * std::cos(a), cy + r * std::sin(a)));
  }
  BgPolygon hull;
  bg::convex_hull(cloud, hull);
  Polygon out;
  const auto& ring = hull.outer();
  for (std::size_t i = 0; i + 1 < ring.size(); ++i) {  // the ring repeats its first point
    out.emplace_back(static_cast<float>(ring[i].x()), static_cast<float>(ring[i].y()));
  }
  return out;
}

TEST(PolygonTest, AgreesWithBoostGeometry) {
  std::mt19937 random(2044);
  int compared_points = 0;
  for (int trial = 0; trial < 10000; ++trial) {
    const Polygon a = random_convex(random), b = random_convex(random);
    if (bg::area(to_boost(a)) < 1.0 || bg::area(to_boost(b)) < 1.0) continue;  // slivers
    Polygon result;
    polygon::convex_polygon_intersection(a, b, result);
    std::vector<BgPolygon> expected;
    bg::intersection(to_boost(a), to_boost(b), expected);
    double area = 0.0;
    for (const BgPolygon& piece : expected) area += bg::area(piece);
    const double ours = polygon::polygon_area(result);
    // The fixed 0.001 carries the check when the shapes barely meet or miss each other, where the
    // relative part vanishes.
    ASSERT_NEAR(ours, area, 1e-3 * area + 1e-3) << "trial " << trial;

    // Inside test against within, for points clear of the boundary.
    Polygon sorted = a;
    polygon::sort_vertices_by_angle(sorted);
    const Point centre = polygon::polygon_centroid(sorted);
    const BgPolygon boost_a = to_boost(a);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
    for (int k = 0; k < 4; ++k) {
      const Point p(coordinate(random), coordinate(random));
      const BgPoint q(p.x, p.y);
      if (bg::distance(q, boost_a.outer()) < 0.01) continue;
      ++compared_points;
      ASSERT_EQ(polygon::point_in_convex_polygon(sorted, p, centre), bg::within(q, boost_a))
          << "trial " << trial << " point " << p.x << "," << p.y;
    }
  }
  // Four samples per trial allow at most 40000 comparisons; this fails if the skips leave too few
  // of them.
  EXPECT_GT(compared_points, 10000);
}

}  // namespace
