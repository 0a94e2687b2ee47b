/*
 * Passes the setup and teardown of image support through to the image code.
 */
#include "TDEngine/services/image_toolkit.hpp"

#include "icache/codec_locks.hpp"
#include "icache/cv_exception.hpp"
#include "icache/xmp.hpp"

namespace Logic {

void EngineImageToolkit::initialize() {
  xmp_initialize();
  install_cv_error_redirect();
}

// A false flag leaves that codec's lock as it is; nothing here switches one off.
void EngineImageToolkit::set_codec_locking(bool jpeg, bool tiff, bool png) {
  if (jpeg) Image::enable_jpeg_locking();
  if (tiff) Image::enable_tiff_locking();
  if (png) Image::enable_png_locking();
}

void EngineImageToolkit::shutdown() { xmp_shutdown(); }

}  // namespace Logic
