// The detection of one photo taken from the detection queue: check its row, load it, turn it as
// the user sees it (quarter turns only), make its thumbnail when it has none, scale it down to at
// most 2,097,152 pixels, find the faces and hand them to the storing step (store_faces.hpp).
//
// The face finder is a seam (face_detector): the engine's is the face library's, through the zvr
// layer, with a context of its own per worker.
//
// Thread-safety: runs on a detection worker; a detector is used by one worker at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/faces/face_detection_service.hpp"
#include "dba/db_sqlite.hpp"
#include "sdk/zvr.hpp"
#include "stdext/binary.hpp"

namespace Logic::face_detection {

// Photos above this many pixels are scaled down for detection.
inline constexpr float k_max_detection_pixels = 2097152.0f;

struct landmark {
  int category = 0;  // 1: the eye stored as the left eye, 0: the right eye
  float x = 0;
  float y = 0;
};

// One face found in the picture handed to the detector, in that picture's pixels.
struct detected_face {
  float x = 0, y = 0;           // centre
  float width = 0, height = 0;  // size
  float roll = 0;               // degrees
  float confidence = 0;
  std::vector<landmark> landmarks;
  std::optional<stdx::binary> template_bytes;  // the face's flat form, when it has a template
};

class face_detector {
 public:
  virtual ~face_detector() = default;
  // The faces of `picture` (8-bit, gray or BGR).  May call `check_interruption` between steps.
  virtual std::vector<detected_face> detect(const cv::Mat& picture,
                                            const std::function<void()>& check_interruption) = 0;
};

// The face library's settings of a detector: serial detection, landmarks, templates extracted
// during detection with recognizer 0.
zvr_settings_type detector_settings();
// A detector on a new face-library context with those settings.
std::shared_ptr<face_detector> make_zvr_detector();

// The size detection runs on for a photo of `turned` size whose loaded size is `loaded`, and the
// factor `scale` that takes positions back (1 when not scaled).
cv::Size detection_size(cv::Size turned, cv::Size loaded, float& scale);

struct image_options {
  std::function<std::shared_ptr<face_detector>()> make_detector = make_zvr_detector;
  // The photo could not be loaded.  Engine: the open library hears of it when it is the
  // photo's library, otherwise a WARNING.
  std::function<void(Data::Lib::ImageId, const dba::db_sqlite&)> load_failed;
  // Set once the face library found its models folder missing or without a usable detection
  // model; shared by the copies of one service's options.  From then on photos leave the queue
  // undetected (a never-processed one marked processed 1, faces kept), and no detector is made
  // again.
  std::shared_ptr<std::atomic<bool>> models_unusable = std::make_shared<std::atomic<bool>>(false);
  // Set once a detector was made: the models serve.
  std::shared_ptr<std::atomic<bool>> models_usable = std::make_shared<std::atomic<bool>>(false);
  std::string models_folder;  // named in the warning

  static image_options engine(std::string models_folder);
};

// Whether a face-library error code says that the models folder cannot serve detection.
bool unusable_models_code(int code);

// False once the models folder proved unusable.  While neither is known: true, unless
// `try_models`, which makes (and drops) a detector to learn it.  Any other failure of that try
// answers true: the workers meet it with a photo.
bool models_usable(const image_options& options, bool try_models);

// The per-photo processing of a worker.  Failures other than the logged ones are exceptions;
// nothing of the photo is stored then.
void process_image(detection_entry& entry, detection_worker& worker, const image_options& options);

}  // namespace Logic::face_detection
