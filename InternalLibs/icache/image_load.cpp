#include <algorithm>
#include <cctype>
#include <fstream>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/image.hpp"
#include "icache/image_messages.hpp"

namespace Image {
namespace {

enum class decoder { jpeg, png, tiff };

decoder by_extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "tif" || ext == "tiff") return decoder::tiff;
  if (ext == "png") return decoder::png;
  return decoder::jpeg;  // "jpg", "jpeg" and anything unknown
}

}  // namespace

XMPImage Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw cvException(icache::msg::kImageOpenFailed);
  unsigned char h[4];
  in.read(reinterpret_cast<char*>(h), 4);
  if (!in) throw cvException(icache::msg::kImageReadFailed);
  TD_ASSERT(in.gcount() == 4);
  TD_LOG(applog::DEBUG) << "Image::Load: header " << std::hex << unsigned{h[0]} << ' '
                        << unsigned{h[1]} << ' ' << unsigned{h[2]} << ' ' << unsigned{h[3]};

  // The content decides before the name: photos are often renamed.
  decoder d;
  if (h[0] == 0xFF && h[1] == 0xD8) {
    d = decoder::jpeg;
  } else if ((h[0] == 0x49 && h[1] == 0x49 && h[2] == 0x2A && h[3] == 0x00) ||
             (h[0] == 0x4D && h[1] == 0x4D && h[2] == 0x00 && h[3] == 0x2A)) {
    d = decoder::tiff;
  } else if (h[0] == 0x89 && h[1] == 0x50 && h[2] == 0x4E && h[3] == 0x47) {
    d = decoder::png;
  } else if (h[0] == 'B' && (h[1] == 'M' || h[1] == 'A')) {
    TD_LOG(applog::WARNING) << "Image::Load: BMP file detected";
    d = decoder::jpeg;
  } else {
    d = by_extension(path);
  }
  switch (d) {
    case decoder::tiff:
      return XMPImage(LoadTIFF(path));
    case decoder::png:
      return XMPImage(LoadPNG(path));
    case decoder::jpeg:
      break;
  }
  return LoadJPEG(path);
}

}  // namespace Image
