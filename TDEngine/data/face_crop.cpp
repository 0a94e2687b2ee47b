/*
 * Cuts a rotated box out of an 8-bit photo with 1, 3 or 4 channels by a single affine warp, so
 * rotation and cropping share one interpolation. Parts of the box beyond the photo come out
 * mid-grey.
 */
#include "TDEngine/data/face_crop.hpp"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "applog/logger.hpp"

namespace Data::Lib {

cv::Mat crop_face_box(const cv::Mat& photo, cv::Point2f centre, cv::Size2f size,
                      float angle_degrees) {
  const auto width = static_cast<int>(std::lround(size.width));
  const auto height = static_cast<int>(std::lround(size.height));
  // Tested after rounding: a width of 0.4 becomes 0 and is refused.
  if (!(width >= 1 && height >= 1)) throw std::invalid_argument("invalid dimensions");
  const int channels = photo.channels();
  if (photo.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4))
    throw std::invalid_argument("invalid color space");
  if (!(centre.x >= 0 && centre.y >= 0 && centre.x < photo.cols && centre.y < photo.rows))
    TD_LOG(applog::WARNING) << "bounding box center outside image (" << centre.x << "," << centre.y
                            << ")";

  // Crop pixel d maps to the photo point centre + R(-a) (d - size / 2).
  const double a = angle_degrees * 0.017453292519943295;
  const double c = std::cos(a);
  const double s = std::sin(a);
  const double hw = width / 2.0;
  const double hh = height / 2.0;
  // A 4 x 2 box at 90 degrees around (10, 10) takes crop pixel (0, 0) from photo point (9, 12),
  // and crop point (2, 1) lands on the centre.
  const cv::Matx23d to_photo(c, s, centre.x - c * hw - s * hh,  //
                             -s, c, centre.y + s * hw - c * hh);
  cv::Mat out;
  // The matrix already leads from crop to photo; without WARP_INVERSE_MAP OpenCV would invert it
  // first.
  cv::warpAffine(photo, out, to_photo, cv::Size(width, height),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar::all(128));
  return out;
}

}  // namespace Data::Lib
