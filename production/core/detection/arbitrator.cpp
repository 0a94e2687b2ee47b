/*
 * Reduces overlapping detections to one per object by alternating suppression and averaging.
 * Detections above the threshold are suppressed to a set of centres, which are then moved twice to
 * the weighted mean of the detections around them. The moved centres are sorted by scale and
 * suppressed once more. Suppression needs ascending scales, and averaging needs members above the
 * threshold so that weights are positive.
 */
#include "production/core/detection/arbitrator.hpp"

#include <vector>

#include "production/core/detection/orderings.hpp"

namespace {

float base_radius(int window_width, int window_height) {
  // A 24 x 32 window gives 56 / 4 = 14, and so does 25 x 32, because 57 / 4 truncates.
  return static_cast<float>((window_width + window_height) / 4);  // truncating int division
}

float squared_distance(const Detected_Object& a, const Detected_Object& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

}  // namespace

Arbitrator::Arbitrator(float suppression_radius, float suppression_scale_ratio, float merge_radius,
                       float merge_scale_ratio)
    : suppression_radius_(suppression_radius),
      suppression_scale_ratio_(suppression_scale_ratio),
      merge_radius_(merge_radius),
      merge_scale_ratio_(merge_scale_ratio) {}

Array_List<Detected_Object> Arbitrator::arbitrate(const Array_List<Detected_Object>& detections,
                                                  int window_width, int window_height,
                                                  float threshold) const {
  Array_List<Detected_Object> merged =
      merge_detections(detections, window_width, window_height, threshold);
  // Averaging can change scales and bring centres closer together, so the order suppression relies
  // on has to be restored and overlaps checked again.
  return suppress_non_maxima(sort_detected_objects_by_scale(merged), window_width, window_height);
}

Array_List<Detected_Object> Arbitrator::merge_detections(
    const Array_List<Detected_Object>& detections, int window_width, int window_height,
    float threshold) const {
  Array_List<Detected_Object> above;
  for (const Detected_Object& d : detections) {
    // The strict comparison keeps each weight, log_likelihood - threshold, above zero in
    // refine_centers, where the sum of weights is a divisor.
    if (d.log_likelihood > threshold) above.append(d);
  }
  Array_List<Detected_Object> centers = suppress_non_maxima(above, window_width, window_height);
  // Both rounds use all detections above the threshold, including suppressed ones. The second
  // round assigns them afresh, so a member may switch to a centre that moved closer.
  centers = refine_centers(centers, above, window_width, window_height, threshold);
  return refine_centers(centers, above, window_width, window_height, threshold);
}

Array_List<Detected_Object> Arbitrator::suppress_non_maxima(
    const Array_List<Detected_Object>& detections, int window_width, int window_height) const {
  const int n = detections.count();
  const float r = base_radius(window_width, window_height) * suppression_radius_;
  const float r2_base = r * r;
  std::vector<float> r2(n);
  std::vector<int> last(n);
  std::vector<char> suppressed(n, 0);
  for (int i = 0; i < n; ++i) {
    const float s = detections[i].scale_factor;
    // The squared radius grows with the square of the scale: radius 14 at scale 2 gives 196 * 2 *
    // 2 = 784, which is 28 pixels.
    r2[i] = (r2_base * s) * s;
  }
  // Partner limits: the index only moves forward, so the band search is linear overall.
  for (int i = 0, j = 0; i < n; ++i) {
    const float inverse = 1.0f / detections[i].scale_factor;
    while (j < n && detections[j].scale_factor * inverse <= suppression_scale_ratio_) ++j;
    // Last index whose scale is within the ratio. For scales 1, 2, 3.5, 4 and ratio 3.5, last[0]
    // is 2 and last[1] is 3.
    last[i] = j - 1;
  }
  for (int a = 0; a + 1 < n; ++a) {
    if (suppressed[a]) continue;
    const Detected_Object& da = detections[a];
    for (int b = a + 1; b <= last[a]; ++b) {
      if (suppressed[b]) continue;
      const Detected_Object& db = detections[b];
      // The radius of b, the later and larger detection of the pair, decides the overlap.
      if (squared_distance(da, db) < r2[b]) {
        // On equal likelihood the earlier detection loses. The loop then stops, since a suppressed
        // detection may not suppress others; those it had already suppressed stay out.
        if (da.log_likelihood > db.log_likelihood) {
          suppressed[b] = 1;
        } else {
          suppressed[a] = 1;
          break;
        }
      }
    }
  }
  Array_List<Detected_Object> kept(n);
  for (int i = 0; i < n; ++i) {
    if (!suppressed[i]) kept.append(detections[i]);
  }
  return kept;
}

Array_List<Detected_Object> Arbitrator::refine_centers(const Array_List<Detected_Object>& centers,
                                                       const Array_List<Detected_Object>& members,
                                                       int window_width, int window_height,
                                                       float threshold) const {
  struct sums_t {
    float w = 0.0f, s = 0.0f, x = 0.0f, y = 0.0f;
    bool has_member = false;
  };
  const int m = centers.count();
  const float r = base_radius(window_width, window_height) * merge_radius_;
  // Turns a squared distance into units of the squared merge radius: 14 * 0.5 = 7 gives 1/49.
  const float k = 1.0f / (r * r);
  const float lower_ratio = 1.0f / merge_scale_ratio_;
  std::vector<sums_t> sums(m);
  for (const Detected_Object& member : members) {
    int nearest = -1;
    float best = 0.0f;
    for (int c = 0; c < m; ++c) {
      const float d2 = squared_distance(centers[c], member);
      // Nearest counts position only, not scale, and the first of equally near centres stays.
      if (nearest < 0 || d2 < best) {
        nearest = c;
        best = d2;
      }
    }
    if (nearest < 0) continue;
    const float sc = centers[nearest].scale_factor, si = member.scale_factor;
    // Dividing by the smaller of the two scales gives the larger normalised distance, hence the
    // stricter test.
    const float s_min = sc > si ? si : sc;
    const float q = (best / (s_min * s_min)) * k;
    const float ratio = si / sc;
    // With factor 0.5 and r = 7 at scale 1, q < 0.5 means a squared distance below 24.5, about 4.9
    // pixels. A member that fails is dropped and not offered to the next nearest centre. The
    // negated form also rejects NaN.
    if (!(q < merge_radius_ && ratio > lower_ratio && ratio < merge_scale_ratio_)) continue;
    const float w = member.log_likelihood - threshold;
    sums_t& sum = sums[nearest];
    sum.w += w;
    sum.s += si * w;
    sum.x += member.x * w;
    sum.y += w * member.y;
    sum.has_member = true;
  }
  Array_List<Detected_Object> refined;
  for (int c = 0; c < m; ++c) {
    // A centre without members disappears, which also avoids dividing by a zero weight.
    if (!sums[c].has_member) continue;
    Detected_Object moved = centers[c];
    // Members at x 98, 100, 102 with weights 1, 3, 1 give 500 / 5 = 100.
    moved.x = sums[c].x / sums[c].w;
    moved.y = sums[c].y / sums[c].w;
    moved.scale_factor = sums[c].s / sums[c].w;
    refined.append(moved);
  }
  return refined;
}
