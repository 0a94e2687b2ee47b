// Image_Scaler: resampling of planes by factors between one half and two, doubling, and cutting
// rotated and scaled windows out of a plane.
//
// WHAT THIS REPRESENTS: two shared five-tap smoothing filters, both with taps −2 … 2,
// UNSUPPORTED_COPY_INPUT and BOTH: `halving_filter` (the first constructor level) smooths the
// halvings of rotate_and_scale's strong reductions; `smoothing_filter` (the second level)
// smooths the input of scale(). The window operations use no field.
//
// Outputs are taken by value and share the caller's storage: each operation writes the
// caller's plane inside the window the caller sized (Rect_Generic<int>::scaled for scale(),
// downsampled_bounds for halvings, any window for rotate_and_scale). Arithmetic is single
// precision except where the comments say double; the results are fixed to the bit.
//
// THREADS: a scaler is immutable after construction, but one scaler serves one thread at a
// time; scale() and the rotate-and-scale sampling share their rows with the helpers of
// parallel_rows, each writing whole rows of its own. scale() smooths the input strip by strip in
// scratch memory of the working thread, never as a whole plane.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/general/array_list.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/types/matrix.hpp"

class Image_Scaler {
 public:
  // Levels are rows 0 … 4 of smoothing_taps (not validated).
  Image_Scaler(int halving_level, int smoothing_level);
  Image_Scaler(const Image_Scaler&) = delete;
  Image_Scaler& operator=(const Image_Scaler&) = delete;
  virtual ~Image_Scaler();

  // Resamples in by s (0.5 < s < 2, else ERR_UNIMPLEMENTED before anything is written): the
  // input smoothed by smoothing_filter, interpolated bilinearly at k / s. s = 1 gives the
  // smoothed input. out's window should be in.bounds().scaled(s); a position that rounding puts
  // a hair past the input's edge reads the edge sample.
  void scale(const Float_Matrix& in, float s, Float_Matrix out) const;

  // halve_bounds(r, 0, 0): the window of a plane halved by Filter::downsample.
  static Rect_Generic<int> downsampled_bounds(const Rect_Generic<int>& r);

  // Doubles in by bilinear interpolation into out's window, which must lie within
  // 2·x0 … 2·x1, 2·y0 … 2·y1 for in's window x0 … x1, y0 … y1.
  void upsample(const Float_Matrix& in, Float_Matrix out) const;

  // Fills out's window with in rotated by theta degrees about the source centre (sx0, sy0),
  // scaled by scale_x and scale_y (output size per input size) and placed with the source
  // centre on the target centre (tx0, ty0). Mean scales below about one half are rendered
  // 2^n times larger and halved n times with halving_filter. Samples whose source position is
  // not inside the input get 127. Requires positive scales and a non-empty input window.
  void rotate_and_scale(const Float_Matrix& in, float sx0, float sy0, float theta, float scale_x,
                        float scale_y, float tx0, float ty0, Float_Matrix out) const;
  // The same for byte planes; values are truncated toward zero.
  void rotate_and_scale(const Byte_Matrix& in, float sx0, float sy0, float theta, float scale_x,
                        float scale_y, float tx0, float ty0, Byte_Matrix out) const;

  // The channels of one image at once (one output per input), each written only inside its
  // output's window: out[i] receives there what rotate_and_scale(in[i], …) leaves in a plane
  // whose window is `frame` (the output windows lie inside it; the frame decides the working
  // window, where the source positions start and the halvings' borders). Planes of one window
  // share the transform's work. Scales whose halvings no memory could hold raise bad_alloc.
  void rotate_and_scale(const Array_List<Byte_Matrix>& in, float sx0, float sy0, float theta,
                        float scale_x, float scale_y, float tx0, float ty0,
                        const Rect_Generic<int>& frame, const Array_List<Byte_Matrix>& out) const;

  // The widest instruction set rotate_and_scale's sampling may use (at most what the processor
  // runs): tests narrow it to compare every path with the one-sample loop. Process-wide; set it
  // while no thread is sampling.
  enum class Sampling_Path { scalar, avx2, widest };
  static void limit_sampling_path(Sampling_Path widest);

  const boost::shared_ptr<Filter_5>& halving_filter() const { return halving_filter_; }
  const boost::shared_ptr<Filter_5>& smoothing_filter() const { return smoothing_filter_; }

  // The number of halvings rotate_and_scale uses for the mean scale m (exposed for tests).
  static int halvings_for_mean_scale(float m);

 private:
  // `planes` inputs of one window into outputs of one window, as if rendered over `frame`.
  template <typename E>
  void rotate_and_scale_planes(const Matrix<E>* in, const Matrix<E>* out, int planes, float sx0,
                               float sy0, float theta, float scale_x, float scale_y, float tx0,
                               float ty0, const Rect_Generic<int>& frame) const;

  boost::shared_ptr<Filter_5> halving_filter_;
  boost::shared_ptr<Filter_5> smoothing_filter_;
};
