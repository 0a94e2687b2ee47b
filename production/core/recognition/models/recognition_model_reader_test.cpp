/*
 * Exercises both model readers on files written to a temporary directory. Byte sequences come from
 * a hand-written golden file or from descriptions that the test support turns into either layout,
 * so one description can be read both ways and compared. Further tests cut files short, break one
 * rule at a time and score features on small trees whose results can be worked out by hand.
 * Features read from the mapped layout may be views, so the reader that produced them must keep
 * its mapping while they are in use.
 */
#include "production/core/recognition/models/recognition_model_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace model_files_testing;
using exception_testing::raised;

// Gives each test its own directory and reader. TearDown runs before reader_ is destroyed, so a
// mapping may still be open when its file is removed, which POSIX permits.
class RecognitionModelReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("recognition_reader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::vector<unsigned char>& bytes) {
    write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  // Each call rewrites the same file and replaces the mapping in reader_. Stages from an earlier
  // call may be views of the old mapping, so do not use them afterwards; take a second reader and
  // file name instead.
  Recognition_Stages read_full(const std::vector<unsigned char>& bytes) {
    return reader_.mmap_read(put("full_model.bin", bytes).c_str());
  }
  Recognition_Stages read_older(const std::vector<unsigned char>& bytes) {
    return reader_.read(put("feature_log_likelihood.bin", bytes).c_str());
  }

  fs::path dir_;
  Recognition_Model_Reader reader_;
};

// A vector gives value comparison whether the array is a view or an owned copy.
template <typename T>
std::vector<T> values(const Array<T>& a) {
  return std::vector<T>(a.begin(), a.end());
}

// Goes by coordinates with inclusive ends, row by row, so the result does not depend on how the
// matrix stores its rows.
std::vector<float> cells(const Float_Matrix& m) {
  std::vector<float> out;
  for (int y = m.y_start(); y <= m.y_end(); ++y) {
    for (int x = m.x_start(); x <= m.x_end(); ++x) out.push_back(m(x, y));
  }
  return out;
}

// Trees compare by shape, not by node placement: the two file forms lay nodes out differently.
bool same_subtree(const Integer_Tree_6& a, int i, const Integer_Tree_6& b, int j) {
  const auto& p = a.nodes[i];
  const auto& q = b.nodes[j];
  if ((p.kind & 3) != (q.kind & 3) || p.value != q.value) return false;
  int children = 0;
  // A symbol branch states its number of children in count. A threshold branch has two, and its
  // count holds the threshold.
  if ((p.kind & 3) == 1) children = p.count;
  if ((p.kind & 3) == 2) children = 2;
  // A leaf's count is left out, because the older stream carries none for it.
  if (p.count != q.count && children != 0) return false;
  for (int c = 0; c < children; ++c) {
    // Offsets are relative to each tree's own parent, so ci and cj may differ while both name
    // child c.
    const int ci = i + p.child_offset + c;
    const int cj = j + q.child_offset + c;
    // Symbols matter just below a symbol branch; children of a threshold branch are picked by
    // position.
    if ((p.kind & 3) == 1 && a.nodes[ci].symbol != b.nodes[cj].symbol) return false;
    if (!same_subtree(a, ci, b, cj)) return false;
  }
  return true;
}

// Floats are compared exactly, since both readers take them from the file without arithmetic.
void expect_same_feature(const Recognition_Feature& a, const Recognition_Feature& b) {
  EXPECT_EQ(a.aux_0, b.aux_0);
  EXPECT_EQ(a.aux_1, b.aux_1);
  EXPECT_EQ(a.is_normalized, b.is_normalized);
  EXPECT_EQ(a.has_projection, b.has_projection);
  EXPECT_EQ(a.value_offset, b.value_offset);
  EXPECT_EQ(a.value_scale, b.value_scale);
  EXPECT_TRUE(same_subtree(a.tree, 0, b.tree, 0));
  for (int s = 0; s < 2; ++s) {
    const auto& x = a.sides[s];
    const auto& y = b.sides[s];
    EXPECT_EQ(values(x.first_indices), values(y.first_indices));
    EXPECT_EQ(values(x.second_indices), values(y.second_indices));
    EXPECT_EQ(x.symbol_offset, y.symbol_offset);
    EXPECT_EQ(values(x.means), values(y.means));
    EXPECT_EQ(values(x.scales), values(y.scales));
    EXPECT_EQ(x.projection.x_start(), y.projection.x_start());
    EXPECT_EQ(x.projection.y_end(), y.projection.y_end());
    EXPECT_EQ(cells(x.projection), cells(y.projection));
    EXPECT_EQ(values(x.magnitude_offsets), values(y.magnitude_offsets));
    EXPECT_EQ(values(x.magnitude_scales), values(y.magnitude_scales));
    EXPECT_EQ(x.quantizer_flag, y.quantizer_flag);
    EXPECT_EQ(x.ordering_length, y.ordering_length);
    EXPECT_EQ(x.magnitude_length, y.magnitude_length);
  }
}

// Header, one stage of one 194-byte feature, a 40-byte data block; both sides share the
// block's arrays; the tree is a symbol branch over leaves for symbols 7 and 9.
const std::vector<unsigned char> kGoldenFullModel = {
    0x4E, 0xD3, 0x7F, 0x00, 0xD2, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // header
    0x01, 0x00, 0x00, 0x00,                                                  // features
    0x11, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,              // aux, flags
    0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x40,                          // 0.5, 2.0
    // side 0
    0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // k, U, M
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          // means, scales
    0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0, 0,
    0, 0x00, 0, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0, 0,              // first, second indices
    0x01, 0, 0, 0, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x0C, 0, 0, 0,  // quantiser arrays
    0x09, 0x00, 0x00, 0x00,                                      // flag
    // side 1: the same record
    0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          //
    0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0, 0,
    0, 0x00, 0, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0, 0,              //
    0x01, 0, 0, 0, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x0C, 0, 0, 0,  //
    0x09, 0x00, 0x00, 0x00,                                      //
    0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,              // tree: 3 nodes at 16
    // data block (file offset 210)
    0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,
    0x01, 0x00, 0x02, 0x00, 0x05, 0x00, 0x01, 0x00,  // root: 2 children, value 5
    0x00, 0x07, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,  // leaf for 7: 10
    0x00, 0x09, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  // leaf for 9: 20
};

// Pins the mapped layout byte by byte, independently of the helpers that write files for the other
// tests.
TEST_F(RecognitionModelReaderTest, GoldenFullModelReadsToItsFields) {
  // 12 header bytes, 4 for the feature count and 194 for the feature put the data block at 210
  // (0xD2 in the header); its 40 bytes make 250.
  ASSERT_EQ(kGoldenFullModel.size(), 250u);
  const Recognition_Stages stages = read_full(kGoldenFullModel);
  ASSERT_EQ(stages.size(), 1);
  ASSERT_EQ(stages[0].size(), 1);
  const Recognition_Feature& f = stages[0][0];
  EXPECT_EQ(f.aux_0, 0x11);
  EXPECT_EQ(f.aux_1, -1);
  EXPECT_EQ(f.value_offset, 0.5f);
  EXPECT_EQ(f.value_scale, 2.0f);
  for (const auto& side : f.sides) {
    EXPECT_EQ(side.symbol_offset, 3);
    EXPECT_EQ(values(side.first_indices), std::vector<std::int32_t>{5});
    EXPECT_EQ(values(side.second_indices), std::vector<std::int32_t>{2});
    EXPECT_EQ(values(side.magnitude_offsets), std::vector<float>{1.0f});
    EXPECT_EQ(values(side.magnitude_scales), std::vector<float>{2.0f});
    EXPECT_EQ(side.quantizer_flag, 9);
    EXPECT_TRUE(side.means.empty());
    // The corners 0, 0, -1, -1 give -1 - 0 + 1 = 0 columns, which reads as no projection.
    EXPECT_LT(side.projection.width(), 1);
  }
  ASSERT_EQ(f.tree.nodes.size(), 3);
  EXPECT_EQ(f.tree.nodes[0].count, 2);
  EXPECT_EQ(f.tree.nodes[2].symbol, 9);
  // The data block starts 2 bytes past a 4-byte boundary: the integers are owned copies, the
  // 2-byte-aligned nodes a view of the mapping.
  EXPECT_NE(f.sides[0].first_indices.buffer(), nullptr);
  // The nodes start 16 bytes into the block, at 210 + 16 = 226: even, but not a multiple of 4.
  EXPECT_EQ(f.tree.nodes.buffer(), nullptr);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(f.tree.nodes.data()),
            reader_.mapping()->data() + 226);

  const std::uint8_t a_magnitude[1] = {0}, b_magnitude[1] = {0};
  const std::uint8_t seven[1] = {7}, nine[1] = {9}, other[1] = {8};
  // The first symbol read is A's. 7 leads to the leaf of value 10, and 10 * 2.0 + 0.5 = 20.5. The
  // magnitudes play no part, as the tree has no threshold branch.
  EXPECT_EQ(f.score_pair(seven, a_magnitude, other, b_magnitude), 10 * 2.0f + 0.5f);
  EXPECT_EQ(f.score_pair(nine, a_magnitude, other, b_magnitude), 20 * 2.0f + 0.5f);
  // A's 8 matches neither child, so the root's own value 5 counts. The 7 on B's side does not
  // help, because the root looks at A.
  EXPECT_EQ(f.score_pair(other, a_magnitude, seven, b_magnitude), 5 * 2.0f + 0.5f);
}

// Reads one description as an aligned mapped file, a misaligned mapped file and an older stream,
// and expects equal features from all three.
TEST_F(RecognitionModelReaderTest, BothFormsOfOneDescriptionReadAlike) {
  const model_description_t model = tiny_model(3, 5, 40, 11);
  const Recognition_Stages full = read_full(full_model_bytes(model));
  // A second reader is needed: mapping the misaligned file with reader_ would drop the mapping
  // that full's views rest on.
  Recognition_Model_Reader other;
  const Recognition_Stages misaligned =
      other.mmap_read(put("misaligned.bin", full_model_bytes(model, true)).c_str());
  // This can use reader_, since read leaves the mapping alone.
  const Recognition_Stages older = read_older(older_model_bytes(model));
  ASSERT_EQ(full.size(), 3);
  ASSERT_EQ(older.size(), 3);
  ASSERT_EQ(misaligned.size(), 3);
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(full[s].size(), 5);
    ASSERT_EQ(older[s].size(), 5);
    for (int i = 0; i < 5; ++i) {
      expect_same_feature(full[s][i], older[s][i]);
      expect_same_feature(full[s][i], misaligned[s][i]);
      EXPECT_EQ(full[s][i].tree.nodes.buffer(), nullptr);  // views
      // Misaligned nodes cannot be viewed in place, so they must own a buffer; equal contents
      // alone would not show that the copying path ran.
      EXPECT_NE(misaligned[s][i].tree.nodes.buffer(), nullptr);
      EXPECT_NE(older[s][i].sides[1].projection.buffer(), nullptr);
    }
  }
}

TEST_F(RecognitionModelReaderTest, EmptyStagesAndFlags) {
  EXPECT_EQ(read_full(full_model_bytes({})).size(), 0);
  // One stage with no features, as opposed to no stages at all in the line above.
  const Recognition_Stages one_empty = read_full(full_model_bytes({{}}));
  ASSERT_EQ(one_empty.size(), 1);
  EXPECT_EQ(one_empty[0].size(), 0);

  Bytes backwards;  // last stage number below the first
  backwards.put<std::int32_t>(3);
  backwards.put<std::int32_t>(1);
  // 1 - 3 + 1 = -1, and any count below 1 reads as no stages rather than as an error.
  EXPECT_EQ(read_older(backwards.bytes).size(), 0);

  // Flag bytes of 7 are stored as 1; a kind-3 root takes only its kind byte.
  feature_description_t f = tiny_feature(2, 1, {make_node(3, 0, 0, 0, 0)});
  f.is_normalized = 7;
  f.has_projection = 7;
  std::vector<unsigned char> bytes = older_model_bytes({{f}});
  const Recognition_Stages older = read_older(bytes);
  EXPECT_EQ(older[0][0].is_normalized, 1);
  EXPECT_EQ(older[0][0].has_projection, 1);
  EXPECT_EQ(older[0][0].tree.nodes.size(), 1);
  // The stream holds no value for a kind-3 node, so the reader supplies 0.
  EXPECT_EQ(older[0][0].tree.nodes[0].value, 0);
  // Comparing with the description also shows that the 1-based indices of the stream came back
  // 0-based.
  EXPECT_EQ(values(older[0][0].sides[0].first_indices), f.sides[0].first_indices);

  f.is_normalized = 0;
  f.has_projection = 0;
  for (auto& side : f.sides) side.means.clear(), side.scales.clear();
  // With both flags 0 the stream reader takes neither means nor a projection, which leaves them at
  // their empty defaults.
  const Recognition_Stages bare = read_older(older_model_bytes({{f}}));
  EXPECT_TRUE(bare[0][0].sides[0].means.empty());
  EXPECT_LT(bare[0][0].sides[0].projection.width(), 1);
}

TEST_F(RecognitionModelReaderTest, ReversedMagicAndMissingFiles) {
  std::vector<unsigned char> bytes = full_model_bytes(tiny_model(1, 1, 5, 2));
  // Turns the leading bytes 4E D3 7F 00 into 00 7F D3 4E, which reads as 0x4ED37F00 and no longer
  // equals the expected number.
  std::reverse(bytes.begin(), bytes.begin() + 4);
  Exception e = raised([&] { read_full(bytes); });
  EXPECT_EQ(e.code(), ERR_IO_ERROR);
  EXPECT_NE(std::string(e.what()).find("Recognition_Model_Reader::mmap_read"), std::string::npos);
  // The two readers report a missing file with different codes: the mapped one as not found, the
  // older one as a read error from opening the stream.
  EXPECT_EQ(raised([&] { reader_.mmap_read((dir_ / "none.bin").c_str()); }).code(),
            ERR_FILE_NOT_FOUND);
  e = raised([&] { reader_.read((dir_ / "none.bin").c_str()); });
  EXPECT_EQ(e.code(), ERR_READ_ERROR);
  EXPECT_NE(std::string(e.what()).find("IO::File_Reader::File_Reader"), std::string::npos);
}

// Tries every proper prefix of the older file and every non-empty one of the mapped file. The
// older reader must run out of bytes before a complete model exists, hence ERR_READ_ERROR. The
// mapped reader reports ERR_IO_ERROR, even when just the last byte of the data block is gone.
TEST_F(RecognitionModelReaderTest, EveryCutOfEitherFormIsRefused) {
  const model_description_t model = tiny_model(2, 2, 12, 5);
  const std::vector<unsigned char> older = older_model_bytes(model);
  const std::vector<unsigned char> full = full_model_bytes(model);
  for (std::size_t cut = 0; cut < older.size(); ++cut) {
    const Exception e =
        raised([&] { read_older(std::vector<unsigned char>(older.begin(), older.begin() + cut)); });
    EXPECT_EQ(e.code(), ERR_READ_ERROR) << cut;
    EXPECT_NE(std::string(e.what()).find("error reading from file"), std::string::npos) << cut;
  }
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    EXPECT_EQ(raised([&] {
                read_full(std::vector<unsigned char>(full.begin(), full.begin() + cut));
              }).code(),
              ERR_IO_ERROR)
        << cut;
  }
}

// Each case spoils one thing in the second feature of a good model and expects ERR_IO_ERROR, from
// both readers where the older layout can carry the fault. A new rule in check_feature needs a
// case here.
TEST_F(RecognitionModelReaderTest, FeaturesBreakingARuleAreRefused) {
  struct corruption_t {
    const char* what;
    bool older_too;  // the older form cannot express shared or misplaced children
    std::function<void(feature_description_t&)> apply;
  };
  const corruption_t cases[] = {
      {"coefficient index 1920", true, [](auto& f) { f.sides[1].first_indices[0] = 1920; }},
      {"negative coefficient index", true, [](auto& f) { f.sides[0].first_indices[1] = -1; }},
      {"gain index 24", true, [](auto& f) { f.sides[0].second_indices[0] = 24; }},
      {"index arrays of unequal length", true,
       [](auto& f) { f.sides[0].second_indices.pop_back(); }},
      {"means short of the inputs", true,
       [](auto& f) { f.sides[0].means.pop_back(), f.sides[0].scales.pop_back(); }},
      {"projection of 46 columns", true,
       [](auto& f) {
         auto& s = f.sides[0];
         // 46 columns run from 0 to 45, one past the limit of 45. The cells are resized to match,
         // so the file is consistent and just the limit is broken.
         s.projection_width = 46;
         s.projection.assign(static_cast<std::size_t>(46 * s.projection_height), 0.0f);
       }},
      {"projection of 13 rows", true,
       [](auto& f) {
         auto& s = f.sides[1];
         // 13 rows run from 0 to 12, again one past the limit.
         s.projection_height = 13;
         s.projection.assign(static_cast<std::size_t>(13 * s.projection_width), 0.0f);
       }},
      {"U above the projected values", true,
       [](auto& f) {
         // Changed on both sides, as otherwise the rule that the sides agree would be broken as
         // well.
         for (auto& s : f.sides) s.ordering_length = s.projection_height + 1;
       }},
      {"M of 0", true,
       [](auto& f) {
         for (auto& s : f.sides) s.magnitude_length = 0;
       }},
      {"M above U", true,
       [](auto& f) {
         for (auto& s : f.sides) s.magnitude_length = 5;
       }},
      {"infinite value scale", true,
       [](auto& f) { f.value_scale = std::numeric_limits<float>::infinity(); }},
      {"NaN value offset", true,
       [](auto& f) { f.value_offset = std::numeric_limits<float>::quiet_NaN(); }},
      {"lengths differing between sides", true, [](auto& f) { f.sides[1].ordering_length = 3; }},
      {"quantiser arrays short of M", true,
       [](auto& f) { f.sides[1].magnitude_scales.pop_back(); }},
      {"child offset 0", false, [](auto& f) { f.nodes[0].child_offset = 0; }},
      {"children past the nodes", false, [](auto& f) { f.nodes[0].count = 9; }},
      {"symbol read past 2U", true,
       [](auto& f) {  // a chain of 9 symbol branches for U = 4
         f.nodes.clear();
         // Eight symbols are the limit for U = 4, and the ninth branch is reached with all eight
         // consumed.
         for (int i = 0; i < 9; ++i) f.nodes.push_back(make_node(1, 0, 1, 0, 1));
         f.nodes.push_back(make_node(0, 0, 0, 1, 0));
       }},
      {"magnitude before any symbol", true,
       [](auto& f) {
         // The root is reached with nothing consumed, so a threshold there has no symbol before
         // it.
         f.nodes = {make_node(2, 0, 9, 0, 1), make_node(0, 0, 0, 1, 0), make_node(0, 0, 0, 2, 0)};
       }},
      {"magnitude past 2M", true,
       [](auto& f) {  // M = 2: a threshold after 5 symbols
         f.nodes.clear();
         // Five branches put the threshold at position 5, above 2M = 4, while staying under the 8
         // symbols that may be read; so the magnitude rule is the one that refuses it.
         for (int i = 0; i < 5; ++i) f.nodes.push_back(make_node(1, 0, 1, 0, 1));
         f.nodes.push_back(make_node(2, 0, 9, 0, 1));
         f.nodes.push_back(make_node(0, 0, 0, 1, 0));
         f.nodes.push_back(make_node(0, 0, 0, 2, 0));
       }},
  };
  const model_description_t base = tiny_model(1, 2, 20, 9);
  // The unchanged model must load in both forms, or the refusals below would prove nothing.
  EXPECT_NO_THROW(read_full(full_model_bytes(base)));
  EXPECT_NO_THROW(read_older(older_model_bytes(base)));
  for (const auto& c : cases) {
    model_description_t model = base;
    // A fixed tree for the cases to alter: a root with two leaves, for symbols 1 and 2. The
    // arguments of make_node are kind, symbol, count, value and child offset. With count 9 the
    // children would end at 1 + 9 = 10, past the 3 nodes.
    model[0][1].nodes = {make_node(1, 0, 2, 0, 1), make_node(0, 1, 0, 5, 0),
                         make_node(0, 2, 0, 6, 0)};
    c.apply(model[0][1]);
    EXPECT_EQ(raised([&] { read_full(full_model_bytes(model)); }).code(), ERR_IO_ERROR) << c.what;
    if (c.older_too) {
      EXPECT_EQ(raised([&] { read_older(older_model_bytes(model)); }).code(), ERR_IO_ERROR)
          << c.what;
    }
  }
}

// Compares score_pair with the plain scoring function of the test support on random codes. The
// fixed seed makes a failure repeatable.
TEST_F(RecognitionModelReaderTest, PairScoresMatchTheReference) {
  std::mt19937 rng(3);
  for (int u : {1, 4, 16}) {
    // Gives lengths (1, 1), (4, 3) and (16, 9), from the shortest code to the longest one allowed,
    // with M below U in the last two.
    const int m = u == 1 ? 1 : u / 2 + 1;
    const Recognition_Stages stages = read_full(full_model_bytes(tiny_model(1, 40, 60, u, u, m)));
    for (const Recognition_Feature& f : stages[0]) {
      for (int trial = 0; trial < 50; ++trial) {
        std::uint8_t ao[16], am[16], bo[16], bm[16];
        for (int i = 0; i < 16; ++i) {
          // A small alphabet of five symbols makes matches with tree children likely; evenly
          // spread bytes would mostly miss them.
          ao[i] = static_cast<std::uint8_t>(rng() % 5);
          bo[i] = static_cast<std::uint8_t>(rng() % 5 + 250);  // wraps with the offset
          am[i] = static_cast<std::uint8_t>(rng());
          bm[i] = static_cast<std::uint8_t>(rng());
        }
        const float want = reference_score(f, ao, am, bo, bm);
        const float got = f.score_pair(ao, am, bo, bm);
        // Compares the bits, so even the sign of a zero or a last-place rounding difference fails.
        EXPECT_EQ(std::memcmp(&want, &got, 4), 0);
      }
    }
  }
}

// Builds the feature by hand, without a reader, to follow single paths. Scale 1 and offset 0 make
// the score equal to the value of the node where the walk ends.
TEST_F(RecognitionModelReaderTest, LookupCases) {
  Recognition_Feature f;
  f.sides[0].ordering_length = 2;
  f.sides[0].magnitude_length = 2;
  f.sides[0].symbol_offset = 10;
  f.value_scale = 1.0f;
  f.value_offset = 0.0f;
  // Root: symbol branch over {4, 9}; 4 -> threshold 100 -> leaves 1, 65535; 9 -> branch with no
  // children and value 77.
  std::vector<node_t> nodes = {make_node(1, 0, 2, 3, 1), make_node(2, 4, 100, 0, 2),
                               make_node(1, 9, 0, 77, 0), make_node(0, 0, 0, 1, 0),
                               make_node(0, 0, 0, 65535, 0)};
  f.tree.nodes = Array<node_t>(nodes.data(), static_cast<int>(nodes.size()));
  const std::uint8_t four[2] = {4, 0}, nine[2] = {9, 0}, five[2] = {5, 0};
  const std::uint8_t b250[2] = {250, 0};
  const std::uint8_t below[2] = {99, 0}, at[2] = {100, 0}, any[2] = {0, 0};
  // 4 leads to the threshold node, and magnitude 99 is below 100, so the first child, value 1, is
  // taken. B's symbol is not consumed on any path of this tree.
  EXPECT_EQ(f.score_pair(four, below, b250, any), 1.0f);
  EXPECT_EQ(f.score_pair(four, at, b250, any), 65535.0f);  // equal goes up; not -1
  // The child for 9 is a symbol branch without children, so the walk ends there with that branch's
  // own value.
  EXPECT_EQ(f.score_pair(nine, at, b250, any), 77.0f);
  EXPECT_EQ(f.score_pair(five, at, b250, any), 3.0f);                       // no child matches
  EXPECT_EQ(nodes[1].symbol, static_cast<std::uint8_t>((250 + 10) % 256));  // sanity of the case
  f.value_scale = 0.0f;
  f.value_offset = -2.5f;
  // With scale 0 the value 65535 drops out and the offset alone remains.
  EXPECT_EQ(f.score_pair(four, at, b250, any), -2.5f);
  std::vector<node_t> leaf = {make_node(0, 0, 0, 42, 0)};
  f.tree.nodes = Array<node_t>(leaf.data(), 1);
  f.value_scale = 1.0f;
  f.value_offset = 0.0f;
  // A root that is a leaf answers at once, whatever the symbols and magnitudes.
  EXPECT_EQ(f.score_pair(five, below, b250, any), 42.0f);
}

// Planted: over symbols 0..3, a chain sharing one next branch per pair gives 1000 exactly when
// every A symbol equals its partner B symbol.
TEST_F(RecognitionModelReaderTest, PlantedAgreementTree) {
  constexpr int u = 16;
  // Per pair p: A(p) consumes the A symbol and selects B(p, s) by it; B(p, s) consumes the B
  // symbol and has one child carrying s: a gate that acts as A(p + 1) (the last pair's gates are
  // 1000-leaves). A mismatch finds no child and returns the branch value 0.
  std::vector<node_t> nodes;
  // Each pair takes eight nodes: four B nodes, then their four gates. Pair 0 starts at 1, pair 1
  // at 9, and with the root the tree has 1 + 16 * 8 = 129 nodes.
  const int stride = 8;
  auto base = [&](int p) { return 1 + p * stride; };
  nodes.resize(static_cast<std::size_t>(1 + u * stride));
  // The offset is base(0) - 0 = 1, so the root's children are nodes 1 to 4, carrying symbols 0 to
  // 3.
  nodes[0] = make_node(1, 0, 4, 0, base(0) - 0);  // A(0) over B(0, s)
  for (int p = 0; p < u; ++p) {
    for (int s = 0; s < 4; ++s) {
      const int b = base(p) + s;         // B(p, s): A symbol was s; expects B symbol s
      const int gate = base(p) + 4 + s;  // child with symbol s
      // The gate lies four nodes behind its B node for every s, so this offset is 4.
      nodes[static_cast<std::size_t>(b)] = make_node(1, s, 1, 0, gate - b);
      const int next = p + 1 < u ? base(p + 1) : 1 + u * stride;
      if (p + 1 < u) {
        // All four gates of a pair lead to the same next group: in pair 0, gates 5 to 8 use
        // offsets 4 to 1 to reach node 9. Without this sharing the tree would grow fourfold with
        // each pair.
        nodes[static_cast<std::size_t>(gate)] = make_node(1, s, 4, 0, next - gate);
      } else {
        nodes[static_cast<std::size_t>(gate)] = make_node(0, s, 0, 1000, 0);
      }
    }
  }
  // With u = 16 a full path reads 32 symbols, exactly the 2U that check_feature allows.
  feature_description_t f = tiny_feature(u, 1, nodes);
  // With no offset, B's symbols are compared as they stand, so agreement means equal bytes.
  for (auto& s : f.sides) s.symbol_offset = 0;
  f.value_scale = 0.25f;
  f.value_offset = -3.0f;
  // Only the mapped layout fits this tree, because the older stream writes each child out under a
  // single parent.
  const Recognition_Stages stages = read_full(full_model_bytes({{f}}));
  const Recognition_Feature& feature = stages[0][0];
  std::mt19937 rng(8);
  for (int trial = 0; trial < 200; ++trial) {
    std::uint8_t a[u], b[u], mag[u] = {};
    for (int i = 0; i < u; ++i) a[i] = b[i] = static_cast<std::uint8_t>(rng() % 4);
    // All pairs agree, so the walk ends at a 1000-leaf: 1000 * 0.25 - 3 = 247.
    EXPECT_EQ(feature.score_pair(a, mag, a, mag), 1000 * 0.25f - 3.0f);
    // XOR with 1 to 3 changes a symbol from 0..3 for certain and keeps it in that range, so
    // exactly one pair disagrees.
    b[rng() % u] ^= static_cast<std::uint8_t>(1 + rng() % 3);
    // The walk stops at the B node of the changed pair, whose value is 0, leaving the offset
    // alone.
    EXPECT_EQ(feature.score_pair(a, mag, b, mag), -3.0f);
  }
}

}  // namespace
