// Benchmarks only: a photo-like JPEG (gradients, filled circles and grain, quality 90), made
// once at `path` and kept for later runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>

#include "icache/image.hpp"

namespace bench {

// The folder that keeps a bench's photos between runs: $`variable`, else `name` in the temporary
// folder; made when missing.
inline std::filesystem::path photo_folder(const char* variable, const char* name) {
  const char* chosen = std::getenv(variable);
  std::filesystem::path folder = chosen ? chosen : std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(folder);
  return folder;
}

inline std::string photo_like_jpeg(const std::string& path, int width, int height) {
  if (!std::filesystem::exists(path)) {
    cv::Mat img(height, width, CV_8UC3);
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x)
        img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / width, y * 255 / height, (x + y) % 256);
    for (int i = 0; i < 60; ++i)
      cv::circle(img, {(i * 977) % width, (i * 613) % height},
                 (40 + (i * 37) % 300) * width / 4000,
                 cv::Scalar((i * 50) % 256, (i * 90) % 256, (i * 20) % 256), cv::FILLED);
    cv::Mat grain(img.size(), CV_8UC3);
    cv::randu(grain, 0, 24);
    img += grain;
    Image::SaveJPEG(XMPImage(img), path, 90);
  }
  return path;
}

}  // namespace bench
