// Storing what the detection found in one photo, in one notifying transaction: the photo's
// unnamed faces are replaced, each named face is carried over to the nearest detection (its id,
// person and tag survive), named faces that nothing matches become plain boxes made from their
// eyes, and every detected face gets its box, eyes, crop and (with eyes) its template.
//
// Frames: the detection frame is the photo turned by the quarter-turn list, full resolution;
// every stored position is in the frame of the photo as loaded.
//
// Thread-safety: runs on a detection worker; all writes in one UNIQUE transaction.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/faces/detect_image.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Logic::face_detection {

// The edit list reduced to its quarter turn: empty or one {"rotate": 90 | 180 | 270}.  Only the
// first "rotate" edit counts; the turn rounds to the nearest quarter, halves up (45 gives 90).
// Non-finite angles are no turn.  json::bad_get for a non-object before the first "rotate".
json::array_type normalize_rotation(const json::array_type& edits);

struct detection_result {
  Data::Lib::ImageId image;
  cv::Size loaded;           // the photo as loaded (W x H)
  json::array_type quarter;  // normalize_rotation of its edit list
  float scale = 1;           // detection-picture pixels to detection-frame pixels
  std::vector<detected_face> faces;
  cv::Mat turned;  // the turned photo, full resolution: crops are cut from it
};

// Writes `result` into the library.  False when the photo's rotation changed meanwhile (nothing
// written).  Other failures throw and write nothing: std::runtime_error "face extraction failed",
// zvr and database errors, and applog::assertion_failure when the photo's row has gone.
bool store_faces(const dba::db_sqlite& db, const detection_result& result);

}  // namespace Logic::face_detection
