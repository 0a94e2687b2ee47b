// The cut of a face box out of a photo: the box itself, sampled along its own axes.
#pragma once

#include <opencv2/core.hpp>

namespace Data::Lib {

// A new image of round(size.width) x round(size.height) pixels holding the box of that size
// centred on `centre`, turned by `angle_degrees` about its centre (the box's axes are the
// photo's turned by -angle_degrees, y pointing down), cut by the face library layer
// (zvr::crop_raw_image: four samples a pixel); pixels outside the photo are 128.  A centre
// outside the photo is only logged at WARNING.  A 4-channel photo gives a 3-channel crop.
// Errors: std::invalid_argument "invalid dimensions" (a side below 1 after rounding), "invalid
// color space" (a photo that is not 8-bit with 1, 3 or 4 channels).
cv::Mat crop_face_box(const cv::Mat& photo, cv::Point2f centre, cv::Size2f size,
                      float angle_degrees);

}  // namespace Data::Lib
