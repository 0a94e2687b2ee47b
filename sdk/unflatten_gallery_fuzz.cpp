// zvr_unflatten_gallery on arbitrary bytes (seeds: testdata/gallery.flat).
#include "sdk/face_flat_forms_fuzz_support.hpp"

// Gives the fuzzer's bytes to check_round_trip with the gallery exports for unflattening,
// flattening and freeing, under the recognition context instead of the general one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::check_round_trip<zvr_gallery_type>(fuzz_support::recognition_context(), data, size,
                                                   zvr_unflatten_gallery, zvr_flatten_gallery,
                                                   zvr_free_gallery);
  return 0;
}
