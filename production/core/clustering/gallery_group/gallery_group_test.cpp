/*
 * Exercises a group of galleries that clusters in two levels: members cluster themselves, then
 * representative faces of the combined clusters are clustered in a level-2 gallery. The fixture
 * replaces real comparisons with a fixed score table and counts scored blocks, so a test can tell
 * a cached answer from a recomputed one. Its scorers go in before clustering, and the galleries
 * pass to the group when added. The tests follow membership, settings, subject marks, ranking, a
 * failing member and the stored form. A separate test uses real comparisons and requires equal
 * bytes with different worker counts.
 */
#include "production/core/clustering/gallery_group/gallery_group.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/data_form_test_support.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"
#include "production/core/recognition/template_comparison_test_support.hpp"

namespace gallery_group_test {

using exception_testing::raised;
using namespace similarity_testing;
using data_form_testing::Decoder;
using data_form_testing::encode;
using Clusters = std::vector<std::vector<int>>;

// Copies into standard vectors so that results compare with a literal. The order of clusters and
// of ids is kept, so expectations check the order too.
Clusters plain(const Array<Array<int>>& clusters) {
  Clusters out;
  for (const Array<int>& c : clusters) out.emplace_back(c.begin(), c.end());
  return out;
}

Clusters plain(const Cluster_List& list) {
  Clusters out;
  for (const Array_List<int>& c : list.clusters) out.emplace_back(c.begin(), c.end());
  return out;
}

// Keeps both the order of the list and the order inside a pair: {1, 3} and {3, 1} would not
// compare equal.
std::vector<std::pair<int, int>> pairs(const Diff_List& list) {
  std::vector<std::pair<int, int>> out;
  for (const Diff_Pair& p : list.get_diff_pairs()) out.emplace_back(p.first, p.second);
  return out;
}

// Gallery A: subject 1 {faces 1, 2}, 2 {3}, 3 {4, 5}; gallery B: subject 1 {11}, 4 {12, 13},
// 5 {14}. Only pairs of one subject score, and faces 4 and 12 (subjects 3 and 4) alike; faces
// 2 and 4 (subjects 1 and 3) too, unless marked.
const score_table_t kScores = {{{1, 2}, 8},  {{4, 5}, 8},   {{12, 13}, 8},
                               {{1, 11}, 6}, {{4, 12}, 10}, {{2, 4}, 12}};

struct GalleryGroupTest : ::testing::Test {
  // Declared before the group, so it is destroyed after it; the galleries are also built on its
  // address.
  Recognizer recognizer = recognizer_of(recognition::kFrontal22B);
  Gallery_Group group{recognizer};
  // Raw pointers because add_gallery takes them over. A test that leaves one of them out of the
  // group has to free it itself.
  Gallery* a = new Gallery(&recognizer);
  Gallery* b = new Gallery(&recognizer);
  int comparisons = 0;  // blocks scored, in any gallery
  bool fail_b = false;

  // Wraps the score table in a counter. The flag is passed by pointer and read at each block, so a
  // test can switch failures on and off after the scorer is installed. The count rises before the
  // throw, so a failed block counts as well. The closure refers to this fixture and must not be
  // called after it is gone.
  Similarity_Matrix::block_scorer_t counted(bool* fail = nullptr) {
    return [this, fail, table = table_scorer(kScores)](
               const Recognizer& r, const Array<const Object*>& rows,
               const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric) {
      ++comparisons;
      if (fail != nullptr && *fail) throw std::runtime_error("comparison failed");
      table(r, rows, columns, block, symmetric);
    };
  }
  void SetUp() override {
    for (auto [f, s] : {std::pair{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}})
      a->add_object(face(f), s, f);
    for (auto [f, s] : {std::pair{11, 1}, {12, 4}, {13, 4}, {14, 5}}) b->add_object(face(f), s, f);
    a->self_similarity_matrix().set_block_scorer_for_testing(counted());
    b->self_similarity_matrix().set_block_scorer_for_testing(counted(&fail_b));
    // The level-2 gallery is built by the group itself, so its scorer goes in through the group
    // and not through a matrix the test can reach beforehand.
    group.set_level_2_block_scorer_for_testing(counted());
  }
  void add_both() {
    // Ids 10 and 20 differ from the positions 0 and 1, so a lookup that mixed up id and position
    // would show.
    group.add_gallery(a, 10);
    group.add_gallery(b, 20);
  }
};

TEST_F(GalleryGroupTest, MembershipSettingsAndMarks) {
  EXPECT_EQ(group.num_galleries(), 0);
  EXPECT_EQ(group.num_representative_faces(), 1);
  EXPECT_EQ(group.straggler_cutoff(), 1);
  EXPECT_EQ(group.level_1_clustering_aggressiveness(), 5);
  // A new group has no result yet: it asks for clustering and reports -1 as the last level-2
  // aggressiveness.
  EXPECT_TRUE(group.need_to_recluster());
  EXPECT_EQ(group.prev_level_2_aggressiveness(), -1);

  // Refusals in order; the gallery stays the caller's.
  Recognizer multi = recognizer_of(recognition::kMultiPose4);
  Recognizer child(recognizer.models, 1, true);
  // These two stay in unique_ptrs across the refused calls. If a refusal took ownership, they
  // would be freed twice.
  std::unique_ptr<Gallery> other_type(new Gallery(&multi));
  std::unique_ptr<Gallery> child_both(new Gallery(&child));
  EXPECT_EQ(raised([&] { group.add_gallery(other_type.get(), 1); }).code(),
            ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
  EXPECT_EQ(raised([&] { group.add_gallery(child_both.get(), 1); }).code(),
            ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT);
  add_both();
  Gallery* c = new Gallery(&recognizer);
  // Same gallery under a free id, then a new gallery under a used id: the two duplicates raise
  // different errors.
  EXPECT_EQ(raised([&] { group.add_gallery(a, 30); }).code(), ERR_GALLERY_ALREADY_IN_GALLERY_GROUP);
  const Exception used = raised([&] { group.add_gallery(c, 20); });
  EXPECT_EQ(used.code(), ERR_REQUIRES_UNIQ_KEY);
  EXPECT_NE(std::string(used.what()).find("Array_Hash<boost::shared_ptr<Gallery>>::append"),
            std::string::npos);
  c->add_object(face(99), 9, 99);  // still the caller's
  group.add_gallery(c, 30);
  EXPECT_EQ(group.num_galleries(), 3);

  // The group held gallery a, so the test does not touch that pointer after this call.
  group.remove_gallery(10);
  const Array<int> ids = group.get_gallery_ids();
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), (std::vector<int>{20, 30}));
  // Lookup returns the very pointers handed in, and removing id 10 did not shift ids 20 and 30.
  EXPECT_EQ(group.get_gallery(20), b);
  EXPECT_EQ(group.get_gallery(30), c);
  const Exception unknown_remove = raised([&] { group.remove_gallery(10); });
  EXPECT_EQ(unknown_remove.code(), ERR_GALLERY_ID_NOT_FOUND);
  EXPECT_NE(std::string(unknown_remove.what()).find("Gallery_Group::remove_gallery"),
            std::string::npos);
  const Exception unknown_get = raised([&] { group.get_gallery(10); });
  EXPECT_NE(std::string(unknown_get.what()).find("Gallery_Group::get_gallery() at"),
            std::string::npos);

  // Settings and marks: a change asks for a recluster, the same value does not.
  group.cluster(5);
  EXPECT_FALSE(group.need_to_recluster());
  group.set_straggler_cutoff(1);
  group.set_num_representative_faces(1);
  group.set_level_1_clustering_aggressiveness(5);
  EXPECT_FALSE(group.need_to_recluster());
  // A real change, from 1 to 2, raises the flag that the three equal assignments above left down.
  group.set_straggler_cutoff(2);
  EXPECT_TRUE(group.need_to_recluster());
  group.cluster(5);
  group.set_subject_diff(4, 4);  // ignored by the list, still asks
  EXPECT_TRUE(group.need_to_recluster());
  EXPECT_TRUE(group.get_subject_diff_pairs().size() == 0);
}

TEST_F(GalleryGroupTest, TwoLevelsAreCachedSeparately) {
  // Faces 2 and 4 score 12, which would join subjects 1 and 3 inside A, so this mark has a visible
  // effect at level 1.
  group.set_subject_diff(1, 3);  // keeps subjects 1 and 3 of A apart at level 1
  add_both();
  const Clusters first = plain(group.cluster(5));
  // Combined: [1] (3 faces), [2] (1: straggler), [3], [4], [5] (straggler); level 2 joins the
  // clusters of 3 and 4.
  EXPECT_EQ(plain(group.combined_clusters()), (Clusters{{1}, {2}, {3}, {4}, {5}}));
  // Faces 4 and 12 score 10 and join subjects 3 and 4 across the galleries. The stragglers 2 and 5
  // have one face each, which the cutoff of 1 keeps out of level 2; they follow the other
  // clusters.
  EXPECT_EQ(first, (Clusters{{3, 4}, {1}, {2}, {5}}));
  // The group's mark acted on A during clustering but is not left behind in A's own list.
  EXPECT_EQ(pairs(a->subject_diffs()), (std::vector<std::pair<int, int>>{}));
  EXPECT_EQ(group.level_2_gallery().num_objects(), 4);  // faces 1, 4 of A, 11, 12 of B
  EXPECT_FALSE(a->multi_gallery_clustering_dirty());

  // From here the counter shows recomputation: the same aggressiveness and then another one must
  // both be answered from scores already held.
  comparisons = 0;
  EXPECT_EQ(plain(group.cluster(5)), first);
  EXPECT_EQ(comparisons, 0);
  Gallery* level_2 = &group.level_2_gallery();
  group.cluster(3);
  EXPECT_EQ(comparisons, 0);
  EXPECT_EQ(&group.level_2_gallery(), level_2);  // level 1 not redone
  EXPECT_EQ(group.prev_level_2_aggressiveness(), 3);

  // A cross-gallery mark reaches the level-2 gallery.
  group.set_subject_diff(3, 4);
  EXPECT_EQ(plain(group.cluster(5)), (Clusters{{1}, {3}, {4}, {2}, {5}}));
  // Level-2 subjects are positions in the combined clusters {1}, {2}, {3}, {4}, {5}. Position 2 is
  // subject 3, marked against position 3 (subject 4) and position 0 (subject 1).
  const Array<int> marked = group.level_2_gallery().get_subject_diffs(2);  // 1 and 4's
  EXPECT_EQ(std::vector<int>(marked.begin(), marked.end()), (std::vector<int>{3, 0}));
  // Without the group's marks A joins 1 and 3 by itself.
  group.clear_all_subject_diffs();
  EXPECT_EQ(plain(group.cluster(5)), (Clusters{{1, 3}, {4}, {2}, {5}}));
  // Cutoff 0: no straggler.
  group.set_straggler_cutoff(0);
  // Subjects 2 and 5 are no longer held back as stragglers, yet they match nothing, so the count
  // stays at four: {1, 3}, {4}, {2} and {5}.
  EXPECT_EQ(plain(group.cluster(5)).size(), 4u);
}

TEST_F(GalleryGroupTest, OneGalleryIsThatGallery) {
  const std::unique_ptr<Gallery> not_added(b);  // never handed to the group: still ours
  group.add_gallery(a, 1);
  EXPECT_EQ(plain(group.cluster(5)), plain(a->cluster(5)));
  // With a single member the answer comes from that gallery, and the group's own cached state
  // stays as it was at construction.
  EXPECT_TRUE(group.need_to_recluster());
  EXPECT_EQ(group.prev_level_2_aggressiveness(), -1);
  Array<int> ids;
  Array<float> scores;
  a->add_object(face(6), 7, 6);  // the ranking brings the matrix up to date first
  group.get_ranked_subject_list(1, 10, -100, ids, scores);
  EXPECT_EQ(ids[0], 1);
  // Subjects 1, 2, 3 and the newly added 7. The limit of 10 exceeds what exists and the floor of
  // -100 lets all of them through.
  EXPECT_EQ(ids.size(), 4);
}

TEST_F(GalleryGroupTest, RankingAcrossTheGroup) {
  group.set_subject_diff(1, 3);
  add_both();
  Array<int> ids;
  Array<float> scores;
  group.cluster(5);
  group.get_ranked_subject_list(3, 5, -100, ids, scores);
  // Ranking clusters level 2 at aggressiveness 7 and replaces the 5 of the call before, so it
  // changes the group's cached state.
  EXPECT_EQ(group.prev_level_2_aggressiveness(), 7);
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), (std::vector<int>{3, 4, 1}));
  // The subject's own cluster leads with 30. Subject 4 follows with 10, the score of faces 4 and
  // 12.
  EXPECT_EQ(scores[0], 30.0f);
  EXPECT_EQ(scores[1], 10.0f);
  EXPECT_EQ(scores[2], -30.0f);                            // the group's mark, moved to level 2
  group.get_ranked_subject_list(4, 1, -100, ids, scores);  // its own cluster fills the list
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), (std::vector<int>{4}));
  // A straggler lists its own cluster.
  group.get_ranked_subject_list(2, 5, 100, ids, scores);
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), std::vector<int>{2});
  EXPECT_EQ(std::vector<float>(scores.begin(), scores.end()), std::vector<float>{30.0f});
  EXPECT_EQ(raised([&] { group.get_ranked_subject_list(77, 5, -100, ids, scores); }).code(),
            ERR_SUBJECT_ID_NOT_FOUND);
}

TEST_F(GalleryGroupTest, AFailingMemberKeepsItsOwnMarksAndTheRecluster) {
  // Subjects 1 and 4 both occur in B, so the group's mark below concerns B too, next to B's own
  // mark (4, 5). That makes a leftover mark detectable.
  b->set_subject_diff(4, 5);
  group.set_subject_diff(1, 4);
  add_both();
  fail_b = true;
  EXPECT_THROW(group.cluster(5), std::runtime_error);
  // The exception passed through the group, yet B has exactly its own mark again and (1, 4) is
  // gone. The flag stays up, so the next call clusters again.
  EXPECT_EQ(pairs(b->subject_diffs()), (std::vector<std::pair<int, int>>{{4, 5}}));
  EXPECT_TRUE(group.need_to_recluster());
  fail_b = false;
  group.cluster(5);
  EXPECT_EQ(pairs(b->subject_diffs()), (std::vector<std::pair<int, int>>{{4, 5}}));
  EXPECT_FALSE(group.need_to_recluster());
}

TEST_F(GalleryGroupTest, DictionaryFormRoundTripsAndAnswersFromTheCache) {
  group.set_subject_diff(1, 3);
  group.set_straggler_cutoff(-4);  // out of range, kept
  add_both();
  group.cluster(5);
  const Data_Dictionary form = group.to_data_dictionary();
  const std::string bytes = encode(form);
  const std::string golden =
      td_tree::source_dir() + "/production/core/clustering/gallery_group/testdata/group.data";
  EXPECT_EQ(bytes, data_form_testing::golden(golden, bytes));
  const auto top = Decoder(bytes).decode();
  // Pins the number of top-level keys, so a key added to or dropped from the form fails here.
  EXPECT_EQ(top.dict.size(), 12u);
  EXPECT_EQ(top["child_adjustment"].i, 0);
  EXPECT_EQ(top["recognizer_name"].text, "frontal_22_b");
  EXPECT_EQ(top["straggler_cutoff"].i, -4);
  EXPECT_EQ(top["level_1_galleries"].dicts.size(), 2u);
  EXPECT_EQ(top["level_1_galleries"].dicts[1].at("id").i, 20);
  EXPECT_EQ(top["need_to_recluster"].i, 0);
  EXPECT_EQ(top["prev_level_2_aggressiveness"].i, 5);
  // Pairs are stored flat: the one pair (1, 3) becomes the two integers 1 and 3.
  EXPECT_EQ(top["subject_diffs"]["diffs"].ints, (std::vector<int>{1, 3}));

  // Reading restores the cached result together with the members, so no recluster is asked for and
  // writing it again gives the same bytes.
  Gallery_Group read(form, recognizer);
  EXPECT_FALSE(read.need_to_recluster());
  EXPECT_EQ(encode(read.to_data_dictionary()), bytes);
  // The stored result answers without a comparison (every scorer refuses).
  const auto refuse = [](const Recognizer&, const Array<const Object*>&,
                         const Array<const Object*>&, Sparse_Matrix&,
                         bool) { throw std::runtime_error("compared"); };
  for (int id : {10, 20})
    read.get_gallery(id)->self_similarity_matrix().set_block_scorer_for_testing(refuse);
  read.set_level_2_block_scorer_for_testing(refuse);
  EXPECT_EQ(plain(read.cluster(5)), plain(group.cluster(5)));
  // Other aggressiveness values need a new level-2 clustering, but it must work from the stored
  // scores, since any comparison would throw.
  for (int k = 1; k <= 10; ++k) EXPECT_EQ(plain(read.cluster(k)), plain(group.cluster(k))) << k;

  // Errors: child flag first, then the name; repeated ids; no child key reads as off.
  Recognizer child(recognizer.models, 1, true);
  Recognizer multi = recognizer_of(recognition::kMultiPose4);
  Recognizer multi_child(multi.models, 1, true);
  // This recognizer differs in both kind and child flag, so the error raised shows which check
  // runs first.
  const Exception child_first = raised([&] { Gallery_Group g(form, multi_child); });
  EXPECT_EQ(child_first.code(), ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT);
  EXPECT_NE(std::string(child_first.what()).find(":467"), std::string::npos);
  const Exception name = raised([&] { Gallery_Group g(form, multi); });
  EXPECT_EQ(name.code(), ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
  EXPECT_NE(std::string(name.what()).find(":472"), std::string::npos);
  Data_Dictionary twice = form;
  Array<Data_Dictionary> galleries;
  form.get("level_1_galleries", galleries);
  Array<Data_Dictionary> same(2);
  // Both entries are the first gallery, so id 10 appears twice.
  same[0] = galleries[0];
  same[1] = galleries[0];
  twice.set("level_1_galleries", same);
  EXPECT_EQ(raised([&] { Gallery_Group g(twice, recognizer); }).code(), ERR_REQUIRES_UNIQ_KEY);

  // A cache that does not fit the galleries reads as needing a recluster.
  Data_Dictionary doctored = form;
  // The cached clusters are emptied while the two galleries remain, so the cache no longer covers
  // their subjects.
  doctored.set("combined_clusters", Cluster_List(Array<Array<int>>(0)).to_data_dictionary());
  EXPECT_TRUE(Gallery_Group(doctored, recognizer).need_to_recluster());
  Data_Dictionary empty = form;
  empty.set("level_1_galleries", Array<Data_Dictionary>(0));
  EXPECT_EQ(Gallery_Group(empty, recognizer).num_galleries(), 0);
}

// Real comparisons: the group's form is the same with no pool and 1, 2, 4 or 8 workers.
TEST(GalleryGroupComparisonTest, BytesDoNotDependOnThePool) {
  // The fixed seed and the single set of faces, made outside the loop, give each worker count
  // identical input.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> thresholds;
  std::vector<Recognition_Model> models;
  models.emplace_back(
      compare_testing::random_model(rng, thresholds, compare_testing::kSymmetricModel));
  std::vector<Object> faces = compare_testing::random_faces({&models[0]}, 40, rng);
  for (Object& f : faces) f.set_templates(f.templates, recognition::kFrontal22B);
  std::string no_pool;
  // Zero must come first: its bytes are the reference for the other counts.
  for (int workers : {0, 1, 2, 4, 8}) {
    Recognizer recognizer = compare_testing::recognizer_with({&models[0]}, workers);
    recognizer.models.kind = recognition::kFrontal22B;
    Gallery_Group group(recognizer, 2, 1, 5);
    for (int g = 0; g < 3; ++g) {
      Gallery* gallery = new Gallery(&recognizer);
      // Each gallery takes 14 faces but starts 13 after the previous one: 0 to 13, 13 to 26, 26 to
      // 39. Faces 13 and 26 are thus in two galleries. Three consecutive faces share a subject, so
      // subject 4 (faces 12 to 14) spans galleries 0 and 1.
      for (int f = g * 13; f < g * 13 + 14 && f < 40; ++f) gallery->add_object(faces[f], f / 3, f);
      group.add_gallery(gallery, g);
    }
    // Subject 0 is only in gallery 0 and subject 4 is in galleries 0 and 1, so the mark matters
    // within a gallery and across galleries.
    group.set_subject_diff(0, 4);
    group.cluster(6);
    const std::string bytes = encode(group.to_data_dictionary());
    if (workers == 0) {
      no_pool = bytes;
    } else {
      EXPECT_EQ(bytes, no_pool) << workers << " workers";
    }
  }
}

}  // namespace gallery_group_test
