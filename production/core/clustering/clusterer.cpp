#include "production/core/clustering/clusterer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "production/core/general/io/sparse_score_matrix.hpp"

namespace {

// A merged cluster's score with a partner once one of the combined scores is 0 or below.
constexpr float kNeverMerge = -30.0f;

using clusters_t = std::vector<std::vector<int>>;

// A row's best stored score towards a higher column: higher fixed score, then higher column.
struct best_t {
  std::int16_t score = 0;
  int column = -1;  // -1: the row holds nothing
};

bool better(const best_t& x, const best_t& y) {
  if (y.column < 0) return x.column >= 0;
  if (x.column < 0) return false;
  return x.score != y.score ? x.score > y.score : x.column > y.column;
}

// A tournament over the rows' bests: the root names the row whose best is the pair to merge
// next (higher fixed score, then higher column, then higher row), and a changed row costs one
// walk up instead of a reordering of every row it competes with.
class Best_Rows {
 public:
  explicit Best_Rows(const std::vector<best_t>& best) : best_(best) {
    leaves_ = 1;
    while (leaves_ < static_cast<int>(best.size())) leaves_ *= 2;
    tree_.assign(2 * static_cast<size_t>(leaves_), -1);
    for (int r = 0; r < static_cast<int>(best.size()); ++r) tree_[leaves_ + r] = r;
    for (int k = leaves_ - 1; k >= 1; --k) tree_[k] = winner(tree_[2 * k], tree_[2 * k + 1]);
  }

  // The row to merge from, or -1 when no row holds a score.
  int top() const {
    const int r = tree_[1];
    return r >= 0 && best_[r].column >= 0 ? r : -1;
  }

  void update(int row) {
    for (int k = (leaves_ + row) / 2; k >= 1; k /= 2) {
      tree_[k] = winner(tree_[2 * k], tree_[2 * k + 1]);
    }
  }

 private:
  int winner(int x, int y) const {
    if (x < 0) return y;
    if (y < 0) return x;
    if (better(best_[x], best_[y])) return x;
    if (better(best_[y], best_[x])) return y;
    return best_[x].column < 0 ? y : std::max(x, y);
  }

  const std::vector<best_t>& best_;
  int leaves_;
  std::vector<int> tree_;
};

// Moves the items of y, last first, to the end of x.
void absorb_cluster(clusters_t& clusters, int x, int y) {
  std::vector<int>& from = clusters[y];
  while (!from.empty()) {
    clusters[x].push_back(from.back());
    from.pop_back();
  }
}

Array<Array_List<int>> sorted_partition(const clusters_t& clusters) {
  clusters_t kept;
  for (const std::vector<int>& c : clusters) {
    if (c.empty()) continue;
    kept.push_back(c);
    std::sort(kept.back().begin(), kept.back().end());
  }
  std::sort(kept.begin(), kept.end(), [](const std::vector<int>& x, const std::vector<int>& y) {
    return x.size() != y.size() ? x.size() > y.size() : x.front() < y.front();
  });
  Array<Array_List<int>> out(static_cast<int>(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) {
    for (int item : kept[i]) out[static_cast<int>(i)].append(item);
  }
  return out;
}

// One run of the merging: a working matrix of the scores above min_cost (fixed point, each
// pair once under its smaller index), each row's cells in a heap best first, and a tournament
// over the rows' bests. The pair merged next is the highest fixed score, then the highest
// larger index, then the highest smaller index, over all stored cells; a merge touches only the
// rows linked to the merged pair. A changed cell adds an entry and leaves the old one in its
// heap, to be dropped when it comes up: a row is never read in full again to find its best.
class Merge_Run {
 public:
  Merge_Run(const Matrix_Interface& input, float min_cost, int first_item, int items)
      : input_(input),
        min_cost_(min_cost),
        first_item_(first_item),
        working_(0, items - 1, 0, items - 1, true, std::numeric_limits<float>::lowest(), min_cost,
                 min_cost),
        clusters_(items),
        best_(items),
        heaps_(items),
        touched_flag_(items, 0) {
    for (int k = 0; k < items; ++k) clusters_[k].push_back(k);
    const auto* sparse = dynamic_cast<const Sparse_Matrix*>(&input_);
    if (sparse != nullptr && !(sparse->default_value() > min_cost_) &&
        sparse->get_y_range().start <= first_item_ &&
        sparse->get_y_range().end >= first_item_ + items - 1) {
      // Unset cells can never merge: only the stored ones need a look.
      for (int i = 0; i < items; ++i) {
        sparse->row(first_item_ + i).for_each([&](int column, std::int16_t stored) {
          const int j = column - first_item_;
          if (j <= i || j >= items) return;
          keep(i, j, Sparse_Matrix::dequantise(stored));
        });
      }
    } else {
      for (int i = 0; i < items; ++i) {
        for (int j = i + 1; j < items; ++j) {
          keep(i, j, input_.get(first_item_ + i, first_item_ + j));
        }
      }
    }
    for (int r = 0; r < items; ++r) rebuild(r);
  }

  std::vector<Clusterer::merge_pair_t> run() {
    std::vector<Clusterer::merge_pair_t> merges;
    merges.reserve(clusters_.size());
    Best_Rows queue(best_);
    for (int a = queue.top(); a >= 0; a = queue.top()) {
      const int b = best_[a].column;
      merge_rows(a, b, queue);
      merges.push_back({a, b});
    }
    return merges;
  }

 private:
  bool storable(float s) const { return s > min_cost_; }

  void keep(int i, int j, float s) {
    if (storable(s)) working_.set(i, j, s);
  }

  float combine(float sa, int na, float sb, int nb) const {
    if (static_cast<double>(sa) <= 0.0 || static_cast<double>(sb) <= 0.0) return kNeverMerge;
    return (static_cast<float>(na) * sa + static_cast<float>(nb) * sb) /
           static_cast<float>(na + nb);
  }

  // The mean input score over all item pairs of two clusters; -30.0 at the first pair at or
  // below 0.
  float average_linkage(int x, int y) const {
    float sum = 0.0f;
    int count = 0;
    for (int p : clusters_[x]) {
      for (int q : clusters_[y]) {
        const float s = input_.get(first_item_ + p, first_item_ + q);
        if (static_cast<double>(s) <= 0.0) return kNeverMerge;
        sum += s;
        ++count;
      }
    }
    return count == 0 ? 0.0f : sum / static_cast<float>(count);
  }

  // A row's cells, best first, as a heap whose entries may have gone out of date: an entry
  // counts while the working matrix still holds its score at its column.
  struct heap_order {
    bool operator()(const best_t& x, const best_t& y) const { return better(y, x); }
  };

  bool current(int r, const best_t& e) const {
    return working_.row(r).get_stored(e.column) == e.score;
  }

  // The row's best after dropping the entries that went out of date above it.
  void refresh(int r) {
    std::vector<best_t>& heap = heaps_[r];
    while (!heap.empty() && !current(r, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), heap_order());
      heap.pop_back();
    }
    best_[r] = heap.empty() ? best_t{} : heap.front();
  }

  // The row's heap afresh from its stored cells.
  void rebuild(int r) {
    std::vector<best_t>& heap = heaps_[r];
    heap.clear();
    working_.row(r).for_each([&](int column, std::int16_t stored) {
      if (column > r) heap.push_back({stored, column});
    });
    std::make_heap(heap.begin(), heap.end(), heap_order());
    best_[r] = heap.empty() ? best_t{} : heap.front();
  }

  void touch(int r) {
    if (touched_flag_[r]) return;
    touched_flag_[r] = 1;
    touched_.push_back(r);
  }

  // Cell (r, c), r < c, holding `held` (kUnset: nothing) becomes s, or leaves when s cannot
  // merge. A cell that keeps its fixed score keeps its heap entry.
  void set_cell(int r, int c, std::int16_t held, float s) {
    touch(r);
    if (!storable(s)) {
      working_.erase(r, c);
      return;
    }
    const std::int16_t fixed = Sparse_Matrix::quantise(s);
    if (fixed == held) return;
    working_.set(r, c, s);
    heaps_[r].push_back({fixed, c});
    std::push_heap(heaps_[r].begin(), heaps_[r].end(), heap_order());
  }

  void erase_cell(int r, int c) {
    touch(r);
    working_.erase(r, c);
  }

  struct linked_t {
    int row;
    std::int16_t to_a;  // kUnset when the row holds no score with a
    std::int16_t to_b;
  };

  static float score_of(std::int16_t stored) { return Sparse_Matrix::dequantise(stored); }

  // The merged cluster's score with v from what v holds with a and with b (one of them held).
  float merged_score(int v, std::int16_t to_a, int na, std::int16_t to_b, int nb) const {
    const float sa = to_a != kUnset ? score_of(to_a) : average_linkage(v, a_);
    const float sb = to_b != kUnset ? score_of(to_b) : average_linkage(v, b_);
    return combine(sa, na, sb, nb);
  }

  void merge_rows(int a, int b, Best_Rows& queue) {
    a_ = a;
    b_ = b;
    const int na = static_cast<int>(clusters_[a].size());
    const int nb = static_cast<int>(clusters_[b].size());

    // Rows below b holding a score with a or b, in one pass down the rows.
    linked_.clear();
    working_.for_each_in_columns(0, b - 1, {a, b}, [&](int y, size_t i, std::int16_t stored) {
      if (linked_.empty() || linked_.back().row != y) linked_.push_back({y, kUnset, kUnset});
      (i == 0 ? linked_.back().to_a : linked_.back().to_b) = stored;
    });

    // Partners above a: row a's and row b's columns, and the rows between them linked to b.
    partners_.clear();
    working_.row(a).for_each([&](int column, std::int16_t stored) {
      if (column > a && column != b) partners_.push_back({column, stored, kUnset});
    });
    for (const linked_t& l : linked_) {
      if (l.row > a) partners_.push_back({l.row, kUnset, l.to_b});
    }
    working_.row(b).for_each([&](int column, std::int16_t stored) {
      if (column > b) partners_.push_back({column, kUnset, stored});
    });
    std::sort(partners_.begin(), partners_.end(),
              [](const linked_t& x, const linked_t& y) { return x.row < y.row; });

    for (const linked_t& l : linked_) {
      if (l.row >= a) break;
      set_cell(l.row, a, l.to_a, merged_score(l.row, l.to_a, na, l.to_b, nb));
      if (l.to_b != kUnset) erase_cell(l.row, b);
    }
    for (size_t k = 0; k < partners_.size(); ++k) {
      linked_t v = partners_[k];
      // Row a's entry sorts with the one of the same column from b's side.
      if (k + 1 < partners_.size() && partners_[k + 1].row == v.row) {
        const linked_t& w = partners_[++k];
        if (v.to_a == kUnset) v.to_a = w.to_a;
        if (v.to_b == kUnset) v.to_b = w.to_b;
      }
      working_.set(a, v.row, merged_score(v.row, v.to_a, na, v.to_b, nb));
    }
    for (const linked_t& l : linked_) {
      if (l.row > a && l.to_b != kUnset) erase_cell(l.row, b);
    }
    working_.erase(a, b);
    std::vector<int> b_columns;
    working_.row(b).for_each([&](int column, std::int16_t) { b_columns.push_back(column); });
    for (int c : b_columns) working_.erase(b, c);
    best_[b] = best_t{};
    std::vector<best_t>().swap(heaps_[b]);
    queue.update(b);
    rebuild(a);
    queue.update(a);

    for (int r : touched_) {
      touched_flag_[r] = 0;
      refresh(r);
      queue.update(r);
    }
    touched_.clear();
    absorb_cluster(clusters_, a, b);
  }

  static constexpr std::int16_t kUnset = Sparse_Matrix_Row::kUnset;

  const Matrix_Interface& input_;
  const float min_cost_;
  const int first_item_;
  Sparse_Matrix working_;
  clusters_t clusters_;
  std::vector<best_t> best_;
  std::vector<std::vector<best_t>> heaps_;
  std::vector<char> touched_flag_;
  std::vector<int> touched_;
  std::vector<linked_t> linked_;
  std::vector<linked_t> partners_;
  int a_ = 0;
  int b_ = 0;
};

int item_count(const Matrix_Interface& scores) {
  const Index_Range x = scores.get_x_range();
  return std::max(0, x.end - x.start + 1);
}

Data_Dictionary log_level_to_data_dictionary(const Clusterer::log_level_t& level) {
  Array<Data_Dictionary> clusters(level.partitions.size());
  for (int i = 0; i < level.partitions.size(); ++i) {
    clusters[i].set("subject_ids", level.partitions[i].to_array());
  }
  Data_Dictionary inner;
  inner.set("partitions", clusters);
  return inner;
}

Clusterer::log_level_t log_level_from_data_dictionary(const Data_Dictionary& inner) {
  Array<Data_Dictionary> stored;
  inner.get("partitions", stored);
  Clusterer::log_level_t level;
  level.partitions = Array<Array_List<int>>(stored.size());
  for (int j = 0; j < stored.size(); ++j) {
    Array<int> items;
    stored[j].get("subject_ids", items);
    for (int item : items) level.partitions[j].append(item);
  }
  return level;
}

}  // namespace

Data_Dictionary log_levels_to_data_dictionary(const Array<Clusterer::log_level_t>& levels) {
  Array<Data_Dictionary> stored(levels.size());
  for (int i = 0; i < levels.size(); ++i) {
    stored[i].set("partitions", log_level_to_data_dictionary(levels[i]));
  }
  Data_Dictionary dictionary;
  dictionary.set("log_levels", stored);
  return dictionary;
}

bool levels_partition(const Array<Clusterer::log_level_t>& levels, int items) {
  std::vector<int> seen(std::max(items, 0), -1);
  for (int l = 0; l < levels.size(); ++l) {
    int count = 0;
    for (const Array_List<int>& cluster : levels[l].partitions) {
      if (cluster.empty()) return false;
      for (int item : cluster) {
        if (item < 0 || item >= items || seen[item] == l) return false;
        seen[item] = l;
        ++count;
      }
    }
    if (count != items) return false;
  }
  return true;
}

Array<Clusterer::log_level_t> log_levels_from_data_dictionary(const Data_Dictionary& dictionary) {
  Array<Data_Dictionary> stored;
  dictionary.get("log_levels", stored);
  Array<Clusterer::log_level_t> levels(stored.size());
  for (int i = 0; i < stored.size(); ++i) {
    Data_Dictionary inner;
    stored[i].get("partitions", inner);
    levels[i] = log_level_from_data_dictionary(inner);
  }
  return levels;
}

std::vector<Clusterer::merge_pair_t> Clusterer::merges(const Matrix_Interface& scores) const {
  const int n = item_count(scores);
  if (n == 0) return {};
  return Merge_Run(scores, min_cost, scores.get_x_range().start, n).run();
}

std::vector<int> Clusterer::level_merge_counts(int merges, int items) const {
  const int levels = std::max(0, n_log_levels);
  std::vector<int> counts(levels, 0);
  if (merges == 0 || levels == 0) return counts;
  if (merges < levels) {
    for (int k = 0; k < levels; ++k) counts[k] = std::min(k + 1, merges);
    return counts;
  }
  const int remaining = items - merges;
  // Single precision as far as the exponent, as the stored levels were always computed.
  const float ln_n = std::log(static_cast<float>(items));
  const float ln_d = std::log(static_cast<float>(remaining));
  const float step = (ln_n - ln_d) / static_cast<float>(levels);
  for (int k = 0; k + 1 < levels; ++k) {
    const float x = ln_n - step * static_cast<float>(k + 1);
    long long clusters = static_cast<long long>(std::exp(static_cast<double>(x)) + 0.5);
    clusters = std::clamp<long long>(clusters, remaining, items);
    counts[k] = items - static_cast<int>(clusters);
  }
  counts[levels - 1] = merges;
  return counts;
}

Array<Clusterer::log_level_t> Clusterer::cluster(const Matrix_Interface& scores) const {
  const int n = item_count(scores);
  const int first = scores.get_x_range().start;
  const std::vector<merge_pair_t> sequence = merges(scores);
  const std::vector<int> counts = level_merge_counts(static_cast<int>(sequence.size()), n);
  clusters_t partition(n);
  for (int k = 0; k < n; ++k) partition[k].push_back(first + k);
  Array<log_level_t> levels(static_cast<int>(counts.size()));
  size_t applied = 0;
  for (size_t level = 0; level < counts.size(); ++level) {
    for (; applied < static_cast<size_t>(counts[level]); ++applied) {
      absorb_cluster(partition, sequence[applied].keep_index, sequence[applied].merge_index);
    }
    levels[static_cast<int>(level)].partitions = sorted_partition(partition);
  }
  return levels;
}
