// Pictures asked of a photo's decode besides the photo itself (Image::LoadShrinking).  Kept
// apart from the codec headers, whose `Image` namespace clashes with other image types.
#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "icache/xmp_image.hpp"
#include "json/value.hpp"

namespace icache {

// A picture cv::resize(edited, out, target(edited size), 0, 0, INTER_AREA) would make of the
// photo edited by `list`, a list of quarter turns and mirrors only.
struct shrink_request {
  json::value list;
  std::function<cv::Size(cv::Size edited)> target;
};

struct shrunk_photo {
  XMPImage image;  // what Image::Load gives
  // Per request: the picture, bit for bit, or empty when it was not made here (not a JPEG, a
  // list with other steps, a target that is no shrink, …): the caller then resizes.
  std::vector<cv::Mat> shrunk;
};

}  // namespace icache
