// Fuzz target of the photo decoders: bytes saved as a file and loaded by Image::Load (JPEG, PNG
// or TIFF by their first bytes, else by the name), and the same bytes through LoadJPEGData and
// SizeJPEG.  A failure must be a cvException; nothing else may happen.
//
// Byte 0 chooses the file's extension; the rest is the file.  The decoders accept up to
// kMaxImagePixels (a few hundred MB of pixels); inputs that declare more than fuzz_pixels are
// only measured, so that one input does not take the fuzzer's time and memory.
#include <tiffio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "applog/ostream_sink.hpp"
#include "icache/image.hpp"
#include "icache/xmp.hpp"

namespace {

constexpr std::uint64_t fuzz_pixels = 1u << 22;

const std::string& file_stem() {
  static const std::string stem = [] {
    applog::remove_sink(applog::console_sink());  // refused files are expected by the thousand
    xmp_initialize();
    install_cv_error_redirect();
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("image_load_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / "photo").string();
  }();
  return stem;
}

std::uint32_t big_endian(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Width × height as the file declares it, 0 when no decoder would read a size.
std::uint64_t declared_pixels(const std::string& path, const std::uint8_t* data, std::size_t size) {
  if (size >= 24 && data[0] == 0x89 && data[1] == 'P' && data[12] == 'I' && data[13] == 'H')
    return std::uint64_t{big_endian(data + 16)} * big_endian(data + 20);
  if (size >= 4 && (data[0] == 'I' || data[0] == 'M') && data[1] == data[0]) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFClose(tif);
    return std::uint64_t{width} * height;
  }
  try {
    const cv::Size s = Image::SizeJPEG(path);
    return std::uint64_t(s.width) * std::uint64_t(s.height);
  } catch (const cvException&) {
    return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const extensions[] = {".jpg", ".png", ".tif", ".tiff", ".JPEG", ""};
  const std::string path = file_stem() + extensions[data[0] % std::size(extensions)];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  if (declared_pixels(path, data + 1, size - 1) <= fuzz_pixels) {
    try {
      const XMPImage image = Image::Load(path);
      if (!image.image.empty() && image.image.channels() != 3 && image.image.channels() != 1)
        __builtin_trap();
    } catch (const cvException&) {
    }
    try {
      (void)LoadJPEGData(data + 1, static_cast<std::uint32_t>(size - 1));
    } catch (const cvException&) {
    }
  }
  std::remove(path.c_str());
  return 0;
}
