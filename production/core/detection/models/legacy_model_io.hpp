// The legacy two-file form of a detection model's trained contents: "features.bin" (stages,
// features, coefficients, quantizer parameters) and "log_likelihood.bin" (one likelihood table
// per feature), read in order through IO::File_Reader into the same model_io records as
// "full_model.bin". Positions are stored y before x; rank and label bytes hold the value + 1.
//
// OWNERSHIP: every array of the result owns its storage; no file stays open.
//
// VALIDATION: a negative count, a count that the rest of the file cannot hold, a window or bin
// range that is reversed or out of bounds, and a tree whose children block cannot be addressed
// are ERR_IO_ERROR from the reading function; a short file is the byte reader's ERR_READ_ERROR.
// The unsupported values the format names raise ERR_UNIMPLEMENTED (lines below).
//
// THREADS: no state between calls; each call reads its own files on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "production/core/detection/models/model_io.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/io.hpp"

namespace legacy_model_io {

// One feature record of features.bin, before conversion.
struct ada_detection_feature_t {
  std::uint32_t tag = 0;
  std::uint32_t reserved_word = 0;
  Array<int> reserved_list_a;
  Array<int> reserved_list_b;
  std::uint32_t quantizer_type = 0;
  std::int32_t reserved_point_x = 0;
  std::int32_t reserved_point_y = 0;
  model_io::wavelet_coefficient_t single_coefficient{};
  std::int32_t correction_dx = 0;
  std::int32_t correction_dy = 0;
  Array<bool> reserved_flags;
  Array<float> coefficient_weights;
  Array<model_io::wavelet_coefficient_t> coefficients;
  model_io::scalar_quantizer_t scalar;
  model_io::projected_quantizer_t projected;
  model_io::tree_quantizer_t tree;
};

// features.bin then log_likelihood.bin; the second is opened only after the first was read.
model_io::detection_model_data_t read_detection_model(std::string features_path,
                                                      std::string likelihood_path);

// A whole features.bin: one array of records per stage.
Array<Array<ada_detection_feature_t>> read_model(const std::string& path);

// One feature record. A type byte other than 0, 1, 6 raises ERR_UNIMPLEMENTED from
// "legacy_model_io::read_next_feature" (line 258) before anything further is read.
ada_detection_feature_t read_next_feature(IO::Reader& reader);

// One 17-byte coefficient record. A band code above 3 raises ERR_UNIMPLEMENTED from
// "legacy_model_io::read_wavelet_coef" (line 85) after its first five bytes.
model_io::wavelet_coefficient_t read_wavelet_coef(IO::Reader& reader);

model_io::scalar_quantizer_t read_scalar_quantizer(IO::Reader& reader);
model_io::projected_quantizer_t read_projected_scalar_quantizer(IO::Reader& reader);
model_io::tree_quantizer_t read_it2_quantizer(IO::Reader& reader);

// Reads node `index` of nodes and its subtree, depth first; each node's children are appended
// to the list as one block before any of them is read. A split type other than 0, 1 in a node
// that is no leaf raises ERR_UNIMPLEMENTED from "legacy_model_io::read_it2_node" (line 150).
void read_it2_node(Array_List<quantization::it2_node_t>& nodes, int index, IO::Reader& reader);

// Member-by-member conversion; arrays are shared, not copied.
Array<Array<model_io::detection_feature_t>> convert_stages(
    const Array<Array<ada_detection_feature_t>>& legacy);

// A whole log_likelihood.bin: one array of tables per stage.
Array<Array<model_io::likelihood_table_t>> read_log_likelihoods(const std::string& path);

}  // namespace legacy_model_io
