/*
 * Checks the score correction and the clustering against results worked out independently.
 * Correction values and the components of random graphs come from Python scripts fed through
 * python(); small cluster cases use score tables whose outcome can be traced by hand. A table
 * supplies scores by face index through reader(), and clusters_of copies the resulting runs so
 * that they compare by value, order included. The last test goes through the face library and
 * compares a gallery's own matrix with a comparison against an identical gallery.
 */
#include "zvr/extra.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "cmake/test_tree.hpp"
#include "icache/test_support.hpp"
#include "zvr/zvr_test_support.hpp"

namespace zvr_extra_test {

using icache::testing::run_command;
using icache::testing::scratch_dir;
using icache::testing::write_file;

const std::string kTestData = td_tree::source_dir() + "/InternalLibs/zvr/testdata/";

// Runs one of the test data's python scripts (the system's python, which has mpmath and scipy)
// on `input`.
std::string python(const std::string& script, const std::string& input) {
  scratch_dir dir;
  write_file(dir.file("in.txt"), input);
  int status = 0;
  const std::string out =
      run_command("/usr/bin/python3 " + kTestData + script + " < " + dir.file("in.txt"), &status);
  // A failing script is recorded but does not stop the caller, which goes on with whatever output
  // there is. Callers therefore have to notice short output themselves.
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(ZvrCorrectScore, EqualsAReplayOfItsSingleSteps) {
  std::ostringstream input;
  const unsigned sizes[] = {1, 2, 5, 20, 100};
  const float raws[] = {-1.4f, 0, 1, 3, 6, 10, 25};
  for (unsigned n : sizes)
    for (float raw : raws) input << n << " " << raw << "\n";
  std::istringstream replay(python("score_replay.py", input.str()));
  int compared = 0;
  unsigned n;
  float raw;
  double expected;
  // The loop ends quietly at the first line it cannot parse, so the count below, 5 sizes times 7
  // raw scores, is what catches missing output.
  while (replay >> n >> raw >> expected) {
    EXPECT_NEAR(zvr::correct_score(n, raw), expected, 1e-5) << n << " " << raw;
    ++compared;
  }
  EXPECT_EQ(compared, 35);

  // A raw score equal to the mean for n = 1 standardises to 0, which leaves just the final shift
  // of -2.5.
  EXPECT_EQ(zvr::correct_score(1, -2.95968f), -2.5f);
  // n = 1 has no tail step; a standardised score of 10 or more is not capped.
  EXPECT_FLOAT_EQ(zvr::correct_score(1, 25), (25 + 2.95968f) / 1.50834f - 2.5f);
  // For n = 2 the mean is about -3.08 and the spread about 1.41, so 25 standardises to about 19.96
  // and yields about 17.46. A score capped at 10 could give no more than 7.5.
  EXPECT_GT(zvr::correct_score(2, 25), 7.5f + 5);
}

// A score table over n faces: pairs not named score `rest`.
struct table {
  // Keyed by face indices, not ids, with the smaller index first, since rows_of asks only for i <
  // j.
  std::map<std::pair<std::uint32_t, std::uint32_t>, float> scores;
  // Far below the threshold of 3 used in these tests, so unnamed pairs do not link.
  float rest = -100;
  int reads = 0;
  zvr::row_scores reader() {
    // The reader holds a pointer to this table, so the table must stay alive and in place while
    // the reader is in use.
    return zvr::rows_of([this](std::uint32_t i, std::uint32_t j) {
      ++reads;
      const auto it = scores.find({i, j});
      return it == scores.end() ? rest : it->second;
    });
  }
};

std::vector<int> ids_from(int n, int base = 100) {
  std::vector<int> ids(n);
  // With the default base of 100 ids differ from indices, so confusing the two shows up in the
  // results.
  for (int i = 0; i < n; ++i) ids[i] = base + i;
  return ids;
}

std::vector<std::vector<int>> clusters_of(const zvr::trimmed_cluster_list_record& r) {
  std::vector<std::vector<int>> out;
  for (int c = 0; c < r.num_clusters; ++c)
    out.emplace_back(r.clusters()[c].ids, r.clusters()[c].ids + r.clusters()[c].length);
  return out;
}

// A chain 0 - 1 - ... - (n - 1): link i joins i and i + 1 with score 50 unless given.
table chain(int n, std::map<int, float> links = {}) {
  table t;
  for (int i = 0; i + 1 < n; ++i) {
    const auto it = links.find(i);
    t.scores[{i, i + 1}] = it == links.end() ? 50.0f : it->second;
  }
  return t;
}

TEST(ZvrClusters, SmallGalleries) {
  {
    SCOPED_TRACE("no face");
    table t;
    // The empty gallery still passes a reader, but there is no row to ask for.
    const auto r = zvr::cluster_and_trim({}, t.reader(), 3);
    EXPECT_EQ(r->num_clusters, 0);
    EXPECT_TRUE(r->ids().empty());
  }
  {
    SCOPED_TRACE("one face: no score read");
    table t;
    const std::vector<int> ids{42};
    const auto r = zvr::cluster_and_trim(ids, t.reader(), 3);
    EXPECT_EQ(t.reads, 0);
    EXPECT_EQ(clusters_of(*r), (std::vector<std::vector<int>>{{42}}));
  }
  {
    SCOPED_TRACE("only (0, 2) at the threshold");
    table t;
    t.scores[{0, 2}] = 3.0f;
    t.scores[{0, 1}] = 2.99f;
    const std::vector<int> ids = ids_from(3);
    const auto r = zvr::cluster_and_trim(ids, t.reader(), 3);
    // Three faces make three pairs, and each is read once.
    EXPECT_EQ(t.reads, 3);
    // A score equal to the threshold links, 2.99 does not. Clusters come in the order of their
    // lowest face index, so the one holding face 0 is first.
    EXPECT_EQ(clusters_of(*r), (std::vector<std::vector<int>>{{100, 102}, {101}}));
    EXPECT_EQ(r->trimmed()[0].length, 2);
    // The trimmed list points into the same run as the full one; it is not a copy.
    EXPECT_EQ(r->trimmed()[0].ids, r->clusters()[0].ids);
  }
  {
    SCOPED_TRACE("equal scores link in pair order");
    // (0, 1) then (0, 2) link; (1, 2) finds one tree. Tree order from 0 takes the newest link
    // first: 0, 2, 1. Had (1, 2) linked before (0, 2), it would read 0, 1, 2.
    table t;
    t.rest = 5;
    const std::vector<int> ids = ids_from(3);
    const auto r = zvr::cluster_and_trim(ids, t.reader(), 3);
    EXPECT_EQ(clusters_of(*r), (std::vector<std::vector<int>>{{100, 102, 101}}));
  }
}

TEST(ZvrClusters, TwentyRepresentatives) {
  {
    SCOPED_TRACE("20 faces: tree order, untrimmed");
    // 20 is the largest size that is not split, so the faces come out in plain walk order from
    // face 0, which on a chain is the input order.
    table t = chain(20);
    const std::vector<int> ids = ids_from(20);
    const auto r = zvr::cluster_and_trim(ids, t.reader(), 3);
    ASSERT_EQ(r->num_clusters, 1);
    EXPECT_EQ(r->ids(), ids);
    EXPECT_EQ(r->trimmed()[0].length, 20);
  }
  {
    SCOPED_TRACE("21 faces: 20 representatives and one other");
    // Link 19 joins faces 19 and 20. Its 10 is the weakest score but still above the threshold, so
    // there is one cluster and the first cut falls there.
    table t = chain(21, {{19, 10}});
    const std::vector<int> ids = ids_from(21);
    const auto r = zvr::cluster_and_trim(ids, t.reader(), 3);
    ASSERT_EQ(r->num_clusters, 1);
    EXPECT_EQ(r->clusters()[0].length, 21);
    EXPECT_EQ(r->trimmed()[0].length, 20);
    // Sorted, because only the set of ids matters here: none lost and none written twice.
    std::vector<int> all = r->ids();
    std::sort(all.begin(), all.end());
    for (float a : all) std::cerr << a << " ";
    EXPECT_EQ(all, ids);
    // The weakest link leaves face 120 alone: it gets one of the 20 (20/21 rounds to 1).
    const std::vector<int> reps(r->ids().begin(), r->ids().begin() + 20);
    EXPECT_NE(std::find(reps.begin(), reps.end(), 120), reps.end());
  }
  {
    SCOPED_TRACE("a 31-chain cut 13 | 18, then 5 | 13");
    // 13/31 of 20 is 8.387: 8 representatives, 0.387 carried. The 18 get 12; their next cut
    // gives the 5 3.333 + 0.387, so 4 (3 without the carry), and the 13 the other 8.
    table t = chain(31, {{12, 10}, {17, 11}});
    // Base 0 makes each id equal its place in the chain, so the ranges below read as chain
    // positions.
    const std::vector<int> ids = ids_from(31, 0);
    const auto r = zvr::cluster_and_trim(ids, t.reader(), 3);
    ASSERT_EQ(r->num_clusters, 1);
    const std::vector<int> reps(r->ids().begin(), r->ids().begin() + 20);
    const auto in = [&](int lo, int hi) {
      return std::count_if(reps.begin(), reps.end(), [&](int id) { return id >= lo && id <= hi; });
    };
    EXPECT_EQ(in(0, 12), 8);
    EXPECT_EQ(in(13, 17), 4);
    EXPECT_EQ(in(18, 30), 8);
    // 31 distinct ids in a run of 31 show that the representatives and the other faces do not
    // overlap.
    EXPECT_EQ(std::set<int>(r->ids().begin(), r->ids().end()).size(), 31u);
  }
  {
    SCOPED_TRACE("a chain of 10,000 faces");
    constexpr int kFaces = 10000;
    const std::vector<int> ids = ids_from(kFaces);
    // Fills rows directly, since a table would need a map lookup for each of the 49,995,000 pairs.
    // row[0] is the pair (i, i + 1), so the tree is a single path, the deepest shape for a walk.
    const auto r = zvr::cluster_and_trim(
        ids,
        [](std::uint32_t, std::span<float> row) {
          std::fill(row.begin(), row.end(), -100.0f);
          row[0] = 50;
        },
        3);
    ASSERT_EQ(r->num_clusters, 1);
    EXPECT_EQ(r->clusters()[0].length, kFaces);
    EXPECT_EQ(r->trimmed()[0].length, 20);
    EXPECT_EQ(std::set<int>(r->ids().begin(), r->ids().end()).size(), std::size_t{kFaces});
  }
}

// Random tables: the clusters are the connected components of the pairs at the threshold.
TEST(ZvrClusters, ClustersAreTheConnectedComponents) {
  std::mt19937 random(60);
  struct graph {
    std::vector<int> ids;
    std::vector<std::vector<float>> scores;
  };
  // The graphs are written into one input, so the script is started once and its labels are read
  // back in the same order.
  std::vector<graph> graphs(200);
  std::ostringstream input;
  for (graph& g : graphs) {
    const int n = std::uniform_int_distribution<int>(1, 60)(random);
    const double dense = std::uniform_real_distribution<double>(0.0, 0.15)(random);
    g.ids = ids_from(n);
    g.scores.assign(n, std::vector<float>(n, 0));
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const bool linked = std::bernoulli_distribution(dense)(random);
        // Few distinct values, so that ties occur.
        const int level = std::uniform_int_distribution<int>(0, 4)(random);
        // Linked pairs score 3 to 7 and the others 2.5 down to -1.5, so the threshold of 3.0
        // separates them exactly. Only i < j is filled in, which is all that rows_of reads.
        g.scores[i][j] = linked ? 3.0f + level : 2.5f - level;
        if (linked) edges.emplace_back(i, j);
      }
    input << n << " " << edges.size() << "\n";
    for (const auto& [i, j] : edges) input << i << " " << j << "\n";
  }
  std::istringstream labels(python("components.py", input.str()));
  for (graph& g : graphs) {
    const int n = static_cast<int>(g.ids.size());
    std::vector<int> label(n);
    // Running out of labels ends the test here instead of comparing against zeros.
    for (int& l : label) ASSERT_TRUE(labels >> l);
    const auto r = zvr::cluster_and_trim(
        g.ids, zvr::rows_of([&](std::uint32_t i, std::uint32_t j) { return g.scores[i][j]; }),
        3.0f);
    std::set<int> seen_labels;
    int position = 0;
    for (int c = 0; c < r->num_clusters; ++c) {
      const zvr_id_list_type& cluster = r->clusters()[c];
      // Each run must start where the previous one ended.
      ASSERT_EQ(cluster.ids, r->ids().data() + position);
      position += cluster.length;
      EXPECT_EQ(r->trimmed()[c].length, std::min(cluster.length, 20));
      // Ids start at 100, so subtracting 100 gives the face's index in label.
      const int first = label[cluster.ids[0] - 100];
      // A label seen before would mean that one component was split over two clusters. The checks
      // below add that a cluster holds a single label and every face carrying it.
      EXPECT_TRUE(seen_labels.insert(first).second);
      for (int k = 0; k < cluster.length; ++k) EXPECT_EQ(label[cluster.ids[k] - 100], first);
      EXPECT_EQ(std::count(label.begin(), label.end(), first), cluster.length);
    }
    EXPECT_EQ(position, n);
  }
}

// Through the library: the gallery's own matrix gives the scores of a comparison of its faces.
TEST(ZvrClusters, GalleryClustersUseTheGallerysOwnScores) {
  zvr::testing::use_test_models();
  const zvr::context_ptr context = zvr::create_context(zvr::testing::comparison_settings());
  const bool with_template[] = {true, false, true, true, false};
  zvr::gallery_ptr gallery = zvr::create_gallery(context);
  zvr::gallery_ptr copy = zvr::create_gallery(context);
  // Both galleries receive the same faces under the same ids, 10 to 14, so comparing them gives a
  // score for each pair within one gallery.
  for (int i = 0; i < 5; ++i) {
    std::vector<unsigned char> bytes = zvr::testing::cartoon_face(context, 70, with_template[i]);
    ASSERT_FALSE(bytes.empty());
    const zvr::face_ptr face = zvr::unflatten_face(context, zvr::testing::as_flat(bytes));
    zvr::add_face(context, gallery, face.get(), 1, 10 + i);
    zvr::add_face(context, copy, face.get(), 1, 10 + i);
  }
  const zvr::matrix_ptr matrix = zvr::compare_galleries(context, gallery, copy);
  // Must match the ids given to add_face above, because the scores are looked up by id.
  const std::vector<int> ids = ids_from(5, 10);
  const auto expected = zvr::cluster_and_trim(
      ids, zvr::rows_of([&](std::uint32_t i, std::uint32_t j) {
        return zvr::get_face_similarity_score(context, matrix, ids[i], ids[j]);
      }),
      3);
  const auto got = zvr::cluster_and_trim_gallery(context, gallery, 3);
  EXPECT_EQ(clusters_of(*got), clusters_of(*expected));
  // The faces made without a template, 11 and 14, stay alone. The literal also pins the order
  // within the cluster, which the comparison above could not do if both sides changed alike.
  EXPECT_EQ(clusters_of(*got), (std::vector<std::vector<int>>{{10, 13, 12}, {11}, {14}}));
}

}  // namespace zvr_extra_test
