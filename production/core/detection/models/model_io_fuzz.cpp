// Feeds arbitrary bytes to the "full_model.bin" reader: it must refuse them or return data that
// the load-time check either refuses or that evaluates inside its arrays.
#include <cstddef>
#include <cstdint>

#include "production/core/detection/models/model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model_fuzzing::Memory_File file(data, size);
  if (!file.ok()) return 0;
  model_io::Model_Reader reader;
  try {
    model_fuzzing::build_and_evaluate(reader.read_detection_model(file.path()));
  } catch (const Exception&) {
  }
  return 0;
}
