/*
 * Turns a mapped model file into detection_model_data_t by walking its structure stream once,
 * front to back. Each read advances the stream, so the order of the read calls is the file format.
 * Array, matrix and cell references met on the way are resolved in the data area, which works only
 * once the data offset from the header has been set. Values that are aligned become views of the
 * mapping and the others are copied. Failures found here leave through refuse or ZVR_RAISE as
 * exceptions, so a caller gets a complete model or none.
 */
#include "production/core/detection/models/model_io.hpp"

#include <boost/make_shared.hpp>
#include <cstring>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/mapped_records.hpp"

namespace model_io {

// The limits are tested before any arithmetic, so last - first + 1 stays within 2 * kMaxCoordinate
// + 1 and fits an int. For example -2..3 gives 6, 5..4 gives 0 and 5..3 gives -1.
int window_extent(std::int32_t first, std::int32_t last) {
  if (first < -kMaxCoordinate || first > kMaxCoordinate || last < -kMaxCoordinate ||
      last > kMaxCoordinate || last < first - 1) {
    return -1;
  }
  return last - first + 1;
}

namespace {

constexpr const char* kReadFunction = "model_io::Model_Reader::read_detection_model";

[[noreturn]] void refuse(int line) { ZVR_RAISE(ERR_IO_ERROR, kReadFunction, line); }

// Smallest stream footprint of the records whose counts are checked before allocating.
constexpr std::int64_t kStageBytes = 4;               // feature count
// The 56 bytes are four 32-bit fields (16), the spare coefficient (16), two array references (16)
// and the extra_ints reference of type 0 (8), the shortest quantizer block.
constexpr std::int64_t kFeatureEntryBytes = 24 + 56;  // table header + fixed feature fields
constexpr std::int64_t kArrayReferenceBytes = 8;
constexpr std::int64_t kCellOffsetBytes = 4;

// The structure stream and the data area of one mapped file.
class Mapped_Model : public Mapped_Records {
 public:
  Mapped_Model(const unsigned char* base, std::uint32_t size)
      : Mapped_Records(base, size, &refuse,
                       {.read = 40, .count = 52, .data_offset = 57, .array = 66}) {}
};

template <typename T>
Array<T> read_array_view(Mapped_Model& file) {
  // Count and offset are read in separate statements because the stream stores the count first and
  // C++ leaves the evaluation order of call arguments open.
  const auto count = file.read<std::int32_t>();
  const auto offset = file.read<std::uint32_t>();
  return file.elements<T>(offset, count);
}

Array<Array<float>> read_float_lists(Mapped_Model& file, int count) {
  Array<Array<float>> lists(count);
  for (int i = 0; i < count; ++i) lists[i] = read_array_view<float>(file);
  return lists;
}

int extent(std::int32_t first, std::int32_t last) {
  const int n = window_extent(first, last);
  if (n < 0) refuse(99);
  return n;
}

Float_Matrix read_float_matrix_view(Mapped_Model& file) {
  const auto x_start = file.read<std::int32_t>();
  const auto y_start = file.read<std::int32_t>();
  const auto x_end = file.read<std::int32_t>();
  const auto y_end = file.read<std::int32_t>();
  const auto offset = file.read<std::uint32_t>();
  const int width = extent(x_start, x_end), height = extent(y_start, y_end);
  // Widened before multiplying: two extents of up to 33,554,433 give a product far beyond 32 bits.
  const std::int64_t cells = static_cast<std::int64_t>(width) * height;
  float* values = file.data_at<float>(offset, cells);
  // An empty matrix comes back default-constructed, so the window origin stored in the stream is
  // dropped.
  if (cells == 0) return Float_Matrix();
  if (is_aligned(values)) return Float_Matrix(values, x_start, y_start, width, height, width);
  Float_Matrix copy;
  copy.allocate(x_start, y_start, width, height);
  // Copied as bytes because reading floats through a misaligned pointer is undefined behaviour.
  std::memcpy(copy.data(), values, static_cast<std::size_t>(cells) * sizeof(float));
  return copy;
}

likelihood_table_t read_likelihood_table(Mapped_Model& file) {
  const auto x_start = file.read<std::int32_t>();
  const auto y_start = file.read<std::int32_t>();
  const auto x_end = file.read<std::int32_t>();
  const auto y_end = file.read<std::int32_t>();
  const auto bin_start = file.read<std::int32_t>();
  const auto bin_end = file.read<std::int32_t>();
  const int width = extent(x_start, x_end), height = extent(y_start, y_end);
  // Cells share the bin range; end < start gives empty cells.
  const int bins = extent(bin_start, bin_end);  // 0: the cells are empty
  // Each cell takes a 4-byte offset in the stream, so a window with more cells than the remaining
  // stream can describe is refused before the table is allocated.
  if (static_cast<std::int64_t>(width) * height * kCellOffsetBytes > file.stream_left()) {
    refuse(124);
  }
  likelihood_table_t table;
  table.allocate(x_start, y_start, width, height);
  for (int y = y_start; y < y_start + height; ++y) {
    for (int x = x_start; x < x_start + width; ++x) {
      // The offset is consumed for empty cells too; skipping it would put the following reads out
      // of step.
      float* values = file.data_at<float>(file.read<std::uint32_t>(), bins);
      Ranged_Array<float>& cell = table(x, y);
      if (bins == 0 || is_aligned(values)) {
        // An empty cell has no storage but keeps its bin_start and bin_end.
        cell = Ranged_Array<float>(bins == 0 ? nullptr : values, bin_start, bin_end);
      } else {
        cell.allocate(bin_start, bin_end);
        std::memcpy(cell.data(), values, static_cast<std::size_t>(bins) * sizeof(float));
      }
    }
  }
  return table;
}

void read_feature(Mapped_Model& file, detection_feature_t& f) {
  f.tag = file.read<std::uint32_t>();
  f.quantizer_type = file.read<std::uint32_t>();
  f.correction_dx = file.read<std::int32_t>();
  f.correction_dy = file.read<std::int32_t>();
  f.spare = file.read<wavelet_coefficient_t>();
  f.coefficient_weights = read_array_view<float>(file);
  f.coefficients = read_array_view<wavelet_coefficient_t>(file);
  switch (f.quantizer_type) {
    case 0: {
      f.scalar.extra_ints = read_array_view<int>(file);
      const int n = f.coefficients.size();
      // Type 0 stores no list count: there is one threshold list per coefficient, so the
      // coefficient count has to be checked here before it sizes an allocation.
      if (n * kArrayReferenceBytes > file.stream_left()) refuse(151);
      f.scalar.thresholds = read_float_lists(file, n);
      break;
    }
    case 1:
      f.projected.extra_ints = read_array_view<int>(file);
      f.projected.thresholds = read_float_lists(file, file.read_count(kArrayReferenceBytes));
      f.projected.projections = read_float_lists(file, file.read_count(kArrayReferenceBytes));
      break;
    case 6:
      f.tree.normalize = file.read<std::uint8_t>();
      f.tree.extra_byte_1 = file.read<std::uint8_t>();
      f.tree.extra_byte_2 = file.read<std::uint8_t>();
      f.tree.extra_byte_3 = file.read<std::uint8_t>();
      f.tree.extra_int_1 = file.read<std::int32_t>();
      f.tree.extra_int_2 = file.read<std::int32_t>();
      f.tree.projection = read_float_matrix_view(file);
      f.tree.means = read_array_view<float>(file);
      f.tree.scales = read_array_view<float>(file);
      f.tree.nodes = read_array_view<quantization::it2_node_t>(file);
      break;
    default:
      // The stream gives no length for a quantizer block, so an unknown one cannot be skipped to
      // reach the next feature.
      ZVR_RAISE(ERR_UNIMPLEMENTED, kReadFunction, 163);
  }
}

}  // namespace

detection_model_data_t Model_Reader::read_detection_model(std::string path) {
  detection_model_data_t result;
  // If the constructor throws, reader_ keeps its previous mapping; from here on a refusal leaves
  // the new one in place.
  reader_ = boost::make_shared<Mapped_Memory_Reader>(std::move(path));
  Mapped_Model file(reader_->data(), reader_->size());
  if (file.read<std::uint32_t>() != kDetectionModelMagic) refuse(85);
  file.set_data_offset(file.read<std::uint32_t>());
  const int stages = file.read_count(kStageBytes);
  result.features.resize(stages);
  result.likelihood_tables.resize(stages);
  for (int s = 0; s < stages; ++s) {
    const int count = file.read_count(kFeatureEntryBytes);
    result.features[s].resize(count);
    result.likelihood_tables[s].resize(count);
    for (int f = 0; f < count; ++f) {
      // The stream puts a feature's table before its record, so these two calls cannot be swapped.
      result.likelihood_tables[s][f] = read_likelihood_table(file);
      read_feature(file, result.features[s][f]);
    }
  }
  return result;
}

}  // namespace model_io
