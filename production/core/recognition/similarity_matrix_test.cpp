#include "production/core/recognition/similarity_matrix.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"
#include "production/core/recognition/template_comparison.hpp"
#include "production/core/recognition/template_comparison_test_support.hpp"

namespace {

using exception_testing::raised;
using namespace similarity_testing;

float fake_score(const Object* a, const Object* b) {
  return (std::stoi(a->string) + 2.0f * std::stoi(b->string)) / 16.0f;
}

struct block_call_t {
  int rows;
  int columns;
  bool symmetric;
  bool operator==(const block_call_t&) const = default;
};

struct SimilarityMatrixTest : ::testing::Test {
  Recognizer recognizer = recognizer_of(recognition::kFrontal22B);
  Gallery gallery{&recognizer};
  Gallery other{&recognizer};
  std::vector<block_call_t> calls;
  bool fail = false;

  void hook(Similarity_Matrix& matrix) {
    matrix.set_block_scorer_for_testing([this](const Recognizer&, const Array<const Object*>& rows,
                                               const Array<const Object*>& columns,
                                               Sparse_Matrix& block, bool symmetric) {
      calls.push_back({rows.size(), columns.size(), symmetric});
      if (fail) throw std::runtime_error("comparison failed");
      for (int u = 0; u < rows.size(); ++u) {
        for (int w = symmetric ? u : 0; w < columns.size(); ++w) {
          block.set(u, w, fake_score(rows[u], columns[w]));
        }
      }
    });
  }
};

TEST_F(SimilarityMatrixTest, UpdatesCompareOnlyNewFacesAndKeepOldScores) {
  for (int f : {1, 2, 3}) gallery.add_object(face(f), f, f);
  Similarity_Matrix matrix(recognizer, &gallery, &gallery);
  hook(matrix);
  EXPECT_TRUE(matrix.is_self());
  matrix.update_scores();
  EXPECT_EQ(calls, (std::vector<block_call_t>{{3, 3, true}}));

  gallery.add_object(face(4), 4, 4);
  EXPECT_EQ(raised([&] { matrix.get_score(1, 2); }).code(), ERR_MATRIX_NOT_CURRENT);
  calls.clear();
  matrix.update_scores();
  EXPECT_EQ(calls, (std::vector<block_call_t>{{3, 1, false}, {1, 1, true}}));
  EXPECT_EQ(matrix.get_score(1, 3), fake_score(gallery.object(1), gallery.object(3)));
  EXPECT_EQ(matrix.get_score(2, 4), fake_score(gallery.object(2), gallery.object(4)));
  EXPECT_EQ(matrix.get_score(4, 4), 30.0f);

  gallery.remove_object(2);
  EXPECT_FALSE(matrix.is_current());
  calls.clear();
  matrix.update_scores();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(matrix.get_score(1, 3), fake_score(gallery.object(1), gallery.object(3)));
  EXPECT_EQ(matrix.get_score(4, 3), fake_score(gallery.object(3), gallery.object(4)));
  EXPECT_EQ(raised([&] { matrix.get_score(1, 2); }).code(), ERR_OBJECT_ID_NOT_FOUND);
}

std::vector<std::vector<float>> all_cells(const Sparse_Matrix& m) {
  std::vector<std::vector<float>> out;
  for (int r = m.get_y_range().start; r <= m.get_y_range().end; ++r) {
    out.emplace_back();
    for (int c = m.get_x_range().start; c <= m.get_x_range().end; ++c)
      out.back().push_back(m.get(r, c));
  }
  return out;
}

// The second block of the update fails (after the first was scored): the scores grown in
// place are cut back, a copy is dropped; the retry compares the same blocks again.
TEST_F(SimilarityMatrixTest, AFailingComparisonLeavesTheMatrixAsItWas) {
  for (bool remove_one : {false, true}) {
    SCOPED_TRACE(remove_one ? "copied" : "grown in place");
    Gallery g(&recognizer);
    for (int f : {1, 2, 3}) g.add_object(face(f), f, f);
    Similarity_Matrix& matrix = g.self_similarity_matrix();
    int blocks = 0;
    int fail_at = 0;
    matrix.set_block_scorer_for_testing([&](const Recognizer&, const Array<const Object*>& rows,
                                            const Array<const Object*>& columns,
                                            Sparse_Matrix& block, bool symmetric) {
      if (++blocks == fail_at) throw std::runtime_error("comparison failed");
      for (int u = 0; u < rows.size(); ++u) {
        for (int w = symmetric ? u : 0; w < columns.size(); ++w) {
          block.set(u, w, fake_score(rows[u], columns[w]));
        }
      }
    });
    matrix.set_transitive_matching(true);
    matrix.update_scores();
    const auto before = all_cells(matrix.score_matrix());
    const auto trans_before = all_cells(matrix.trans_score_matrix());
    if (remove_one) g.remove_object(3);
    g.add_object(face(4), 4, 4);
    blocks = 0;
    fail_at = 2;
    EXPECT_THROW(matrix.update_scores(), std::runtime_error);
    EXPECT_FALSE(matrix.is_current());
    EXPECT_EQ(all_cells(matrix.score_matrix()), before);
    EXPECT_EQ(all_cells(matrix.trans_score_matrix()), trans_before);
    blocks = 0;
    fail_at = 0;
    matrix.update_scores();
    EXPECT_EQ(blocks, 2);
    matrix.set_transitive_matching(false);  // direct scores, current at once
    EXPECT_EQ(matrix.get_score(1, 2), fake_score(g.object(1), g.object(2)));
    EXPECT_EQ(matrix.get_score(4, 1), fake_score(g.object(1), g.object(4)));
  }
}

TEST_F(SimilarityMatrixTest, QueryTargetMatrixScoresFacesAddedToAnEmptyTarget) {
  for (int f : {1, 2}) gallery.add_object(face(f), f, f);
  Similarity_Matrix matrix(recognizer, &gallery, &other);
  hook(matrix);
  matrix.update_scores();
  EXPECT_TRUE(calls.empty());
  for (int f : {5, 6, 7}) other.add_object(face(f), f, f);
  matrix.update_scores();
  EXPECT_EQ(calls, (std::vector<block_call_t>{{2, 3, false}}));
  for (int q : {1, 2}) {
    for (int t : {5, 6, 7}) {
      EXPECT_EQ(matrix.get_score(q, t), fake_score(gallery.object(q), other.object(t)));
    }
  }
  gallery.add_object(face(3), 3, 3);
  calls.clear();
  matrix.update_scores();
  EXPECT_EQ(calls, (std::vector<block_call_t>{{1, 3, false}}));
  EXPECT_EQ(matrix.get_subject_similarity_matrix_score(1, 5),
            fake_score(gallery.object(1), other.object(5)));
}

TEST_F(SimilarityMatrixTest, SubjectScoresFollowTheRules) {
  gallery.add_object(face(1, false), 10, 1);  // subject 10: no templates
  gallery.add_object(face(2), 20, 2);
  gallery.add_object(face(3), 20, 3);
  gallery.add_object(face(4), 30, 4);
  gallery.set_subject_diff(20, 30);
  Similarity_Matrix matrix(recognizer, &gallery, &gallery);
  hook(matrix);
  matrix.update_scores();
  EXPECT_EQ(matrix.get_score(1, 1), 30.0f);
  EXPECT_EQ(matrix.get_score(1, 2), -31.0f);
  EXPECT_EQ(matrix.get_subject_similarity_matrix_score(10, 10), 30.0f);
  EXPECT_EQ(matrix.get_subject_similarity_matrix_score(10, 20), -31.0f);
  EXPECT_EQ(matrix.get_subject_similarity_matrix_score(20, 30), -30.0f);
  // Subject 20 with itself by rule; 20 against 30 unmarked: the mean of its two face scores.
  gallery.clear_subject_diff(20, 30);
  matrix.update_scores();
  const float expected = (fake_score(gallery.object(2), gallery.object(4)) +
                          fake_score(gallery.object(3), gallery.object(4))) /
                         2.0f;
  EXPECT_EQ(matrix.get_subject_similarity_matrix_score(20, 30), expected);
  EXPECT_EQ(raised([&] { matrix.get_subject_similarity_matrix_score(99, 99); }).code(),
            ERR_SUBJECT_ID_NOT_FOUND);
}

// Faces 1, 2, 3 of subjects A = 1, B = 2, C = 3 (face n of subject n unless said otherwise).
TEST_F(SimilarityMatrixTest, TransitiveScoresBoostPairsLinkedInACluster) {
  for (int f : {1, 2, 3}) gallery.add_object(face(f), f, f);
  Similarity_Matrix& matrix = gallery.self_similarity_matrix();
  matrix.set_block_scorer_for_testing(table_scorer({{{1, 2}, 9}, {{2, 3}, 9}, {{1, 3}, 1}}));
  matrix.update_scores();
  EXPECT_EQ(matrix.get_score(1, 3), 1.0f);
  matrix.set_transitive_matching(true);
  EXPECT_FALSE(matrix.is_current());
  matrix.update_scores();
  // One cluster; mean over ordered pairs of different subjects 38 / 6, twice as the bonus.
  EXPECT_EQ(matrix.get_score(1, 3), 13994 / 1024.0f);
  EXPECT_EQ(matrix.get_score(1, 2), 20.0f);
  EXPECT_EQ(matrix.get_score(2, 2), 30.0f);
  EXPECT_EQ(matrix.score_matrix().get(0, 2), 1.0f);  // direct scores stay
  EXPECT_EQ(matrix.get_subject_similarity_matrix_score(1, 3), 13994 / 1024.0f);

  matrix.set_transitive_matching(false);
  EXPECT_TRUE(matrix.is_current());
  EXPECT_EQ(matrix.get_score(1, 3), 1.0f);
  EXPECT_EQ(matrix.trans_score_matrix().get_y_range().count(), -1);
}

TEST_F(SimilarityMatrixTest, TransitiveBonusSkipsSameSubjectMarkedAndUnscoredPairs) {
  // Subject 1: faces 1, 4; subject 2: face 2; subject 3: face 3 (no templates); subject 5:
  // face 5, marked different from 1; subject 6: face 6, alone.
  gallery.add_object(face(1), 1, 1);
  gallery.add_object(face(2), 2, 2);
  gallery.add_object(face(3, false), 3, 3);
  gallery.add_object(face(4), 1, 4);
  gallery.add_object(face(5), 5, 5);
  gallery.add_object(face(6), 6, 6);
  gallery.set_subject_diff(1, 5);
  Similarity_Matrix& matrix = gallery.self_similarity_matrix();
  matrix.set_block_scorer_for_testing(table_scorer(
      {{{1, 2}, 8}, {{1, 4}, 2}, {{2, 4}, 6}, {{1, 5}, 9}, {{4, 5}, 9}, {{2, 5}, 0.5f}}));
  matrix.set_transitive_matching(true);
  matrix.update_scores();
  // Cluster {1, 2}: pairs of different subjects 8, 6 each way: mean 7, bonus 14.
  EXPECT_EQ(matrix.get_score(1, 2), 20.0f);
  EXPECT_EQ(matrix.get_score(4, 2), 20.0f);
  EXPECT_EQ(matrix.get_score(1, 4), 2.0f);    // one subject
  EXPECT_EQ(matrix.get_score(1, 5), 9.0f);    // marked different: never one cluster
  EXPECT_EQ(matrix.get_score(2, 5), 0.5f);    // outside the cluster
  EXPECT_EQ(matrix.get_score(3, 2), -31.0f);  // no templates
  EXPECT_EQ(matrix.get_score(6, 1), -1.5f);   // no value, no cluster
  EXPECT_EQ(matrix.get_score(6, 6), 30.0f);

  // Every subject alone: the transitive scores are the direct ones. Marks alone leave the
  // matrix current; the added face makes the update rebuild the transitive scores.
  gallery.set_subject_diff(1, 2);
  gallery.set_subject_diff(2, 5);
  EXPECT_TRUE(matrix.is_current());
  gallery.add_object(face(7), 7, 7);
  matrix.update_scores();
  for (int a = 0; a < gallery.num_objects(); ++a) {
    for (int b = 0; b < gallery.num_objects(); ++b) {
      EXPECT_EQ(matrix.trans_score_matrix().get(a, b), matrix.score_matrix().get(a, b));
    }
  }
}

TEST_F(SimilarityMatrixTest, QueryTargetBonusOnlyAcrossTheGalleries) {
  // Query: faces 1 (subject 1), 2 (subject 2); target: faces 3 (subject 1), 4 (subject 4).
  gallery.add_object(face(1), 1, 1);
  gallery.add_object(face(2), 2, 2);
  other.add_object(face(3), 1, 3);
  other.add_object(face(4), 4, 4);
  const score_table_t table = {{{1, 2}, 10}, {{1, 3}, 6}, {{2, 3}, 4}, {{3, 4}, 1}};
  gallery.self_similarity_matrix().set_block_scorer_for_testing(table_scorer(table));
  other.self_similarity_matrix().set_block_scorer_for_testing(table_scorer(table));
  Similarity_Matrix matrix(recognizer, &gallery, &other);
  matrix.set_block_scorer_for_testing(table_scorer(table));
  matrix.set_transitive_matching(true);
  matrix.update_scores();
  // Items: query 1, 2, target 1, 4. Query subjects 1-2 score 10 (the query gallery's own
  // matrix) and merge first; target subject 1 joins at (6 + 4) / 2; target 4 scores -1.5
  // with the query subjects, which poisons its link to target 1, so it stays alone.
  const Sparse_Matrix combined = matrix.get_combined_subject_similarity_matrix(
      gallery.get_subject_ids(), other.get_subject_ids());
  EXPECT_EQ(combined.get(0, 1), 10.0f);
  EXPECT_EQ(combined.get(0, 2), 6.0f);
  EXPECT_EQ(combined.get(2, 3), 1.0f);
  EXPECT_EQ(combined.get(1, 3), -1.5f);
  // Cluster {q1, q2, t1}: ordered pairs not of one subject in one gallery: q1-q2 10, q1-t1 6,
  // q2-t1 4, each both ways: mean 20 / 3, bonus 40 / 3.
  const float bonus = 2.0f * (60.0f / 3.0f / 3.0f);
  EXPECT_EQ(matrix.get_score(1, 3),
            std::min(20.0f, Sparse_Matrix::dequantise(Sparse_Matrix::quantise(6.0f + bonus))));
  EXPECT_EQ(matrix.get_score(2, 3), Sparse_Matrix::dequantise(Sparse_Matrix::quantise(4 + bonus)));
  EXPECT_EQ(matrix.get_score(1, 4), -1.5f);  // target 4 alone

  Array_List<int> q_only;
  q_only.append(0);
  q_only.append(1);
  EXPECT_EQ(matrix.cluster_mean_score(q_only), 10.0f);
  q_only.append(4);  // two query and two target faces
  EXPECT_EQ(raised([&] { matrix.cluster_mean_score(q_only); }).code(), ERR_OBJECT_ID_NOT_FOUND);

  other.add_object(face(5), 5, 5);
  EXPECT_EQ(raised([&] { matrix.get_combined_subject_similarity_matrix({}, {}); }).code(),
            ERR_MATRIX_NOT_CURRENT);
  EXPECT_EQ(raised([&] { matrix.cluster_mean_score(q_only); }).code(), ERR_MATRIX_NOT_CURRENT);
  EXPECT_EQ(raised([&] { other.self_similarity_matrix().cluster_subjects({}); }).code(),
            ERR_MATRIX_NOT_CURRENT);
}

// The subject matrix equals, pair by pair, the subject score the plain rule gives: faces
// without templates, stored -31.0 values, sparse and dense links, marks.
TEST_F(SimilarityMatrixTest, SubjectMatrixEqualsThePairwiseSubjectScores) {
  std::mt19937 rng(52);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Gallery g(&recognizer);
    const int subjects = 1 + static_cast<int>(rng() % 30);
    const int faces = subjects + static_cast<int>(rng() % 60);
    for (int f = 0; f < faces; ++f) {
      const int subject = f < subjects ? f : static_cast<int>(rng() % subjects);
      g.add_object(face(f, rng() % 8 != 0), 100 + subject, f);
    }
    if (round % 3 == 0) g.remove_object(0);
    score_table_t table;
    const int density = static_cast<int>(rng() % 4);  // none, sparse, half, all
    for (int a = 0; a < faces; ++a) {
      for (int b = a + 1; b < faces; ++b) {
        if (static_cast<int>(rng() % 6) >= 2 * density) continue;
        const unsigned roll = rng() % 10;
        table[{a, b}] = roll == 0 ? -31.0f : static_cast<float>(rng() % 20000) / 1000.0f - 3.0f;
      }
    }
    const Array<int> ids = g.get_subject_ids();
    for (int m = 0; m < ids.size() / 4; ++m) {
      g.set_subject_diff(ids[rng() % ids.size()], ids[rng() % ids.size()]);
    }
    Similarity_Matrix& matrix = g.self_similarity_matrix();
    matrix.set_block_scorer_for_testing(table_scorer(table));
    matrix.update_scores();
    const Sparse_Matrix got = matrix.get_subject_similarity_matrix(ids);
    Sparse_Matrix expected = got;  // same ranges and settings
    for (int i = 0; i < ids.size(); ++i) {
      for (int j = i; j < ids.size(); ++j) {
        expected.set(i, j, matrix.get_subject_similarity_matrix_score(ids[i], ids[j]));
      }
    }
    for (int i = 0; i < ids.size(); ++i) {
      for (int j = i; j < ids.size(); ++j) {
        ASSERT_EQ(got.get(i, j), expected.get(i, j)) << i << ", " << j;
        ASSERT_EQ(got.has_value(i, j), expected.has_value(i, j)) << i << ", " << j;
      }
    }
  }
}

TEST_F(SimilarityMatrixTest, ConstructionChecksGalleriesAndTypes) {
  EXPECT_EQ(raised([&] { Similarity_Matrix(recognizer, nullptr, &gallery); }).code(),
            ERR_NULL_GALLERY);
  const Recognizer multi_pose = recognizer_of(recognition::kMultiPose4);
  EXPECT_EQ(raised([&] { Similarity_Matrix(multi_pose, &gallery, &gallery); }).code(),
            ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
  Recognizer custom = recognizer_of(recognition::kCustom);
  Gallery custom_gallery(&custom);
  EXPECT_EQ(raised([&] { Similarity_Matrix(custom, &custom_gallery, &custom_gallery); }).code(),
            ERR_UNIMPLEMENTED);
  EXPECT_EQ(Similarity_Matrix(recognizer, &gallery, &gallery).clusterer().min_cost, 0.0f);
  EXPECT_EQ(raised([] { Similarity_Matrix().update_scores(); }).code(), ERR_NULL_GALLERY);
}

// Real comparisons: a matrix grown through adds and a removal holds, for every pair, what one
// comparison of all present faces gives (to the 16-bit storage's step), with or without a pool;
// every pool gives the no-pool scores and clusters exactly.
// An asymmetric and a symmetric random model, and random faces of the frontal type for them.
struct random_faces_t {
  std::vector<Recognition_Model> models;
  std::vector<Object> faces;

  random_faces_t(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> thresholds;
    models.emplace_back(
        compare_testing::random_model(rng, thresholds, compare_testing::kCascadeModel));
    models.emplace_back(
        compare_testing::random_model(rng, thresholds, compare_testing::kSymmetricModel));
    faces = compare_testing::random_faces({&models[0], &models[1]}, n, rng);
    for (Object& f : faces) f.set_templates(f.templates, recognition::kFrontal22B);
  }
};

TEST(SimilarityMatrixComparisonTest, IncrementalScoresMatchOneFullComparisonOnAnyPool) {
  const random_faces_t made(1, 24);
  const std::vector<Recognition_Model>& models = made.models;
  const std::vector<Object>& faces = made.faces;

  std::vector<float> no_pool_scores;
  std::vector<std::vector<int>> no_pool_clusters;
  for (int workers : {0, 1, 2, 4, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Recognizer recognizer = compare_testing::recognizer_with({&models[0], &models[1]}, workers);
    recognizer.models.kind = recognition::kFrontal22B;
    Gallery gallery(&recognizer);
    Similarity_Matrix& matrix = gallery.self_similarity_matrix();
    const auto add = [&](int from, int to) {
      for (int f = from; f < to; ++f) gallery.add_object(faces[f], f / 3, f);
    };
    add(0, 8);
    matrix.update_scores();
    add(8, 16);
    matrix.update_scores();
    gallery.remove_object(3);
    add(16, 24);
    matrix.update_scores();

    const int n = gallery.num_objects();
    Array<const Object*> present(n);
    for (int p = 0; p < n; ++p) present[p] = gallery.object_at(p);
    Sparse_Matrix full(0, n - 1, 0, n - 1, true, -1.5001f, -1.4999f, -1.5f);
    recognition::compare_templates(recognizer, present, present, full, true, true);
    std::vector<float> scores;
    int scored = 0;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const float expected = a == b ? 30.0f : full.get(a, b);
        scored += a != b && full.has_value(a, b);
        const float got = matrix.get_score(gallery.objects().key(a), gallery.objects().key(b));
        EXPECT_NEAR(got, expected, 1.5f / 1024) << a << ", " << b;
        scores.push_back(got);
      }
    }
    EXPECT_GT(scored, n * (n - 1) / 2);  // real scores, not defaults
    std::vector<std::vector<int>> clusters;
    for (int k = 1; k <= 10; ++k) {
      for (const Array<int>& c : gallery.cluster(k)) clusters.emplace_back(c.begin(), c.end());
      clusters.emplace_back();  // level separator
    }
    if (workers == 0) {
      no_pool_scores = scores;
      no_pool_clusters = clusters;
    } else {
      EXPECT_EQ(scores, no_pool_scores);
      EXPECT_EQ(clusters, no_pool_clusters);
    }
  }
}

// The templates a matrix keeps from one update to the next score as the gallery's faces do: a
// matrix that compares the faces themselves at every update holds the same scores bit for bit,
// through adds one by one, removals in the middle and at the end, for a self matrix and a
// query/target one.
TEST(SimilarityMatrixComparisonTest, KeptTemplatesScoreAsTheFacesDo) {
  const random_faces_t made(5, 40);
  const std::vector<Recognition_Model>& models = made.models;
  const std::vector<Object>& faces = made.faces;
  Recognizer recognizer = compare_testing::recognizer_with({&models[0], &models[1]}, 2);
  recognizer.models.kind = recognition::kFrontal22B;
  const auto compare_faces = [](const Recognizer& r, const Array<const Object*>& rows,
                                const Array<const Object*>& columns, Sparse_Matrix& block,
                                bool symmetric) {
    recognition::compare_templates(r, rows, columns, block, symmetric, true);
  };

  for (bool self : {true, false}) {
    SCOPED_TRACE(self ? "self" : "query/target");
    // [0]: kept templates; [1]: the faces compared at every update.
    Gallery query[2] = {Gallery(&recognizer), Gallery(&recognizer)};
    Gallery target[2] = {Gallery(&recognizer), Gallery(&recognizer)};
    std::vector<std::unique_ptr<Similarity_Matrix>> matrices;
    for (int k : {0, 1}) {
      matrices.push_back(std::make_unique<Similarity_Matrix>(recognizer, &query[k],
                                                             self ? &query[k] : &target[k]));
    }
    matrices[1]->set_block_scorer_for_testing(compare_faces);
    int scored = 0;
    const auto update_and_compare = [&] {
      for (auto& m : matrices) m->update_scores();
      const Gallery& columns = self ? query[0] : target[0];
      for (int a = 0; a < query[0].num_objects(); ++a) {
        for (int b = 0; b < columns.num_objects(); ++b) {
          const int qa = query[0].objects().key(a);
          const int tb = columns.objects().key(b);
          scored += matrices[0]->score_matrix().has_value(a, b);
          ASSERT_EQ(matrices[0]->get_score(qa, tb), matrices[1]->get_score(qa, tb))
              << a << "," << b;
        }
      }
    };
    const auto add = [&](int f) {
      for (int k : {0, 1}) {
        query[k].add_object(faces[f], f, f);
        if (!self) target[k].add_object(faces[39 - f], f, f);
      }
    };
    const auto remove = [&](int f) {
      for (int k : {0, 1}) {
        query[k].remove_object(f);
        if (!self) target[k].remove_object(f);
      }
    };
    for (int f = 0; f < 8; ++f) add(f);
    update_and_compare();
    for (int f = 8; f < 14; ++f) {
      add(f);
      update_and_compare();
    }
    remove(4);  // in the middle: the faces after it are sorted out again
    update_and_compare();
    remove(13);  // the last one, with a new face in its place
    add(14);
    update_and_compare();
    for (int f = 15; f < 20; ++f) add(f);
    update_and_compare();
    EXPECT_GT(scored, 100);
  }
}

// A matrix pointed at another gallery compares that gallery's faces, not the templates it kept
// of the gallery before, also where the new gallery lies where the old one lay and its faces
// carry the same internal ids.
TEST(SimilarityMatrixComparisonTest, OtherGalleriesAreSortedOutAnew) {
  const random_faces_t made(9, 12);
  Recognizer recognizer = compare_testing::recognizer_with({&made.models[0], &made.models[1]}, 0);
  recognizer.models.kind = recognition::kFrontal22B;
  Gallery query(&recognizer);
  for (int f = 0; f < 3; ++f) query.add_object(made.faces[8 + f], f, f);
  std::optional<Gallery> target;
  target.emplace(&recognizer);
  for (int f = 0; f < 4; ++f) target->add_object(made.faces[f], f, f);
  Similarity_Matrix matrix(recognizer, &query, &*target);
  matrix.update_scores();
  target.emplace(&recognizer);  // same place, internal ids from 0 again, other faces
  for (int f = 0; f < 5; ++f) target->add_object(made.faces[4 + f], f, f);
  matrix.set_galleries(&query, &*target);
  query.add_object(made.faces[11], 3, 3);
  // The new target face against the query, the new query face against every target face; the
  // other pairs keep the first gallery's scores.
  matrix.update_scores();

  Similarity_Matrix fresh(recognizer, &query, &*target);
  fresh.update_scores();
  int scored = 0;
  for (int q = 0; q < 4; ++q) {
    for (int t = 0; t < 5; ++t) {
      if (q < 3 && t < 4) continue;
      scored += fresh.score_matrix().has_value(q, t);
      EXPECT_EQ(matrix.get_score(q, t), fresh.get_score(q, t)) << q << "," << t;
    }
  }
  EXPECT_GT(scored, 2);
}

}  // namespace
