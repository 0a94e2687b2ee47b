// Sizes and point mappings through an edit list.

#include <cmath>
#include <numbers>
#include <vector>

#include "icache/edit_list.hpp"
#include "icache/manipulations.hpp"

namespace image_transformation {
namespace {

using icache::detail::crop_step;
using icache::detail::kind_of;
using icache::detail::read_crop;
using icache::detail::round_even;
using icache::detail::step_kind;
using icache::detail::step_value;
using icache::detail::steps_of;

// Both directions of the mapping take sine and cosine in single precision, so they work with the
// same angle values.
struct cos_sin {
  double c, s;  // single-precision values, widened
};
cos_sin angle_of(double degrees) {
  // The angle is rounded to float before the trigonometry, which selects the float overloads. A
  // turn of 90 degrees therefore gives a cosine near -4.4e-8 and not 0; rounding to whole pixels
  // hides it.
  const float theta = static_cast<float>(degrees * std::numbers::pi / 180.0);
  return {static_cast<double>(std::cos(theta)), static_cast<double>(std::sin(theta))};
}

struct mapped {
  cv::Point point;
  cv::Size size;
};

// A bare cast would cut towards zero, so the value is rounded first.
int to_int(double v) { return static_cast<int>(round_even(v)); }

// Maps p forward through steps [0, end), starting from the unedited size.
mapped forward(cv::Point p, cv::Size unedited, const json::array_type& steps, std::size_t end) {
  // Tracks the picture's size beside the point, because each turn or mirror is computed from the
  // size its own step starts with.
  cv::Size size = unedited;
  for (std::size_t i = 0; i < end; ++i) {
    const json::value& element = steps[i];
    const step_kind kind = kind_of(element);
    const json::value& v = step_value(element, kind);
    if (kind == step_kind::rotate) {
      switch (rotation_step(v)) {
        case 90:
          // The point is moved before the size is swapped, as it needs the old height. In a 4×3
          // picture (0, 0) goes to (2, 0) and the picture becomes 3×4.
          p = {size.height - 1 - p.y, p.x};
          size = {size.height, size.width};
          break;
        case 180:
          p = {size.width - 1 - p.x, size.height - 1 - p.y};
          break;
        case 270:
          // The opposite quarter turn: in a 4×3 picture (0, 0) goes to (0, 3).
          p = {p.y, size.width - 1 - p.x};
          size = {size.height, size.width};
          break;
      }
    } else if (kind == step_kind::mirror) {
      if (v.as_bool()) p.x = size.width - 1 - p.x;
    } else if (kind == step_kind::rcrop) {
      const crop_step c = read_crop(v);
      if (!c.present) continue;
      // The crop's centre is given in unedited coordinates, so it is carried through the steps
      // before this one. Passing i as the end leaves this crop out, which is what makes the
      // recursion finish.
      const cv::Point m =
          forward({static_cast<int>(c.cx), static_cast<int>(c.cy)}, unedited, steps, i).point;
      const double dx = p.x - m.x, dy = p.y - m.y;
      const cos_sin r = angle_of(c.angle);
      const double half_w = static_cast<double>(c.w) / 2, half_h = static_cast<double>(c.h) / 2;
      // Turns the offset from the centre and sets it down around the middle of the new picture.
      // With angle 0, a 100×50 crop centred on (200, 100) sends (210, 90) to (60, 15). The result
      // is rounded here, at each crop, not once at the end.
      p = {to_int(dx * r.c - dy * r.s + half_w), to_int(dx * r.s + dy * r.c + half_h)};
      size = {static_cast<int>(c.w), static_cast<int>(c.h)};
    }
  }
  return {p, size};
}

// The size after one step.
cv::Size size_after(const json::value& element, cv::Size size) {
  // Must agree with the sizes forward() tracks, or the two directions of the mapping drift apart.
  // Half turns, mirrors and absent crops keep the size.
  const step_kind kind = kind_of(element);
  const json::value& v = step_value(element, kind);
  if (kind == step_kind::rotate) {
    const int step = rotation_step(v);
    if (step == 90 || step == 270) return {size.height, size.width};
  } else if (kind == step_kind::rcrop) {
    const crop_step c = read_crop(v);
    if (c.present) return {static_cast<int>(c.w), static_cast<int>(c.h)};
  }
  return size;
}

}  // namespace

}  // namespace image_transformation

namespace icache::detail {

// Any step other than a turn or a mirror gives nullopt, even a crop that would be absent. An empty
// list gives the identity.
std::optional<placement> placement_of(const json::value& list, cv::Size unedited) {
  const json::array_type& steps = steps_of(list);
  for (const json::value& element : steps) {
    const step_kind kind = kind_of(element);
    const json::value& v = step_value(element, kind);
    if (kind == step_kind::rotate)
      static_cast<void>(image_transformation::rotation_step(v));
    else if (kind == step_kind::mirror)
      static_cast<void>(v.as_bool());
    else
      return std::nullopt;
  }
  // Turns and mirrors send the unit steps to signed unit steps: edited = A·unedited + t, so
  // unedited = Aᵀ·(edited − t).
  const cv::Point t = map_point_through({0, 0}, unedited, steps, steps.size());
  // Subtracting the image of the origin leaves the columns of A. For one 90 turn of a 4×3 picture
  // t is (2, 0), ax is (0, 1) and ay is (-1, 0).
  const cv::Point ax = map_point_through({1, 0}, unedited, steps, steps.size()) - t;
  const cv::Point ay = map_point_through({0, 1}, unedited, steps, steps.size()) - t;
  placement p;
  // The columns of A become the rows of its inverse. The same turn gives x0 = 0 and y0 = 2, so
  // edited (x, y) is read from source (y, 2 - x), and edited (2, 0) from (0, 0).
  p.xx = ax.x, p.xy = ax.y, p.x0 = -(ax.x * t.x + ax.y * t.y);
  p.yx = ay.x, p.yy = ay.y, p.y0 = -(ay.x * t.x + ay.y * t.y);
  return p;
}

// Applies only the first `end` steps, so `end` must not exceed the list's length.
cv::Point map_point_through(cv::Point p, cv::Size unedited, const json::array_type& steps,
                            std::size_t end) {
  return image_transformation::forward(p, unedited, steps, end).point;
}
}  // namespace icache::detail

namespace image_transformation {

// The sum is not reduced to one turn: 270 and 180 give 450. Mirrors do not change the sign of the
// angles around them.
float total_rotation(const json::value& list) {
  float total = 0;
  for (const json::value& element : steps_of(list)) {
    const step_kind kind = kind_of(element);
    const json::value& v = step_value(element, kind);
    if (kind == step_kind::rotate) {
      total += static_cast<float>(rotation_step(v));
    } else if (kind == step_kind::rcrop && v.is_array() && v.get_array().size() > 4) {
      // The fifth element is the crop's angle; a crop with four or fewer adds nothing.
      total += static_cast<float>(v.get_array()[4].as_real());
    }
  }
  return total;
}

cv::Size manipulated_size(cv::Size unedited, const json::value& list) {
  cv::Size size = unedited;
  for (const json::value& element : steps_of(list)) size = size_after(element, size);
  return size;
}

// Goes from the unedited picture to the edited one; map_point_v and map_point_f go back.
cv::Point map_point(cv::Point p, cv::Size unedited, const json::value& list) {
  const json::array_type& steps = steps_of(list);
  return forward(p, unedited, steps, steps.size()).point;
}

cv::Point2f map_point_v(cv::Point2f p, cv::Size unedited, const json::value& list) {
  const json::array_type& steps = steps_of(list);
  // The size each step had before it.
  std::vector<cv::Size> before(steps.size());
  cv::Size size = unedited;
  // Undoing a step needs the size it started from, which is known only by walking the list
  // forwards first.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    before[i] = size;
    size = size_after(steps[i], size);
  }
  // Last step first. The test decrements after comparing, so the unsigned index stops after 0 and
  // an empty list is skipped.
  for (std::size_t i = steps.size(); i-- > 0;) {
    const json::value& element = steps[i];
    const step_kind kind = kind_of(element);
    const json::value& v = step_value(element, kind);
    const float w = static_cast<float>(before[i].width), h = static_cast<float>(before[i].height);
    if (kind == step_kind::rotate) {
      switch (rotation_step(v)) {
        case 90:
          // Solves forward()'s (h - 1 - y, x) for x and y: with h = 3, (2, 0) returns to (0, 0).
          p = {p.y, h - 1 - p.x};
          break;
        case 180:
          p = {w - 1 - p.x, h - 1 - p.y};
          break;
        case 270:
          p = {w - 1 - p.y, p.x};
          break;
      }
    } else if (kind == step_kind::mirror) {
      if (v.as_bool()) p.x = w - 1 - p.x;
    } else if (kind == step_kind::rcrop) {
      const crop_step c = read_crop(v);
      if (!c.present) continue;
      // The same call as in forward(), so both directions turn about the same whole-pixel centre.
      const cv::Point m =
          forward({static_cast<int>(c.cx), static_cast<int>(c.cy)}, unedited, steps, i).point;
      const float dx = p.x - static_cast<float>(c.w) * 0.5f;
      const float dy = p.y - static_cast<float>(c.h) * 0.5f;
      const float theta = static_cast<float>(c.angle * std::numbers::pi / 180.0);
      const float cs = std::cos(theta), sn = std::sin(theta);
      // The sine's signs are swapped against forward(), which turns the offset back. For the
      // unrotated 100×50 crop around (200, 100), (60, 15) has offset (10, -10) and returns to
      // (210, 90).
      p = {dx * cs + dy * sn + static_cast<float>(m.x),
           -dx * sn + dy * cs + static_cast<float>(m.y)};
    }
  }
  return p;
}

cv::Point map_point_f(cv::Point p, cv::Size unedited, const json::value& list) {
  const cv::Point2f r =
      map_point_v({static_cast<float>(p.x), static_cast<float>(p.y)}, unedited, list);
  // Rounds once, after all steps, while forward() rounds at each crop, so a round trip through a
  // rotated crop need not land on the starting pixel.
  return {to_int(r.x), to_int(r.y)};
}

}  // namespace image_transformation
