// Wavelet_Transform: up to three levels of four wavelet bands of a float plane, the
// coefficients that detection features and recognition templates read.
//
// WHAT THIS REPRESENTS: at each level the source is split by a pair of four-tap filters (taps
// at offsets −1, 0, +1, +2 from the anchor a), applied vertically and then horizontally:
//   low  L(a) =  s[a−1] + 3·s[a] + 3·s[a+1] + s[a+2]
//   high H(a) = −s[a−1] − 3·s[a] + 3·s[a+1] + s[a+2]
// computed as h = 3·s[a+1] + s[a+2], l = 3·s[a] + s[a−1], L = h + l, H = h − l (single
// precision; the low-pass gain is 8 per direction). Bands of a level (all with one window):
//   0 high/high (diagonal), 1 high/low (change along y), 2 low/high (change along x),
//   3 low/low (approximation; the source of the next level).
// Kinds: 0 empty; 1 critically sampled levels (band coordinate k stands for source 2k);
// 2 critically sampled first level, undecimated second; 3 undecimated first level, dilated
// (taps two samples apart) undecimated second. Positions whose taps leave the source window are
// not produced, so the band windows are smaller than the source's.
//
// THREADS: filled once by one thread (every level, and the phase copies of a dilated one, share
// their rows with the helpers of parallel_rows, each writing whole rows: the undecimated levels
// were the larger part of a detection left on the calling thread); afterwards any number of
// threads may read the bands. A level holds no plane of intermediate results: each row's
// vertical pair lives in scratch memory of the thread computing it.
#pragma once

#include "production/core/types/matrix.hpp"

// The four bands of one level, indexed by band number.
struct Wavelet_Level {
  Float_Matrix band[4];
};

class Wavelet_Transform {
 public:
  static constexpr int kMaxLevels = 3;

  // transform_kind 0, num_levels 2, every band empty.
  Wavelet_Transform() = default;
  Wavelet_Transform(const Wavelet_Transform&) = delete;
  Wavelet_Transform& operator=(const Wavelet_Transform&) = delete;
  virtual ~Wavelet_Transform();

  // Stores wavelet_type and transform_kind, then fills the bands by kind: 0 empties them;
  // 1 computes `levels` (2 or 3) critically sampled levels; 2 and 3 compute two levels whatever
  // `levels` holds. Unknown kinds and, for kind 1, other level counts raise ERR_UNIMPLEMENTED
  // before any band is touched. Kinds 1 (two levels), 2 and 3 leave num_levels and level 2 as
  // they were. The bands never share storage with the input. Source windows too small for the
  // filters give empty bands.
  void create(const Float_Matrix& input, int wavelet_type, int transform_kind, int levels);

  int wavelet_type() const { return wavelet_type_; }
  int transform_kind() const { return transform_kind_; }
  int num_levels() const { return num_levels_; }
  const Wavelet_Level& level(int l) const { return levels_[l]; }
  const Float_Matrix& band(int l, int b) const { return levels_[l].band[b]; }

 protected:
  int wavelet_type_ = 0;
  int transform_kind_ = 0;
  int num_levels_ = 2;
  Wavelet_Level levels_[kMaxLevels];
};

// One decimated level of source into level (band windows: the source's, shrunk by the taps and
// halved with phase 0; columns 0 … 23 give 1 … 10).
void critically_sampled_4_4(const Float_Matrix& source, Wavelet_Level& level);
// One level without subsampling (columns 0 … 23 give 1 … 21).
void undecimated_4_4(const Float_Matrix& source, Wavelet_Level& level);
// One level without subsampling, taps at −2, 0, +2, +4 (columns 0 … 23 give 2 … 19).
void dilated_4_4(const Float_Matrix& source, Wavelet_Level& level);
// Every band of source subsampled by two with phase 0 into new planes of destination.
void decimate_bands(const Wavelet_Level& source, Wavelet_Level& destination);

// destination(x', y') = source(2x' + x_phase, 2y' + y_phase) over destination's window.
void extract_phase(const Float_Matrix& source, const Float_Matrix& destination, int x_phase,
                   int y_phase);
// The inverse: a_pq is the component of x phase p and y phase q; destination is resized to the
// window they cover together.
void interleave_phases(const Float_Matrix& a00, const Float_Matrix& a01, const Float_Matrix& a10,
                       const Float_Matrix& a11, Float_Matrix& destination);
