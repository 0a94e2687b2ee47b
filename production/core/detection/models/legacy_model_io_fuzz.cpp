// Feeds arbitrary bytes to the legacy pair reader: the first four bytes (little-endian, modulo
// what follows + 1) give the length of "features.bin", the rest is "log_likelihood.bin". It must
// refuse them or return data that the load-time check either refuses or that evaluates safely.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "production/core/detection/models/legacy_model_io.hpp"
#include "production/core/detection/models/model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t length;
  std::memcpy(&length, data, 4);
  const std::size_t rest = size - 4;
  const std::size_t split = length % (rest + 1);
  model_fuzzing::Memory_File features(data + 4, split);
  model_fuzzing::Memory_File tables(data + 4 + split, rest - split);
  if (!features.ok() || !tables.ok()) return 0;
  try {
    model_fuzzing::build_and_evaluate(
        legacy_model_io::read_detection_model(features.path(), tables.path()));
  } catch (const Exception&) {
  }
  return 0;
}
