// Detector::detect: face detection followed by landmarks and the choice of faces to keep.
#include <cmath>

#include "production/core/detection/detector.hpp"
#include "production/core/detection/landmark_detector.hpp"
#include "production/core/detection/orderings.hpp"

// Visits the detected faces in quality order, runs the landmark search on each before judging it,
// and stops at the max_faces-th kept face, so later faces get no search.
Array_List<Object> Detector::detect(boost::shared_ptr<Image> image,
                                    detection_parameters_t parameters, landmark_settings_t settings,
                                    Landmark_Detector* landmarks, int max_faces) {
  const Array_List<Object> faces = detect_faces(image, parameters);
  const Array<Object> ordered =
      object_array_manipulation::sort_objects_by_quality(faces.to_array(), settings.yaw_limit);
  Array_List<Object> kept;
  for (Object& face : ordered) {
    landmarks->detect_landmarks(image, settings, face);
    // Strict and negated, so a yaw equal to the limit fails and so does NaN.
    if (!(settings.yaw_limit > std::abs(face.detection.yaw))) continue;
    if (!face.has_eyes_and_nose_landmarks()) continue;
    kept.append(face);
    // Compared after the append, so zero or a negative max_faces never matches and no face is cut.
    if (kept.count() == max_faces) break;
  }
  return kept;
}
