/*
 * Exercises both model file forms by writing a small in-memory model to bytes, reading it back and
 * comparing the result field by field. Further tests damage those bytes, by cutting, flipping or
 * overwriting them, and expect an exception or, for single flipped bytes, merely no bad access.
 * The Model_Files tests go through real files in a directory of their own, while the
 * Legacy_Model_Io tests feed hand-built byte sequences straight to the record readers. The
 * hand-built sequences also pin down how much input is consumed, through remaining().
 */
#include "production/core/detection/models/model_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/weak_ptr.hpp>
#include <filesystem>
#include <functional>

#include "production/core/detection/models/legacy_model_io.hpp"
#include "production/core/detection/models/model_data_check.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

namespace fs = std::filesystem;
using exception_testing::expect_unimplemented_at;
using exception_testing::raised;
using model_testing::Bytes;

// Compares bytes rather than values, so 0.0f and -0.0f count as different and identical NaN
// patterns as equal. This suits element types without padding, such as the 12-byte node and the
// 16-byte coefficient.
template <typename T>
void expect_same_array(const Array<T>& a, const Array<T>& b) {
  // A failed ASSERT returns from this helper only; the calling test carries on. It is needed here
  // so that the loop cannot index past the shorter array.
  ASSERT_EQ(a.size(), b.size());
  for (int i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << "element " << i;
}

void expect_same_lists(const Array<Array<float>>& a, const Array<Array<float>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (int i = 0; i < a.size(); ++i) expect_same_array(a[i], b[i]);
}

void expect_same_matrix(const Float_Matrix& a, const Float_Matrix& b) {
  // Bounds include the origin, so a matrix of the right size at the wrong position fails before
  // any cell is read.
  ASSERT_EQ(a.bounds(), b.bounds());
  for (int y = a.y_start(); y <= a.y_end(); ++y)
    for (int x = a.x_start(); x <= a.x_end(); ++x) EXPECT_EQ(a(x, y), b(x, y));
}

// Every member of what was read equals the description that was written.
void expect_same_data(const model_io::detection_model_data_t& read,
                      const model_io::detection_model_data_t& written) {
  ASSERT_EQ(read.features.size(), written.features.size());
  ASSERT_EQ(read.likelihood_tables.size(), written.likelihood_tables.size());
  for (int s = 0; s < written.features.size(); ++s) {
    ASSERT_EQ(read.features[s].size(), written.features[s].size());
    for (int f = 0; f < written.features[s].size(); ++f) {
      SCOPED_TRACE(testing::Message() << "stage " << s << " feature " << f);
      const auto& a = read.features[s][f];
      const auto& b = written.features[s][f];
      EXPECT_EQ(a.tag, b.tag);
      EXPECT_EQ(a.quantizer_type, b.quantizer_type);
      EXPECT_EQ(a.correction_dx, b.correction_dx);
      EXPECT_EQ(a.correction_dy, b.correction_dy);
      // The whole 16-byte record is compared, which covers the reserved field that the reader
      // carries along without interpreting it.
      EXPECT_EQ(std::memcmp(&a.spare, &b.spare, sizeof a.spare), 0);
      expect_same_array(a.coefficient_weights, b.coefficient_weights);
      expect_same_array(a.coefficients, b.coefficients);
      expect_same_lists(a.scalar.thresholds, b.scalar.thresholds);
      expect_same_array(a.scalar.extra_ints, b.scalar.extra_ints);
      expect_same_lists(a.projected.thresholds, b.projected.thresholds);
      expect_same_lists(a.projected.projections, b.projected.projections);
      expect_same_array(a.projected.extra_ints, b.projected.extra_ints);
      expect_same_array(a.tree.nodes, b.tree.nodes);
      EXPECT_EQ(a.tree.normalize, b.tree.normalize);
      expect_same_array(a.tree.means, b.tree.means);
      expect_same_array(a.tree.scales, b.tree.scales);
      EXPECT_EQ(a.tree.extra_byte_1, b.tree.extra_byte_1);
      // An empty projection is skipped because the mapped reader returns a default matrix for zero
      // cells, whose bounds need not match the written ones.
      if (b.tree.projection.width() > 0) expect_same_matrix(a.tree.projection, b.tree.projection);
      EXPECT_EQ(a.tree.extra_byte_2, b.tree.extra_byte_2);
      EXPECT_EQ(a.tree.extra_byte_3, b.tree.extra_byte_3);
      EXPECT_EQ(a.tree.extra_int_1, b.tree.extra_int_1);
      EXPECT_EQ(a.tree.extra_int_2, b.tree.extra_int_2);
      const auto& ta = read.likelihood_tables[s][f];
      const auto& tb = written.likelihood_tables[s][f];
      ASSERT_EQ(ta.bounds(), tb.bounds());
      for (int y = tb.y_start(); y <= tb.y_end(); ++y) {
        for (int x = tb.x_start(); x <= tb.x_end(); ++x) {
          // Start and end are asserted before the values because bin indices are absolute: bin 5
          // of a cell starting at 3 is its third entry, and a shifted range would make the loop
          // read outside the cell.
          ASSERT_EQ(ta(x, y).start(), tb(x, y).start());
          ASSERT_EQ(ta(x, y).end_index(), tb(x, y).end_index());
          for (int bin = tb(x, y).start(); bin <= tb(x, y).end_index(); ++bin)
            EXPECT_EQ(ta(x, y)[bin], tb(x, y)[bin]);
        }
      }
    }
  }
}

// Gives each test its own directory, named after the process id and the test, so that tests
// running in parallel processes do not overwrite each other's files.
class Model_Files : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("model_io_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same process id and
    // test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the path as a string so that the call can stand directly in a reader's argument list.
  std::string write(const std::string& name, const Bytes& bytes) {
    model_testing::write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }

  fs::path dir_;
};

// Tests the first byte only, against the half-open range of the mapping; it says nothing about
// where the array ends.
bool inside(const void* p, const Mapped_Memory_Reader& m) {
  const auto* b = static_cast<const unsigned char*>(p);
  return b >= m.data() && b < m.data() + m.size();
}

TEST_F(Model_Files, FullModelRoundTripsWithAlignedArraysAsWindowsOntoTheMapping) {
  const auto written = model_testing::tiny_model(3);
  model_io::Model_Reader reader;
  const auto read = reader.read_detection_model(
      write("full_model.bin", model_testing::full_model_bytes(written)));
  expect_same_data(read, written);
  // The views read below point into this mapping, so the reader has to outlive them; it does,
  // being declared before the data.
  const Mapped_Memory_Reader& mapping = *reader.source();
  const auto& tree = read.features[2][2].tree;
  EXPECT_TRUE(inside(tree.nodes.data(), mapping));
  // A view has no buffer, and a matrix view reports capacity -1. The misaligned test checks the
  // opposite: a buffer, and a capacity above 0.
  EXPECT_FALSE(tree.nodes.buffer());
  EXPECT_EQ(tree.projection.capacity(), -1);
  EXPECT_TRUE(inside(tree.projection.data(), mapping));
  const auto& cell = read.likelihood_tables[1][0](2, 2);
  EXPECT_TRUE(inside(cell.data(), mapping));
  EXPECT_FALSE(cell.buffer());
  EXPECT_TRUE(inside(read.features[0][0].scalar.thresholds[0].data(), mapping));
}

// The second argument of full_model_bytes yields a file whose arrays are not aligned for their
// element types. The content must still read back the same, with only the ownership changed from
// views to copies.
TEST_F(Model_Files, MisalignedArraysAreOwnedCopies) {
  const auto written = model_testing::tiny_model(2);
  model_io::Model_Reader reader;
  const auto read = reader.read_detection_model(
      write("full_model.bin", model_testing::full_model_bytes(written, true)));
  expect_same_data(read, written);
  const Mapped_Memory_Reader& mapping = *reader.source();
  EXPECT_FALSE(inside(read.features[0][2].tree.nodes.data(), mapping));
  EXPECT_TRUE(read.features[0][2].tree.nodes.buffer());
  EXPECT_GT(read.features[0][2].tree.projection.capacity(), 0);
  EXPECT_TRUE(read.likelihood_tables[0][1](1, 2).buffer());
  EXPECT_TRUE(read.features[0][1].coefficients.buffer());
}

// The legacy reader is a free function that returns no reader object to keep alive, so the cells
// are expected to own their values.
TEST_F(Model_Files, LegacyPairRoundTrips) {
  const auto written = model_testing::tiny_model(3);
  const auto read = legacy_model_io::read_detection_model(
      write("features.bin", model_testing::features_bytes(written)),
      write("log_likelihood.bin", model_testing::log_likelihood_bytes(written)));
  expect_same_data(read, written);
  EXPECT_TRUE(read.likelihood_tables[0][0](1, 2).buffer());  // owned
}

// Covers zero at two levels: a mapped file with no stages at all, and a legacy pair with one stage
// that has no features.
TEST_F(Model_Files, EmptyStagesAndEmptyFeatureLists) {
  model_io::detection_model_data_t none;
  model_io::Model_Reader reader;
  const auto read =
      reader.read_detection_model(write("full_model.bin", model_testing::full_model_bytes(none)));
  EXPECT_EQ(read.features.size(), 0);
  EXPECT_EQ(read.likelihood_tables.size(), 0);

  model_io::detection_model_data_t empty_stage;
  empty_stage.features = Array<Array<model_io::detection_feature_t>>(1);
  empty_stage.likelihood_tables = Array<Array<model_io::likelihood_table_t>>(1);
  const auto legacy = legacy_model_io::read_detection_model(
      write("features.bin", model_testing::features_bytes(empty_stage)),
      write("log_likelihood.bin", model_testing::log_likelihood_bytes(empty_stage)));
  ASSERT_EQ(legacy.features.size(), 1);
  EXPECT_EQ(legacy.features[0].size(), 0);
}

TEST_F(Model_Files, FullModelRefusals) {
  const Bytes good = model_testing::full_model_bytes(model_testing::tiny_model(1));
  struct refusal_t {
    const char* what;
    std::function<void(Bytes&)> change;
    int code;
  };
  // Each change hits a fixed stream position: the magic is at 0, the data offset at 4, the stage
  // count at 8, the first feature count at 12 and the first table header at 16. Setting byte 10 to
  // 0x7F adds 0x7F0000, or 8,323,072, to the stage count, which the stream cannot hold at 4 bytes
  // per stage.
  const refusal_t cases[] = {
      {"magic", [](Bytes& b) { b[0] = 0; }, ERR_IO_ERROR},
      {"data offset past the end", [](Bytes& b) { b[4] = b[5] = b[6] = 0xFF; }, ERR_IO_ERROR},
      {"huge stage count", [](Bytes& b) { b[10] = 0x7F; }, ERR_IO_ERROR},
      // stream offset 16: first table's x_start; 24: x_end (a reversed window)
      {"reversed table window",
       [](Bytes& b) {
         // With bytes 25 and 26 zero, x_end becomes 0xFF0000F0, or -16,776,976. That is still
         // within kMaxCoordinate, so the refusal comes from the end lying before the start and not
         // from the coordinate limit.
         b[24] = 0xF0;
         b[27] = 0xFF;
       },
       ERR_IO_ERROR},
      {"quantizer type 2",
       [](Bytes& b) {
         // first feature's type follows the 24-byte header and 2 cell offsets, then the tag
         b[16 + 24 + 8 + 4] = 2;
       },
       ERR_UNIMPLEMENTED},
  };
  for (const refusal_t& c : cases) {
    // Every case starts from a fresh copy, so exactly one change is under test at a time.
    Bytes bytes = good;
    c.change(bytes);
    model_io::Model_Reader reader;
    const std::string path = write(std::string("refused_") + c.what, bytes);
    EXPECT_EQ(raised([&] { reader.read_detection_model(path); }).code(), c.code) << c.what;
    // Holds because read_detection_model assigns reader_ before it parses anything.
    EXPECT_TRUE(reader.source()) << c.what;  // the mapping is kept
  }
  // Repeats the type 2 case to pin the reported function and location as well, which the table
  // above does not look at.
  expect_unimplemented_at(
      [&] {
        Bytes bytes = good;
        // The type sits at byte 52: 16 bytes of header and counts, 24 of table header, 8 of cell
        // offsets and 4 of tag.
        bytes[16 + 24 + 8 + 4] = 2;
        model_io::Model_Reader().read_detection_model(write("type2", bytes));
      },
      "model_io::Model_Reader::read_detection_model", 163);
}

TEST_F(Model_Files, EveryTruncationAndEveryCorruptedOffsetIsRefusedCleanly) {
  const Bytes good = model_testing::full_model_bytes(model_testing::tiny_model(1));
  // Cuts fall at 1, 8, 15 and so on, so they land inside fields as well as between them, in the
  // stream and in the data area.
  for (std::size_t n = 1; n < good.size(); n += 7) {
    const std::string path = write("cut", Bytes(good.begin(), good.begin() + n));
    model_io::Model_Reader reader;
    try {
      const auto data = reader.read_detection_model(path);
      // Reading may succeed on a cut file as long as the load-time check then refuses it; the
      // failure below is reached only if both accept.
      model_io::check_detection_model_data(data, 1);
      ADD_FAILURE() << "a file cut at " << n << " was accepted";
    } catch (const Exception& e) {
      // Any other code would mean that a cut was mistaken for something else, such as an
      // unsupported quantizer type.
      EXPECT_EQ(e.code(), ERR_IO_ERROR) << n;
    }
  }
  // Any stream byte set to 0xFF: refused or read, never read outside the mapping (ASan).
  const std::uint32_t data_offset = good[4] | good[5] << 8;
  // Starts at 8 to leave the magic and the data offset intact, since damaging those would end the
  // read before the records are reached. The end of the range is built from the two low bytes of
  // the offset, which is enough while the stream is shorter than 65,536 bytes.
  for (std::uint32_t i = 8; i < data_offset; ++i) {
    Bytes bytes = good;
    // The effect depends on the byte: in the top byte of a count it makes the count negative, in a
    // low byte it makes it larger, and in a plain value such as the tag it changes nothing the
    // reader checks.
    bytes[i] = 0xFF;
    const std::string path = write("flip", bytes);
    try {
      model_io::Model_Reader reader;
      model_io::check_detection_model_data(reader.read_detection_model(path), 1);
    } catch (const Exception&) {
    }
  }
}

// Reuses one reader for two files. The model returned for the first file is discarded, since its
// views would dangle once the second read drops that mapping.
TEST_F(Model_Files, ReadingASecondFileReleasesTheFirstMapping) {
  const auto data = model_testing::tiny_model(1);
  const std::string first = write("a.bin", model_testing::full_model_bytes(data));
  const std::string second = write("b.bin", model_testing::full_model_bytes(data));
  model_io::Model_Reader reader;
  reader.read_detection_model(first);
  // A weak pointer watches the mapping without keeping it alive; a shared_ptr copy here would stop
  // it from expiring.
  const boost::weak_ptr<Mapped_Memory_Reader> old = reader.source();
  reader.read_detection_model(second);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(raised([&] { reader.read_detection_model(write("missing/x", {})); }).code(),
            ERR_IO_ERROR);
  EXPECT_EQ(raised([&] { reader.read_detection_model((dir_ / "none").string()); }).code(),
            ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(reader.source());  // failed openings keep the last mapping
}

// --- legacy records ---------------------------------------------------------------------------

TEST(Legacy_Model_Io, TreeNodesAreStoredAsChildBlocksAppendedDepthFirst) {
  // root (sign, children C1, C2); C1 (sign, children C1a, C1b): file order root, C1, C1a, C1b, C2.
  Bytes b;
  // Writes the five fixed bytes of a node: a 16-bit bin, then rank, split type and leaf flag.
  // Ranks are stored one too high, so byte 1 reads as rank 0 and byte 0 wraps to 255. A node that
  // is no leaf is followed by its child count and child labels, which are shifted by one in the
  // same way.
  const auto node = [&b](std::uint16_t bin, int rank_byte, int split, int leaf) {
    model_testing::put(b, bin);
    b.push_back(static_cast<unsigned char>(rank_byte));
    b.push_back(static_cast<unsigned char>(split));
    b.push_back(static_cast<unsigned char>(leaf));
  };
  node(10, 1, 0, 0);             // root
  b.insert(b.end(), {2, 5, 9});  // two children, labels 4 and 8
  node(11, 2, 1, 0);             // C1: threshold split
  // Only a threshold split stores a threshold, placed between the fixed bytes and the child count.
  // The sign-branch root above goes straight to its child count.
  model_testing::put(b, 0.25f);
  b.insert(b.end(), {2, 0, 1});  // labels 255 and 0
  node(12, 0, 7, 1);             // C1a: leaf (split type ignored), rank byte 0 -> 255
  node(13, 1, 0, 1);             // C1b
  node(14, 1, 0, 1);             // C2
  Memory_Reader reader(b.data(), static_cast<std::uint32_t>(b.size()));
  Array_List<quantization::it2_node_t> nodes;
  // The slot for the root must exist before the call, because read_it2_node fills the node at the
  // index it is given and appends only the children.
  nodes.append(quantization::it2_node_t{});
  // The root in slot 0 gets slots 1 and 2 for C1 and C2. C1 is then read completely, appending C1a
  // and C1b as slots 3 and 4, before C2 fills slot 2. The child offsets are therefore 1 - 0 = 1
  // for the root and 3 - 1 = 2 for C1.
  legacy_model_io::read_it2_node(nodes, 0, reader);
  EXPECT_EQ(reader.remaining(), 0);
  ASSERT_EQ(nodes.count(), 5);
  struct expected_t {
    int bin, label, kind, rank, child_count, child_offset;
    float threshold;
  };
  // Listed in slot order, which differs from file order: C2 comes before C1a. Nodes that store no
  // threshold are expected to hold -1000000.
  const expected_t expected[] = {{10, 0, 1, 0, 2, 1, -1000000.0f},      // root
                                 {11, 4, 2, 1, 2, 2, 0.25f},            // C1
                                 {14, 8, 0, 0, 0, 0, -1000000.0f},      // C2
                                 {12, 255, 0, 255, 0, 0, -1000000.0f},  // C1a
                                 {13, 0, 0, 0, 0, 0, -1000000.0f}};     // C1b
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i].bin, expected[i].bin);
    EXPECT_EQ(nodes[i].label, expected[i].label);
    EXPECT_EQ(nodes[i].kind, expected[i].kind);
    EXPECT_EQ(nodes[i].rank, expected[i].rank);
    EXPECT_EQ(nodes[i].child_count, expected[i].child_count);
    EXPECT_EQ(nodes[i].child_offset, expected[i].child_offset);
    EXPECT_EQ(nodes[i].threshold, expected[i].threshold);
  }
}

TEST(Legacy_Model_Io, CoefficientsUseTheLowBytesAndMapBandCodes) {
  const Bytes b = {1, 1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 2, 3, 0, 0};
  // The 17 bytes are a level word, a one-byte band code, then the words for y, x and the reserved
  // value. The level word is 0x0101, or 257, yet the level is 1, and the last word is 0x0302, yet
  // reserved is 2, because only the low byte counts. Band code 0 maps to band 3.
  Memory_Reader reader(b.data(), 17);
  const auto c = legacy_model_io::read_wavelet_coef(reader);
  EXPECT_EQ(c.level, 1);
  EXPECT_EQ(c.band, 3);
  EXPECT_EQ(c.y, 5);
  EXPECT_EQ(c.x, 6);
  EXPECT_EQ(c.reserved, 2);

  Bytes bad = b;
  bad[4] = 4;
  Memory_Reader bad_reader(bad.data(), 17);
  expect_unimplemented_at([&] { legacy_model_io::read_wavelet_coef(bad_reader); },
                          "legacy_model_io::read_wavelet_coef", 85);
  // 17 bytes less the 4-byte level word and the band code leave 12.
  EXPECT_EQ(bad_reader.remaining(), 12);  // nothing read past the band code
}

TEST(Legacy_Model_Io, UnsupportedValuesAndBadCounts) {
  // Feature type byte 2: after tag, both lists, the word and the byte.
  Bytes feature;
  model_testing::put_i32(feature, 5);  // tag
  model_testing::put_i32(feature, 0);
  model_testing::put_i32(feature, 0);
  model_testing::put_i32(feature, 0);
  feature.push_back(2);
  // A byte beyond the type, there to show that reading stops at the unsupported type: of 18 bytes,
  // 17 are consumed.
  feature.push_back(0xAB);
  Memory_Reader reader(feature.data(), static_cast<std::uint32_t>(feature.size()));
  expect_unimplemented_at([&] { legacy_model_io::read_next_feature(reader); },
                          "legacy_model_io::read_next_feature", 258);
  EXPECT_EQ(reader.remaining(), 1);

  // A node that is no leaf with split type 2.
  const Bytes node = {1, 0, 1, 2, 0};
  // The five bytes are bin 1, rank byte 1, split type 2 and leaf flag 0. With the leaf flag set
  // the split type would be ignored, as for C1a in the tree test.
  Memory_Reader node_reader(node.data(), 5);
  Array_List<quantization::it2_node_t> nodes;
  nodes.append(quantization::it2_node_t{});
  expect_unimplemented_at([&] { legacy_model_io::read_it2_node(nodes, 0, node_reader); },
                          "legacy_model_io::read_it2_node", 150);

  // A projection too large for the rest of the block (its byte size overflows 64 bits unless
  // bounded first).
  Bytes tree = {0, 1, 0, 0, 0, 1, 0, 1};  // ignored, leaf root, normalize 0, projection
  model_testing::put_i32(tree, 0x40000000);
  model_testing::put_i32(tree, 0x40000000);
  Memory_Reader tree_reader(tree.data(), static_cast<std::uint32_t>(tree.size()));
  EXPECT_EQ(raised([&] { legacy_model_io::read_it2_quantizer(tree_reader); }).code(), ERR_IO_ERROR);

  // Negative counts and counts the rest cannot hold.
  for (std::int32_t count : {-1, 1000}) {
    // The block holds nothing but the count, so 1000 lists cannot follow, and -1 has to be refused
    // before it is used as a size.
    Bytes lists;
    model_testing::put_i32(lists, count);
    Memory_Reader r(lists.data(), static_cast<std::uint32_t>(lists.size()));
    EXPECT_EQ(raised([&] { legacy_model_io::read_scalar_quantizer(r); }).code(), ERR_IO_ERROR);
  }
}

TEST(Legacy_Model_Io, TreeBlockFlagsDecideWhatFollows) {
  // Root leaf; normalize 0; no projection; extra_byte_2; extra_int_1 = -1.
  Bytes b = {0x33, 9, 0, 7, 1, 0};  // bin, rank byte, split (ignored), leaf, normalize
  b.insert(b.begin(), 0x77);        // ignored byte
  b.push_back(0);                   // extra_byte_1
  b.push_back(4);                   // extra_byte_2
  model_testing::put_i32(b, -1);
  Memory_Reader reader(b.data(), static_cast<std::uint32_t>(b.size()));
  const auto q = legacy_model_io::read_it2_quantizer(reader);
  // The stream ends after extra_int_1 = -1, so the zeros expected below for extra_int_2 and
  // extra_byte_3 are defaults and not bytes that were read.
  EXPECT_EQ(reader.remaining(), 0);
  ASSERT_EQ(q.nodes.size(), 1);
  // Little-endian: 0x33 + 9 * 256 = 0x0933.
  EXPECT_EQ(q.nodes[0].bin, 0x0933);
  EXPECT_EQ(q.nodes[0].kind, 0);
  EXPECT_EQ(q.nodes[0].rank, 255);
  EXPECT_EQ(q.means.size(), 0);
  // Bounds are inclusive, so an end of -1 with a start of 0 describes an empty matrix.
  EXPECT_EQ(q.projection.bounds(), Rect_Generic<int>(0, 0, -1, -1));
  EXPECT_EQ(q.extra_int_2, 0);
  EXPECT_EQ(q.extra_byte_2, 4);
  EXPECT_EQ(q.extra_byte_3, 0);
}

TEST_F(Model_Files, LegacyFileErrors) {
  const auto data = model_testing::tiny_model(1);
  const std::string features = write("features.bin", model_testing::features_bytes(data));
  const Bytes tables = model_testing::log_likelihood_bytes(data);
  // A missing features.bin fails first, naming its path.
  const Exception missing = raised(
      [&] { legacy_model_io::read_detection_model((dir_ / "none.bin").string(), "also_missing"); });
  // The code differs from the ERR_FILE_NOT_FOUND that the mapped reader raises for a missing file.
  // Neither path exists, so finding none.bin in the message shows which file was opened first.
  EXPECT_EQ(missing.code(), ERR_READ_ERROR);
  EXPECT_NE(std::string(missing.what()).find("none.bin"), std::string::npos);
  // Every cut of either file raises; bytes after the last record are ignored.
  for (std::size_t n = 0; n < tables.size(); n += 5) {
    // The first cut, at 0, is an empty file. The intact features file is passed along, so the
    // exception has to come from the tables.
    const std::string cut = write("cut.bin", Bytes(tables.begin(), tables.begin() + n));
    EXPECT_ANY_THROW(legacy_model_io::read_detection_model(features, cut)) << n;
  }
  // A table whose cells x bins x 4 bytes overflow: refused before allocating.
  Bytes huge;
  // No value goes beyond 1 << 24, so it is the combined size and not a single coordinate that is
  // too large.
  for (std::int32_t v : {1, 1, -(1 << 24), -(1 << 24), 0, 1 << 24, 1 << 24, 1 << 24})
    model_testing::put_i32(huge, v);
  EXPECT_EQ(raised([&] { legacy_model_io::read_log_likelihoods(write("huge.bin", huge)); }).code(),
            ERR_IO_ERROR);
  Bytes longer = tables;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_NO_THROW(legacy_model_io::read_detection_model(features, write("long.bin", longer)));
  const Bytes feature_bytes = model_testing::features_bytes(data);
  for (std::size_t n = 0; n < feature_bytes.size(); n += 3) {
    const std::string cut =
        write("cutf.bin", Bytes(feature_bytes.begin(), feature_bytes.begin() + n));
    // read_model takes the features file alone, so no table file can be the cause of the
    // exception.
    EXPECT_ANY_THROW(legacy_model_io::read_model(cut)) << n;
  }
}

TEST(Legacy_Model_Io, ConversionKeepsTheSingleCoefficientAsSpare) {
  legacy_model_io::ada_detection_feature_t f;
  f.single_coefficient = model_testing::coefficient(2, 1, 5, 7);
  // Level and reserved share the first 32-bit word, so words[0] equals the level only while
  // reserved is 0; a reserved value of 3 would make it 0x30002.
  f.single_coefficient.reserved = 0;
  f.coefficient_weights = model_testing::array_of<float>({1, 2});
  Array<Array<legacy_model_io::ada_detection_feature_t>> legacy(1);
  legacy[0] = model_testing::array_of({f});
  const auto converted = legacy_model_io::convert_stages(legacy);
  std::uint32_t words[4];
  // Copying the bytes out checks the memory layout of spare: the level word, then band, x and y.
  std::memcpy(words, &converted[0][0].spare, 16);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], 5u);
  EXPECT_EQ(words[3], 7u);
  EXPECT_EQ(converted[0][0].coefficient_weights.data(), f.coefficient_weights.data());  // shared
}

}  // namespace
