#include "production/core/classification/gallery_classification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "production/core/classification/classification_test_support.hpp"
#include "production/core/classification/classifier_manager.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"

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
  void TearDown() override { manager->clear(); }

  // A classifier whose every computed value is -offset (the exemplar has no template to
  // compare, so every comparison reads 0.0).
  void write(const std::string& name, float offset) {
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
    if (f == 2 || f == 3) one.attribute_scores["classifier_child"] = preset[f];
    gallery.add_object(one, f, f);
  }
  Similarity_Matrix& matrix = gallery.self_similarity_matrix();
  const score_table_t table = {
      {{1, 2}, 5}, {{1, 3}, 4}, {{2, 3}, 0}, {{2, 4}, 1.25f}, {{3, 4}, -1.25f}};
  matrix.set_block_scorer_for_testing(table_scorer(table));
  matrix.update_scores();
  EXPECT_EQ(gallery.object(1)->attribute_scores.at("classifier_child"), -2.0f);
  EXPECT_EQ(gallery.object(2)->attribute_scores.at("classifier_child"), -1.0f);  // stays
  ASSERT_EQ(gallery.classification_matrices().count("classifier_child"), 1u);
  struct pair_t {
    int a, b;
    float score;
  };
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
  const auto first = gallery.classification_matrices().at("classifier_male");
  EXPECT_EQ(gallery.object(1)->attribute_scores.at("classifier_male"), -0.5f);

  gallery.classify("classifier_male");
  EXPECT_EQ(gallery.classification_matrices().at("classifier_male"), first);

  manager->clear();
  write("classifier_male", 3.0f);
  gallery.add_object(face(2), 2, 2);
  gallery.classify("classifier_male");
  EXPECT_NE(gallery.classification_matrices().at("classifier_male"), first);
  EXPECT_EQ(gallery.object(1)->attribute_scores.at("classifier_male"), -0.5f);
  EXPECT_EQ(gallery.object(2)->attribute_scores.at("classifier_male"), -3.0f);
}

}  // namespace
