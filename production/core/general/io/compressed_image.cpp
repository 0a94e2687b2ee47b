#include "production/core/general/io/compressed_image.hpp"

// clang-format off
#include <cstdio>   // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <string>

#include "production/core/general/bad_allocation.hpp"
#include "production/core/general/exception.hpp"

namespace {

constexpr std::size_t kStaging = 4096;
constexpr const char kInvalidRawImage[] = "invalid raw image";

// libjpeg reports fatal errors through error_exit, whose default ends the process. Ours jumps
// back to the function that started the work; that function holds no C++ object that needs a
// destructor between its setjmp and the jump, and raises once it is back.
struct Error_Manager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<Error_Manager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (a stream cut short, for one) are not failures; the library writes nothing to
// standard error.
void output_message(j_common_ptr) {}

void install_error_manager(Error_Manager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.output_message = output_message;
  err.message[0] = '\0';
}

// ---------------------------------------------------------------------------------------------
// Memory destination: 4096 bytes are staged, then copied to the output buffer, which grows if
// the stream ever outgrows it.

struct Destination {
  jpeg_destination_mgr pub;
  JOCTET staging[kStaging];
  Array<unsigned char>* output;
  std::size_t written;
};

bool append(Destination* dest, std::size_t n) {
  Array<unsigned char>& out = *dest->output;
  if (dest->written + n > static_cast<std::size_t>(out.size())) {
    const std::size_t grown = 2 * (dest->written + n);
    if (grown > 0x7fffffff) return false;
    // No exception may pass through the encoder's C frames.
    try {
      Array<unsigned char> larger(static_cast<int>(grown));
      std::memcpy(larger.data(), out.data(), dest->written);
      out = larger;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  std::memcpy(out.data() + dest->written, dest->staging, n);
  dest->written += n;
  return true;
}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->staging;
  dest->pub.free_in_buffer = kStaging;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!append(dest, kStaging)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->staging;
  dest->pub.free_in_buffer = kStaging;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!append(dest, kStaging - dest->pub.free_in_buffer)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
}

// ---------------------------------------------------------------------------------------------
// Memory source: hands the bytes over 4096 at a time; once they are used up it supplies an
// end-of-image marker, so that a truncated stream ends cleanly.

struct Source {
  jpeg_source_mgr pub;
  const JOCTET* position;
  std::size_t remaining;
  bool start_of_file;
  JOCTET staging[kStaging];
};

void init_source(j_decompress_ptr cinfo) {
  reinterpret_cast<Source*>(cinfo->src)->start_of_file = true;
}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  std::size_t n = src->remaining < kStaging ? src->remaining : kStaging;
  if (n > 0) {
    std::memcpy(src->staging, src->position, n);
    src->position += n;
    src->remaining -= n;
  } else {
    src->staging[0] = 0xFF;
    src->staging[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->staging;
  src->pub.bytes_in_buffer = n;
  src->start_of_file = false;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  const auto n = static_cast<std::size_t>(count);
  if (n <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    return;
  }
  // A skip past the end of the data stops at the end; the next fill supplies the marker.
  std::size_t beyond = n - src->pub.bytes_in_buffer;
  if (beyond > src->remaining) beyond = src->remaining;
  src->position += beyond;
  src->remaining -= beyond;
  src->pub.next_input_byte = src->staging;
  src->pub.bytes_in_buffer = 0;
}

void term_source(j_decompress_ptr) {}

// ---------------------------------------------------------------------------------------------

// Encodes; false with err.message on a failure inside the encoder.
bool encode(const zvr_raw_image_type& raw, int components, J_COLOR_SPACE space, int quality,
            Array<unsigned char>* output, std::size_t* written, Error_Manager& err) {
  jpeg_compress_struct cinfo;
  install_error_manager(err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  auto* dest = static_cast<Destination*>((*cinfo.mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(Destination)));
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  dest->output = output;
  dest->written = 0;
  cinfo.dest = &dest->pub;

  cinfo.image_width = static_cast<JDIMENSION>(raw.width);
  cinfo.image_height = static_cast<JDIMENSION>(raw.height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(raw.width) * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = raw.data + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  *written = dest->written;
  jpeg_destroy_compress(&cinfo);
  return true;
}

enum class Decoded { kOk, kJpegError, kTooLarge, kNoMemory };

// Decodes into *out (left invalid unless kOk).
Decoded decode(const unsigned char* data, std::size_t size, zvr_raw_image_type* out,
               Error_Manager& err) {
  jpeg_decompress_struct cinfo;
  install_error_manager(err);
  cinfo.err = &err.pub;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    zvr_raw_image_empty(out);
    return Decoded::kJpegError;
  }
  jpeg_create_decompress(&cinfo);
  auto* src = static_cast<Source*>((*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                             JPOOL_PERMANENT, sizeof(Source)));
  src->pub.init_source = init_source;
  src->pub.fill_input_buffer = fill_input_buffer;
  src->pub.skip_input_data = skip_input_data;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = term_source;
  src->pub.next_input_byte = nullptr;
  src->pub.bytes_in_buffer = 0;
  src->position = data;
  src->remaining = size;
  cinfo.src = &src->pub;

  jpeg_read_header(&cinfo, TRUE);
  int components = 1;
  int color_space = ZVR_RAW_IMAGE_GRAY;
  if (cinfo.num_components >= 3) {
    cinfo.out_color_space = JCS_YCbCr;
    components = 3;
    color_space = ZVR_RAW_IMAGE_YUV;
  } else {
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
  // The header's size comes from outside: refuse absurd sizes before allocating for them.
  if (static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height * components >
      Compressed_Image::kMaxDecodedBytes) {
    jpeg_destroy_decompress(&cinfo);
    return Decoded::kTooLarge;
  }
  jpeg_start_decompress(&cinfo);
  if (zvr_raw_image_create(out, static_cast<int>(cinfo.output_width),
                           static_cast<int>(cinfo.output_height), color_space) != 0) {
    jpeg_destroy_decompress(&cinfo);
    zvr_raw_image_invalidate(out);
    return Decoded::kNoMemory;
  }
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * components;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Decoding is not formally finished: what follows the last row does not matter.
  jpeg_destroy_decompress(&cinfo);
  return Decoded::kOk;
}

}  // namespace

void Compressed_Image::compress(zvr_raw_image_type raw_image, int quality) {
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  if (raw_image.color_space == ZVR_RAW_IMAGE_GRAY) {
    components = 1;
    space = JCS_GRAYSCALE;
  } else if (raw_image.color_space == ZVR_RAW_IMAGE_YUV) {
    components = 3;
    space = JCS_YCbCr;
  } else {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Compressed_Image::compress", 190);
  }
  if (raw_image.data == nullptr || raw_image.width <= 0 || raw_image.height <= 0 ||
      static_cast<long long>(raw_image.width) * raw_image.height > (1LL << 28)) {
    ZVR_RAISE_MSG(ERR_IO_ERROR, "Compressed_Image::compress", 194, kInvalidRawImage);
  }
  Array<unsigned char> output(4 * raw_image.width * raw_image.height + 1024);
  std::size_t written = 0;
  Error_Manager err;
  if (!encode(raw_image, components, space, quality, &output, &written, err)) {
    ZVR_RAISE_MSG(ERR_IO_ERROR, "Compressed_Image::compress", 200, err.message);
  }
  // The buffer keeps its capacity; size records how much the stream filled.
  bytes_ = Array<unsigned char>(static_cast<int>(written), output.data(), output.buffer());
}

zvr_raw_image_type* Compressed_Image::decompress_to_raw_image(zvr_raw_image_type* raw_image) const {
  zvr_raw_image_invalidate(raw_image);
  if (bytes_.size() <= 0) return raw_image;
  Error_Manager err;
  // A corrupt stream (including a header announcing an absurd size) is outside data: the
  // record comes back invalid and no exception leaves the call.
  if (decode(bytes_.data(), static_cast<std::size_t>(bytes_.size()), raw_image, err) ==
      Decoded::kNoMemory) {
    throw Bad_Allocation();
  }
  return raw_image;
}
