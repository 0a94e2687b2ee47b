// Face geometry between OpenCV's two-member values and JSON arrays of two numbers: eye
// positions, tag points and sizes, as they travel to peers, in mail meta data and to the UI.
//
// Readers take exactly [first, second]: another kind json::bad_get, another length
// std::invalid_argument ("cvSize must be array of size 2" ...), an integer outside 32 bits
// Boost's numeric overflow.  Points of floats read any number (a numeric string too) and are
// written as reals carrying the float's exact value, so a round trip gives the same floats.
// They live here, not in the json library, so that it stays free of OpenCV.
//
// Thread-safety: pure functions.
#pragma once

#include <opencv2/core/types.hpp>

#include "json/value.hpp"

namespace json {

cv::Size to_CvSize(const value& v);
cv::Point to_CvPoint(const value& v);
cv::Point2f to_CvPoint2D32f(const value& v);

// [x, y] as integers / as reals.
value from_cv(const cv::Point& p);
value from_cv(const cv::Point2f& p);

}  // namespace json
