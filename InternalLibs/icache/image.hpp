// Decoding photos (JPEG, PNG, TIFF, and JPEG bytes in memory), measuring JPEG files and
// encoding JPEG into files or memory.
//
// Every failure is a cvException with a fixed message (see image_messages.hpp).  Decoders
// refuse images of more than kMaxImagePixels pixels before allocating.  Any thread may call
// any function; with a codec's locking switch on (codec_locks.hpp) its calls run one at a
// time.  Paths are UTF-8.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "icache/codec_locks.hpp"
#include "icache/cv_exception.hpp"
#include "icache/xmp_image.hpp"
#include "stdext/binary.hpp"

// Largest image (width × height) a decoder accepts: far above any camera's photo, far below
// what a forged header could make the decoder allocate.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

namespace Image {

// Chooses the decoder by the first four bytes (JPEG, TIFF in either byte order, PNG), else
// by the file name's extension, else JPEG.  The metadata of the result is empty.
XMPImage Load(const std::string& path);

XMPImage LoadJPEG(const std::string& path);
// Width and height from the JPEG header; no scanline is decoded.
cv::Size SizeJPEG(const std::string& path);
// 3 channels, B, G, R; palette, gray, 16-bit and alpha are reduced to that.
cv::Mat LoadPNG(const std::string& path);
// 3 channels, B, G, R, top row first.
cv::Mat LoadTIFF(const std::string& path);

// Encode image.image (8-bit, 1 or 3 channels) at the given quality (0 … 100, baseline).
// No metadata is written.
void SaveJPEG(const XMPImage& image, const std::string& path, int quality);
stdx::binary SaveJPEGData(const XMPImage& image, int quality);

}  // namespace Image

// Decodes JPEG bytes held in memory.  Data that ends early is read as if an end-of-image
// marker followed.  Precondition: data points at count readable bytes.
XMPImage LoadJPEGData(const void* data, std::uint32_t count);
