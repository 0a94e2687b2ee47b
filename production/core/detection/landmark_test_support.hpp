// Tests and benchmarks only: the 57 landmark models under their real names, each a one-stage
// model on the tiny model file, whose eye and nose models find dark dots and whose other models
// find nothing; and cartoon faces whose dots lie where those models report them.
//
// How a dot is found: the stage reads the low band of wavelet level 2 (4 x 4 pixel cells of a
// pyramid level) under a 6 x 6 cell window and scores one for each of the 2 x 2 centre cells
// darker than kDarkFraction of the face's grey. Only a window centred on a dot of radius
// kDotRadius level pixels darkens all four, so each dot gives one detection at the window
// centre (11.5 + 4a level pixels). For a face of kFaceScale the eye and nose models search only
// level -4 (the crop enlarged twice), whose window centres fall at crop positions 1.75 + 2a.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/landmark_detector.hpp"
#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/detection/pyramid_test_support.hpp"

namespace landmark_testing {

constexpr float kFaceGrey = 180.0f;
constexpr float kBackgroundGrey = 230.0f;
constexpr float kDarkFraction = 0.8f;
// The confidence of a found dot: the score 4 less the models' offset 3.
constexpr float kDotConfidence = 1.0f;

inline void set_name(Detection_Model& m, const std::string& name) {
  m.full_name = boost::shared_ptr<char[]>(new char[name.size() + 1]);
  std::memcpy(m.full_name.get(), name.c_str(), name.size() + 1);
}

// The dot stage; `finds` false gives a stage no window passes.
inline Stage_Model dot_stage(bool finds) {
  using Extraction = Detection_Feature::wavelet_extraction_t;
  Detection_Feature f;
  f.extractions = Array<Extraction>(1);
  f.extractions[0] = Extraction{1.0f, 0, 0, 0, 1, 2, 3};  // the low band of level 2
  model_io::scalar_quantizer_t q;
  q.thresholds = Array<Array<float>>(1);
  q.thresholds[0] = Array<float>(12);
  for (int k = 0; k < 11; ++k) q.thresholds[0][k] = -1e30f + static_cast<float>(k);
  // Code 12 below the dark limit, 13 at or above it. A constant cell of grey g reads g * 4096.
  q.thresholds[0][11] = kDarkFraction * kFaceGrey * 4096.0f;
  f.quantizer.reset(new Scalar_Quantizer(q));
  f.tables.allocate(0, 0, 6, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      f.tables(x, y).allocate(0, 125);
      for (int c = 0; c <= 125; ++c) f.tables(x, y)[c] = 0.0f;
      const bool centre = (x == 2 || x == 3) && (y == 2 || y == 3);
      if (centre) f.tables(x, y)[12] = 1.0f;
    }
  }
  f.table_bounds = f.tables.bounds();
  Stage_Model s;
  s.features = Array<Detection_Feature>(1);
  s.features[0] = f;
  s.window = Rect_Generic<int>(0, 0, 24, 24);
  s.threshold = finds ? 3.5f : 1e30f;
  s.stage = 1;
  s.wavelet_level = 1;
  s.wavelet_variant = 3;
  s.normalization = 1;
  s.score_scale = 1.0f;
  return s;
}

// A stage of the face models: one for each of the four marker cells of the 6 x 6 window (the
// columns inset by `inset` cells, the top and bottom rows) darker than the limit; only a window
// whose four marker cells each hold a marker dot passes.
inline Stage_Model marker_stage(bool finds, int inset) {
  Stage_Model s = dot_stage(finds);
  Detection_Feature& f = s.features[0];
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool marker = (x == inset || x == 5 - inset) && (y == 0 || y == 5);
      f.tables(x, y)[12] = marker ? 1.0f : 0.0f;
    }
  }
  return s;
}

// The markers of the two face kinds: the frontal model's in the window's corners, the upright
// yn45 model's one cell further in.
constexpr int kFrontalInset = 0;
constexpr int kHalfProfileInset = 1;

// Whether the landmark models of this category (the name's first piece) look for dots.
inline bool finds_dots(const std::string& name) {
  return name.rfind("left_eye-", 0) == 0 || name.rfind("right_eye-", 0) == 0 ||
         name.rfind("nose_base-", 0) == 0;
}

class Landmark_Models {
 public:
  Landmark_Models() : pose_(*Pose_Model_Meta_Data::from_object_name("pose-y-r.5")) {
    const Array<std::string> names = Detection_Model_Manager::get_model_names(4);
    for (const std::string& name : names) {
      Detection_Model& m = builder_.add_model(24, 24);
      set_name(m, name);
      m.threshold_offset = 3.0f;
      m.threshold_scale = 1.0f;
      m.plain_wavelet_depth = 1;
      m.stages = Ranged_Array<Stage_Model>();
      m.stages.allocate(1, 1);
      m.stages[1] = dot_stage(finds_dots(name));
      models_.push_back(&m);
    }
  }

  Detection_Model_Set set() {
    Detection_Model_Set s = builder_.set();
    s.pose_model = &pose_;
    s.detector_type = 4;
    return s;
  }

  const Pose_Model& pose() const { return pose_; }
  std::vector<Detection_Model*>& models() { return models_; }

 private:
  Pose_Model pose_;
  pyramid_testing::Model_Set_Builder builder_;
  std::vector<Detection_Model*> models_;
};

// The fifteen face models of "pose-y-r.4" in their order, of which only the upright frontal
// and yn45 models find anything: their four marker dots (see draw_face_markers).
class Face_Models {
 public:
  Face_Models() : pose_(*Pose_Model_Meta_Data::from_object_name("pose-y-r.4")) {
    for (int i = 0; i < pose_.detector_names.size(); ++i) {
      const std::string& name = pose_.detector_names[i];
      Detection_Model& m = builder_.add_model(24, 24);
      set_name(m, name);
      m.threshold_offset = 3.0f;
      m.threshold_scale = 1.0f;
      m.plain_wavelet_depth = 1;
      m.is_upright_model = name.find("-r0-") != std::string::npos;
      m.stages = Ranged_Array<Stage_Model>();
      m.stages.allocate(1, 1);
      const bool frontal = name.rfind("face-y0-", 0) == 0;
      const bool half_profile = name.rfind("face-yn45-", 0) == 0;
      m.stages[1] = marker_stage((frontal || half_profile) && m.is_upright_model,
                                 frontal ? kFrontalInset : kHalfProfileInset);
    }
  }

  Detection_Model_Set set() {
    Detection_Model_Set s = builder_.set();
    s.pose_model = &pose_;
    s.detector_type = 2;
    return s;
  }

 private:
  Pose_Model pose_;
  pyramid_testing::Model_Set_Builder builder_;
};

struct dot_t {
  float x, y;  // image pixels
};

// A uniform grey plane of width x height.
inline Float_Matrix grey_plane(int width, int height, float grey) {
  Float_Matrix plane;
  plane.allocate(0, 0, width, height);
  plane.fill(grey);
  return plane;
}

// Darkens a disc of the radius about (cx, cy) to black, pixel areas covered in part in
// proportion (16 x 16 subsamples per pixel).
inline void draw_dot(Float_Matrix& plane, float cx, float cy, float radius) {
  const int x0 = static_cast<int>(std::floor(cx - radius - 1));
  const int x1 = static_cast<int>(std::ceil(cx + radius + 1));
  const int y0 = static_cast<int>(std::floor(cy - radius - 1));
  const int y1 = static_cast<int>(std::ceil(cy + radius + 1));
  for (int y = std::max(y0, plane.y_start()); y <= std::min(y1, plane.y_end()); ++y) {
    for (int x = std::max(x0, plane.x_start()); x <= std::min(x1, plane.x_end()); ++x) {
      int inside = 0;
      for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
          const float dx = x - 0.5f + (i + 0.5f) / 16.0f - cx;
          const float dy = y - 0.5f + (j + 0.5f) / 16.0f - cy;
          inside += dx * dx + dy * dy <= radius * radius;
        }
      }
      plane(x, y) *= 1.0f - static_cast<float>(inside) / 256.0f;
    }
  }
}

// Fills an axis-aligned ellipse with the face grey.
inline void draw_face(Float_Matrix& plane, float cx, float cy, float rx, float ry) {
  for (int y = plane.y_start(); y <= plane.y_end(); ++y) {
    for (int x = plane.x_start(); x <= plane.x_end(); ++x) {
      const float dx = (x - cx) / rx, dy = (y - cy) / ry;
      if (dx * dx + dy * dy <= 1.0f) plane(x, y) = kFaceGrey;
    }
  }
}

inline boost::shared_ptr<Image> image_of(const Float_Matrix& plane) {
  Array_List<Float_Matrix> channels(1);
  channels.append(plane);
  return make_float_image(channels, Image::GRAY);
}

// A face record as face detection gives it: centre, yaw and roll, and per-yaw detections of the
// listed sectors at the face centre with the scale.
inline Object face_at(float x, float y, float scale, float yaw, float roll,
                      std::initializer_list<int> sectors) {
  Object face;
  face.detection.set_model_name("face-arbitrated");
  face.detection.x = x;
  face.detection.y = y;
  face.detection.scale_factor = scale;
  face.detection.yaw = yaw;
  face.detection.roll = roll;
  face.detection.confidence = 2.0f;
  face.detection.log_likelihood = 2.0f;
  for (int s : sectors) {
    Detected_Object& d = face.detection_by_yaw[s];
    d = face.detection;
  }
  return face;
}

// A face scale at which the eye and nose models search level -4 only.
constexpr float kFaceScale = 0.7f;
// The eye and nose dots of a frontal face of kFaceScale, relative to its centre, on level -4
// window centres (1.75 + 2a) inside each model's search region: left eye, right eye, nose base.
constexpr dot_t kFrontalDots[] = {{3.75f, 1.75f}, {-4.25f, 1.75f}, {-0.25f, 5.75f}};
constexpr float kDotRadius = 1.5f;  // crop pixels: 3 pixels of level -4

// The face search level of the marker faces: scale 2^(-1/2), at which the eye and nose models
// of the face's sector search level -4 (the nose also -3).
constexpr int kMarkerLevel = -2;

// The centre of the face model's window a (in both axes) at kMarkerLevel, in image pixels.
inline float marker_face_centre(int a) {
  return (11.5f + 4.0f * a) * std::exp2(kMarkerLevel / 4.0f);
}

// The four markers of a face model's window centred at (cx, cy): dots of radius 2 pixels of
// the search level at the centres of the marker cells, 10 level pixels above and below the
// centre and 10 (frontal) or 6 (yn45) left and right.
inline void draw_face_markers(Float_Matrix& plane, float cx, float cy, int inset) {
  const float s = std::exp2(kMarkerLevel / 4.0f);
  const float h = 10.0f - 4.0f * inset;
  for (float dx : {-h, h})
    for (float dy : {-10.0f, 10.0f}) draw_dot(plane, cx + dx * s, cy + dy * s, 2.0f * s);
}

}  // namespace landmark_testing
