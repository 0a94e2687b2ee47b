// Fuzz target of XMP reading: bytes saved as a photo file whose packet XMPImage::read_xmp reads,
// then writes into a small JPEG as a derived photo with embedded metadata does.  Failures must be
// cvException or XMP_Error; nothing else may happen.
//
// Byte 0 chooses the file's extension (the toolkit picks its file handler by it); the rest is
// the file.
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
#include "icache/xmp_error.hpp"

namespace {

struct fuzz_files {
  std::filesystem::path dir;
  stdx::binary derived;  // a small JPEG without metadata
};

const fuzz_files& files() {
  static const fuzz_files f = [] {
    applog::remove_sink(applog::console_sink());  // refused files are expected by the thousand
    xmp_initialize();
    install_cv_error_redirect();
    fuzz_files made;
    made.dir =
        std::filesystem::temp_directory_path() / ("xmp_read_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(made.dir);
    made.derived = Image::SaveJPEGData(XMPImage(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))), 80);
    return made;
  }();
  return f;
}

void save(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const extensions[] = {".jpg", ".png", ".tif", ".xmp", ".JPG"};
  const fuzz_files& f = files();
  const std::string original = (f.dir / "original").string() + extensions[data[0] % 5];
  const std::string derived = (f.dir / "derived.jpg").string();
  save(original, data + 1, size - 1);
  try {
    XMPImage photo{cv::Mat()};
    photo.read_xmp(original);
    save(derived, f.derived.data(), f.derived.size());
    photo.write_xmp(derived);
    XMPImage again{cv::Mat()};
    again.read_xmp(derived);
  } catch (const cvException&) {
  } catch (const XMP_Error&) {
  }
  std::remove(original.c_str());
  return 0;
}
