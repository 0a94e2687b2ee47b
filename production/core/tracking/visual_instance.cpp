/*
 * Compresses a face crop to JPEG as a Visual_Instance is built, and measures how much of an
 * enlarged face outline lies inside the picture. Outlines pass through the helpers in the polygon
 * namespace, which supply the centroid, the intersection and the areas.
 */
#include "production/core/tracking/visual_instance.hpp"

#include "production/core/detection/polygon.hpp"
#include "production/core/types/image_raw_io.hpp"

namespace {

constexpr float kRegionEnlargement = 1.682f;

}  // namespace

Compressed_Image compress_crop(const boost::shared_ptr<Image>& crop) {
  zvr_raw_image_type raw = image_raw_io::write_to_raw_image(crop);
  // The destructor frees the raw image on return and also when compress throws.
  struct Release {
    zvr_raw_image_type& raw;
    ~Release() { zvr_raw_image_free(raw); }
  } release{raw};
  Compressed_Image jpeg;
  jpeg.compress(raw, Visual_Instance::kQuality);
  return jpeg;
}

Visual_Instance::Visual_Instance(const boost::shared_ptr<Image>& crop, float s, int frame)
    : image(compress_crop(crop)), score(s), frame_number(frame) {}

Polygon enlarged_face_region(const Detected_Object& face) {
  Polygon region = face.boundary(-1.0f);
  if (region.empty()) return region;
  const Point_Generic<float> centre = polygon::polygon_centroid(region);
  // With the centre at x = 10, a corner at x = 20 moves to 26.82.
  for (Point_Generic<float>& p : region) p = centre + (p - centre) * kRegionEnlargement;
  return region;
}

float fraction_inside_image(const Polygon& region, int width, int height) {
  // The last pixel index bounds the rectangle, so a 640 x 480 image reaches to (639, 479).
  const float right = static_cast<float>(width - 1), bottom = static_cast<float>(height - 1);
  const Polygon frame = {{0.0f, 0.0f}, {right, 0.0f}, {right, bottom}, {0.0f, bottom}};
  Polygon inside;
  polygon::convex_polygon_intersection(frame, region, inside);
  return polygon::polygon_area(inside) / polygon::polygon_area(region);
}
