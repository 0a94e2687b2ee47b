// The argument checks of the exported interface. Each check tests its argument in a fixed
// order and raises an Exception with the internal SDK_ code of the first test that fails; a
// check that passes changes nothing. Stateless: safe from any thread.
#pragma once

#include "sdk/context.hpp"
#include "sdk/zvr.hpp"

namespace shared_internals {

// Null, unregistered (looked up without reading the context), corrupt, then the features
// asked for, in the order of the arguments.
void check_context_in_order(zvr_context_type context, bool need_detection,
                            bool need_landmarks, bool need_tracking, bool need_extraction,
                            bool need_comparison, bool need_extraction_or_comparison);

// check_context_in_order, with the case of every export (a live context that has what is
// asked for) decided inline; anything else takes the tests in order for its code.
inline void check_context(zvr_context_type context, bool need_detection = false,
                          bool need_landmarks = false, bool need_tracking = false,
                          bool need_extraction = false, bool need_comparison = false,
                          bool need_extraction_or_comparison = false) {
  if (context != nullptr && context_registry::contains(context) && context->has_magic()) {
    const zvr_settings_type& s = context->settings;
    if ((!need_detection || s.detection_enabled != 0) &&
        (!need_landmarks || s.landmarks_enabled != 0) &&
        (!need_tracking || s.tracking_enabled != 0) &&
        (!need_extraction || s.extraction_enabled != 0) &&
        (!need_comparison || s.comparison_enabled != 0) &&
        (!need_extraction_or_comparison || s.extraction_enabled != 0 ||
         s.comparison_enabled != 0)) {
      return;
    }
  }
  check_context_in_order(context, need_detection, need_landmarks, need_tracking,
                         need_extraction, need_comparison, need_extraction_or_comparison);
}

// The whole record, as zvr_initialize_context takes it; the detection words only with
// detection on. Float checks fail on NaN.
void check_settings(const zvr_settings_type& settings);
void check_detection_settings(const zvr_settings_type& settings);

void check_image(zvr_image_type image);
void check_face(zvr_face_type face);
void check_gallery(zvr_gallery_type gallery);
void check_similarity_matrix(zvr_similarity_matrix_type matrix);
void check_gallery_group(zvr_gallery_group_type gallery_group);
void check_bounding_box_style(int style);
void check_dimensions(float width, float height);
void check_rotation(float yaw, float pitch, float roll);
void check_face_attributes(zvr_face_attributes_type attributes);
void check_landmark_category(int category);
void check_landmark_list(zvr_landmark_list_type list);
void check_polygon(zvr_polygon_type polygon);
// Reads at most length + 1 bytes of the text.
void check_string(zvr_string_type string);
void check_id_list(zvr_id_list_type list);
void check_cluster_list(zvr_cluster_list_type list);
void check_flat_data(zvr_flat_data_type data);
void check_raw_image_color_space(int color_space);
void check_raw_image(zvr_raw_image_type image);
void check_face_list(zvr_face_list_type list);
void check_image_results_list(zvr_image_results_list_type list);
void check_track_summary(zvr_track_summary_type summary);
void check_visual_instance(zvr_visual_instance_type instance);
void check_track(zvr_track_type track);
void check_track_list(zvr_track_list_type list);

// The object was made with the context's recognizer type (else 114); the context has passed
// check_context.
void check_recognizer_compatibility(zvr_context_type context, zvr_gallery_type gallery);
void check_recognizer_compatibility(zvr_context_type context, zvr_similarity_matrix_type matrix);
void check_recognizer_compatibility(zvr_context_type context, zvr_gallery_group_type gallery_group);

// The public landmark category of a detection model's landmark category.
int model_category_to_zvr_landmark_category(int model_category);

}  // namespace shared_internals
