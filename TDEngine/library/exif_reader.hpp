// The capture date and the rotation a photo's EXIF data records, as the import reads them.
//
// Date: DateTimeOriginal, else DateTimeDigitized (each looked for in IFD 0, IFD 1, EXIF, GPS and
// Interoperability, in that order), else DateTime.  Rotation: the Orientation value 3, 6 or 8
// as 180, 90 or 270 degrees clockwise; every other value (normal, mirrored, transposed) is none.
// The two are read apart: a date that does not parse (all zeros, say) loses only the date.
// Problems are logged at WARNING "exception while processing exif data (...) in " + name and
// never raised.  Pure functions; any thread.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace Logic {

struct exif_info {
  std::optional<boost::posix_time::ptime> date;
  std::optional<int> rotation;
};

// Reads the file's EXIF data; both empty when it has none or cannot be read.
exif_info process_exif(const std::string& path);
// The same for the bytes of a file (or an EXIF block) in memory; `name` for the log.
exif_info process_exif_data(const unsigned char* data, std::size_t size, const std::string& name);

}  // namespace Logic
