// Cluster_List: an ordered list of clusters, each an ordered list of integer ids.
//
// The list never interprets, sorts or checks its ids; callers address clusters by position.
// Copies share the inner lists (Array_List handles). Constructors and merge_overlapping always
// build fresh inner lists.
#pragma once

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/data_dictionary.hpp"

class Cluster_List {
 public:
  Cluster_List() = default;
  // One fresh cluster per element, in order; the argument is not aliased.
  explicit Cluster_List(Array<Array<int>> clusters);
  // Reads {"clusters": [{"cluster": [ids]}, ...]}; missing keys or wrong types raise the
  // getter's Exception and nothing is returned.
  explicit Cluster_List(const Data_Dictionary& dictionary);
  virtual ~Cluster_List() = default;

  // Replaces this list by the clusters of all lists of sources, every group of transitively
  // overlapping clusters joined into one. Groups keep the order of their first source cluster;
  // ids inside a group appear once each, in depth-first discovery order. This list must not
  // be one of the sources.
  void merge_overlapping(const Array<Cluster_List>& sources);

  Data_Dictionary to_data_dictionary() const;

  Array_List<Array_List<int>> clusters;
};
