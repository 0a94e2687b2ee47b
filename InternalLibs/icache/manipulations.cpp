// Applying an edit list to pixels.

#include "icache/manipulations.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/edit_list.hpp"
#include "icache/image.hpp"
#include "json/encode_json.hpp"

namespace {

using icache::detail::crop_step;
using icache::detail::kind_of;
using icache::detail::read_crop;
using icache::detail::round_even;
using icache::detail::step_kind;
using icache::detail::step_value;
using icache::detail::steps_of;
namespace msg = icache::msg;

std::string json_text(const json::value& v) {
  return json::encode_json(v);
}

// New images of sizes that a list or a caller chose: refused beyond the decoders' cap
// (a crop of a billion pixels is a mistake, not a photo), and for empty sizes.
cv::Mat new_image(int channels, std::int64_t width, std::int64_t height) {
  // Both factors are 64-bit, so 60000 × 60000 gives 3.6 billion here instead of overflowing an int
  // before the comparison.
  if (width <= 0 || height <= 0 || width * height > static_cast<std::int64_t>(kMaxImagePixels))
    throw std::runtime_error(msg::kImageProcessingFailed);
  return make_iplimage(channels, static_cast<int>(width), static_cast<int>(height));
}

// A clockwise quarter turn is a transpose and then a left-right flip: in a 5 × 3 image the
// top-left pixel stays at (0, 0) in the transpose and then moves to (2, 0). Quarter turns give
// `image` new pixels, but 180 flips the existing ones in place, so the caller must own them. Other
// steps, 0 included, do nothing.
void rotate_quarters(cv::Mat& image, int step) {
  switch (step) {
    case 90:
      image = image_transformation::transpose_image(image);
      cv::flip(image, image, 1);
      break;
    case 180:
      cv::flip(image, image, -1);
      break;
    case 270:
      image = image_transformation::transpose_image(image);
      cv::flip(image, image, 0);
      break;
  }
}

}  // namespace

// Works in a square whose side is the diagonal of the wanted rectangle, rounded up, because such a
// square holds the rectangle at any angle. The square is cut from the photo and turned about its
// centre, and its upright w × h middle is the result. For 4 × 3 the side is 5.
cv::Mat apply_crop(const cv::Mat& image, cv::Point center, cv::Size size, double angle) {
  const int w = size.width, h = size.height;
  const double diagonal = std::sqrt(double(w) * w + double(h) * h);
  // Bounds the diagonal before it becomes an int: two sides near INT32_MAX give about 3.04
  // billion, which does not fit.
  if (diagonal * diagonal > static_cast<double>(kMaxImagePixels) * 2)
    throw std::runtime_error(msg::kImageProcessingFailed);
  const int box_size = static_cast<int>(std::ceil(diagonal));
  TD_ASSERT(box_size >= w && box_size >= h);
  TD_LOG(applog::DEBUG) << "apply_crop: center " << center.x << "," << center.y;
  TD_LOG(applog::DEBUG) << "apply_crop: outer box " << box_size << "x" << box_size;

  cv::Mat box = new_image(image.channels(), box_size, box_size);
  const int x0 = center.x - box_size / 2, y0 = center.y - box_size / 2;
  if (x0 >= 0 && y0 >= 0 && x0 + box_size <= image.cols && y0 + box_size <= image.rows) {
    image(cv::Rect(x0, y0, box_size, box_size)).copyTo(box);
  } else {
    // With centre (0, 0) and a box of 6, x0 is -3, so sx is 0, cw is 3 and the photo's corner is
    // pasted at (3, 3) of the white box.
    box.setTo(cv::Scalar::all(255));
    const int sx = std::max(x0, 0), sy = std::max(y0, 0);
    const int cw = (x0 + box_size > image.cols ? image.cols : x0 + box_size) - sx;
    const int ch = (y0 + box_size > image.rows ? image.rows : y0 + box_size) - sy;
    // A box that misses the photo entirely stays white.
    if (cw > 0 && ch > 0)
      image(cv::Rect(sx, sy, cw, ch)).copyTo(box(cv::Rect(sx - x0, sy - y0, cw, ch)));
  }

  // Brings the angle into (-90, 270]: 300 becomes -60 and -90 becomes 270. The fmod keeps both
  // loops to a few rounds, and an infinite angle, which would never leave them, counts as no turn.
  double a = std::isfinite(angle) ? std::fmod(angle, 360.0) : 0.0;
  while (a < 270) a += 360;
  while (a > 270) a -= 360;
  // Angles this near zero skip the resampling, so the crop keeps exact source pixels.
  if (std::fabs(static_cast<float>(a)) > 0.01f) {
    TD_LOG(applog::DEBUG) << "apply_crop: rotate angle " << a;
    // warpAffine cannot work in place, hence a second square.
    cv::Mat turned = new_image(image.channels(), box_size, box_size);
    // OpenCV turns counter-clockwise for positive angles; the content turns clockwise by a.
    cv::Mat matrix;
    cv::getRotationMatrix2D(cv::Point2f(box_size * 0.5f, box_size * 0.5f), -a, 1.0)
        .convertTo(matrix, CV_32F);
    cv::warpAffine(box, turned, matrix, turned.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    box = turned;
  }

  TD_LOG(applog::DEBUG) << "apply_crop: final size " << w << "x" << h;
  cv::Mat result = new_image(image.channels(), w, h);
  // For a box of 5 and a 4 × 3 result the cut starts at (0, 1). Copying it, instead of keeping a
  // view, lets the larger box be freed.
  box(cv::Rect((box_size - w) / 2, (box_size - h) / 2, w, h)).copyTo(result);
  TD_LOG(applog::DEBUG) << "apply_crop: done";
  return result;
}

void apply_points(const json::value& points, cv::Mat& image) {
  if (!points.is_array()) {
    TD_LOG(applog::DEBUG) << "apply_points: " << 0 << " points";
    return;
  }
  const json::array_type& list = points.get_array();
  TD_LOG(applog::DEBUG) << "apply_points: " << list.size() << " points";
  const cv::Scalar white = cv::Scalar::all(255);
  for (const json::value& p : list) {
    if (!p.is_array() || p.get_array().size() <= 2) continue;
    const json::array_type& a = p.get_array();
    // A coordinate that is not an integer becomes -1, which the range check then drops.
    const std::int64_t x = a[0].get_integer_or(-1), y = a[1].get_integer_or(-1);
    // In an image 9 pixels wide x may be 1 to 7, which keeps the 3 × 3 rectangle inside. A circle
    // of radius 2 may still cross the edge, where OpenCV clips it.
    if (x < 1 || x > image.cols - 2 || y < 1 || y > image.rows - 2) continue;
    TD_LOG(applog::DEBUG) << "adding point: " << x << "," << y;
    const cv::Point at(static_cast<int>(x), static_cast<int>(y));
    switch (a[2].is_integer() ? a[2].get_integer() : -1) {
      case 0:
        cv::rectangle(image, at - cv::Point(1, 1), at + cv::Point(1, 1), white, 1, cv::LINE_8);
        break;
      case 1:
        cv::circle(image, at, 2, white, 1, cv::LINE_8);
        break;
      case 2:
        cv::circle(image, at, 2, cv::Scalar(255, 255, 0), 1, cv::LINE_8);
        break;
      default:
        TD_LOG(applog::WARNING) << "invalid point";
    }
  }
}

namespace image_transformation {

cv::Mat transpose_image(const cv::Mat& image) {
  cv::Mat out = make_iplimage(image.channels(), image.rows, image.cols);
  cv::transpose(image, out);
  return out;
}

void apply_rgb_filter(const json::array_type& m, cv::Mat& dst, const cv::Mat& src) {
  TD_ASSERT(src.rows == dst.rows);
  TD_ASSERT(src.cols == dst.cols);
  TD_ASSERT(src.depth() == CV_8U && dst.depth() == CV_8U);
  TD_ASSERT(dst.channels() == 3);
  if (src.channels() != 1 && src.channels() != 3) throw std::runtime_error(msg::kInvalidImageDepth);
  if (m.size() < 20) throw std::runtime_error(msg::kIncorrectFilterSize);
  // Only the first 15 numbers take part in the result. They are converted before the loop, so an
  // element that fails to convert throws while dst is still untouched.
  double k[15];
  for (int i = 0; i < 15; ++i) k[i] = m[i].as_real();

  auto channel = [](double v) {
    return static_cast<unsigned char>(std::clamp(round_even(v), 0.0, 255.0));
  };
  const int channels = src.channels();
  for (int y = 0; y < src.rows; ++y) {
    const unsigned char* in = src.ptr(y);
    unsigned char* out = dst.ptr(y);
    for (int x = 0; x < src.cols; ++x, in += channels, out += 3) {
      // All three inputs are read before `out` is written, which is what allows dst to be src. A
      // gray pixel serves as r, g and b alike.
      const double r = channels == 1 ? in[0] : in[2];
      const double g = channels == 1 ? in[0] : in[1];
      const double b = in[0];
      // Red 30 with k[0] = 1 and k[3] = 0.5 gives 30 + 127.5 = 157.5, which rounds to the even
      // 158.
      const double r2 = k[0] * r + k[1] * g + k[2] * b + k[3] * 255 + k[4];
      const double g2 = k[5] * r + k[6] * g + k[7] * b + k[8] * 255 + k[9];
      const double b2 = k[10] * r + k[11] * g + k[12] * b + k[13] * 255 + k[14];
      out[0] = channel(b2);
      out[1] = channel(g2);
      out[2] = channel(r2);
    }
  }
}

}  // namespace image_transformation

namespace icache::detail {
void log_edit_list(const json::value& list) {
  TD_LOG(applog::INFO) << "apply_manipulations: " << json_text(list);
}
}  // namespace icache::detail

namespace {

// The steps of apply_manipulations.  The caller's pixels are copied only before a step writes
// into them (quarter turns and crops make new images of their own), so a 12-megapixel photo
// turned a quarter is not copied twice.
cv::Mat edited(const cv::Mat& given, const json::value& list) {
  cv::Mat work = given;
  const auto writable = [&]() -> cv::Mat& {
    // Equal data pointers mean that work still shares the caller's pixels. Once a step has copied
    // or replaced them, later steps write in place: a quarter turn followed by a mirror makes no
    // clone.
    if (work.data == given.data) work = clone_iplimage(given);
    return work;
  };
  // Taken before any step runs, since crop centres are mapped from this size. In a 16 × 12 photo
  // turned by 90, a later crop centre (3, 2) becomes (9, 3).
  const cv::Size unedited = work.size();
  icache::detail::log_edit_list(list);
  const json::array_type& steps = steps_of(list);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json::value& element = steps[i];
    const step_kind kind = kind_of(element);
    const json::value& v = step_value(element, kind);
    switch (kind) {
      case step_kind::rotate: {
        const int step = image_transformation::rotation_step(v);
        // Step 0 must not copy, or apply_manipulations_shared could not hand back the given
        // pixels.
        if (step == 180) writable();
        rotate_quarters(work, step);
        break;
      }
      case step_kind::rcrop: {
        const crop_step c = read_crop(v);
        if (!c.present) break;
        // Checked before the narrowing to int below: a width of 3000000000 would not fit.
        if (c.w <= 0 || c.h <= 0 || c.w > INT32_MAX || c.h > INT32_MAX)
          throw std::runtime_error(msg::kInvalidCropDimensions);
        // The centre is given on the unedited photo: carry it through the steps before.
        const cv::Point centre = icache::detail::map_point_through(
            {static_cast<int>(c.cx), static_cast<int>(c.cy)}, unedited, steps, i);
        work = apply_crop(work, centre, {static_cast<int>(c.w), static_cast<int>(c.h)}, c.angle);
        break;
      }
      case step_kind::mirror:
        if (v.as_bool()) cv::flip(writable(), work, 1);
        break;
      case step_kind::rgb_filter: {
        const json::value& m = v.is_object() ? v.member_or_null("m") : json::value::null_value();
        if (!m.is_array() || m.get_array().empty()) break;
        if (work.channels() == 3) {
          // writable() returns work itself, so destination and source are the same image,
          // whichever argument is evaluated first.
          image_transformation::apply_rgb_filter(m.get_array(), writable(), work);
        } else {
          cv::Mat colour = make_iplimage(3, work.cols, work.rows);
          image_transformation::apply_rgb_filter(m.get_array(), colour, work);
          work = colour;
        }
        break;
      }
      case step_kind::points:
        apply_points(v, writable());
        break;
      case step_kind::unknown:
        TD_LOG(applog::WARNING) << "unrecognized transformation: " << json_text(element);
        break;
    }
  }
  return work;
}

}  // namespace

void apply_manipulations(XMPImage& image, const json::value& list) {
  cv::Mat work = edited(image.image, list);
  // Even when no step changed a pixel the result is a copy of its own.
  if (work.data == image.image.data) work = clone_iplimage(work);
  image.image = work;
}

void apply_manipulations_shared(XMPImage& image, const json::value& list) {
  image.image = edited(image.image, list);
}
