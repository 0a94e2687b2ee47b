#include "TDEngine/data/people/face_crop.hpp"

#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "zvr/images.hpp"

namespace Data::Lib {

cv::Mat crop_face_box(const cv::Mat& photo, cv::Point2f centre, cv::Size2f size,
                      float angle_degrees) {
  const int channels = photo.channels();
  if (photo.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4))
    throw std::invalid_argument("invalid color space");
  // The face library's raw images are gray or BGR; an alpha channel has no place in a face crop.
  cv::Mat opaque = photo;
  if (channels == 4) cv::cvtColor(photo, opaque, cv::COLOR_BGRA2BGR);
  const zvr::raw_image_ptr crop =
      zvr::crop_raw_image(size, zvr::raw_image_from_iplimage(opaque), centre, angle_degrees);
  // The view over the crop lives as long as the crop; the caller gets pixels of its own.
  return zvr::iplimage_from_raw_image(crop)->clone();
}

}  // namespace Data::Lib
