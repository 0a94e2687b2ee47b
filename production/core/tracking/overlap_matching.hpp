// match_tracks_to_candidates: which open track continues with which candidate detection.
//
// Every (track, candidate) pair is scored by how much the two boundary polygons overlap, behind
// three gates: sizes (log-scales) closer than max_log_scale_difference, the square root of the
// overlap ratio at least min_overlap, yaws at most max_yaw_difference apart. A gated pair costs
// exactly 1.0; a passing pair costs -sqrt(ratio), or that times sqrt(track confidence x
// candidate confidence) when weight_by_confidence is set and both confidences are positive, so
// it never costs more than 0. The one-to-one assignment of least total cost is then solved and
// every assigned pair that costs more than 0.5 (a gated pair, or a row or column the square
// problem pairs with a dummy) is undone. A NaN log-scale, yaw or overlap gates its pairs.
//
// Reentrant; the records' polygons are reordered in place (convex order), nothing else changes.
#pragma once

#include <vector>

#include "production/core/tracking/track_match.hpp"
#include "production/core/types/full_matrix.hpp"

// Intersection over union of two convex polygons in convex order (sort_vertices_by_angle):
// 0 when the intersection has less than 0.00001 of area, never negative, NaN for NaN vertices.
// A polygon of fewer than three points has no area, so its ratio with anything is 0.
float overlap_ratio(const Polygon& a, const Polygon& b);

// The cost table, one row per track and one column per candidate (both polygons lists already
// in convex order). Pairs that fail the size gate cost no polygon work.
Full_Matrix match_costs(const std::vector<object_match_t>& tracks,
                        const std::vector<object_match_t>& candidates, float min_overlap,
                        bool weight_by_confidence, float max_log_scale_difference,
                        float max_yaw_difference);

// Fills track_match (one entry per track: the index of its candidate or -1) and
// candidate_match (one per candidate: its track or -1); both are resized.
void match_tracks_to_candidates(std::vector<object_match_t>& tracks,
                                std::vector<object_match_t>& candidates,
                                std::vector<int>& track_match, std::vector<int>& candidate_match,
                                float min_overlap, bool weight_by_confidence,
                                float max_log_scale_difference, float max_yaw_difference);
