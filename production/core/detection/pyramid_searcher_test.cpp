#include "production/core/detection/pyramid_searcher.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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

TEST(Pyramid_Searcher_Regions, OverlappingSquaresMergeTouchingOnesStayApart) {
  using V = std::vector<R>;
  const struct {
    const char* what;
    V in, out;
  } rows[] = {
      {"overlap: bounding rectangle", V{R(0, 0, 10, 10), R(5, 8, 10, 10)}, V{R(0, 0, 15, 18)}},
      {"touching only", V{R(0, 0, 10, 10), R(10, 0, 10, 10)}, V{R(0, 0, 10, 10), R(10, 0, 10, 10)}},
      {"a merge that reaches an earlier one needs another pass",
       V{R(0, 0, 4, 4), R(20, 0, 4, 4), R(2, 2, 20, 1)}, V{R(0, 0, 24, 4)}},
      {"none", V{}, V{}},
  };
  for (const auto& r : rows) {
    V rects = r.in;
    merge_overlapping_rectangles(rects);
    EXPECT_EQ(rects, r.out) << r.what;
  }
}

TEST(Pyramid_Searcher_Regions, SquaresAroundMergedDetectionsAtNeighbouringLevels) {
  pyramid_testing::Model_Set_Builder builder;
  Detection_Model& model = builder.add_model(32, 40);
  model.threshold_offset = 0.0f;
  Array<const Detection_Model*> models(1);
  models[0] = &model;
  Pyramid_Searcher::level_results_t results(1);
  results[0].allocate(0, 2);
  for (int l = 0; l <= 2; ++l) results[0][l] = Array_List<Detected_Object>();
  EXPECT_EQ(Pyramid_Searcher::level_best_confidence(results, 1), -9999.9f);
  Detected_Object d;
  d.x = 100.0f;
  d.y = 60.0f;
  d.scale_factor = std::exp2(0.5f);  // level 2 at 4 per octave, truncated in float to 1
  d.confidence = 2.0f;
  d.log_likelihood = 2.0f;
  d.width = 32;
  d.height = 40;
  results[0][2].append(d);
  EXPECT_EQ(Pyramid_Searcher::level_best_confidence(results, 2), 2.0f);
  const Pyramid_Searcher::regions_t regions =
      Pyramid_Searcher::refinement_regions(models, results, 1, 8, 4);
  ASSERT_EQ(regions.start(), 0);
  ASSERT_EQ(regions.end_index(), 2);
  for (int level = 0; level <= 2; ++level) {
    SCOPED_TRACE(level);
    ASSERT_EQ(regions[level].size(), 1u);
    const float s = std::exp2(-static_cast<float>(level) / 4.0f);
    EXPECT_EQ(regions[level][0],
              R(static_cast<int>(100.0f * s) - 8, static_cast<int>(60.0f * s) - 8, 17, 17));
  }
  // With radius 2, levels -1 and 3 fall outside the range and are dropped.
  EXPECT_EQ(Pyramid_Searcher::refinement_regions(models, results, 2, 8, 4)[2].size(), 1u);
}

// A one-stage model over a random image: detections at most levels.
class Searcher_Test : public Cascade_Test {
 protected:
  Searcher_Test() {
    one_stage(model_);
    set_ = builder_.set();
  }

  // A model of its own random first stage alone (model copies would share their stages).
  void one_stage(Detection_Model& m) {
    m.threshold_offset = model_.threshold_offset;
    m.threshold_scale = model_.threshold_scale;
    m.stages = Ranged_Array<Stage_Model>();
    m.stages.allocate(1, 1);
    m.stages[1] = first_stage();
    m.stages[1].wavelet_variant = 3;  // three wavelet levels
    m.stages[1].normalization = 1;
    m.plain_wavelet_depth = 1;
    m.is_upright_model = true;
  }

  Array<Array_List<Detected_Object>> search(detection_parameters_t p, int threads = 2) {
    Wavelet_Pyramid pyramid(&set_);
    pyramid.set_image(pyramid_testing::random_image(160, 120, 3), p);
    omp_set_num_threads(threads);
    Pyramid_Searcher searcher(&set_);
    return searcher.search(pyramid, p);
  }

  static detection_parameters_t raw(int first, int last) {
    detection_parameters_t p(0, 4);
    p.set_search_region(0, 0, 160, 120);
    p.set_min_size(first);
    p.set_max_size(last);
    p.arbitrate_per_model = false;
    return p;
  }

  static std::vector<float> scales(const Array_List<Detected_Object>& list) {
    std::vector<float> out;
    for (const Detected_Object& d : list) out.push_back(d.scale_factor);
    return out;
  }

  Detection_Model_Set set_;
};

TEST_F(Searcher_Test, LevelsInOrderThreadsAndEarlyStop) {
  const auto all = search(raw(0, 4));
  ASSERT_EQ(all.size(), 1);
  const std::vector<float> s = scales(all[0]);
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  EXPECT_GT(s.back(), s.front());
  // The same detections, bit for bit, on one thread and on four.
  for (int threads : {1, 4}) {
    const auto again = search(raw(0, 4), threads);
    ASSERT_EQ(again[0].count(), all[0].count());
    for (int i = 0; i < all[0].count(); ++i) {
      EXPECT_EQ(std::memcmp(&again[0][i].x, &all[0][i].x, sizeof(float)), 0);
      EXPECT_EQ(again[0][i].confidence, all[0][i].confidence);
    }
  }
  // Armed at once at the top level with no further levels: only that level is searched.
  detection_parameters_t stop = raw(0, 4);
  stop.early_stop = true;
  stop.early_stop_confidence = -1e30f;
  stop.early_stop_levels = 0;
  const std::vector<float> top = scales(search(stop)[0]);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.front(), s.back());
  EXPECT_EQ(top.back(), s.back());
  // A threshold nothing beats never arms it.
  stop.early_stop_confidence = 1e30f;
  EXPECT_EQ(search(stop)[0].count(), all[0].count());
}

// Without early stop every (model, level) pair is searched at once; the level-by-level loop
// (early stop that never arms) must give the same detections, bit for bit, on any thread count.
TEST_F(Searcher_Test, AllLevelsAtOnceEqualTheLevelByLevelSearch) {
  for (int extra = 0; extra < 3; ++extra) one_stage(builder_.add_model(32, 40));
  set_ = builder_.set();
  detection_parameters_t by_level = raw(-2, 5);
  by_level.early_stop = true;
  by_level.early_stop_confidence = 1e30f;
  const auto expected = search(by_level, 1);
  ASSERT_EQ(expected.size(), 4);
  int found = 0;
  for (const auto& list : expected) found += list.count();
  ASSERT_GT(found, 0);
  for (int threads : {1, 4}) {
    const auto lists = search(raw(-2, 5), threads);
    ASSERT_EQ(lists.size(), 4);
    for (int m = 0; m < 4; ++m) {
      ASSERT_EQ(lists[m].count(), expected[m].count()) << m << " on " << threads;
      for (int i = 0; i < lists[m].count(); ++i) {
        const Detected_Object &a = lists[m][i], &b = expected[m][i];
        EXPECT_EQ(std::memcmp(&a.x, &b.x, sizeof(float)), 0) << m << ", " << i;
        EXPECT_EQ(std::memcmp(&a.y, &b.y, sizeof(float)), 0) << m << ", " << i;
        EXPECT_EQ(a.scale_factor, b.scale_factor) << m << ", " << i;
        EXPECT_EQ(std::memcmp(&a.confidence, &b.confidence, sizeof(float)), 0) << m << ", " << i;
      }
    }
  }
}

// The error raised is the one a level-by-level search meets first: the highest level's, though
// the pairs run largest level first. Model 0 (bad band) runs only at levels 0..2, model 1
// (reading past its band) at every level: level 4 fails first, with model 1's error.
TEST_F(Searcher_Test, TheHighestFailingLevelsErrorIsRaised) {
  Detection_Model& second = builder_.add_model(32, 40);
  one_stage(second);
  second.stages[1].features[0].extractions[0].x = -100;
  model_.stages[1].features[0].extractions[0].band = 7;
  set_ = builder_.set();
  search_range_t low(0, 4), all(0, 4);
  low.set_max_size(2);
  all.set_max_size(4);
  search_range_t ranges[] = {low, all};
  const std::string past_band = ":49";
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    Wavelet_Pyramid pyramid(&set_);
    pyramid.set_image(pyramid_testing::random_image(160, 120, 3), raw(0, 4));
    Pyramid_Searcher searcher(&set_);
    std::string text;
    try {
      searcher.search_multiple_regions(pyramid, raw(0, 4), Array<search_range_t>(ranges, 2));
    } catch (const Exception& e) {
      text = e.what();
    }
    EXPECT_NE(text.find("first_stage::evaluate_first_stage"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - past_band.size()), past_band) << text;
  }
}

// A level below one octave under the image cannot be made (a factor above two). The search
// still ends on every thread count, with the error the level-by-level loop meets first: the
// levels above are searched before it, so a model failing everywhere fails first.
TEST_F(Searcher_Test, ALevelThatCannotBeMadeFailsAfterTheLevelsAboveIt) {
  struct Case {
    const char* what;
    bool model_fails;
    int code;
  };
  const Case cases[] = {
      {"sound model", false, ERR_UNIMPLEMENTED},
      {"model reading past its band", true, ERR_IO_ERROR},
  };
  for (const Case& c : cases) {
    if (c.model_fails) model_.stages[1].features[0].extractions[0].x = -100;
    for (int threads : {1, 4}) {
      EXPECT_EQ(code_of([&] { search(raw(-5, 3), threads); }), c.code)
          << c.what << " on " << threads;
    }
  }
}

TEST_F(Searcher_Test, TwoPassesWithoutUprightModelsFindNothing) {
  model_.is_upright_model = false;
  detection_parameters_t p = raw(0, 4);
  p.two_pass = true;
  const auto lists = search(p);
  ASSERT_EQ(lists.size(), 1);
  EXPECT_EQ(lists[0].count(), 0);
}

// Each model's own range: all levels over the whole image is the plain search; a narrower range
// keeps exactly that search's detections at its levels, except those outside its region.
TEST_F(Searcher_Test, MultipleRegionsKeepToTheirLevelsAndRegion) {
  const detection_parameters_t p = raw(0, 4);
  const Array_List<Detected_Object> all = search(p)[0];
  ASSERT_GT(all.count(), 0);
  Wavelet_Pyramid pyramid(&set_);
  pyramid.set_image(pyramid_testing::random_image(160, 120, 3), p);
  Pyramid_Searcher searcher(&set_);
  const auto regional = [&](const search_range_t& range) {
    search_range_t r = range;
    return searcher.search_multiple_regions(pyramid, p, Array<search_range_t>(&r, 1))[0];
  };
  const auto same = [](const Detected_Object& a, const Detected_Object& b) {
    return std::memcmp(&a.x, &b.x, sizeof(float)) == 0 &&
           std::memcmp(&a.y, &b.y, sizeof(float)) == 0 && a.scale_factor == b.scale_factor &&
           a.confidence == b.confidence;
  };
  const auto contains = [&](const Array_List<Detected_Object>& list, const Detected_Object& d) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return same(e, d); });
  };
  const auto level_of = [](const Detected_Object& d) {
    return static_cast<int>(std::lround(4.0f * std::log2(d.scale_factor)));
  };

  search_range_t whole(0, 4);
  whole.set_max_size(4);
  const Array_List<Detected_Object> everything = regional(whole);
  ASSERT_EQ(everything.count(), all.count());
  for (int i = 0; i < all.count(); ++i) EXPECT_TRUE(same(everything[i], all[i])) << i;

  // Levels 1..3 over the left half of the image.
  search_range_t left(1, 4);
  left.set_max_size(3);
  left.set_search_region(0, 0, 80, 120);
  const Array_List<Detected_Object> part = regional(left);
  int at_levels = 0;
  for (const Detected_Object& d : part) {
    EXPECT_TRUE(contains(all, d)) << d.x << ", " << d.y;
    EXPECT_GE(level_of(d), 1);
    EXPECT_LE(level_of(d), 3);
    EXPECT_LT(d.x, 80.0f + d.width * d.scale_factor / 2) << d.x;
  }
  int inside = 0;
  for (const Detected_Object& d : all) {
    const int level = level_of(d);
    if (level < 1 || level > 3) continue;
    ++at_levels;
    const float half_w = d.width * d.scale_factor / 2, half_h = d.height * d.scale_factor / 2;
    if (d.x - half_w < 0.0f || d.x + half_w > 79.0f) continue;
    if (d.y - half_h < 0.0f || d.y + half_h > 119.0f) continue;
    ++inside;
    EXPECT_TRUE(contains(part, d)) << d.x << ", " << d.y << " at level " << level;
  }
  EXPECT_GT(inside, 0);
  EXPECT_LT(part.count(), at_levels);
}

TEST_F(Searcher_Test, NoEnabledModelAndErrors) {
  set_.enabled[0] = false;
  Detection_Model_Set none;
  none.models = set_.models;
  none.enabled = Array<bool>(1);
  none.enabled[0] = false;
  Pyramid_Searcher searcher(&none);
  Wavelet_Pyramid pyramid(&set_);
  pyramid.set_image(pyramid_testing::random_image(160, 120, 3), raw(0, 4));
  EXPECT_EQ(searcher.search(pyramid, raw(0, 4)).size(), 0);
  EXPECT_EQ(searcher.search_multiple_regions(pyramid, raw(0, 4), Array<search_range_t>()).size(),
            0);
  // A first stage reading past its band fails the whole search with the cascade's error.
  set_.enabled[0] = true;
  model_.stages[1].features[0].extractions[0].x = -100;
  EXPECT_EQ(code_of([&] { search(raw(0, 4), 4); }), ERR_IO_ERROR);
  // search_multiple_regions needs a range per model.
  Detection_Model_Set one = builder_.set();
  Pyramid_Searcher regional(&one);
  EXPECT_EQ(code_of([&] {
              regional.search_multiple_regions(pyramid, raw(0, 4), Array<search_range_t>());
            }),
            ERR_UNIMPLEMENTED);
}

}  // namespace
