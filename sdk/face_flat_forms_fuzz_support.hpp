// Fuzzing only: arbitrary bytes given to an unflatten export of the shared library. Whatever
// unflattens must flatten, and those bytes must unflatten to an object that flattens to the
// very same bytes. Any other outcome, or a fault, aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdk/zvr.hpp"

namespace fuzz_support {

// A context without features, made once.
inline zvr_context_type fuzz_context() {
  static zvr_context_type context = [] {
    zvr_context_type made = nullptr;
    if (zvr_initialize_sdk("unused-models-folder") != 0) std::abort();
    if (zvr_initialize_context(zvr_get_default_settings(), &made) != 0) std::abort();
    return made;
  }();
  return context;
}

// Object is a face handle or a face list; Unflatten, Flatten and Free are the exports.
template <typename Object, typename Unflatten, typename Flatten, typename Free>
void check_round_trip(const std::uint8_t* data, std::size_t size, Unflatten unflatten,
                      Flatten flatten, Free free_object) {
  if (size == 0 || size > (1u << 20)) return;
  zvr_context_type context = fuzz_context();
  // A copy of exactly size bytes, so that reading past them is caught.
  std::vector<unsigned char> input(data, data + size);
  Object first{};
  if (unflatten(context, zvr_flat_data_type{static_cast<unsigned>(size), input.data()}, &first) !=
      0) {
    return;
  }
  zvr_flat_data_type once{};
  if (flatten(context, first, &once) != 0) std::abort();
  free_object(first);
  Object second{};
  if (unflatten(context, once, &second) != 0) std::abort();
  zvr_flat_data_type twice{};
  if (flatten(context, second, &twice) != 0) std::abort();
  free_object(second);
  if (once.length != twice.length || std::memcmp(once.data, twice.data, once.length) != 0) {
    std::abort();
  }
  zvr_free_flat_data(once);
  zvr_free_flat_data(twice);
}

}  // namespace fuzz_support
