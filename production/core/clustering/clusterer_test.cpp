#include "production/core/clustering/clusterer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using Level = std::vector<std::vector<int>>;

Array<Clusterer::log_level_t> make_levels(const std::vector<Level>& levels) {
  Array<Clusterer::log_level_t> out(static_cast<int>(levels.size()));
  for (size_t i = 0; i < levels.size(); ++i) {
    out[i].partitions = Array<Array_List<int>>(static_cast<int>(levels[i].size()));
    for (size_t c = 0; c < levels[i].size(); ++c) {
      for (int item : levels[i][c]) out[i].partitions[c].append(item);
    }
  }
  return out;
}

std::vector<Level> levels_of(const Array<Clusterer::log_level_t>& levels) {
  std::vector<Level> out;
  for (const Clusterer::log_level_t& level : levels) {
    Level l;
    for (const Array_List<int>& cluster : level.partitions)
      l.emplace_back(cluster.begin(), cluster.end());
    out.push_back(l);
  }
  return out;
}

TEST(LogLevelsTest, RoundTripKeepsLevelsClustersAndOrder) {
  const std::vector<std::vector<Level>> cases = {
      {},
      {{}},
      {{{0}, {1}, {2}}, {{0, 1}, {2}}, {{0, 1, 2}}},
      {{{3, 1}, {}}, {{2}}},  // stored as is: no sorting or checks on read
  };
  for (const std::vector<Level>& levels : cases) {
    const Data_Dictionary d = log_levels_to_data_dictionary(make_levels(levels));
    EXPECT_EQ(levels_of(log_levels_from_data_dictionary(d)), levels);
  }
}

TEST(LogLevelsTest, NoLevelsIsAnEmptyArrayOfThirtyBytes) {
  const Data_Dictionary d = log_levels_to_data_dictionary(Array<Clusterer::log_level_t>());
  Memory_Writer writer(true);
  d.write_dictionary(writer);
  EXPECT_EQ(writer.size(), 30u);
  Array<Data_Dictionary> stored;
  d.get("log_levels", stored);
  EXPECT_EQ(stored.size(), 0);
}

TEST(LogLevelsTest, ReaderRefusesMissingKeysAndWrongTypes) {
  Array<Data_Dictionary> one(1);
  Data_Dictionary flat;  // "partitions" directly as an array, without the inner dictionary
  one[0].set("partitions", Array<Data_Dictionary>(0));
  flat.set("log_levels", one);
  EXPECT_EQ(exception_testing::raised([&] { log_levels_from_data_dictionary(flat); }).code(),
            ERR_INVALID_VALUE_TYPE);

  EXPECT_EQ(exception_testing::raised([] { log_levels_from_data_dictionary({}); }).code(),
            ERR_KEY_NOT_FOUND);

  Data_Dictionary cluster_without_items = log_levels_to_data_dictionary(make_levels({{{0}}}));
  Array<Data_Dictionary> levels;
  cluster_without_items.get("log_levels", levels);
  Data_Dictionary inner;
  levels[0].get("partitions", inner);
  Array<Data_Dictionary> clusters(1);
  inner.set("partitions", clusters);
  levels[0].set("partitions", inner);
  cluster_without_items.set("log_levels", levels);
  EXPECT_EQ(exception_testing::raised([&] {
              log_levels_from_data_dictionary(cluster_without_items);
            }).code(),
            ERR_KEY_NOT_FOUND);
}

}  // namespace
