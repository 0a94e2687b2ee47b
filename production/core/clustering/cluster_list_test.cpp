/*
 * Tests the merging of overlapping clusters, mostly by comparing merge_overlapping with a plain
 * recursive version written here. Nested vectors describe inputs and results: make_list turns them
 * into a Cluster_List, merged runs the merge and ids_of reads the result back, so expected values
 * compare with ==. Hand-written cases fix the discovery order, random lists go through both
 * versions, and one chain is too long for recursion. The remaining tests cover copying from arrays
 * and the dictionary form, with its errors.
 */
#include "production/core/clustering/cluster_list.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using Ids = std::vector<std::vector<int>>;

Cluster_List make_list(const Ids& clusters) {
  Array<Array<int>> arrays(static_cast<int>(clusters.size()));
  for (size_t i = 0; i < clusters.size(); ++i) {
    arrays[i] = Array<int>(static_cast<int>(clusters[i].size()));
    for (size_t k = 0; k < clusters[i].size(); ++k) arrays[i][k] = clusters[i][k];
  }
  return Cluster_List(arrays);
}

Ids ids_of(const Cluster_List& list) {
  Ids out;
  for (const Array_List<int>& cluster : list.clusters)
    out.emplace_back(cluster.begin(), cluster.end());
  return out;
}

// The capacity a list reaches when its items are appended one by one.
template <typename T>
int capacity_after_appends(int items) {
  Array_List<T> list;
  for (int i = 0; i < items; ++i) list.append(T());
  return list.capacity();
}

Ids merged(const std::vector<Ids>& lists) {
  Array<Cluster_List> sources(static_cast<int>(lists.size()));
  for (size_t i = 0; i < lists.size(); ++i) sources[i] = make_list(lists[i]);
  Cluster_List out = make_list({{99}});  // old contents are dropped
  out.merge_overlapping(sources);
  // Every list grows as single appends grow it, whichever way it was filled.
  EXPECT_EQ(out.clusters.capacity(), capacity_after_appends<Array_List<int>>(out.clusters.count()));
  for (const Array_List<int>& cluster : out.clusters) {
    EXPECT_EQ(cluster.capacity(), capacity_after_appends<int>(cluster.count()));
  }
  return ids_of(out);
}

// The merge written literally: depth-first recursion and linear searches.
void collect(int p, Ids& out, const Ids& sources, std::vector<bool>& visited) {
  visited[p] = true;
  for (int x : sources[p]) {
    std::vector<int>& cluster = out.back();
    // An id already in the cluster is skipped with its sources, because the call that placed it
    // visits them. For {1, 2}, {1, 3}, {2, 4}, placing 1 descends into the second source and adds
    // 3 before 2 is placed, which then brings 4: 1, 3, 2, 4.
    if (std::find(cluster.begin(), cluster.end(), x) != cluster.end()) continue;
    cluster.push_back(x);
    for (size_t j = 0; j < sources.size(); ++j) {
      if (!visited[j] && std::find(sources[j].begin(), sources[j].end(), x) != sources[j].end()) {
        collect(static_cast<int>(j), out, sources, visited);
      }
    }
  }
}

Ids reference_merge(const std::vector<Ids>& lists) {
  Ids sources;
  for (const Ids& list : lists) sources.insert(sources.end(), list.begin(), list.end());
  std::vector<bool> visited(sources.size(), false);
  Ids out;
  for (size_t i = 0; i < sources.size(); ++i) {
    // A source drawn into an earlier group starts none of its own; an empty source is never drawn
    // in and yields an empty cluster.
    if (visited[i]) continue;
    out.emplace_back();
    collect(static_cast<int>(i), out, sources, visited);
  }
  return out;
}

TEST(ClusterListTest, MergeOverlappingJoinsGroupsInDiscoveryOrder) {
  struct Case {
    const char* name;
    std::vector<Ids> lists;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"no lists", {}, {}},
      {"lists without clusters", {{}, {}}, {}},
      {"explores before moving on", {{{1, 2}, {1, 3}, {2, 4}}}, {{1, 3, 2, 4}}},
      {"split over lists", {{{1, 2}}, {{1, 3}}, {{2, 4}}}, {{1, 3, 2, 4}}},
      {"separate groups", {{{1, 2}, {3}}, {{2, 4}, {3, 5}, {6}}}, {{1, 2, 4}, {3, 5}, {6}}},
      {"chain across lists", {{{1, 2}}, {{2, 3}, {3, 4}}}, {{1, 2, 3, 4}}},
      {"repeated id once", {{{7, 7, 8}}}, {{7, 8}}},
      {"empty cluster keeps its place", {{{1}, {}}, {{2}, {1, 3}}}, {{1, 3}, {}, {2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merged(c.lists), c.expected) << c.name;
}

// Random lists in the shapes that matter: few ids shared by many clusters (deep overlaps and
// repeats), chains through consecutive clusters, paths and trees of clusters that each add new
// ids (some with an id of another cluster planted), empty lists and clusters; ids dense near
// zero, dense far from it, or spread over the whole int range with its extremes.
std::vector<Ids> random_lists(std::mt19937& rng, int round) {
  const auto uniform = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  const int kind = round % 3;
  const int id_range = uniform(1, kind == 0 ? 8 : 40);
  // 3 and 4 share no factor, so twelve consecutive rounds pair every kind with every spread.
  const int spread = round % 4;
  const auto id_of = [&](int k) {
    switch (spread) {
      case 0:
        return k;
      case 1:
        return 2000000000 - k;  // dense, far from zero
      case 2:
        // Unsigned arithmetic avoids signed overflow: k = 22 gives 2200000154, which becomes
        // -2094967142 as an int. Gaps this wide push the merge from its direct table to hashed
        // numbering.
        return k == 0   ? INT_MIN
               : k == 1 ? INT_MAX
                        : static_cast<int>(static_cast<unsigned>(k) * 100000007u);
      default:
        return k * 3 - 20;
    }
  };
  std::vector<Ids> lists(uniform(0, 4));
  int link = uniform(0, id_range);
  int fresh = 0;
  std::vector<int> last_fresh;  // of each earlier cluster that added an id
  for (Ids& list : lists) {
    list.resize(uniform(0, 12));
    for (std::vector<int>& cluster : list) {
      if (kind == 2) {
        cluster.resize(uniform(0, 4));
        for (int& id : cluster) id = id_of(fresh++);
        // The last entry is then this cluster's own newest id, so size - 2 below names an earlier
        // cluster's.
        if (!cluster.empty()) last_fresh.push_back(fresh - 1);
        if (last_fresh.size() > 1 && uniform(0, 3) > 0) {
          // Mostly the cluster just before (a path), else any earlier one (a tree).
          const int before = static_cast<int>(last_fresh.size()) - 2;
          const int from = last_fresh[uniform(0, 2) > 0 ? before : uniform(0, before)];
          cluster.insert(cluster.begin() + uniform(0, static_cast<int>(cluster.size())),
                         id_of(from));
        }
        // The planted id may equal fresh, which has not been handed out yet, so the overlap can
        // also come from a later cluster.
        if (!cluster.empty() && uniform(0, 5) == 0) {
          cluster[uniform(0, static_cast<int>(cluster.size()) - 1)] = id_of(uniform(0, fresh));
        }
        continue;
      }
      cluster.resize(uniform(0, 6));
      for (int& id : cluster) id = id_of(uniform(0, id_range));
      if (kind == 1 && !cluster.empty()) {  // each cluster linked to the one before it
        // A cluster takes the previous link in front and hands on a new one at the back. With a
        // single id both are the same element, so the new link overwrites the old and the chain
        // breaks there; empty clusters leave link unchanged.
        cluster[0] = id_of(link);
        link = uniform(0, id_range);
        cluster.back() = id_of(link);
      }
    }
  }
  return lists;
}

TEST(ClusterListTest, MergeOverlappingEqualsLiteralRecursionOnRandomInputs) {
  std::mt19937 rng(51);
  for (int round = 0; round < 20000; ++round) {
    const std::vector<Ids> lists = random_lists(rng, round);
    ASSERT_EQ(merged(lists), reference_merge(lists)) << "round " << round;
  }
}

// Input and result travel together because a pthread start routine takes a single pointer; the
// main thread reads out only after the join.
struct chain_run_t {
  Cluster_List out;
  Array<Cluster_List> sources;
};

void* merge_on_thread(void* arg) {
  auto* run = static_cast<chain_run_t*>(arg);
  run->out.merge_overlapping(run->sources);
  return nullptr;
}

TEST(ClusterListTest, LongChainMergesOnASmallStack) {
  // The links are {200000, 199999}, {199999, 199998} and so on to {1, 0}: 200001 distinct ids in
  // one group.
  constexpr int kLinks = 200000;
  Array<Array<int>> links(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    links[i] = Array<int>(2);
    links[i][0] = kLinks - i;  // each link overlaps the next one, reached through depth
    links[i][1] = kLinks - i - 1;
  }
  chain_run_t run;
  run.sources = Array<Cluster_List>(1);
  run.sources[0] = Cluster_List(links);

  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB over 200000 links is about 1.3 bytes per link, so a merge that recursed once per link
  // would overflow the stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, merge_on_thread, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  ASSERT_EQ(run.out.clusters.count(), 1);
  ASSERT_EQ(run.out.clusters[0].count(), kLinks + 1);
  for (int i = 0; i <= kLinks; ++i) ASSERT_EQ(run.out.clusters[0][i], kLinks - i);
}

TEST(ClusterListTest, ArrayConstructorCopiesAndKeepsEmptyElements) {
  Array<Array<int>> arrays(2);
  arrays[0] = Array<int>(2);
  arrays[0][0] = 4;
  arrays[0][1] = 4;
  arrays[1] = Array<int>(0);
  const Cluster_List list(arrays);
  // Writing to the argument after construction shows whether the list shares its storage; the
  // repeated 4 and the empty element must survive too.
  arrays[0][0] = 9;
  EXPECT_EQ(ids_of(list), (Ids{{4, 4}, {}}));
}

std::string bytes_of(const Data_Dictionary& d) {
  Memory_Writer writer(true);
  d.write_dictionary(writer);
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.size());
}

TEST(ClusterListTest, DictionaryFormRoundTripsWithEmptyClusters) {
  const Cluster_List list = make_list({{1, 3, 2, 4}, {}});
  const Data_Dictionary d = list.to_data_dictionary();
  // Pins the size of the stored form, so a change of size shows even when writing and reading
  // still agree.
  EXPECT_EQ(bytes_of(d).size(), 98u);
  EXPECT_EQ(ids_of(Cluster_List(d)), (Ids{{1, 3, 2, 4}, {}}));
  EXPECT_EQ(ids_of(Cluster_List(Cluster_List().to_data_dictionary())), Ids{});
}

TEST(ClusterListTest, ReaderRefusesMissingKeysAndWrongTypes) {
  Data_Dictionary no_clusters;
  // The braces matter: with parentheses the statement would declare a new variable named
  // no_clusters instead of calling the constructor.
  EXPECT_EQ(exception_testing::raised([&] { Cluster_List{no_clusters}; }).code(),
            ERR_KEY_NOT_FOUND);

  Data_Dictionary wrong_type;
  wrong_type.set("clusters", 3);
  EXPECT_EQ(exception_testing::raised([&] { Cluster_List{wrong_type}; }).code(),
            ERR_INVALID_VALUE_TYPE);

  // The outer key is present here, so the error comes from the element, which has no cluster key.
  Array<Data_Dictionary> elements(1);
  Data_Dictionary no_cluster;
  no_cluster.set("clusters", elements);
  EXPECT_EQ(exception_testing::raised([&] { Cluster_List{no_cluster}; }).code(), ERR_KEY_NOT_FOUND);
}

}  // namespace
