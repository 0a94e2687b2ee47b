/*
 * Checks template extraction from the inside out: first the encoding of one feature, then the
 * gathering of coefficients and gains, the stage precode, the landmark mirror and the warp, and at
 * last whole faces run through extract. The small helpers compute expected values by hand or by a
 * second route, so a change in byte order, tie order or rounding shows up as a mismatch. Tests on
 * whole faces share one set of tiny models, written to a temporary tree and loaded once for the
 * suite, and draw synthetic images whose landmarks are derived from a stage's own reference
 * points. The closing test uses a purpose-built model to check that codes of one face agree more
 * than codes of two faces.
 */
#include "production/core/recognition/template_extractor.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <latch>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Points = std::vector<Point_Generic<float>>;

constexpr float kPi = 3.14159265358979f;

// ---- Feature codes ----------------------------------------------------------------------------

struct Code {
  // One symbol per rank, largest magnitude first: a value at index i gives i + 1, or i + 1 + 2n
  // when it is negative. With n = 3, -5 at index 1 becomes 1 + 1 + 6 = 8.
  Bytes ordering;
  // Cut to min(u, b) bytes by code_of, so comparisons never see the filler behind them.
  Bytes magnitude;
};

// Runs quantize_feature on one projected vector. Offsets and scales that a case leaves out become
// 0 and 1, which makes the first magnitude byte the largest magnitude plus 1, truncated.
Code code_of(const std::vector<float>& w, int u, int b, std::vector<float> offsets = {},
             std::vector<float> scales = {}) {
  // resize keeps the values given and fills only the rest, so {5} means offset 5 for the first
  // byte and 0 for the others.
  offsets.resize(16, 0.0f);
  scales.resize(16, 1.0f);
  // The 0xAA filler makes an ordering byte that was not written stand out. The magnitude buffer
  // has 16 bytes whatever b is, and is shortened only after the call.
  Code c{Bytes(static_cast<std::size_t>(u), 0xAA), Bytes(16, 0xAA)};
  Template_Extractor::quantize_feature(w.data(), static_cast<int>(w.size()), offsets.data(),
                                       scales.data(), u, b, c.ordering.data(), c.magnitude.data());
  c.magnitude.resize(static_cast<std::size_t>(std::min(u, b)));
  return c;
}

// The ordering cases pin down ties, signs, zeros and the unsorted short input, each of which
// changes the bytes without changing which values are large.
TEST(QuantizeFeature, SymbolsRanksAndMagnitudes) {
  struct Case {
    std::vector<float> w;
    int u, b;
    Bytes ordering;
  };
  const Case cases[] = {
      {{3, -5, 1}, 3, 2, {8, 1, 3}},
      {{1, 1, 2}, 3, 1, {3, 2, 1}},  // the network leaves the equal pair in descending index order
      {{1, 2, 1}, 3, 1, {2, 1, 3}},
      {{1, -5}, 2, 1, {1, 6}},           // two rows are not sorted
      {{0, -1, -2}, 3, 1, {9, 8, 1}},    // an exact 0 takes the positive symbol
      {{-0.0f, 0, 0, 0}, 2, 1, {1, 2}},  // so does -0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(c.w, c.u, c.b).ordering, c.ordering) << c.w[0] << " " << c.w[1];
  }
  // The sorted magnitudes are 5, 3, 1. The first byte is 5 * 10 + 1.0001, truncated to 51; the
  // second codes the ratio 3 / 5, so 0.6 * 100 + 1.0001 gives 61. The third magnitude gets no byte
  // because b is 2.
  EXPECT_EQ(code_of({3, -5, 1}, 3, 2, {0, 0}, {10, 100}).magnitude, (Bytes{51, 61}));
}

// The offset is subtracted before scaling and 1.0001 is added after it; the sum is then limited to
// 0..255 and truncated. These cases touch both limits and the truncation just above 0.
TEST(QuantizeFeature, MagnitudeClampsAndStopsAtB) {
  EXPECT_EQ(code_of({300, 1, 2}, 3, 1).magnitude, Bytes{255});   // 301.0001 -> 255
  EXPECT_EQ(code_of({3, 1, 2}, 3, 1, {5}).magnitude, Bytes{0});  // -2 + 1.0001 < 0
  EXPECT_EQ(code_of({3, 1, 2}, 3, 1, {4}).magnitude, Bytes{0});  // 0.0001 truncates to 0
  // Only min(U, B) magnitude bytes are written; the destination beyond stays untouched.
  std::vector<float> w{4, 2, 1}, off(3, 0), sc(3, 1);
  // Calls the function directly instead of through code_of, because code_of trims the buffer and
  // would hide a write past min(3, 1) = 1 byte.
  std::uint8_t ordering[3], magnitude[3] = {9, 9, 9};
  Template_Extractor::quantize_feature(w.data(), 3, off.data(), sc.data(), 3, 1, ordering,
                                       magnitude);
  EXPECT_EQ(magnitude[1], 9);
}

// The comparator lists once more, as text, to check the tie orders of the built-in tables.
const char* const kNetworkText[] = {
    "",
    "",
    "",
    "02 01 12",
    "02 13 01 23 12",
    "04 13 02 24 01 23 14 12 34",
    "04 15 02 13 24 35 01 23 45 14 12 34",
    "04 15 26 02 13 46 24 35 01 23 45 14 36 12 34 56",
    "04 15 26 37 02 13 46 57 24 35 01 67 23 45 14 36 12 34 56",
    "01 34 67 12 45 78 01 34 67 25 03 14 58 36 47 25 03 14 57 26 13 46 24 56 23",
    "49 38 27 16 05 14 69 03 58 02 36 79 01 24 57 89 12 46 78 35 25 68 13 47 23 67 34 56 45",
    "0,1 2,3 4,5 6,7 8,9 1,3 5,7 0,2 4,6 8,10 1,2 5,6 9,10 0,4 3,7 1,5 6,10 4,8 5,9 2,6 0,4 3,8 "
    "1,5 6,10 2,3 8,9 1,4 7,10 3,5 6,8 2,4 7,9 5,6 3,4 7,8",
    "0,1 2,3 4,5 6,7 8,9 10,11 1,3 5,7 9,11 0,2 4,6 8,10 1,2 5,6 9,10 0,4 7,11 1,5 6,10 3,7 4,8 "
    "5,9 2,6 0,4 7,11 3,8 1,5 6,10 2,3 8,9 1,4 7,10 3,5 6,8 2,4 7,9 5,6 3,4 7,8"};

// Turns the text for n inputs into comparator pairs, in the order they are applied. The list index
// is n itself, so n must stay within 0..12, and 0 to 2 give an empty network.
std::vector<std::pair<int, int>> parse_network(int n) {
  std::vector<std::pair<int, int>> out;
  std::istringstream in(kNetworkText[n]);
  std::string token;
  while (in >> token) {
    const auto comma = token.find(',');
    // Up to ten inputs every index is a single digit, so "02" is the pair (0, 2). The networks for
    // 11 and 12 need two-digit indices and therefore separate them with a comma.
    if (comma == std::string::npos) {
      out.emplace_back(token[0] - '0', token[1] - '0');
    } else {
      out.emplace_back(std::stoi(token.substr(0, comma)), std::stoi(token.substr(comma + 1)));
    }
  }
  return out;
}

// By the zero-one principle a comparator network that sorts every input of zeros and ones sorts
// any input, so trying all 2^n patterns (4,096 at n = 12) is enough to prove the order. It says
// nothing about which of two equal values comes first, which the second half compares with the
// text networks.
TEST(QuantizeFeature, NetworksSortEveryZeroOneInputAndKeepTheirTieOrder) {
  std::mt19937 rng(5);
  for (int n = 3; n <= 12; ++n) {
    const auto net = parse_network(n);
    for (unsigned bits = 0; bits < (1u << n); ++bits) {
      std::vector<float> w(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) w[i] = (bits >> i) & 1u ? 1.0f : 0.0f;
      const Code c = code_of(w, n, 1);
      // The inputs are 0 or 1, never negative, so a symbol less 1 is directly the index into w.
      for (int k = 1; k < n; ++k) ASSERT_GE(w[c.ordering[k - 1] - 1], w[c.ordering[k] - 1]);
    }
    for (int round = 0; round < 200; ++round) {  // many ties, signs mixed
      std::vector<float> w(static_cast<std::size_t>(n));
      // Only -2, -1, 0 and 1 can occur, so vectors of three or more values are full of equal
      // magnitudes, some with opposite signs. The cast to int comes before the subtraction, as the
      // generator's result is unsigned.
      for (float& x : w) x = static_cast<float>(static_cast<int>(rng() % 4) - 2);
      std::vector<std::pair<float, int>> pairs;
      for (int i = 0; i < n; ++i) pairs.emplace_back(std::fabs(w[i]), i);
      for (const auto& [i, j] : net) {
        // The comparison is strict, so equal magnitudes stay where they are. Using <= here would
        // exchange them and give another tie order.
        if (pairs[i].first < pairs[j].first) std::swap(pairs[i], pairs[j]);
      }
      Bytes expected;
      for (const auto& p : pairs) {
        expected.push_back(
            static_cast<std::uint8_t>(w[p.second] < 0 ? p.second + 2 * n + 1 : p.second + 1));
      }
      ASSERT_EQ(code_of(w, n, 1).ordering, expected) << "n = " << n;
    }
  }
}

// ---- Coefficients, gains and stage precodes --------------------------------------------------

// A transform whose band values encode (level, band, x, y).
class Labelled_Transform : public Wavelet_Transform {
 public:
  // Fills three levels of four bands directly through the inherited members, without running a
  // transform. The windows start at (-3, -4), so code that took storage position 0 for coordinate
  // (0, 0) would return the wrong label.
  Labelled_Transform() {
    num_levels_ = 3;
    for (int l = 0; l < 3; ++l) {
      for (int b = 0; b < 4; ++b) {
        Float_Matrix& m = levels_[l].band[b];
        m.allocate(-3, -4, 30, 34);
        for (int y = m.y_start(); y <= m.y_end(); ++y)
          for (int x = m.x_start(); x <= m.x_end(); ++x) m(x, y) = label(l, b, x, y);
      }
    }
  }
  // No two cells share a label: within these windows x stays inside its 100 and y * 100 inside its
  // 10,000. The largest value is below 2^24, so float holds each label exactly and the tests may
  // compare with EXPECT_EQ. For example, level 1, band 0, x 9, y 11 gives 101109.
  static float label(int l, int b, int x, int y) {
    return static_cast<float>(l * 100000 + b * 10000 + y * 100 + x);
  }
};

// A 40 x 48 box halves at each level: 20 x 24 = 480 values per band, then 10 x 12 = 120, then 5 x
// 6 = 30. Three bands at levels 0 and 1 and four at level 2 make 1440 + 360 + 120 = 1920. Feature
// indices point into this layout, so a change of band order would silently give them other
// coefficients.
TEST(GatherCoefficients, BandsInOrderRowByRow) {
  const Labelled_Transform t;
  const Array<float> c = Template_Extractor::gather_coefficients(t, {0, 0, 40, 48});
  ASSERT_EQ(c.size(), 1920);
  const struct {
    int offset, level, band;
  } starts[] = {{0, 0, 2},    {480, 0, 1},  {960, 0, 0},  {1440, 1, 2}, {1560, 1, 1},
                {1680, 1, 0}, {1800, 2, 3}, {1830, 2, 2}, {1860, 2, 1}, {1890, 2, 0}};
  for (const auto& s : starts) {
    EXPECT_EQ(c[s.offset], Labelled_Transform::label(s.level, s.band, 0, 0)) << s.offset;
  }
  EXPECT_EQ(c[1], Labelled_Transform::label(0, 2, 1, 0));
  EXPECT_EQ(c[20], Labelled_Transform::label(0, 2, 0, 1));  // rows of 20 at level 0
  // Index 1799 is the last value of level 1: band 0 starts at 1680 and holds 120 values, ending at
  // column 9, row 11.
  EXPECT_EQ(c[1799], Labelled_Transform::label(1, 0, 9, 11));
  EXPECT_EQ(c[1919], Labelled_Transform::label(2, 0, 4, 5));
}

TEST(GatherCoefficients, TooFewLevelsOrTooSmallBandsRaise) {
  Wavelet_Transform empty;
  EXPECT_THROW(Template_Extractor::gather_coefficients(empty, {0, 0, 40, 48}), Exception);
  const Labelled_Transform t;
  // A box 80 wide needs 40 columns at level 0, while the labelled bands have 30 and end at x = 26.
  EXPECT_THROW(Template_Extractor::gather_coefficients(t, {0, 0, 80, 48}), Exception);
}

// Level l owns gains 8l to 8l + 7, with g1 at the even places and g2 at the odd ones. For level 1
// that is 3 * 0.25 = 0.75 and 5 * 0.25 = 1.25, four times over.
TEST(MakeGains, EightPerLevelAlternating) {
  Array<float> scales(3);
  scales[0] = 0.5f, scales[1] = 0.25f, scales[2] = 2.0f;
  const Array<float> g = Template_Extractor::make_gains(3.0f, 5.0f, scales, 3);
  ASSERT_EQ(g.size(), 24);
  for (int l = 0; l < 3; ++l) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(g[8 * l + 2 * k], 3.0f * scales[l]);
      EXPECT_EQ(g[8 * l + 2 * k + 1], 5.0f * scales[l]);
    }
  }
}

// Builds a feature from plain lists and gives every side the same data, so the side a test passes
// does not affect its result. The projection is listed row by row, one row per projected value and
// one column per input.
Recognition_Feature hand_feature(std::vector<int> first, std::vector<int> second,
                                 std::vector<float> means, std::vector<float> scales, int rows,
                                 std::vector<float> projection, int u, int b,
                                 std::vector<float> offsets, std::vector<float> mscales) {
  auto array_of = [](const auto& v) {
    Array<typename std::decay_t<decltype(v)>::value_type> a(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    return a;
  };
  Recognition_Feature f;
  // An empty list of means marks the feature as not normalised.
  f.is_normalized = means.empty() ? 0 : 1;
  for (auto& s : f.sides) {
    s.first_indices = array_of(std::vector<std::int32_t>(first.begin(), first.end()));
    s.second_indices = array_of(std::vector<std::int32_t>(second.begin(), second.end()));
    s.means = array_of(means);
    s.scales = array_of(scales);
    const int t = static_cast<int>(first.size());
    // x runs over the inputs and y over the projected values, hence width t and height rows. With
    // no inputs the matrix has width 0 but still rows projected values.
    s.projection.allocate(0, 0, t, rows);
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < t; ++j) s.projection(j, r) = projection[r * t + j];
    s.magnitude_offsets = array_of(offsets);
    s.magnitude_scales = array_of(mscales);
    s.ordering_length = u;
    s.magnitude_length = b;
  }
  return f;
}

// Two features are encoded in a row to check both the arithmetic and how far each one advances the
// output: 3 + 4 ordering bytes, but min(3, 2) + min(4, 1) = 3 magnitude bytes.
TEST(QuantizeStage, ByHand) {
  Template_Extractor::transform_t t{Array<float>(10), Array<float>(4)};
  std::fill(t.coefficients.begin(), t.coefficients.end(), 0.0f);
  std::fill(t.gains.begin(), t.gains.end(), 1.0f);
  // Feature 0 reads coefficient 5 with gain 1 and coefficient 7 with gain 2, so only these cells
  // differ from the fill values. Reading a wrong index would give 0 or an unscaled product.
  t.coefficients[5] = 2.0f, t.coefficients[7] = -1.0f, t.gains[1] = 3.0f, t.gains[2] = 0.5f;
  Array<Recognition_Feature> features(2);
  // v = ((2·3 − 1)·0.5, (−1·0.5 − 0)·2) = (2.5, −1); w = (2.5, −1, 1.5): symbols 1, 3, 2 + 6.
  features[0] = hand_feature({5, 7}, {1, 2}, {1, 0}, {0.5f, 2}, 3, {1, 0, 0, 1, 1, 1}, 3, 2, {0, 0},
                             {10, 100});
  // t = 0: every projected value is 0; U > B still advances the magnitude position by B only.
  features[1] = hand_feature({}, {}, {}, {}, 4, {}, 4, 1, {-2}, {1});
  const Precode p = Template_Extractor::quantize_stage(t, features, 0);
  EXPECT_EQ(Bytes(p.ordering.begin(), p.ordering.end()), (Bytes{1, 3, 8, 1, 2, 3, 4}));
  // 2.5 * 10 + 1.0001 gives 26 and (1.5 / 2.5) * 100 + 1.0001 gives 61. The second feature
  // projects to zeros, and its offset of -2 yields 0 + 2 + 1.0001, truncated to 3.
  EXPECT_EQ(Bytes(p.magnitude.begin(), p.magnitude.end()), (Bytes{26, 61, 3}));
}

// ---- Landmarks and alignment -----------------------------------------------------------------

Detected_Object landmark(int category, float x, float y) {
  Detected_Object d;
  d.model_category = category;
  d.x = x;
  d.y = y;
  return d;
}

// The last column of a 640-wide window is 639, so x = 100 becomes 539 and x = 300 becomes 339. The
// categories travel with their points: the list then starts with 4, 3, and it is the position in
// the list that tells the warp which eye is which.
TEST(ReflectLandmarks, MirrorsInTheWindowAndSwapsTheEyes) {
  Array_List<Detected_Object> l;
  l.append(landmark(3, 100, 7));
  l.append(landmark(4, 300, 8));
  l.append(landmark(5, 0, 9));
  const Array_List<Detected_Object> m = reflect_landmarks(l, {0, 0, 640, 480});
  ASSERT_EQ(m.count(), 3);
  EXPECT_EQ(m[0].model_category, 4);
  EXPECT_EQ(m[0].x, 339.0f);
  EXPECT_EQ(m[0].y, 8.0f);
  EXPECT_EQ(m[1].model_category, 3);
  EXPECT_EQ(m[1].x, 539.0f);
  EXPECT_EQ(m[2].x, 639.0f);
  // Lists share their storage on copy, so the mirror has to build a list of its own; otherwise the
  // caller's landmarks would be mirrored too.
  EXPECT_EQ(l[0].x, 100.0f);  // the input is untouched
}

// Models written to a temporary tree: nine tiny ones under their catalogue names.
class Models : public ::testing::Test {
 protected:
  // Runs once for the suite, as the tests only read the models. The process id in the directory
  // name keeps test processes running at the same time apart.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() /
                         ("template_extractor_" + std::to_string(::getpid())));
    using namespace model_files_testing;
    unsigned seed = 1;
    for (const char* name :
         {"face.face.y0-y0-22-b-N", "face.face.y0-yp18-25-N", "face.face.y0-yp30-25-N",
          "face.face.yn18-yp30-25-N", "face.face.yp18-yp30-25-N", "face.face.yn18-yp18-25-N",
          "face.face.yp18-yp18-25-N", "face.face.yn30-yp30-25-N", "face.face.yp30-yp30-25-N"}) {
      // The seed rises from model to model, giving each its own random content.
      write_file(*root_ / "recognition" / name / "full_model.bin",
                 full_model_bytes(tiny_model(3, 3, 16, seed++)));
    }
    manager_ = new Recognition_Model_Manager(root_->string(), "recognition");
  }
  static void TearDownTestSuite() {
    // The manager goes first, then the files, and root_ last because remove_all still needs the
    // path.
    delete manager_;
    fs::remove_all(*root_);
    delete root_;
  }
  // The group points at models owned by manager_, so it may be used until the suite is torn down.
  static Recognition_Model_Group group(int kind) { return manager_->get_models(kind); }
  // Looks the name up among the kind 3 models and throws when it is absent, so a misspelt name
  // fails the test at once.
  static const Recognition_Model& model(const std::string& name) {
    for (const Recognition_Model* m : group(3).models) {
      if (name == m->name.data()) return *m;
    }
    throw std::runtime_error(name);
  }
  // Stage i of side 0 of the first kind 2 model. The tests take their landmark geometry from it.
  static const Recognition_Model::stage_metadata_t& stage(int i) {
    return group(2).models[0]->sides[0].stages[i];
  }

  static fs::path* root_;
  static Recognition_Model_Manager* manager_;
};
fs::path* Models::root_ = nullptr;
Recognition_Model_Manager* Models::manager_ = nullptr;

// Landmarks at the reference points scaled by k, turned by degrees about their centroid and
// moved to centre.
Array_List<Detected_Object> posed_landmarks(const Recognition_Model::stage_metadata_t& st, float k,
                                            float degrees, Point_Generic<float> centre) {
  Point_Generic<float> mean;
  // Dividing by 3 makes this the centroid only for exactly three reference points, although the
  // loop below follows the actual count.
  for (const auto& q : st.reference_points) mean.x += q.x / 3, mean.y += q.y / 3;
  const float c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
  Array_List<Detected_Object> l;
  for (int i = 0; i < st.reference_points.count(); ++i) {
    const float dx = (st.reference_points[i].x - mean.x) * k;
    const float dy = (st.reference_points[i].y - mean.y) * k;
    // The points get categories 3, 4 and 5 in list order, the order a recognisable face must have.
    // With k = 0 they all fall on centre, which the tests use to provoke a degenerate alignment.
    l.append(landmark(3 + i, centre.x + c * dx - s * dy, centre.y + s * dx + c * dy));
  }
  return l;
}

// Reads between pixels. The cell to the right and the row below are read even when the fraction is
// 0, so x and y must stay at least one pixel clear of the far edges.
float bilinear(const Float_Matrix& m, float x, float y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const float fx = x - x0, fy = y - y0;
  return (1 - fy) * ((1 - fx) * m(x0, y0) + fx * m(x0 + 1, y0)) +
         fy * ((1 - fx) * m(x0, y0 + 1) + fx * m(x0 + 1, y0 + 1));
}

// Warping a plane of x values and one of y values turns the output into a map of source positions.
// At the spot where a reference point lands, the two outputs must read back the landmark's own
// position, for each stage, angle and face size.
TEST_F(Models, AlignmentCarriesTheLandmarksOntoTheReferencePoints) {
  // Planes holding their own x and y: the warp of each shows where a template pixel came from.
  Float_Matrix xs, ys;
  xs.allocate(0, 0, 400, 400);
  ys.allocate(0, 0, 400, 400);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x)
      xs(x, y) = static_cast<float>(x), ys(x, y) = static_cast<float>(y);
  // Distance between the eyes in template pixels for stages 0, 1 and 2. It depends on the stage's
  // scale alone, so it must come out the same for both values of k and all angles.
  const float eye_distances[] = {11.9f, 19.0f, 23.7f};
  for (int i = 0; i < 3; ++i) {
    const auto& st = stage(i);
    Point_Generic<float> q_mean;
    for (const auto& q : st.reference_points) q_mean.x += q.x / 3, q_mean.y += q.y / 3;
    for (float degrees : {-30.0f, 0.0f, 30.0f}) {
      for (float k : {0.07f, 0.1f}) {
        const auto l = posed_landmarks(st, k, degrees, {200.5f, 190.25f});
        const Float_Matrix wx = Template_Extractor::align_face(xs, l, st);
        const Float_Matrix wy = Template_Extractor::align_face(ys, l, st);
        EXPECT_EQ(wx.bounds().x, -47);
        EXPECT_EQ(wx.width(), 134);
        EXPECT_EQ(wx.height(), 142);
        Point_Generic<float> at[3];
        for (int p = 0; p < 3; ++p) {
          // (19.5, 23.5) is the middle of a 40 x 48 box whose pixels run from 0 to 39 and 0 to 47.
          // The stage's offset is subtracted from it and the reference point's scaled distance
          // from the centroid is added.
          at[p] = {19.5f - st.centre_offset_x +
                       st.alignment_scale * (st.reference_points[p].x - q_mean.x),
                   23.5f - st.centre_offset_y +
                       st.alignment_scale * (st.reference_points[p].y - q_mean.y)};
          EXPECT_NEAR(bilinear(wx, at[p].x, at[p].y), l[p].x, 0.25f) << i << " " << degrees;
          EXPECT_NEAR(bilinear(wy, at[p].x, at[p].y), l[p].y, 0.25f) << i << " " << degrees;
        }
        EXPECT_NEAR(std::hypot(at[0].x - at[1].x, at[0].y - at[1].y), eye_distances[i], 0.05f);
      }
    }
  }
}

// Each set of landmarks fails for its own reason: no extent, one coordinate that is not a number,
// and a scale that is too small. All must raise the same error code instead of returning a warp.
TEST_F(Models, UnusableAlignmentsRaise) {
  Float_Matrix plane;
  plane.allocate(0, 0, 64, 64);
  plane.fill(1.0f);
  const auto& st = stage(0);
  auto same = posed_landmarks(st, 0.0f, 0, {30, 30});  // all at one point: infinite scale
  auto nan = posed_landmarks(st, 0.1f, 0, {30, 30});
  nan[2].y = std::nanf("");
  // The eyes end up about 20 * 296.67 = 5,933 pixels apart. Bringing them to 11.9 template pixels
  // takes a scale near 0.002, below the limit of 1/128, about 0.0078.
  auto huge = posed_landmarks(st, 20.0f, 0, {30, 30});  // eyes ~6,000 px apart
  for (const auto* l : {&same, &nan, &huge}) {
    try {
      Template_Extractor::align_face(plane, *l, st);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
      EXPECT_NE(std::string(e.what()).find("Template_Extractor::align_face"), std::string::npos);
    }
  }
}

// ---- Recognisable faces and extraction ------------------------------------------------------

// A cartoon face: a lit gradient with dark blobs at the eyes and the nose base, its eyes
// eye_distance apart, turned by degrees about centre, on a 640 x 480 plane.
struct Cartoon {
  Array_List<Detected_Object> landmarks;
  boost::shared_ptr<Image> image;
};

// The same arguments give the same image, as the noise comes from a seeded generator. Dividing by
// 296.67, the distance between the eyes' reference points, turns eye_distance into the factor
// posed_landmarks expects.
Cartoon cartoon(const Recognition_Model::stage_metadata_t& st, float eye_distance, float degrees,
                Point_Generic<float> centre = {320, 240}, unsigned seed = 1) {
  Cartoon c;
  c.landmarks = posed_landmarks(st, eye_distance / 296.67f, degrees, centre);
  Float_Matrix plane;
  plane.allocate(0, 0, 640, 480);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
  // The blobs grow with the face: eyes 60 pixels apart give a sigma of 7.5 pixels, so the features
  // keep their proportions at other sizes.
  const float sigma = eye_distance / 8;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      // The gradient and the noise keep the face from being symmetric, which lets the tests tell a
      // mirrored template from a direct one.
      float v = 90.0f + 0.1f * x + 0.05f * y + noise(rng);
      for (const Detected_Object& l : c.landmarks) {
        const float d2 = (x - l.x) * (x - l.x) + (y - l.y) * (y - l.y);
        v -= 70.0f * std::exp(-d2 / (2 * sigma * sigma));
      }
      plane(x, y) = v;
    }
  }
  Array_List<Float_Matrix> channels;
  channels.append(plane);
  c.image = make_float_image(channels, Image::GRAY);
  return c;
}

// The yaw is simply assigned and need not match the picture. Tests can therefore choose the model
// sides through yaw while the image and landmarks stay the same.
Object face_of(const Cartoon& c, float yaw, bool pose = true) {
  Object face;
  face.detection.model_category = 2;
  face.detection.x = 320;
  face.detection.y = 240;
  face.detection.width = 24;
  face.detection.height = 32;
  face.detection.scale_factor = 4.0f;
  face.detection.yaw = yaw;
  face.landmarks = Array_List<Detected_Object>();  // its own list: lists share on copy
  for (const Detected_Object& l : c.landmarks) face.landmarks.append(l);
  face.used_landmark_pose_determination = pose;
  return face;
}

struct Made {
  std::string model;
  // 1 stands for side 0 and 2 for side 1. The y0-y0 model carries 3 and appears once per mirror
  // state, not once per side.
  int argument;
  bool reflected;
  bool operator==(const Made&) const = default;
};
[[maybe_unused]] std::ostream& operator<<(std::ostream& o, const Made& m) {
  return o << m.model << "/" << m.argument << "/" << m.reflected;
}

// Lists templates in stored order, so comparing the result also checks the order of extraction. An
// empty filter keeps every model.
std::vector<Made> made(const Object& face, const std::string& only = "") {
  std::vector<Made> out;
  for (const Recognition_Template& t : face.templates) {
    if (only.empty() || t.model == only) out.push_back({t.model, t.argument, t.is_reflected});
  }
  return out;
}

Bytes bytes(const Array<unsigned char>& a) { return Bytes(a.begin(), a.end()); }

// Every byte of a template, stage after stage.
Bytes all_bytes(const Array<Precode>& precodes) {
  Bytes out;
  for (const Precode& p : precodes) {
    out.insert(out.end(), p.ordering.begin(), p.ordering.end());
    out.insert(out.end(), p.magnitude.begin(), p.magnitude.end());
  }
  return out;
}

void expect_same_precodes(const Array<Precode>& a, const Array<Precode>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (int i = 0; i < a.size(); ++i) {
    EXPECT_EQ(bytes(a[i].ordering), bytes(b[i].ordering));
    EXPECT_EQ(bytes(a[i].magnitude), bytes(b[i].magnitude));
  }
}

// Models, sides and mirror flags are compared first. When they differ the helper returns there, so
// the loop below can index both lists by the same count.
void expect_same_templates(const Object& a, const Object& b) {
  ASSERT_EQ(made(a), made(b));
  for (int i = 0; i < a.templates.count(); ++i) {
    expect_same_precodes(a.templates[i].precodes, b.templates[i].precodes);
  }
}

// Kind 1 must be refused even with an empty model list. Of the accepted kinds, 3 and 4 add
// mirrored templates, and 4 replaces the requested tolerance with 0.
TEST_F(Models, KindsAndTheirModes) {
  try {
    Template_Extractor(Recognition_Model_Group(Array<const Recognition_Model*>(0), 1), 5.99f, 1, 0,
                       false);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    EXPECT_NE(std::string(e.what()).find("Template_Extractor::Template_Extractor()"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find(":54"), std::string::npos);
  }
  const struct {
    int kind;
    float tolerance;
    bool reflected;
  } modes[] = {{0, 5.99f, false}, {2, 5.99f, false}, {3, 5.99f, true}, {4, 0.0f, true}};
  for (const auto& m : modes) {
    const Template_Extractor e(group(m.kind), 5.99f, 1, 0, false);
    EXPECT_EQ(e.yaw_tolerance(), m.tolerance);
    EXPECT_EQ(e.extract_reflected(), m.reflected);
  }
  int threads = -1;  // the count applies to the constructing thread only
  // A thread of its own keeps the OpenMP setting of the test's thread as it was. It starts at 3
  // and asks for 0, so the 1 read afterwards can only come from the constructor's clamp.
  std::thread([&] {
    omp_set_num_threads(3);
    const Template_Extractor e(group(2), 5.99f, 0, 0, false);
    threads = omp_get_max_threads();
  }).join();
  EXPECT_EQ(threads, 1);
}

// The rows sit on both sides of each kind's yaw limit and show which kinds need a pose. Kind 2
// accepts a face without one, kinds 3 and 4 do not, and kind 0 accepts no face here.
TEST_F(Models, RecognisableFaces) {
  const Cartoon c = cartoon(stage(0), 60, 0);
  const Template_Extractor none(group(0), 5.99f, 1, 0, false);
  const Template_Extractor frontal(group(2), 5.99f, 1, 0, false);
  const Template_Extractor multi(group(3), 5.99f, 1, 0, false);
  const Template_Extractor fast(group(4), 5.99f, 1, 0, false);
  const struct {
    const Template_Extractor* e;
    float yaw;
    bool pose;
    bool expected;
  } cases[] = {
      {&frontal, 17.5f, false, true}, {&frontal, 17.5f, true, true},
      {&frontal, 18.5f, true, false}, {&frontal, -18.5f, true, false},
      {&multi, 42.0f, true, false},   {&multi, -42.0f, true, false},
      {&multi, 0.0f, false, false},   {&fast, 36.0f, true, true},
      {&fast, -36.0f, true, true},    {&fast, -36.5f, true, false},
      {&fast, 0.0f, false, false},    {&none, 0.0f, true, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.e->is_recognizable_object(face_of(c, k.yaw, k.pose)), k.expected)
        << k.e->models().kind << " " << k.yaw << " " << k.pose;
  }
  // Walks from -41.9 to 41.9 degrees in steps of 0.1. Counting in whole tenths avoids the rounding
  // that repeated addition of 0.1f would pile up right at the range ends.
  for (int tenth = -419; tenth <= 419; ++tenth) {  // the widened ranges leave no gap
    ASSERT_TRUE(multi.is_recognizable_object(face_of(c, static_cast<float>(tenth) / 10.0f)))
        << tenth;
  }
  const struct {
    std::vector<int> categories;
    bool expected;
  } orders[] = {{{4, 3, 5}, false}, {{3, 4}, false},    {{3, 4, 5, 9}, true},
                {{3, 6, 7}, false}, {{5, 4, 3}, false}, {{3, 4, 5}, true}};
  // The first three landmarks must have categories 3, 4, 5 in that order, and further ones do not
  // matter here. Positions are not examined: the points all coincide, yet the face counts as
  // recognisable.
  for (const auto& o : orders) {
    Object face = face_of(c, 0);
    face.landmarks = Array_List<Detected_Object>();
    for (int cat : o.categories) face.landmarks.append(landmark(cat, 300, 240));
    EXPECT_EQ(frontal.is_recognizable_object(face), o.expected) << o.categories.size();
  }
}

const std::string kB22 = "face.face.y0-y0-22-b-N", kP18 = "face.face.y0-yp18-25-N",
                  kP30 = "face.face.y0-yp30-25-N", kN18 = "face.face.yn18-yp30-25-N";

// Checks which templates a yaw produces, then compares some of them with direct calls of
// extract_precodes, to make sure the recorded side and mirror flag describe the warp that was
// really made.
TEST_F(Models, TemplatesByModelSideAndMirror) {
  const Cartoon c = cartoon(stage(0), 60, 5);
  Image& image = *c.image;
  const Template_Extractor multi(group(3), 5.99f, 1, 0, false);
  const auto& filter = multi.lighting_filter();
  Object face = face_of(c, 0);
  multi.extract(c.image, face);
  EXPECT_EQ(face.template_type, 3);
  EXPECT_EQ(made(face), (std::vector<Made>{{kB22, 3, false},
                                           {kB22, 3, true},
                                           {kP18, 1, false},
                                           {kP18, 1, true},
                                           {kP30, 1, false},
                                           {kP30, 1, true}}));
  for (int i = 0; i < face.templates.count(); ++i) {
    EXPECT_TRUE(model(face.templates[i].model).fits(face.templates[i])) << i;
  }

  // Yaw 10 lies in both widened sides of y0-yp18; mirrored (-10) only in side 0.
  const Recognition_Model& p18 = model(kP18);
  Object ten = face_of(c, 10);
  multi.extract(c.image, ten);
  ASSERT_EQ(made(ten, kP18),
            (std::vector<Made>{{kP18, 1, false}, {kP18, 2, false}, {kP18, 1, true}}));
  // The assertion above has shown that the model is present, so this search ends inside the list.
  int first = 0;
  while (ten.templates[first].model != kP18) ++first;
  // Follows the order asserted above: side 0, side 1, then side 0 again with the mirror, which is
  // why only i == 2 passes true.
  const int sides[] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    expect_same_precodes(
        ten.templates[first + i].precodes,
        Template_Extractor::extract_precodes(p18, image, c.landmarks, sides[i], i == 2, filter));
  }
  // Both come from side 0 and differ only in the mirror. Without this check, an extractor that
  // ignored the flag would still match, since the expected precodes come from the same function.
  EXPECT_NE(all_bytes(ten.templates[first].precodes), all_bytes(ten.templates[first + 2].precodes));

  // Range ends are inclusive: 12.0 with tolerance 0 is in both sides.
  const Template_Extractor fast(group(4), 5.99f, 1, 0, false);
  Object twelve = face_of(c, 12.0f);
  fast.extract(c.image, twelve);
  EXPECT_EQ(made(twelve, kP18),
            (std::vector<Made>{{kP18, 1, false}, {kP18, 2, false}, {kP18, 1, true}}));

  // Side 0 of yn18-yp30 is the mirrored one: a face at -18 is mirrored for it when r = 0; at
  // r = 1 (+18) no side applies.
  Object left = face_of(c, -18.0f);
  multi.extract(c.image, left);
  ASSERT_EQ(made(left, kN18), (std::vector<Made>{{kN18, 1, false}}));
  const Recognition_Model& n18 = model(kN18);
  for (const Recognition_Template& x : left.templates) {
    if (x.model != kN18) continue;
    // The side's own mirroring combines with the flag, so false gives the mirrored warp here and
    // true undoes it. That is why a template recorded as not reflected equals the mirrored
    // precodes.
    const auto mirrored =
        Template_Extractor::extract_precodes(n18, image, c.landmarks, 0, false, filter);
    const auto unmirrored =
        Template_Extractor::extract_precodes(n18, image, c.landmarks, 0, true, filter);
    expect_same_precodes(x.precodes, mirrored);
    EXPECT_NE(all_bytes(x.precodes), all_bytes(unmirrored));
  }
}

// A frontal group over a copy of the frontal model whose stage records went through doctor.
struct Doctored {
  // Owned here because pointers[0] refers to it. A copied or moved Doctored would still point at
  // the old object, and extractors built from group() may be used only while this one lives.
  Recognition_Model copy;
  Array<const Recognition_Model*> pointers{1};
  template <typename Doctor>
  Doctored(const Recognition_Model& model, Doctor doctor) : copy(model) {
    for (auto& side : copy.sides) {
      // The records are changed one by one and collected in a new list. As lists share storage on
      // copy, editing them in place would also alter the manager's model and with it the other
      // tests.
      Array_List<Recognition_Model::stage_metadata_t> stages;
      for (Recognition_Model::stage_metadata_t st : side.stages) {
        doctor(st);
        stages.append(st);
      }
      side.stages = stages;
    }
    pointers[0] = &copy;
  }
  Recognition_Model_Group group() const { return Recognition_Model_Group(pointers, 2); }
};

// Each case fails at a different step of extraction, and the face must come out as it went in. The
// helper then extracts again from the same face with sound landmarks and an unchanged model.
TEST_F(Models, FailuresLeaveTheFaceUnchangedAndARetryWorks) {
  const Cartoon c = cartoon(stage(0), 60, 0);
  Array_List<Recognition_Template> before;
  before.append(Recognition_Template());
  // The face is taken by value, so changes to its fields stay within one case. The number is
  // searched for in the message after a colon, which tells apart failures that share an error
  // code.
  auto expect_failure = [&](const Template_Extractor& e, Object face, int line) {
    // Type 1 differs from the kind 2 being extracted, so the call cannot stop early on the ground
    // that the templates are already there.
    face.set_templates(before, 1);
    try {
      e.extract(c.image, face);
      ADD_FAILURE() << line;
    } catch (const Exception& x) {
      EXPECT_EQ(x.code(), ERR_UNIMPLEMENTED);
      EXPECT_NE(std::string(x.what()).find(":" + std::to_string(line)), std::string::npos)
          << x.what();
    }
    EXPECT_EQ(face.template_type, 1);
    // Compares addresses, not contents: the face must still hold the very same list, not an equal
    // one built anew.
    EXPECT_EQ(face.templates.begin(), before.begin());
    face.template_type = 0;  // a retry with sound data works
    face.landmarks = face_of(c, 0).landmarks;
    Template_Extractor(group(2), 5.99f, 1, 0, false).extract(c.image, face);
    EXPECT_EQ(face.templates.count(), 1);
  };
  const Template_Extractor frontal(group(2), 5.99f, 1, 0, false);
  Object four = face_of(c, 0);
  // A fourth landmark passes the recognisable check, which looks only at the first three, but
  // extraction insists on an exact set and raises.
  four.landmarks.append(landmark(9, 300, 300));
  expect_failure(frontal, four, 514);
  const Doctored alignment(model(kB22), [](auto& st) { st.alignment_kind = 1; });
  expect_failure(Template_Extractor(alignment.group(), 5.99f, 1, 0, false), face_of(c, 0), 517);
  const Doctored lighting(model(kB22), [](auto& st) { st.lighting_correction_kind = 4; });
  expect_failure(Template_Extractor(lighting.group(), 5.99f, 1, 0, false), face_of(c, 0), 544);
  Object same_point = face_of(c, 0);
  for (auto& l : same_point.landmarks) l.x = 300, l.y = 200;
  expect_failure(frontal, same_point, 470);
  Object huge = face_of(c, 0);
  // 12 * 296.67 is about 3,560 pixels, so the scale falls near 0.0033. It is finite but too small,
  // and so fails at another place than the coinciding points above.
  huge.landmarks = posed_landmarks(stage(0), 12.0f, 0, {320, 240});  // eyes ~3,500 px apart
  expect_failure(frontal, huge, 474);
}

// Covers the calls that make no new templates: a face with an id is refused, a repeated call keeps
// what is there, and an unsuitable face gets an empty list.
TEST_F(Models, GalleryFacesRepeatedCallsAndThumbnails) {
  const Cartoon c = cartoon(stage(0), 60, 0);
  const Template_Extractor frontal(group(2), 5.99f, 1, 0, true);
  Object member = face_of(c, 0);
  // Having an id is what makes the face refuse new templates. The error must come before any
  // change, so not even a thumbnail may appear although this extractor makes them.
  member.id = 7;
  try {
    frontal.extract(c.image, member);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_CANNOT_MODIFY_TEMPLATES);
    EXPECT_NE(std::string(e.what()).find("Template_Extractor::extract"), std::string::npos);
  }
  EXPECT_EQ(member.template_type, 0);
  EXPECT_EQ(member.templates.count(), 0);
  EXPECT_FALSE(member.has_thumbnail());

  Object face = face_of(c, 0);
  frontal.extract(c.image, face);
  ASSERT_EQ(face.templates.count(), 1);
  ASSERT_TRUE(face.has_thumbnail());
  // Kept as an address, so the later comparison proves that the second call left the templates
  // alone and did not recompute equal ones.
  const auto list = face.templates.begin();
  const auto thumbnail = face.thumbnail.bytes();
  face.remove_thumbnail();
  frontal.extract(c.image, face);  // remakes the thumbnail, keeps the templates
  EXPECT_EQ(face.templates.begin(), list);
  EXPECT_EQ(bytes(face.thumbnail.bytes()), bytes(thumbnail));

  // Not recognisable: an empty list and the kind, no error; kind 0 makes no thumbnail.
  Object unposed = face_of(c, 0, false);
  Template_Extractor(group(3), 5.99f, 1, 0, true).extract(c.image, unposed);
  EXPECT_EQ(unposed.template_type, 3);
  EXPECT_EQ(unposed.templates.count(), 0);
  Object plain = face_of(c, 0);
  // A new face already has type 0, which would hide whether the call did anything. Starting from 2
  // makes the switch to kind 0 visible.
  plain.template_type = 2;
  Template_Extractor(group(0), 5.99f, 1, 0, true).extract(c.image, plain);
  EXPECT_EQ(plain.template_type, 0);
  EXPECT_EQ(plain.templates.count(), 0);
  EXPECT_FALSE(plain.has_thumbnail());
}

// Splitting the work inside one extraction and running several extractions side by side must both
// leave every template byte unchanged.
TEST_F(Models, SameTemplatesForAnyThreadCountAndFromParallelCallers) {
  // Eyes 120 px apart: the warps render planes large enough to be shared among threads.
  const Cartoon c = cartoon(stage(0), 120, -8);
  auto extract = [&](int threads, float yaw) {
    Object face = face_of(c, yaw);
    Template_Extractor(group(3), 5.99f, threads, 0, false).extract(c.image, face);
    return face;
  };
  const Object serial = extract(1, 10);
  ASSERT_GT(serial.templates.count(), 0);
  for (int threads : {2, 4, 8}) expect_same_templates(extract(threads, 10), serial);
  // The constructors called in the loop raised this thread's OpenMP count to 8, so it is put back
  // before the next part.
  omp_set_num_threads(1);

  // Each yaw occurs twice, so some threads do identical work at once while others use different
  // models and sides.
  const float yaws[] = {10, -20, 0, 30, 10, -20, 0, 30};
  std::vector<Object> expected;
  for (float yaw : yaws) expected.push_back(extract(1, yaw));
  c.image->get_float_channels(Image::GRAY);  // Image has no lock: build the planes first
  const Template_Extractor shared(group(3), 5.99f, 1, 0, false);
  std::vector<Object> faces;
  for (float yaw : yaws) faces.push_back(face_of(c, yaw));
  // Holds all eight threads until the last has arrived, so their extractions overlap rather than
  // run one after another.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Image and extractor are shared, while each thread writes only to its own element of faces.
      // The vector is complete before the first thread starts, so its elements do not move.
      shared.extract(c.image, faces[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) expect_same_templates(faces[i], expected[i]);
}

// Writes a face to disk and reads it back. The templates must keep their bytes, and each must
// still fit the model it names.
TEST_F(Models, TemplatesSurviveADataFile) {
  const Cartoon c = cartoon(stage(0), 60, 3);
  Object face = face_of(c, 10);
  Template_Extractor(group(3), 5.99f, 1, 0, false).extract(c.image, face);
  const fs::path file = fs::temp_directory_path() /
                        ("template_extractor_face_" + std::to_string(::getpid()) + ".data");
  face.to_data_dictionary().write_file(file.c_str());
  Data_Dictionary read;
  read.read_file(file.c_str());
  fs::remove(file);
  const Object back(read);
  expect_same_templates(back, face);
  EXPECT_EQ(back.template_type, 3);
  for (const Recognition_Template& t : back.templates) EXPECT_TRUE(model(t.model).fits(t));
}

// A face whose texture lives in its own frame: reference-point units (the eyes 296.7 apart) about
// the reference centroid. Seen at eye_distance, turned by degrees, centred at centre.
Cartoon textured_face(const Recognition_Model::stage_metadata_t& st, unsigned identity,
                      float eye_distance, float degrees, Point_Generic<float> centre) {
  // The identity alone seeds the texture, so the same number gives the same waves at any size,
  // angle or position. That is what makes a second picture a copy of the same face.
  std::mt19937 rng(identity);
  std::uniform_real_distribution<float> angle(0, 2 * kPi), wavelength(50, 220);
  struct Wave {
    float kx, ky, phase;
  } waves[12];
  // Wavelengths are in reference units. With the eyes 60 pixels apart k is about 0.202, so 50 to
  // 220 units become roughly 10 to 44 pixels, coarse enough to survive the reduction to template
  // size.
  for (Wave& w : waves) {
    const float a = angle(rng), l = wavelength(rng);
    w = {2 * kPi * std::cos(a) / l, 2 * kPi * std::sin(a) / l, angle(rng)};
  }
  const float k = eye_distance / 296.67f;
  const float c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
  Cartoon out;
  out.landmarks = posed_landmarks(st, k, degrees, centre);
  Float_Matrix plane;
  plane.allocate(0, 0, 640, 480);
  plane.fill(120.0f);
  for (int y = 120; y < 360; ++y) {  // the warps read only the face's surroundings
    for (int x = 200; x < 440; ++x) {
      // Takes the pixel back into the face's frame: shift to the centre and divide by k here, then
      // apply the inverse rotation below. It undoes what posed_landmarks does, so texture and
      // landmarks move together.
      const float dx = (static_cast<float>(x) - centre.x) / k;
      const float dy = (static_cast<float>(y) - centre.y) / k;
      const float u = c * dx + s * dy, v = -s * dx + c * dy;  // face frame
      float value = 120.0f;
      for (const Wave& w : waves) value += 12.0f * std::sin(w.kx * u + w.ky * v + w.phase);
      plane(x, y) = value;
    }
  }
  Array_List<Float_Matrix> channels;
  channels.append(plane);
  out.image = make_float_image(channels, Image::GRAY);
  return out;
}

// 50 features per stage whose trees give 10 when the first symbols of the two codes agree.
model_files_testing::model_description_t agreement_model() {
  using namespace model_files_testing;
  std::vector<node_t> tree{make_node(1, 0, 8, 0, 1)};
  // The first symbols possible with four projected values: 1 to 4 for positive ones, and 1 + 8 to
  // 4 + 8 for negative ones. Changing the projection height below would change this list as well.
  const int symbols[] = {1, 2, 3, 4, 9, 10, 11, 12};
  for (int i = 0; i < 8; ++i) tree.push_back(make_node(1, symbols[i], 1, 0, 8));
  // Each of these nodes sits eight places after the one for the same symbol from the loop before,
  // so both loops must go through the symbols in the same order.
  for (int i = 0; i < 8; ++i) tree.push_back(make_node(0, symbols[i], 0, 10, 0));
  std::mt19937 rng(77);
  std::normal_distribution<float> normal;
  model_description_t model(3);
  for (auto& stage : model) {
    for (int f = 0; f < 50; ++f) {
      feature_description_t d = tiny_feature(2, 1, tree, f);
      d.value_scale = 1.0f;
      d.value_offset = 0.0f;
      for (auto& side : d.sides) {
        side.symbol_offset = 0;
        side.first_indices.clear();
        side.second_indices.clear();
        // Means of 0 and scales of 1 leave each input as the plain product of coefficient and
        // gain.
        side.means.assign(8, 0.0f);
        side.scales.assign(8, 1.0f);
        for (int i = 0; i < 8; ++i) {
          const int at = static_cast<int>(rng() % 1800);  // levels 0 and 1
          side.first_indices.push_back(at);
          // Indices below 1440 belong to level 0 and the others to level 1, whose eight gains
          // start at index 8. Coefficient 1500, for instance, is paired with gain 8.
          side.second_indices.push_back(at < 1440 ? 0 : 8);
        }
        side.projection_width = 8;
        side.projection_height = 4;
        side.projection.clear();
        // 32 values are 8 inputs times 4 projected values, matching the width and height set
        // above.
        for (int i = 0; i < 32; ++i) side.projection.push_back(normal(rng));
      }
      stage.push_back(d);
    }
  }
  return model;
}

TEST(TemplateSignal, AFaceAgreesMoreWithItsCopyThanWithAnotherFace) {
  using namespace model_files_testing;
  const fs::path root =
      fs::temp_directory_path() / ("template_signal_" + std::to_string(::getpid()));
  write_file(root / "recognition" / "face.face.y0-y0-22-b-N" / "full_model.bin",
             full_model_bytes(agreement_model()));
  Recognition_Model_Manager manager(root.string(), "recognition");
  const Recognition_Model_Group g = manager.get_models(2);
  // The tree can go as soon as the group has been fetched, since the test works on the loaded
  // models from here on. The manager has to stay, because it owns them.
  fs::remove_all(root);
  const Recognition_Model& model = *g.models[0];
  const auto& st = model.sides[0].stages[0];
  const Template_Extractor e(g, 5.99f, 1, 0, false);
  auto templates = [&](const Cartoon& c) {
    Object face = face_of(c, 0);
    e.extract(c.image, face);
    return face.templates[0].precodes;
  };
  for (unsigned identity : {1u, 2u, 3u}) {
    const auto face = templates(textured_face(st, identity, 60, 0, {320, 240}));
    // The copy is 20 percent larger, turned by 5 degrees and shifted by 7 pixels. The alignment
    // has to cancel all three for the codes to agree.
    const auto copy = templates(textured_face(st, identity, 72, 5, {327, 240}));
    const auto other = templates(textured_face(st, identity + 100, 60, 0, {320, 240}));
    for (int stage = 0; stage < 3; ++stage) {
      float with_copy = 0, with_other = 0;
      const auto& features = model.features[stage];
      for (int f = 0; f < features.size(); ++f) {
        // Finds feature f in a stage's joined codes. Each feature of this model takes two ordering
        // bytes and one magnitude byte, so its codes start at 2 * f and f.
        const auto at = [&](const Array<Precode>& p, bool magnitude) {
          return (magnitude ? p[stage].magnitude.data() : p[stage].ordering.data()) +
                 (magnitude ? f : 2 * f);
        };
        with_copy += features[f].score_pair(at(face, false), at(face, true), at(copy, false),
                                            at(copy, true));
        with_other += features[f].score_pair(at(face, false), at(face, true), at(other, false),
                                             at(other, true));
      }
      // Each stage must separate the two on its own, so a stage that has lost its signal cannot
      // hide behind the others in a sum.
      EXPECT_GT(with_copy, with_other) << identity << " " << stage;
    }
  }
}

}  // namespace
