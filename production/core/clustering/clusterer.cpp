#include "production/core/clustering/clusterer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "production/core/general/io/sparse_score_matrix.hpp"

namespace {

// A merged cluster's score with a partner once one of the combined scores is 0 or below.
constexpr float kNeverMerge = -30.0f;

using clusters_t = std::vector<std::vector<int>>;

struct candidate_t {
  std::int16_t score;  // fixed point
  int column;
};

// Best first: higher fixed score, then higher column.
struct candidate_order {
  bool operator()(const candidate_t& x, const candidate_t& y) const {
    return x.score != y.score ? x.score > y.score : x.column > y.column;
  }
};

// The stored scores of one row towards higher columns.
struct row_candidates_t {
  int row = 0;
  std::set<candidate_t, candidate_order> candidates;
  bool touched = false;
  bool queued = false;
};

// Rows by their best candidates: higher fixed score, then higher column, then higher row.
struct queue_order {
  bool operator()(const row_candidates_t* x, const row_candidates_t* y) const {
    const candidate_t& p = *x->candidates.begin();
    const candidate_t& q = *y->candidates.begin();
    if (p.score != q.score) return p.score > q.score;
    if (p.column != q.column) return p.column > q.column;
    return x->row > y->row;
  }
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
// pair once under its smaller index), each row's candidates in order, and a queue of rows by
// their best candidate, so that a merge touches only the rows linked to the merged pair.
class Merge_Run {
 public:
  Merge_Run(const Matrix_Interface& input, float min_cost, int first_item, int items)
      : input_(input),
        min_cost_(min_cost),
        first_item_(first_item),
        working_(0, items - 1, 0, items - 1, true, std::numeric_limits<float>::lowest(), min_cost,
                 min_cost),
        clusters_(items) {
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
      return;
    }
    for (int i = 0; i < items; ++i) {
      for (int j = i + 1; j < items; ++j) keep(i, j, input_.get(first_item_ + i, first_item_ + j));
    }
  }

  std::vector<Clusterer::merge_pair_t> run() {
    const int n = static_cast<int>(clusters_.size());
    std::vector<Clusterer::merge_pair_t> merges;
    merges.reserve(n);
    for (int r = 0; r < n; ++r) {
      row_candidates_t record;
      record.row = r;
      working_.row(r).for_each([&](int column, std::int16_t stored) {
        if (column > r) record.candidates.insert({stored, column});
      });
      if (record.candidates.empty()) continue;
      row_candidates_t& kept = rows_.emplace(r, std::move(record)).first->second;
      enqueue(kept);
    }
    while (!queue_.empty()) {
      const row_candidates_t& best = **queue_.begin();
      const int a = best.row;
      const int b = best.candidates.begin()->column;
      merge_rows(a, b);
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

  void enqueue(row_candidates_t& record) {
    queue_.insert(&record);
    record.queued = true;
  }

  void dequeue(row_candidates_t& record) {
    if (!record.queued) return;
    queue_.erase(&record);
    record.queued = false;
  }

  void touch(row_candidates_t& record) {
    dequeue(record);
    if (record.touched) return;
    record.touched = true;
    touched_.push_back(&record);
  }

  void remove_candidate(int r, int c) {
    row_candidates_t& record = rows_.at(r);
    touch(record);
    record.candidates.erase({Sparse_Matrix::quantise(working_.get(r, c)), c});
    working_.erase(r, c);
  }

  void add_candidate(row_candidates_t& record, int column, float s) {
    if (storable(s)) record.candidates.insert({Sparse_Matrix::quantise(s), column});
    working_.set(record.row, column, s);
  }

  void merge_rows(int a, int b) {
    const int na = static_cast<int>(clusters_[a].size());
    const int nb = static_cast<int>(clusters_[b].size());

    for (auto it = rows_.begin(); it != rows_.end() && it->first < a; ++it) {
      const int r = it->first;
      row_candidates_t& record = it->second;
      const bool ha = working_.has_value(r, a);
      const bool hb = working_.has_value(r, b);
      if (!ha && !hb) continue;
      touch(record);
      float sa;
      if (ha) {
        sa = working_.get(r, a);
        record.candidates.erase({Sparse_Matrix::quantise(sa), a});
      } else {
        sa = average_linkage(r, a);
      }
      float sb;
      if (hb) {
        sb = working_.get(r, b);
        remove_candidate(r, b);
      } else {
        sb = average_linkage(r, b);
      }
      add_candidate(record, a, combine(sa, na, sb, nb));
    }

    row_candidates_t& row_a = rows_.at(a);
    touch(row_a);
    const auto found_b = rows_.find(b);
    if (found_b != rows_.end()) dequeue(found_b->second);

    std::vector<int> partners;
    for (const candidate_t& c : row_a.candidates) partners.push_back(c.column);
    if (found_b != rows_.end()) {
      for (const candidate_t& c : found_b->second.candidates) partners.push_back(c.column);
    }
    for (auto it = rows_.lower_bound(a); it != rows_.end() && it->first < b; ++it) {
      if (working_.has_value(it->first, b)) partners.push_back(it->first);
    }
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());

    for (int v : partners) {
      if (v <= a) continue;
      const bool ha = working_.has_value(a, v);
      const bool hb = working_.has_value(v, b);
      float sa;
      if (ha) {
        sa = working_.get(a, v);
        row_a.candidates.erase({Sparse_Matrix::quantise(sa), v});
      } else if (hb && v != b) {
        sa = average_linkage(v, a);
      } else {
        continue;
      }
      if (v == b) continue;
      const float sb = hb ? working_.get(v, b) : average_linkage(v, b);
      add_candidate(row_a, v, combine(sa, na, sb, nb));
    }

    for (auto it = rows_.lower_bound(a); it != rows_.end() && it->first < b; ++it) {
      if (working_.has_value(it->first, b)) remove_candidate(it->first, b);
    }

    if (found_b != rows_.end()) {
      for (const candidate_t& c : found_b->second.candidates) working_.erase(b, c.column);
      rows_.erase(found_b);
    }

    for (row_candidates_t* record : touched_) {
      record->touched = false;
      if (record->candidates.empty()) {
        rows_.erase(record->row);
      } else {
        enqueue(*record);
      }
    }
    touched_.clear();
    absorb_cluster(clusters_, a, b);
  }

  const Matrix_Interface& input_;
  const float min_cost_;
  const int first_item_;
  Sparse_Matrix working_;
  clusters_t clusters_;
  std::map<int, row_candidates_t> rows_;  // the row index; records stay put while they live
  std::set<row_candidates_t*, queue_order> queue_;
  std::vector<row_candidates_t*> touched_;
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
