// A JPEG file's rows handed out while they are decoded, for readers that never need the
// whole picture at once.
#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "icache/area_shrink.hpp"

namespace icache::detail {

// Chooses, once the decoder knows the picture's size and channel count, a consumer of its
// rows; null means "decode the whole picture".
using row_consumer_choice =
    std::function<std::unique_ptr<area_shrink>(cv::Size size, int channels)>;

// Chooses, for a picture that is decoded whole all the same, consumers that see each row while
// it is still in the cache, so that nothing reads the whole picture again; null entries take
// no rows.
using row_taps = std::vector<std::unique_ptr<area_shrink>>;
using row_taps_choice = std::function<row_taps(cv::Size size, int channels)>;

struct jpeg_rows {
  cv::Mat image;                // the whole picture, or the consumer's result
  bool consumed = false;        // whether a consumer took the rows
  std::vector<cv::Mat> tapped;  // per tap of a whole decode, its result (empty for a null one)
};

// Image::LoadJPEG (the same log lines, lock and errors, the same pixels in every row), with
// the rows going to the consumer `choose` picks, else into the whole picture and to the taps
// `taps` chooses.
jpeg_rows load_jpeg_rows(const std::string& path, const row_consumer_choice& choose,
                         const row_taps_choice& taps = {});

}  // namespace icache::detail
