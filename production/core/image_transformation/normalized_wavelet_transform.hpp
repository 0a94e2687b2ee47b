// Normalized_Wavelet_Transform: two critically sampled wavelet levels whose coefficients are
// divided by the coefficient energy around them, so that detection features respond to local
// structure rather than to lighting and contrast.
//
// Built once from a filled Wavelet_Transform of any kind (its first two levels are brought to
// the critically sampled layout first), then only read. Level 0 bands 0, 1, 2 and level 1
// bands 0 … 3 are normalised; level 0 band 3 and level 2 stay empty. A normalised band has its
// source band's window shrunk by one sample on every side.
//
// Methods: 1 (threshold) sets a coefficient to 0 where the local measure is below the level's
// threshold, else divides by it; 2 (floor) divides by the local measure plus the threshold.
//
// THREADS: method 2 shares each level's rows with the helpers of parallel_rows (one pass over
// the rows for all bands, each thread writing whole rows); method 1 runs on the calling thread.
// A finished transform may be read by any number of threads.
#pragma once

#include "production/core/image_transformation/wavelet_transform.hpp"
#include "production/core/image_transformation/wavelets.hpp"

class Normalized_Wavelet_Transform : public Wavelet_Transform {
 public:
  Normalized_Wavelet_Transform() = default;

  // kind must be 1; the source's kind 1, 2 or 3; its wavelet type 0; method 1 or 2. Each
  // violation raises ERR_UNIMPLEMENTED before any band is written (transform_kind already
  // holds kind).
  void create_from(const Wavelet_Transform& source, int kind, int method);
};

// The two methods of one level: source level a into destination level d. `scale` weighs the
// oriented bands' energy (wavelets::normalization_scale in the transform).
void normalize1_wavelet(const Wavelet_Level& a, Wavelet_Level& d, float threshold_ll,
                        float threshold_hh, float threshold_oriented, bool skip_low_band,
                        float scale = wavelets::normalization_scale);
void normalize2_wavelet(const Wavelet_Level& a, Wavelet_Level& d, float threshold_ll,
                        float threshold_hh, float threshold_oriented, bool skip_low_band,
                        float scale = wavelets::normalization_scale);

// destination(x, y) = source(x, y) / (S × (1/9) + floor) over destination's window (already
// set), S the sum of the 3 × 3 absolute values around (x, y).
void normalize2_matrix(const Float_Matrix& source, const Float_Matrix& destination, float floor);
