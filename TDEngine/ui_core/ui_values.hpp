// Small values of the UI's person and transfer handlers: person names as stored, the text form
// of an album path, and the difference of two face points.
//
// Thread-safety: pure functions (set_trimmed_name writes only the column it is given).
#pragma once

#include <opencv2/core/types.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace Logic {

struct UI_Values {
  // `text` without the classic white-space bytes (blank, \t, \n, \v, \f, \r) at either end,
  // whatever the process's locale; bytes >= 0x80 (a UTF-8 no-break space too) stay.
  static std::string_view trim_name(std::string_view text) noexcept;

  // Sets a nullable text column from a name part of a person edit: null, or a string empty
  // after trimming, stores NULL; else the trimmed string.  A value of any other kind throws
  // json::bad_get before the column is touched.
  template <class Column>
  static void set_trimmed_name(const json::value& value, Column& column) {
    if (value.is_null()) return column.set_null();
    const std::string_view name = trim_name(value.get_string().view());
    if (name.empty()) return column.set_null();
    column.set(std::string(name));
  }
};

// The names from the top album down, joined by "/"; nothing for an empty path.
std::ostream& write_album_path(std::ostream& out, const std::vector<std::string>& path);

// b - a, in single precision.
inline cv::Point2f point_difference(const cv::Point2f& a, const cv::Point2f& b) {
  return {b.x - a.x, b.y - a.y};
}

}  // namespace Logic
