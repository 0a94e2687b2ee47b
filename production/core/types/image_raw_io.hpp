// Exchange of images with raw image records (raw_image/raw_image.hpp).
//
// Import keeps gray pictures gray and turns every colour layout (RGB, BGR, ARGB, YUV) into a YUV
// image of three byte planes, with the raw-image library's formulas; planes made by import have
// the window 0..width-1, 0..height-1. Export follows the image's native colour space: gray or
// YUV raw records with unpadded rows; RGB images are not exported. Stateless: any thread.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/types/image.hpp"
#include "raw_image/raw_image.hpp"

namespace image_raw_io {

// A new image from the record; the caller keeps the raw pixels (only read). Raises
// ERR_UNIMPLEMENTED for a colour space other than 0..4 and ERR_IO_ERROR for a record that does
// not describe readable pixels (null data, negative sizes, rows shorter than width pixels).
boost::shared_ptr<Image> read_from_raw_image(zvr_raw_image_type raw_image);

// A new raw record (buffer of the raw-image library; release with zvr_raw_image_free).
// Raises ERR_UNIMPLEMENTED for an RGB-native image, ERR_IO_ERROR when the buffer cannot be made.
zvr_raw_image_type write_to_raw_image(boost::shared_ptr<Image> image);

// The two halves of export: the byte gray (YUV) planes into a new gray (YUV) record.
zvr_raw_image_type to_gray(const boost::shared_ptr<Image>& image);
zvr_raw_image_type to_yuv(const boost::shared_ptr<Image>& image);

// The YUV half of import: Y, U, V are bytes 0, 1, 2 of each pixel (the record's color_space is
// not looked at).
boost::shared_ptr<Image> yuv_image_from_raw_image(zvr_raw_image_type raw_image);

}  // namespace image_raw_io
