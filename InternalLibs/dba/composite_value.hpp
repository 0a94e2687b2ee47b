// dba::composite_value: two or four columns of one table object read as one OpenCV value.
//
//   cv::Point    two int columns      x, y
//   cv::Point2f  two float columns    x, y
//   cv::Size     two int columns      width, height
//   cv::Rect     four int columns     x, y, width, height
//
//   auto rect = dba::make_composite<cv::Rect>(faces.x, faces.y, faces.width, faces.height);
//   std::optional<cv::Rect> r = rect;   // empty when any column is NULL in the current row
//
// A read-only view: rows are written through the individual columns.  The columns must outlive
// the view.  Thread-safety: as the table object.
#pragma once

#include <opencv2/core/types.hpp>
#include <optional>
#include <tuple>

#include "dba/column.hpp"

namespace dba {

template <class C, class... Columns>
class composite_value {
 public:
  explicit composite_value(Columns&... columns) : columns_(columns...) {}

  // True when any column is NULL in the current row ("value not available" past the rows read).
  bool is_null() const {
    return std::apply([](const auto&... c) { return (c.is_null() || ...); }, columns_);
  }
  operator std::optional<C>() const {
    if (is_null()) return std::nullopt;
    return std::apply([](const auto&... c) { return C(c.get()...); }, columns_);
  }

 private:
  std::tuple<Columns&...> columns_;
};

template <class C, class... Columns>
composite_value<C, Columns...> make_composite(Columns&... columns) {
  static_assert(sizeof...(Columns) == 2 || sizeof...(Columns) == 4);
  return composite_value<C, Columns...>(columns...);
}

}  // namespace dba
