#include "production/core/clustering/clusterer.hpp"

namespace {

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
