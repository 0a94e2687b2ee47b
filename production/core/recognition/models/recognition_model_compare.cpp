// The comparison cascade of a recognition model and its four stage kernels.
//
// Every kernel adds a cell's feature scores in feature order, each computed as
// (float)v * value_scale + value_offset in single precision, so the kernels agree to the bit;
// they differ only in where the column template's bytes come from and how the tree is walked.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "production/core/recognition/models/recognition_model.hpp"

namespace {

using Kernel = Recognition_Model::Stage_Kernel;

constexpr int kManyRows = 29;     // y_end - y_start at or above: 30 rows or more
constexpr int kManyColumns = 99;  // x_end - x_start at or above: 100 columns or more
constexpr int kLiveForTables = 100;
// A block at most kFewLines wide (or high) resolves each column's (or row's) tree once it
// serves at least kTreeReuse live cells of the other side: a tree is resolved in about the time
// of a few direct pair scores, each later lookup far faster than one.
constexpr int kFewLines = 15;
constexpr int kTreeReuse = 16;

// Where one feature's slices start in a stage's precode and how long they are.
struct slice_t {
  int ordering = 0;
  int magnitude = 0;
  int ordering_length = 0;
  int magnitude_length = 0;
};

std::vector<slice_t> slices_of(const Array<Recognition_Feature>& stage) {
  std::vector<slice_t> slices(static_cast<std::size_t>(stage.size()));
  int ordering = 0;
  int magnitude = 0;
  for (int f = 0; f < stage.size(); ++f) {
    const auto& side = stage[f].sides[0];
    slices[f] = {ordering, magnitude, side.ordering_length, side.magnitude_length};
    ordering += side.ordering_length;
    magnitude += side.magnitude_length;
  }
  return slices;
}

bool is_live(float cell, float marker) { return std::fabs(cell - marker) > 1.0f; }

int first_column(const Float_Matrix& block, bool upper_only, int y) {
  return upper_only ? std::max(block.x_start(), y + 1) : block.x_start();
}

float leaf_score(const Recognition_Feature& f, std::uint16_t v) {
  return static_cast<float>(v) * f.value_scale + f.value_offset;
}

// One stage's codes of the block's templates, looked up once per stage rather than per cell.
struct codes_t {
  std::vector<const std::uint8_t*> ordering;
  std::vector<const std::uint8_t*> magnitude;
  int first = 0;  // list index of element 0

  codes_t(const Recognition_Model::Precode_Refs& list, int stage, int first_in, int last)
      : first(first_in) {
    ordering.reserve(static_cast<std::size_t>(std::max(last - first_in + 1, 0)));
    magnitude.reserve(ordering.capacity());
    for (int i = first_in; i <= last; ++i) {
      const Precode& p = list[static_cast<std::size_t>(i)][stage];
      ordering.push_back(p.ordering.data());
      magnitude.push_back(p.magnitude.data());
    }
  }
  const std::uint8_t* ordering_of(int i) const { return ordering[i - first]; }
  const std::uint8_t* magnitude_of(int i) const { return magnitude[i - first]; }
};

// Everything a kernel reads for one stage.
struct stage_call_t {
  const Array<Recognition_Feature>& features;
  const std::vector<slice_t>& slices;
  float threshold;
  float marker;
  bool upper_only;
  const codes_t& rows;
  const codes_t& columns;
  const Float_Matrix& block;
};

// Runs the stage rule; score(f, y, x_first, x) gives the pair score of a cell.
template <typename Per_Feature, typename Per_Row, typename Score>
void run_stage(const stage_call_t& c, Per_Feature per_feature, Per_Row per_row, Score score) {
  const Float_Matrix& block = c.block;
  for (int f = 0; f < c.features.size(); ++f) {
    per_feature(f);
    for (int y = block.y_start(); y <= block.y_end(); ++y) {
      const int x0 = first_column(block, c.upper_only, y);
      if (x0 > block.x_end()) continue;
      per_row(f, y);
      float* row = block.row(y);
      for (int x = x0; x <= block.x_end(); ++x) {
        if (c.threshold > row[x]) {
          row[x] = c.marker;
        } else {
          row[x] += score(f, y, x);
        }
      }
    }
  }
}

// The direct kernel runs where few cells are live: a cell the stage's bound cuts before its
// first feature is marked once (it would be marked again by every feature while the bound lies
// above the marker), and the features walk the other cells only, in the same order each.
void score_stage_direct(const stage_call_t& c) {
  const Float_Matrix& block = c.block;
  std::vector<float*> live;
  std::vector<std::pair<int, int>> where;  // (y, x) of each live cell
  const bool cut_stays_cut = c.threshold > c.marker;
  for (int y = block.y_start(); y <= block.y_end(); ++y) {
    float* row = block.row(y);
    for (int x = first_column(block, c.upper_only, y); x <= block.x_end(); ++x) {
      if (cut_stays_cut && c.threshold > row[x]) {
        row[x] = c.marker;
      } else {
        live.push_back(&row[x]);
        where.emplace_back(y, x);
      }
    }
  }
  for (int f = 0; f < c.features.size(); ++f) {
    const slice_t& s = c.slices[f];
    const Recognition_Feature& feature = c.features[f];
    for (std::size_t i = 0; i < live.size(); ++i) {
      float& cell = *live[i];
      if (c.threshold > cell) {
        cell = c.marker;
      } else {
        const auto [y, x] = where[i];
        cell += feature.score_pair(
            c.rows.ordering_of(y) + s.ordering, c.rows.magnitude_of(y) + s.magnitude,
            c.columns.ordering_of(x) + s.ordering, c.columns.magnitude_of(x) + s.magnitude);
      }
    }
  }
}

// The feature's slices of every column of the window, one after the other.
void gather(const stage_call_t& c, int f, std::vector<std::uint8_t>& ordering,
            std::vector<std::uint8_t>& magnitude) {
  const slice_t& s = c.slices[f];
  const std::size_t columns = static_cast<std::size_t>(c.block.x_end() - c.block.x_start() + 1);
  ordering.resize(columns * static_cast<std::size_t>(s.ordering_length));
  magnitude.resize(columns * static_cast<std::size_t>(s.magnitude_length));
  // Byte loops: the slices are a few bytes long, too short for a copy call each.
  std::uint8_t* o = ordering.data();
  std::uint8_t* m = magnitude.data();
  for (int x = c.block.x_start(); x <= c.block.x_end(); ++x) {
    const std::uint8_t* b_ordering = c.columns.ordering_of(x) + s.ordering;
    const std::uint8_t* b_magnitude = c.columns.magnitude_of(x) + s.magnitude;
    for (int i = 0; i < s.ordering_length; ++i) *o++ = b_ordering[i];
    for (int i = 0; i < s.magnitude_length; ++i) *m++ = b_magnitude[i];
  }
}

void score_stage_gathered(const stage_call_t& c) {
  std::vector<std::uint8_t> ordering;
  std::vector<std::uint8_t> magnitude;
  const int x_start = c.block.x_start();
  run_stage(
      c, [&](int f) { gather(c, f, ordering, magnitude); }, [](int, int) {},
      [&](int f, int y, int x) {
        const slice_t& s = c.slices[f];
        const std::size_t column = static_cast<std::size_t>(x - x_start);
        return c.features[f].score_pair(c.rows.ordering_of(y) + s.ordering,
                                        c.rows.magnitude_of(y) + s.magnitude,
                                        ordering.data() + column * s.ordering_length,
                                        magnitude.data() + column * s.magnitude_length);
      });
}

std::uint8_t symbol_offset(const Recognition_Feature& f) {
  return static_cast<std::uint8_t>(f.sides[0].symbol_offset);
}

// The row's tree with the symbol offset taken out of its kept symbols: lookups read the column
// templates' ordering bytes as they are.
void specialize_for_row(const stage_call_t& c, Integer_Tree_6& tree, int f, int y) {
  const slice_t& s = c.slices[f];
  tree.specialize(c.features[f].tree, c.rows.magnitude_of(y) + s.magnitude,
                  c.rows.ordering_of(y) + s.ordering, symbol_offset(c.features[f]));
}

void score_stage_specialized(const stage_call_t& c) {
  Integer_Tree_6 tree;
  run_stage(
      c, [](int) {}, [&](int f, int y) { specialize_for_row(c, tree, f, y); },
      [&](int f, int, int x) {
        const slice_t& s = c.slices[f];
        return leaf_score(c.features[f],
                          tree.lookup_specialized(c.columns.magnitude_of(x) + s.magnitude,
                                                  c.columns.ordering_of(x) + s.ordering));
      });
}

void score_stage_gathered_specialized(const stage_call_t& c) {
  Integer_Tree_6 tree;
  std::vector<std::uint8_t> ordering;
  std::vector<std::uint8_t> magnitude;
  const int x_start = c.block.x_start();
  run_stage(
      c, [&](int f) { gather(c, f, ordering, magnitude); },
      [&](int f, int y) { specialize_for_row(c, tree, f, y); },
      [&](int f, int, int x) {
        const slice_t& s = c.slices[f];
        const std::size_t column = static_cast<std::size_t>(x - x_start);
        return leaf_score(c.features[f],
                          tree.lookup_specialized(magnitude.data() + column * s.magnitude_length,
                                                  ordering.data() + column * s.ordering_length));
      });
}

// Column by column: the tree resolved by the column's bytes, then walked on each row's. Every
// cell still adds its feature scores in feature order, so it agrees with the other kernels.
void score_stage_column_specialized(const stage_call_t& c) {
  Integer_Tree_6 tree;
  std::uint8_t buffer[Recognition_Feature::kMaxCodeLength] = {};
  const Float_Matrix& block = c.block;
  for (int f = 0; f < c.features.size(); ++f) {
    const slice_t& s = c.slices[f];
    const Recognition_Feature& feature = c.features[f];
    const std::uint8_t bias = symbol_offset(feature);
    for (int x = block.x_start(); x <= block.x_end(); ++x) {
      const int y_last = c.upper_only ? std::min(block.y_end(), x - 1) : block.y_end();
      if (y_last < block.y_start()) continue;
      const std::uint8_t* b_ordering = c.columns.ordering_of(x) + s.ordering;
      for (int i = 0; i < s.ordering_length; ++i) {
        buffer[i] = static_cast<std::uint8_t>(b_ordering[i] + bias);
      }
      tree.specialize_second(feature.tree, c.columns.magnitude_of(x) + s.magnitude, buffer);
      for (int y = block.y_start(); y <= y_last; ++y) {
        float& cell = block.row(y)[x];
        if (c.threshold > cell) {
          cell = c.marker;
        } else {
          cell += leaf_score(feature, tree.lookup_specialized(c.rows.magnitude_of(y) + s.magnitude,
                                                              c.rows.ordering_of(y) + s.ordering));
        }
      }
    }
  }
}

int live_cells(const Float_Matrix& block, bool upper_only, float marker, int enough) {
  int live = 0;
  for (int y = block.y_start(); y <= block.y_end() && live < enough; ++y) {
    const float* row = block.row(y);
    for (int x = first_column(block, upper_only, y); x <= block.x_end(); ++x) {
      if (is_live(row[x], marker) && ++live >= enough) break;
    }
  }
  return live;
}

}  // namespace

Recognition_Model::Stage_Kernel Recognition_Model::choose_kernel(const Float_Matrix& block,
                                                                 bool upper_only) const {
  const bool many_rows = block.y_end() - block.y_start() >= kManyRows;
  const bool many_columns = block.x_end() - block.x_start() >= kManyColumns;
  const int rows = block.y_end() - block.y_start() + 1;
  const int columns = block.x_end() - block.x_start() + 1;
  if (rows > 0 && columns > 0) {
    // Narrow blocks: a face against a share of a gallery, or a gallery against one new face.
    const auto reuse = [&](int lines, Kernel kernel) {
      const int enough = kTreeReuse * lines;
      return live_cells(block, upper_only, pruned_marker, enough) < enough ? Kernel::kDirect
                                                                            : kernel;
    };
    if (columns <= kFewLines && rows >= kTreeReuse) return reuse(columns, Kernel::kColumnSpecialized);
    if (rows <= kFewLines && columns >= kTreeReuse) return reuse(rows, Kernel::kSpecialized);
  }
  if ((!many_rows && !many_columns) || block.y_end() < block.y_start()) return Kernel::kDirect;
  if (live_cells(block, upper_only, pruned_marker, kLiveForTables) < kLiveForTables) {
    return Kernel::kDirect;
  }
  if (!many_rows) return Kernel::kSpecialized;
  return many_columns ? Kernel::kGatheredSpecialized : Kernel::kGathered;
}

namespace {

// The precodes of the templates first … last of a list (the others left null).
template <typename Template_At>
Recognition_Model::Precode_Refs window_precodes(std::size_t size, int first, int last,
                                                Template_At at) {
  Recognition_Model::Precode_Refs out(size, nullptr);
  for (int i = first; i <= last; ++i) out[static_cast<std::size_t>(i)] = at(i).precodes.data();
  return out;
}

}  // namespace

void Recognition_Model::compare_block(const Array_List<Recognition_Template>& rows,
                                      const Array_List<Recognition_Template>& columns,
                                      const Float_Matrix& block, bool upper_only, bool prune,
                                      Stage_Kernel forced) const {
  const auto precodes = [&](const Array_List<Recognition_Template>& list, int first, int last) {
    return window_precodes(static_cast<std::size_t>(list.count()), first, last,
                           [&](int i) -> const Recognition_Template& { return list[i]; });
  };
  compare_block(precodes(rows, block.y_start(), block.y_end()),
                precodes(columns, block.x_start(), block.x_end()), block, upper_only, prune,
                forced);
}

void Recognition_Model::compare_block(const Template_Refs& rows, const Template_Refs& columns,
                                      const Float_Matrix& block, bool upper_only, bool prune,
                                      Stage_Kernel forced) const {
  const auto precodes = [&](const Template_Refs& list, int first, int last) {
    return window_precodes(list.size(), first, last, [&](int i) -> const Recognition_Template& {
      return *list[static_cast<std::size_t>(i)];
    });
  };
  compare_block(precodes(rows, block.y_start(), block.y_end()),
                precodes(columns, block.x_start(), block.x_end()), block, upper_only, prune,
                forced);
}

void Recognition_Model::compare_block(const Precode_Refs& rows, const Precode_Refs& columns,
                                      const Float_Matrix& block, bool upper_only, bool prune,
                                      Stage_Kernel forced) const {
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  block.fill(0.0f);
  const int stages = features.size();
  float threshold = prune && stages > 0 ? prune_thresholds[0] : kLowest;
  // Applies op to every cell in scope.
  const auto for_scope = [&](auto op) {
    for (int y = block.y_start(); y <= block.y_end(); ++y) {
      float* row = block.row(y);
      for (int x = first_column(block, upper_only, y); x <= block.x_end(); ++x) op(row[x]);
    }
  };
  for (int j = 0; j < stages; ++j) {
    if (!prune) threshold = kLowest;
    const std::vector<slice_t> slices = slices_of(features[j]);
    const codes_t row_codes(rows, j, block.y_start(), block.y_end());
    const codes_t column_codes(columns, j, block.x_start(), block.x_end());
    const stage_call_t call{features[j], slices,    threshold,    pruned_marker,
                            upper_only,  row_codes, column_codes, block};
    const Kernel kernel = forced == Kernel::kAutomatic ? choose_kernel(block, upper_only) : forced;
    switch (kernel) {
      case Kernel::kGathered:
        score_stage_gathered(call);
        break;
      case Kernel::kSpecialized:
        score_stage_specialized(call);
        break;
      case Kernel::kGatheredSpecialized:
        score_stage_gathered_specialized(call);
        break;
      case Kernel::kColumnSpecialized:
        score_stage_column_specialized(call);
        break;
      default:
        score_stage_direct(call);
        break;
    }
    // Pruning bound of the next stage: this stage's weighted threshold (the last stage's
    // threshold is never used).
    threshold = stage_weights[j] * prune_thresholds[j];
    const float weight = stage_weights[j];
    for_scope([&](float& cell) {
      if (is_live(cell, pruned_marker)) cell *= weight;
    });
  }
  for_scope([&](float& cell) {
    cell =
        !prune || is_live(cell, pruned_marker) ? score_scale * cell - score_offset : pruned_score;
  });
}
