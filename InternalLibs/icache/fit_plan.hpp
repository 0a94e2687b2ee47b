// The sizes scale_to_fit works out, apart from its pixel work, so that a decoder that shrinks
// while it decodes ends at the same size with the same log lines.
#pragma once

#include <opencv2/core.hpp>

#include "json/value.hpp"

namespace icache::detail {

struct fit_plan {
  cv::Size scaled;         // the size the picture is resized to (its own size: no resizing)
  int crop_w = 0, crop_h = 0;  // then cut from the middle of the scaled picture
  bool crops() const { return crop_w > 0 || crop_h > 0; }
};

// The plan for a picture of `size` (json::bad_get or "image processing failed" for a bad
// size request, as scale_to_fit raises them).
fit_plan plan_fit(const json::value& spec, cv::Size size);
// The DEBUG line of a resize by scale_to_fit.
void log_scaling(cv::Size from, cv::Size to);
// The middle cut of the plan, logged as scale_to_fit logs it.
cv::Mat cropped(const cv::Mat& scaled, const fit_plan& plan);

}  // namespace icache::detail
