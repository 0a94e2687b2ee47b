// Visual_Instance: a face image kept with a track, as JPEG (quality 85), with the score it was
// chosen by and the number of its frame. Copies share the JPEG bytes. A value.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/orderings.hpp"
#include "production/core/general/io/compressed_image.hpp"
#include "production/core/types/image.hpp"

struct Visual_Instance {
  static constexpr int kQuality = 85;

  Visual_Instance() = default;
  // Raises what the JPEG export raises (ERR_UNIMPLEMENTED for an RGB crop).
  Visual_Instance(const boost::shared_ptr<Image>& crop, float score, int frame_number);

  Compressed_Image image;
  float score = 0.0f;
  int frame_number = -1;
};

// The order of a track's images: higher score first, NaN scores last (lowest).
inline bool ranks_higher(const Visual_Instance& a, const Visual_Instance& b) {
  return descending_nan_last(a.score, b.score);
}

// The JPEG (quality 85) of a gray or YUV image.
Compressed_Image compress_crop(const boost::shared_ptr<Image>& crop);

// The face region a stored image is judged by: the face's boundary (padding -1) moved away
// from its mean point by 1.682 times.
Polygon enlarged_face_region(const Detected_Object& face);

// The part of the region's area that lies in the image rectangle (0, 0)..(width - 1,
// height - 1); NaN for a region without area.
float fraction_inside_image(const Polygon& region, int width, int height);
