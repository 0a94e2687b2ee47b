#include "production/core/detection/pyramid_searcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "production/core/detection/feature_kernels.hpp"
#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/first_stage.hpp"
#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/general/error_codes.hpp"
#include "production/core/general/exception.hpp"

namespace {

using Extraction = Detection_Feature::wavelet_extraction_t;
using R = Rect_Generic<int>;

// A random level, a first stage that keeps a few hundred windows of a bounded region and
// later stages of scalar features on the quarter grid, all without lighting correction.
class Cascade_Test : public testing::Test {
 protected:
  Cascade_Test() : model_(builder_.add_model(32, 40)), rng_(12) {
    image_ = pyramid_testing::random_image(200, 160, 7)->get_float_channels(0)[0];
    transform_.create(image_, 0, 1, 3);
    model_.threshold_offset = 1.31f;
    model_.threshold_scale = 0.225734f;
    model_.stages = Ranged_Array<Stage_Model>();
    model_.stages.allocate(1, 4);
    model_.stages[1] = first_stage();
    for (int d = 2; d <= 4; ++d) model_.stages[d] = later_stage(d, 1 + d);
  }

  Detection_Feature scalar_feature(int dx, int dy) {
    std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
    // Thresholds drawn from the band itself, so the codes spread over the level.
    const Float_Matrix& band = transform_.band(1, 3);
    std::uniform_int_distribution<int> bx(band.x_start(), band.x_end()),
        by(band.y_start(), band.y_end());
    Detection_Feature f;
    f.extractions = Array<Extraction>(1);
    f.extractions[0] = Extraction{1.0f, 0, dx, dy, 1, 2, 3};
    model_io::scalar_quantizer_t q;
    q.thresholds = Array<Array<float>>(1);
    q.thresholds[0] = Array<float>(12);
    for (float& t : q.thresholds[0]) t = band(bx(rng_), by(rng_));
    std::sort(q.thresholds[0].begin(), q.thresholds[0].end());
    f.quantizer.reset(new Scalar_Quantizer(q));
    f.tables.allocate(0, 0, 1, 1);
    f.tables(0, 0).allocate(0, 13);
    for (int c = 0; c <= 13; ++c) f.tables(0, 0)[c] = entry(rng_);
    f.table_bounds = f.tables.bounds();
    return f;
  }

  Stage_Model first_stage() {
    Detection_Feature f = scalar_feature(0, 0);
    f.extractions[0] = Extraction{1.0f, 0, 0, 0, 1, 2, 3};
    Stage_Model s = kernel_testing::first_stage_of(f, 4, 5, rng_, -1.0f, 1.2f, 0.5f);
    s.stage = 1;
    s.wavelet_level = 1;
    s.score_scale = 0.75f;
    return s;
  }

  Stage_Model later_stage(int d, int features) {
    Stage_Model s;
    s.stage = d;
    s.wavelet_level = 1;
    s.threshold = 0.5f + 0.5f * static_cast<float>(d);
    s.score_scale = 1.0f + 0.125f * static_cast<float>(d);
    s.window = R(0, 0, 32, 40);
    s.features = Array<Detection_Feature>(features);
    for (int i = 0; i < features; ++i) s.features[i] = scalar_feature(i % 3, i % 4);
    return s;
  }

  Candidate_List run(float cascade_threshold = 0.0f) const {
    detection_parameters_t p(0, 4);
    p.cascade_threshold = cascade_threshold;
    return evaluate_cascade(model_, image_, transform_, transform_, p, kSearch);
  }

  // The cascade candidate by candidate: each feature's log-likelihood comes from its kernel on
  // a one-candidate list, and the stage bookkeeping is replayed in single precision.
  std::vector<Candidate> replay(float cascade_threshold = 0.0f) const {
    const Stage_Model& one = model_.stages[1];
    const Candidate_List start = first_stage::evaluate_first_stage(one, transform_, kSearch);
    std::vector<Candidate> out;
    for (int i = 0; i < start.count(); ++i) {
      Candidate c = start[i];
      float s = c.score * one.score_scale;
      bool alive = true;
      for (int d = 2; alive && d <= model_.stages.end_index(); ++d) {
        const Stage_Model& stage = model_.stages[d];
        for (int f = 0; f < stage.features.size(); ++f) {
          if (stage.features[f].extractions.size() != 1) continue;  // no kernel: skipped
          Array_List<Candidate> single(1);
          single.append({c.x, c.y, 0.0f, 2});
          const Candidate_List one_list(single, 2);
          feature_kernels::Lighting unit(1);
          unit[0] = {1.0f, 1.0f};
          feature_kernels::accumulate_feature(one_list, stage.features[f], transform_, unit);
          s += one_list[0].score;
        }
        alive = s >= stage.threshold;
        s *= stage.score_scale;
      }
      const float raw = cascade_threshold / model_.threshold_scale + model_.threshold_offset;
      if (alive && s >= raw) out.push_back({c.x, c.y, s, 2});
    }
    return out;
  }

  static void expect_same(const Candidate_List& list, const std::vector<Candidate>& expected) {
    ASSERT_EQ(list.count(), static_cast<int>(expected.size()));
    for (int i = 0; i < list.count(); ++i) {
      ASSERT_EQ(list[i].x, expected[i].x) << i;
      ASSERT_EQ(list[i].y, expected[i].y) << i;
      ASSERT_EQ(std::memcmp(&list[i].score, &expected[i].score, sizeof(float)), 0) << i;
    }
  }

  static int code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.code();
    }
    return 0;
  }

  static inline const R kSearch{40, 40, 120, 80};
  pyramid_testing::Model_Set_Builder builder_;
  Detection_Model& model_;
  std::mt19937 rng_;
  Float_Matrix image_;
  Wavelet_Transform transform_;
};

TEST_F(Cascade_Test, ScoresEqualAReplayOfEveryStage) {
  const float lowest = -std::numeric_limits<float>::max();
  struct row_t {
    const char* what;
    std::function<void(Detection_Model&)> change;
    float cascade_threshold;
  };
  const row_t rows[] = {
      {"four stages", [](Detection_Model&) {}, 0.0f},
      {"lowest cascade threshold keeps every numeric score", [](Detection_Model&) {}, lowest},
      {"a final cut above the last stage's threshold", [](Detection_Model&) {}, 1.0f},
      {"one stage", [](Detection_Model& m) { m.stages.allocate(1, 1); }, 0.0f},
      {"a zero score factor", [](Detection_Model& m) { m.stages[2].score_scale = 0.0f; }, 0.0f},
  };
  const Stage_Model first = model_.stages[1];
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.what);
    Ranged_Array<Stage_Model> kept = model_.stages;
    Ranged_Array<Stage_Model> copy;
    copy.allocate(1, kept.end_index());
    for (int d = 1; d <= kept.end_index(); ++d) copy[d] = kept[d];
    model_.stages = copy;
    r.change(model_);
    if (model_.stages.end_index() == 1) model_.stages[1] = first;
    const std::vector<Candidate> expected = replay(r.cascade_threshold);
    expect_same(run(r.cascade_threshold), expected);
    model_.stages = kept;
  }
  // The table is not vacuous: some candidates survive and some are cut along the way.
  const int survivors = run().count();
  EXPECT_GT(survivors, 0);
  EXPECT_LT(survivors, first_stage::evaluate_first_stage(first, transform_, kSearch).count());
  EXPECT_LT(run(1.0f).count(), survivors);
  EXPECT_GT(run(1.0f).count(), 0);
}

TEST_F(Cascade_Test, FeaturesWithoutAKernelAreSkipped) {
  const std::vector<Candidate> expected = replay();
  // Five coefficients under a projected quantizer: no kernel, no error, no score.
  Detection_Feature odd = model_.stages[2].features[0];
  odd.extractions = Array<Extraction>(5);
  for (Extraction& e : odd.extractions) e = Extraction{1.0f, 0, 0, 0, 1, 2, 3};
  odd.quantizer.reset(new Projected_Scalar_Quantizer(model_io::projected_quantizer_t{}));
  Array<Detection_Feature> features(model_.stages[2].features.size() + 1);
  for (int i = 0; i + 1 < features.size(); ++i) features[i] = model_.stages[2].features[i];
  features[features.size() - 1] = odd;
  model_.stages[2].features = features;
  EXPECT_FALSE(has_feature_kernel(odd));
  expect_same(run(), expected);
}

TEST_F(Cascade_Test, GridStepsAndEmptiedLists) {
  // A stage that keeps nothing ends the run before a later, unusable stage is looked at.
  model_.stages[2].threshold = std::numeric_limits<float>::infinity();
  model_.stages[3].wavelet_level = 7;
  EXPECT_EQ(run().count(), 0);
  // Refining two grid steps at once is refused.
  model_.stages[2].threshold = -1e30f;
  model_.stages[3].wavelet_level = 3;
  EXPECT_EQ(code_of([&] { run(); }), ERR_UNIMPLEMENTED);
}

}  // namespace
