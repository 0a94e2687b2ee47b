/*
 * Picks a photo's decoder from its first four bytes, or from the extension when those say nothing,
 * and decodes in one of three ways. A plain load returns the whole image. The other two let a JPEG
 * be shrunk row by row while it is decoded, for one edit list and size or for several requests at
 * once. PNG and TIFF are decoded whole in each case. Whatever the row shrink declines is left to
 * the later whole-photo steps, with a flag or an empty result to say so.
 */
#include <algorithm>
#include <cctype>
#include <fstream>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/edit_list.hpp"
#include "icache/fit_plan.hpp"
#include "icache/image.hpp"
#include "icache/image_messages.hpp"
#include "icache/jpeg_rows.hpp"
#include "icache/manipulations.hpp"

namespace Image {
namespace {

enum class decoder { jpeg, png, tiff };

// The comparison is on the lower-cased text after the last dot, so "scan.old.TIF" gives "tif". A
// path without a dot gives an empty extension and so the JPEG decoder.
decoder by_extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "tif" || ext == "tiff") return decoder::tiff;
  if (ext == "png") return decoder::png;
  return decoder::jpeg;  // "jpg", "jpeg" and anything unknown
}

// Reads the header and picks the decoder, with the header's log line.
decoder by_header(const std::string& path, std::ifstream& in) {
  in.open(path, std::ios::binary);
  if (!in.good()) throw cvException(icache::msg::kImageOpenFailed);
  unsigned char h[4];
  in.read(reinterpret_cast<char*>(h), 4);
  // A file shorter than four bytes fails here, before its extension is looked at.
  if (!in) throw cvException(icache::msg::kImageReadFailed);
  TD_ASSERT(in.gcount() == 4);
  TD_LOG(applog::DEBUG) << "Image::Load: header " << std::hex << unsigned{h[0]} << ' '
                        << unsigned{h[1]} << ' ' << unsigned{h[2]} << ' ' << unsigned{h[3]};

  // The content decides before the name: photos are often renamed.
  if (h[0] == 0xFF && h[1] == 0xD8) return decoder::jpeg;
  // The two TIFF byte orders: "II" with 42 stored low byte first, "MM" with 42 stored high byte
  // first.
  if ((h[0] == 0x49 && h[1] == 0x49 && h[2] == 0x2A && h[3] == 0x00) ||
      (h[0] == 0x4D && h[1] == 0x4D && h[2] == 0x00 && h[3] == 0x2A))
    return decoder::tiff;
  if (h[0] == 0x89 && h[1] == 0x50 && h[2] == 0x4E && h[3] == 0x47) return decoder::png;
  if (h[0] == 'B' && (h[1] == 'M' || h[1] == 'A')) {
    TD_LOG(applog::WARNING) << "Image::Load: BMP file detected";
    return decoder::jpeg;
  }
  return by_extension(path);
}

XMPImage load_with(decoder d, const std::string& path) {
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

}  // namespace

// The header stream stays open until the loader returns.
XMPImage Load(const std::string& path) {
  std::ifstream header;
  return load_with(by_header(path, header), path);
}

FittingPhoto LoadFitting(const std::string& path, const json::value& list,
                         const json::value& spec) {
  using namespace icache::detail;
  // The shrunk flag starts false, so a PNG or TIFF returned early goes through the whole-photo
  // steps in Finish.
  FittingPhoto photo{XMPImage(cv::Mat()), false, list, spec, {}};
  std::ifstream header;
  const decoder d = by_header(path, header);
  if (d != decoder::jpeg) {
    photo.image = load_with(d, path);
    return photo;
  }
  // Filled in by the lambda while the rows are loaded. The edited size must outlive that call,
  // because Finish plans the crop from it.
  cv::Size edited;
  cv::Size target;
  // Anything the list or the size request would raise is left to the whole-photo steps,
  // which raise it where they always did.
  const row_consumer_choice shrink = [&](cv::Size size,
                                         int channels) -> std::unique_ptr<area_shrink> {
    try {
      const std::optional<placement> p = placement_of(list, size);
      if (!p) return nullptr;
      // The fit is planned on the size after the edits: a 4000 × 3000 photo turned on its side is
      // planned as 3000 × 4000.
      edited = p->transposed() ? cv::Size(size.height, size.width) : size;
      target = plan_fit(spec, edited).scaled;
      if (target == edited) return nullptr;
      return area_shrink::make(size, channels, *p, target);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  jpeg_rows rows = load_jpeg_rows(path, shrink);
  photo.image = XMPImage(rows.image);
  photo.shrunk = rows.consumed;
  photo.edited = edited;
  return photo;
}

// Without the row shrink the edits must run before the scaling, since the fit applies to the
// edited photo. With it, both are already in the pixels, so they are only logged and at most a
// crop is left.
XMPImage Finish(FittingPhoto photo) {
  using namespace icache::detail;
  if (!photo.shrunk) {
    apply_manipulations(photo.image, photo.list);
    image_transformation::scale_to_fit(photo.image, photo.spec);
    return photo.image;
  }
  log_edit_list(photo.list);
  const fit_plan plan = plan_fit(photo.spec, photo.edited);
  log_scaling(photo.edited, plan.scaled);
  if (plan.crops()) photo.image.image = cropped(photo.image.image, plan);
  return photo.image;
}

icache::shrunk_photo LoadShrinking(const std::string& path,
                                   const std::vector<icache::shrink_request>& requests) {
  using namespace icache::detail;
  // Starts with one empty Mat per request, so a PNG or TIFF still returns a slot for each.
  icache::shrunk_photo photo{XMPImage(cv::Mat()), std::vector<cv::Mat>(requests.size())};
  std::ifstream header;
  const decoder d = by_header(path, header);
  if (d != decoder::jpeg) {
    photo.image = load_with(d, path);
    return photo;
  }
  // A request the shrink cannot serve is left to the caller's resize, which raises whatever
  // it raises where it always did.
  const row_taps_choice taps = [&](cv::Size size, int channels) {
    row_taps chosen;
    for (const icache::shrink_request& r : requests) {
      // Stays null when there is no placement, nothing to scale or an exception, and is pushed all
      // the same: position i in the taps must belong to request i.
      std::unique_ptr<area_shrink> shrink;
      try {
        if (const std::optional<placement> p = placement_of(r.list, size)) {
          const cv::Size edited = p->transposed() ? cv::Size(size.height, size.width) : size;
          const cv::Size target = r.target(edited);
          if (target != edited) shrink = area_shrink::make(size, channels, *p, target);
        }
      } catch (const std::exception&) {
      }
      chosen.push_back(std::move(shrink));
    }
    return chosen;
  };
  jpeg_rows rows = load_jpeg_rows(path, {}, taps);
  photo.image = XMPImage(rows.image);
  // With no tapped images the empty Mats from above stay, and callers can still index by request.
  if (!rows.tapped.empty()) photo.shrunk = std::move(rows.tapped);
  return photo;
}

XMPImage LoadFitted(const std::string& path, const json::value& list, const json::value& spec) {
  return Finish(LoadFitting(path, list, spec));
}

}  // namespace Image
