// The trained contents of one detection model as the model file readers return them, and the
// reader of the mapped model file "full_model.bin".
//
// WHAT THIS REPRESENTS
//   detection_model_data_t holds, per cascade stage, one detection_feature_t and one likelihood
//   table (a matrix of bin-indexed tables) per feature, at the same indices. Both file forms
//   (this one and the legacy pair, legacy_model_io.hpp) read into it; stages, features and
//   quantizers are built from it whatever form was read.
//
//   "full_model.bin" (magic B5 97 77 00) is a little-endian structure stream from offset 0 and
//   a data area at `data_offset` that the stream refers to by offsets.
//
// OWNERSHIP
//   Model_Reader maps the whole file and keeps the mapping. The leaf arrays of what it returns
//   (coefficients, weights, thresholds, nodes, projection values, likelihood values) are
//   windows onto the mapping when their bytes are aligned for their element type, and owned
//   copies when not (the format promises no alignment). Whoever keeps the result keeps the
//   reader (or a copy of it) alive as long: Detection_Model does.
//
// VALIDATION
//   Every stream value, count, array and matrix reference and table cell is checked against the
//   mapping before use; a file that fails is ERR_IO_ERROR. What the stage builders need beyond
//   that (quantizer invariants, table ranges, stage counts) is checked by model_data_check.hpp.
//
// THREADS
//   One thread at a time uses a Model_Reader; the returned data is read-only and may be read by
//   any number of threads while the mapping lives.
#pragma once

#include <bit>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "production/core/general/array.hpp"
#include "production/core/general/io/mapped_memory_io.hpp"
#include "production/core/types/matrix.hpp"
#include "production/core/types/ranged_array.hpp"

static_assert(std::endian::native == std::endian::little,
              "model files are little-endian and read in place");

namespace quantization {

// One node of an integer tree quantizer; the file's 12-byte element layout.
struct it2_node_t {
  std::uint8_t label;          // projection code this child of a sign branch stands for
  std::uint8_t kind;           // 0 leaf, 1 sign branch, other: threshold split
  std::uint8_t rank;           // which sorted projection the node tests (0: largest magnitude)
  std::uint8_t child_count;    // children of a sign branch
  std::uint16_t bin;           // table index when the walk ends here
  std::uint16_t child_offset;  // index of the first child minus this node's index
  float threshold;             // split value of a threshold split
};
static_assert(sizeof(it2_node_t) == 12);

}  // namespace quantization

namespace model_io {

// One wavelet coefficient; the file's 16-byte element layout.
struct wavelet_coefficient_t {
  std::uint16_t level;     // wavelet level, from 1
  std::uint16_t reserved;  // carried, not interpreted
  std::int32_t band;       // sub-band
  std::int32_t x;          // position relative to the likelihood table window's origin
  std::int32_t y;
};
static_assert(sizeof(wavelet_coefficient_t) == 16);

// Quantizer type 0.
struct scalar_quantizer_t {
  Array<Array<float>> thresholds;  // one list per coefficient (full form)
  Array<int> extra_ints;
};

// Quantizer type 1.
struct projected_quantizer_t {
  Array<Array<float>> thresholds;   // three projection lists, then a residual list (n > 3)
  Array<Array<float>> projections;  // three vectors of one weight per coefficient
  Array<int> extra_ints;
};

// Quantizer type 6.
struct tree_quantizer_t {
  Array<quantization::it2_node_t> nodes;  // node 0 is the root
  std::uint8_t normalize = 0;
  Array<float> means;
  Array<float> scales;
  std::uint8_t extra_byte_1 = 0;
  Float_Matrix projection;  // row r: projection vector r; column k: weight of coefficient k
  std::uint8_t extra_byte_2 = 0;
  std::uint8_t extra_byte_3 = 0;
  std::int32_t extra_int_1 = 0;
  std::int32_t extra_int_2 = 0;
};

// One feature record. Only the quantizer block named by quantizer_type is filled.
struct detection_feature_t {
  std::uint32_t tag = 0;
  std::uint32_t quantizer_type = 0;  // 0 scalar, 1 projected scalar, 6 integer tree
  std::int32_t correction_dx = 0;    // lighting-correction reference point, relative to the
  std::int32_t correction_dy = 0;    // table window's origin
  wavelet_coefficient_t spare{};     // carried, not interpreted
  Array<float> coefficient_weights;
  Array<wavelet_coefficient_t> coefficients;
  scalar_quantizer_t scalar;
  projected_quantizer_t projected;
  tree_quantizer_t tree;
};

// Cell (x, y) is the likelihood table of the feature placed at cell offset (x, y).
using likelihood_table_t = Matrix<Ranged_Array<float>>;

struct detection_model_data_t {
  Array<Array<detection_feature_t>> features;          // per stage, per feature
  Array<Array<likelihood_table_t>> likelihood_tables;  // per stage, per feature (same indices)
};

inline constexpr std::uint32_t kDetectionModelMagic = 0x007797B5;

// Coordinates of table windows, projection windows and bin ranges stay within this bound, so
// no window's origin arithmetic can overflow.
inline constexpr std::int32_t kMaxCoordinate = 1 << 24;

// The number of cells first..last (inclusive; last = first - 1 gives 0), or -1 when last lies
// further below first or either bound is beyond kMaxCoordinate.
int window_extent(std::int32_t first, std::int32_t last);

class Model_Reader {
 public:
  // Maps path (replacing the mapping held so far once mapping succeeded, also when the file is
  // then refused) and reads it. Raises ERR_FILE_NOT_FOUND / ERR_IO_ERROR from the mapping,
  // ERR_IO_ERROR for a wrong magic (line 85) or a file that does not hold what its stream
  // describes, ERR_UNIMPLEMENTED for a quantizer type other than 0, 1, 6 (line 163); all from
  // "model_io::Model_Reader::read_detection_model".
  detection_model_data_t read_detection_model(std::string path);

  // The mapping of the last file mapped; null before.
  const boost::shared_ptr<Mapped_Memory_Reader>& source() const { return reader_; }

 private:
  boost::shared_ptr<Mapped_Memory_Reader> reader_;
};

}  // namespace model_io
