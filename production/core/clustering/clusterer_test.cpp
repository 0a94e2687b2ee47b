/*
 * Checks clustering from three sides: hand-worked examples, a plain quadratic-scan restatement of
 * the merge rule run on random matrices, and partitions read from a reference file. Scores go in
 * through a small dense matrix. Merge sequences and levels come out as nested standard vectors, so
 * one equality check covers contents and order together. The remaining tests pin how many merges
 * each level includes, and how log levels survive a trip through a dictionary or fail on a
 * malformed one.
 */
#include "production/core/clustering/clusterer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"

namespace clusterer_test {

using Level = std::vector<std::vector<int>>;

// Items and clusters are appended exactly in the order given, so a test can also build levels the
// clusterer would not produce, such as one with an empty cluster or unsorted items.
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

// A dense symmetric score matrix over items 0 .. n-1.
class Dense_Scores : public Matrix_Interface {
 public:
  // The full square is stored row by row and the fill also covers the diagonal. The size is
  // widened before multiplying so that n * n is not computed in int.
  explicit Dense_Scores(int n, float fill = 0.0f) : n_(n), v_(static_cast<size_t>(n) * n, fill) {}
  float get(int row, int column) const override { return v_[row * n_ + column]; }
  // Writes both triangles, which keeps get() symmetric as cluster() requires.
  void set(int row, int column, float value) override {
    v_[row * n_ + column] = value;
    v_[column * n_ + row] = value;
  }
  // With no items the range is 0 .. -1, from which the clusterer computes a count of 0.
  Index_Range get_x_range() const override { return {0, n_ - 1}; }
  Index_Range get_y_range() const override { return {0, n_ - 1}; }
  int size() const { return n_; }

 private:
  int n_;
  std::vector<float> v_;
};

using Merges = std::vector<std::pair<int, int>>;

// Converts to pairs because merge_pair_t has no equality operator for EXPECT_EQ to use.
Merges merges_of(const Clusterer& clusterer, const Matrix_Interface& scores) {
  Merges out;
  for (const Clusterer::merge_pair_t& m : clusterer.merges(scores)) {
    out.emplace_back(m.keep_index, m.merge_index);
  }
  return out;
}

// The rule written out plainly: every fixed score in a dense table, the best pair found by a
// full scan, a merged cluster's scores recombined against every other cluster.
Merges literal_merges(const Dense_Scores& input, float min_cost) {
  const int n = input.size();
  // Marks a pair that cannot merge. It must lie below every real fixed score: the lowest score
  // used in these tests, -30.0, becomes -30720.
  constexpr int kNone = -32768;
  std::vector<int> fixed(static_cast<size_t>(n) * n, kNone);
  // The smaller index always picks the row, so (i, j) and (j, i) reach the same cell. Returning a
  // reference lets put() write through it.
  const auto at = [&](int i, int j) -> int& { return fixed[std::min(i, j) * n + std::max(i, j)]; };
  const auto put = [&](int i, int j, float s) {
    // The threshold is tested on the float, before truncation. With min_cost 0, a score of 0.0004
    // is therefore kept although its fixed score is 0 (0.4096 truncated), and it then counts as
    // non-positive when combined.
    at(i, j) = (s > min_cost) ? Sparse_Matrix::quantise(s) : kNone;
  };
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) put(i, j, input.get(i, j));
  }
  std::vector<std::vector<int>> clusters(n);
  for (int k = 0; k < n; ++k) clusters[k] = {k};
  // Averages the input scores, not the recombined ones, for a partner that holds a score with only
  // one half of the merged pair. The float sum depends on the order of the items, so that order
  // has to match the clusterer's for exact agreement.
  const auto average = [&](int x, int y) {
    float sum = 0.0f;
    int count = 0;
    for (int p : clusters[x]) {
      for (int q : clusters[y]) {
        const float s = input.get(p, q);
        if (s <= 0.0) return -30.0f;
        sum += s;
        ++count;
      }
    }
    return count == 0 ? 0.0f : sum / static_cast<float>(count);
  };
  Merges out;
  for (;;) {
    int a = -1, b = -1, best = kNone;
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < j; ++i) {
        const int f = at(i, j);
        if (f == kNone) continue;
        // Equal fixed scores go to the higher larger index, then the higher smaller one. With
        // pairs (1, 5) and (3, 4) both at 7.0, or 7168 fixed, (1, 5) wins because 5 > 4.
        if (f > best || (f == best && (j > b || (j == b && i > a)))) best = f, a = i, b = j;
      }
    }
    if (a < 0) return out;
    // The weights are the sizes before the merge, so they are taken before b's items move. The
    // averages below likewise need both clusters still separate.
    const int na = static_cast<int>(clusters[a].size());
    const int nb = static_cast<int>(clusters[b].size());
    for (int v = 0; v < n; ++v) {
      if (v == a || v == b) continue;
      const bool ha = at(a, v) != kNone;
      const bool hb = at(v, b) != kNone;
      // A partner linked to neither half stays unlinked, and no average is computed for it.
      if (!ha && !hb) continue;
      const float sa = ha ? Sparse_Matrix::dequantise(at(a, v)) : average(v, a);
      const float sb = hb ? Sparse_Matrix::dequantise(at(v, b)) : average(v, b);
      const float s = (sa <= 0.0 || sb <= 0.0)
                          ? -30.0f
                          : (static_cast<float>(na) * sa + static_cast<float>(nb) * sb) /
                                static_cast<float>(na + nb);
      // Replaces a's old score with v, or clears it when the result is not above min_cost. Merging
      // 0 and 1 where item 2 scores 4 and 6 gives (1 * 4 + 1 * 6) / 2 = 5. A result of -30.0
      // disappears at min_cost 0 but stays mergeable at -32.0.
      put(a, v, s);
    }
    // Clearing b's scores retires its index: with no score left it can neither be picked nor count
    // as a linked partner again.
    for (int v = 0; v < n; ++v) {
      if (v != b) at(v, b) = kNone;
    }
    // Moves items last first, as the clusterer does, so later averages add the same floats in the
    // same order.
    while (!clusters[b].empty()) {
      clusters[a].push_back(clusters[b].back());
      clusters[b].pop_back();
    }
    out.emplace_back(a, b);
  }
}

// Unlisted pairs score -1.0, which is below the threshold of 0 and also spoils averages. After 2
// and 5 merge in the third example, item 1 has 7 with 5 but -1.0 with 2, so the combination is
// -30.0 and merging stops.
Dense_Scores with_scores(int n, const std::vector<std::tuple<int, int, float>>& scores) {
  Dense_Scores m(n, -1.0f);
  for (const auto& [i, j, s] : scores) m.set(i, j, s);
  return m;
}

TEST(ClustererTest, ExamplesMergeInTheirOrder) {
  struct Case {
    const char* name;
    Dense_Scores scores;
    Merges merges;
    std::vector<Level> levels;  // the first levels; the rest repeat the last one given
  };
  const Case cases[] = {
      {"best pair, then the averaged score",
       with_scores(3, {{0, 1, 10}, {0, 2, 4}, {1, 2, 6}}),
       {{0, 1}, {0, 2}},
       {{{0, 1}, {2}}, {{0, 1, 2}}}},
      {"a score of -30 poisons the merged cluster",
       with_scores(3, {{0, 1, 10}, {0, 2, 4}, {1, 2, -30}}),
       {{0, 1}},
       {{{0, 1}, {2}}}},
      {"equal scores: the higher larger index first",
       with_scores(6, {{1, 5, 7}, {2, 5, 7}}),
       {{2, 5}},
       {{{2, 5}, {0}, {1}, {3}, {4}}}},
      {"equal scores: the larger index decides before the smaller",
       with_scores(6, {{1, 5, 7}, {3, 4, 7}}),
       {{1, 5}, {3, 4}},
       {{{1, 5}, {0}, {2}, {3}, {4}}, {{1, 5}, {3, 4}, {0}, {2}}}},
      {"scores within 1/1024 share a fixed score",
       with_scores(4, {{0, 3, 5.0001f}, {1, 3, 5.0f}}),
       {{1, 3}},
       {{{1, 3}, {0}, {2}}}},
      {"nothing above the threshold", with_scores(3, {{0, 1, 0}}), {}, {{{0}, {1}, {2}}}},
      {"no items", Dense_Scores(0), {}, {{}}},
      {"one item", Dense_Scores(1), {}, {{{0}}}},
  };
  const Clusterer clusterer(10, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merges_of(clusterer, c.scores), c.merges);
    const std::vector<Level> got = levels_of(clusterer.cluster(c.scores));
    ASSERT_EQ(got.size(), 10u);
    for (size_t k = 0; k < got.size(); ++k) {
      // With fewer merges than levels, level k includes k + 1 merges up to the total, so the
      // partitions repeat once the merges run out.
      EXPECT_EQ(got[k], c.levels[std::min(k, c.levels.size() - 1)]) << "level " << k;
    }
  }
}

TEST(ClustererTest, LevelMergeCounts) {
  struct Case {
    int items, merges;
    std::vector<int> clusters;  // per level: items - merge count
  };
  // The first row falls geometrically from 100 to 10 clusters: level 0 is 100 / 10^0.1 = 79.4,
  // rounded to 79. The third has fewer merges than levels, so it takes one merge per level and
  // then stays at 47.
  const Case cases[] = {
      {100, 90, {79, 63, 50, 40, 32, 25, 20, 16, 13, 10}},
      {11, 10, {9, 7, 5, 4, 3, 3, 2, 2, 1, 1}},
      {50, 3, {49, 48, 47, 47, 47, 47, 47, 47, 47, 47}},
      {50, 0, {50, 50, 50, 50, 50, 50, 50, 50, 50, 50}},
  };
  const Clusterer clusterer(10, 0.0f);
  for (const Case& c : cases) {
    std::vector<int> clusters;
    for (int m : clusterer.level_merge_counts(c.merges, c.items)) clusters.push_back(c.items - m);
    EXPECT_EQ(clusters, c.clusters) << c.items << " items, " << c.merges << " merges";
  }
  // The exponent's argument is single precision: in double this level would hold 47 clusters.
  EXPECT_EQ(116 - clusterer.level_merge_counts(79, 116)[7], 46);
  EXPECT_EQ(Clusterer(3, 0.0f).level_merge_counts(5, 9).size(), 3u);
}

TEST(ClustererTest, MergesEqualTheLiteralRuleOnRandomMatrices) {
  std::mt19937 rng(51);
  // The values aim at edges: the repeated 3.0 makes ties likely, 0.0004 is positive but has fixed
  // score 0, and -0.5 equals the threshold of the even runs, so it is excluded there.
  const float pool[] = {-30.0f, -0.5f, -0.25f, 0.0f, 0.0004f, 0.5f, 1.0f, 3.0f, 3.0f, 7.5f};
  for (int run = 0; run < 60; ++run) {
    const int n = run < 4 ? 150 : 1 + static_cast<int>(rng() % 60);
    // The negative threshold lets scores between -0.5 and 0 merge, although combining one of them
    // with another score yields -30.0.
    const float min_cost = run % 2 ? 0.0f : -0.5f;
    Dense_Scores m(n);
    std::uniform_real_distribution<float> uniform(-2.0f, 12.0f);
    const int density = 1 + static_cast<int>(rng() % 4);  // in quarters
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        // Pairs left out by the density draw keep -5.0, which is below both thresholds here but
        // above the -32.0 used further down.
        float s = -5.0f;
        if (static_cast<int>(rng() % 4) < density) {
          s = rng() % 3 == 0 ? pool[rng() % std::size(pool)] : uniform(rng);
        }
        m.set(i, j, s);
      }
    }
    SCOPED_TRACE("run " + std::to_string(run) + ", " + std::to_string(n) + " items");
    EXPECT_EQ(merges_of(Clusterer(10, min_cost), m), literal_merges(m, min_cost));
    // Below every score: the whole tree, through the -30.0 that stops nothing here, where the
    // merged pair's column leaves the best of many rows at once.
    EXPECT_EQ(merges_of(Clusterer(10, -32.0f), m), literal_merges(m, -32.0f));
    // The same scores in a sparse matrix whose unset cells cannot merge (only its stored
    // cells are read), beside the literal rule on what it holds.
    Sparse_Matrix sparse(0, n - 1, 0, n - 1, true, -1.0e9f, -4.0f, -5.0f);
    Dense_Scores held(n);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) sparse.set(i, j, m.get(i, j));
    }
    // Averages read the input matrix itself, so the literal rule gets the scores as the sparse
    // matrix returns them; values from m could differ after fixed-point storage.
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) held.set(i, j, sparse.get(i, j));
    }
    EXPECT_EQ(merges_of(Clusterer(10, min_cost), sparse), literal_merges(held, min_cost));
  }
}

// clusterer_reference.py wrote the file with scipy's average linkage on 32 - score.
TEST(ClustererTest, PartitionsEqualTheReferenceAverageLinkage) {
  std::ifstream in(td_tree::source_dir() + "/production/core/clustering/clusterer_reference.txt");
  ASSERT_TRUE(in) << "reference data missing";
  const Clusterer clusterer(10, 0.0f);
  int matrices = 0;
  int n = 0;
  // Each record is an item count, the upper triangle of scores row by row, then ten lines with one
  // partition each. The loop ends when no further count can be read.
  while (in >> n) {
    Dense_Scores m(n, 30.0f);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        float s;
        in >> s;
        m.set(i, j, s);
      }
    }
    std::string line;
    // Extraction stops before the line break, so the rest of that line is consumed here; otherwise
    // it would be taken for the first partition.
    std::getline(in, line);
    std::vector<Level> expected;
    for (int k = 0; k < 10; ++k) {
      std::getline(in, line);
      // Starts with one open cluster, and each bar opens the next: "0 1 | 2" gives {0, 1} and {2}.
      Level level(1);
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        if (w == "|") {
          level.emplace_back();
        } else {
          level.back().push_back(std::stoi(w));
        }
      }
      expected.push_back(level);
    }
    EXPECT_EQ(levels_of(clusterer.cluster(m)), expected) << "matrix " << matrices;
    ++matrices;
  }
  // A file that ends early just ends the loop, so only this count reveals missing matrices.
  EXPECT_EQ(matrices, 16);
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
  // A missing key would raise an exception, so this read shows that the key is written even when
  // there are no levels.
  Array<Data_Dictionary> stored;
  d.get("log_levels", stored);
  EXPECT_EQ(stored.size(), 0);
}

TEST(LogLevelsTest, ReaderRefusesMissingKeysAndWrongTypes) {
  Array<Data_Dictionary> one(1);
  Data_Dictionary flat;  // "partitions" directly as an array, without the inner dictionary
  // The outer key exists, so the lookup succeeds and the failure comes from finding an array where
  // the reader asks for a dictionary.
  one[0].set("partitions", Array<Data_Dictionary>(0));
  flat.set("log_levels", one);
  EXPECT_EQ(exception_testing::raised([&] { log_levels_from_data_dictionary(flat); }).code(),
            ERR_INVALID_VALUE_TYPE);

  EXPECT_EQ(exception_testing::raised([] { log_levels_from_data_dictionary({}); }).code(),
            ERR_KEY_NOT_FOUND);

  // Starts from a valid dictionary and swaps in a cluster without "subject_ids", so the reader
  // gets through every outer layer before it fails.
  Data_Dictionary cluster_without_items = log_levels_to_data_dictionary(make_levels({{{0}}}));
  Array<Data_Dictionary> levels;
  cluster_without_items.get("log_levels", levels);
  Data_Dictionary inner;
  levels[0].get("partitions", inner);
  Array<Data_Dictionary> clusters(1);
  inner.set("partitions", clusters);
  // The changed parts are set back from the inside out, so that the top dictionary ends up holding
  // the altered cluster.
  levels[0].set("partitions", inner);
  cluster_without_items.set("log_levels", levels);
  EXPECT_EQ(exception_testing::raised([&] {
              log_levels_from_data_dictionary(cluster_without_items);
            }).code(),
            ERR_KEY_NOT_FOUND);
}

}  // namespace clusterer_test
