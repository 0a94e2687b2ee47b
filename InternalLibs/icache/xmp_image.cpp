/*
 * Creates the parts of an XMPImage, a toolkit metadata object owned by a shared pointer and 8-bit
 * pixel matrices, and turns the toolkit's last error code into an exception.
 */
#include "icache/xmp_image.hpp"

#include "applog/assert.hpp"
#include "icache/xmp_error.hpp"

XMP_Error XMP_Error::last(const char* operation) {
  const int code = xmp_get_error();
  return XMP_Error(code,
                   std::string("XMP toolkit error ") + std::to_string(code) + " in " + operation);
}

namespace XMPMeta {
xmp_meta_ptr create() {
  XmpPtr raw = xmp_new_empty();
  if (raw == nullptr) throw XMP_Error::last("xmp_new_empty");
  // Should allocating the shared count fail, shared_ptr itself frees the object.
  return xmp_meta_ptr(raw, [](XmpPtr p) { xmp_free(p); });
}
}  // namespace XMPMeta

XMPImage::XMPImage(cv::Mat img) : meta(XMPMeta::create()), image(std::move(img)) {}

cv::Mat make_iplimage(int channels, int width, int height) {
  TD_ASSERT(channels >= 1 && channels <= 4);
  // OpenCV takes rows before columns, so height is passed first although width comes first here.
  return cv::Mat(height, width, CV_8UC(channels));
}

cv::Mat clone_iplimage(const cv::Mat& image) { return image.clone(); }
