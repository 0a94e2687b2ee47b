/*
 * Checks how a list of scored grid positions is refined to a finer resolution, thresholded,
 * rescaled and turned into detections in image pixels. Small worked lists fix the order, scores
 * and failures of refinement, then random lists are compared element by element with a slow
 * reference scan. The last part writes a model to a temporary directory and converts candidates
 * against it, with scores taken from that model's own threshold.
 */
#include "production/core/detection/candidate_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

#include "production/core/detection/candidate_list_test_support.hpp"
#include "production/core/detection/models/detection_model.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;

Candidate_List make_list(std::vector<Candidate> items, int resolution) {
  Array_List<Candidate> l;
  for (const Candidate& c : items) l.append(c);
  return Candidate_List(l, resolution);
}

std::vector<Candidate> contents(const Candidate_List& l) {
  return std::vector<Candidate>(l.candidates().begin(), l.candidates().end());
}

// Exact score comparison works because a child takes a parent's score without arithmetic; a NaN
// score would never match.
bool same(const Candidate& a, const Candidate& b) {
  return a.x == b.x && a.y == b.y && a.score == b.score && a.resolution == b.resolution;
}

TEST(CandidateListTest, UpsampleExamples) {
  Candidate_List empty = make_list({}, 2);
  empty.upsample_resolution(2);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.resolution(), 1);

  // A parent at (x, y) becomes the 3 x 3 block around (2x, 2y), row by row: (5, 7) gives x 9 to 11
  // and y 13 to 15.
  Candidate_List one = make_list({{5, 7, 1.5f, 2}}, 2);
  one.upsample_resolution(2);
  ASSERT_EQ(one.count(), 9);
  EXPECT_EQ(one.resolution(), 1);
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(same(one[i], Candidate{9 + i % 3, 13 + i / 3, 1.5f, 1})) << i;
  }

  // The two blocks cover x -1 to 1 and x 1 to 3, so column x = 1 is shared and 9 + 9 - 3 = 15
  // remain. Shared children keep places 2, 5 and 8 but take the better score 2; the first new
  // child lands at 9.
  Candidate_List pair = make_list({{0, 0, 1.0f, 1}, {1, 0, 2.0f, 1}}, 1);
  pair.upsample_resolution(3);
  ASSERT_EQ(pair.count(), 15);
  EXPECT_TRUE(same(pair[2], Candidate{1, -1, 2.0f, 0}));  // shared, in the first parent's order
  EXPECT_TRUE(same(pair[5], Candidate{1, 0, 2.0f, 0}));
  EXPECT_TRUE(same(pair[8], Candidate{1, 1, 2.0f, 0}));
  EXPECT_TRUE(same(pair[9], Candidate{2, -1, 2.0f, 0}));

  Candidate_List same_level = make_list({{1, 1, 1.0f, 1}}, 1);
  same_level.upsample_resolution(2);
  EXPECT_EQ(same_level.count(), 1);
}

TEST(CandidateListTest, UpsampleErrors) {
  for (int code : {0, 4, -1}) {
    Candidate_List l = make_list({{1, 1, 1.0f, 2}}, 2);
    expect_unimplemented_at([&] { l.upsample_resolution(code); },
                            "Candidate_List::upsample_resolution", 72);
    EXPECT_EQ(l.resolution(), 2);
  }
  Candidate_List fine = make_list({{1, 1, 1.0f, 1}}, 1);
  expect_unimplemented_at([&] { fine.upsample_resolution(1); },
                          "Candidate_List::upsample_resolution", 76);
  EXPECT_EQ(fine.resolution(), 1);
  // Unlike the failures above, this one raises with the resolution already moved from 2 to 1,
  // while the single candidate has not become nine.
  Candidate_List coarse = make_list({{1, 1, 1.0f, 2}}, 2);
  expect_unimplemented_at([&] { coarse.upsample_resolution(3); },
                          "Candidate_List::upsample_resolution", 127);
  EXPECT_EQ(coarse.resolution(), 1);
  EXPECT_EQ(coarse.count(), 1);
}

TEST(CandidateListTest, DeduplicationEqualsTheQuadraticScan) {
  std::mt19937 random(44);
  // The sizes run from sparse to crowded: with spread 40, the 180000 children of 20000 parents
  // fall on at most 163 x 163 = 26569 positions, so most meet one already kept.
  struct Size {
    int count, spread;
  } sizes[] = {{1, 4}, {7, 3}, {500, 1000}, {2000, 60}, {20000, 40}};
  for (const Size& size : sizes) {
    std::uniform_int_distribution<int> position(-size.spread, size.spread);
    std::uniform_int_distribution<int> score(0, 6);  // many equal scores
    std::vector<Candidate> parents;
    for (int i = 0; i < size.count; ++i) {
      parents.push_back({position(random), position(random), 0.5f * score(random), 2});
    }
    Candidate_List l = make_list(parents, 2);
    l.upsample_resolution(2);
    const std::vector<Candidate> expected = candidate_testing::literal_upsample(parents);
    const std::vector<Candidate> got = contents(l);
    ASSERT_EQ(got.size(), expected.size()) << size.count;
    // Comparing by index checks the order of the kept children too; the size check before it keeps
    // expected[i] in range.
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(same(got[i], expected[i])) << size.count << " at " << i;
    }
  }
}

TEST(CandidateListTest, PruneAndScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Candidate_List l =
      make_list({{0, 0, 1.0f, 1}, {1, 0, 2.0f, 1}, {2, 0, nan, 1}, {3, 0, 3.0f, 1}}, 1);
  Candidate_List kept = l.pruned(2.0f);
  ASSERT_EQ(kept.count(), 2);  // equal to the threshold is kept; NaN never
  EXPECT_EQ(kept[0].x, 1);
  EXPECT_EQ(kept[1].x, 3);
  EXPECT_EQ(kept.resolution(), 1);
  EXPECT_EQ(l.pruned(nan).count(), 0);
  kept.scale_scores(0.5f);
  EXPECT_EQ(kept[1].score, 1.5f);
  EXPECT_EQ(l[3].score, 3.0f);  // the pruned list has a buffer of its own
}

class CandidateDetections : public testing::Test {
 protected:
  // The process id keeps test programs running at the same time apart, and clearing first drops
  // files left by a run that never reached TearDown. The files must exist before a test builds a
  // Detection_Model from root_.
  void SetUp() override {
    root_ =
        std::filesystem::path(testing::TempDir()) / ("candidates_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    descriptor_ = Detection_Model_Meta_Data::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3");
    model_testing::write_model(root_, *descriptor_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  const Detection_Model_Meta_Data* descriptor_ = nullptr;
};

// At resolution 1 a grid step is 2 pixels, and the centre lies (size - 1) / 2 from the window's
// first pixel: x = 2 * 3 + 11.5 = 17.5, y = 2 * 2 + 15.5 = 19.5.
TEST_F(CandidateDetections, WindowCentresInImagePixels) {
  const Detection_Model model(descriptor_, root_.string(), "detection");
  ASSERT_EQ(model.window_width, 24);
  ASSERT_EQ(model.window_height, 32);
  const float threshold = model.threshold_offset;

  EXPECT_EQ(make_list({}, 2).to_detected_objects(model, 0, 4).count(), 0);

  Candidate_List l = make_list({{3, 2, threshold, 1}, {3, 2, threshold - 1.0f, 1}}, 1);
  Array_List<Detected_Object> at_1 = l.to_detected_objects(model, 0, 4);
  ASSERT_EQ(at_1.count(), 2);
  EXPECT_EQ(at_1[0].x, 17.5f);
  EXPECT_EQ(at_1[0].y, 19.5f);
  EXPECT_EQ(at_1[0].scale_factor, 1.0f);
  EXPECT_EQ(at_1[0].confidence, 0.0f);
  EXPECT_LT(at_1[1].confidence, 0.0f);
  EXPECT_EQ(at_1[0].log_likelihood, threshold);
  EXPECT_EQ(at_1[0].width, 24);
  EXPECT_EQ(at_1[0].height, 32);
  EXPECT_EQ(at_1[0].model, &model);
  EXPECT_EQ(at_1[0].model_name, "face-y0-yi60-p0-pi45-r0-ri30.3");
  EXPECT_EQ(at_1[0].model_category, 2);
  EXPECT_EQ(at_1[0].yaw, 0.0f);

  Array_List<Detected_Object> at_2 = l.to_detected_objects(model, 4, 4);
  EXPECT_EQ(at_2[0].scale_factor, 2.0f);
  EXPECT_EQ(at_2[0].x, 35.0f);
  EXPECT_EQ(at_2[0].y, 39.0f);
  // In integer division -3 / 4 is 0, which would leave the scale at 1, so this also needs a
  // fractional exponent.
  EXPECT_LT(l.to_detected_objects(model, -3, 4)[0].scale_factor, 1.0f);
}

}  // namespace
