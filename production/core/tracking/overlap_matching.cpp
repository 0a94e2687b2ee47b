#include "production/core/tracking/overlap_matching.hpp"

#include <algorithm>
#include <cmath>

#include "production/core/detection/polygon.hpp"
#include "production/core/types/assignment_solver.hpp"

namespace {

constexpr float kGated = 1.0f;
constexpr float kUndoAbove = 0.5f;
constexpr float kNoIntersection = 0.00001f;

// What a polygon costs to know once instead of once per pair: its area and bounding box.
struct outline_t {
  float area = 0.0f;
  float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
  bool has_area = false;  // three points or more
};

outline_t outline_of(const Polygon& p) {
  outline_t o;
  o.has_area = p.size() >= 3;
  if (!o.has_area) return o;
  o.area = polygon::polygon_area(p);
  o.min_x = o.max_x = p[0].x;
  o.min_y = o.max_y = p[0].y;
  for (const Point_Generic<float>& v : p) {
    if (std::isnan(v.x) || std::isnan(v.y)) {
      o.min_x = o.max_x = o.min_y = o.max_y = std::nanf("");
      break;
    }
    o.min_x = std::min(o.min_x, v.x);
    o.max_x = std::max(o.max_x, v.x);
    o.min_y = std::min(o.min_y, v.y);
    o.max_y = std::max(o.max_y, v.y);
  }
  return o;
}

// False only when the boxes lie strictly apart, so that the polygons share no area. NaN bounds
// answer true: the exact path then yields the NaN that gates the pair.
bool bounds_meet(const outline_t& a, const outline_t& b) {
  return !(a.max_x < b.min_x || b.max_x < a.min_x || a.max_y < b.min_y || b.max_y < a.min_y);
}

// The ratio from the intersection area, as the definition reads: the areas of the outlines
// only matter once the intersection has area.
float ratio_from(float intersection, float area_a, float area_b) {
  if (intersection < kNoIntersection) return 0.0f;
  float r = intersection / (area_a - intersection + area_b);
  if (r < 0.0f) r = 0.0f;  // keeps NaN
  return r;
}

}  // namespace

float overlap_ratio(const Polygon& a, const Polygon& b) {
  Polygon intersection;
  polygon::convex_polygon_intersection(a, b, intersection);
  return ratio_from(polygon::polygon_area(intersection), polygon::polygon_area(a),
                    polygon::polygon_area(b));
}

Full_Matrix match_costs(const std::vector<object_match_t>& tracks,
                        const std::vector<object_match_t>& candidates, float min_overlap,
                        bool weight_by_confidence, float max_log_scale_difference,
                        float max_yaw_difference) {
  const int rows = static_cast<int>(tracks.size());
  const int columns = static_cast<int>(candidates.size());
  Full_Matrix costs;
  costs.values.allocate(0, 0, columns, rows);

  std::vector<outline_t> column_outlines(columns);
  for (int j = 0; j < columns; ++j) column_outlines[j] = outline_of(candidates[j].boundary);
  Polygon intersection;
  for (int i = 0; i < rows; ++i) {
    const object_match_t& row = tracks[i];
    const outline_t row_outline = outline_of(row.boundary);
    for (int j = 0; j < columns; ++j) {
      const object_match_t& column = candidates[j];
      const outline_t& column_outline = column_outlines[j];
      float cost = kGated;
      if (std::fabs(column.log_scale - row.log_scale) < max_log_scale_difference) {
        float r = 0.0f;
        // Disjoint bounds (or a side without area) intersect in less than any area threshold.
        if (row_outline.has_area && column_outline.has_area &&
            bounds_meet(row_outline, column_outline)) {
          polygon::convex_polygon_intersection(row.boundary, column.boundary, intersection);
          r = ratio_from(polygon::polygon_area(intersection), row_outline.area,
                         column_outline.area);
        }
        const float s = std::sqrt(r);
        if (s >= min_overlap && std::fabs(column.yaw - row.yaw) <= max_yaw_difference) {
          cost = -s;
          if (weight_by_confidence && row.confidence > 0.0f && column.confidence > 0.0f)
            cost = -s * std::sqrt(row.confidence * column.confidence);
        }
      }
      costs.set(i, j, cost);
    }
  }
  return costs;
}

void match_tracks_to_candidates(std::vector<object_match_t>& tracks,
                                std::vector<object_match_t>& candidates,
                                std::vector<int>& track_match, std::vector<int>& candidate_match,
                                float min_overlap, bool weight_by_confidence,
                                float max_log_scale_difference, float max_yaw_difference) {
  const int rows = static_cast<int>(tracks.size());
  const int columns = static_cast<int>(candidates.size());
  track_match.assign(rows, -1);
  candidate_match.assign(columns, -1);
  if (rows == 0 || columns == 0) return;

  for (object_match_t& m : tracks) polygon::sort_vertices_by_angle(m.boundary);
  for (object_match_t& m : candidates) polygon::sort_vertices_by_angle(m.boundary);
  const Full_Matrix costs = match_costs(tracks, candidates, min_overlap, weight_by_confidence,
                                        max_log_scale_difference, max_yaw_difference);
  assignment_solver(costs, Array<int>(track_match.data(), rows),
                    Array<int>(candidate_match.data(), columns), false);
  // The solver pairs every row and column; keep only real pairs that passed their gates.
  for (int i = 0; i < rows; ++i) {
    const int j = track_match[i];
    if (j >= 0 && assignment_cost(costs, i, j, false) > kUndoAbove) track_match[i] = -1;
  }
  for (int j = 0; j < columns; ++j) {
    const int i = candidate_match[j];
    if (i >= 0 && assignment_cost(costs, i, j, false) > kUndoAbove) candidate_match[j] = -1;
  }
}
