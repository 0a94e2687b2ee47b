// Clusterer: average-linkage clustering of a symmetric score matrix into log levels, the
// partitions taken at logarithmically spaced numbers of clusters, finest first.
//
// WHAT THIS REPRESENTS
//   Two settings: the number of levels a run returns and min_cost, the score at or below which
//   two clusters never merge. A run starts from one cluster per item and repeatedly merges the
//   pair with the highest score (scores kept as 16-bit fixed point, score x 1024 truncated;
//   ties go to the higher larger index, then the higher smaller index). The merged cluster's
//   score with another is the size-weighted mean of the two scores it combines, or -30.0 as
//   soon as one of them is 0 or below, so a non-positive score never becomes mergeable.
//   Merging stops when no score above min_cost is left.
//
// THREADS
//   cluster() keeps all working state local: concurrent runs on one Clusterer are fine while
//   nobody changes the score matrix.
#pragma once

#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/types/matrix_interface.hpp"

class Clusterer {
 public:
  // One partition of the items: every item in exactly one non-empty cluster, items ascending
  // inside a cluster, larger clusters first (ties: smaller first item first).
  struct log_level_t {
    Array<Array_List<int>> partitions;
  };

  // One merge step: keep_index (the smaller) absorbs merge_index.
  struct merge_pair_t {
    int keep_index;
    int merge_index;
  };

  Clusterer(int n_log_levels, float min_cost) : n_log_levels(n_log_levels), min_cost(min_cost) {}
  virtual ~Clusterer() = default;

  // n_log_levels partitions of the items, element 0 the finest. Requires: the x range starts
  // at 0 and equals the y range (item k is row and column k); get() is symmetric, higher
  // meaning more alike; scores above min_cost are below 32.0.
  Array<log_level_t> cluster(const Matrix_Interface& scores) const;

  // The merge sequence of a run, in order.
  std::vector<merge_pair_t> merges(const Matrix_Interface& scores) const;

  // For each level, how many of `merges` merges of `items` items it includes: non-decreasing,
  // the last one `merges`, the numbers of clusters falling geometrically.
  std::vector<int> level_merge_counts(int merges, int items) const;

  int n_log_levels;
  // Scores at or below it are never merged.
  float min_cost;
};

// Every level puts each of items 0 .. items-1 in exactly one cluster.
bool levels_partition(const Array<Clusterer::log_level_t>& levels, int items);

// {"log_levels": [{"partitions": {"partitions": [{"subject_ids": [items]}, ...]}}, ...]}.
// "subject_ids" holds item numbers (positions in the clustered subject list), not subject ids.
Data_Dictionary log_levels_to_data_dictionary(const Array<Clusterer::log_level_t>& levels);
// Takes the levels as stored (their count, order and items are not checked); a missing key or
// a value of another type at any depth raises the getter's Exception.
Array<Clusterer::log_level_t> log_levels_from_data_dictionary(const Data_Dictionary& dictionary);
