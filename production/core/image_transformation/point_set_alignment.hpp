// Point-set alignment: the scale, rotation and centre that bring a face's observed landmarks
// onto a recognition model's reference constellation, as template extraction needs them before
// it cuts the face out with Image_Scaler::rotate_and_scale.
//
// All functions are pure; every list given to one call has the same length n >= 1 and is indexed
// in parallel (weight i belongs to point i). Arithmetic is single precision unless noted.
// Degenerate constellations (all observed points equal) give the undefined values the formulas
// give (infinite scale, NaN points); callers do not pass them.
#pragma once

#include "production/core/general/array_list.hpp"
#include "production/core/general/point.hpp"
#include "production/core/image_transformation/svd_2x2.hpp"

// The alignment data of a recognition model; read only here.
struct alignment_parameters {
  Array_List<Point_Generic<float>> reference_points;  // reference landmark positions
  Array_List<float> center_weights;    // weights of the centroid anchoring the output centre
  Array_List<float> scale_weights;     // weights of the spreads giving the scale
  Array_List<float> rotation_weights;  // weights of the normalisation and the rotation fit
  float scale_factor = 1.0f;           // multiplies the estimated scale
  float center_offset_x = 0.0f;        // offset, in output units, from the anchor centroid
  float center_offset_y = 0.0f;        //   to the output window centre
};

// (Σ w·x · (1/W), Σ w·y · (1/W)) with W = Σ w.
Point_Generic<float> weighted_centroid(const Array_List<Point_Generic<float>>& p,
                                       const Array_List<float>& w);

// Σ w·((c.x − x)² + (c.y − y)²) around the weighted centroid c; not divided by Σ w.
float weighted_spread(const Array_List<Point_Generic<float>>& p, const Array_List<float>& w);

// The points moved to their weighted centroid and scaled to weighted spread 1 (a new list).
Array_List<Point_Generic<float>> normalize_point_set(const Array_List<Point_Generic<float>>& p,
                                                     const Array_List<float>& w);

// Factor by which observed distances are multiplied to match the reference constellation.
float estimate_alignment_scale(const Array_List<Point_Generic<float>>& observed,
                               const alignment_parameters& a);

// Rotation, in degrees, that best maps the observed constellation onto the reference one
// (weighted orthogonal Procrustes fit): points rotated by α about their centroid give α.
float estimate_alignment_rotation(const Array_List<Point_Generic<float>>& observed,
                                  const alignment_parameters& a);

// The input-image point that lands on the centre of the output window.
Point_Generic<float> estimate_alignment_center(const Array_List<Point_Generic<float>>& observed,
                                               const alignment_parameters& a);

// The rotation of the fit from the 2×2 correlation matrix h of the normalised point sets (in
// (y, x) order), in degrees; exposed for tests of the reflection handling.
float rotation_from_fit_matrix(const Matrix_2x2f& h);
