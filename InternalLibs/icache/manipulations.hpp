// The edit list of a photo and the other manipulations of decoded images.
//
// An edit list is a json::value array of steps, each an object whose kind is the first of
// the keys "rotate", "rcrop", "mirror", "rgbFilter", "points" it holds:
//   {"rotate": 90}                 turn clockwise by the value rounded to quarter turns
//   {"rcrop": [cx, cy, w, h, a]}   cut w × h centred on (cx, cy) of the unedited photo,
//                                  turned by a degrees (a optional, 0 by default)
//   {"mirror": true}               mirror left to right
//   {"rgbFilter": {"m": [20 numbers]}}  colour matrix (rows R, G, B of 5: R, G, B, 255, 1)
//   {"points": [[x, y, type], …]}  marks drawn into the image
// The photo file is never changed: derived images apply the list to the unedited image, and
// points travel between the unedited and the edited picture through the same list.
//
// Errors: std::runtime_error with the texts below, json::bad_get for values of the wrong
// kind, cvException for OpenCV failures.  Nothing here keeps state; any thread may call
// these functions on images it owns.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "icache/shrink_request.hpp"
#include "icache/xmp_image.hpp"
#include "json/value.hpp"

namespace icache::msg {
inline constexpr char kInvalidCropDimensions[] = "invalid crop dimensions";
inline constexpr char kIncorrectFilterSize[] = "incorrect filter size";
inline constexpr char kInvalidImageDepth[] = "invalid image depth";
inline constexpr char kImageProcessingFailed[] = "image processing failed";
}  // namespace icache::msg

// Applies the list to a deep copy of image.image and stores the result there; holders of
// the old image keep the old pixels, and on an exception the XMPImage is unchanged.  A null
// list counts as empty.
void apply_manipulations(XMPImage& image, const json::value& list);
// The same, except that when no step changes a pixel (an empty list, say) the result shares
// the pixels given instead of copying them: for callers that write into neither.
void apply_manipulations_shared(XMPImage& image, const json::value& list);

// Cuts a size.width × size.height region centred on `center`, turned clockwise by
// angle_degrees; parts outside the source come out white.
// Precondition: size.width > 0 and size.height > 0.
cv::Mat apply_crop(const cv::Mat& image, cv::Point center, cv::Size size, double angle_degrees);

// Draws the marks of a "points" value into the image (a non-array draws nothing).
void apply_points(const json::value& points, cv::Mat& image);

namespace image_transformation {

// The quarter-turn step of a "rotate" value: 0, 90, 180 or 270.
int rotation_step(const json::value& rotate);

// Sum of the quarter-turn steps and of the crop angles of the list, not reduced.
float total_rotation(const json::value& list);

// Size of the image after the list, from the unedited size.
cv::Size manipulated_size(cv::Size unedited, const json::value& list);

// Unedited → edited, integer points.
cv::Point map_point(cv::Point p, cv::Size unedited, const json::value& list);
// Edited → unedited: real points, and integer points rounded to the nearest.
cv::Point2f map_point_v(cv::Point2f p, cv::Size unedited, const json::value& list);
cv::Point map_point_f(cv::Point p, cv::Size unedited, const json::value& list);

// dst = m × src per pixel.  m holds at least 20 numbers ("incorrect filter size" otherwise);
// src has 1 or 3 channels ("invalid image depth" otherwise).
// Preconditions: dst is 8-bit, 3 channels, of src's size; src is 8-bit.  dst may be src.
void apply_rgb_filter(const json::array_type& m, cv::Mat& dst, const cv::Mat& src);

cv::Mat transpose_image(const cv::Mat& image);

// Scales to a size request, an object with optional integer members "Width",
// "Height", "MaxWidth", "MaxHeight" (null = absent): with Width and Height, scale to cover
// the box and crop the middle; with one of them, scale to it and keep within the other's
// maximum; else only shrink to the maxima.  Members must be positive.
void scale_to_fit(XMPImage& image, const json::value& request);
// The same, where `shrunk` is empty or image.image already resized by area to the size the
// request scales it to (Image::LoadShrinking): then that is taken instead of resizing again.
void scale_to_fit(XMPImage& image, const json::value& request, const cv::Mat& shrunk);
// The size scale_to_fit resizes a picture of `size` to, before any crop (its own size when it
// is not resized).
cv::Size fitted_size(const json::value& request, cv::Size size);

}  // namespace image_transformation

namespace Image {
// Resizes image.image to width × height with area interpolation (nothing when equal).
void scale_image(XMPImage& image, int width, int height);

// Load(path), then apply_manipulations(list), then image_transformation::scale_to_fit(spec):
// the same pixels, log lines and errors.  A JPEG that the list only turns and mirrors and the
// size request shrinks is shrunk while it is decoded, holding a band of rows instead of the
// whole decoded photo and its copies.
XMPImage LoadFitted(const std::string& path, const json::value& list, const json::value& spec);

// LoadFitted in two steps, for callers that check the file between decoding and editing:
// LoadFitting decodes (failing as Load fails), Finish edits and fits (failing as
// apply_manipulations and scale_to_fit fail), each with its own log lines.
struct FittingPhoto {
  XMPImage image;  // already edited and fitted when `shrunk`, else as Load gives it
  bool shrunk = false;
  json::value list, spec;
  cv::Size edited;
};
FittingPhoto LoadFitting(const std::string& path, const json::value& list, const json::value& spec);
XMPImage Finish(FittingPhoto photo);

// Load(path) (the same pixels, log lines and errors), with the requested pictures shrunk from
// each row while it is still in the cache, so that they cost no second read of the photo.
icache::shrunk_photo LoadShrinking(const std::string& path,
                                   const std::vector<icache::shrink_request>& requests);
}  // namespace Image
