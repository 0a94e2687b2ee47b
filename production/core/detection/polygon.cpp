/*
 * Builds the intersection of two convex polygons and offers the tests and measures it is made of.
 * convex_polygon_intersection sorts copies of both inputs by angle, gathers shared vertices,
 * vertices inside the other polygon and edge crossings, then sorts the gathered points so that
 * polygon_area can walk them as an outline. The inside test relies on the same decreasing-angle
 * order, so other callers have to sort their vertices first.
 */
#include "production/core/detection/polygon.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "production/core/detection/orderings.hpp"

namespace polygon {

namespace {

using Point = Point_Generic<float>;

// (x - p.x)(q.y - p.y) - (x.y - p.y)(q.x - p.x): the side of x relative to the line p -> q.
float side(const Point& p, const Point& q, const Point& x) {
  // Positive when x lies to the right of p -> q with y pointing up: p (0, 0), q (0, 1) and x (1,
  // 0) give 1. The magnitude is twice the area of the triangle p, q, x.
  return (x.x - p.x) * (q.y - p.y) - (x.y - p.y) * (q.x - p.x);
}

// Bounds a side product, not a distance: against an edge 10 long, 0.001 reaches only 0.0001 beyond
// the edge.
constexpr float kSideTolerance = 0.001f;

}  // namespace

void sort_vertices_by_angle(Polygon& points) {
  const std::size_t n = points.size();
  if (n < 3) return;
  float sx = 0.0f, sy = 0.0f;
  for (const Point& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const float cx = sx / static_cast<float>(n), cy = sy / static_cast<float>(n);
  std::vector<point_with_angle_t<float>> vertices(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float dx = points[i].x - cx, dy = points[i].y - cy;
    const float angle = std::fabs(dy) < 1e-5f && std::fabs(dx) < 1e-5f ? 0.0f : std::atan2(dy, dx);
    vertices[i] = {points[i].x, points[i].y, angle};
  }
  std::stable_sort(vertices.begin(), vertices.end(),
                   [](const point_with_angle_t<float>& a, const point_with_angle_t<float>& b) {
                     return descending_nan_last(a.angle, b.angle);
                   });
  for (std::size_t i = 0; i < n; ++i) points[i] = Point(vertices[i].x, vertices[i].y);
}

Point polygon_centroid(const Polygon& points) {
  float sx = 0.0f, sy = 0.0f;
  for (const Point& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const float n = static_cast<float>(points.size());
  return Point(sx / n, sy / n);
}

float polygon_area(const Polygon& points) {
  const std::size_t n = points.size();
  if (n < 3) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const Point& a = points[i];
    const Point& b = points[i + 1 == n ? 0 : i + 1];
    sum += a.x * b.y - a.y * b.x;
  }
  return std::fabs(0.5f * sum);
}

// Finds the first edge whose ends lie on opposite sides of the line through p and reference, then
// checks on which side of that edge p is. For the square with corners at -1 and 1 and reference
// (0, 0), both (0.5, 0) and (2, 0) select the edge (1, 1) -> (1, -1); the final product is -1 for
// the first, which is inside, and 2 for the second, which is not.
bool point_in_convex_polygon(const Polygon& points, const Point& p, const Point& reference) {
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& vi = points[i];
    const Point& vn = points[i + 1 == n ? 0 : i + 1];
    if (side(p, vn, reference) >= kSideTolerance && side(p, vi, reference) < kSideTolerance) {
      return side(p, vn, vi) < kSideTolerance;
    }
  }
  return false;
}

bool segment_intersection(const Point& a0, const Point& a1, const Point& b0, const Point& b1,
                          Point& crossing) {
  crossing = Point();
  const Point da = a1 - a0, db = b1 - b0;
  const float den = db.x * da.y - db.y * da.x;
  // Negated so that a NaN denominator is rejected along with a near-zero one.
  if (!(std::fabs(den) > 1e-5f)) return false;
  const float u = (da.x * (b0.y - a0.y) + da.y * (a0.x - b0.x)) / den;
  const float t = (db.y * (a0.x - b0.x) + db.x * (b0.y - a0.y)) / den;
  auto in_range = [](float v) { return v >= -1e-5f && v <= 1.00001f; };
  if (!in_range(u) || !in_range(t)) return false;
  crossing = a0 + da * t;
  return true;
}

void convex_polygon_intersection(const Polygon& a_in, const Polygon& b_in, Polygon& result) {
  // Cleared before the inputs are copied, so result must be neither a_in nor b_in.
  result.clear();
  Polygon a = a_in, b = b_in;
  sort_vertices_by_angle(a);
  sort_vertices_by_angle(b);
  std::vector<char> used_a(a.size(), 0), used_b(b.size(), 0);

  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (used_a[i] || used_b[j]) continue;
      if (distance(a[i], b[j]) < 1e-6f) {
        // Marking both pairs each vertex at most once and keeps the inside pass from adding it
        // again.
        used_a[i] = used_b[j] = 1;
        result.push_back(a[i]);
      }
    }
  }
  auto add_inside = [&result](const Polygon& from, std::vector<char>& used, const Polygon& into) {
    if (into.empty()) return;
    const Point centre = polygon_centroid(into);
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (!used[i] && point_in_convex_polygon(into, from[i], centre)) {
        used[i] = 1;
        result.push_back(from[i]);
      }
    }
  };
  add_inside(a, used_a, b);
  add_inside(b, used_b, a);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Point& a0 = a[i];
    const Point& a1 = a[i + 1 == a.size() ? 0 : i + 1];
    for (std::size_t j = 0; j < b.size(); ++j) {
      Point crossing;
      if (segment_intersection(a0, a1, b[j], b[j + 1 == b.size() ? 0 : j + 1], crossing)) {
        result.push_back(crossing);
      }
    }
  }
  sort_vertices_by_angle(result);
}

}  // namespace polygon
