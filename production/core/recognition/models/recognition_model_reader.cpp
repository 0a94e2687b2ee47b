/*
 * Turns two binary model layouts into the same in-memory stages of features. The mapped layout is
 * a record stream whose references point into a data block, so arrays can stay views of the file;
 * the older one is read front to back into owned buffers, with 1-based numbers shifted to 0-based.
 * Reading checks what is needed to allocate and address memory, then check_feature tests each
 * finished feature against the rules for scoring. A broken rule raises, and the stages built so
 * far are dropped with the local list.
 */
#include "production/core/recognition/models/recognition_model_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/io.hpp"
#include "production/core/general/io/mapped_records.hpp"

namespace recognition_model_files {

namespace {

[[noreturn]] void refuse(const char* function, int line) {
  ZVR_RAISE(ERR_IO_ERROR, function, line);
}

// limit is exclusive, and an empty array passes.
bool indices_inside(const Array<std::int32_t>& indices, int limit) {
  for (std::int32_t v : indices) {
    if (v < 0 || v >= limit) return false;
  }
  return true;
}

// Finds how many values the side yields and holds the code lengths to it. Without a projection
// that is the number of inputs; with one it is the rows counted from 0. For 20 inputs and a
// projection whose last row is 7, ordering_length may be at most 8.
bool side_fits(const Recognition_Feature& feature, const Recognition_Feature::side_t& side) {
  const int n = side.first_indices.size();
  if (side.second_indices.size() != n) return false;
  if (!indices_inside(side.first_indices, kCoefficientCount) ||
      !indices_inside(side.second_indices, kGainCount)) {
    return false;
  }
  // Means and scales must pair up even when normalization is off; their match with the inputs
  // matters just when it is on.
  if (side.means.size() != side.scales.size()) return false;
  if (feature.is_normalized != 0 && side.means.size() != n) return false;
  int projected = n;
  const Float_Matrix& p = side.projection;
  // A projection with no columns or no rows counts as absent, so projected stays at n.
  if (p.width() > 0 && p.height() > 0) {
    if (p.x_start() < 0 || p.y_start() < 0 || p.x_end() >= kMaxProjectionColumns ||
        p.y_end() >= kMaxProjectionRows) {
      return false;
    }
    projected = p.y_end() + 1;
  }
  const int u = side.ordering_length;
  const int m = side.magnitude_length;
  // m >= 1 and m <= u also force u >= 1. The cap on u keeps the positions in tree_fits, up to 2 *
  // u, small enough for a byte and clear of the 0xFF mark.
  if (m < 1 || m > u || u > projected || u > Recognition_Feature::kMaxCodeLength) return false;
  return side.magnitude_offsets.size() >= m && side.magnitude_scales.size() >= m;
}

// The checks only need the lowest and highest position (symbols consumed) at which a node can
// be reached. Children lie after their parents, so one pass in index order sees every way into a
// node.
bool tree_fits(const Integer_Tree_6& tree, int u, int m) {
  const int n = tree.nodes.size();
  if (n < 1) return false;
  // Most trees are small: their ranges fit on the stack. 0xFF marks a node not reached.
  std::uint8_t local_low[512], local_high[512];
  std::vector<std::uint8_t> large;
  std::uint8_t* low = local_low;
  std::uint8_t* high = local_high;
  if (n > 512) {
    large.resize(2 * static_cast<std::size_t>(n));
    low = large.data();
    high = low + n;
  }
  // The start values suit the merging below: 0xFF loses to any real position in min, and 0 loses
  // to any in max. The root is then set as reached with nothing consumed.
  std::memset(low, 0xFF, static_cast<std::size_t>(n));
  std::memset(high, 0, static_cast<std::size_t>(n));
  low[0] = 0;
  const Integer_Tree_6::node_t* nodes = tree.nodes.data();
  for (int k = 0; k < n; ++k) {
    const int lo = low[k];
    // No earlier node leads here, so no path can either; its fields are not examined.
    if (lo == 0xFF) continue;
    int hi = high[k];
    const Integer_Tree_6::node_t node = nodes[k];
    int children;
    switch (node.kind & 3) {
      case Integer_Tree_6::kSymbolBranch:
        // A branch reached after hi symbols reads the one at 0-based position hi, so hi may be at
        // most 2 * u - 1. With u = 4 a chain of eight branches passes and a ninth, reached at 8,
        // is refused.
        if (hi >= 2 * u) return false;
        children = node.count;
        ++hi;
        break;
      case Integer_Tree_6::kThresholdBranch:
        // A threshold consumes nothing, so its children inherit lo and hi unchanged. Both ends are
        // tested because a shared node may be reached at several positions.
        if (lo < 1 || hi > 2 * m) return false;
        children = 2;
        break;
      default:
        continue;
    }
    const int child_lo = (node.kind & 3) == Integer_Tree_6::kSymbolBranch ? lo + 1 : lo;
    const std::int64_t first = static_cast<std::int64_t>(k) + node.child_offset;
    // A symbol branch without children ends the path, so its child_offset does not matter.
    if (children == 0) continue;
    // An offset of at least 1 puts children behind their parent. That rules out cycles and means
    // every parent has been handled before its child is visited, which the single pass depends on.
    if (node.child_offset < 1 || first + children > n) return false;
    for (int c = 0; c < children; ++c) {
      const auto i = static_cast<std::size_t>(first + c);
      // Parents may share a child, so ranges merge: reached once after 1 symbol and once after 3,
      // it keeps low 1 and high 3.
      low[i] = static_cast<std::uint8_t>(std::min<int>(low[i], child_lo));
      high[i] = static_cast<std::uint8_t>(std::max<int>(high[i], hi));
    }
  }
  return true;
}

}  // namespace

// The order of the conditions matters: side_fits bounds the lengths before tree_fits uses them,
// and the lengths must agree between sides because the tree is measured against those of side 0.
void check_feature(const Recognition_Feature& feature, const char* function, int line) {
  const auto& s0 = feature.sides[0];
  const auto& s1 = feature.sides[1];
  if (!std::isfinite(feature.value_scale) || !std::isfinite(feature.value_offset) ||
      !side_fits(feature, s0) || !side_fits(feature, s1) ||
      s0.ordering_length != s1.ordering_length || s0.magnitude_length != s1.magnitude_length ||
      !tree_fits(feature.tree, s0.ordering_length, s0.magnitude_length)) {
    refuse(function, line);
  }
}

}  // namespace recognition_model_files

using recognition_model_files::check_feature;

namespace {

constexpr const char* kMmapRead = "Recognition_Model_Reader::mmap_read";
constexpr const char* kRead = "Recognition_Model_Reader::read";

constexpr std::uint32_t kMagic = 0x007FD34Eu;
// Two side records (168), then 18 bytes for two aux integers, two flag bytes and two floats, then
// 8 for the tree's count and offset.
constexpr std::int64_t kFeatureRecordBytes = 194;
// Three integers (12), six array references of 8 bytes (48), one matrix reference (20) and the
// flag (4).
constexpr std::int64_t kSideRecordBytes = 84;
// Largest window coordinate a matrix reference may name; keeps every size in range.
constexpr std::int32_t kMaxCoordinate = 1 << 16;

// The mapped file: a record stream from the start and a data block the records point into.
class Mapped_File : public Mapped_Records {
 public:
  Mapped_File(const unsigned char* base, std::uint32_t size)
      : Mapped_Records(base, size, &fail,
                       {.read = 40, .count = 50, .data_offset = 56, .array = 100}) {}

  template <typename T>
  Array<T> array() {
    // Count precedes offset in the file. Separate statements fix that order; as arguments of one
    // call the two reads could run in either order.
    const auto count = read<std::int32_t>();
    const auto offset = read<std::uint32_t>();
    return elements<T>(offset, count);
  }

  // The corners are inclusive, so x0 = 0 and x1 = 44 make 45 columns, and x1 = -1 makes none.
  Float_Matrix matrix() {
    const auto x0 = read<std::int32_t>();
    const auto y0 = read<std::int32_t>();
    const auto x1 = read<std::int32_t>();
    const auto y1 = read<std::int32_t>();
    const auto offset = read<std::uint32_t>();
    for (std::int32_t v : {x0, y0, x1, y1}) {
      // Has to come before the subtractions: with corners inside the limit, width and height
      // cannot overflow an int.
      if (v < -kMaxCoordinate || v > kMaxCoordinate) fail(82);
    }
    const int width = x1 - x0 + 1;
    const int height = y1 - y0 + 1;
    if (width < 0 || height < 0) fail(86);
    if (width == 0 || height == 0) return Float_Matrix();
    // The product is taken in 64 bits, since two sides at the limit would overflow an int.
    Array<float> cells = elements<float>(offset, static_cast<std::int64_t>(width) * height);
    // No buffer means the cells are a view of the mapping, which the matrix can point into
    // directly. Otherwise they belong to the local array and are copied below, before it goes out
    // of scope.
    if (cells.buffer() == nullptr) return Float_Matrix(cells.data(), x0, y0, width, height, width);
    Float_Matrix owned;
    owned.allocate(x0, y0, width, height);
    std::memcpy(owned.data(), cells.data(), sizeof(float) * width * height);
    return owned;
  }

 private:
  [[noreturn]] static void fail(int line) { ZVR_RAISE(ERR_IO_ERROR, kMmapRead, line); }
};

// The statements follow the record's layout; reordering them would assign bytes to the wrong
// fields.
void read_side(Mapped_File& file, Recognition_Feature::side_t& side) {
  side.symbol_offset = file.read<std::int32_t>();
  side.ordering_length = file.read<std::int32_t>();
  side.magnitude_length = file.read<std::int32_t>();
  side.means = file.array<float>();
  side.scales = file.array<float>();
  side.projection = file.matrix();
  side.first_indices = file.array<std::int32_t>();
  side.second_indices = file.array<std::int32_t>();
  side.magnitude_offsets = file.array<float>();
  side.magnitude_scales = file.array<float>();
  side.quantizer_flag = file.read<std::int32_t>();
}

// The older stream. Every count is checked against the bytes left before allocating.
class Stream {
 public:
  explicit Stream(const char* path) : file_(path) {}

  template <typename T>
  T read() {
    T value;
    file_.raw_read(&value, sizeof(T));
    return value;
  }

  // count elements of element_bytes each must fit in what is left of the file.
  void need(std::int64_t count, std::int64_t element_bytes) {
    const std::int64_t left = file_.remaining();
    // More than the file holds: it ends early, whatever the count says.
    if (left >= 0 && count * element_bytes > left) {
      ZVR_RAISE_MSG(ERR_READ_ERROR, kRead, 160, "error reading from file");
    }
  }

  template <typename T>
  Array<T> list() {
    const auto count = read<std::int32_t>();
    return elements<T>(count);
  }

  template <typename T>
  Array<T> elements(std::int64_t count) {
    // Zero and negative counts both mean an empty list. For the rest, need runs before the
    // allocation, so an inflated count does not reserve memory.
    if (count < 1) return Array<T>(0);
    need(count, sizeof(T));
    Array<T> values(static_cast<int>(count));
    file_.raw_read(values.data(), static_cast<std::uint32_t>(count * sizeof(T)));
    return values;
  }

  [[noreturn]] void fail(int line) { ZVR_RAISE(ERR_IO_ERROR, kRead, line); }

 private:
  IO::File_Reader file_;
};

// Smallest older feature record: every fixed field, empty lists, a one-byte tree.
constexpr std::int64_t kMinOlderFeatureBytes = 4 + 8 + 16 + 8 + 1 + 1 + 8 + 1 + 18 + 16;

// Indices in this stream count from 1: 1 becomes 0 and 1920 becomes 1919. The upper limit is left
// to check_feature.
void make_zero_based(Stream& in, Array<std::int32_t>& indices) {
  for (std::int32_t& v : indices) {
    if (v < 1) in.fail(190);  // out of range either way; refusing here avoids overflow
    v -= 1;
  }
}

// Pre-order node stream; children are appended behind the list when their branch is read and
// then read one after the other. An explicit stack keeps deep trees off the call stack.
Array<Integer_Tree_6::node_t> read_tree(Stream& in) {
  using node_t = Integer_Tree_6::node_t;
  Array_List<node_t> nodes;
  nodes.append(node_t());
  std::vector<int> pending{0};
  while (!pending.empty()) {
    const int index = pending.back();
    pending.pop_back();
    const auto kind = in.read<std::uint8_t>();
    // Nodes are reached by index each time, because appending children may move the list's
    // storage.
    nodes[index].kind = kind;
    int children = 0;
    switch (kind & 3) {
      case Integer_Tree_6::kLeaf:
        nodes[index].value = in.read<std::uint16_t>();
        break;
      case Integer_Tree_6::kSymbolBranch: {
        children = in.read<std::uint8_t>();
        // Read and dropped to keep the stream in step. Here it follows the count; in a threshold
        // branch the dropped byte comes first.
        in.read<std::uint8_t>();
        nodes[index].count = static_cast<std::uint8_t>(children);
        nodes[index].value = in.read<std::uint16_t>();
        in.need(children, 2);  // a symbol byte and at least a one-byte child each
        break;
      }
      case Integer_Tree_6::kThresholdBranch:
        in.read<std::uint8_t>();
        nodes[index].count = in.read<std::uint8_t>();
        nodes[index].value = in.read<std::uint16_t>();
        children = 2;
        in.need(children, 1);
        break;
      default:
        nodes[index].value = 0;
        break;
    }
    if (children == 0) continue;
    const int first = nodes.count();
    const int offset = first - index;
    // child_offset has 16 bits; a larger distance would be cut off and point at other nodes.
    if (offset > 0xFFFF) in.fail(236);
    nodes[index].child_offset = static_cast<std::uint16_t>(offset);
    const bool symbols = (kind & 3) == Integer_Tree_6::kSymbolBranch;
    for (int c = 0; c < children; ++c) {
      node_t child;
      // The symbols of all children stand together, ahead of the first child's own record.
      if (symbols) child.symbol = in.read<std::uint8_t>();
      nodes.append(child);
    }
    // Pushed last to first, so child 0 is popped next and its whole subtree is read before child
    // 1, as the pre-order stream demands.
    for (int c = children - 1; c >= 0; --c) pending.push_back(first + c);
  }
  Array<node_t> exact(nodes.count());
  std::copy(nodes.begin(), nodes.end(), exact.data());
  return exact;
}

// The window is stored rows first, 1-based and inclusive: 1 to 8 gives eight rows starting at 0.
Float_Matrix read_projection(Stream& in) {
  const auto y_first = in.read<std::int32_t>();
  const auto y_last = in.read<std::int32_t>();
  const auto x_first = in.read<std::int32_t>();
  const auto x_last = in.read<std::int32_t>();
  // The ends can be any 32-bit values, so their difference needs 64 bits.
  const std::int64_t rows = static_cast<std::int64_t>(y_last) - y_first + 1;
  const std::int64_t columns = static_cast<std::int64_t>(x_last) - x_first + 1;
  if (rows < 0 || columns < 0 || rows > kMaxCoordinate || columns > kMaxCoordinate ||
      std::int64_t{x_first} - 1 < -kMaxCoordinate || std::int64_t{y_first} - 1 < -kMaxCoordinate ||
      x_first > kMaxCoordinate || y_first > kMaxCoordinate) {
    in.fail(256);
  }
  if (rows == 0 || columns == 0) return Float_Matrix();
  Array<float> cells = in.elements<float>(rows * columns);
  Float_Matrix projection;
  projection.allocate(x_first - 1, y_first - 1, static_cast<int>(columns), static_cast<int>(rows));
  std::memcpy(projection.data(), cells.data(), sizeof(float) * cells.size());
  return projection;
}

// Fields are grouped by kind, with both sides inside each group, hence the separate loops over
// sides. Merging them would change the order in which the stream is consumed.
Recognition_Feature read_older_feature(Stream& in) {
  Recognition_Feature f;
  in.read<std::int32_t>();
  f.aux_0 = in.read<std::int32_t>();
  f.aux_1 = in.read<std::int32_t>();
  for (auto& side : f.sides) {
    side.first_indices = in.list<std::int32_t>();
    side.second_indices = in.list<std::int32_t>();
  }
  for (auto& side : f.sides) {
    if (side.second_indices.size() != side.first_indices.size()) in.fail(281);
    make_zero_based(in, side.first_indices);
    make_zero_based(in, side.second_indices);
  }
  for (auto& side : f.sides) side.symbol_offset = in.read<std::int32_t>();
  f.is_normalized = in.read<std::uint8_t>() != 0 ? 1 : 0;
  if (f.is_normalized != 0) {
    for (auto& side : f.sides) {
      const auto lo = in.read<std::int32_t>();
      const auto hi = in.read<std::int32_t>();
      // Bounds are inclusive, so 1 to 20 means 20 values; hi below lo gives empty lists.
      const std::int64_t length = static_cast<std::int64_t>(hi) - lo + 1;
      side.means = in.elements<float>(length);
      side.scales = in.elements<float>(length);
    }
  }
  f.has_projection = in.read<std::uint8_t>() != 0 ? 1 : 0;
  if (f.has_projection != 0) {
    for (auto& side : f.sides) side.projection = read_projection(in);
  }
  // Scale comes before offset here, the reverse of the mapped layout.
  f.value_scale = in.read<float>();
  f.value_offset = in.read<float>();
  f.tree.nodes = read_tree(in);
  for (auto& side : f.sides) {
    side.magnitude_offsets = in.list<float>();
    side.magnitude_scales = in.list<float>();
    side.quantizer_flag = in.read<std::uint8_t>();
  }
  for (auto& side : f.sides) side.ordering_length = in.read<std::int32_t>();
  for (auto& side : f.sides) side.magnitude_length = in.read<std::int32_t>();
  return f;
}

}  // namespace

Recognition_Stages Recognition_Model_Reader::mmap_read(const char* path) {
  Recognition_Stages stages(0);
  // Replaces the earlier mapping before anything is checked. Views from a previous call on this
  // reader stay valid only while someone else holds that mapping.
  mapping_ = std::make_shared<Mapped_Memory_Reader>(path);
  Mapped_File file(mapping_->data(), mapping_->size());
  if (file.read<std::uint32_t>() != kMagic) ZVR_RAISE(ERR_IO_ERROR, kMmapRead, 98);
  // Must be set before the first array or matrix is read, as their offsets count from the data
  // block.
  file.set_data_offset(file.read<std::uint32_t>());
  // 4 is the size of a stage's own feature count, the least a stage can occupy.
  const int stage_count = file.read_count(4);
  if (stage_count < 1) return stages;
  stages.resize(stage_count);
  for (auto& stage : stages) {
    const int feature_count = file.read_count(kFeatureRecordBytes);
    stage.resize(feature_count);
    for (auto& f : stage) {
      f.aux_0 = file.read<std::int32_t>();
      f.aux_1 = file.read<std::int32_t>();
      f.is_normalized = file.read<std::uint8_t>();
      f.has_projection = file.read<std::uint8_t>();
      f.value_offset = file.read<float>();
      f.value_scale = file.read<float>();
      static_assert(2 * kSideRecordBytes + 18 + 8 == kFeatureRecordBytes);
      for (auto& side : f.sides) read_side(file, side);
      f.tree.nodes = file.array<Integer_Tree_6::node_t>();
      check_feature(f, kMmapRead, 130);
    }
  }
  return stages;
}

Recognition_Stages Recognition_Model_Reader::read(const char* path) {
  Stream in(path);
  Recognition_Stages stages(0);
  const auto first = in.read<std::int32_t>();
  const auto last = in.read<std::int32_t>();
  // The stream names its first and last stage, both included: 1 to 3 is three stages, 3 to 1 is
  // none.
  const std::int64_t count = static_cast<std::int64_t>(last) - first + 1;
  if (count < 1) return stages;
  in.need(count, 4);
  stages.resize(static_cast<int>(count));
  for (auto& stage : stages) {
    const auto feature_count = in.read<std::int32_t>();
    if (feature_count < 1) {
      stage = Array<Recognition_Feature>(0);
      continue;
    }
    in.need(feature_count, kMinOlderFeatureBytes);
    stage.resize(feature_count);
    for (auto& slot : stage) {
      Recognition_Feature f = read_older_feature(in);
      // Checked while still a local value, so a refused feature does not enter the list.
      check_feature(f, kRead, 330);
      slot = f;
    }
  }
  return stages;
}
