// zvr_unflatten_face on arbitrary bytes (seeds: testdata/*.flat).
#include "sdk/face_flat_forms_fuzz_support.hpp"

// Gives the fuzzer's bytes to check_round_trip with the face exports for unflattening, flattening
// and freeing, under the general fuzz context.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::check_round_trip<zvr_face_type>(fuzz_support::fuzz_context(), data, size,
                                                zvr_unflatten_face, zvr_flatten_face,
                                                zvr_free_face);
  return 0;
}
