// Face chips: upright, scaled copies of a detection's face region.
#include <cmath>

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/float_to_int.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/image_scaler.hpp"

namespace {

// Each refusal below reports this name and the one fixed line number, which the chip tests expect,
// so the number must not follow edits here.
constexpr const char* kChipFunction = "Detected_Object::scaled_and_rotated_image";
constexpr int kChipLine = 251;
// Limits of what the warp can render: its halving loop would overflow beyond them.
constexpr float kMaxChipSide = 32768.0f;
constexpr float kMinChipScale = 1.0f / 4096.0f;

// Both comparisons are false for NaN, so a NaN side is refused like one out of range.
bool is_renderable_side(float side) { return side >= 1.0f && side <= kMaxChipSide; }

}  // namespace

// Picks the box and turning angle, pads the box, derives output size and scales, refuses what is
// out of range, then warps all channels in one call.
Array_List<Byte_Matrix> Detected_Object::scaled_and_rotated_image(
    const Array_List<Byte_Matrix>& channels, float padding, bool fixed_box, int out_width,
    int out_height) const {
  if (pitch != 0.0f) ZVR_RAISE(ERR_UNIMPLEMENTED, kChipFunction, kChipLine);
  if (!(scale_factor > 0.0f && std::isfinite(scale_factor))) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kChipFunction, kChipLine, "scale factor out of range");
  }

  float box_width, box_height, angle;
  if (fixed_box) {
    box_width = kFaceBoxWidth * scale_factor;
    box_height = kFaceBoxHeight * scale_factor;
    angle = -roll;
  } else {
    // The bounding rectangle already encloses the turned polygon, so the chip is cut upright with
    // angle 0.
    const Rect_Generic<float> r = points_bounding_rect(get_boundary(false, -1.0f));
    box_width = r.width;
    box_height = r.height;
    angle = 0.0f;
  }
  const Point_Generic<float> centre = shifted_position();
  // Padding is the total growth of a side, not the margin at each end: 0.125 at scale 1 turns 32 x
  // 40 into 36 x 45.
  const float padded_width = static_cast<float>(box_width * (1.0 + padding));
  const float padded_height = static_cast<float>(box_height * (1.0 + padding));

  float out_w, out_h, sx, sy;
  // With both sides given the scales are independent and may change the aspect ratio. With one
  // given it sets both: height 60 for a 36 x 45 box gives 60 / 45 = 4/3 and width 48.
  if (out_width > 0 && out_height > 0) {
    out_w = static_cast<float>(out_width);
    out_h = static_cast<float>(out_height);
    sx = out_width / padded_width;
    sy = out_height / padded_height;
  } else if (out_width > 0) {
    sx = sy = out_width / padded_width;
    out_w = static_cast<float>(out_width);
    out_h = padded_height * sx;
  } else if (out_height > 0) {
    sx = sy = out_height / padded_height;
    out_w = padded_width * sx;
    out_h = static_cast<float>(out_height);
  } else {
    sx = sy = 1.0f;
    out_w = padded_width;
    out_h = padded_height;
  }
  if (!is_renderable_side(out_w) || !is_renderable_side(out_h)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kChipFunction, kChipLine, "chip size out of range");
  }
  // Two negative factors can still give a valid side: padding -1.5 makes the box -16 x -20, and
  // height 60 gives scale -3 and width 48. Only this test refuses that.
  if (!(sx >= kMinChipScale && sy >= kMinChipScale)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kChipFunction, kChipLine, "chip scale out of range");
  }

  // The centre comes from the unrounded size: 47.5 gives 23.25, although the chip has 48 columns.
  const float ox = static_cast<float>((static_cast<double>(out_w) - 1.0) * 0.5);
  const float oy = static_cast<float>((static_cast<double>(out_h) - 1.0) * 0.5);
  const int wi = detection_numeric::round_to_int(out_w);
  const int hi = detection_numeric::round_to_int(out_h);
  // The warp renders the chip as part of a window with a margin of two pixels, which decides
  // its sampling and the borders of its halvings; only the chip is kept.
  const Rect_Generic<int> working = Rect_Generic<int>::from_ranges(-2, wi + 1, -2, hi + 1);
  const Rect_Generic<int> chip(0, 0, wi, hi);

  const Image_Scaler scaler(2, 1);
  // The count only reserves room; the loop appends one allocated plane per channel for the warp to
  // fill.
  Array_List<Byte_Matrix> result(channels.count());
  for (int i = 0; i < channels.count(); ++i) {
    Byte_Matrix plane;
    plane.allocate(chip);
    result.append(plane);
  }
  scaler.rotate_and_scale(channels, centre.x, centre.y, angle, sx, sy, ox, oy, working, result);
  return result;
}
