/*
 * Scores how strongly a frame differs from the one before it, relative to recent differences. The
 * base class keeps a sliding window of differences with its running sum and maximum, and subtracts
 * a threshold derived from the window's mean. The histogram variant supplies the difference by
 * counting byte values per grid cell and channel and comparing the counts with those of the
 * previous frame. Frames must therefore arrive in order, since each call replaces the reference.
 */
#include "production/core/tracking/shot_boundary.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "production/core/general/exception.hpp"

Shot_Boundary::Shot_Boundary(int color_space, int window_length, float factor)
    : color_space_(color_space), window_length_(window_length), factor_(factor) {
  if (window_length < 0) ZVR_RAISE(ERR_UNSUPPORTED_USE, "Shot_Boundary::Shot_Boundary", 12);
  // One slot more than window_length, because the window also holds the current frame.
  window_.assign(static_cast<std::size_t>(window_length) + 1, 0.0f);
}

float Shot_Boundary::update(const boost::shared_ptr<Image>& image, bool suppress_early_boundaries) {
  const float d = difference(image);
  if (!window_full_) {
    window_[position_] = d;
    window_max_ = std::max(d, window_max_);
    window_sum_ += d;
    // The slot just written was the last one; the next call starts overwriting the oldest value.
    if (position_ == window_length_) {
      window_full_ = true;
      position_ = 0;
    } else {
      ++position_;
    }
    return d - warm_up_offset();
  }
  ++frames_since_boundary_;
  const float leaving = window_[position_];
  window_sum_ += d - leaving;
  // A rescan is needed only when the value leaving was the maximum and d does not exceed it. The
  // rescan has to wait until d is stored, or it would still see the old value.
  const bool max_leaves = !(d > window_max_) && window_max_ == leaving;
  if (d > window_max_) window_max_ = d;
  window_[position_] = d;
  position_ = (position_ + 1) % (window_length_ + 1);
  if (max_leaves) window_max_ = *std::max_element(window_.begin(), window_.end());
  // Differences 1, 1, 1, 1, 6 with factor 2 have mean 2 and h = 4, so the newest frame scores 6 -
  // 4 = 2.
  const float h = window_sum_ / static_cast<float>(window_length_ + 1) * factor_;
  if (d >= h && h > minimum_threshold() && d == window_max_) {
    // Integer division: with window_length 5, a peak within 2 frames of the last boundary is
    // scored 0 and does not restart the count.
    if (suppress_early_boundaries && frames_since_boundary_ <= window_length_ / 2) return 0.0f;
    frames_since_boundary_ = 0;
  }
  return d - h;
}

float Shot_Boundary::normalize(float score) const {
  // These defaults return the score unchanged when score_range leaves them alone. Nothing is
  // clamped, so scores outside the range map outside 0..1.
  float low = 0.0f, high = 1.0f;
  score_range(low, high);
  return (score - low) / (high - low);
}

namespace {

// Bin of a byte value: v / ceil(256 / bins), 0..9 for 10 bins.
constexpr std::array<std::uint8_t, 256> bin_table() {
  std::array<std::uint8_t, 256> table{};
  // Rounded up so that 255 still lands in the last bin: for 10 bins the width is 26 and 255 / 26
  // is 9.
  constexpr int width = (256 + Histogram_Shot_Boundary::kBins - 1) / Histogram_Shot_Boundary::kBins;
  for (int v = 0; v < 256; ++v) table[v] = static_cast<std::uint8_t>(v / width);
  return table;
}

constexpr std::array<std::uint8_t, 256> kBinOfValue = bin_table();
// Must equal the table's width, as the vector loop uses these edges and the leftover pixels use
// the table.
constexpr int kBinWidth =
    (256 + Histogram_Shot_Boundary::kBins - 1) / Histogram_Shot_Boundary::kBins;

// Adds the bin counts of the plane's pixels in columns x0..x1-1 and rows y0..y1-1 (window
// coordinates from 0) to out. Rather than one increment per pixel, sixteen pixels at a time are
// compared with the lower edges of bins 1..9: at_least[k] counts the pixels of bin k or above,
// and bin k holds at_least[k] - at_least[k + 1].
void count_cell(const Byte_Matrix& plane, int x0, int x1, int y0, int y1, int* out) {
  constexpr int kEdges = Histogram_Shot_Boundary::kBins - 1;
  std::int64_t at_least[Histogram_Shot_Boundary::kBins + 1] = {};
  at_least[0] = static_cast<std::int64_t>(x1 - x0) * (y1 - y0);
  __m128i edge[kEdges];
  // Edges above 127 do not fit a signed char, but the bits survive the cast and the comparison
  // below is unsigned.
  for (int k = 0; k < kEdges; ++k) edge[k] = _mm_set1_epi8(static_cast<char>((k + 1) * kBinWidth));
  __m128i tally[kEdges];  // per byte lane, at most 255 before it is folded
  const auto clear = [&] {
    for (__m128i& t : tally) t = _mm_setzero_si128();
  };
  const auto fold = [&] {
    for (int k = 0; k < kEdges; ++k) {
      // Summing absolute differences from zero adds up the eight bytes of each half.
      const __m128i sums = _mm_sad_epu8(tally[k], _mm_setzero_si128());
      at_least[k + 1] +=
          _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    clear();
  };
  clear();
  int pending = 0;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* row = plane.row(plane.y_start() + y) + plane.x_start();
    int x = x0;
    for (; x + 16 <= x1; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      for (int k = 0; k < kEdges; ++k) {
        // SSE2 has no unsigned "at or above" for bytes; the maximum of v and the edge equals v
        // exactly when v reaches the edge.
        const __m128i at_or_above = _mm_cmpeq_epi8(_mm_max_epu8(v, edge[k]), v);
        tally[k] = _mm_sub_epi8(tally[k], at_or_above);  // a true lane is -1
      }
      // A lane grows by at most 1 per block, so folding after 255 blocks keeps it from wrapping.
      // The count runs on across rows.
      if (++pending == 255) {
        fold();
        pending = 0;
      }
    }
    // A value of 60 is in bin 2 and raises at_least[1] and at_least[2]; at_least[0] already counts
    // the whole cell.
    for (; x < x1; ++x)
      for (int k = 1; k <= kBinOfValue[row[x]]; ++k) ++at_least[k];
  }
  fold();
  for (int k = 0; k < Histogram_Shot_Boundary::kBins; ++k)
    out[k] = static_cast<int>(at_least[k] - at_least[k + 1]);
}

}  // namespace

Histogram_Shot_Boundary::Histogram_Shot_Boundary(int color_space, int window_length, float factor)
    : Shot_Boundary(color_space, window_length, factor),
      channels_(Image::num_channels(color_space)),
      previous_(static_cast<std::size_t>(channels_) * kCells * kBins, 0),
      current_(previous_.size(), 0) {}

void Histogram_Shot_Boundary::compute_histograms(Image& image, std::vector<int>& counts) const {
  const Array_List<Byte_Matrix> planes = image.get_byte_channels(color_space());
  std::fill(counts.begin(), counts.end(), 0);
  const int height = planes[0].height(), width = planes[0].width();
  // The last row and column of cells take the remainder: 103 pixels over 4 cells would split into
  // 25, 25, 25 and 28.
  const int cell_height = height / kGridRows, cell_width = width / kGridColumns;
  for (int c = 0; c < channels_ && c < planes.count(); ++c) {
    const Byte_Matrix& plane = planes[c];
    for (int i = 0; i < kGridRows; ++i) {
      const int y0 = i * cell_height, y1 = i + 1 == kGridRows ? height : y0 + cell_height;
      for (int j = 0; j < kGridColumns; ++j) {
        const int x0 = j * cell_width, x1 = j + 1 == kGridColumns ? width : x0 + cell_width;
        count_cell(plane, x0, x1, y0, y1,
                   &counts[(static_cast<std::size_t>(c) * kCells + kGridColumns * i + j) * kBins]);
      }
    }
  }
}

float Histogram_Shot_Boundary::difference(const boost::shared_ptr<Image>& image) {
  // The first frame has nothing to compare with, so it becomes the reference and scores 0.
  if (!have_previous_) {
    compute_histograms(*image, previous_);
    have_previous_ = true;
    return 0.0f;
  }
  compute_histograms(*image, current_);
  float sum = 0.0f;
  for (std::size_t k = 0; k < current_.size(); ++k)
    sum += static_cast<float>(std::abs(current_[k] - previous_[k]));
  // Swapping avoids a copy; the stale counts left in current_ are cleared by the next
  // compute_histograms.
  previous_.swap(current_);
  // Not divided by the pixel count, so the result grows with image size. One pixel changing bins
  // adds 2 to the sum.
  return sum / static_cast<float>(channels_ * kBins);
}

void Histogram_Shot_Boundary::score_range(float& low, float& high) const {
  static constexpr float kHigh[3] = {1336.53f, 1216.82f, 521.453f};
  // Other colour spaces keep the caller's range.
  if (color_space() < 0 || color_space() > 2) return;
  low = 0.0f;
  high = kHigh[color_space()];
}
