// Compressed_Image: a small picture (a face thumbnail) kept as JPEG bytes in memory.
//
// WHAT THIS REPRESENTS
//   compress() encodes a raw gray or raw YUV image (the YUV bytes go in as YCbCr, unconverted)
//   with libjpeg into a buffer of this object; decompress_to_raw_image() decodes them back into
//   a new raw image (gray for one-component streams, YUV for three) that the caller releases
//   with zvr_raw_image_free. Copies share the JPEG bytes.
//
// ERRORS
//   compress: a colour space other than gray and YUV raises ERR_UNIMPLEMENTED before anything
//   is encoded; an empty or unusable raw image, or a failure inside the encoder, raises
//   ERR_IO_ERROR. The encoder never ends the process.
//   decompress: no bytes give an invalid record (data NULL, all other fields -1). A stream
//   that ends early is completed with an end-of-image marker and decodes to the full size. A
//   corrupt stream, and a header announcing more than kMaxDecodedBytes of pixels, give an
//   invalid record and raise nothing (nothing is leaked).
//   Running out of memory for the raw image throws Bad_Allocation.
//
// THREADS
//   Each call uses its own encoder or decoder; compress() writes the object, so it must not run
//   concurrently with any other call on the same object. Concurrent decompression is safe.
#pragma once

#include <cstddef>

#include "production/core/general/array.hpp"
#include "raw_image/raw_image.hpp"

class Compressed_Image {
 public:
  // Largest decoded image accepted from a JPEG header.
  static constexpr std::size_t kMaxDecodedBytes = std::size_t{1} << 28;

  Compressed_Image() = default;
  virtual ~Compressed_Image() = default;

  // Replaces the contents with the JPEG encoding of raw_image (gray or YUV, unpadded rows of
  // width x components bytes). Callers pass quality 85.
  void compress(zvr_raw_image_type raw_image, int quality);

  // Makes *raw_image a new raw image decoded from the JPEG bytes; returns raw_image.
  zvr_raw_image_type* decompress_to_raw_image(zvr_raw_image_type* raw_image) const;

  // The JPEG bytes: size() of them at data() (0 before the first compress).
  const Array<unsigned char>& bytes() const { return bytes_; }
  // Replaces the bytes (for JPEG data kept elsewhere, e.g. read back from a file).
  void set_bytes(const Array<unsigned char>& bytes) { bytes_ = bytes; }

 private:
  Array<unsigned char> bytes_;
};
