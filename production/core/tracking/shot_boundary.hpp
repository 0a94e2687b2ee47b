// Shot_Boundary: how strongly a frame differs from the one before it, relative to the recent
// differences, so that the tracker can end every track at a scene cut.
//
// WHAT THIS REPRESENTS
//   A rolling window of the last window_length + 1 frame differences. While it fills, a frame
//   scores its difference minus a warm-up offset (far below any cut). Once full, a frame scores
//   d - h, h = factor x the window mean; a frame that is the window maximum with d >= h and h
//   above the minimum threshold is a cut, except that with early-cut suppression a cut within
//   window_length / 2 frames of the previous one scores 0. A cut does not clear the window.
//   Histogram_Shot_Boundary measures the difference by 10-bin value histograms of each channel
//   over a 2 x 2 grid of cells.
//
// THREADS: none of its own; one tracker feeds it frames in order from one thread at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <vector>

#include "production/core/types/image.hpp"

class Shot_Boundary {
 public:
  // Requires window_length >= 0 (ERR_UNSUPPORTED_USE otherwise).
  Shot_Boundary(int color_space, int window_length, float factor);
  Shot_Boundary(const Shot_Boundary&) = delete;
  Shot_Boundary& operator=(const Shot_Boundary&) = delete;
  virtual ~Shot_Boundary() = default;

  // Adds the frame to the window and returns its score.
  float update(const boost::shared_ptr<Image>& image, bool suppress_early_boundaries);
  // (score - low) / (high - low) with the detector's score range.
  float normalize(float score) const;

  // The difference of the frame to the previous one; 0 for the first frame.
  virtual float difference(const boost::shared_ptr<Image>& image) = 0;
  // The next frame becomes a first frame again; the window stays.
  virtual void reset() = 0;
  virtual float warm_up_offset() const = 0;
  virtual float minimum_threshold() const { return -1.0f; }
  virtual void score_range(float& low, float& high) const = 0;

  int color_space() const { return color_space_; }

 private:
  int color_space_;
  int window_length_;
  float factor_;
  std::vector<float> window_;  // window_length + 1 differences, a ring from position_
  bool window_full_ = false;
  float window_sum_ = 0.0f;
  float window_max_ = 0.0f;
  int position_ = 0;
  int frames_since_boundary_ = 0;
};

class Histogram_Shot_Boundary : public Shot_Boundary {
 public:
  static constexpr int kBins = 10;
  static constexpr int kGridColumns = 2;
  static constexpr int kGridRows = 2;
  static constexpr int kCells = kGridColumns * kGridRows;

  // Raises ERR_UNIMPLEMENTED for a colour space other than 0 gray, 1 RGB, 2 YUV.
  Histogram_Shot_Boundary(int color_space, int window_length, float factor);

  // Sum of |count differences| over channels, cells and bins, over (channels x bins). Raises
  // what Image::get_byte_channels raises for the colour space.
  float difference(const boost::shared_ptr<Image>& image) override;
  void reset() override { have_previous_ = false; }
  float warm_up_offset() const override { return 4500.0f; }
  float minimum_threshold() const override { return 500.0f; }
  // Low 0; high 1336.53 gray, 1216.82 RGB, 521.453 YUV.
  void score_range(float& low, float& high) const override;

  // The counts of the newest frame, index (channel x kCells + cell) x kBins + bin, cell =
  // kGridColumns x row band + column band.
  const std::vector<int>& histograms() const { return previous_; }

 private:
  void compute_histograms(Image& image, std::vector<int>& counts) const;

  int channels_;
  std::vector<int> previous_, current_;
  bool have_previous_ = false;
};
