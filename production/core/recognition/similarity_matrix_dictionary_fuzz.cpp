// Feeds arbitrary bytes to the reader of a similarity matrix with its galleries: it refuses
// them (handing out no gallery), or the matrix answers its queries within its galleries.
#include <memory>

#include "production/core/recognition/recognition_forms_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data_Dictionary d;
  if (!recognition_fuzzing::decode(data, size, d)) return 0;
  Gallery* query = nullptr;
  Gallery* target = nullptr;
  try {
    Similarity_Matrix matrix(d, recognition_fuzzing::recognizer(), query, target);
    const std::unique_ptr<Gallery> own_query(query);
    const std::unique_ptr<Gallery> own_target(target == query ? nullptr : target);
    try {
      if (matrix.is_current() && query->num_objects() > 0 && target->num_objects() > 0) {
        matrix.get_score(query->objects().key(0), target->objects().key(0));
        Array<int> ids;
        Array<float> scores;
        if (matrix.is_self()) {
          matrix.get_ranked_subject_list(query->get_subject_ids()[0], 5, -100.0f, ids, scores);
        } else {
          matrix.get_best_matching_subjects(query->get_subject_ids(), true, ids, scores);
          matrix.to_data_dictionary_with_galleries();
        }
      }
      matrix.update_scores();
    } catch (const Exception&) {
    }
  } catch (const Exception&) {
    if (query != nullptr) __builtin_trap();  // galleries are handed out only on success
  }
  return 0;
}
