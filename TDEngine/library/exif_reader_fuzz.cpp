// Fuzz target of the EXIF reading of the import: arbitrary bytes (a JPEG, a bare EXIF block or
// anything else) must give a date, a rotation or nothing, and never crash.
#include <cstddef>
#include <cstdint>

#include "TDEngine/library/exif_reader.hpp"
#include "applog/logger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Logic::exif_info info = Logic::process_exif_data(data, size, "fuzz");
  if (info.rotation && *info.rotation != 90 && *info.rotation != 180 && *info.rotation != 270)
    __builtin_trap();
  return 0;
}
