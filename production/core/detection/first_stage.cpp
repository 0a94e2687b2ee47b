/*
 * Scores one table-based feature at all window positions of a level by computing each cell's code
 * once and then sliding the tables over the codes. evaluate_first_stage finds the anchors through
 * anchor_region, checks the tables, has quantize_codes fill a byte plane large enough for every
 * anchor, sums with sum_window_tables and keeps the scores above the threshold. The inner loops
 * use raw pointers without range checks, so the tests on levels, band edges, list lengths and
 * table ranges must all come before them. Sums follow a fixed order, since float addition depends
 * on it.
 */
#include "production/core/detection/first_stage.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/types/pyramid_search_region.hpp"

namespace first_stage {

namespace {

constexpr int kInitialCapacity = 2000;
// These limits size the pointer array in evaluate_first_stage. More columns would also need
// another case in its switch, whose default sums exactly 8.
constexpr int kMaxColumns = 8, kMaxRows = 10;

// Callers rely on this not returning. Each check passes its own number, which tells the refusals
// apart.
[[noreturn]] void refuse(int line) {
  ZVR_RAISE(ERR_IO_ERROR, "first_stage::evaluate_first_stage", line);
}

// One coefficient of the code image: band sample (step·u + dx, step·v + dy).
struct reader_t {
  // Addresses sample (0, 0) in the band's own coordinates, so positions are added without
  // subtracting the band's start; stride counts floats.
  const float* origin;
  std::ptrdiff_t stride;
  int step, dx, dy;
};

reader_t reader_of(const Detection_Feature::wavelet_extraction_t& e,
                   const Wavelet_Transform& transform, const Rect_Generic<int>& codes) {
  // The level and band are tested before they are used to look up the band.
  if (e.level < 1 || e.level > Wavelet_Transform::kMaxLevels || e.band < 0 || e.band > 3 ||
      e.step < 1 || e.step > 2) {
    refuse(41);
  }
  const Float_Matrix& band = transform.band(e.level - 1, e.band);
  // With a step of at least 1 the first and last cells give the extreme reads, so testing them
  // covers everything between: codes 10 to 14 with step 2 and offset -1 read samples 19 to 27.
  // 64-bit arithmetic keeps the products from overflowing.
  const std::int64_t x0 = std::int64_t{e.step} * codes.x + e.x;
  const std::int64_t x1 = std::int64_t{e.step} * (codes.x + codes.width - 1) + e.x;
  const std::int64_t y0 = std::int64_t{e.step} * codes.y + e.y;
  const std::int64_t y1 = std::int64_t{e.step} * (codes.y + codes.height - 1) + e.y;
  if (x0 < band.x_start() || x1 > band.x_end() || y0 < band.y_start() || y1 > band.y_end()) {
    refuse(49);
  }
  return reader_t{band.origin(), band.stride(), e.step, e.x, e.y};
}

// The first threshold above v decides, whatever follows it. With 5, 1, 3 and v = 2 the bin is 0,
// while counting the thresholds not above v would give 1. A value equal to a threshold passes it,
// and a NaN value passes them all and gets m.
int bin_of(float v, const float* t, int m) {
  int k = 0;
  while (k < m && !(v < t[k])) ++k;
  return k;
}

// The type number decides the cast, so it must match the quantizer's real class. Null stands for a
// type without usable lists, and quantize_codes refuses it. The pointer refers into the quantizer
// and lasts no longer than it does.
const Array<Array<float>>* threshold_lists(const Quantizer& q) {
  switch (q.get_type()) {
    case 0:
      return &static_cast<const Scalar_Quantizer&>(q).thresholds;
    case 1:
      return &static_cast<const Projected_Scalar_Quantizer&>(q).thresholds;
    default:
      return nullptr;
  }
}

// The bin of v among M ascending thresholds without branches: for an ascending list without
// NaN the count of thresholds that v is not below equals the first k with v < t[k].
template <int M>
inline int ascending_bin(float v, const float* t) {
  int b = 0;
  for (int k = 0; k < M; ++k) b += !(v < t[k]);
  return b;
}

bool is_ascending(const float* t, int m) {
  for (int k = 0; k + 1 < m; ++k) {
    // Written as a negated comparison so that a NaN in any pair fails as well; equal neighbours
    // pass.
    if (!(t[k] <= t[k + 1])) return false;
  }
  // A list of one has no pairs to compare, so this catches a lone NaN, which is unequal to itself.
  return m == 0 || t[0] == t[0];
}

// Codes of one row v, columns codes.x onward, into out.
template <int N, bool Ascending>
void code_row(const std::array<reader_t, 3>& readers, const float (*thresholds)[12], int v, int u0,
              int width, unsigned char* out) {
  const float* rows[3];
  int steps[3];
  for (int j = 0; j < N; ++j) {
    const reader_t& r = readers[j];
    // The row and the horizontal offset are settled once here, leaving just step times u to add
    // for each cell.
    rows[j] = r.origin + (std::ptrdiff_t{r.step} * v + r.dy) * r.stride + r.dx;
    steps[j] = r.step;
  }
  // Must agree with per_list in quantize_codes, which checks and copies that many thresholds.
  constexpr int M = N == 1 ? 12 : 4;
  for (int i = 0; i < width; ++i) {
    const int u = u0 + i;
    // The bins are digits in base 5, first coefficient lowest, plus 1: bins 4, 0, 2 give 1 + 4 + 0
    // + 50 = 55. The largest code is 1 + 4 + 20 + 100 = 125, which fits a byte.
    int code = 1, base = 1;
    for (int j = 0; j < N; ++j) {
      const float value = rows[j][steps[j] * u];
      code += base * (Ascending ? ascending_bin<M>(value, thresholds[j])
                                : bin_of(value, thresholds[j], M));
      base *= 5;
    }
    out[i] = static_cast<unsigned char>(code);
  }
}

// Codes over the window `codes` into a compact byte plane (row-major, codes.width per row).
void quantize_codes(const Detection_Feature& feature, const Wavelet_Transform& transform,
                    const Rect_Generic<int>& codes, std::vector<unsigned char>& out) {
  const int n = feature.extractions.size();
  const Array<Array<float>>* lists = threshold_lists(*feature.quantizer);
  const int per_list = n == 1 ? 12 : 4;
  // Lists beyond the first n and thresholds beyond per_list are ignored. Weights, gains and
  // projections play no part in these codes.
  if ((n != 1 && n != 3) || lists == nullptr || lists->size() < n) refuse(83);
  alignas(16) float thresholds[3][12];
  std::array<reader_t, 3> readers;
  bool ascending = true;
  for (int j = 0; j < n; ++j) {
    if ((*lists)[j].size() < per_list) refuse(88);
    std::copy_n((*lists)[j].data(), per_list, thresholds[j]);
    // One unsorted list sends the whole image down the first-match path, since counting would give
    // other bins there.
    ascending = ascending && is_ascending(thresholds[j], per_list);
    readers[j] = reader_of(feature.extractions[j], transform, codes);
  }
  out.resize(static_cast<std::size_t>(codes.width) * codes.height);
  using row_fn =
      void (*)(const std::array<reader_t, 3>&, const float(*)[12], int, int, int, unsigned char*);
  // Chosen once per image, so the loop over cells does not test the coefficient count or the order
  // again.
  const row_fn row = n == 1 ? (ascending ? code_row<1, true> : code_row<1, false>)
                            : (ascending ? code_row<3, true> : code_row<3, false>);
  for (int v = codes.y; v < codes.y + codes.height; ++v) {
    row(readers, thresholds, v, codes.x, codes.width,
        out.data() + static_cast<std::ptrdiff_t>(v - codes.y) * codes.width);
  }
}

// One table row's cells added to an anchor's running sum, columns in order.
template <int Columns, int... K>
inline float add_row(float sum, const float* const* tables, const unsigned char* c,
                     std::integer_sequence<int, K...>) {
  ((sum += tables[K][c[K]]), ...);
  return sum;
}

// Scores of the anchor rows. Each anchor's sum runs over table rows o, then columns k, in
// order; anchors of a row are independent, so a row of anchors advances one table row at a
// time with the running sums kept in the score row.
template <int Columns>
void sum_window_tables(const unsigned char* codes, int code_width, const float* const* tables,
                       int rows, const Rect_Generic<int>& anchors, float* scores) {
  for (int y = 0; y < anchors.height; ++y) {
    float* acc = scores + static_cast<std::ptrdiff_t>(y) * anchors.width;
    std::fill(acc, acc + anchors.width, 0.0f);
    for (int o = 0; o < rows; ++o) {
      // Anchor row y reads code rows y to y + rows - 1, so the plane must have rows - 1 more rows
      // than there are anchor rows, and likewise Columns - 1 more columns.
      const unsigned char* code_row = codes + static_cast<std::ptrdiff_t>(y + o) * code_width;
      const float* const* row_tables = tables + o * Columns;
      for (int x = 0; x < anchors.width; ++x) {
        // Each entry is added straight to the running sum, left to right. Summing a table row
        // apart and adding the subtotal could round differently from the per-window definition.
        acc[x] = add_row<Columns>(acc[x], row_tables, code_row + x,
                                  std::make_integer_sequence<int, Columns>());
      }
    }
  }
}

}  // namespace

// Truncation matters for negative corners: x = -5 and width 24 give cells -1 to 18 / 4 = 4, six in
// all, where rounding down would start at -2.
Rect_Generic<int> quarter_window(const Rect_Generic<int>& w) {
  return Rect_Generic<int>(w.x / 4, w.y / 4, (w.x + w.width - 1) / 4 - w.x / 4 + 1,
                           (w.y + w.height - 1) / 4 - w.y / 4 + 1);
}

Rect_Generic<int> quarter_region_outward(const Rect_Generic<int>& c) {
  return Rect_Generic<int>((c.x - 3) / 4, (c.y - 3) / 4,
                           (c.x + c.width + 2) / 4 - (c.x - 3) / 4 + 1,
                           (c.y + c.height + 2) / 4 - (c.y - 3) / 4 + 1);
}

Rect_Generic<int> anchor_region(const Rect_Generic<int>& lr, const Rect_Generic<int>& w,
                                const Rect_Generic<int>& s) {
  const Rect_Generic<int> q = quarter_window(w);
  // A window of 6 cells fits a level of 40 at 40 - 6 + 1 = 35 positions. A level smaller than the
  // window gives zero or a negative size, which the unbounded case returns as it is, so callers
  // must test for it.
  const Rect_Generic<int> a(lr.x - q.x, lr.y - q.y, lr.width - q.width + 1,
                            lr.height - q.height + 1);
  if (s == kUnboundedRect) return a;
  // Turns allowed window centres into allowed window corners by taking off the corner offset and
  // half the size, so they can be intersected with the anchors.
  const Rect_Generic<int> cq = quarter_region_outward(
      Rect_Generic<int>(s.x - w.x - w.width / 2, s.y - w.y - w.height / 2, s.width, s.height));
  if (a.width <= 0 || a.height <= 0) return Rect_Generic<int>();
  const int x0 = std::max(a.x, cq.x), x1 = std::min(a.x + a.width - 1, cq.x + cq.width - 1);
  const int y0 = std::max(a.y, cq.y), y1 = std::min(a.y + a.height - 1, cq.y + cq.height - 1);
  // Ranges that do not meet leave an end before its start, and so a size below 1 rather than an
  // error.
  return Rect_Generic<int>::from_ranges(x0, x1, y0, y1);
}

Candidate_List evaluate_first_stage(const Stage_Model& stage, const Wavelet_Transform& transform,
                                    const Rect_Generic<int>& search_region) {
  const Rect_Generic<int> level_region = transform.band(1, 3).bounds();
  const Rect_Generic<int> r = anchor_region(level_region, stage.window, search_region);
  // Comes before the model checks, so a level without anchors yields an empty list even for a
  // model that would be refused.
  if (r.width < 1 || r.height < 1) return Candidate_List(Array_List<Candidate>(0), 2);
  if (stage.features.size() < 1) refuse(161);
  const Detection_Feature& feature = stage.features[0];
  const Rect_Generic<int> t = feature.tables.bounds();
  if (t.width < 4 || t.width > kMaxColumns || t.height < 5 || t.height > kMaxRows) refuse(164);

  // Every table must hold an entry for every code the feature can form.
  const int last_code = feature.extractions.size() == 1 ? 13 : 125;
  const float* tables[kMaxColumns * kMaxRows];
  for (int o = 0; o < t.height; ++o) {
    for (int k = 0; k < t.width; ++k) {
      const Ranged_Array<float>& cell = feature.tables(t.x + k, t.y + o);
      // Codes start at 1, so a table may start at 0 or 1. The origin kept below is indexed
      // directly by the code.
      if (cell.start() > 1 || cell.end_index() < last_code) refuse(172);
      tables[o * t.width + k] = cell.origin();
    }
  }

  // Covers the cells of all anchors together: 13 anchors across with a 4-column table need 16 code
  // columns. The table's own start shifts the plane, so plane column 0 lies under the first table
  // column of the first anchor.
  const Rect_Generic<int> codes(r.x + t.x, r.y + t.y, r.width + t.width - 1,
                                r.height + t.height - 1);
  std::vector<unsigned char> code_image;
  quantize_codes(feature, transform, codes, code_image);

  std::vector<float> scores(static_cast<std::size_t>(r.width) * r.height);
  // Turns the width into a template argument, so add_row is unrolled for it; the check above
  // leaves 8 as the sole value for the default.
  switch (t.width) {
    case 4:
      sum_window_tables<4>(code_image.data(), codes.width, tables, t.height, r, scores.data());
      break;
    case 5:
      sum_window_tables<5>(code_image.data(), codes.width, tables, t.height, r, scores.data());
      break;
    case 6:
      sum_window_tables<6>(code_image.data(), codes.width, tables, t.height, r, scores.data());
      break;
    case 7:
      sum_window_tables<7>(code_image.data(), codes.width, tables, t.height, r, scores.data());
      break;
    default:
      sum_window_tables<8>(code_image.data(), codes.width, tables, t.height, r, scores.data());
      break;
  }

  Array_List<Candidate> list(kInitialCapacity);
  const float threshold = stage.threshold;
  for (int y = 0; y < r.height; ++y) {
    const float* row = scores.data() + static_cast<std::ptrdiff_t>(y) * r.width;
    for (int x = 0; x < r.width; ++x) {
      // Strict, so a score equal to the threshold is dropped, as is NaN. Adding r.x and r.y turns
      // positions in the score plane back into grid anchors.
      if (row[x] > threshold) list.append(Candidate{r.x + x, r.y + y, row[x], 2});
    }
  }
  return Candidate_List(list, 2);
}

}  // namespace first_stage
