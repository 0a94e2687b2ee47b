// The five smoothing kernels of the face library, taps −2 … 2 of one row per level 0 … 4.
//
// Row k ≥ 1 is a Gaussian of variance 2^(k−3) sampled at −2 … 2, normalised to sum 1 and rounded
// to four decimals (so the sums are not exactly 1); row 0 is the identity. The image pyramids,
// the image scaler and template extraction build their Filter_5 from one row.
#pragma once

inline constexpr int kSmoothingLevels = 5;

inline constexpr float smoothing_taps[kSmoothingLevels][5] = {
    {0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
    {0.0003f, 0.1065f, 0.7866f, 0.1065f, 0.0003f},
    {0.0103f, 0.2076f, 0.5642f, 0.2076f, 0.0103f},
    {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f},
    {0.1117f, 0.2365f, 0.3036f, 0.2365f, 0.1117f},
};
