// JPEG decoding and encoding over libjpeg.
//
// libjpeg reports fatal errors through error_exit, which here jumps back to a setjmp point
// (c_guard.hpp).  The decompressor and compressor are destroyed by guards that live in
// frames the jump never crosses, and exceptions are raised only after that.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "applog/logger.hpp"
#include "icache/c_guard.hpp"
#include "icache/image.hpp"
#include "icache/image_messages.hpp"
#include "icache/jpeg_rows.hpp"

namespace icache::detail {
namespace {

using icache::detail::codec;
using icache::detail::codec_lock;
using icache::detail::file_ptr;
using icache::detail::run_guarded;

// libjpeg's standard error manager followed by the jump point of the running operation.
struct jpeg_error_jump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void log_libjpeg_message(const char* text) noexcept {
  TD_LOG(applog::WARNING) << "libjpeg: " << text;
}

// libjpeg's messages go to the log instead of standard error.
extern "C" void output_message_to_log(j_common_ptr cinfo) {
  char buffer[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, buffer);
  log_libjpeg_message(buffer);
}

extern "C" void error_exit_jump(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<jpeg_error_jump*>(cinfo->err)->jump, 1);
}

jpeg_error_mgr* init_error_jump(jpeg_error_jump& err) {
  jpeg_error_mgr* mgr = jpeg_std_error(&err.mgr);
  mgr->error_exit = error_exit_jump;
  mgr->output_message = output_message_to_log;
  return mgr;
}

struct decompress_destroyer {
  jpeg_decompress_struct* cinfo;
  ~decompress_destroyer() { jpeg_destroy_decompress(cinfo); }
};
struct compress_destroyer {
  jpeg_compress_struct* cinfo;
  ~compress_destroyer() { jpeg_destroy_compress(cinfo); }
};

// ---- In-memory source: the caller's bytes, then end-of-image markers for ever.

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

extern "C" void memory_noop(j_decompress_ptr) {}
extern "C" boolean memory_fill(j_decompress_ptr cinfo) {
  cinfo->src->next_input_byte = kEndOfImage;
  cinfo->src->bytes_in_buffer = 2;
  return TRUE;
}
extern "C" void memory_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(count), src->bytes_in_buffer);
  src->next_input_byte += n;
  src->bytes_in_buffer -= n;
}

void jpeg_memory_src(j_decompress_ptr cinfo, const void* data, std::uint32_t count) {
  if (cinfo->src == nullptr) {
    cinfo->src = static_cast<jpeg_source_mgr*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
  }
  jpeg_source_mgr* src = cinfo->src;
  src->init_source = memory_noop;
  src->fill_input_buffer = memory_fill;
  src->skip_input_data = memory_skip;
  src->resync_to_restart = jpeg_resync_to_restart;
  src->term_source = memory_noop;
  src->next_input_byte = static_cast<const JOCTET*>(data);
  src->bytes_in_buffer = count;
}

// ---- In-memory destination: a byte string grown in 4096-byte steps.

constexpr std::size_t kDestChunk = 4096;
using byte_string = std::basic_string<unsigned char>;

struct jpeg_string_dest {
  jpeg_destination_mgr pub;
  byte_string* target;
  JOCTET* buffer;
};

bool append_bytes(byte_string* target, const JOCTET* bytes, std::size_t n) noexcept {
  try {
    target->append(bytes, n);
    return true;
  } catch (const std::exception&) {
    return false;  // reported to libjpeg as out of memory by the caller
  }
}

extern "C" void string_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<jpeg_string_dest*>(cinfo->dest);
  dest->buffer = static_cast<JOCTET*>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kDestChunk));
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kDestChunk;
}
extern "C" boolean string_empty(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<jpeg_string_dest*>(cinfo->dest);
  if (!append_bytes(dest->target, dest->buffer, kDestChunk)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kDestChunk;
  return TRUE;
}
extern "C" void string_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<jpeg_string_dest*>(cinfo->dest);
  if (!append_bytes(dest->target, dest->buffer, kDestChunk - dest->pub.free_in_buffer))
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

void jpeg_string_dest_set(j_compress_ptr cinfo, byte_string* target) {
  if (cinfo->dest == nullptr) {
    cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_string_dest)));
  }
  auto* dest = reinterpret_cast<jpeg_string_dest*>(cinfo->dest);
  dest->pub.init_destination = string_init;
  dest->pub.empty_output_buffer = string_empty;
  dest->pub.term_destination = string_term;
  dest->target = target;
  dest->buffer = nullptr;
}

// ---- Decoding.

enum class row_kind { direct, cmyk, reversed };

// Adobe's CMYK JPEGs store inverted inks (255 = no ink), so with c, m, y, k as stored,
// R = c·k/255 and so on.  YCCK is turned into the same CMYK by libjpeg.
void convert_row(row_kind kind, const JSAMPLE* in, unsigned char* out, JDIMENSION width,
                 int components, int channels) {
  if (kind == row_kind::cmyk) {
    for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
      const unsigned k = in[3];
      out[0] = static_cast<unsigned char>((in[2] * k + 127) / 255);
      out[1] = static_cast<unsigned char>((in[1] * k + 127) / 255);
      out[2] = static_cast<unsigned char>((in[0] * k + 127) / 255);
    }
    return;
  }
  for (JDIMENSION x = 0; x < width; ++x, in += components, out += channels)
    for (int i = 0; i < channels; ++i) out[channels - 1 - i] = in[i];
}

// Rows handed to a consumer are decoded a few at a time into a small band.  libjpeg-turbo's
// colour converters write rows that start on a 32-byte boundary with non-temporal stores,
// which send the band out of the cache just before it is read: rows start 16 bytes past one.
constexpr int kBandRows = 16;

struct decode_band {
  std::vector<JSAMPLE> storage;
  JSAMPROW rows[kBandRows];
  std::vector<JSAMPLE> converted;  // one row for the consumer when the rows need converting

  decode_band(std::size_t row_bytes, std::size_t converted_bytes) {
    const std::size_t stride = (row_bytes + 31) / 32 * 32;
    storage.resize(stride * kBandRows + 64);
    auto* base = reinterpret_cast<JSAMPLE*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + 31) / 32 * 32 + 16);
    for (int i = 0; i < kBandRows; ++i) rows[i] = base + stride * i;
    converted.resize(converted_bytes);
  }
};

// Decodes the image of a decompressor whose source is set, and destroys the decompressor.
// The rows go to the consumer `choose` picks, else into one whole image and to the taps
// `choose_taps` picks.  Returns nothing when libjpeg reported a fatal error.
std::optional<jpeg_rows> jpeg_load_image(jpeg_decompress_struct& cinfo, jpeg_error_jump& err,
                                         const row_consumer_choice& choose,
                                         const row_taps_choice& choose_taps) {
  decompress_destroyer destroy{&cinfo};
  jpeg_decompress_struct* c = &cinfo;
  if (!run_guarded(err.jump, [c] { jpeg_read_header(c, TRUE); })) return std::nullopt;

  if (std::uint64_t{c->image_width} * c->image_height > kMaxImagePixels)
    throw cvException(msg::kImageTooLarge);
  const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
  if (c->num_components == 3 &&
      (c->jpeg_color_space == JCS_YCbCr || c->jpeg_color_space == JCS_RGB))
    c->out_color_space = JCS_EXT_BGR;  // libjpeg writes B, G, R straight into our rows
  else if (cmyk)
    c->out_color_space = JCS_CMYK;
  if (!run_guarded(err.jump, [c] { jpeg_start_decompress(c); })) return std::nullopt;

  const int components = c->output_components;
  int channels = components;
  if (components == 2) {
    channels = 1;
    TD_LOG(applog::WARNING) << "limiting components from " << components << " to " << channels;
  } else if (components > 3) {
    channels = 3;
    if (!cmyk)
      TD_LOG(applog::WARNING) << "limiting components from " << components << " to " << channels;
  }
  const row_kind kind = (c->out_color_space == JCS_EXT_BGR || components == 1)
                            ? row_kind::direct
                            : (cmyk && components == 4 ? row_kind::cmyk : row_kind::reversed);
  const int width = static_cast<int>(c->output_width), height = static_cast<int>(c->output_height);
  jpeg_rows result;
  const std::unique_ptr<area_shrink> consumer =
      choose ? choose(cv::Size(width, height), channels) : nullptr;
  bool ok;
  if (consumer) {
    decode_band band(std::size_t{c->output_width} * components,
                     kind == row_kind::direct ? 0 : std::size_t{c->output_width} * channels);
    decode_band* b = &band;
    area_shrink* to = consumer.get();
    ok = run_guarded(err.jump, [=] {
      while (c->output_scanline < c->output_height) {
        const JDIMENSION got = jpeg_read_scanlines(c, b->rows, kBandRows);
        if (got == 0) break;
        for (JDIMENSION i = 0; i < got; ++i) {
          if (kind == row_kind::direct) {
            to->add_row(b->rows[i]);
          } else {
            convert_row(kind, b->rows[i], b->converted.data(), c->output_width, components,
                        channels);
            to->add_row(b->converted.data());
          }
        }
      }
      jpeg_finish_decompress(c);
    });
    if (ok) {
      result.image = consumer->result();
      result.consumed = true;
    }
  } else {
    cv::Mat image = make_iplimage(channels, width, height);
    row_taps taps = choose_taps ? choose_taps(cv::Size(width, height), channels) : row_taps();
    std::vector<area_shrink*> fed;
    for (const std::unique_ptr<area_shrink>& t : taps)
      if (t) fed.push_back(t.get());
    std::vector<JSAMPLE> row(kind == row_kind::direct ? 0
                                                      : std::size_t{c->output_width} * components);
    unsigned char* const base = image.data;
    const std::size_t step = image.step;
    JSAMPLE* const row_buffer = row.data();
    area_shrink* const* const tap = fed.data();
    const std::size_t tap_count = fed.size();
    ok = run_guarded(err.jump, [=] {
      // Rows straight into the picture, several per call: libjpeg's per-call work is then
      // paid once per band instead of once per row.
      JSAMPROW rows[kBandRows];
      while (c->output_scanline < c->output_height) {
        const JDIMENSION first = c->output_scanline;
        JDIMENSION got;
        if (kind == row_kind::direct) {
          const JDIMENSION want = std::min<JDIMENSION>(kBandRows, c->output_height - first);
          for (JDIMENSION i = 0; i < want; ++i) rows[i] = base + step * (first + i);
          got = jpeg_read_scanlines(c, rows, want);
        } else {
          JSAMPROW target = row_buffer;
          got = jpeg_read_scanlines(c, &target, 1);
          if (got == 1)
            convert_row(kind, row_buffer, base + step * first, c->output_width, components,
                        channels);
        }
        if (got == 0) break;
        for (std::size_t t = 0; t < tap_count; ++t)
          for (JDIMENSION i = 0; i < got; ++i) tap[t]->add_row(base + step * (first + i));
      }
      jpeg_finish_decompress(c);
    });
    result.image = image;
    if (ok)
      for (const std::unique_ptr<area_shrink>& t : taps)
        result.tapped.push_back(t ? t->result() : cv::Mat());
  }
  if (!ok) return std::nullopt;
  TD_LOG(applog::DEBUG) << "jpeg_load_image: done";
  return result;
}

// Creates a decompressor, lets `set_source` give it its input and decodes.  Returns nothing
// when libjpeg reported a fatal error.  `set_source` runs under the jump point, so it must be
// a lambda capturing only pointers and plain values.
template <class SetSource>
std::optional<jpeg_rows> decode_jpeg(SetSource set_source, const row_consumer_choice& choose = {},
                                     const row_taps_choice& taps = {}) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_error_jump err;
  cinfo.err = init_error_jump(err);
  jpeg_decompress_struct* c = &cinfo;
  if (!run_guarded(err.jump, [c, set_source] {
        jpeg_create_decompress(c);
        set_source(c);
      })) {
    jpeg_destroy_decompress(c);
    return std::nullopt;
  }
  return jpeg_load_image(cinfo, err, choose, taps);
}

// ---- Encoding.

// Encodes into a compressor whose destination is set.  Returns false when libjpeg reported
// a fatal error.  Precondition: 8-bit image of 1 or 3 channels.
bool jpeg_save_image(const cv::Mat& image, jpeg_compress_struct& cinfo, jpeg_error_jump& err,
                     int quality) {
  jpeg_compress_struct* c = &cinfo;
  const unsigned char* const base = image.data;
  const std::size_t step = image.step;
  const int width = image.cols, height = image.rows, channels = image.channels();
  return run_guarded(err.jump, [=] {
    c->image_width = static_cast<JDIMENSION>(width);
    c->image_height = static_cast<JDIMENSION>(height);
    c->input_components = channels;
    c->in_color_space = channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    jpeg_start_compress(c, TRUE);
    while (c->next_scanline < c->image_height) {
      // libjpeg only reads the rows it is given.
      JSAMPROW row = const_cast<unsigned char*>(base + step * c->next_scanline);
      jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
  });
}

void check_channels(const cv::Mat& image) {
  if (image.channels() != 1 && image.channels() != 3) throw cvException(msg::kInvalidChannels);
}

}  // namespace

jpeg_rows load_jpeg_rows(const std::string& path, const row_consumer_choice& choose,
                         const row_taps_choice& taps) {
  TD_LOG(applog::DEBUG) << "Image::LoadJPEG: " << path;
  codec_lock lock(codec::jpeg, "Image::LoadJPEG: lock aquired");
  // "e": close-on-exec, so that no program the engine starts holds the file.
  file_ptr file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw cvException(msg::kFailedToOpenFile);
  TD_LOG(applog::DEBUG) << "Image::LoadJPEG: open";

  std::FILE* fp = file.get();
  std::optional<jpeg_rows> image =
      decode_jpeg([fp](j_decompress_ptr c) { jpeg_stdio_src(c, fp); }, choose, taps);
  if (!image) {
    TD_LOG(applog::WARNING) << "Image::LoadJPEG: exception";
    throw cvException(msg::kJpegDecompressFailed);
  }
  file.reset();
  return std::move(*image);
}

}  // namespace icache::detail

namespace Image {

using namespace icache::detail;
namespace msg = icache::msg;

XMPImage LoadJPEG(const std::string& path) {
  return XMPImage(load_jpeg_rows(path, {}).image);
}

cv::Size SizeJPEG(const std::string& path) {
  TD_LOG(applog::DEBUG) << "Image::SizeJPEG: " << path;
  codec_lock lock(codec::jpeg, "Image::SizeJPEG: lock aquired");
  file_ptr file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw cvException(msg::kFailedToOpenFile);
  TD_LOG(applog::DEBUG) << "Image::SizeJPEG: open";

  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_error_jump err;
  cinfo.err = init_error_jump(err);
  std::FILE* fp = file.get();
  bool ok;
  {
    decompress_destroyer destroy{&cinfo};
    jpeg_decompress_struct* c = &cinfo;
    // The output size is computed from the header alone: no scan is decoded or buffered,
    // which matters for progressive files.
    ok = run_guarded(err.jump, [c, fp] {
      jpeg_create_decompress(c);
      jpeg_stdio_src(c, fp);
      jpeg_read_header(c, TRUE);
      jpeg_calc_output_dimensions(c);
    });
  }
  if (!ok) {
    TD_LOG(applog::WARNING) << "Image::SizeJPEG: exception";
    throw cvException(msg::kJpegDecompressFailed);
  }
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  TD_LOG(applog::DEBUG) << "Image::SizeJPEG: " << width << 'x' << height;
  if (width == 0 && height == 0) throw cvException(msg::kSizeJpegFailed);
  return cv::Size(width, height);
}

void SaveJPEG(const XMPImage& image, const std::string& path, int quality) {
  if (image.image.depth() != CV_8U) throw cvException(msg::kSaveJpegDepth);
  codec_lock lock(codec::jpeg, "Image::SaveJPEG: lock aquired");
  // Checked before the file is opened, so a refused image leaves no empty file behind.
  check_channels(image.image);
  file_ptr file(std::fopen(path.c_str(), "wbe"));
  if (!file) throw cvException(msg::kFailedToOpenFile);

  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_error_jump err;
  cinfo.err = init_error_jump(err);
  std::FILE* fp = file.get();
  bool ok;
  {
    compress_destroyer destroy{&cinfo};
    ok = run_guarded(err.jump, [&cinfo, fp] {
      jpeg_create_compress(&cinfo);
      jpeg_stdio_dest(&cinfo, fp);
    });
    ok = ok && jpeg_save_image(image.image, cinfo, err, quality);
  }
  // A failed close (a full disk, say) means the file is not complete.
  if (std::fclose(file.release()) != 0) ok = false;
  if (!ok) throw cvException(msg::kJpegCompressFailed);
}

stdx::binary SaveJPEGData(const XMPImage& image, int quality) {
  if (image.image.depth() != CV_8U) throw cvException(msg::kSaveJpegDataDepth);
  codec_lock lock(codec::jpeg, "Image::SaveJPEGData: lock aquired");
  check_channels(image.image);

  byte_string bytes;
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_error_jump err;
  cinfo.err = init_error_jump(err);
  byte_string* target = &bytes;
  bool ok;
  {
    compress_destroyer destroy{&cinfo};
    ok = run_guarded(err.jump, [&cinfo, target] {
      jpeg_create_compress(&cinfo);
      jpeg_string_dest_set(&cinfo, target);
    });
    ok = ok && jpeg_save_image(image.image, cinfo, err, quality);
  }
  if (!ok) throw cvException(msg::kJpegCompressFailed);
  return stdx::binary(bytes);
}

}  // namespace Image

XMPImage LoadJPEGData(const void* data, std::uint32_t count) {
  using namespace icache::detail;
  TD_LOG(applog::DEBUG) << "LoadJPEGData: mem " << count << " bytes";
  codec_lock lock(codec::jpeg, nullptr);
  std::optional<jpeg_rows> image =
      decode_jpeg([data, count](j_decompress_ptr c) { jpeg_memory_src(c, data, count); });
  if (!image) {
    TD_LOG(applog::WARNING) << "LoadJPEGData: exception";
    throw cvException(icache::msg::kJpegDecompressFailed);
  }
  return XMPImage(std::move(image->image));
}
