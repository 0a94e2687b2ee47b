// The private exports: the latest tracked frame of batch detection, a face's template count,
// a gallery group's level-1 clustering aggressiveness and face attributes without the pose
// shift.
#include <vector>

#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/export_support.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using namespace shared_internals;

int zvr_get_latest_frame_results(zvr_context_type context, zvr_face_list_type* faces,
                                 int* frame_number) {
  if (faces == nullptr || frame_number == nullptr) return kNullDestination;
  *frame_number = -1;
  faces->length = -1;
  faces->faces = nullptr;
  return export_frame(
      [&] {
        check_context(context, true, false, true);
        if (!context->batch_detector) {
          ZVR_RAISE(SDK_REQUIRES_BATCH_MODE_DETECTION, "zvr_get_latest_frame_results", __LINE__);
        }
        int number = -1;
        const std::vector<Object> latest =
            context->batch_detector->get_latest_frame_results(number);
        const zvr_face_list_type list = make_face_list(latest);
        faces->length = list.length;
        faces->faces = list.faces;
        faces->source_name_length = 0;
        faces->source_name = nullptr;
        *frame_number = number;
      },
      [&] {
        *frame_number = -1;
        faces->length = -1;
        faces->faces = nullptr;
      });
}

int zvr_private_get_num_templates(zvr_context_type context, zvr_face_type face,
                                  int* num_templates) {
  return export_frame([&] {
    check_context(context);
    check_face(face);
    check_destination(num_templates, "zvr_private_get_num_templates");
    *num_templates = face_object(face)->templates.count();
  });
}

int zvr_set_level_1_clustering_aggressiveness(zvr_context_type context,
                                              zvr_gallery_group_type* group, int aggressiveness) {
  constexpr const char* kName = "zvr_set_level_1_clustering_aggressiveness";
  return export_frame([&] {
    check_context(context, false, false, false, false, true);
    check_destination(group, kName);
    check_gallery_group(*group);
    if (aggressiveness < 0 || aggressiveness > 10) {
      ZVR_RAISE(SDK_INVALID_CLUSTERING_AGGRESSIVENESS, kName, __LINE__);
    }
    reinterpret_cast<Gallery_Group*>(*group)->set_level_1_clustering_aggressiveness(aggressiveness);
  });
}

int zvr_get_unshifted_face_attributes(zvr_face_type face, zvr_face_attributes_type* attributes) {
  int code = export_frame([&] {
    check_destination(attributes, "zvr_get_unshifted_face_attributes");
    check_face(face);
  });
  // The accessor's own code is handed back unchanged, its record as it left it.
  if (code == 0) code = zvr_get_face_attributes(face, attributes);
  if (code != 0) return code;
  return export_frame([&] {
    const Detected_Object& d = geometry_detection(*face_object(face));
    attributes->x = d.x;
    attributes->y = d.y;
    check_face_attributes(*attributes);
  });
}
