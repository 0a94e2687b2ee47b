/*
 * Checks three queries of the similarity matrix: ranking subjects against one subject, matching
 * groups of faces to target subjects, and picking representative faces. Scores come from small
 * tables, so expected results can be worked out by hand or by a slow independent model. Tests fill
 * galleries, let `updated` install the table scorer and compute the scores, then query the matrix.
 * A gallery that gains or loses a face after that makes the matrix stale, and the queries tried in
 * that state must fail. Random rounds use fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"

namespace similarity_matrix_ranking_test {
namespace {

using exception_testing::raised;
using namespace similarity_testing;

std::vector<int> values(const Array<int>& a) { return std::vector<int>(a.begin(), a.end()); }
std::vector<float> values(const Array<float>& a) { return std::vector<float>(a.begin(), a.end()); }

Array<int> ids(std::vector<int> v) {
  Array<int> out(static_cast<int>(v.size()));
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// The inner lists may differ in length, and an empty one stays an empty group, which the error
// case for matching relies on.
Array<Array<int>> groups_of(const std::vector<std::vector<int>>& groups) {
  Array<Array<int>> out(static_cast<int>(groups.size()));
  for (size_t i = 0; i < groups.size(); ++i) out[i] = ids(groups[i]);
  return out;
}

// The recognizer is declared before the galleries because their initialisers take its address;
// members are built in declaration order and destroyed in reverse.
struct RankingTest : ::testing::Test {
  Recognizer recognizer = recognizer_of(recognition::kFrontal22B);
  Gallery query{&recognizer};
  Gallery target{&recognizer};

  // Face f joins subject s; faces are numbered across both galleries.
  void add(Gallery& gallery, int f, int s, bool with_templates = true) {
    // Mind the order: this helper takes face then subject, while `add_object` takes subject then
    // face.
    gallery.add_object(face(f, with_templates), s, f);
  }
  // Passing the same gallery twice gives a self matrix. The scorer has to be installed before the
  // update, which is what calls it. The result still depends on both galleries, so they must
  // outlive it.
  Similarity_Matrix updated(Gallery* q, Gallery* t, const score_table_t& table) {
    Similarity_Matrix matrix(recognizer, q, t);
    matrix.set_block_scorer_for_testing(table_scorer(table));
    matrix.update_scores();
    return matrix;
  }
};

// A set of n scored pairs is rated by the mean of its floor(sqrt(n)) best scores: 9 pairs use 3,
// while 8 and 6 pairs both use 2. A pair stored as -31 or lacking templates does not count towards
// n. Without face 23 the best two of the six are 3+2 and then 3+1 or 2+2, giving 4.5.
TEST_F(RankingTest, TopScoreAveragesTheBestSquareRootOfThePairs) {
  struct case_t {
    const char* name;
    float stored_13_23;      // score of faces 3 and 23
    bool face_23_templates;  // target face 23 has templates
    float expected;
  };
  // Pairs (a, 20 + b) score a + b; the best three are 3+3, 3+2, 2+3.
  const case_t cases[] = {
      {"nine pairs: best 3", 6.0f, true, (6.0f + 5.0f + 5.0f) / 3},
      {"a stored -31: best 2 of 8", -31.0f, true, (5.0f + 5.0f) / 2},
      {"a face without templates: best 2 of 6", 6.0f, false, (5.0f + 4.0f) / 2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    Gallery q{&recognizer};
    Gallery t{&recognizer};
    score_table_t table;
    for (int a = 1; a <= 3; ++a) {
      add(q, a, 1);
      // Only target face 23 can lose its templates; the others have them in every case.
      add(t, 20 + a, 10, a != 3 || c.face_23_templates);
      for (int b = 1; b <= 3; ++b) table[{a, 20 + b}] = static_cast<float>(a + b);
    }
    // This must follow the loop, which has already written 6 for the same pair.
    table[{3, 23}] = c.stored_13_23;
    Similarity_Matrix matrix = updated(&q, &t, table);
    EXPECT_EQ(matrix.get_face_set_top_score(ids({1, 2, 3}), ids({21, 22, 23})), c.expected);
    EXPECT_EQ(matrix.get_face_set_top_score(ids({1}), ids({22})), 3.0f);  // one pair: itself
    // An empty side yields no pairs, so the result is the "no score" value -31 and not a mean over
    // nothing.
    EXPECT_EQ(matrix.get_face_set_top_score(ids({}), ids({22})), -31.0f);
  }
}

TEST_F(RankingTest, RankingInASelfMatrix) {
  // Subjects 1..5 with one face each (face = subject); 4 lacks templates; 1 and 3 marked.
  for (int s = 1; s <= 5; ++s) add(query, s, s, s != 4);
  // The mark outweighs the 9 stored for faces 1 and 3: subject 3 scores -30. That is still a
  // score, so it is ranked last when the minimum is -100, whereas subject 4 is left out
  // altogether.
  query.set_subject_diff(1, 3);
  Similarity_Matrix matrix = updated(&query, &query, {{{1, 2}, 5}, {{1, 3}, 9}, {{1, 5}, 5}});
  struct case_t {
    int max_count;
    float min_score;
    std::vector<int> subjects;
    std::vector<float> scores;
  };
  // Subject 1 ranks itself first with 30, so a minimum of 31 empties the list.
  const case_t cases[] = {
      {10, -100.0f, {1, 2, 5, 3}, {30, 5, 5, -30}},  // 4 has no score; equal 5s in order
      {2, -100.0f, {1, 2}, {30, 5}},
      {10, 0.0f, {1, 2, 5}, {30, 5, 5}},  // cut at the first score below
      {10, 31.0f, {}, {}},
      {0, -100.0f, {}, {}},
  };
  for (const case_t& c : cases) {
    Array<int> subjects;
    Array<float> scores;
    matrix.get_ranked_subject_list(1, c.max_count, c.min_score, subjects, scores);
    EXPECT_EQ(values(subjects), c.subjects) << c.max_count << " " << c.min_score;
    EXPECT_EQ(values(scores), c.scores) << c.max_count << " " << c.min_score;
  }
  // A face added after the update makes the matrix stale, even though the ranking asked for does
  // not involve it.
  query.add_object(face(6), 6, 6);
  // The 7 is a sentinel: it must still be there after the failed call, showing that the output was
  // not touched.
  Array<int> subjects = ids({7});
  Array<float> scores;
  EXPECT_EQ(raised([&] { matrix.get_ranked_subject_list(1, 3, -100, subjects, scores); }).code(),
            ERR_MATRIX_NOT_CURRENT);
  EXPECT_EQ(values(subjects), std::vector<int>{7});
}

// An independent model: every scored pair of two subjects, sorted, the best floor(sqrt(n)).
float model_top_score(const Similarity_Matrix& matrix, const Gallery& q, const Gallery& t, int qs,
                      int ts) {
  std::vector<float> all;
  for (int a : q.get_object_ids_for_subject(qs)) {
    for (int b : t.get_object_ids_for_subject(ts)) {
      const bool same = matrix.is_self() && a == b;
      if (!same && (q.object(a)->templates.count() == 0 || t.object(b)->templates.count() == 0)) {
        continue;
      }
      // The score matrix is addressed by position in the gallery, not by face id, hence the index
      // lookups.
      const float s = matrix.score_matrix().get(q.objects().get_index(a), t.objects().get_index(b));
      // Only -31 means unscored. A pair of faces with templates that the table omits reads as the
      // default -1.5 and does count.
      if (s != -31.0f) all.push_back(s);
    }
  }
  std::sort(all.begin(), all.end(), std::greater<float>());
  const size_t k = static_cast<size_t>(std::sqrt(static_cast<double>(all.size())));
  // With no scored pair k is 0, and the division below would be by zero.
  if (k == 0) return -31.0f;
  float sum = 0.0f;
  for (size_t i = 0; i < k; ++i) sum += all[i];
  return sum / static_cast<float>(k);
}

TEST_F(RankingTest, RankingEqualsAStableSortOnRandomTables) {
  std::mt19937 random(52);
  for (int round = 0; round < 40; ++round) {
    Gallery q{&recognizer};
    Gallery t{&recognizer};
    score_table_t table;
    std::uniform_int_distribution<int> subject(1, 6);
    std::uniform_int_distribution<int> score(-8, 8);  // few values: many ties
    // Even faces go to subject 1 and odd ones to subject 2, so query subject 1 owns faces 2, 4 and
    // 6.
    for (int f = 1; f <= 6; ++f) add(q, f, 1 + f % 2, random() % 7 != 0);
    for (int f = 101; f <= 130; ++f) add(t, f, subject(random), random() % 7 != 0);
    for (int a = 1; a <= 6; ++a) {
      for (int b = 101; b <= 130; ++b) {
        // Quarter steps from -2 to 2 are exact in a float, and so are their sums, which lets the
        // scores be compared for equality later. About a fifth of the pairs get no entry, and some
        // of the rest are stored as -31.
        if (random() % 5 != 0) table[{a, b}] = random() % 11 == 0 ? -31.0f : score(random) / 4.0f;
      }
    }
    const bool self = round % 2 == 1;  // then: a subject of t among t's own
    // These pairs within the target gallery matter only in self rounds. Each unordered pair is
    // entered once, smaller face first.
    for (int a = 101; a <= 130; ++a) {
      for (int b = a + 1; b <= 130; ++b) {
        if (random() % 4 == 0) table[{a, b}] = score(random) / 4.0f;
      }
    }
    Similarity_Matrix matrix = self ? updated(&t, &t, table) : updated(&q, &t, table);
    Gallery& query_gallery = self ? t : q;
    const Array<int> subjects_of_t = t.get_subject_ids();
    // Subjects are drawn at random, so a given number may be absent; taking the middle of those
    // present always finds one.
    const int query = self ? subjects_of_t[subjects_of_t.size() / 2] : 1;
    const Array<int> targets = t.get_subject_ids();
    struct ranked_t {
      int subject;
      float score;
    };
    std::vector<ranked_t> expected;
    for (int s : targets) {
      // A subject against itself is 30 by rule, whatever its faces score.
      const float v =
          self && s == query ? 30.0f : model_top_score(matrix, query_gallery, t, query, s);
      if (v != -31.0f) expected.push_back({s, v});
    }
    // Stability is the point here: subjects with equal scores must keep the order of
    // `get_subject_ids`, in which the list was built.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ranked_t& a, const ranked_t& b) { return a.score > b.score; });
    // The count repeats every 5 rounds, the minimum every 3 and the self setting every 2, so 40
    // rounds meet all 30 combinations.
    const int m = 1 + round % 5;
    const float min_score = round % 3 == 0 ? 0.0f : -100.0f;
    std::vector<int> want_ids;
    std::vector<float> want_scores;
    for (const ranked_t& r : expected) {
      // Scores are descending, so the first one below the minimum ends the list; one equal to the
      // minimum is kept.
      if (static_cast<int>(want_ids.size()) == m || r.score < min_score) break;
      want_ids.push_back(r.subject);
      want_scores.push_back(r.score);
    }
    Array<int> got_ids;
    Array<float> got_scores;
    matrix.get_ranked_subject_list(query, m, min_score, got_ids, got_scores);
    EXPECT_EQ(values(got_ids), want_ids) << round;
    EXPECT_EQ(values(got_scores), want_scores) << round;
  }
}

TEST_F(RankingTest, BestMatchingCases) {
  // Query subjects 1, 2, 3 (faces 1, 2, 3); target subjects 10, 20 (faces 10, 20).
  for (int s : {1, 2, 3}) add(query, s, s);
  for (int s : {10, 20}) add(target, s, s);
  Similarity_Matrix matrix = updated(
      &query, &target,
      {{{1, 10}, 5}, {{1, 20}, 4}, {{2, 10}, 6}, {{2, 20}, 1}, {{3, 10}, -31}, {{3, 20}, -31}});
  struct case_t {
    std::vector<std::vector<int>> groups;
    bool one_to_one;
    std::vector<int> subjects;
    std::vector<float> scores;
  };
  // Results follow the order of the groups. One to one, group {1} gives up its best subject: 1-10
  // with 2-20 totals 5 + 1 = 6, while 1-20 with 2-10 totals 4 + 6 = 10. A group left without a
  // subject reports -1 and -30. Group {1, 2} has two pairs per subject, so only the better one
  // counts: 6 for subject 10 against 4 for subject 20.
  const case_t cases[] = {
      {{{1}, {2}}, false, {10, 10}, {5, 6}},  // two groups share a subject
      {{{1}, {2}}, true, {20, 10}, {4, 6}},   // best total 10
      {{{1}, {2}, {3}}, true, {20, 10, -1}, {4, 6, -30}},
      {{{3}}, false, {-1}, {-30}},   // nothing scored
      {{{1, 2}}, false, {10}, {6}},  // the group's faces together
      {{}, true, {}, {}},
  };
  for (const case_t& c : cases) {
    Array<int> subjects;
    Array<float> scores;
    matrix.get_best_matching_subjects(groups_of(c.groups), c.one_to_one, subjects, scores);
    EXPECT_EQ(values(subjects), c.subjects);
    EXPECT_EQ(values(scores), c.scores);
  }
  Array<int> subjects;
  Array<float> scores;
  // The overload taking a flat list gives one result per id, in the order of the list.
  matrix.get_best_matching_subjects(ids({2, 1}), false, subjects, scores);
  EXPECT_EQ(values(subjects), (std::vector<int>{10, 10}));

  // An empty group is an error, unlike an empty list of groups, which simply gives empty results.
  const Exception empty_group = raised([&] {
    matrix.get_best_matching_subjects(groups_of({{1}, {}}), true, subjects, scores);
  });
  EXPECT_EQ(empty_group.code(), ERR_INVALID_CLUSTER_LIST);
  EXPECT_NE(std::string(empty_group.what()).find(":771"), std::string::npos);
  Similarity_Matrix self = updated(&query, &query, {});
  EXPECT_EQ(
      raised([&] { self.get_best_matching_subjects(ids({1}), true, subjects, scores); }).code(),
      ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX);

  Gallery empty{&recognizer};
  Similarity_Matrix to_empty = updated(&query, &empty, {});
  // With no target subjects each group is still answered, and the results of the earlier call are
  // replaced.
  to_empty.get_best_matching_subjects(ids({1, 2}), true, subjects, scores);
  EXPECT_EQ(values(subjects), (std::vector<int>{-1, -1}));
  EXPECT_EQ(values(scores), (std::vector<float>{-30, -30}));
  // Removing a face makes the matrix stale just as adding one does, so this has to come after the
  // other uses of `matrix`.
  target.remove_object(20);
  EXPECT_EQ(
      raised([&] { matrix.get_best_matching_subjects(ids({1}), true, subjects, scores); }).code(),
      ERR_MATRIX_NOT_CURRENT);
}

// The best total over every way of pairing min(g, t) groups with different subjects.
float brute_force_total(const std::vector<std::vector<float>>& m, size_t g, size_t t) {
  // Sized to the larger side so that one permutation covers both shapes. With 3 groups and 2
  // subjects, the value 2 stands for "no subject" and adds nothing; with more subjects than
  // groups, the surplus entries are ignored.
  std::vector<int> columns(std::max(g, t));
  // `next_permutation` visits every order only when it starts from the sorted one.
  std::iota(columns.begin(), columns.end(), 0);
  float best = -1e30f;
  do {
    float total = 0.0f;
    for (size_t i = 0; i < g; ++i) {
      if (static_cast<size_t>(columns[i]) < t) total += m[i][columns[i]];
    }
    best = std::max(best, total);
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

TEST_F(RankingTest, OneToOneTotalsEqualBruteForce) {
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    // Sizes stop at 7, which limits the brute force to 7! = 5040 permutations a round.
    const int g = 1 + static_cast<int>(random() % 7);
    const int t = 1 + static_cast<int>(random() % 7);
    Gallery q{&recognizer};
    Gallery tg{&recognizer};
    score_table_t table;
    for (int i = 1; i <= g; ++i) add(q, i, i);
    for (int j = 1; j <= t; ++j) add(tg, 100 + j, 100 + j);
    for (int i = 1; i <= g; ++i) {
      // Scores run from 0 to 20. None is negative, so matching as many groups as possible never
      // lowers the total.
      for (int j = 1; j <= t; ++j) table[{i, 100 + j}] = static_cast<int>(random() % 81) / 4.0f;
    }
    Similarity_Matrix matrix = updated(&q, &tg, table);
    Array<int> subjects;
    Array<float> scores;
    matrix.get_best_matching_subjects(q.get_subject_ids(), true, subjects, scores);
    std::vector<std::vector<float>> m(g, std::vector<float>(t));
    for (int i = 0; i < g; ++i) {
      // Row i is face i + 1 and column j is face 101 + j, as the galleries were filled above.
      for (int j = 0; j < t; ++j) m[i][j] = table[{i + 1, 101 + j}];
    }
    float total = 0.0f;
    std::vector<int> used;
    for (int i = 0; i < g; ++i) {
      // An unmatched group, which occurs when g exceeds t, carries -30; adding that would spoil
      // the total.
      if (subjects[i] == -1) continue;
      used.push_back(subjects[i]);
      total += scores[i];
    }
    std::sort(used.begin(), used.end());
    // After sorting, a subject used twice would sit next to itself.
    EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end()) << round;
    EXPECT_EQ(static_cast<int>(used.size()), std::min(g, t)) << round;
    // Only totals are compared, since different assignments can reach the same best one.
    EXPECT_NEAR(total, brute_force_total(m, g, t), 1e-3) << round;
  }
}

struct RepresentativesTest : RankingTest {
  // Face f of subject s whose detection confidence is its quality order.
  void add_rated(int f, int s, float confidence, bool with_templates = true) {
    Object one = face(f, with_templates);
    one.detection.confidence = confidence;
    // The same scale factor for every face leaves confidence as the only difference in quality.
    one.detection.scale_factor = 1.0f;
    query.add_object(one, s, f);
  }
};

TEST_F(RepresentativesTest, CentralThenMostDifferent) {
  struct case_t {
    float ab;
    std::vector<int> expected;
  };
  // A-B and A-C high, B-C low: A first, then the one scoring lower with A (B on a tie).
  for (const case_t& c : {case_t{10, {1, 3}}, case_t{8, {1, 2}}}) {
    Gallery g{&recognizer};
    // All three faces share subject 7, because representatives are chosen within a subject.
    for (int f : {1, 2, 3}) g.add_object(face(f), 7, f);
    Similarity_Matrix matrix = updated(&g, &g, {{{1, 2}, c.ab}, {{1, 3}, 8}, {{2, 3}, -5}});
    EXPECT_EQ(values(matrix.get_representative_objects(2)), c.expected);
    // Asking for all three gives 1, 2, 3 even in the case where face 3 is picked before face 2.
    EXPECT_EQ(values(matrix.get_representative_objects(3)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(values(matrix.get_representative_objects(0)), std::vector<int>{});
  }
}

TEST_F(RepresentativesTest, QualityFillsWhereScoresCannot) {
  // Subject 1: no templates at all. Subject 2: only face 21 has templates (no counted pair).
  add_rated(11, 1, 0.2f, false);
  add_rated(12, 1, 0.9f, false);
  add_rated(13, 1, 0.5f, false);
  // Face 21 has the lowest confidence of its subject but comes first, because it alone has
  // templates; face 22 then follows on quality.
  add_rated(21, 2, 0.1f, true);
  add_rated(22, 2, 0.9f, false);
  add_rated(23, 2, 0.8f, false);
  // Subject 3: face 32 is of a track whose record rates it best.
  add_rated(31, 3, 0.5f, false);
  Object tracked = face(32, false);
  tracked.detection.confidence = 0.1f;
  tracked.detection.scale_factor = 1.0f;
  // By its own detection, at 0.1, this face would rank last in subject 3. The 0.9 in its track
  // record puts it ahead of face 33 at 0.6.
  tracked.tracked_object.scale_factor = 1.0f;
  tracked.tracked_object.track_id = 4;
  tracked.tracked_object.confidence = 0.9f;
  query.add_object(tracked, 3, 32);
  add_rated(33, 3, 0.6f, false);
  Similarity_Matrix matrix = updated(&query, &query, {});
  EXPECT_EQ(values(matrix.get_representative_objects(2)),
            (std::vector<int>{12, 13, 21, 22, 32, 33}));
  // Groups hold subject ids and are answered in the order given. The empty group adds nothing, and
  // {2, 1} is pooled into one choice, where face 21 with templates beats face 12 despite 0.1
  // against 0.9.
  EXPECT_EQ(values(matrix.get_representative_objects(groups_of({{3}, {}, {2, 1}}), 1)),
            (std::vector<int>{32, 21}));
}

TEST_F(RepresentativesTest, Errors) {
  add_rated(1, 1, 0.5f);
  add(target, 2, 2);
  Similarity_Matrix across = updated(&query, &target, {});
  const Exception not_self = raised([&] { across.get_representative_objects(1); });
  EXPECT_EQ(not_self.code(), ERR_REQUIRES_SELF_SIMILARITY_MATRIX);
  EXPECT_NE(std::string(not_self.what()).find(":951"), std::string::npos);
  Similarity_Matrix self = updated(&query, &query, {});
  // Added after `self` was updated, so that matrix is now stale and the next call must fail.
  add_rated(3, 1, 0.5f);
  const Exception stale = raised([&] { self.get_representative_objects(groups_of({{1}}), 1); });
  EXPECT_EQ(stale.code(), ERR_MATRIX_NOT_CURRENT);
  EXPECT_NE(std::string(stale.what()).find(":987"), std::string::npos);
}

}  // namespace
}  // namespace similarity_matrix_ranking_test
