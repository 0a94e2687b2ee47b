// Detector: one detector set run over one image at a time.
//
// WHAT THIS REPRESENTS: the set (sharing the caller's arrays), the wavelet and image pyramids
//   over it (level buffers kept from one image to the next) and the pyramid searcher.
//   detect_faces fits the parameters to the image, searches every enabled model at every
//   permitted level, arbitrates the per-model lists into "face-arbitrated" faces with the set's
//   pose model and, when asked, gives each face its thumbnail.
//
// OWNERSHIP: not copyable; the pyramid and the searcher point at the detector's own set. The
//   image is referenced only during a call.
//
// THREADS: one call at a time; inside a call OpenMP threads as num_threads asks.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/detection/detection_types.hpp"
#include "production/core/detection/models/detection_model_set.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/detection/pyramid_searcher.hpp"
#include "production/core/detection/wavelet_pyramid.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/types/image.hpp"

class Landmark_Detector;
struct landmark_settings_t;

class Detector {
 public:
  explicit Detector(Detection_Model_Set set)
      : model_set(std::move(set)), wavelet_pyramid(&model_set), searcher(&model_set) {}
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  virtual ~Detector() = default;

  // The faces of one image, in decreasing confidence. An empty list when the fitted search
  // region is empty or no model is enabled (the pyramids are then untouched). Errors of the
  // pyramids, the search, arbitration and thumbnails propagate; the detector stays usable and
  // keeps no reference to the image in either case. A set without a pose model raises
  // ERR_UNIMPLEMENTED.
  Array_List<Object> detect_faces(boost::shared_ptr<Image> image,
                                  detection_parameters_t parameters);

  // The faces of detect_faces best first (object_array_manipulation::sort_objects_by_quality),
  // each given its landmarks by `landmarks`; kept are those with |yaw| strictly below the yaw
  // limit and both eyes and the nose base, up to max_faces (0 or less: all). Faces after the
  // last kept one get no landmarks. Errors propagate; nothing is returned then.
  Array_List<Object> detect(boost::shared_ptr<Image> image, detection_parameters_t parameters,
                            landmark_settings_t settings, Landmark_Detector* landmarks,
                            int max_faces);

  // The minimum confidence of arbitrated faces: detection_threshold - 1.21, at least -1.
  static float arbitration_threshold(float detection_threshold);

  Detection_Model_Set model_set;
  Wavelet_Pyramid wavelet_pyramid;
  Pyramid_Searcher searcher;
};
