#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "production/core/recognition/models/recognition_model.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"

namespace {

using namespace compare_testing;
using Kernel = Recognition_Model::Stage_Kernel;

Float_Matrix block_over(int x0, int y0, int width, int height) {
  Float_Matrix block;
  block.allocate(x0, y0, width, height);
  return block;
}

// A random tree over a small alphabet and the symbols of two templates: (a, b) and (p, q) as the
// specialised lookups take them, x and y interleaved as the full lookup takes them.
struct random_case {
  explicit random_case(std::mt19937& rng) {
    const int u = 1 + static_cast<int>(rng() % 4);
    const int m = 1 + static_cast<int>(rng() % u);
    source.nodes = array_of(small_alphabet_tree(rng, u, m, 4 + rng() % 60));
    for (int i = 0; i < 16; ++i) {
      a[i] = static_cast<std::uint8_t>(rng() % 5);
      b[i] = static_cast<std::uint8_t>(rng() % 5);
      p[i] = static_cast<std::uint8_t>(rng() % 5);
      q[i] = static_cast<std::uint8_t>(rng() % 5);
      x[2 * i] = a[i];
      x[2 * i + 1] = b[i];
      y[2 * i] = p[i];
      y[2 * i + 1] = q[i];
    }
  }
  Integer_Tree_6 source;
  std::uint8_t a[16], b[16], p[16], q[16], x[32], y[32];
};

TEST(IntegerTreeSpecializeTest, LookupEqualsTheFullLookup) {
  std::mt19937 rng(49);
  Integer_Tree_6 scratch;
  for (int trial = 0; trial < 100000; ++trial) {
    random_case c(rng);
    scratch.specialize(c.source, c.p, c.a);
    ASSERT_EQ(scratch.lookup_specialized(c.q, c.b), c.source.lookup(c.y, c.x)) << "trial " << trial;
  }
}

// Resolving the second template instead of the first: both give the full lookup, the
// original at the same trials.
TEST(IntegerTreeSpecializeTest, ResolvingTheSecondTemplateEqualsTheFullLookup) {
  std::mt19937 rng(50);
  Integer_Tree_6 scratch;
  for (int trial = 0; trial < 100000; ++trial) {
    random_case c(rng);
    const std::uint16_t full = c.source.lookup(c.y, c.x);
    scratch.specialize_second(c.source, c.q, c.b);
    ASSERT_EQ(scratch.lookup_specialized(c.p, c.a), full) << "trial " << trial;
    scratch.specialize(c.source, c.p, c.a);
    ASSERT_EQ(scratch.lookup_specialized(c.q, c.b), full) << "trial " << trial;
  }
}

// With a symbol shift the resolved tree takes the second template's symbols less the shift (as
// bytes, wrapping below 0): the full lookup of symbols 0 … 4 at shifts that wrap and that do not.
TEST(IntegerTreeSpecializeTest, ShiftedSymbolsEqualTheFullLookup) {
  std::mt19937 rng(51);
  Integer_Tree_6 scratch;
  for (int trial = 0; trial < 20000; ++trial) {
    random_case c(rng);
    const std::uint16_t full = c.source.lookup(c.y, c.x);
    for (std::uint8_t shift : {1, 3, 200}) {
      std::uint8_t unshifted[16];
      for (int i = 0; i < 16; ++i) unshifted[i] = static_cast<std::uint8_t>(c.b[i] - shift);
      scratch.specialize(c.source, c.p, c.a, shift);
      ASSERT_EQ(scratch.lookup_specialized(c.q, unshifted), full)
          << "trial " << trial << " shift " << int(shift);
    }
  }
}

TEST(IntegerTreeSpecializeTest, HandBuiltBranches) {
  // Root: symbol branch on a0 with children 1 (threshold on p0 at 2), 2 (childless symbol
  // branch), 3 (kind-3 leaf).
  const std::vector<node_t> nodes = {
      make_node(1, 0, 3, 11, 1),  // 0
      make_node(2, 1, 2, 12, 3),  // 1: p0 < 2 -> 4, else 5
      make_node(1, 2, 0, 13, 0),  // 2: no children
      make_node(3, 3, 0, 0, 0),   // 3
      make_node(1, 0, 1, 14, 2),  // 4: symbol branch on b0
      make_node(0, 0, 0, 15, 0),  // 5
      make_node(0, 7, 0, 16, 0),  // 6: b0 == 7
  };
  Integer_Tree_6 source;
  source.nodes = array_of(nodes);
  struct row_t {
    std::uint8_t a0, p0, b0;
    int expected;
  } rows[] = {
      {9, 0, 7, 11},  // no child matches
      {2, 0, 7, 13},  // childless branch
      {3, 0, 7, 0},   // kind-3 leaf
      {1, 1, 7, 16},  // below the threshold, then a match on b0
      {1, 1, 6, 14},  // ... and a miss
      {1, 2, 7, 15},  // equal to the threshold: second child
  };
  Integer_Tree_6 scratch;
  for (const row_t& r : rows) {
    const std::uint8_t x[2] = {r.a0, r.b0}, y[2] = {r.p0, 0};
    const std::uint8_t q[1] = {0};
    EXPECT_EQ(source.lookup(y, x), r.expected);
    scratch.specialize(source, &r.p0, &r.a0);
    EXPECT_EQ(scratch.lookup_specialized(q, &r.b0), r.expected);
  }
}

// Forty random models, each scoring a random window of `row_count` x `column_count` templates
// (its corner within `corner` columns and 10 rows) with every flag combination: each of
// `kernels` gives the direct kernel's cells bit for bit.  `check_plain(model, rows, columns,
// direct, x0, y0, w, h)` also sees the first trial's direct block without flags.
template <class CheckPlain>
void expect_kernels_bit_equal_to_direct(unsigned seed, int row_count, int column_count,
                                        int corner, std::initializer_list<Kernel> kernels,
                                        CheckPlain&& check_plain) {
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::uint8_t> thresholds;
    const Recognition_Model model = random_model(rng, thresholds);
    const auto rows = templates(model, row_count, rng, thresholds);
    const auto columns = templates(model, column_count, rng, thresholds);
    const int x0 = static_cast<int>(rng() % corner), y0 = static_cast<int>(rng() % 10);
    const int w = 1 + static_cast<int>(rng() % (column_count - x0)),
              h = 1 + static_cast<int>(rng() % (row_count - y0));
    for (int flags = 0; flags < 4; ++flags) {
      const bool upper_only = flags & 1, prune = flags & 2;
      const Float_Matrix direct = block_over(x0, y0, w, h);
      model.compare_block(rows, columns, direct, upper_only, prune, Kernel::kDirect);
      for (Kernel k : kernels) {
        const Float_Matrix other = block_over(x0, y0, w, h);
        model.compare_block(rows, columns, other, upper_only, prune, k);
        ASSERT_EQ(std::memcmp(direct.data(), other.data(), sizeof(float) * w * h), 0)
            << "trial " << trial << " kernel " << static_cast<int>(k) << " flags " << flags;
      }
      if (trial == 0 && !prune && !upper_only)
        check_plain(model, rows, columns, direct, x0, y0, w, h);
    }
  }
}

TEST(RecognitionModelCompareTest, EveryKernelIsBitEqualToTheDirectOne) {
  expect_kernels_bit_equal_to_direct(
      4949, 45, 130, 20,
      {Kernel::kGathered, Kernel::kSpecialized, Kernel::kGatheredSpecialized, Kernel::kAutomatic},
      // Every cell agrees with the pair scores folded by hand.
      [](const Recognition_Model& model, const auto& rows, const auto& columns,
         const Float_Matrix& direct, int x0, int y0, int w, int h) {
        for (int y = y0; y < y0 + h; ++y) {
          for (int x = x0; x < x0 + w; ++x) {
            float raw = 0.0f;
            for (int j = 0; j < model.features.size(); ++j) {
              int oo = 0, mo = 0;
              for (const auto& f : model.features[j]) {
                raw += model_files_testing::reference_score(
                    f, rows[y].precodes[j].ordering.data() + oo,
                    rows[y].precodes[j].magnitude.data() + mo,
                    columns[x].precodes[j].ordering.data() + oo,
                    columns[x].precodes[j].magnitude.data() + mo);
                oo += f.sides[0].ordering_length;
                mo += f.sides[0].magnitude_length;
              }
              raw *= model.stage_weights[j];
            }
            ASSERT_EQ(direct(x, y), model.score_scale * raw - model.score_offset);
          }
        }
      });
}

// Tall, narrow blocks (a gallery against one new face) take the column kernel; it gives the
// direct kernel's cells bit for bit, windows and flags as above.
TEST(RecognitionModelCompareTest, ColumnKernelIsBitEqualToTheDirectOne) {
  expect_kernels_bit_equal_to_direct(5050, 140, 24, 8,
                                     {Kernel::kColumnSpecialized, Kernel::kAutomatic},
                                     [](auto&&...) {});
}

TEST(RecognitionModelCompareTest, KernelChoiceOfNarrowBlocks) {
  const Recognition_Model model = constant_model({{0.0f}});
  struct row_t {
    int width, height, live;  // live < 0: every cell
    Kernel expected;
  } cases[] = {
      {1, 16, -1, Kernel::kColumnSpecialized}, {1, 16, 15, Kernel::kDirect},
      {15, 125, -1, Kernel::kColumnSpecialized}, {16, 125, -1, Kernel::kGathered},
      {1, 15, -1, Kernel::kDirect},
      // ... and wide, low ones: a face against a share of a gallery.
      {16, 1, -1, Kernel::kSpecialized}, {16, 1, 15, Kernel::kDirect},
      {40, 15, -1, Kernel::kSpecialized}, {15, 1, -1, Kernel::kDirect},
  };
  for (const row_t& c : cases) {
    const Float_Matrix block = block_over(3, 5, c.width, c.height);
    block.fill(c.live < 0 ? 0.0f : model.pruned_marker);
    for (int i = 0; i < c.live; ++i) block(3 + i % c.width, 5 + i / c.width) = -3.0f;
    EXPECT_EQ(model.choose_kernel(block, false), c.expected)
        << c.width << "x" << c.height << " live " << c.live;
  }
}

TEST(RecognitionModelCompareTest, KernelChoice) {
  const Recognition_Model model = constant_model({{0.0f}});
  struct row_t {
    int width, height, live;  // live < 0: every cell
    Kernel expected;
  } cases[] = {
      {99, 29, -1, Kernel::kDirect},       {100, 30, 100, Kernel::kGatheredSpecialized},
      {100, 30, 99, Kernel::kDirect},      {99, 30, -1, Kernel::kGathered},
      {100, 29, -1, Kernel::kSpecialized}, {1000, 0, -1, Kernel::kDirect},
  };
  for (const row_t& c : cases) {
    const Float_Matrix block = block_over(3, 5, c.width, c.height);
    block.fill(c.live < 0 ? 0.0f : model.pruned_marker);
    for (int i = 0; i < c.live; ++i) block(3 + i % c.width, 5 + i / c.width) = -3.0f;
    EXPECT_EQ(model.choose_kernel(block, false), c.expected)
        << c.width << "x" << c.height << " live " << c.live;
  }
}

TEST(RecognitionModelCompareTest, Cascade) {
  std::mt19937 rng(1);
  const float scale = Recognition_Model_Meta_Data::from_name(kCascadeModel)->score_scale;
  const float offset = Recognition_Model_Meta_Data::from_name(kCascadeModel)->score_offset;
  struct row_t {
    const char* what;
    std::vector<std::vector<float>> adds;
    float pruned, unpruned;  // expected cell with prune set and clear
  } cases[] = {
      {"-4.5 before a feature of the second stage",
       {{-2.0f}, {-2.5f, 10.0f}, {0.0f}},
       -1.5f,
       scale * ((-2.0f - 2.5f + 10.0f) * 0.5f) - offset},
      {"-5.8 after the second stage's last feature",
       {{-2.0f}, {-3.8f}, {0.0f}},
       scale * ((-2.0f - 3.8f) * 0.5f) - offset,
       scale * ((-2.0f - 3.8f) * 0.5f) - offset},
      {"-6.2 after the second stage's last feature",
       {{-2.0f}, {-4.2f}, {1.0f}},
       -1.5f,
       scale * ((-2.0f - 4.2f) * 0.5f + 1.0f) - offset},
      {"no stages", {}, -offset, -offset},
  };
  for (const row_t& c : cases) {
    const Recognition_Model model = constant_model(c.adds);
    const auto list = templates(model, 4, rng);
    for (bool prune : {true, false}) {
      const Float_Matrix block = block_over(0, 0, 4, 4);
      model.compare_block(list, list, block, true, prune);
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
          const float expected = x > y ? (prune ? c.pruned : c.unpruned) : 0.0f;
          EXPECT_EQ(block(x, y), expected) << c.what << " prune " << prune;
        }
      }
    }
  }
}

}  // namespace
