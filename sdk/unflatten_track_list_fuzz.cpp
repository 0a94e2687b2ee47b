// zvr_unflatten_track_list on arbitrary bytes (seeds: testdata/track_list.flat).
#include "sdk/face_flat_forms_fuzz_support.hpp"

// Passes the fuzzer's bytes to check_round_trip with the track list exports; the list is a struct
// passed by value, not a handle, and has its own context.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::check_round_trip<zvr_track_list_type>(fuzz_support::track_context(), data, size,
                                                      zvr_unflatten_track_list,
                                                      zvr_flatten_track_list, zvr_free_track_list);
  return 0;
}
