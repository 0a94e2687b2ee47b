// Image: the face library's image, with representations built on demand.
//
// WHAT THIS REPRESENTS: an image made once from planes (one per channel) in one colour space
// and one element type, its native representation. Other representations (byte or float planes,
// gray or YUV) are built the first time they are asked for and kept; a representation, once
// built, is never rebuilt or changed. Colour spaces here: 0 gray, 1 RGB, 2 YUV (not the raw
// record's numbering). Conversions go through bytes: a float image asked for another colour space
// is rounded to bytes, converted, and turned back into floats. RGB exists only as a native
// representation (raw images are imported as gray or YUV).
//
// OWNERSHIP: always held through boost::shared_ptr (make_byte_image / make_float_image). The
// plane lists it hands out are shared handles; planes share pixels (matrix.hpp), so lists and
// planes keep their pixels alive after the image is gone.
//
// THREADS: no lock. The lazy builds write the image, so concurrent first requests race: share an
// image between threads only for representations already built, or let one thread ask first.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/general/array_list.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/types/matrix.hpp"

class Image {
 public:
  static constexpr int GRAY = 0;
  static constexpr int RGB = 1;
  static constexpr int YUV = 2;
  static constexpr int BYTE = 0;
  static constexpr int FLOAT = 1;

  // A byte-native (or float-native) image; the list becomes the representation of color_space.
  // Raises ERR_UNIMPLEMENTED for a colour space other than 0, 1, 2.
  Image(Array_List<Byte_Matrix> channels, int color_space);
  Image(Array_List<Float_Matrix> channels, int color_space);
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // The byte (float) planes of color_space, built first if needed. Unsupported conversions raise
  // ERR_UNIMPLEMENTED ("color_convert"), and so does a colour space other than 0, 1, 2.
  Array_List<Byte_Matrix> get_byte_channels(int color_space);
  Array_List<Float_Matrix> get_float_channels(int color_space);

  // Window, width and height of the first plane of the native representation.
  Rect_Generic<int> bounds() const;
  int width() const { return bounds().width; }
  int height() const { return bounds().height; }

  int native_color_space() const { return native_color_space_; }
  int native_kind() const { return native_kind_; }
  // Whether the representation of that kind (BYTE or FLOAT) and colour space is built.
  bool is_valid(int kind, int color_space) const { return valid_[kind * 3 + color_space]; }

  // 1 for gray, 3 for RGB and YUV; any other value raises ERR_UNIMPLEMENTED.
  static int num_channels(int color_space);

 private:
  void ensure_byte_channels(int color_space);
  void ensure_float_channels(int color_space);

  Array_List<Float_Matrix> float_channels_[3];
  Array_List<Byte_Matrix> byte_channels_[3];
  bool valid_[6] = {false, false, false, false, false, false};
  int native_color_space_;
  int native_kind_;
};

boost::shared_ptr<Image> make_byte_image(Array_List<Byte_Matrix> channels, int color_space);
boost::shared_ptr<Image> make_float_image(Array_List<Float_Matrix> channels, int color_space);

// Converts byte planes between colour spaces: the same list when from == to; YUV to gray gives
// the Y plane (shared); gray to YUV gives the gray plane (shared) as Y and one new plane of 128
// as both U and V. Any other pair raises ERR_UNIMPLEMENTED.
Array_List<Byte_Matrix> color_convert(Array_List<Byte_Matrix> channels, int from, int to);
