/*
 * Keeps one list of planes per element type and colour space, each with a flag in valid_, and
 * fills the missing ones on request. A constructor stores the native list and sets its flag; the
 * getters check the colour space, run an ensure step and return the stored list. The float step
 * builds on the byte step, which converts from the native colour space and turns native floats
 * into bytes first if needed. A flag is set only after its list is stored, so a conversion that
 * raises leaves that representation marked as not built.
 */
#include "production/core/types/image.hpp"

#include "production/core/general/exception.hpp"

namespace {

// Must run before color_space is used as an index: a value outside 0..2 would miss the three-entry
// lists or hit a flag of the other element type.
void check_color_space(int color_space, const char* function) {
  if (color_space < Image::GRAY || color_space > Image::YUV) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, function, __LINE__);
  }
}

}  // namespace

Image::Image(Array_List<Byte_Matrix> channels, int color_space)
    : native_color_space_(color_space), native_kind_(BYTE) {
  check_color_space(color_space, "Image::Image");
  byte_channels_[color_space] = channels;
  // Flags are ordered by kind, then colour space: byte YUV is 0 * 3 + 2 = 2 and float gray is 1 *
  // 3 + 0 = 3.
  valid_[BYTE * 3 + color_space] = true;
}

Image::Image(Array_List<Float_Matrix> channels, int color_space)
    : native_color_space_(color_space), native_kind_(FLOAT) {
  check_color_space(color_space, "Image::Image");
  float_channels_[color_space] = channels;
  valid_[FLOAT * 3 + color_space] = true;
}

Array_List<Byte_Matrix> Image::get_byte_channels(int color_space) {
  check_color_space(color_space, "Image::get_byte_channels");
  ensure_byte_channels(color_space);
  return byte_channels_[color_space];
}

Array_List<Float_Matrix> Image::get_float_channels(int color_space) {
  check_color_space(color_space, "Image::get_float_channels");
  ensure_float_channels(color_space);
  return float_channels_[color_space];
}

Rect_Generic<int> Image::bounds() const {
  // An image made from an empty list reports a default rectangle instead of reading plane 0.
  if (native_kind_ == BYTE) {
    const Array_List<Byte_Matrix>& planes = byte_channels_[native_color_space_];
    return planes.empty() ? Rect_Generic<int>() : planes[0].bounds();
  }
  const Array_List<Float_Matrix>& planes = float_channels_[native_color_space_];
  return planes.empty() ? Rect_Generic<int>() : planes[0].bounds();
}

int Image::num_channels(int color_space) {
  switch (color_space) {
    case GRAY:
      return 1;
    case RGB:
    case YUV:
      return 3;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Image::num_channels", __LINE__);
  }
}

void Image::ensure_byte_channels(int color_space) {
  if (valid_[BYTE * 3 + color_space]) return;
  const int native = native_color_space_;
  // Only a float-native image can arrive here without native bytes. They stay stored even if the
  // conversion below raises.
  if (!valid_[BYTE * 3 + native]) {
    const Array_List<Float_Matrix>& floats = float_channels_[native];
    Array_List<Byte_Matrix> bytes(floats.count());
    for (const Float_Matrix& plane : floats) bytes.append(plane.to_byte());
    byte_channels_[native] = bytes;
    valid_[BYTE * 3 + native] = true;
  }
  byte_channels_[color_space] = color_convert(byte_channels_[native], native, color_space);
  valid_[BYTE * 3 + color_space] = true;
}

void Image::ensure_float_channels(int color_space) {
  // The planes given to a float image are flagged from construction, so they return here and are
  // never replaced by rounded values.
  if (valid_[FLOAT * 3 + color_space]) return;
  ensure_byte_channels(color_space);
  const Array_List<Byte_Matrix>& bytes = byte_channels_[color_space];
  Array_List<Float_Matrix> floats(bytes.count());
  for (const Byte_Matrix& plane : bytes) floats.append(plane.to_float());
  float_channels_[color_space] = floats;
  valid_[FLOAT * 3 + color_space] = true;
}

boost::shared_ptr<Image> make_byte_image(Array_List<Byte_Matrix> channels, int color_space) {
  return boost::shared_ptr<Image>(new Image(channels, color_space));
}

boost::shared_ptr<Image> make_float_image(Array_List<Float_Matrix> channels, int color_space) {
  return boost::shared_ptr<Image>(new Image(channels, color_space));
}

Array_List<Byte_Matrix> color_convert(Array_List<Byte_Matrix> channels, int from, int to) {
  if (from == to) return channels;
  if (channels.empty()) ZVR_RAISE(ERR_UNIMPLEMENTED, "color_convert", __LINE__);
  if (to == Image::GRAY && from == Image::YUV) {
    Array_List<Byte_Matrix> gray(1);
    gray.append(channels[0]);
    return gray;
  }
  if (to == Image::YUV && from == Image::GRAY) {
    Array_List<Byte_Matrix> yuv(3);
    Byte_Matrix neutral;
    // Taking the gray plane's window lets all three planes be addressed with the same coordinates.
    neutral.allocate(channels[0].bounds());
    neutral.fill(128);
    yuv.append(channels[0]);
    yuv.append(neutral);
    yuv.append(neutral);  // U and V share one storage
    return yuv;
  }
  ZVR_RAISE(ERR_UNIMPLEMENTED, "color_convert", __LINE__);
}
