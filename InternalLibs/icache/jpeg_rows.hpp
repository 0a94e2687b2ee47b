// A JPEG file's rows handed out while they are decoded, for readers that never need the
// whole picture at once.
#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "icache/area_shrink.hpp"

namespace icache::detail {

// Chooses, once the decoder knows the picture's size and channel count, a consumer of its
// rows; null means "decode the whole picture".
using row_consumer_choice =
    std::function<std::unique_ptr<area_shrink>(cv::Size size, int channels)>;

struct jpeg_rows {
  cv::Mat image;         // the whole picture, or the consumer's result
  bool consumed = false;  // whether a consumer took the rows
};

// Image::LoadJPEG (the same log lines, lock and errors, the same pixels in every row), with
// the rows going to the consumer `choose` picks.
jpeg_rows load_jpeg_rows(const std::string& path, const row_consumer_choice& choose);

}  // namespace icache::detail
