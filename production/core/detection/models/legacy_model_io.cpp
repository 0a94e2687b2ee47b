/*
 * Reads a detection model from the legacy pair of files, features and log likelihoods, into the
 * common model_io records. read_detection_model() drives it: read_model() decodes features through
 * the quantizer and coefficient readers, convert_stages() reduces them to the common fields, and
 * read_log_likelihoods() adds the tables. The files are plain sequences without markers to
 * resynchronize on, so the order and width of the reads are the format, and one misplaced read
 * shifts everything after it. Impossible counts and extents raise ERR_IO_ERROR, and unsupported
 * type codes raise ERR_UNIMPLEMENTED.
 */
#include "production/core/detection/models/legacy_model_io.hpp"

#include <algorithm>
#include <vector>

#include "production/core/general/exception.hpp"

namespace legacy_model_io {
namespace {

// Names reported with errors. They and the numbers passed along with them are literals, so they do
// not follow edits to the functions.
constexpr const char* kCountFunction = "legacy_model_io::read_count";
constexpr const char* kTreeFunction = "legacy_model_io::read_it2_node";
constexpr const char* kTableFunction = "legacy_model_io::read_log_likelihoods";

// Smallest file footprint of the records whose counts are checked before allocating.
constexpr std::int64_t kFeatureRecordBytes = 60;
constexpr std::int64_t kListBytes = 4;  // a list is at least its count
// Exactly what read_wavelet_coef() consumes: 4 + 1 + 4 + 4 + 4 bytes.
constexpr std::int64_t kCoefficientBytes = 17;
// The six 32-bit bounds ahead of a table's cells.
constexpr std::int64_t kTableHeaderBytes = 24;
// Tables of empty cells take no bytes; this bounds what such a table may allocate.
constexpr std::int64_t kMaxEmptyCells = 65536;

// Copies the file's bytes straight into a T, so T must be a plain type with the exact width and
// byte order of the stored field.
template <typename T>
T read_value(IO::Reader& reader) {
  T value;
  reader.raw_read(&value, sizeof(T));
  return value;
}

// A count of records of at least min_bytes each: never negative, and never more than the rest
// of the file can hold (when the reader knows its length).
int read_count(IO::Reader& reader, std::int64_t min_bytes) {
  const auto count = read_value<std::int32_t>(reader);
  const std::int64_t left = reader.remaining();
  // The product is formed in 64 bits, so a huge count cannot wrap past the test. With 100 bytes
  // left, two 60-byte records need 120 and are refused. A negative remainder means the length is
  // unknown, and then only the sign is checked.
  if (count < 0 || (left >= 0 && count * min_bytes > left)) {
    ZVR_RAISE(ERR_IO_ERROR, kCountFunction, 41);
  }
  return count;
}

// The next count values of T as one block.
template <typename T>
Array<T> read_block(IO::Reader& reader, int count) {
  Array<T> values;
  values.resize(count);
  reader.raw_read(values.data(), static_cast<std::uint32_t>(count * sizeof(T)));
  return values;
}

// A count followed by its values. The size of T is the record size for the check, so a list of
// five floats needs 20 bytes after its count.
template <typename T>
Array<T> read_counted_block(IO::Reader& reader) {
  return read_block<T>(reader, read_count(reader, sizeof(T)));
}

// Even an empty inner list stores its own count, so the outer count is checked at 4 bytes per
// list.
Array<Array<float>> read_float_lists(IO::Reader& reader) {
  Array<Array<float>> lists(read_count(reader, kListBytes));
  for (Array<float>& list : lists) list = read_counted_block<float>(reader);
  return lists;
}

// The first byte of a 4-byte field.
std::uint16_t read_low_byte(IO::Reader& reader) {
  unsigned char bytes[4];
  reader.raw_read(bytes, 4);
  return bytes[0];
}

// An extent of 0 is accepted; only a negative result from window_extent() is refused. The caller
// passes its own name and number so that the error points at the bound that failed.
int checked_extent(std::int32_t first, std::int32_t last, const char* function, int line) {
  const int n = model_io::window_extent(first, last);
  if (n < 0) ZVR_RAISE(ERR_IO_ERROR, function, line);
  return n;
}

// Stored in tree nodes of kinds 0 and 1, for which the file holds no threshold.
constexpr float kNoThreshold = -1000000.0f;

}  // namespace

model_io::wavelet_coefficient_t read_wavelet_coef(IO::Reader& reader) {
  model_io::wavelet_coefficient_t c{};
  c.level = read_low_byte(reader);
  const auto code = read_value<std::uint8_t>(reader);
  if (code > 3) ZVR_RAISE(ERR_UNIMPLEMENTED, "legacy_model_io::read_wavelet_coef", 85);
  // The file numbers the bands in reverse: code 0 becomes band 3 and code 3 becomes band 0. The
  // check above keeps the subtraction from going negative.
  c.band = 3 - code;
  // y is stored before x, here as in the feature's points and the table bounds.
  c.y = read_value<std::int32_t>(reader);
  c.x = read_value<std::int32_t>(reader);
  c.reserved = read_low_byte(reader);
  return c;
}

model_io::scalar_quantizer_t read_scalar_quantizer(IO::Reader& reader) {
  model_io::scalar_quantizer_t block;
  block.thresholds = read_float_lists(reader);
  block.extra_ints = read_counted_block<int>(reader);
  return block;
}

model_io::projected_quantizer_t read_projected_scalar_quantizer(IO::Reader& reader) {
  model_io::projected_quantizer_t block;
  block.thresholds = read_float_lists(reader);
  block.extra_ints = read_counted_block<int>(reader);
  // The projections come after the extra ints, not beside the thresholds, so this cannot be folded
  // into the scalar reader's order.
  block.projections = read_float_lists(reader);
  return block;
}

// Fills nodes[index], which must already exist, and appends all its descendants. Siblings lie next
// to each other and are found by their offset from the parent. A root with two children has them
// at 1 and 2; if node 1 has two children as well, they go to 3 and 4 and node 1 gets offset 2.
void read_it2_node(Array_List<quantization::it2_node_t>& nodes, int index, IO::Reader& reader) {
  // Depth first without recursion (the format sets no depth limit): the stack holds the nodes
  // still to read, the next one on top, so each subtree is read before its next sibling.
  std::vector<int> pending{index};
  while (!pending.empty()) {
    const int i = pending.back();
    pending.pop_back();
    // Works on a copy, since the appends below may move the list's storage. The copy also carries
    // the label that was stored when the parent was read.
    quantization::it2_node_t node = nodes[i];
    node.bin = read_value<std::uint16_t>(reader);
    // Ranks, like the labels below, are stored counting from 1 and kept from 0.
    node.rank = static_cast<std::uint8_t>(read_value<std::uint8_t>(reader) - 1);
    const auto split = read_value<std::uint8_t>(reader);
    const auto leaf = read_value<std::uint8_t>(reader);
    // A nonzero leaf byte decides alone, and the split byte is then ignored. Otherwise split 0
    // gives kind 1 and split 1 gives kind 2.
    if (leaf != 0) {
      node.kind = 0;
    } else if (split <= 1) {
      node.kind = static_cast<std::uint8_t>(split + 1);
    } else {
      ZVR_RAISE(ERR_UNIMPLEMENTED, kTreeFunction, 150);
    }
    node.threshold = node.kind == 2 ? read_value<float>(reader) : kNoThreshold;
    node.child_count = 0;
    node.child_offset = 0;
    if (node.kind != 0) {
      node.child_count = read_value<std::uint8_t>(reader);
      const int offset = nodes.count() - i;
      // The offset is kept in 16 bits, where 65536 would wrap to 0 and make the node its own
      // child.
      if (offset > 0xFFFF) ZVR_RAISE(ERR_IO_ERROR, kTreeFunction, 163);
      node.child_offset = static_cast<std::uint16_t>(offset);
      // All child labels come before the first child's own record, so every child gets its place
      // here and is filled in when it is popped.
      for (int c = 0; c < node.child_count; ++c) {
        quantization::it2_node_t child{};
        child.label = static_cast<std::uint8_t>(read_value<std::uint8_t>(reader) - 1);
        nodes.append(child);
      }
      // Pushed last to first, so the first child is on top and is read next, as the file orders
      // them.
      for (int c = node.child_count - 1; c >= 0; --c) pending.push_back(i + offset + c);
    }
    nodes[i] = node;
  }
}

model_io::tree_quantizer_t read_it2_quantizer(IO::Reader& reader) {
  model_io::tree_quantizer_t block;
  // The byte still has to be consumed, or every later field would be read one byte early.
  read_value<std::uint8_t>(reader);  // unused
  Array_List<quantization::it2_node_t> nodes;
  // read_it2_node() fills places that exist already, so the root's is made here.
  nodes.append(quantization::it2_node_t{});
  read_it2_node(nodes, 0, reader);
  block.nodes = Array<quantization::it2_node_t>(nodes.count());
  std::copy(nodes.begin(), nodes.end(), block.nodes.begin());
  block.normalize = read_value<std::uint8_t>(reader);
  if (block.normalize != 0) {
    // One count serves both blocks, so each entry is checked as two floats: 3 entries need 24
    // bytes.
    const int n = read_count(reader, 2 * sizeof(float));
    block.means = read_block<float>(reader, n);
    block.scales = read_block<float>(reader, n);
  }
  block.extra_byte_1 = read_value<std::uint8_t>(reader);
  if (block.extra_byte_1 != 0) {
    const auto rows = read_value<std::int32_t>(reader);
    const auto columns = read_value<std::int32_t>(reader);
    const bool bounded = rows >= 0 && columns >= 0 && rows <= model_io::kMaxCoordinate &&
                         columns <= model_io::kMaxCoordinate;
    // Below 2^24 each, rows x columns x 4 cannot overflow.
    const std::int64_t bytes = bounded ? static_cast<std::int64_t>(rows) * columns * 4 : 0;
    if (!bounded || (reader.remaining() >= 0 && bytes > reader.remaining())) {
      ZVR_RAISE(ERR_IO_ERROR, "legacy_model_io::read_it2_quantizer", 209);
    }
    // The file gives rows first, while allocate() takes the width first. The size was checked
    // above, so a matrix larger than the rest of a file of known length is refused before any
    // memory is taken.
    block.projection.allocate(0, 0, columns, rows);
    if (bytes > 0) reader.raw_read(block.projection.data(), static_cast<std::uint32_t>(bytes));
    block.extra_int_2 = columns;
  }
  block.extra_byte_2 = read_value<std::uint8_t>(reader);
  block.extra_int_1 = read_value<std::int32_t>(reader);
  // Not stored in the file: it is derived as 1 when extra_int_1 is zero or more, otherwise 0.
  block.extra_byte_3 = block.extra_int_1 >= 0 ? 1 : 0;
  return block;
}

// Reads one feature record. The type byte selects which of the three quantizers follows; the other
// two members keep their initial state.
ada_detection_feature_t read_next_feature(IO::Reader& reader) {
  ada_detection_feature_t f;
  f.tag = read_value<std::uint32_t>(reader);
  f.reserved_list_a = read_counted_block<int>(reader);
  f.reserved_list_b = read_counted_block<int>(reader);
  f.reserved_word = read_value<std::uint32_t>(reader);
  f.quantizer_type = read_value<std::uint8_t>(reader);
  switch (f.quantizer_type) {
    case 0:
      f.scalar = read_scalar_quantizer(reader);
      break;
    case 1:
      f.projected = read_projected_scalar_quantizer(reader);
      break;
    case 6:
      f.tree = read_it2_quantizer(reader);
      break;
    default:
      // The length of an unknown quantizer cannot be told, so there is no way to skip it and go on
      // with the next field.
      ZVR_RAISE(ERR_UNIMPLEMENTED, "legacy_model_io::read_next_feature", 258);
  }
  f.reserved_point_y = read_value<std::int32_t>(reader);
  f.reserved_point_x = read_value<std::int32_t>(reader);
  f.single_coefficient = read_wavelet_coef(reader);
  f.correction_dy = read_value<std::int32_t>(reader);
  f.correction_dx = read_value<std::int32_t>(reader);
  // Flags are stored one byte each; any nonzero byte is set.
  const Array<std::uint8_t> flags = read_counted_block<std::uint8_t>(reader);
  f.reserved_flags.resize(flags.size());
  for (int i = 0; i < flags.size(); ++i) f.reserved_flags[i] = flags[i] != 0;
  f.coefficient_weights = read_counted_block<float>(reader);
  f.coefficients.resize(read_count(reader, kCoefficientBytes));
  for (auto& c : f.coefficients) c = read_wavelet_coef(reader);
  return f;
}

// Stages, then the features of each, every level led by its count. Any error ends the read, and no
// partial model is returned.
Array<Array<ada_detection_feature_t>> read_model(const std::string& path) {
  IO::File_Reader reader(path.c_str());
  Array<Array<ada_detection_feature_t>> stages(read_count(reader, kListBytes));
  for (auto& stage : stages) {
    stage = Array<ada_detection_feature_t>(read_count(reader, kFeatureRecordBytes));
    for (auto& feature : stage) feature = read_next_feature(reader);
  }
  return stages;
}

// Copies the features stage by stage in the same order. The reserved lists, words, point and flags
// have no place in the common record and are dropped here.
Array<Array<model_io::detection_feature_t>> convert_stages(
    const Array<Array<ada_detection_feature_t>>& legacy) {
  Array<Array<model_io::detection_feature_t>> stages(legacy.size());
  for (int s = 0; s < legacy.size(); ++s) {
    stages[s] = Array<model_io::detection_feature_t>(legacy[s].size());
    for (int i = 0; i < legacy[s].size(); ++i) {
      const ada_detection_feature_t& from = legacy[s][i];
      model_io::detection_feature_t& to = stages[s][i];
      to.tag = from.tag;
      to.quantizer_type = from.quantizer_type;
      to.correction_dx = from.correction_dx;
      to.correction_dy = from.correction_dy;
      to.spare = from.single_coefficient;
      to.coefficient_weights = from.coefficient_weights;
      to.coefficients = from.coefficients;
      to.scalar = from.scalar;
      to.projected = from.projected;
      to.tree = from.tree;
    }
  }
  return stages;
}

// Reads the tables of each stage: six bounds, then the cells row by row with x running fastest,
// each cell a run of floats over the same bin range.
Array<Array<model_io::likelihood_table_t>> read_log_likelihoods(const std::string& path) {
  IO::File_Reader reader(path.c_str());
  Array<Array<model_io::likelihood_table_t>> stages(read_count(reader, kListBytes));
  for (auto& stage : stages) {
    stage = Array<model_io::likelihood_table_t>(read_count(reader, kTableHeaderBytes));
    for (auto& table : stage) {
      // The three starts come first and then the three ends, each in the order y, x, bin.
      const auto y_start = read_value<std::int32_t>(reader);
      const auto x_start = read_value<std::int32_t>(reader);
      const auto bin_start = read_value<std::int32_t>(reader);
      const auto y_end = read_value<std::int32_t>(reader);
      const auto x_end = read_value<std::int32_t>(reader);
      const auto bin_end = read_value<std::int32_t>(reader);
      const int width = checked_extent(x_start, x_end, kTableFunction, 300);
      const int height = checked_extent(y_start, y_end, kTableFunction, 301);
      const int bins = checked_extent(bin_start, bin_end, kTableFunction, 302);
      const std::int64_t cells = static_cast<std::int64_t>(width) * height;
      const std::int64_t left = reader.remaining();
      // Dividing the remaining bytes avoids multiplying cells by bins, which could overflow. With
      // 13 bins a cell takes 52 bytes, so 520 bytes left allow 10 cells.
      const bool too_many =
          bins == 0 ? cells > kMaxEmptyCells : left >= 0 && cells > left / (std::int64_t{4} * bins);
      if (too_many) {
        ZVR_RAISE(ERR_IO_ERROR, kTableFunction, 306);
      }
      table.allocate(x_start, y_start, width, height);
      // The table is addressed by its own coordinates, which begin at the stored starts and not at
      // 0.
      for (int y = y_start; y < y_start + height; ++y) {
        for (int x = x_start; x < x_start + width; ++x) {
          Ranged_Array<float>& cell = table(x, y);
          cell.allocate(bin_start, bin_end);
          reader.raw_read(cell.data(), static_cast<std::uint32_t>(bins * sizeof(float)));
        }
      }
    }
  }
  return stages;
}

// The features file is read in full first, so an error there is raised before the likelihood file
// is opened.
model_io::detection_model_data_t read_detection_model(std::string features_path,
                                                      std::string likelihood_path) {
  model_io::detection_model_data_t result;
  result.features = convert_stages(read_model(features_path));
  result.likelihood_tables = read_log_likelihoods(likelihood_path);
  return result;
}

}  // namespace legacy_model_io
