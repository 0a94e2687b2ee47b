// Fuzz target of a photo's EXIF block as the import reads it: the bytes go to process_exif_data
// (a JPEG, or a bare EXIF block with or without its "Exif" header) and the capture date and
// rotation come out.  A broken block loses its date or its rotation, with a WARNING; nothing
// else may happen.
#include <cstddef>
#include <cstdint>

#include "TDEngine/library/exif_reader.hpp"
#include "applog/ostream_sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    applog::remove_sink(applog::console_sink());  // bad dates are expected by the thousand
    return true;
  }();
  (void)quiet;
  const Logic::exif_info info = Logic::process_exif_data(data, size, "fuzz");
  if (info.rotation && *info.rotation != 90 && *info.rotation != 180 && *info.rotation != 270)
    __builtin_trap();  // only the three turns exist
  if (info.date && info.date->is_special()) __builtin_trap();
  return 0;
}
