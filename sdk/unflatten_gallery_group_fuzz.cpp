// zvr_unflatten_gallery_group on arbitrary bytes (seeds: testdata/group.flat).
#include "sdk/face_flat_forms_fuzz_support.hpp"

// Passes the fuzzer's bytes and the three gallery group exports to check_round_trip, under the
// same recognition context that galleries use.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::check_round_trip<zvr_gallery_group_type>(
      fuzz_support::recognition_context(), data, size, zvr_unflatten_gallery_group,
      zvr_flatten_gallery_group, zvr_free_gallery_group);
  return 0;
}
