// Template_Extractor: turns a detected face into the recognition templates of one recognizer
// kind, one per model side (and mirror) whose widened yaw range holds the face's yaw.
//
// Per stage of a model side the face is warped so that its left eye, right eye and nose base
// land on the stage's reference points, lighting-corrected, and wavelet-transformed; each
// feature of the stage then projects a few coefficient-gain products and encodes the projection
// by the rank order of its magnitudes ("ordering") and by quantised magnitude ratios
// ("magnitude").
//
// OWNERSHIP: the models belong to the model manager and must outlive the extractor.
//
// THREADS: immutable after construction; several threads may extract at once, each on its own
// face. Image has no lock: build the image's gray float planes (get_float_channels(0)) before
// extracting faces of one image from several threads.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "production/core/detection/object.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"
#include "production/core/recognition/models/recognition_model_group.hpp"
#include "production/core/types/image.hpp"

class Template_Extractor {
 public:
  // The inputs of one stage's features: the wavelet coefficients of the template box and the
  // gains of the lighting step.
  struct transform_t {
    Array<float> coefficients;
    Array<float> gains;
  };

  // Limits of the per-feature scratch space (the model loader keeps features inside them).
  static constexpr int kMaxInputs = 45;
  static constexpr int kMaxCodeLength = 16;

  // Kinds 0, 2, 3, 4; any other raises ERR_UNIMPLEMENTED (line 54). Sets the calling thread's
  // OpenMP thread count to thread_count, clamped to 1 .. the runtime's limit.
  Template_Extractor(Recognition_Model_Group models, float yaw_tolerance, int thread_count,
                     int unused, bool extract_thumbnails);

  // Stores the face's templates for this extractor's kind, unless it already holds them. A
  // failure leaves the face unchanged; a face that is not recognisable gets an empty list.
  void extract(const boost::shared_ptr<Image>& image, Object& face) const;

  // Whether extract would make at least one template; raises nothing.
  bool is_recognizable_object(const Object& face) const;

  // One precode per stage of the side (at most as many as the model file has stages).
  static Array<Precode> extract_precodes(const Recognition_Model& model, Image& image,
                                         const Array_List<Detected_Object>& landmarks, int side,
                                         bool reflected,
                                         const boost::shared_ptr<Filter_5>& lighting_filter);

  // The face plane warped onto the stage's reference points (window: warp_rect less a pixel on
  // every side). Non-finite alignments and scales below 1/128 raise ERR_UNIMPLEMENTED.
  static Float_Matrix align_face(const Float_Matrix& plane,
                                 const Array_List<Detected_Object>& landmarks,
                                 const Recognition_Model::stage_metadata_t& stage);

  // The wavelet coefficients of template_rect at levels 0..2 in gathering order.
  static Array<float> gather_coefficients(const Wavelet_Transform& transform,
                                          const Rect_Generic<int>& template_rect);
  // Eight gains per level: g1, g2 alternately, each times the level's scale.
  static Array<float> make_gains(float g1, float g2, const Array<float>& level_scales, int levels);

  static Precode quantize_stage(const transform_t& transform,
                                const Array<Recognition_Feature>& features, int side);
  // Writes u ordering bytes and min(u, b) magnitude bytes of the n projected values w.
  static void quantize_feature(const float* w, int n, const float* magnitude_offsets,
                               const float* magnitude_scales, int u, int b, std::uint8_t* ordering,
                               std::uint8_t* magnitude);

  const Recognition_Model_Group& models() const { return models_; }
  float yaw_tolerance() const { return yaw_tolerance_; }
  bool extract_reflected() const { return extract_reflected_; }
  bool extract_thumbnails() const { return extract_thumbnails_; }
  const boost::shared_ptr<Filter_5>& lighting_filter() const { return lighting_filter_; }

 private:
  Recognition_Model_Group models_;
  boost::shared_ptr<Filter_5> lighting_filter_;
  float yaw_tolerance_ = 0.0f;
  bool extract_reflected_ = false;
  bool extract_thumbnails_ = false;
};

// The landmarks mirrored within the window: x becomes x_start + x_end - x, and the first two
// exchange places (the mirrored right eye becomes the left eye).
Array_List<Detected_Object> reflect_landmarks(const Array_List<Detected_Object>& landmarks,
                                              const Rect_Generic<int>& window);

// Appends the plane's values inside r, row by row; r must lie inside the plane's window.
void append_window(float*& out, const Float_Matrix& plane, const Rect_Generic<int>& r);
