// The texts of the image codecs' errors and log lines, each written in one place only.
#pragma once

namespace icache::msg {

// Holds the message texts as inline constants, which every source that includes them can share
// without duplicate definitions. Image::Load throws the first two as cvException. The tests
// compare against literal copies of several texts, so rewording one here means changing it there
// too.
inline constexpr char kImageOpenFailed[] = "image open failed";
inline constexpr char kImageReadFailed[] = "image read failed";
inline constexpr char kFailedToOpenFile[] = "failed to open file";
inline constexpr char kJpegDecompressFailed[] = "jpeg decompress failed";
inline constexpr char kJpegCompressFailed[] = "jpeg compress failed";
inline constexpr char kSizeJpegFailed[] = "Image::SizeJPEG failed";
inline constexpr char kErrorReadingPng[] = "error reading png";
inline constexpr char kTiffAllocFailed[] = "failed to allocate image buffer";
inline constexpr char kTiffRasterFailed[] = "failed to access raster data";
inline constexpr char kInvalidChannels[] = "jpeg_save_image: invalid nChannels (must be 1 or 3)";
// Saving to a file and saving to memory report a wrong depth with different texts.
inline constexpr char kSaveJpegDepth[] = "Image::SaveJPEG: invalid image depth";
inline constexpr char kSaveJpegDataDepth[] = "cvSaveSharedJPEGImage: invalid image depth";
inline constexpr char kImageTooLarge[] = "image too large";

}  // namespace icache::msg
