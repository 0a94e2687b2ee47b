// PNG decoding over libpng.  libpng's fatal errors jump back to the setjmp point of the
// running step (c_guard.hpp); the read structures are destroyed and the exception raised
// in C++ frames afterwards.

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/c_guard.hpp"
#include "icache/image.hpp"
#include "icache/image_messages.hpp"

namespace {

using icache::detail::codec;
using icache::detail::codec_lock;
using icache::detail::file_ptr;
using icache::detail::run_guarded;
namespace msg = icache::msg;

void log_png_warning(const char* text) noexcept {
  TD_LOG(applog::WARNING) << "PNG warning: " << text;
}
void log_png_error(const char* text) noexcept { TD_LOG(applog::ERROR) << "PNG error: " << text; }

extern "C" void png_warning_to_log(png_structp, png_const_charp message) {
  log_png_warning(message);
}
// libpng does not allow its error callback to return, so the jump must come last. The text is
// logged first because the exception raised afterwards carries only a fixed message.
extern "C" void png_error_jump(png_structp png, png_const_charp message) {
  log_png_error(message);
  png_longjmp(png, 1);
}

// Releases libpng's structures on every way out of the block, including a throw between the two
// creation calls, when info is still null and is passed on as no info at all.
struct png_reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~png_reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

namespace Image {

cv::Mat LoadPNG(const std::string& path) {
  TD_LOG(applog::DEBUG) << "Image::LoadPNG: " << path;
  codec_lock lock(codec::png, "Image::LoadPNG: lock aquired");
  file_ptr file(std::fopen(path.c_str(), "rbe"));  // "e": close-on-exec
  if (!file) throw cvException(msg::kFailedToOpenFile);

  cv::Mat image;
  {
    // Declared after the file, so it is destroyed first, while the FILE that libpng was given is
    // still open.
    png_reader reader;
    reader.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_warning_to_log);
    if (reader.png == nullptr) throw cvException(msg::kErrorReadingPng);
    reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) throw cvException(msg::kErrorReadingPng);
    const png_structp png = reader.png;
    const png_infop info = reader.info;
    std::FILE* fp = file.get();
    png_uint_32 width = 0, height = 0;
    std::size_t row_bytes = 0;

    // The step captures only raw pointers and references, since a jump out of it runs no
    // destructors. Width and height go by reference to be still there for the later steps.
    if (!run_guarded(png_jmpbuf(png), [=, &width, &height] {
          png_init_io(png, fp);
          png_read_info(png, info);
          width = png_get_image_width(png, info);
          height = png_get_image_height(png, info);
        }))
      throw cvException(msg::kErrorReadingPng);
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass. The test precedes
    // the allocation and the casts to int.
    if (std::uint64_t{width} * height > kMaxImagePixels) throw cvException(msg::kImageTooLarge);

    // The transformations must all be requested before png_read_update_info, which works out the
    // row layout they lead to; only then does png_get_rowbytes give the converted size. Alpha is
    // dropped, not blended.
    if (!run_guarded(png_jmpbuf(png), [=, &row_bytes] {
          png_set_expand(png);  // palette to RGB, gray under 8 bits to 8, tRNS to alpha
          png_set_gray_to_rgb(png);
          png_set_strip_16(png);
          png_set_strip_alpha(png);
          png_set_bgr(png);
          png_set_interlace_handling(png);
          png_read_update_info(png, info);
          row_bytes = png_get_rowbytes(png, info);
        }))
      throw cvException(msg::kErrorReadingPng);
    // Three bytes per pixel, so a width of 100 gives 300. libpng writes rows of this length
    // straight into the three-channel image.
    TD_ASSERT(row_bytes == std::size_t{width} * 3);

    image = make_iplimage(3, static_cast<int>(width), static_cast<int>(height));
    std::vector<png_bytep> rows(height);
    for (png_uint_32 i = 0; i < height; ++i) rows[i] = image.ptr(static_cast<int>(i));
    png_bytepp row_table = rows.data();
    if (!run_guarded(png_jmpbuf(png), [=] {
          png_read_image(png, row_table);
          // Reads on to the end of the file's chunks, so a fatal error after the pixels fails the
          // load too.
          png_read_end(png, nullptr);
        }))
      throw cvException(msg::kErrorReadingPng);
  }
  TD_LOG(applog::DEBUG) << "Image::LoadPNG: done";
  return image;
}

}  // namespace Image
