#include "production/core/detection/models/model_io.hpp"

#include <boost/make_shared.hpp>
#include <cstring>

#include "production/core/general/exception.hpp"

namespace model_io {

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
constexpr std::int64_t kFeatureEntryBytes = 24 + 56;  // table header + fixed feature fields
constexpr std::int64_t kArrayReferenceBytes = 8;
constexpr std::int64_t kCellOffsetBytes = 4;

// The structure stream and the data area of one mapped file. Every read and every reference is
// checked against the mapping; nothing outside it is ever touched.
class Mapped_Model {
 public:
  Mapped_Model(const unsigned char* base, std::uint32_t size) : base_(base), size_(size) {}

  template <typename T>
  T read() {
    if (size_ - position_ < sizeof(T)) refuse(40);
    T value;
    std::memcpy(&value, base_ + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }

  std::int64_t stream_left() const { return static_cast<std::int64_t>(size_) - position_; }

  // A count of records of at least min_bytes each that the rest of the stream can hold.
  int read_count(std::int64_t min_bytes) {
    const auto count = read<std::int32_t>();
    if (count > 0 && count * min_bytes > stream_left()) refuse(52);
    return count;
  }

  void set_data_offset(std::uint32_t offset) {
    if (offset > size_) refuse(57);
    data_ = base_ + offset;
    data_size_ = size_ - offset;
  }

  // The bytes of count elements of T at offset in the data area.
  template <typename T>
  T* data_at(std::uint32_t offset, std::int64_t count) {
    if (count < 0 || offset > data_size_ ||
        count * static_cast<std::int64_t>(sizeof(T)) > data_size_ - offset) {
      refuse(66);
    }
    return const_cast<T*>(reinterpret_cast<const T*>(data_ + offset));
  }

 private:
  const unsigned char* base_;
  std::uint32_t size_;
  std::uint32_t position_ = 0;
  const unsigned char* data_ = nullptr;
  std::uint32_t data_size_ = 0;
};

template <typename T>
bool aligned(const T* p) {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// count elements at p: a window when p is aligned for T, else an owned copy.
template <typename T>
Array<T> window_or_copy(T* p, int count) {
  if (count == 0) return Array<T>();
  if (aligned(p)) return Array<T>(p, count);
  Array<T> copy(count);
  std::memcpy(copy.data(), p, static_cast<std::size_t>(count) * sizeof(T));
  return copy;
}

template <typename T>
Array<T> read_array_view(Mapped_Model& file) {
  const auto count = file.read<std::int32_t>();
  const auto offset = file.read<std::uint32_t>();
  return window_or_copy(file.data_at<T>(offset, count), count);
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
  const std::int64_t cells = static_cast<std::int64_t>(width) * height;
  float* values = file.data_at<float>(offset, cells);
  if (cells == 0) return Float_Matrix();
  if (aligned(values)) return Float_Matrix(values, x_start, y_start, width, height, width);
  Float_Matrix copy;
  copy.allocate(x_start, y_start, width, height);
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
  if (static_cast<std::int64_t>(width) * height * kCellOffsetBytes > file.stream_left()) {
    refuse(124);
  }
  likelihood_table_t table;
  table.allocate(x_start, y_start, width, height);
  for (int y = y_start; y < y_start + height; ++y) {
    for (int x = x_start; x < x_start + width; ++x) {
      float* values = file.data_at<float>(file.read<std::uint32_t>(), bins);
      Ranged_Array<float>& cell = table(x, y);
      if (bins == 0 || aligned(values)) {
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
      ZVR_RAISE(ERR_UNIMPLEMENTED, kReadFunction, 163);
  }
}

}  // namespace

detection_model_data_t Model_Reader::read_detection_model(std::string path) {
  detection_model_data_t result;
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
      result.likelihood_tables[s][f] = read_likelihood_table(file);
      read_feature(file, result.features[s][f]);
    }
  }
  return result;
}

}  // namespace model_io
