// Area shrinking in bands.  What cv::resize does for INTER_AREA when no side grows, redone so
// that it can run on rows as they are decoded:
//  - when both factors are whole numbers, each output pixel is the integer sum of its block
//    times 1/area rounded (for 2 × 2: (sum + 2) >> 2), so the order of the sums is free;
//  - otherwise each output pixel is Σ_j β_j · (Σ_k α_k · pixel(k, j)) in single precision,
//    k along the edited picture's rows and j down its columns, each sum in table order.
// The tables and the tests of the integer case are computed with OpenCV's formulas; the
// file is built without contraction of multiplies and adds, so the sums round as OpenCV's do.
#include "icache/area_shrink.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core/saturate.hpp>

namespace icache::detail {
namespace {

// One output line's share of the source along one axis: table entries [begin, end).
struct area_table {
  std::vector<int> index;    // source index (along the edited picture's axis)
  std::vector<float> alpha;  // weight
  std::vector<int> begin;    // per output index, then one past the last
  int span = 0;              // the most source indices any output index reads
};

// OpenCV's table of area weights for one axis (ssize → dsize, factor `scale`).
area_table area_weights(int ssize, int dsize, double scale) {
  area_table t;
  for (int dx = 0; dx < dsize; ++dx) {
    t.begin.push_back(static_cast<int>(t.index.size()));
    const double fsx1 = dx * scale;
    const double fsx2 = fsx1 + scale;
    const double cell = std::min(scale, ssize - fsx1);
    int sx1 = cvCeil(fsx1), sx2 = cvFloor(fsx2);
    sx2 = std::min(sx2, ssize - 1);
    sx1 = std::min(sx1, sx2);
    if (sx1 - fsx1 > 1e-3) {
      t.index.push_back(sx1 - 1);
      t.alpha.push_back(static_cast<float>((sx1 - fsx1) / cell));
    }
    for (int sx = sx1; sx < sx2; ++sx) {
      t.index.push_back(sx);
      t.alpha.push_back(static_cast<float>(1.0 / cell));
    }
    if (fsx2 - sx2 > 1e-3) {
      t.index.push_back(sx2);
      t.alpha.push_back(static_cast<float>(std::min(std::min(fsx2 - sx2, 1.), cell) / cell));
    }
  }
  t.begin.push_back(static_cast<int>(t.index.size()));
  for (int d = 0; d < dsize; ++d) {
    if (t.begin[d] == t.begin[d + 1]) return {};  // an output with no source: not ours to guess
    t.span = std::max(t.span, t.index[t.begin[d + 1] - 1] - t.index[t.begin[d]] + 1);
  }
  return t;
}

// A source index along an edited axis: origin + direction · edited index.
struct axis {
  int origin, direction;
  int at(int edited) const { return origin + direction * edited; }
};

// Output lines in the order their last source row arrives.
struct line_order {
  std::vector<std::pair<int, int>> due;  // (source row that completes the line, line)
  std::size_t next = 0;

  line_order(const area_table& t, axis rows) {
    for (int d = 0; d + 1 < static_cast<int>(t.begin.size()); ++d) {
      const int a = rows.at(t.index[t.begin[d]]), b = rows.at(t.index[t.begin[d + 1] - 1]);
      due.emplace_back(std::max(a, b), d);
    }
    std::stable_sort(due.begin(), due.end());
  }
  template <class Emit>
  void complete_up_to(int row, Emit&& emit) {
    while (next < due.size() && due[next].first <= row) emit(due[next++].second);
  }
};

// Whole factors: block sums of the source, placed where the edited picture puts them.
class block_shrink final : public area_shrink {
 public:
  block_shrink(cv::Mat out, cv::Size source, int channels, const placement& p, int block_w,
               int block_h, int area, bool halves)
      : area_shrink(std::move(out)),
        channels_(channels),
        block_w_(block_w),
        block_h_(block_h),
        blocks_(source.width / block_w),
        bands_(source.height / block_h),
        halves_(halves),
        scale_(1.f / static_cast<float>(area)),
        p_(p),
        sums_(static_cast<std::size_t>(blocks_) * channels, 0),
        columns_(static_cast<std::size_t>(source.width) * channels, 0) {}

  void add_row(const unsigned char* row) override {
    // Column sums first (a band is at most 257 rows here, so 16 bits hold them), block sums
    // once the band is complete.
    const std::size_t n = columns_.size();
    std::uint16_t* col = columns_.data();
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      __m128i* at = reinterpret_cast<__m128i*>(col + i);
      _mm_storeu_si128(at, _mm_add_epi16(_mm_loadu_si128(at), _mm_unpacklo_epi8(bytes, zero)));
      _mm_storeu_si128(at + 1,
                       _mm_add_epi16(_mm_loadu_si128(at + 1), _mm_unpackhi_epi8(bytes, zero)));
    }
    for (; i < n; ++i) col[i] = static_cast<std::uint16_t>(col[i] + row[i]);
    if (++row_ % block_h_ != 0) return;
    const int band = row_ / block_h_ - 1;
    const int cn = channels_;
    for (int b = 0; b < blocks_; ++b) {
      int* sums = sums_.data() + static_cast<std::ptrdiff_t>(b) * cn;
      const std::uint16_t* px = col + static_cast<std::ptrdiff_t>(b) * block_w_ * cn;
      for (int c = 0; c < cn; ++c) sums[c] = 0;
      for (int k = 0; k < block_w_ * cn; k += cn)
        for (int c = 0; c < cn; ++c) sums[c] += px[k + c];
    }
    for (int b = 0; b < blocks_; ++b) {
      // Edited column and row of this block: the source's column block and row band go
      // where the placement sends their pixels.
      int x, y;
      if (p_.transposed()) {
        x = p_.yx > 0 ? band : bands_ - 1 - band;
        y = p_.xy > 0 ? b : blocks_ - 1 - b;
      } else {
        x = p_.xx > 0 ? b : blocks_ - 1 - b;
        y = p_.yy > 0 ? band : bands_ - 1 - band;
      }
      unsigned char* d = out_.ptr(y) + static_cast<std::ptrdiff_t>(x) * channels_;
      for (int c = 0; c < channels_; ++c) {
        const int sum = sums_[static_cast<std::size_t>(b) * channels_ + c];
        d[c] = halves_ ? static_cast<unsigned char>((sum + 2) >> 2)
                       : cv::saturate_cast<unsigned char>(static_cast<float>(sum) * scale_);
      }
    }
    std::fill(columns_.begin(), columns_.end(), 0);
  }

 private:
  int channels_, block_w_, block_h_, blocks_, bands_;
  bool halves_;
  float scale_;
  placement p_;
  std::vector<int> sums_;
  std::vector<std::uint16_t> columns_;
  int row_ = 0;
};

// Edited rows are source rows: each source row is summed along the row once, in the edited
// picture's column order, and an output row is the weighted sum of its rows' sums.
class row_shrink final : public area_shrink {
 public:
  row_shrink(cv::Mat out, int channels, area_table columns, area_table rows, axis source_x,
             axis source_y)
      : area_shrink(std::move(out)),
        channels_(channels),
        line_(static_cast<std::size_t>(out_.cols) * channels),
        columns_(std::move(columns)),
        rows_(std::move(rows)),
        source_y_(source_y),
        order_(rows_, source_y),
        ring_rows_(rows_.span + 1),
        ring_(static_cast<std::size_t>(ring_rows_) * line_),
        sum_(line_) {
    for (int i : columns_.index) offset_.push_back(source_x.at(i) * channels);
    for (float a : columns_.alpha) alpha4_.push_back({_mm_set1_ps(a)});
    // A group of four columns may read its pixels as whole words (a pixel and the next one's
    // first byte) unless one of them reads the row's last pixel, whose word ends past the row.
    const int last = *std::max_element(offset_.begin(), offset_.end());
    const int outputs = static_cast<int>(columns_.begin.size()) - 1;
    for (int dx = 0; dx + 4 <= outputs; dx += 4)
      word_groups_.push_back(std::none_of(offset_.begin() + columns_.begin[dx],
                                          offset_.begin() + columns_.begin[dx + 4],
                                          [last](int o) { return o == last; }));
  }

  void add_row(const unsigned char* row) override {
    float* h = ring_.data() + static_cast<std::size_t>(row_ % ring_rows_) * line_;
    sum_along(row, h);
    order_.complete_up_to(row_, [this](int dy) { emit(dy); });
    ++row_;
  }

 private:
  // The row's sums along it, one per output column and channel, each in table order.
  void sum_along(const unsigned char* row, float* h) const {
    const int cn = channels_;
    const int* begin = columns_.begin.data();
    const int* offset = offset_.data();
    const float* alpha = columns_.alpha.data();
    const int outputs = static_cast<int>(columns_.begin.size()) - 1;
    int dx = 0;
    if (cn == 3) dx = sum_along_bgr(row, h);
    for (; dx < outputs; ++dx) {
      const int b = begin[dx], e = begin[dx + 1];
      for (int c = 0; c < cn; ++c) {
        float acc = static_cast<float>(row[offset[b] + c]) * alpha[b];
        for (int k = b + 1; k < e; ++k)
          acc = acc + static_cast<float>(row[offset[k] + c]) * alpha[k];
        h[dx * cn + c] = acc;
      }
    }
  }

  // Three channels, in SSE lanes (each lane the same single-precision multiply and add as
  // above), four output columns side by side: each sum is a chain of dependent adds, and four
  // chains keep the adder busy where one would wait on it.  Returns the columns done.
  int sum_along_bgr(const unsigned char* row, float* h) const {
    const int outputs = static_cast<int>(columns_.begin.size()) - 1;
    const int* offset = offset_.data();
    const lanes4* alpha = alpha4_.data();
    const __m128i zero = _mm_setzero_si128();
    const auto weighted = [&](__m128i bytes, int k) {
      const __m128i words = _mm_unpacklo_epi8(bytes, zero);
      return _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)), alpha[k].v);
    };
    // One load for the pixel; its fourth lane (the next pixel's blue) is never stored.
    const auto word = [&](int k) {
      std::uint32_t w;
      std::memcpy(&w, row + offset[k], sizeof w);
      return weighted(_mm_cvtsi32_si128(static_cast<int>(w)), k);
    };
    const auto bytes = [&](int k) {
      const unsigned char* p = row + offset[k];
      return weighted(_mm_cvtsi32_si128(p[0] | (p[1] << 8) | (p[2] << 16)), k);
    };
    int dx = 0;
    for (; dx + 4 <= outputs; dx += 4) {
      if (word_groups_[static_cast<std::size_t>(dx / 4)])
        sum_four(dx, word, h);
      else
        sum_four(dx, bytes, h);
    }
    return dx;
  }

  template <class Pixel>
  void sum_four(int dx, const Pixel& pixel, float* h) const {
    const int* begin = columns_.begin.data();
    const int b0 = begin[dx], b1 = begin[dx + 1], b2 = begin[dx + 2], b3 = begin[dx + 3],
              e3 = begin[dx + 4];
    const int n0 = b1 - b0, n1 = b2 - b1, n2 = b3 - b2, n3 = e3 - b3;
    __m128 a0 = pixel(b0), a1 = pixel(b1), a2 = pixel(b2), a3 = pixel(b3);
    const int common = std::min(std::min(n0, n1), std::min(n2, n3));
    for (int i = 1; i < common; ++i) {
      a0 = _mm_add_ps(a0, pixel(b0 + i));
      a1 = _mm_add_ps(a1, pixel(b1 + i));
      a2 = _mm_add_ps(a2, pixel(b2 + i));
      a3 = _mm_add_ps(a3, pixel(b3 + i));
    }
    for (int i = common; i < n0; ++i) a0 = _mm_add_ps(a0, pixel(b0 + i));
    for (int i = common; i < n1; ++i) a1 = _mm_add_ps(a1, pixel(b1 + i));
    for (int i = common; i < n2; ++i) a2 = _mm_add_ps(a2, pixel(b2 + i));
    for (int i = common; i < n3; ++i) a3 = _mm_add_ps(a3, pixel(b3 + i));
    alignas(16) float out[16];
    _mm_store_ps(out, a0);
    _mm_store_ps(out + 4, a1);
    _mm_store_ps(out + 8, a2);
    _mm_store_ps(out + 12, a3);
    for (int q = 0; q < 4; ++q)
      for (int c = 0; c < 3; ++c) h[(dx + q) * 3 + c] = out[q * 4 + c];
  }

  void emit(int dy) {
    const int b = rows_.begin[dy], e = rows_.begin[dy + 1];
    for (int j = b; j < e; ++j) {
      const float* h =
          ring_.data() + static_cast<std::size_t>(source_y_.at(rows_.index[j]) % ring_rows_) * line_;
      const float beta = rows_.alpha[j];
      if (j == b)
        for (std::size_t i = 0; i < line_; ++i) sum_[i] = beta * h[i];
      else
        for (std::size_t i = 0; i < line_; ++i) sum_[i] = sum_[i] + beta * h[i];
    }
    unsigned char* d = out_.ptr(dy);
    for (std::size_t i = 0; i < line_; ++i) d[i] = cv::saturate_cast<unsigned char>(sum_[i]);
  }

  int channels_;
  std::size_t line_;
  area_table columns_, rows_;
  std::vector<int> offset_;
  // A vector's element type may not be the bare SIMD type: its attributes are dropped there.
  struct lanes4 {
    __m128 v;
  };
  std::vector<lanes4> alpha4_;     // the column weights, each in four lanes
  std::vector<bool> word_groups_;  // per group of four columns: whole-word loads are safe
  axis source_y_;
  line_order order_;
  int ring_rows_;
  std::vector<float> ring_;
  std::vector<float> sum_;
  int row_ = 0;
};

// Edited columns are source rows (a quarter turn): an output column needs a band of source
// rows, summed down the band (the edited picture's rows) first, then across.
class column_shrink final : public area_shrink {
 public:
  column_shrink(cv::Mat out, cv::Size source, int channels, area_table columns, area_table rows,
                axis source_x, axis source_y)
      : area_shrink(std::move(out)),
        channels_(channels),
        width_(static_cast<std::size_t>(source.width) * channels),
        columns_(std::move(columns)),
        rows_(std::move(rows)),
        source_y_(source_y),
        order_(columns_, source_y),
        ring_rows_(columns_.span + 1),
        ring_(static_cast<std::size_t>(ring_rows_) * width_),
        down_(width_) {
    for (int i : rows_.index) offset_.push_back(source_x.at(i) * channels);
  }

  void add_row(const unsigned char* row) override {
    std::copy(row, row + width_, ring_.data() + static_cast<std::size_t>(row_ % ring_rows_) * width_);
    order_.complete_up_to(row_, [this](int dx) { emit(dx); });
    ++row_;
  }

 private:
  void emit(int dx) {
    const int b = columns_.begin[dx], e = columns_.begin[dx + 1];
    for (int k = b; k < e; ++k) {
      const unsigned char* r =
          ring_.data() + static_cast<std::size_t>(source_y_.at(columns_.index[k]) % ring_rows_) * width_;
      const float alpha = columns_.alpha[k];
      float* v = down_.data();
      if (k == b)
        for (std::size_t i = 0; i < width_; ++i) v[i] = static_cast<float>(r[i]) * alpha;
      else
        for (std::size_t i = 0; i < width_; ++i) v[i] = v[i] + static_cast<float>(r[i]) * alpha;
    }
    const int cn = channels_;
    for (int dy = 0; dy + 1 < static_cast<int>(rows_.begin.size()); ++dy) {
      const int jb = rows_.begin[dy], je = rows_.begin[dy + 1];
      unsigned char* d = out_.ptr(dy) + static_cast<std::ptrdiff_t>(dx) * cn;
      for (int c = 0; c < cn; ++c) {
        float sum = rows_.alpha[jb] * down_[offset_[jb] + c];
        for (int j = jb + 1; j < je; ++j) sum = sum + rows_.alpha[j] * down_[offset_[j] + c];
        d[c] = cv::saturate_cast<unsigned char>(sum);
      }
    }
  }

  int channels_;
  std::size_t width_;
  area_table columns_, rows_;
  std::vector<int> offset_;
  axis source_y_;
  line_order order_;
  int ring_rows_;
  std::vector<unsigned char> ring_;
  std::vector<float> down_;
  int row_ = 0;
};

}  // namespace

std::unique_ptr<area_shrink> area_shrink::make(cv::Size source, int channels, const placement& p,
                                               cv::Size target) {
  if (channels < 1 || channels > 4 || source.width <= 0 || source.height <= 0 ||
      target.width <= 0 || target.height <= 0)
    return nullptr;
  const bool turned = p.transposed();
  const cv::Size edited = turned ? cv::Size(source.height, source.width) : source;
  if (edited == target) return nullptr;
  // cv::resize's own arithmetic, so that the same factors take the same path.
  const double inv_x = static_cast<double>(target.width) / edited.width;
  const double inv_y = static_cast<double>(target.height) / edited.height;
  const double scale_x = 1. / inv_x, scale_y = 1. / inv_y;
  if (!(scale_x >= 1 && scale_y >= 1)) return nullptr;
  const int iscale_x = cv::saturate_cast<int>(scale_x), iscale_y = cv::saturate_cast<int>(scale_y);
  const bool whole = std::abs(scale_x - iscale_x) < DBL_EPSILON &&
                     std::abs(scale_y - iscale_y) < DBL_EPSILON;
  cv::Mat out(target, CV_MAKETYPE(CV_8U, channels));
  if (whole) {
    const std::int64_t area = std::int64_t{iscale_x} * iscale_y;
    const int block_h = turned ? iscale_x : iscale_y;
    if (area * 255 > INT_MAX || block_h > 257 || edited.width != target.width * iscale_x ||
        edited.height != target.height * iscale_y)
      return nullptr;
    // OpenCV's 2 × 2 path rounds halves up for these channel counts only.
    const bool halves = area == 4 && iscale_x == 2 && channels != 2;
    if (area == 4 && iscale_x == 2 && !halves) return nullptr;
    const int block_w = turned ? iscale_y : iscale_x;
    return std::make_unique<block_shrink>(out, source, channels, p, block_w, block_h,
                                          static_cast<int>(area), halves);
  }
  area_table columns = area_weights(edited.width, target.width, scale_x);
  area_table rows = area_weights(edited.height, target.height, scale_y);
  if (columns.index.empty() || rows.index.empty()) return nullptr;
  if (turned)
    return std::make_unique<column_shrink>(out, source, channels, std::move(columns),
                                           std::move(rows), axis{p.x0, p.xy}, axis{p.y0, p.yx});
  return std::make_unique<row_shrink>(out, channels, std::move(columns), std::move(rows),
                                      axis{p.x0, p.xx}, axis{p.y0, p.yy});
}

}  // namespace icache::detail
