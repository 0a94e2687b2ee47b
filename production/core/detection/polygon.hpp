// Convex polygon geometry for overlap tests: vertex ordering by angle, centroid, area, the
// inside test, segment intersection and the intersection of two convex polygons.
//
// A polygon is a vector of float points, closed implicitly (last vertex back to the first);
// vertices may repeat. All functions are reentrant and touch only their arguments.
#pragma once

#include "production/core/detection/detected_object.hpp"

namespace polygon {

template <typename T>
struct point_with_angle_t {
  T x;
  T y;
  T angle;  // about the polygon's centroid; 0 for a vertex within 1e-5 of it
};

// Orders the vertices by decreasing angle about their mean (stable; NaN angles last).
// Fewer than three vertices are left as they are.
void sort_vertices_by_angle(Polygon& points);

// The mean of the vertices.
Point_Generic<float> polygon_centroid(const Polygon& points);

// The shoelace area, never negative; 0 for fewer than three vertices.
float polygon_area(const Polygon& points);

// Whether p lies in the polygon (vertices as sort_vertices_by_angle leaves them, reference a
// point inside it); points on or within 0.001 (of the side products) of the boundary count.
bool point_in_convex_polygon(const Polygon& points, const Point_Generic<float>& p,
                             const Point_Generic<float>& reference);

// The crossing of segments a0-a1 and b0-b1, ends included within 1e-5; false (and (0, 0)) for
// parallel or degenerate segments and segments that do not meet.
bool segment_intersection(const Point_Generic<float>& a0, const Point_Generic<float>& a1,
                          const Point_Generic<float>& b0, const Point_Generic<float>& b1,
                          Point_Generic<float>& crossing);

// The intersection of two convex polygons into result (cleared first): shared vertices, the
// vertices of each inside the other and the edge crossings, sorted by angle. Points may repeat.
void convex_polygon_intersection(const Polygon& a, const Polygon& b, Polygon& result);

}  // namespace polygon
