/*
 * Checks the dense first stage against a slow definition written out window by window, and against
 * an image whose right answer is known beforehand. A table of rectangles covers anchor_region by
 * itself; the fixture then compares evaluate_first_stage with brute_force on a random transform,
 * bit for bit, which holds because both add table entries in the same order. The last test goes
 * from image through pyramid to candidates, and then runs accumulate_scalar_feature on the
 * resulting lists to show that both evaluations agree on which cell a window reads.
 */
#include "production/core/detection/first_stage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "production/core/detection/feature_kernels.hpp"
#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/detection/wavelet_pyramid.hpp"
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
  // In the third row, centres from x = 10 over 50 pixels, less half the window width of 12, give
  // corners from -2. Rounded outward these are cells -1 to 12, and the level cuts them to 0 to 12,
  // 13 anchors. In the last row the corner cells start at 246 while the anchors end at 34, and 34
  // - 246 + 1 = -211.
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
  // Empty results are compared exactly too, so a change in how emptiness is expressed fails here.
  for (const row_t& r : rows)
    EXPECT_EQ(anchor_region(r.level, r.window, r.search), r.expected) << r.what;
}

// A first-stage feature over a random transform, and the per-window definition it must equal.
class First_Stage_Test : public testing::Test {
 protected:
  // The framework builds a new fixture for each test, so each one gets its own transform, made
  // from the same arguments.
  First_Stage_Test() {
    transform_.create(pyramid_testing::random_image(200, 160, 4)->get_float_channels(0)[0], 0, 1,
                      3);
  }

  // n coefficients on levels 1 (step 2) and 2 (step 1), thresholds spread over the values.
  Stage_Model stage(int n, int columns, int rows, unsigned seed) {
    // One seed fixes the whole stage: coefficients, thresholds and, through the same generator
    // passed on at the end, the table entries.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> offset(-2, 2), band(0, 3), level(1, 2);
    std::uniform_real_distribution<float> u(-1500, 1500);
    Detection_Feature f;
    f.extractions = Array<Extraction>(n);
    for (int j = 0; j < n; ++j) {
      const int l = level(rng);
      // Cell 10 with offset -1 reads sample 19 on level 1, where the step is 2, and sample 9 on
      // level 2, where it is 1.
      f.extractions[j] =
          Extraction{1.0f, 0, offset(rng), offset(rng), l == 1 ? 2 : 1, l, band(rng)};
    }
    Array<Array<float>> lists(n);
    for (int j = 0; j < n; ++j) {
      lists[j] = Array<float>(n == 1 ? 12 : 4);
      for (float& t : lists[j]) t = u(rng);
      std::sort(lists[j].begin(), lists[j].end());
      // Every fifth seed thus goes through the first-match path of code_row instead of the
      // counting one. The swap has to follow the sort.
      if (seed % 5 == 0)
        std::swap(lists[j][1], lists[j][2]);  // not ascending: defined all the same
    }
    if (n == 1) {
      model_io::scalar_quantizer_t q;
      q.thresholds = lists;
      f.quantizer.reset(new Scalar_Quantizer(q));
    } else {
      // A count of 2 also ends up here; it builds without trouble and serves as a model that
      // evaluation must refuse.
      model_io::projected_quantizer_t q;
      q.thresholds = lists;
      f.quantizer.reset(new Projected_Scalar_Quantizer(q));
    }
    return kernel_testing::first_stage_of(f, columns, rows, rng, -1.0f, 1.0f, 0.5f);
  }

  // Works out one code separately from the code under test: it reads through the band's own
  // accessor and always takes the first threshold above the value, sorted or not.
  int code_at(const Detection_Feature& f, int u, int v) const {
    int code = 1, base = 1;
    // The cast goes by the number of coefficients, matching the quantizer that stage() creates for
    // it.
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
    // The anchors come from the tested function itself, so a mistake there would not show in this
    // comparison; the AnchorRegions test covers it.
    const R a = anchor_region(transform_.band(1, 3).bounds(), s.window, search);
    std::vector<Candidate> out;
    for (int y = a.y; y < a.y + a.height; ++y) {
      for (int x = a.x; x < a.x + a.width; ++x) {
        // Starting from zero and adding table rows first, then columns, repeats the order of the
        // dense sum. Any other order could differ in the last bits.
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
      // Compares bits instead of values, so there is no tolerance and even 0 and -0 count as
      // different.
      ASSERT_EQ(std::memcmp(&list[i].score, &expected[i].score, sizeof(float)), 0) << i;
      ASSERT_EQ(list[i].resolution, 2);
    }
  }

  Wavelet_Transform transform_;
};

TEST_F(First_Stage_Test, EqualsThePerWindowDefinitionForEveryTableSize) {
  // With the 32 x 40 window this starts the anchors no earlier than column (40 - 16 - 3) / 4 = 5
  // and row (40 - 20 - 3) / 4 = 4, which leaves room for coefficient offsets down to -2.
  const R search(40, 40, 120, 80);
  int seed = 0, found = 0;
  for (int n : {1, 3}) {
    for (int columns = 4; columns <= 8; ++columns) {
      for (int rows = 5; rows <= 10; ++rows) {
        SCOPED_TRACE(testing::Message() << n << " coefficients, " << columns << " x " << rows);
        // The seed runs from 1 to 60 over the 2 x 5 x 6 cases, so both coefficient counts meet
        // sorted and unsorted thresholds.
        const Stage_Model s = stage(n, columns, rows, ++seed);
        const Candidate_List list = evaluate_first_stage(s, transform_, search);
        expect_same(list, brute_force(s, search));
        found += list.count();
      }
    }
  }
  // Without this, the comparisons could all pass on empty lists.
  EXPECT_GT(found, 100);
}

TEST_F(First_Stage_Test, AScoreEqualToTheThresholdIsNoCandidate) {
  Stage_Model s = stage(3, 4, 7, 99);
  const R search(40, 40, 120, 80);
  // The 28 entries are each at least -1, so no sum falls below -28 and every anchor becomes a
  // candidate.
  s.threshold = -100.0f;
  const Candidate_List all = evaluate_first_stage(s, transform_, search);
  ASSERT_GT(all.count(), 3);
  const Candidate pick = all[2];
  // The threshold is now exactly a score that occurs, the one case where > and >= differ.
  s.threshold = pick.score;
  for (const Candidate& c : brute_force(s, search)) EXPECT_GT(c.score, pick.score);
  const Candidate_List above = evaluate_first_stage(s, transform_, search);
  for (int i = 0; i < above.count(); ++i)
    EXPECT_FALSE(above[i].x == pick.x && above[i].y == pick.y);
  // The nearest float below the score lets the picked anchor back in. Exactly one more candidate
  // also means that no other anchor has that same score.
  s.threshold = std::nextafter(pick.score, -1e9f);
  const Candidate_List at = evaluate_first_stage(s, transform_, search);
  EXPECT_EQ(at.count(), above.count() + 1);
}

TEST_F(First_Stage_Test, UnboundedSearchAndUnusableModels) {
  // Reading band 3 of level 2 with step 1 and no offset keeps every read on the anchor grid
  // itself, so even the outermost windows stay inside the band.
  Stage_Model s = stage(1, 8, 10, 5);
  // Unbounded: the whole level; coefficient offsets then reach past the bands' edges.
  s.features[0].extractions[0] = Extraction{1.0f, 0, 0, 0, 1, 2, 3};
  const Candidate_List all = evaluate_first_stage(s, transform_, kUnboundedRect);
  expect_same(all, brute_force(s, kUnboundedRect));
  // The first anchor column now reads one sample before the band, which reader_of refuses.
  s.features[0].extractions[0].x = -1;
  // Returns 0 when nothing is raised, so a model accepted by mistake fails the comparison.
  auto code_of = [&](const Stage_Model& m, const R& search) {
    try {
      evaluate_first_stage(m, transform_, search);
    } catch (const Exception& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(code_of(s, kUnboundedRect), ERR_IO_ERROR);
  // Two coefficients, then 3 columns, then 11 rows. The bounded search leaves anchors to score, so
  // the checks are reached.
  EXPECT_EQ(code_of(stage(2, 4, 5, 1), R(40, 40, 120, 80)), ERR_IO_ERROR);
  EXPECT_EQ(code_of(stage(1, 3, 5, 1), R(40, 40, 120, 80)), ERR_IO_ERROR);
  EXPECT_EQ(code_of(stage(1, 4, 11, 1), R(40, 40, 120, 80)), ERR_IO_ERROR);
  // A level too narrow for the window scores nothing, whatever the model.
  Stage_Model wide = stage(2, 4, 5, 1);
  // 400 pixels are 100 cells, more than this level has, so the empty list is returned before the
  // two coefficients are noticed.
  wide.window = R(0, 0, 400, 40);
  EXPECT_EQ(evaluate_first_stage(wide, transform_, kUnboundedRect).count(), 0);
}

}  // namespace

namespace {

// Bright 8 x 12 rectangles drawn at the scales of levels 0, 4 and 6, each covering exactly the
// 2 x 3 cells (X..X+1, Y..Y+2) of band 3 of level 2 at its own level, area-weighted so that the
// image matches that geometry after scaling. A table that rewards the top code in a 2 x 3 block
// and penalises it around the block must then score 6 at anchor (X - 1, Y - 1) of level k.
struct planted_t {
  int level, cell_x, cell_y;
};
// Each entry gives the level, then the cell column and row at that level. The rectangles lie apart
// in the image, so none adds to the brightness of another.
constexpr planted_t kPlanted[] = {{0, 10, 8}, {4, 30, 8}, {6, 20, 20}};

boost::shared_ptr<Image> planted_image() {
  Float_Matrix plane;
  plane.allocate(0, 0, 640, 480);
  plane.fill(0.0f);
  for (const planted_t& p : kPlanted) {
    // Four levels halve the image, so level 4 has scale 2 and level 6 about 2.83.
    const double s = std::pow(2.0, p.level / 4.0);
    // Pixel v spans v - 0.5 to v + 0.5, so at scale 1 cells 10 and 11, pixels 40 to 47, run from
    // 39.5 to 47.5.
    const double x0 = (4 * p.cell_x - 0.5) * s, x1 = (4 * p.cell_x + 7.5) * s;
    const double y0 = (4 * p.cell_y - 0.5) * s, y1 = (4 * p.cell_y + 11.5) * s;
    // Length of pixel v that lies between lo and hi, from 0 to 1; a pixel outside gives a negative
    // difference, cut to 0. The product of both directions is the covered share of the pixel's
    // area.
    const auto overlap = [](double lo, double hi, int v) {
      return std::max(0.0, std::min(hi, v + 0.5) - std::max(lo, v - 0.5));
    };
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        plane(x, y) += static_cast<float>(255.0 * overlap(x0, x1, x) * overlap(y0, y1, y));
  }
  Array_List<Float_Matrix> channels(1);
  channels.append(plane);
  return make_float_image(channels, Image::GRAY);
}

TEST(First_Stage_Planted, EachLevelsBestWindowIsItsSquareThroughBothPyramids) {
  pyramid_testing::Model_Set_Builder builder;
  Detection_Model& model = builder.add_model(24, 32);
  model.plain_wavelet_depth = 1;  // critically sampled: band 3 of level 2 on the 4-pixel grid
  Detection_Model_Set set = builder.set();
  Wavelet_Pyramid pyramid(&set);
  detection_parameters_t p(0, 4);
  p.set_max_size(6);
  p.set_search_region(0, 0, 640, 480);
  pyramid.set_image(planted_image(), p);

  // Code 13 when the low band is above 45% of a fully bright cell (255 * 64 * 64).
  const Detection_Feature f = kernel_testing::low_band_feature(
      [](int k) { return k < 11 ? -1e30f + static_cast<float>(k) : 0.45f * 255.0f * 4096.0f; });
  // The eleven low thresholds are equal, since adding up to 10 to -1e30f is lost in rounding, and
  // equal neighbours still count as ascending. An ordinary value therefore gets code 12, or 13
  // once it reaches the last threshold of about 470016.
  std::mt19937 rng(1);
  // The tables start as zeros, so code 12 adds nothing and just the entries for code 13 set below
  // count.
  Stage_Model s = kernel_testing::first_stage_of(f, 4, 5, rng, 0.0f, 0.0f, 5.5f);
  // Quartered, this is 4 x 5 cells, the same as the table.
  s.window = R(0, 0, 16, 20);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The block holds 6 of the 20 cells. A window placed exactly scores 6; one column to the
      // right, three bright cells fall in the block and three on its rim, for a score of 0. The
      // threshold of 5.5 thus needs all six and no bright cell around them.
      const bool block = x >= 1 && x <= 2 && y >= 1 && y <= 3;
      s.features[0].tables(x, y)[13] = block ? 1.0f : -1.0f;
    }
  }

  for (const planted_t& planted : kPlanted) {
    SCOPED_TRACE(planted.level);
    const Candidate_List list =
        evaluate_first_stage(s, pyramid.transform(planted.level, false), kUnboundedRect);
    bool found = false;
    for (int i = 0; i < list.count(); ++i) {
      const Candidate& c = list[i];
      // Skips candidates far from this square, such as those another square may cause on the same
      // level; each one nearby must be the exact anchor.
      if (std::abs(c.x - planted.cell_x) > 4 || std::abs(c.y - planted.cell_y) > 4) continue;
      EXPECT_EQ(c.x, planted.cell_x - 1);
      EXPECT_EQ(c.y, planted.cell_y - 1);
      EXPECT_EQ(c.score, 6.0f);
      found = true;
    }
    EXPECT_TRUE(found);
  }

  // A scalar feature reading the cell at (1, 2) from the anchor, worth 10 on a top cell: near
  // each square it adds to exactly the windows that read one of the square's cells.
  Detection_Feature scalar = s.features[0];
  // Fresh arrays and tables replace the old ones instead of being written in place, because the
  // stage's own feature is evaluated again below.
  scalar.extractions = Array<Extraction>(1);
  scalar.extractions[0] = Extraction{1.0f, 0, 1, 2, -1000, 2, 3};
  scalar.tables = model_io::likelihood_table_t();
  scalar.tables.allocate(0, 0, 1, 1);
  scalar.table_bounds = scalar.tables.bounds();
  Ranged_Array<float> entries;
  entries.allocate(0, 13);
  for (int c = 0; c <= 13; ++c) entries[c] = c == 13 ? 10.0f : 0.0f;
  scalar.tables(0, 0) = entries;
  // No sum can fall below -14, from the 14 rim cells, so every window becomes a candidate and its
  // gain can be checked.
  s.threshold = -100.0f;
  for (const planted_t& planted : kPlanted) {
    SCOPED_TRACE(planted.level);
    const Wavelet_Transform& t = pyramid.transform(planted.level, false);
    const Candidate_List all = evaluate_first_stage(s, t, kUnboundedRect);
    // The scores are saved first because accumulate_scalar_feature changes them inside the list.
    std::vector<float> before;
    for (int i = 0; i < all.count(); ++i) before.push_back(all[i].score);
    feature_kernels::Lighting unit(all.count());
    // Gains of 1 leave the coefficient as it is, so it meets the same threshold as in the dense
    // stage.
    for (int i = 0; i < all.count(); ++i) unit[i] = {1.0f, 1.0f};
    feature_kernels::accumulate_scalar_feature(all, scalar, t, unit);
    int gained = 0;
    for (int i = 0; i < all.count(); ++i) {
      const Candidate& c = all[i];
      if (std::abs(c.x - planted.cell_x) > 6 || std::abs(c.y - planted.cell_y) > 6) continue;
      // The cell this window reads, from the feature's offsets of 1 and 2.
      const int cx = c.x + 1, cy = c.y + 2;
      const bool on_square = cx >= planted.cell_x && cx <= planted.cell_x + 1 &&
                             cy >= planted.cell_y && cy <= planted.cell_y + 2;
      EXPECT_EQ(c.score, before[i] + (on_square ? 10.0f : 0.0f)) << c.x << ", " << c.y;
      gained += on_square;
    }
    // The square has 2 x 3 cells and each is read by exactly one anchor, all of them within the
    // distance tested above.
    EXPECT_EQ(gained, 6);
  }
}

}  // namespace
