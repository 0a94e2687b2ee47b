// Fuzzing only: outside bytes decoded as a dictionary, a frontal recognizer without models, and
// the queries a successfully read object must answer without reading outside its data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace recognition_fuzzing {

inline bool decode(const std::uint8_t* data, std::size_t size, Data_Dictionary& out) {
  Memory_Reader reader(data, static_cast<std::uint32_t>(size));
  try {
    out.read_dictionary(reader);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

inline Recognizer& recognizer() {
  static Recognizer r(
      Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kFrontal22B), 1,
      false);
  return r;
}

// Queries of a read gallery; library errors are allowed, nothing else.
inline void exercise(Gallery& gallery) {
  try {
    Similarity_Matrix& matrix = gallery.self_similarity_matrix();
    if (matrix.is_current()) {
      const Array<int> subjects = gallery.get_subject_ids();
      if (subjects.size() > 0) {
        Array<int> ids;
        Array<float> scores;
        matrix.get_ranked_subject_list(subjects[0], 5, -100.0f, ids, scores);
        matrix.get_representative_objects(2);
      }
    }
    for (int k = 0; k <= 10; ++k) gallery.cluster(k);
    gallery.to_data_dictionary();
  } catch (const Exception&) {
  }
}

}  // namespace recognition_fuzzing
