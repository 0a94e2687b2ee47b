#include "production/core/detection/first_stage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/types/pyramid_search_region.hpp"

namespace {

using first_stage::anchor_region;
using first_stage::evaluate_first_stage;
using Extraction = Detection_Feature::wavelet_extraction_t;
using R = Rect_Generic<int>;

TEST(First_Stage, AnchorRegions) {
  struct row_t {
    const char* what;
    R level, window, search, expected;
  };
  const row_t rows[] = {
      {"unbounded search: every anchor whose quartered window fits", R(0, 0, 40, 30),
       R(0, 0, 24, 32), kUnboundedRect, R(0, 0, 35, 23)},
      {"negative window corner: divisions truncate", R(0, 0, 40, 30), R(-5, -6, 24, 32),
       kUnboundedRect, R(1, 1, 35, 23)},
      {"search region clips centres, rounded outward", R(0, 0, 40, 30), R(0, 0, 24, 32),
       R(10, 20, 50, 40), R(0, 0, 13, 12)},
      {"level narrower than the window, unbounded", R(0, 0, 5, 30), R(0, 0, 24, 32), kUnboundedRect,
       R(0, 0, 0, 23)},
      {"level narrower than the window, bounded", R(0, 0, 5, 30), R(0, 0, 24, 32),
       R(0, 0, 100, 100), R(0, 0, -1, -1)},
      {"search region apart from the level", R(0, 0, 40, 30), R(0, 0, 24, 32), R(1000, 0, 10, 10),
       R(246, 0, -211, 0)},
  };
  for (const row_t& r : rows)
    EXPECT_EQ(anchor_region(r.level, r.window, r.search), r.expected) << r.what;
}

// A first-stage feature over a random transform, and the per-window definition it must equal.
class First_Stage_Test : public testing::Test {
 protected:
  First_Stage_Test() {
    transform_.create(pyramid_testing::random_image(200, 160, 4)->get_float_channels(0)[0], 0, 1,
                      3);
  }

  // n coefficients on levels 1 (step 2) and 2 (step 1), thresholds spread over the values.
  Stage_Model stage(int n, int columns, int rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> offset(-2, 2), band(0, 3), level(1, 2);
    std::uniform_real_distribution<float> u(-1500, 1500);
    Detection_Feature f;
    f.extractions = Array<Extraction>(n);
    for (int j = 0; j < n; ++j) {
      const int l = level(rng);
      f.extractions[j] =
          Extraction{1.0f, 0, offset(rng), offset(rng), l == 1 ? 2 : 1, l, band(rng)};
    }
    Array<Array<float>> lists(n);
    for (int j = 0; j < n; ++j) {
      lists[j] = Array<float>(n == 1 ? 12 : 4);
      for (float& t : lists[j]) t = u(rng);
      std::sort(lists[j].begin(), lists[j].end());
      if (seed % 5 == 0)
        std::swap(lists[j][1], lists[j][2]);  // not ascending: defined all the same
    }
    if (n == 1) {
      model_io::scalar_quantizer_t q;
      q.thresholds = lists;
      f.quantizer.reset(new Scalar_Quantizer(q));
    } else {
      model_io::projected_quantizer_t q;
      q.thresholds = lists;
      f.quantizer.reset(new Projected_Scalar_Quantizer(q));
    }
    return kernel_testing::first_stage_of(f, columns, rows, rng, -1.0f, 1.0f, 0.5f);
  }

  int code_at(const Detection_Feature& f, int u, int v) const {
    int code = 1, base = 1;
    const Array<Array<float>>& lists =
        f.extractions.size() == 1
            ? static_cast<const Scalar_Quantizer&>(*f.quantizer).thresholds
            : static_cast<const Projected_Scalar_Quantizer&>(*f.quantizer).thresholds;
    for (int j = 0; j < f.extractions.size(); ++j) {
      const Extraction& e = f.extractions[j];
      const float value = transform_.band(e.level - 1, e.band)(e.step * u + e.x, e.step * v + e.y);
      int b = 0;
      while (b < lists[j].size() && !(value < lists[j][b])) ++b;
      code += base * b;
      base *= 5;
    }
    return code;
  }

  // Every anchor of the region scored on its own, in row-major order.
  std::vector<Candidate> brute_force(const Stage_Model& s, const R& search) const {
    const Detection_Feature& f = s.features[0];
    const R a = anchor_region(transform_.band(1, 3).bounds(), s.window, search);
    std::vector<Candidate> out;
    for (int y = a.y; y < a.y + a.height; ++y) {
      for (int x = a.x; x < a.x + a.width; ++x) {
        float score = 0.0f;
        for (int o = 0; o < f.tables.height(); ++o)
          for (int k = 0; k < f.tables.width(); ++k)
            score += f.tables(k, o)[code_at(f, x + k, y + o)];
        if (score > s.threshold) out.push_back({x, y, score, 2});
      }
    }
    return out;
  }

  static void expect_same(const Candidate_List& list, const std::vector<Candidate>& expected) {
    EXPECT_EQ(list.resolution(), 2);
    ASSERT_EQ(list.count(), static_cast<int>(expected.size()));
    for (int i = 0; i < list.count(); ++i) {
      ASSERT_EQ(list[i].x, expected[i].x);
      ASSERT_EQ(list[i].y, expected[i].y);
      ASSERT_EQ(std::memcmp(&list[i].score, &expected[i].score, sizeof(float)), 0) << i;
      ASSERT_EQ(list[i].resolution, 2);
    }
  }

  Wavelet_Transform transform_;
};

TEST_F(First_Stage_Test, EqualsThePerWindowDefinitionForEveryTableSize) {
  const R search(40, 40, 120, 80);
  int seed = 0, found = 0;
  for (int n : {1, 3}) {
    for (int columns = 4; columns <= 8; ++columns) {
      for (int rows = 5; rows <= 10; ++rows) {
        SCOPED_TRACE(testing::Message() << n << " coefficients, " << columns << " x " << rows);
        const Stage_Model s = stage(n, columns, rows, ++seed);
        const Candidate_List list = evaluate_first_stage(s, transform_, search);
        expect_same(list, brute_force(s, search));
        found += list.count();
      }
    }
  }
  EXPECT_GT(found, 100);
}

TEST_F(First_Stage_Test, AScoreEqualToTheThresholdIsNoCandidate) {
  Stage_Model s = stage(3, 4, 7, 99);
  const R search(40, 40, 120, 80);
  s.threshold = -100.0f;
  const Candidate_List all = evaluate_first_stage(s, transform_, search);
  ASSERT_GT(all.count(), 3);
  const Candidate pick = all[2];
  s.threshold = pick.score;
  for (const Candidate& c : brute_force(s, search)) EXPECT_GT(c.score, pick.score);
  const Candidate_List above = evaluate_first_stage(s, transform_, search);
  for (int i = 0; i < above.count(); ++i)
    EXPECT_FALSE(above[i].x == pick.x && above[i].y == pick.y);
  s.threshold = std::nextafter(pick.score, -1e9f);
  const Candidate_List at = evaluate_first_stage(s, transform_, search);
  EXPECT_EQ(at.count(), above.count() + 1);
}

TEST_F(First_Stage_Test, UnboundedSearchAndUnusableModels) {
  Stage_Model s = stage(1, 8, 10, 5);
  // Unbounded: the whole level; coefficient offsets then reach past the bands' edges.
  s.features[0].extractions[0] = Extraction{1.0f, 0, 0, 0, 1, 2, 3};
  const Candidate_List all = evaluate_first_stage(s, transform_, kUnboundedRect);
  expect_same(all, brute_force(s, kUnboundedRect));
  s.features[0].extractions[0].x = -1;
  auto code_of = [&](const Stage_Model& m, const R& search) {
    try {
      evaluate_first_stage(m, transform_, search);
    } catch (const Exception& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(code_of(s, kUnboundedRect), ERR_IO_ERROR);
  EXPECT_EQ(code_of(stage(2, 4, 5, 1), R(40, 40, 120, 80)), ERR_IO_ERROR);
  EXPECT_EQ(code_of(stage(1, 3, 5, 1), R(40, 40, 120, 80)), ERR_IO_ERROR);
  EXPECT_EQ(code_of(stage(1, 4, 11, 1), R(40, 40, 120, 80)), ERR_IO_ERROR);
  // A level too narrow for the window scores nothing, whatever the model.
  Stage_Model wide = stage(2, 4, 5, 1);
  wide.window = R(0, 0, 400, 40);
  EXPECT_EQ(evaluate_first_stage(wide, transform_, kUnboundedRect).count(), 0);
}

}  // namespace
