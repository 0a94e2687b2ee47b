// Fuzzing only: arbitrary bytes given to an unflatten export of the shared library. Whatever
// unflattens must flatten, and those bytes must unflatten to an object that flattens to the
// very same bytes. Any other outcome, or a fault, aborts.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/sdk_test_support.hpp"
#include "sdk/zvr.hpp"

namespace fuzz_support {

// The library, started once on a folder of tiny model files (removed at exit).
inline void start_sdk() {
  static const bool started = [] {
    return zvr_initialize_sdk(sdk_testing::models().path().c_str()) == 0;
  }();
  if (!started) std::abort();
}

inline zvr_context_type made_context(const zvr_settings_type& settings) {
  start_sdk();
  zvr_context_type made = nullptr;
  if (zvr_initialize_context(settings, &made) != 0) std::abort();
  return made;
}

// A context of the default settings that `tune` changes.
inline zvr_context_type context_with(void (*tune)(zvr_settings_type&)) {
  zvr_settings_type settings = zvr_get_default_settings();
  tune(settings);
  return made_context(settings);
}

// Contexts made once. Without features: faces and face lists.
inline zvr_context_type fuzz_context() {
  static const zvr_context_type context = context_with([](zvr_settings_type&) {});
  return context;
}

// Extracting and comparing with the default recognizer, as the stored galleries, matrices and
// groups were made: their forms name it.
inline zvr_context_type recognition_context() {
  static const zvr_context_type context = context_with([](zvr_settings_type& s) {
    s.extraction_enabled = 1;
    s.comparison_enabled = 1;
    s.recognizer = 0;
  });
  return context;
}

// Serial detection with tracking: track lists.
inline zvr_context_type track_context() {
  static const zvr_context_type context = context_with([](zvr_settings_type& s) {
    s.detection_enabled = 1;
    s.use_serial_face_detection = 1;
    s.tracking_enabled = 1;
  });
  return context;
}

// A file in memory, named through /proc, so that fuzzed files never reach the disk.
struct memory_file {
  int fd;
  std::string name;

  static const memory_file& get() {
    static const memory_file made = [] {
      const int fd = memfd_create("zvr-fuzz", 0);
      if (fd < 0) std::abort();
      return memory_file{fd, "/proc/self/fd/" + std::to_string(fd)};
    }();
    return made;
  }

  void store(const std::uint8_t* data, std::size_t size) const {
    if (ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  std::string contents() const {
    std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
    return text;
  }
};

// Object is a handle or list the exports make; Unflatten, Flatten and Free are the exports.
template <typename Object, typename Unflatten, typename Flatten, typename Free>
void check_round_trip(zvr_context_type context, const std::uint8_t* data, std::size_t size,
                      Unflatten unflatten, Flatten flatten, Free free_object) {
  if (size == 0 || size > (1u << 20)) return;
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
