// Feeds arbitrary bytes to the gallery group reader: it refuses them, or the group clusters and
// ranks from what it read without reading outside its galleries and clusters.
#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/recognition/recognition_forms_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data_Dictionary d;
  if (!recognition_fuzzing::decode(data, size, d)) return 0;
  try {
    Gallery_Group group(d, recognition_fuzzing::recognizer());
    try {
      const int a = group.prev_level_2_aggressiveness();
      group.cluster(a >= 0 && a <= 10 ? a : 5);
      group.to_data_dictionary();
      for (int id : group.get_gallery_ids()) {
        const Array<int> subjects = group.get_gallery(id)->get_subject_ids();
        if (subjects.size() == 0) continue;
        Array<int> ids;
        Array<float> scores;
        group.get_ranked_subject_list(subjects[0], 3, -100.0f, ids, scores);
        break;
      }
    } catch (const Exception&) {
    }
  } catch (const Exception&) {
  }
  return 0;
}
