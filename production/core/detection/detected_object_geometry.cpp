// Face position, box corners and boundary polygon of a detection.
#include <cmath>

#include "production/core/detection/detected_object.hpp"
#include "production/core/general/exception.hpp"

namespace {

using Point = Point_Generic<float>;

// Single precision on purpose of the callers' arithmetic: even where it is promoted to double,
// results carry float's rounding of pi.
const float kPi = 4.0f * std::atan(1.0f);

Point mix(const Point& a, float wa, const Point& b, float wb) { return a * wa + b * wb; }

}  // namespace

// Maps (1, 0) at 90 degrees to (0, 1), a clockwise turn on screen where y grows downward.
Point rotated(const Point& p, float angle, bool in_degrees) {
  float c, s;
  if (in_degrees) {
    const double a = static_cast<double>(angle) * kPi / 180.0;
    c = static_cast<float>(std::cos(a));
    s = static_cast<float>(std::sin(a));
  } else {
    c = std::cos(angle);
    s = std::sin(angle);
  }
  return Point(c * p.x - s * p.y, s * p.x + c * p.y);
}

float distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The factor has the opposite sign to yaw and scales a box width: yaw 45 gives -0.5 * 0.6 = -0.3.
float pose_shift_factor(float yaw, float roll) {
  const float b = yaw / -90.0f;
  // Tested first, so it wins over the next rule. A roll of exactly 0 falls through to 0.6, even at
  // yaw 70.
  if (std::fabs(yaw) > 60.0f && std::fabs(roll) > 0.0f) return b * 0.3f;
  if ((yaw > 50.0f && roll < 0.0f) || (yaw < -50.0f && roll > 0.0f)) {
    // Capping t at 19 keeps u within 0..9, so the multiplier slides from 0.6 down to 0.3 and meets
    // the rule above. Yaw 55, roll -20: t = min(25, 19), u = 9, multiplier 0.3.
    const float t = std::fmin(std::fabs(yaw) - 50.0f + std::fabs(roll), 19.0f);
    const float u = std::fmax(t - 10.0f, 0.0f);
    return b * (0.6f - u / 30.0f);
  }
  return b * 0.6f;
}

// Both offsets follow the image axes and ignore roll in direction, unlike the shift in
// get_boundary, which follows the turned box.
Point Detected_Object::shifted_position() const {
  const float f = pose_shift_factor(yaw, roll);
  return Point(x + f * (kFaceBoxWidth * scale_factor), y + (kFaceBoxHeight * scale_factor) * 0.05f);
}

// Corners run top left, top right, bottom right, bottom left of the unrolled box; the functions
// below index them by that order.
Polygon Detected_Object::to_vertices(int box_width, int box_height) const {
  // NaN also differs from 0, so it raises too.
  if (pitch != 0.0f) ZVR_RAISE(ERR_UNIMPLEMENTED, "Detected_Object::to_vertices", 72);
  const float hw = box_width * scale_factor * 0.5f;
  const float hh = box_height * scale_factor * 0.5f;
  const float turned = kPi * -roll;  // single precision, then the division in double
  const double a = static_cast<double>(turned) / 180.0;
  const float c = static_cast<float>(std::cos(a));
  const float s = static_cast<float>(std::sin(a));
  const Point box[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
  Polygon corners;
  corners.reserve(5);
  for (const Point& q : box) corners.emplace_back(c * q.x - s * q.y + x, s * q.x + c * q.y + y);
  return corners;
}

// Positive fw moves the points toward the box's own right side, positive fh toward its bottom, as
// fractions of its mean width and height. Needs at least four points.
void oriented_box_from_vertices(Polygon& points, float fw, float fh) {
  const Point &p0 = points[0], &p1 = points[1], &p2 = points[2], &p3 = points[3];
  const float mean_width = (distance(p1, p0) + distance(p2, p3)) / 2.0f;
  const float mean_height = (distance(p3, p0) + distance(p2, p1)) / 2.0f;
  const float along = fw * mean_width;
  const float down = fh * mean_height;
  // For an upright box this is -pi/2, so p is -pi and shift becomes (-along, -down); subtracting
  // it moves right and down. The references alias points, so all measuring must precede the loop.
  const float up = std::atan2(p0.y - p3.y, p0.x - p3.x);
  const float p = up - kPi / 2.0f;
  const Point shift(along * std::cos(p) - down * std::sin(p),
                    down * std::cos(p) + along * std::sin(p));
  for (Point& q : points) q = q - shift;
}

Polygon Detected_Object::boundary(float padding) const {
  return vertex_geometry(to_vertices(kModelWindowWidth, kModelWindowHeight), yaw, padding);
}

Polygon Detected_Object::get_boundary(bool style_one, float profile_amount) const {
  Polygon v = to_vertices(kFaceBoxWidth, kFaceBoxHeight);
  const float d = pose_shift_factor(yaw, roll);
  float shrink = 0.95f, height_factor = 1.0f, down = 0.05f;
  if (style_one) {
    const bool turned = std::fabs(yaw) > 18.0f;
    shrink = turned ? 0.7f : 0.8f;
    height_factor = turned ? 0.95f : 0.8f;
    down = 0.15f;
  }

  // Shrink radially toward the centroid.
  Point m;
  for (const Point& q : v) m = m + q;
  m = m * (1.0f / static_cast<float>(v.size()));
  // Scaling the distance at a fixed angle keeps the box's shape and centre.
  for (Point& q : v) {
    const float phi = std::atan2(q.y - m.y, q.x - m.x);
    const float r = shrink * distance(q, m);
    q = Point(m.x + r * std::cos(phi), m.y + r * std::sin(phi));
  }

  // Scale the height about the side edges' midpoints.
  const Point p0 = v[0], p1 = v[1], p2 = v[2], p3 = v[3];
  const float l03 = distance(p3, p0), l12 = distance(p2, p1);
  // Each end of a side moves by e1. With sides of 100 and factor 0.95, e1 = -2.5 and the height
  // becomes 95.
  const float e1 = (height_factor - 1.0f) * (l03 + l12) / 2.0f * 0.5f;
  const float alpha = std::atan2(p0.y - p3.y, p0.x - p3.x);
  const Point u(std::cos(alpha), std::sin(alpha));
  v[0] = p3 + u * (l03 + e1);
  v[3] = p0 - u * (l03 + e1);
  v[1] = p2 + u * (l12 + e1);
  v[2] = p1 - u * (l12 + e1);

  // The shift uses the already shrunken size, and must come before vertex_geometry, which can
  // insert a fifth point and change the indices.
  oriented_box_from_vertices(v, d, down);
  return vertex_geometry(std::move(v), yaw, profile_amount);
}

Polygon Detected_Object::vertex_geometry(Polygon corners, float yaw, float profile_amount) {
  // Maps amounts 0..2 onto 0..1, so 0.5 gives c = 0.25.
  const float c = profile_amount < 0.0f   ? 0.0f
                  : profile_amount > 2.0f ? 1.0f
                                          : profile_amount * 0.5f;
  const float abs_yaw = std::fabs(yaw);
  if (c < 0.001f || abs_yaw < 5.0f) return corners;
  const Point p0 = corners[0], p1 = corners[1], p2 = corners[2], p3 = corners[3];
  const float w_top = distance(p1, p0);
  const Point middle = (p1 + p3) * 0.5f;
  const float alpha = std::atan2(p1.y - p0.y, p1.x - p0.x);
  // A point on the box's horizontal middle line, t top-edge widths from the centre; t = -0.5 and
  // 0.5 are the middles of the sides.
  auto axis = [&](float t) { return middle + rotated(Point(t * w_top, 0.0f), alpha, false); };
  // Rises from 0 at 5 degrees to 1 at 75, quickly at first: 22.5 degrees gives sqrt(17.5 / 70) =
  // 0.5.
  const float w = abs_yaw <= 5.0f    ? 0.0f
                  : abs_yaw >= 75.0f ? 1.0f
                                     : std::sqrt((abs_yaw - 5.0f) / 70.0f);
  // Negative yaw pulls the left corners inward and pushes a tip out on the left, appended last;
  // otherwise the right side changes and the tip sits at index 2. Both keep the points in order
  // around the outline.
  if (yaw < 0.0f) {
    const Point q1 = mix(p1, c, p0, 1.0f - c), q2 = mix(p2, c, p3, 1.0f - c);
    return {mix(p0, 1.0f - w, q1, w), p1, p2, mix(p3, 1.0f - w, q2, w),
            mix(axis(-0.5f), 1.0f - w, axis(-0.5f - c), w)};
  }
  const Point q1 = mix(p0, c, p1, 1.0f - c), q2 = mix(p3, c, p2, 1.0f - c);
  return {p0, mix(p1, 1.0f - w, q1, w), mix(axis(0.5f), 1.0f - w, axis(0.5f + c), w),
          mix(p2, 1.0f - w, q2, w), p3};
}

Rect_Generic<float> points_bounding_rect(const Polygon& points) {
  if (points.empty()) return Rect_Generic<float>();
  float x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const Point& p : points) {
    // fmin and fmax return the other operand when one is NaN, so NaN coordinates are skipped
    // unless all are NaN.
    x0 = std::fmin(x0, p.x);
    x1 = std::fmax(x1, p.x);
    y0 = std::fmin(y0, p.y);
    y1 = std::fmax(y1, p.y);
  }
  // The extent counts both end pixels, so a single point gives a 1 x 1 rectangle.
  return Rect_Generic<float>(x0, y0, x1 - x0 + 1.0f, y1 - y0 + 1.0f);
}
