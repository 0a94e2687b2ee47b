// What a photo's thumbnail is when the whole photo is decoded first and then shrunk, for the
// thumbnail black box to hold the engine's stored thumbnails against:
//
//   thumbnail_reference write baseline|progressive|gray|cmyk WIDTH HEIGHT PATH
//       writes a JPEG of busy detail of that kind (cjpeg makes no CMYK);
//   thumbnail_reference thumbnail PATH ROTATION
//       writes to standard output the JPEG bytes of the photo decoded whole, turned clockwise
//       by ROTATION degrees (0, 90, 180 or 270), resized by area to fit the thumbnail box and
//       encoded at the thumbnail quality.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>

#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/manipulations.hpp"
#include "json/value.hpp"

namespace {

// The engine's thumbnail box and quality: what the black box holds it to.
constexpr int thumbnail_side = 200;
constexpr int thumbnail_quality = 85;

int usage() {
  std::cerr << "usage: thumbnail_reference write baseline|progressive|gray|cmyk W H PATH\n"
               "       thumbnail_reference thumbnail PATH ROTATION\n";
  return 2;
}

int write(const std::string& kind_name, int width, int height, const std::string& path) {
  using icache::testing::jpeg_kind;
  static const std::map<std::string, jpeg_kind> kinds{{"baseline", jpeg_kind::baseline},
                                                      {"progressive", jpeg_kind::progressive},
                                                      {"gray", jpeg_kind::gray},
                                                      {"cmyk", jpeg_kind::cmyk}};
  const auto kind = kinds.find(kind_name);
  if (kind == kinds.end() || width <= 0 || height <= 0) return usage();
  icache::testing::write_jpeg(path, width, height, kind->second, icache::testing::noise_colour);
  return 0;
}

int thumbnail(const std::string& path, int rotation) {
  XMPImage photo = Image::Load(path);
  if (rotation != 0) {
    json::value turn = json::value::make_object();
    turn["rotate"] = json::value(rotation);
    json::array_type list;
    list.push_back(turn);
    apply_manipulations(photo, json::value(list));
  }
  json::value box = json::value::make_object();
  box["MaxWidth"] = json::value(thumbnail_side);
  box["MaxHeight"] = json::value(thumbnail_side);
  const cv::Size size = image_transformation::fitted_size(box, photo.image.size());
  if (size != photo.image.size()) {
    cv::Mat shrunk;
    cv::resize(photo.image, shrunk, size, 0, 0, cv::INTER_AREA);
    photo.image = shrunk;
  }
  const stdx::binary bytes = Image::SaveJPEGData(photo, thumbnail_quality);
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "write" && argc == 6)
      return write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (verb == "thumbnail" && argc == 4) return thumbnail(argv[2], std::atoi(argv[3]));
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "thumbnail_reference: " << e.what() << "\n";
    return 1;
  }
}
