// TIFF decoding over libtiff's RGBA interface, which handles every layout libtiff knows
// (strips, tiles, either byte order, palette, gray, 16-bit).

#include <tiffio.h>

#include <cstdarg>
#include <mutex>

#include "applog/logger.hpp"
#include "icache/image.hpp"
#include "icache/image_messages.hpp"

namespace {

using icache::detail::codec;
using icache::detail::codec_lock;
namespace msg = icache::msg;

// libtiff passes the module name first; only that is logged.
void tiff_warning_to_log(const char* module, const char*, va_list) {
  TD_LOG(applog::WARNING) << "TIFF: " << (module ? module : "");
}
void tiff_error_to_log(const char* module, const char*, va_list) {
  TD_LOG(applog::ERROR) << "TIFF: " << (module ? module : "");
}

// libtiff's handlers are global to the process, so one installation serves every later load.
std::once_flag g_tiff_handlers_installed;

struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
// Memory from _TIFFmalloc has to go back through _TIFFfree, not delete.
struct raster_freer {
  void operator()(std::uint32_t* p) const { _TIFFfree(p); }
};

}  // namespace

namespace Image {

cv::Mat LoadTIFF(const std::string& path) {
  TD_LOG(applog::DEBUG) << "Image::LoadTIFF: " << path;
  codec_lock lock(codec::tiff, "Image::LoadTIFF: lock aquired");
  // Done before TIFFOpen so that a failure to open is already reported through these handlers.
  std::call_once(g_tiff_handlers_installed, [] {
    TIFFSetErrorHandler(tiff_error_to_log);
    TIFFSetWarningHandler(tiff_warning_to_log);
  });

  std::unique_ptr<TIFF, tiff_closer> tif(TIFFOpen(path.c_str(), "r"));
  if (!tif) throw cvException(msg::kFailedToOpenFile);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  // The 64-bit product is checked before anything is allocated, and it bounds the raster size
  // computed below.
  if (std::uint64_t{width} * height > kMaxImagePixels) throw cvException(msg::kImageTooLarge);
  cv::Mat image = make_iplimage(3, static_cast<int>(width), static_cast<int>(height));

  // One 32-bit word per pixel: 1000x500 needs 2,000,000 bytes.
  const tmsize_t raster_bytes = static_cast<tmsize_t>(std::uint64_t{width} * height * 4);
  std::unique_ptr<std::uint32_t, raster_freer> raster(
      static_cast<std::uint32_t*>(_TIFFmalloc(raster_bytes)));
  if (!raster) throw cvException(msg::kTiffAllocFailed);
  // The final 0 tells libtiff not to stop at the first read error but to go on with the data it
  // can still get.
  if (!TIFFReadRGBAImage(tif.get(), width, height, raster.get(), 0))
    throw cvException(msg::kTiffRasterFailed);

  // The raster's first row is the bottom of the picture.
  for (std::uint32_t i = 0; i < height; ++i) {
    // Raster row 0 goes to image row height - 1; with three rows, 0, 1, 2 land in 2, 1, 0.
    const std::uint32_t* in = raster.get() + std::size_t{i} * width;
    unsigned char* out = image.ptr(static_cast<int>(height - 1 - i));
    for (std::uint32_t j = 0; j < width; ++j, out += 3) {
      // Stored as blue, green, red. The macros pick channels by shifting the word, so host byte
      // order does not matter; the alpha byte is ignored.
      out[0] = static_cast<unsigned char>(TIFFGetB(in[j]));
      out[1] = static_cast<unsigned char>(TIFFGetG(in[j]));
      out[2] = static_cast<unsigned char>(TIFFGetR(in[j]));
    }
  }
  // The raster and the file are released while the codec lock is still held. On a throw the same
  // order holds, since the lock was declared first.
  raster.reset();
  tif.reset();
  TD_LOG(applog::DEBUG) << "Image::LoadTIFF: done";
  return image;
}

}  // namespace Image
