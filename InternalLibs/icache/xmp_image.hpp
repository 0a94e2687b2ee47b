// XMPImage: a decoded photo together with its XMP metadata object.
//
// The image is a cv::Mat of 8 bits per channel with 1 or 3 channels (3 in B, G, R order).
// Copying an XMPImage shares both the pixels (cv::Mat's own count) and the metadata object
// (a shared pointer over the toolkit's object), so two copies must not be changed from two
// threads at once.  Destroying one releases the image first and then the metadata.
//
// Precondition for making one: the XMP toolkit has been initialised in this process
// (xmp_initialize, xmp.hpp).
#pragma once

#include <exempi/xmp.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <type_traits>

using xmp_meta_ptr = std::shared_ptr<std::remove_pointer_t<XmpPtr>>;

namespace XMPMeta {
// A new, empty metadata object of the toolkit; raises XMP_Error when the toolkit fails.
xmp_meta_ptr create();
}  // namespace XMPMeta

struct XMPImage {
  // Pairs a new, empty metadata object with `image`.
  explicit XMPImage(cv::Mat image);

  // Replaces meta's properties by the file's XMP; leaves them as they are when the file
  // holds none.  Raises cvException "open failed" when the file cannot be opened with a
  // smart handler of the XMP toolkit.
  void read_xmp(const std::string& path);

  // Writes meta as the file's XMP packet; the pixels are not touched.  The file is rewritten
  // through a temporary file and a rename, so a failure never leaves a damaged original.
  // Raises cvException "open failed" or "Unable to put meta data", and XMP_Error for other
  // toolkit failures.
  void write_xmp(const std::string& path) const;

  xmp_meta_ptr meta;  // declared first so that it is released last
  cv::Mat image;
};

// An 8-bit image of 1 to 4 channels; pixels are not initialised.
cv::Mat make_iplimage(int channels, int width, int height);
// A deep copy that shares nothing with `image`.
cv::Mat clone_iplimage(const cv::Mat& image);
