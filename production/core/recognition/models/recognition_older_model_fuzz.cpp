// Feeds arbitrary bytes to the "feature_log_likelihood.bin" reader: it refuses them, or every
// feature it returns scores inside its tree and code buffers.
#include "production/core/recognition/models/recognition_model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return recognition_model_fuzzing::fuzz_one(
      data, size,
      [](Recognition_Model_Reader& r, const std::string& p) { return r.read(p.c_str()); });
}
