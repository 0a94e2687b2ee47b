// How the steps of an edit list are read; shared by the pixel work and the point mapping so
// that both see the same list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>

#include "icache/area_shrink.hpp"

#include "json/value.hpp"

namespace icache::detail {

enum class step_kind { rotate, rcrop, mirror, rgb_filter, points, unknown };

// The kind of one element; raises json::bad_get when it is not an object.
step_kind kind_of(const json::value& element);

// The value under the element's key for its kind.
const json::value& step_value(const json::value& element, step_kind kind);

// The elements of a list (a null list has none); raises json::bad_get for other non-arrays.
const json::array_type& steps_of(const json::value& list);

struct crop_step {
  bool present = false;  // false: fewer than 4 numbers, the step does nothing
  std::int64_t cx = 0, cy = 0, w = 0, h = 0;
  double angle = 0;
};
// Reads an "rcrop" value: cx, cy, w and h must be integers (json::bad_get otherwise).
crop_step read_crop(const json::value& rcrop);

// Maps an unedited point forward through steps [0, end) only: where a crop of step `end`
// finds its centre, without copying the earlier steps into a list of their own.
cv::Point map_point_through(cv::Point p, cv::Size unedited, const json::array_type& steps,
                            std::size_t end);

// Where the pixels of a list of quarter turns and mirrors come from in the unedited picture of
// `unedited` size; nothing when the list holds any other step.  Raises what reading the list
// raises (json::bad_get for a step that is not an object, …).
std::optional<placement> placement_of(const json::value& list, cv::Size unedited);

// The INFO line apply_manipulations starts with.
void log_edit_list(const json::value& list);

// Rounds to the nearest integer, halves to even.
double round_even(double v);

}  // namespace icache::detail
