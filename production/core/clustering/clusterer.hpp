// Clusterer: average-linkage clustering of a symmetric score matrix into log levels, the
// partitions taken at logarithmically spaced numbers of clusters, finest first.
//
// Only the settings, the result types and the dictionary form of the levels live here so far.
#pragma once

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/data_dictionary.hpp"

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

  int n_log_levels;
  // Scores at or below it are never merged.
  float min_cost;
};

// {"log_levels": [{"partitions": {"partitions": [{"subject_ids": [items]}, ...]}}, ...]}.
// "subject_ids" holds item numbers (positions in the clustered subject list), not subject ids.
Data_Dictionary log_levels_to_data_dictionary(const Array<Clusterer::log_level_t>& levels);
// Takes the levels as stored (their count, order and items are not checked); a missing key or
// a value of another type at any depth raises the getter's Exception.
Array<Clusterer::log_level_t> log_levels_from_data_dictionary(const Data_Dictionary& dictionary);
