/*
 * Turns the JSON steps of an edit list into values C++ code can branch on: steps_of yields the
 * elements, kind_of names one, and step_value, read_crop or rotation_step then reads its value.
 */
#include "icache/edit_list.hpp"

#include <cmath>

#include "icache/manipulations.hpp"

namespace icache::detail {
namespace {

// The order must match step_kind, since kind_of casts an index here to the enum and step_value
// casts it back.
constexpr const char* kKeys[] = {"rotate", "rcrop", "mirror", "rgbFilter", "points"};

}  // namespace

step_kind kind_of(const json::value& element) {
  const json::object_type& object = element.get_object_ref();
  // The first key in table order wins, so an element with both "mirror" and "rotate" is a rotate.
  for (int i = 0; i < 5; ++i)
    if (object.count(kKeys[i])) return static_cast<step_kind>(i);
  return step_kind::unknown;
}

const json::value& step_value(const json::value& element, step_kind kind) {
  if (kind == step_kind::unknown) return json::value::null_value();
  return element.member_or_null(kKeys[static_cast<int>(kind)]);
}

const json::array_type& steps_of(const json::value& list) {
  static const json::array_type empty;
  if (list.is_null()) return empty;
  return list.get_array();
}

crop_step read_crop(const json::value& rcrop) {
  crop_step c;
  if (!rcrop.is_array()) return c;
  const json::array_type& a = rcrop.get_array();
  if (a.size() < 4) return c;
  c.present = true;
  c.cx = a[0].get_integer();
  c.cy = a[1].get_integer();
  c.w = a[2].get_integer();
  c.h = a[3].get_integer();
  if (a.size() > 4) c.angle = a[4].as_real();
  return c;
}

double round_even(double v) { return std::nearbyint(v); }

}  // namespace icache::detail

namespace image_transformation {

int rotation_step(const json::value& rotate) {
  const double quarters = icache::detail::round_even(rotate.as_real() / 90.0);
  if (!std::isfinite(quarters)) return 0;
  // Keep the two lowest bits: -1 → 3, 5 → 1 (fmod keeps huge values exact and in range).
  double q = std::fmod(quarters, 4.0);
  // fmod keeps the dividend's sign: -90 gives -1, then 3, so 270.
  if (q < 0) q += 4.0;
  return static_cast<int>(q) * 90;
}

}  // namespace image_transformation
