/*
 * Checks the kernels in three ways. Random features on a real transform are compared with a plain
 * evaluation, bit for bit. Hand-made features on constant or hand-filled bands then pin down bin
 * edges, NaN, weighting, ties and refused reads; their tables hold the index itself at each entry,
 * so a score names the code that was reached. Finally the sorting networks are compared with a
 * stable sort, on all zero-one inputs and on random keys with many ties.
 */
#include "production/core/detection/feature_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/wavelets.hpp"

namespace {

using namespace kernel_testing;

// A transform whose bands a test sets directly.
class Test_Transform : public Wavelet_Transform {
 public:
  // Changes the kind alone and leaves the bands as they are, so a test can set a kind that does
  // not match them, even an invalid one.
  void set_kind(int kind) { transform_kind_ = kind; }
  void set_band(int level, int band, Float_Matrix plane) { levels_[level].band[band] = plane; }
};

// Compares bytes instead of values, so that a zero of the wrong sign fails and an identical NaN
// passes.
void expect_same_scores(const Candidate_List& list, const std::vector<float>& expected) {
  ASSERT_EQ(list.count(), static_cast<int>(expected.size()));
  for (int i = 0; i < list.count(); ++i) {
    ASSERT_EQ(std::memcmp(&list[i].score, &expected[i], sizeof(float)), 0)
        << "candidate " << i << ": " << list[i].score << " vs " << expected[i];
  }
}

// Covers the three transform kinds at resolutions 0 to 2 with features of every supported type and
// coefficient count. Seeding by kind makes a failure repeatable.
TEST(Feature_Kernels, EqualThePlainDefinitionBitForBit) {
  const auto image = pyramid_testing::random_image(160, 120, 11);
  const Float_Matrix plane = image->get_float_channels(Image::GRAY)[0];
  for (int kind = 1; kind <= 3; ++kind) {
    Wavelet_Transform transform;
    transform.create(plane, 0, kind, 3);
    random_case_t rc{std::mt19937(kind), kind == 1 ? 3 : 2};
    for (int r = 0; r <= 2; ++r) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " resolution " << r);
      std::vector<Candidate> cs;
      // Positions stay small because the weighted projections scale them: at resolution 2 and kind
      // 3 the shift is 2, so column 12 becomes 48 before the offset is added. A read past a band
      // would raise instead of giving a score to compare.
      std::uniform_int_distribution<int> cx(6, 12), cy(6, 8);
      std::uniform_real_distribution<float> score(-5, 5);
      for (int i = 0; i < 60; ++i) cs.push_back({cx(rc.rng), cy(rc.rng), score(rc.rng), r});
      const Lighting lighting = lighting_of(60, 0.7f, 1.3f);
      std::vector<Detection_Feature> features;
      for (int t = 0; t < 4; ++t) {
        features.push_back(rc.scalar());
        features.push_back(rc.projected(3, 1.0f));  // unweighted
        for (int n : {8, 10, 16, 20}) features.push_back(rc.tree(n, t % 2 == 0));
        if (r + kind - 3 < 0) continue;  // the weighted projections need a scale of 1 or more
        for (int n : {3, 6, 7, 12, 14}) features.push_back(rc.projected(n, 0, t));
      }
      for (const Detection_Feature& f : features) {
        const int type = f.quantizer->get_type();
        if (type == 1 && f.extractions.size() == 3 && f.extractions[0].weight == 1.0f) {
          bool negative = false;  // an unweighted read finer than its band: not a valid model
          // The shift is the list's resolution minus that of the coefficient's level. A negative
          // one is refused by the kernel, so such random features are left out.
          for (const Extraction& e : f.extractions)
            negative |= r < wavelets::get_resolution(kind, e.level);
          if (negative) continue;
        }
        SCOPED_TRACE(testing::Message() << "type " << type << " n " << f.extractions.size());
        // Each feature gets a list built anew from cs, so scores do not build up from one feature
        // to the next.
        const Candidate_List list = candidates(cs, r);
        // Must come before the kernel call, which overwrites the starting scores the reference
        // needs.
        const std::vector<float> expected = plain_scores(list, f, transform, lighting);
        feature_kernels::accumulate_feature(list, f, transform, lighting);
        expect_same_scores(list, expected);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Edge cases on bands of chosen values

class Feature_Kernel_Cases : public testing::Test {
 protected:
  // Kind 2 at resolution 1 gives the weighted projections a shift of 1 + 2 - 3 = 0, so they read
  // at the candidate's own coordinates. All bands start at zero and a test replaces those it
  // needs.
  Feature_Kernel_Cases() {
    transform_.set_kind(2);
    for (int l = 0; l < 2; ++l)
      for (int b = 0; b < 4; ++b) transform_.set_band(l, b, plane(0.0f));
  }
  // Columns and rows run from 0 to 39, which the tests on bounds rely on.
  static Float_Matrix plane(float v) {
    Float_Matrix m;
    m.allocate(0, 0, 40, 40);
    m.fill(v);
    return m;
  }
  // One candidate at (5, 5) scored from 0 by feature f on band (1, 0) holding v.
  float score_with(const Detection_Feature& f, float v, int resolution = 1,
                   Lighting lighting = lighting_of(1, 1, 1)) {
    // Level 0 here is level 1 in a feature's extraction, since the kernels subtract 1.
    transform_.set_band(0, 0, plane(v));
    const Candidate_List list = candidates({{5, 5, 0.0f, resolution}}, resolution);
    feature_kernels::accumulate_feature(list, f, transform_, lighting);
    return list[0].score;
  }
  // Expects twelve thresholds, which together with the offset of 1 make the 13 table entries.
  static Detection_Feature scalar(std::vector<float> t) {
    model_io::scalar_quantizer_t q;
    Array<float> a(12);
    std::copy(t.begin(), t.end(), a.begin());
    q.thresholds = model_testing::array_of({a});
    return feature_of({{1.0f, 0, 0, 0, -1000, 1, 0}},
                      boost::shared_ptr<Quantizer>(new Scalar_Quantizer(q)), 13);
  }
  Test_Transform transform_;
};

TEST_F(Feature_Kernel_Cases, ScalarBinsPutEqualityAboveAndNaNLast) {
  const Detection_Feature f = scalar({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(score_with(f, 3.0f), 5.0f);  // equal to threshold 3: bin 4, entry 5
  // Thresholds 0, 1 and 2 are passed and 3 is not, so the bin is 3 and the entry 4.
  EXPECT_EQ(score_with(f, 2.5f), 4.0f);
  EXPECT_EQ(score_with(f, 1e9f), 13.0f);  // above all
  EXPECT_EQ(score_with(f, -1e9f), 1.0f);
  EXPECT_EQ(score_with(f, std::numeric_limits<float>::quiet_NaN()), 13.0f);
}

// The two weights are neighbouring floats, which shows that the unweighted path is chosen by exact
// equality. Each projection picks one coefficient, so the three bins can be read off directly.
TEST_F(Feature_Kernel_Cases, ThreeCoefficientsWithFirstWeightOneIgnoreWeightsAndLighting) {
  model_io::projected_quantizer_t q;
  const Array<float> t = model_testing::array_of<float>({1, 2, 3, 4});
  q.thresholds = model_testing::array_of({t, t, t});
  q.projections = model_testing::array_of({model_testing::array_of<float>({1, 0, 0}),
                                           model_testing::array_of<float>({0, 1, 0}),
                                           model_testing::array_of<float>({0, 0, 1})});
  const auto quantizer = boost::shared_ptr<Quantizer>(new Projected_Scalar_Quantizer(q));
  for (float w : {1.0f, 1.0000001f}) {
    const Detection_Feature f = feature_of(
        {{w, 0, 0, 0, -1000, 1, 0}, {3.0f, 0, 0, 0, -1000, 1, 0}, {0.5f, 0, 0, 0, -1000, 1, 0}},
        quantizer, 125);
    // Band value 1.5 under lighting 2: unweighted 1.5 -> bins (1, 1, 1) = 1 + 1 + 5 + 25;
    // weighted 3.0000002, 9, 1.5 -> bins (3, 4, 1) = 1 + 3 + 20 + 25.
    EXPECT_EQ(score_with(f, 1.5f, 1, lighting_of(1, 2, 2)), w == 1.0f ? 32.0f : 49.0f) << w;
  }
}

TEST_F(Feature_Kernel_Cases, EmptyResidualListAndNaNCoefficients) {
  model_io::projected_quantizer_t q;
  const Array<float> t = model_testing::array_of<float>({-3, -2, -1, 1, 2, 3});
  // The fourth array is the residual's; having no thresholds, it keeps the residual bin at 0 even
  // when the energy is NaN.
  q.thresholds = model_testing::array_of({t, t, t, Array<float>(0)});
  Array<float> ones(6), first(6);
  std::fill(ones.begin(), ones.end(), 0.0f);
  std::fill(first.begin(), first.end(), 0.0f);
  first[0] = 1;
  ones[5] = 1;
  q.projections = model_testing::array_of({first, ones, ones});
  // Coefficients 1 to 5 read a band that stays zero. Only coefficient 0, redirected below, sees
  // the value the test passes in.
  std::vector<Extraction> e(6, Extraction{1.0f, 0, 0, 0, -1000, 2, 1});
  e[0].level = 1;
  e[0].band = 0;
  const Detection_Feature f =
      feature_of(e, boost::shared_ptr<Quantizer>(new Projected_Scalar_Quantizer(q)), 400);
  // With kind 3 the weighted shift is 0 at resolution 0, which the calls below use.
  transform_.set_kind(3);
  // p0 = 0.5 (bin 3), p1 = p2 = 0 (bin 3), residual bin 0.
  EXPECT_EQ(score_with(f, 0.5f, 0), 1.0f + 3 + 21 + 147);
  // A NaN coefficient makes every projection NaN (0 * NaN is NaN): all take the last bin.
  EXPECT_EQ(score_with(f, std::nanf(""), 0), 1.0f + 6 + 42 + 294);
}

TEST_F(Feature_Kernel_Cases, ReadsOutsideABandAndUnknownKindsAreRefused) {
  const Detection_Feature inside = scalar({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  Detection_Feature outside = inside;
  // A new array is assigned instead of changing the element in place, so the extraction of inside
  // is not touched.
  outside.extractions = Array<Extraction>(1);
  outside.extractions[0] = {1.0f, 0, 35, 0, -1000, 1, 0};  // column 40: past the band
  auto code_of = [&](const Detection_Feature& f, const Candidate_List& list) {
    try {
      feature_kernels::accumulate_feature(list, f, transform_, lighting_of(list.count(), 1, 1));
    } catch (const Exception& e) {
      return e.code();
    }
    return 0;
  };
  // With the offset of 35, the first candidate reads column 39, which exists, and the second
  // column 40, which does not. The first score staying 0 proves that the whole list is checked
  // before anything is added.
  const Candidate_List list = candidates({{4, 5, 0.0f, 1}, {5, 5, 0.0f, 1}}, 1);
  EXPECT_EQ(code_of(outside, list), ERR_IO_ERROR);
  EXPECT_EQ(list[0].score, 0.0f);
  // The lower edge: a candidate at -1 with no offset would read column -1.
  EXPECT_EQ(code_of(inside, candidates({{-1, 5, 0.0f, 1}}, 1)), ERR_IO_ERROR);

  model_io::projected_quantizer_t q;
  const Array<float> t = model_testing::array_of<float>({1, 2, 3, 4});
  q.thresholds = model_testing::array_of({t, t, t});
  q.projections = model_testing::array_of({t, t, t});
  const Detection_Feature unweighted =
      feature_of(std::vector<Extraction>(3, Extraction{1.0f, 0, 0, 0, -1000, 1, 0}),
                 boost::shared_ptr<Quantizer>(new Projected_Scalar_Quantizer(q)), 125);
  // The unweighted path asks for the resolution of a level under this kind, which raises for 4.
  // This too happens before any score is written.
  transform_.set_kind(4);
  EXPECT_EQ(code_of(unweighted, list), ERR_UNIMPLEMENTED);
  EXPECT_EQ(list[1].score, 0.0f);
}

// A tree over 8 projections (identity), testing rank 0's code, then rank 1's magnitude.
TEST_F(Feature_Kernel_Cases, TreeCodesTiesAndBounds) {
  model_io::tree_quantizer_t q;
  // Offset 1 places the root's three children at nodes 1 to 3. Node 2 has offset 2, so its pair is
  // at nodes 4 and 5.
  q.nodes = model_testing::array_of<quantization::it2_node_t>({
      {0, 1, 0, 3, 1, 1, 0},     // root: code of rank 0; no match -> 1
      {0, 0, 0, 0, 2, 0, 0},     // code 0 -> leaf 2
      {3, 2, 1, 0, 0, 2, 0.5f},  // code 3 -> rank 1's magnitude against 0.5
      {11, 0, 0, 0, 5, 0, 0},    // code 11 (projection 3, negative) -> leaf 5
      {0, 0, 0, 0, 3, 0, 0},     // below 0.5
      {0, 0, 0, 0, 4, 0, 0},     // at or above
  });
  q.normalize = 0;
  q.means = Array<float>(8);
  q.scales = Array<float>(8);
  // With the identity matrix and no normalisation, projection j equals coefficient j, so the
  // values given to score_for are the ones ranked.
  q.projection.allocate(0, 0, 8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) q.projection(x, y) = x == y ? 1.0f : 0.0f;
  const auto quantizer = boost::shared_ptr<Quantizer>(new Integer_Tree_2_Quantizer(q));
  // Coefficient j reads band (1, b_j) where the test sets values per band.
  std::vector<Extraction> e;
  // Offset j from the candidate at (5, 5) reads column 5 + j of row 5, where score_for writes
  // values[j].
  for (int j = 0; j < 8; ++j) e.push_back({1.0f, 0, j, 0, -1000, 1, 0});
  const Detection_Feature f = feature_of(e, quantizer, 5);
  auto score_for = [&](std::vector<float> values) {
    Float_Matrix m = plane(0.0f);
    for (int j = 0; j < 8; ++j) m(5 + j, 5) = values[j];
    transform_.set_band(0, 0, m);
    const Candidate_List list = candidates({{5, 5, 0.0f, 0}}, 0);
    feature_kernels::accumulate_feature(list, f, transform_, lighting_of(1, 1, 1));
    return list[0].score;
  };
  EXPECT_EQ(score_for({0, 0, 0, 0, 0, 0, 0, 0}), 2.0f);      // all tied: projection 0 first
  EXPECT_EQ(score_for({-0.0f, 0, 0, 0, 0, 0, 0, 0}), 2.0f);  // -0 is not negative
  // Projection 3 has the largest magnitude, so rank 0 has code 3 and leads to node 2. Rank 1 holds
  // 0.5, which meets the threshold of 0.5 and reaches node 5 with bin 4; 0.4 below goes to node 4
  // with bin 3.
  EXPECT_EQ(score_for({0, 0, 0, 2, 0, 0.5f, 0, 0}), 4.0f);   // bound equal: second child
  EXPECT_EQ(score_for({0, 0, 0, 2, 0, 0.4f, 0, 0}), 3.0f);
  // The magnitude still ranks first, but the sign turns code 3 into 3 + 8 = 11.
  EXPECT_EQ(score_for({0, 0, 0, -2, 0, 0, 0, 0}), 5.0f);
  EXPECT_EQ(score_for({0, 2, 0, 0, 0, 0, 0, 0}), 1.0f);              // no child for code 1
  EXPECT_EQ(score_for({std::nanf(""), 0, 0, 7, 0, 0, 0, 0}), 2.0f);  // NaN ranks first
}

// ---------------------------------------------------------------------------------------------
// Sorting networks

std::vector<std::uint64_t> stable_reference(const std::vector<std::uint32_t>& magnitudes) {
  // Sorts indices by magnitude alone and leaves ties to the stable sort, so the expected order
  // does not come from the index part of the keys.
  std::vector<int> order(magnitudes.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return magnitudes[a] > magnitudes[b]; });
  std::vector<std::uint64_t> keys;
  for (int k : order) keys.push_back((std::uint64_t{magnitudes[k]} << 32) | (0xFFFFFFFFu - k));
  return keys;
}

// Builds the same keys as the tree kernel, with the complemented index in the low word.
std::vector<std::uint64_t> network_sorted(const std::vector<std::uint32_t>& magnitudes) {
  std::vector<std::uint64_t> keys;
  for (size_t k = 0; k < magnitudes.size(); ++k)
    keys.push_back((std::uint64_t{magnitudes[k]} << 32) | (0xFFFFFFFFu - k));
  feature_kernels::sort_descending(keys.data(), static_cast<int>(keys.size()));
  return keys;
}

// A network of compare-exchange steps that sorts every input of zeros and ones sorts every input.
// That makes the check exhaustive at 2 to the power n cases, about a million for n = 20.
TEST(Sorting_Networks, SortEveryZeroOneInputAndRandomTiesLikeAStableSort) {
  for (int n : {8, 10, 16, 20}) {
    SCOPED_TRACE(n);
    std::vector<std::uint32_t> m(n);
    for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
      for (int k = 0; k < n; ++k) m[k] = (bits >> k) & 1u;
      ASSERT_EQ(network_sorted(m), stable_reference(m)) << bits;
    }
    std::mt19937 rng(n);
    std::uniform_int_distribution<std::uint32_t> few(0, 3);
    for (int trial = 0; trial < 2000; ++trial) {
      // Only four distinct magnitudes for at least eight keys, so every trial contains ties and
      // tests their order.
      for (int k = 0; k < n; ++k) m[k] = 0x3F800000u + few(rng);
      ASSERT_EQ(network_sorted(m), stable_reference(m));
    }
  }
}

}  // namespace
