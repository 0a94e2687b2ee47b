/*
 * Runs face detection on one image: fits the search range, loads the image into the pyramids,
 * searches for candidates and merges them into faces. Early exits come before the pyramids are
 * touched; after that a guard object drops the image reference however the call ends.
 */
#include "production/core/detection/detector.hpp"

#include <omp.h>

#include <algorithm>

#include "production/core/detection/pose_determination.hpp"
#include "production/core/general/exception.hpp"

namespace {

// Drops the image pyramid's reference to the caller's image on every way out of a call.
class Image_Release {
 public:
  explicit Image_Release(Image_Pyramid& pyramid) : pyramid_(pyramid) {}
  Image_Release(const Image_Release&) = delete;
  Image_Release& operator=(const Image_Release&) = delete;
  ~Image_Release() { pyramid_.release_image(); }

 private:
  Image_Pyramid& pyramid_;
};

}  // namespace

// A threshold of 3 gives 1.79, while 0 would give -1.21 and is raised to -1.
float Detector::arbitration_threshold(float detection_threshold) {
  return std::max(detection_threshold - 1.21f, -1.0f);
}

Array_List<Object> Detector::detect_faces(boost::shared_ptr<Image> image,
                                          detection_parameters_t parameters) {
  const Detection_Model_Set::window_size_t window = model_set.min_window_size();
  parameters.region_at_scale(image->bounds(), window.width, window.height,
                             parameters.adaptive_min_size, parameters.adaptive_max_size);
  const Pyramid_Search_Region& region = parameters.search_region;
  if (region.width <= 0 || region.height <= 0) return Array_List<Object>();
  if (model_set.get_enabled_models().size() == 0) return Array_List<Object>();
  // Checked after the empty-result exits, so a set with no enabled models returns an empty list
  // instead of raising.
  if (model_set.pose_model == nullptr) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Detector::detect_faces", 62,
                  "the detector set has no pose model");
  }

  // This OpenMP setting outlasts the call and affects later parallel regions started by the same
  // thread.
  omp_set_num_threads(std::max(1, parameters.num_threads));
  // Created before set_image, so the reference is also released if loading or a later step throws.
  const Image_Release release(wavelet_pyramid.image_pyramid());
  wavelet_pyramid.set_image(image, parameters);
  const Array<Array_List<Detected_Object>> candidates =
      searcher.search(wavelet_pyramid, parameters);
  Array_List<Object> faces = pose_determination::arbitrate_faces(
      candidates, *model_set.pose_model, arbitration_threshold(parameters.detection_threshold));
  if (parameters.extract_thumbnails) {
    for (Object& face : faces) face.extract_thumbnail(image);
  }
  return faces;
}
