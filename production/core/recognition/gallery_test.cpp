/*
 * Checks how a gallery keeps its faces, subjects, strings and marks in step through adding,
 * moving, merging, renaming and removing. Most tests use a gallery without a recognizer, which is
 * enough for everything but scoring. Tables of calls check that failures change nothing and which
 * calls mark the clustering stale. The level tests add a recognizer and a scorer that counts its
 * calls, to show when scores and levels are reused and when they are computed again.
 */
#include "production/core/recognition/gallery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

using exception_testing::raised;
using Ids = std::vector<int>;

Ids ids(const Array<int>& array) { return Ids(array.begin(), array.end()); }

// The text tells faces apart once the gallery has copied them. There are no templates here;
// scorable below adds one for the level tests.
Object face_with(const std::string& text) {
  Object face;
  face.string = text;
  return face;
}

// Faces 10, 11 of subject 1; 20 of subject 2; 30, 31 of subject 3.
void fill(Gallery& gallery) {
  // Subjects are interleaved, so the face order 10, 20, 30, 11, 31 differs from the order subject
  // by subject. The faces get internal ids 0 to 4.
  for (auto [face, subject] : {std::pair{10, 1}, {20, 2}, {30, 3}, {11, 1}, {31, 3}}) {
    gallery.add_object(face_with(std::to_string(face)), subject, face);
  }
}

struct GalleryTest : ::testing::Test {
  Gallery gallery{nullptr};
  void SetUp() override { fill(gallery); }
  Ids subjects() const { return ids(gallery.get_subject_ids()); }
  Ids faces_of(int subject) const { return ids(gallery.get_object_ids_for_subject(subject)); }
};

TEST_F(GalleryTest, FacesAreCopiesStampedWithNeverReusedInternalIds) {
  const Object mine = face_with("mine");
  gallery.add_object(mine, 4, 40);
  // The internal id is stamped on the gallery's copy, so the caller's face keeps its unset -1.
  EXPECT_EQ(mine.id, -1);
  EXPECT_EQ(gallery.object(40)->string, "mine");
  EXPECT_EQ(ids(gallery.get_internal_ids()), (Ids{0, 1, 2, 3, 4, 5}));

  EXPECT_EQ(raised([&] { gallery.add_object(mine, 5, 40); }).code(), ERR_REQUIRES_UNIQ_ID);
  // The refused call used up no internal id: six faces were added, and the next id is still 6.
  EXPECT_EQ(gallery.next_internal_id(), 6);
  EXPECT_FALSE(gallery.subject_exists(5));

  // Face 20 had internal id 1. Added again under the same face id, it goes to the end of the order
  // and gets 6.
  gallery.remove_object(20);
  gallery.add_object(mine, 2, 20);
  EXPECT_EQ(ids(gallery.object_ids()), (Ids{10, 30, 11, 31, 40, 20}));
  EXPECT_EQ(ids(gallery.get_internal_ids()), (Ids{0, 2, 3, 4, 5, 6}));
  // Face 30 moved from position 2 to 1 when face 20 went, so a position must not be kept across a
  // removal.
  EXPECT_EQ(gallery.object_at(1)->string, "30");
}

TEST_F(GalleryTest, SubjectsKeepTheOrderTheyCameIntoBeing) {
  EXPECT_EQ(subjects(), (Ids{1, 2, 3}));
  EXPECT_EQ(faces_of(1), (Ids{10, 11}));
  // Renaming keeps the middle place; removing and adding again would put subject 9 last.
  gallery.change_subject_id(2, 9);
  EXPECT_EQ(subjects(), (Ids{1, 9, 3}));
  // Face 10 joins behind 30 and 31. Subject 1 lives on because it still has face 11.
  gallery.change_subject_id_for_object(10, 3);
  EXPECT_EQ(faces_of(3), (Ids{30, 31, 10}));
  gallery.change_subject_id_for_object(11, 7);  // last face of 1: 1 goes, 7 comes last
  EXPECT_EQ(subjects(), (Ids{9, 3, 7}));
  // The first argument survives with its place and its own face first: 11, then 30, 31, 10 from
  // subject 3.
  gallery.merge_subjects(7, 3);
  EXPECT_EQ(subjects(), (Ids{9, 7}));
  EXPECT_EQ(faces_of(7), (Ids{11, 30, 31, 10}));
  EXPECT_EQ(gallery.get_subject_id(30), 7);
  gallery.remove_subject(7);
  EXPECT_EQ(ids(gallery.object_ids()), Ids{20});
  EXPECT_EQ(raised([&] { gallery.object(30); }).code(), ERR_OBJECT_ID_NOT_FOUND);
}

TEST_F(GalleryTest, SubjectStringsLiveWithTheSubject) {
  EXPECT_EQ(gallery.get_subject_string(1), "");
  gallery.set_subject_string(1, "one");
  gallery.set_subject_string(3, "three");
  // Face 11 remains, so subject 1 and its string stay.
  gallery.remove_object(10);
  EXPECT_EQ(gallery.get_subject_string(1), "one");
  gallery.change_subject_id_for_object(30, 1);
  EXPECT_EQ(gallery.get_subject_string(3), "three");
  gallery.change_subject_id(1, 5);
  EXPECT_EQ(gallery.get_subject_string(5), "one");
  // Both subjects have a string here; "one" of the surviving subject is kept and "three" is
  // dropped.
  gallery.merge_subjects(5, 3);
  EXPECT_EQ(gallery.get_subject_string(5), "one");
  // Subject 2 has no string and does not inherit the one of the subject merged into it.
  gallery.merge_subjects(2, 5);
  EXPECT_EQ(gallery.get_subject_string(2), "");
  EXPECT_EQ(raised([&] { gallery.get_subject_string(5); }).code(), ERR_SUBJECT_ID_NOT_FOUND);
}

TEST_F(GalleryTest, MarksFollowTheirSubjects) {
  gallery.set_subject_diff(1, 2);
  gallery.set_subject_diff(3, 2);
  gallery.set_subject_diff(1, 3);
  gallery.change_subject_id_for_object(20, 2);                // same subject: marks kept
  EXPECT_EQ(ids(gallery.get_subject_diffs(2)), (Ids{3, 1}));  // larger partners first
  // The new id takes over in the marks of the partners too: subject 2 now lists 8 where it had 3.
  gallery.change_subject_id(3, 8);
  EXPECT_EQ(ids(gallery.get_subject_diffs(2)), (Ids{8, 1}));
  gallery.merge_subjects(1, 8);  // the 1-8 mark would be 1-1: dropped
  EXPECT_EQ(ids(gallery.get_subject_diffs(1)), Ids{2});
  // Subject 2 was marked against both 1 and 8. After the merge both marks name the same pair, and
  // it is listed once.
  EXPECT_EQ(ids(gallery.get_subject_diffs(2)), Ids{1});
  // Unlike change_subject_id, moving the last face to a new subject does not carry the marks
  // along: subject 6 starts without any.
  gallery.change_subject_id_for_object(20, 6);  // last face of 2: its marks go with it
  EXPECT_EQ(ids(gallery.get_subject_diffs(1)), Ids{});
  gallery.set_subject_diff(1, 6);
  gallery.remove_object(20);
  EXPECT_EQ(ids(gallery.get_subject_diffs(1)), Ids{});
  EXPECT_EQ(gallery.subject_diffs().get_diff_pairs().size(), 0);
}

TEST_F(GalleryTest, FailuresRaiseTheirCodesAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Gallery&)> call;
    int code;
  };
  // Merging the missing subject 9 with itself has to fail, so existence is checked before the
  // shortcut for equal ids.
  const std::vector<Case> cases = {
      {"object", [](Gallery& g) { g.object(99); }, ERR_OBJECT_ID_NOT_FOUND},
      {"remove_object", [](Gallery& g) { g.remove_object(99); }, ERR_OBJECT_ID_NOT_FOUND},
      {"get_subject_id", [](Gallery& g) { g.get_subject_id(99); }, ERR_OBJECT_ID_NOT_FOUND},
      {"move face", [](Gallery& g) { g.change_subject_id_for_object(99, 1); },
       ERR_OBJECT_ID_NOT_FOUND},
      {"check", [](Gallery& g) { g.check_subject_exists(9); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"remove_subject", [](Gallery& g) { g.remove_subject(9); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"merge into missing", [](Gallery& g) { g.merge_subjects(9, 9); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"merge missing", [](Gallery& g) { g.merge_subjects(1, 9); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"rename missing", [](Gallery& g) { g.change_subject_id(9, 8); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"rename to taken", [](Gallery& g) { g.change_subject_id(1, 2); }, ERR_REQUIRES_UNIQ_ID},
      {"mark missing", [](Gallery& g) { g.set_subject_diff(1, 9); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"clear missing", [](Gallery& g) { g.clear_subject_diff(9, 1); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"diffs of missing", [](Gallery& g) { g.get_subject_diffs(9); }, ERR_SUBJECT_ID_NOT_FOUND},
      {"string of missing", [](Gallery& g) { g.set_subject_string(9, "x"); },
       ERR_SUBJECT_ID_NOT_FOUND},
      {"aggressiveness 11", [](Gallery& g) { g.cluster(11); }, ERR_UNIMPLEMENTED},
      {"aggressiveness -1", [](Gallery& g) { g.cluster(-1); }, ERR_UNIMPLEMENTED},
  };
  // The flag is set after filling, so it is cleared here; otherwise a failing call that marks the
  // clustering stale would go unseen.
  gallery.reset_multi_gallery_clustering_dirty();
  // The cases share one gallery, and its order and contents are checked after each call, so a
  // failing call that left something behind is reported under its own name.
  for (const Case& c : cases) {
    EXPECT_EQ(raised([&] { c.call(gallery); }).code(), c.code) << c.name;
    EXPECT_EQ(subjects(), (Ids{1, 2, 3})) << c.name;
    EXPECT_EQ(ids(gallery.object_ids()), (Ids{10, 20, 30, 11, 31})) << c.name;
    EXPECT_FALSE(gallery.multi_gallery_clustering_dirty()) << c.name;
  }
}

TEST_F(GalleryTest, MergeRefusesAMarkNamingAMissingSubjectBeforeMovingAnything) {
  gallery.set_subject_diff(2, 3);
  // set_subject_diff refuses a missing subject, so the mark naming 9 has to be put in directly.
  gallery.subject_diffs_for_testing().set_diff(2, 9);
  gallery.reset_multi_gallery_clustering_dirty();
  EXPECT_EQ(raised([&] { gallery.merge_subjects(1, 2); }).code(), ERR_SUBJECT_ID_NOT_FOUND);
  EXPECT_EQ(subjects(), (Ids{1, 2, 3}));
  EXPECT_EQ(faces_of(1), (Ids{10, 11}));
  EXPECT_EQ(faces_of(2), (Ids{20}));
  EXPECT_EQ(ids(gallery.get_subject_diffs(2)), (Ids{3, 9}));
  // The valid mark between 2 and 3 was not passed on to subject 1 before the one naming 9 failed.
  EXPECT_EQ(gallery.get_subject_diffs(1).size(), 0);
  EXPECT_FALSE(gallery.multi_gallery_clustering_dirty());
}

TEST_F(GalleryTest, ChangesMarkTheClusteringStaleAndOthersDoNot) {
  struct Case {
    const char* name;
    std::function<void(Gallery&)> call;
    bool stale;
  };
  // Staleness follows the call and not always its effect. Moving a face to its own subject,
  // marking a subject against itself and clearing a mark that was never set count as changes,
  // while merging or renaming a subject to itself does not.
  const std::vector<Case> cases = {
      {"add", [](Gallery& g) { g.add_object(Object(), 4, 40); }, true},
      {"remove face", [](Gallery& g) { g.remove_object(11); }, true},
      {"remove subject", [](Gallery& g) { g.remove_subject(2); }, true},
      {"merge", [](Gallery& g) { g.merge_subjects(1, 3); }, true},
      {"merge with itself", [](Gallery& g) { g.merge_subjects(1, 1); }, false},
      {"rename", [](Gallery& g) { g.change_subject_id(1, 5); }, true},
      {"rename to itself", [](Gallery& g) { g.change_subject_id(1, 1); }, false},
      {"move face", [](Gallery& g) { g.change_subject_id_for_object(10, 2); }, true},
      {"move face to its subject", [](Gallery& g) { g.change_subject_id_for_object(10, 1); }, true},
      {"mark", [](Gallery& g) { g.set_subject_diff(1, 2); }, true},
      {"mark with itself", [](Gallery& g) { g.set_subject_diff(1, 1); }, true},
      {"clear mark", [](Gallery& g) { g.clear_subject_diff(1, 2); }, true},
      {"clear all marks", [](Gallery& g) { g.clear_all_subject_diffs(); }, true},
      {"subject string", [](Gallery& g) { g.set_subject_string(1, "x"); }, false},
      {"gallery string", [](Gallery& g) { g.set_string("x"); }, false},
      {"cluster at 0", [](Gallery& g) { g.cluster(0); }, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own gallery, so a flag set by one cannot hide a miss in the next.
    Gallery fresh(nullptr);
    fill(fresh);
    fresh.reset_multi_gallery_clustering_dirty();
    c.call(fresh);
    EXPECT_EQ(fresh.multi_gallery_clustering_dirty(), c.stale) << c.name;
    // Holds for cluster(0) too: it answers from the subjects alone and does not fill the cached
    // levels.
    EXPECT_FALSE(fresh.clusters_current()) << c.name;
  }
  gallery.set_subject_diff(1, 1);
  EXPECT_EQ(gallery.get_subject_diffs(1).size(), 0);  // the self mark stores nothing
}

TEST(GalleryClusterTest, AggressivenessZeroLeavesEverySubjectAlone) {
  Gallery gallery(nullptr);
  // An empty gallery gives no clusters and raises nothing.
  EXPECT_EQ(gallery.cluster(0).size(), 0);
  EXPECT_EQ(gallery.get_subject_ids().size(), 0);
  gallery.add_object(Object(), 7, 1);
  gallery.add_object(Object(), 3, 2);
  gallery.add_object(Object(), 7, 3);
  const Array<Array<int>> clusters = gallery.cluster(0);
  // Clusters follow the order in which subjects came into being, so 7 comes before 3, and the
  // second face of 7 adds no cluster.
  ASSERT_EQ(clusters.size(), 2);
  EXPECT_EQ(ids(clusters[0]), Ids{7});
  EXPECT_EQ(ids(clusters[1]), Ids{3});
}

// Subjects 1 (faces 10, 11), 2 (20), 3 (30), 4 (40): 1 and 2 alike, 3 less so, 4 unrelated.
struct GalleryLevelsTest : ::testing::Test {
  // The model group is empty because the scorer installed in SetUp supplies the scores. Declared
  // before the gallery, which points to it, so it is destroyed after it.
  Recognizer recognizer{
      Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kFrontal22B), 1,
      false};
  Gallery gallery{&recognizer};
  // Counts calls of the scorer, that is blocks of faces and not single pairs.
  int comparisons = 0;

  // The template and its type let the face take part in scoring; a face without templates has
  // template type -1 in the subject layout.
  static Object scorable(int number) {
    Object f = face_with(std::to_string(number));
    f.templates.append(Recognition_Template());
    f.template_type = recognition::kFrontal22B;
    return f;
  }

  void SetUp() override {
    for (auto [face, subject] : {std::pair{10, 1}, {20, 2}, {30, 3}, {11, 1}, {40, 4}}) {
      gallery.add_object(scorable(face), subject, face);
    }
    // The scorer captures the fixture, which is sound because the gallery holding it is a member
    // of that fixture.
    gallery.self_similarity_matrix().set_block_scorer_for_testing(
        [this](const Recognizer&, const Array<const Object*>& rows,
               const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric) {
          ++comparisons;
          for (int u = 0; u < rows.size(); ++u) {
            // In a symmetric block only the cells above the diagonal are set, so no face is scored
            // against itself.
            for (int w = symmetric ? u + 1 : 0; w < columns.size(); ++w) {
              // The tens digit of the face number is its subject: faces 10 and 11 give 1, and 41
              // gives 4.
              const int a = std::stoi(rows[u]->string) / 10;
              const int b = std::stoi(columns[w]->string) / 10;
              // The smaller subject comes first, so faces 20 and 11 give 12 in either order. That
              // pair scores 10, 13 and 23 score 4, and everything else scores 0, two faces of one
              // subject included.
              const int pair = std::min(a, b) * 10 + std::max(a, b);
              block.set(u, w, pair == 12 ? 10.0f : pair == 13 || pair == 23 ? 4.0f : 0.0f);
            }
          }
        });
  }

  std::vector<Ids> clusters(int aggressiveness) {
    std::vector<Ids> out;
    for (const Array<int>& c : gallery.cluster(aggressiveness)) out.push_back(ids(c));
    return out;
  }
};

TEST_F(GalleryLevelsTest, LevelsAreComputedOnceAndAnsweredBySubjectId) {
  EXPECT_EQ(clusters(0), (std::vector<Ids>{{1}, {2}, {3}, {4}}));
  // Aggressiveness 0 needs no scores, so the scorer has not run yet.
  EXPECT_EQ(comparisons, 0);
  EXPECT_FALSE(gallery.clusters_current());
  // Two merges: level 1 holds the first, levels 2 to 10 both.
  EXPECT_EQ(clusters(1), (std::vector<Ids>{{1, 2}, {3}, {4}}));
  EXPECT_TRUE(gallery.clusters_current());
  // All five faces are new, and one call scores them together.
  EXPECT_EQ(comparisons, 1);
  for (int k = 2; k <= 10; ++k) EXPECT_EQ(clusters(k), (std::vector<Ids>{{1, 2, 3}, {4}}));
  EXPECT_EQ(comparisons, 1);

  // A mark makes the next call recluster without comparing anything.
  gallery.set_subject_diff(3, 2);
  EXPECT_FALSE(gallery.clusters_current());
  // The mark keeps 3 away from 2, and so from the cluster holding 2, even at the coarsest level
  // and although 3 scores 4 against both 1 and 2.
  EXPECT_EQ(clusters(10), (std::vector<Ids>{{1, 2}, {3}, {4}}));
  EXPECT_EQ(comparisons, 1);

  // Subject ids and their order come from the gallery at clustering time.
  gallery.change_subject_id(1, 9);
  gallery.add_object(scorable(41), 4, 41);
  // Subject 9 stands in the place of 1, face 41 joins subject 4 without adding a cluster, and the
  // mark between 3 and 2 still holds.
  EXPECT_EQ(clusters(10), (std::vector<Ids>{{9, 2}, {3}, {4}}));
  EXPECT_EQ(comparisons, 3);  // the new face against the old ones, and itself
}

TEST(GalleryClusterTest, LevelsNeedARecognizer) {
  Gallery gallery(nullptr);
  gallery.add_object(Object(), 7, 1);
  // Levels 1 to 10 need the self matrix, which cannot be made without a recognizer. The failed
  // call leaves the levels not current.
  EXPECT_EQ(raised([&] { gallery.cluster(1); }).code(), ERR_UNIMPLEMENTED);
  EXPECT_FALSE(gallery.clusters_current());
}

}  // namespace
