// Feeds arbitrary bytes to the gallery reader: it refuses them, or the gallery it builds answers
// its queries and clusterings without reading outside its faces.
#include "production/core/recognition/recognition_forms_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data_Dictionary d;
  if (!recognition_fuzzing::decode(data, size, d)) return 0;
  try {
    Gallery gallery(d, &recognition_fuzzing::recognizer());
    recognition_fuzzing::exercise(gallery);
  } catch (const Exception&) {
  }
  return 0;
}
