/*
 * Checks gallery classification end to end, from a classifier form written to a directory, through
 * the process-wide manager, to the scores stored on the gallery's faces. The fixture points the
 * manager at its own directory before each test, so a test must write its models before it
 * classifies. One test follows child scores into pair scores, one reloads a classifier between
 * runs, and one compares concurrent runs with a lone one.
 */
#include "production/core/classification/gallery_classification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "production/core/classification/classification_test_support.hpp"
#include "production/core/classification/classifier_manager.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"
#include "production/core/recognition/template_comparison_test_support.hpp"

namespace {

using classification_testing::gallery_form;
using classification_testing::Models_Directory;
using similarity_testing::face;
using similarity_testing::score_table_t;
using similarity_testing::table_scorer;

// A process-wide manager reading from a directory of this test, emptied afterwards.
struct GalleryClassificationTest : ::testing::Test {
  Models_Directory models;
  Classifier_Manager* manager = Classifier_Manager::instance(".", "classifiers");
  void SetUp() override { manager->set_models_path(models.path()); }
  // The manager outlives the fixture and two tests use the name classifier_child, so a classifier
  // left cached could answer for the next test's model.
  void TearDown() override { manager->clear(); }

  // A classifier whose every computed value is -offset (the exemplar has no template to
  // compare, so every comparison reads 0.0).
  void write(const std::string& name, float offset) {
    // std::to_string prints six decimals, so the offsets used here (0.5, 2.0, 3.0) reach the form
    // exactly and the tests can compare floats with EXPECT_EQ.
    const std::vector<Object> exemplars = {classification_testing::face(
        "p=1,w=1,s=1,o=" + std::to_string(offset), recognition::kFrontal22B)};
    Data_Dictionary form = gallery_form(exemplars, {1});
    models.write("frontal", name, form);
  }
};

TEST_F(GalleryClassificationTest, ChildScoresLowerTheirPairsDownToTheFloor) {
  write("classifier_child", 2.0f);  // computed: -2.0, not a child
  Recognizer recognizer(
      Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kFrontal22B), 1,
      true);
  Gallery gallery(&recognizer);
  // Face 1 is classified here; 2 may be a child (-1.0); 3 sits on the threshold (-1.5).
  const float preset[] = {0.0f, 0.0f, -1.0f, -1.5f, 0.0f};
  for (int f = 1; f <= 4; ++f) {
    Object one = face(f);
    // Only entries 2 and 3 of preset are read; faces 1 and 4 stay without a score, which leaves
    // them for the classifier.
    if (f == 2 || f == 3) one.attribute_scores["classifier_child"] = preset[f];
    gallery.add_object(one, f, f);
  }
  Similarity_Matrix& matrix = gallery.self_similarity_matrix();
  const score_table_t table = {
      {{1, 2}, 5}, {{1, 3}, 4}, {{2, 3}, 0}, {{2, 4}, 1.25f}, {{3, 4}, -1.25f}};
  matrix.set_block_scorer_for_testing(table_scorer(table));
  matrix.update_scores();
  // Nothing in this test calls classify directly: update_scores has classified face 1 on its way
  // to the pair scores.
  EXPECT_EQ(gallery.object(1)->attribute_scores.at("classifier_child"), -2.0f);
  EXPECT_EQ(gallery.object(2)->attribute_scores.at("classifier_child"), -1.0f);  // stays
  ASSERT_EQ(gallery.classification_matrices().count("classifier_child"), 1u);
  struct pair_t {
    int a, b;
    float score;
  };
  // One child in a pair is enough for the 1.5 deduction. Face 3 at exactly -1.5 does not count as
  // a child, so {1, 3} keeps its 4.
  const pair_t expected[] = {
      {1, 2, 3.5f},    // 5 - 1.5
      {1, 3, 4.0f},    // neither a child
      {2, 3, -1.5f},   // 0 - 1.5 holds no value
      {2, 4, -0.25f},  // 1.25 - 1.5
      {3, 4, -1.25f},  // unchanged
      {1, 4, -1.5f},   // never scored
      {2, 2, 30.0f},
  };
  for (const pair_t& p : expected) {
    EXPECT_EQ(matrix.get_score(p.a, p.b), p.score) << p.a << "," << p.b;
  }
  // New faces are classified and adjusted on the next update; old pairs keep their scores.
  Object fifth = face(5);
  fifth.attribute_scores["classifier_child"] = 0.5f;
  gallery.add_object(fifth, 5, 5);
  // Pair {1, 5} gives 2 - 1.5 = 0.5. The 9 for {1, 2} is bait: rescoring that pair would give 7.5,
  // and lowering it a second time would give 2.0, so 3.5 rules out both.
  matrix.set_block_scorer_for_testing(table_scorer({{{1, 5}, 2}, {{1, 2}, 9}}));
  matrix.update_scores();
  EXPECT_EQ(matrix.get_score(1, 5), 0.5f);
  EXPECT_EQ(matrix.get_score(1, 2), 3.5f);
}

TEST_F(GalleryClassificationTest, AReloadedClassifierGetsANewMatrixAndStoredValuesStay) {
  write("classifier_male", 0.5f);
  Recognizer recognizer = classification_testing::recognizer_of(recognition::kFrontal22B);
  Gallery gallery(&recognizer);
  gallery.add_object(face(1), 1, 1);
  gallery.classify("classifier_male");
  // Holding a copy of the shared pointer keeps the first matrix alive, so a new matrix cannot land
  // at the same address and pass for the old one.
  const auto first = gallery.classification_matrices().at("classifier_male");
  EXPECT_EQ(gallery.object(1)->attribute_scores.at("classifier_male"), -0.5f);

  gallery.classify("classifier_male");
  EXPECT_EQ(gallery.classification_matrices().at("classifier_male"), first);

  manager->clear();
  write("classifier_male", 3.0f);
  gallery.add_object(face(2), 2, 2);
  gallery.classify("classifier_male");
  EXPECT_NE(gallery.classification_matrices().at("classifier_male"), first);
  // Recomputed with the new offset, face 1 would read -3.0; its stored -0.5 wins.
  EXPECT_EQ(gallery.object(1)->attribute_scores.at("classifier_male"), -0.5f);
  EXPECT_EQ(gallery.object(2)->attribute_scores.at("classifier_male"), -3.0f);
}

// Eight threads classify galleries of their own through Gallery::classify at once (real
// comparisons, pools of 0 to 2 workers); every thread's values equal a lone run's.
TEST_F(GalleryClassificationTest, GalleriesClassifyOnEightThreadsAtOnce) {
  std::mt19937 rng(9);
  const classification_testing::random_models_t random_models(rng,
                                                              {compare_testing::kSymmetricModel});
  std::vector<Object> exemplars = compare_testing::random_faces(random_models.pointers, 5, rng);
  for (std::size_t i = 0; i < exemplars.size(); ++i) {
    exemplars[i].set_templates(exemplars[i].templates, recognition::kFrontal22B);
    exemplars[i].string = "p=1,w=" + std::to_string(i + 1) + ",s=0.5,o=0.125";
  }
  models.write("frontal", "classifier_child", gallery_form(exemplars, {1, 2, 3, 4, 5}));
  std::vector<Object> faces = compare_testing::random_faces(random_models.pointers, 30, rng);
  for (Object& f : faces) f.set_templates(f.templates, recognition::kFrontal22B);

  const auto run = [&](int workers) {
    Recognizer r = compare_testing::recognizer_with(random_models.pointers, workers);
    r.models.kind = recognition::kFrontal22B;
    Gallery gallery(&r);
    for (int i = 0; i < 30; ++i) gallery.add_object(faces[i], i, i);
    gallery.classify("classifier_child");
    std::vector<float> values;
    for (int i = 0; i < 30; ++i) {
      const auto& scores = gallery.object(i)->attribute_scores;
      // -99.0 stands for a missing score, so a face left unclassified in one run but not in
      // another also shows as a difference.
      values.push_back(scores.count("classifier_child") ? scores.at("classifier_child") : -99.0f);
    }
    return values;
  };
  const std::vector<float> expected = run(0);
  // Without this floor, runs that classified nothing would agree on thirty -99.0 values and pass.
  EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](float v) { return v != -99.0f; }),
            20);
  const std::vector<std::vector<float>> got =
      classification_testing::run_on_threads(8, [&](int t) { return run(t % 3); });
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], expected) << t;
}

}  // namespace
