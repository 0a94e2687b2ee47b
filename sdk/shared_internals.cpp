/*
 * Validates the arguments, settings and contexts handed to the SDK, and turns a bad one into an
 * Exception carrying a specific error code. A check that finds nothing wrong simply returns, so a
 * caller runs the checks it needs before touching the data. Checks for compound records call the
 * checks for their parts, from track list to track to face and visual instance to raw image, and
 * the first failing test decides which code is reported. The recognizer comparisons dereference
 * their handles, so the null and context checks have to come first. A final helper translates the
 * models' landmark categories into the numbering of the public interface.
 */
#include "sdk/shared_internals.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "sdk/context.hpp"

namespace shared_internals {

namespace {

// The method named in every Exception a check raises.
#define CHECK(condition, code, function)                   \
  do {                                                     \
    if (!(condition)) ZVR_RAISE(code, function, __LINE__); \
  } while (false)

// Settings flags are ints, so any nonzero value counts as enabled, not just 1.
bool on(int flag) { return flag != 0; }

// The common start of the list checks: a length not below 0 and, when it is above 0, an array;
// true when there are members to check.
bool check_counted(int length, const void* array, int code, const char* function) {
  // A null array is accepted when the length is 0, so an empty list needs no storage. Length 2
  // with a null array raises, and so does length -1 with any array.
  if (length < 0 || (length > 0 && array == nullptr)) {
    // The code arrives here as a run-time value, so its name is looked up with error_code_name.
    // The function name is that of the calling check, while file and line point at this helper.
    throw Exception(code, error_code_name(code), function, __FILE__, __LINE__, nullptr);
  }
  return length > 0;
}

// The faces of a face list or a track: counted, each present.
void check_faces(const zvr_face_list_type& faces, int code, const char* function) {
  // The passed code covers only the shape of the list. A null entry inside it is reported by
  // check_face as SDK_NULL_FACE, whatever code the caller supplied.
  if (!check_counted(faces.length, faces.faces, code, function)) return;
  for (int i = 0; i < faces.length; ++i) check_face(faces.faces[i]);
}

}  // namespace

// The order of the first three tests matters: the registry is asked about the pointer before
// has_magic() and the settings read through it. Each need_ flag then adds one requirement, so with
// all of them false only the context itself is validated.
void check_context_in_order(zvr_context_type context, bool need_detection, bool need_landmarks,
                            bool need_tracking, bool need_extraction, bool need_comparison,
                            bool need_extraction_or_comparison) {
  constexpr const char* kName = "shared_internals::check_context";
  CHECK(context != nullptr, SDK_NULL_CONTEXT, kName);
  CHECK(context_registry::contains(context), SDK_CONTEXT_NOT_INITIALIZED, kName);
  CHECK(context->has_magic(), SDK_CORRUPT_CONTEXT, kName);
  const zvr_settings_type& s = context->settings;
  CHECK(!need_detection || on(s.detection_enabled), SDK_REQUIRES_DETECTION_ENABLED, kName);
  CHECK(!need_landmarks || on(s.landmarks_enabled), SDK_REQUIRES_LANDMARKS_ENABLED, kName);
  CHECK(!need_tracking || on(s.tracking_enabled), SDK_REQUIRES_TRACKING_ENABLED, kName);
  CHECK(!need_extraction || on(s.extraction_enabled), SDK_REQUIRES_EXTRACTION_ENABLED, kName);
  CHECK(!need_comparison || on(s.comparison_enabled), SDK_REQUIRES_COMPARISON_ENABLED, kName);
  // Either feature satisfies this one, unlike the two separate tests above, which each insist on
  // their own flag.
  CHECK(!need_extraction_or_comparison || on(s.extraction_enabled) || on(s.comparison_enabled),
        SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED, kName);
}

// Tests combinations of features first and the ranges of single values afterwards, so a conflict
// between features is reported ahead of a bad number. Values belonging to a disabled feature are
// mostly skipped, which lets them hold anything.
void check_settings(const zvr_settings_type& s) {
  constexpr const char* kName = "shared_internals::check_settings";
  const bool detection = on(s.detection_enabled);
  const bool landmarks = on(s.landmarks_enabled);
  const bool tracking = on(s.tracking_enabled);
  const bool extraction = on(s.extraction_enabled);
  // Extraction and comparison both depend on a recognizer, so either one makes the recognizer
  // settings below count.
  const bool recognition = extraction || on(s.comparison_enabled);
  CHECK(!(landmarks && !detection), SDK_LANDMARKS_REQUIRE_DETECTION, kName);
  CHECK(!(detection && on(s.detect_best_face_only) && !landmarks),
        SDK_DETECT_BEST_FACE_REQUIRES_LANDMARKS, kName);
  CHECK(!(tracking && !detection), SDK_TRACKING_REQUIRES_DETECTION, kName);
  CHECK(!(landmarks && !on(s.use_serial_face_detection) && on(s.manual_landmarks)),
        SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION, kName);
  if (tracking) {
    // Only a positive count conflicts with discarding tracks. A count of -1 passes here and is
    // caught by the range test on num_visual_instances further down.
    CHECK(!(on(s.discard_completed_tracks) && s.num_visual_instances > 0),
          SDK_DISCARD_COMPLETED_TRACKS_REQUIRES_NO_VISUAL_INSTANCES, kName);
    CHECK(!on(s.extract_thumbnails), SDK_EXTRACT_THUMBNAILS_REQUIRES_TRACKING_DISABLED, kName);
    CHECK(!(extraction && on(s.automatic_extraction)),
          SDK_AUTOMATIC_EXTRACTION_REQUIRES_TRACKING_DISABLED, kName);
  } else if (extraction && on(s.automatic_extraction)) {
    // Landmarks without detection were already rejected above, so if this fails landmarks are off
    // too. Testing detection first makes that case report the missing detection.
    CHECK(detection, SDK_AUTOMATIC_EXTRACTION_REQUIRES_DETECTION, kName);
    CHECK(landmarks, SDK_AUTOMATIC_EXTRACTION_REQUIRES_LANDMARKS, kName);
  }
  // Recognizer 1 accepts landmark range 3 only. This runs before the general range test, so
  // recognizer 1 with range 7 reports this code rather than SDK_INVALID_LANDMARK_RANGE.
  CHECK(!(recognition && s.recognizer == 1 && s.landmark_range != 3),
        SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE, kName);
  check_detection_settings(s);
  CHECK(!landmarks || (s.landmark_range >= 0 && s.landmark_range <= 3), SDK_INVALID_LANDMARK_RANGE,
        "shared_internals::check_landmark_range");
  // Detection is known to be on at this point, because tracking without it was rejected earlier.
  if (tracking) {
    constexpr const char* kTracking = "shared_internals::check_tracking_settings";
    CHECK(s.tracking_cutoff >= -5 && s.tracking_cutoff <= 5, SDK_INVALID_TRACKING_CUTOFF,
          kTracking);
    CHECK(s.num_visual_instances >= 0, SDK_INVALID_NUM_VISUAL_INSTANCES, kTracking);
  }
  CHECK(!recognition || (s.recognizer >= 0 && s.recognizer <= 2), SDK_INVALID_RECOGNIZER,
        "shared_internals::check_recognizer");
}

// Does nothing when detection is disabled, so leftover detection values can't make a context fail.
// The limits are inclusive unless the comparison says otherwise.
void check_detection_settings(const zvr_settings_type& s) {
  constexpr const char* kName = "shared_internals::check_detection_settings";
  if (!on(s.detection_enabled)) return;
  CHECK(s.min_size >= -2, SDK_INVALID_MIN_SIZE, kName);
  // The lower bound is min_size itself, so the pair must be ordered: min_size 20 with max_size 10
  // raises, while 20 with 20 passes. Since min_size was tested first, max_size can't end up below
  // -2.
  CHECK(s.max_size <= 100 && s.max_size >= s.min_size, SDK_INVALID_MAX_SIZE, kName);
  CHECK(s.adaptive_min_size >= 0.0f, SDK_INVALID_ADAPTIVE_MIN_SIZE, kName);
  // Together with the test above this keeps 0 <= adaptive_min_size <= adaptive_max_size <= 1.
  CHECK(s.adaptive_max_size <= 1.0f && s.adaptive_min_size <= s.adaptive_max_size,
        SDK_INVALID_ADAPTIVE_MAX_SIZE, kName);
  CHECK(s.detection_threshold >= -1.0f, SDK_INVALID_DETECTION_THRESHOLD, kName);
  // The four edges matter only when the region is in use. Equal opposite edges are accepted.
  if (on(s.use_search_region)) {
    CHECK(s.search_region_left >= 0.0f && s.search_region_top >= 0.0f &&
              s.search_region_right >= 0.0f && s.search_region_bottom >= 0.0f &&
              s.search_region_left <= s.search_region_right &&
              s.search_region_top <= s.search_region_bottom,
          SDK_INVALID_SEARCH_REGION, "shared_internals::check_search_region");
  }
  CHECK(s.num_detection_threads > 0, SDK_INVALID_NUM_DETECTION_THREADS, kName);
  CHECK(s.image_queue_size >= 2, SDK_INVALID_IMAGE_QUEUE_SIZE, kName);
  CHECK(s.search_pruning_aggressiveness >= 0 && s.search_pruning_aggressiveness <= 4,
        SDK_INVALID_SEARCH_PRUNING_AGGRESSIVENESS, kName);
  // A results callback can only be combined with batch detection, so serial mode with a callback
  // set is refused.
  CHECK(!(s.results_callback != nullptr && on(s.use_serial_face_detection)),
        SDK_CALLBACK_FUNCTION_REQUIRES_BATCH_MODE_DETECTION, kName);
}

void check_image(zvr_image_type image) {
  CHECK(image != nullptr, SDK_NULL_IMAGE, "shared_internals::check_image");
}

// Also applied to each member of a face list or track through check_faces.
void check_face(zvr_face_type face) {
  CHECK(face != nullptr, SDK_NULL_FACE, "shared_internals::check_face");
}

void check_gallery(zvr_gallery_type gallery) {
  CHECK(gallery != nullptr, SDK_NULL_GALLERY, "shared_internals::check_gallery");
}

void check_similarity_matrix(zvr_similarity_matrix_type matrix) {
  CHECK(matrix != nullptr, SDK_NULL_SIMILARITY_MATRIX, "shared_internals::check_similarity_matrix");
}

void check_gallery_group(zvr_gallery_group_type gallery_group) {
  CHECK(gallery_group != nullptr, SDK_NULL_GALLERY_GROUP, "shared_internals::check_gallery_group");
}

void check_bounding_box_style(int style) {
  CHECK(style >= 0 && style <= 1, SDK_INVALID_BOUNDING_BOX_STYLE,
        "shared_internals::check_bounding_box_style");
}

// The comparison is written so that a NaN width fails as well, since NaN > 0 is false.
void check_dimensions(float width, float /*height: not tested*/) {
  CHECK(width > 0.0f, SDK_INVALID_WIDTH, "shared_internals::check_dimensions");
}

// Angles are in degrees with both ends included, so -180 and 180 both pass. A NaN angle fails
// because its comparisons are false.
void check_rotation(float yaw, float pitch, float roll) {
  constexpr const char* kName = "shared_internals::check_rotation";
  CHECK(yaw >= -180.0f && yaw <= 180.0f, SDK_INVALID_YAW, kName);
  CHECK(pitch >= -180.0f && pitch <= 180.0f, SDK_INVALID_PITCH, kName);
  CHECK(roll >= -180.0f && roll <= 180.0f, SDK_INVALID_ROLL, kName);
}

void check_face_attributes(zvr_face_attributes_type a) {
  check_dimensions(a.width, a.height);
  check_rotation(a.yaw, a.pitch, a.roll);
  CHECK(a.num_landmarks >= 0, SDK_INVALID_FACE_ATTRIBUTES,
        "shared_internals::check_face_attributes");
}

// The accepted range 0 to 8 matches the values that model_category_to_zvr_landmark_category
// returns.
void check_landmark_category(int category) {
  CHECK(category >= 0 && category <= 8, SDK_INVALID_LANDMARK_CATEGORY,
        "shared_internals::check_landmark_category");
}

// An empty list passes. Otherwise one bad category rejects the list, with the code of the category
// check rather than that of the list.
void check_landmark_list(zvr_landmark_list_type list) {
  constexpr const char* kName = "shared_internals::check_landmark_list";
  if (!check_counted(list.length, list.landmarks, SDK_INVALID_LANDMARK_LIST, kName)) return;
  for (int i = 0; i < list.length; ++i) check_landmark_category(list.landmarks[i].category);
}

// Fewer than three points can't enclose an area.
void check_polygon(zvr_polygon_type polygon) {
  CHECK(polygon.length >= 3, SDK_INVALID_POLYGON, "shared_internals::check_polygon");
}

void check_string(zvr_string_type string) {
  constexpr const char* kName = "shared_internals::check_string";
  CHECK(string.length >= 0, SDK_INVALID_STRING, kName);
  CHECK(string.length == 0 || string.string != nullptr, SDK_INVALID_STRING, kName);
  // A zero-length record with no text has nothing to measure.
  if (string.string == nullptr) return;
  // One byte more than the stated length is examined, so that the terminator is included. The
  // addition is done in size_t because length + 1 would overflow an int at INT_MAX.
  const std::size_t limit = static_cast<std::size_t>(string.length) + 1;
  // The text must end exactly where length says. For length 3, "abc" gives 3 and passes, "ab"
  // gives 2 and raises, and "abcd" stops at the limit of 4 and raises.
  CHECK(strnlen(string.string, limit) == static_cast<std::size_t>(string.length),
        SDK_INVALID_STRING, kName);
}

void check_id_list(zvr_id_list_type list) {
  constexpr const char* kName = "shared_internals::check_id_list";
  check_counted(list.length, list.ids, SDK_INVALID_ID_LIST, kName);
}

// A cluster is itself an ID list. The outer list may be empty, but a cluster in it may not.
void check_cluster_list(zvr_cluster_list_type list) {
  constexpr const char* kName = "shared_internals::check_cluster_list";
  if (!check_counted(list.length, list.clusters, SDK_INVALID_CLUSTER_LIST, kName)) return;
  for (int i = 0; i < list.length; ++i) {
    // Runs before the emptiness test, so a cluster of negative length reports SDK_INVALID_ID_LIST,
    // and one of length 0 reports SDK_INVALID_CLUSTER_LIST.
    check_id_list(list.clusters[i]);
    CHECK(list.clusters[i].length != 0, SDK_INVALID_CLUSTER_LIST, kName);
  }
}

// Unlike the list checks, this one treats empty data as an error.
void check_flat_data(zvr_flat_data_type data) {
  constexpr const char* kName = "shared_internals::check_flat_data";
  CHECK(data.length != 0, SDK_INVALID_FLAT_DATA, kName);
  CHECK(data.data != nullptr, SDK_INVALID_FLAT_DATA, kName);
}

void check_raw_image_color_space(int color_space) {
  CHECK(color_space >= 0 && color_space <= 4, SDK_INVALID_COLOR_SPACE,
        "shared_internals::check_raw_image_color_space");
}

void check_raw_image(zvr_raw_image_type image) {
  constexpr const char* kName = "shared_internals::check_raw_image";
  CHECK(image.data != nullptr, SDK_INVALID_RAW_IMAGE, kName);
  CHECK(image.width > 0, SDK_INVALID_RAW_IMAGE, kName);
  CHECK(image.height > 0, SDK_INVALID_RAW_IMAGE, kName);
  // Must come before the table lookup below, which uses the color space as an index and would read
  // outside the array for a value beyond 0 to 4.
  check_raw_image_color_space(image.color_space);
  // Indexed by color space, so the entries must stay in step with the range in
  // check_raw_image_color_space.
  constexpr int kBytesPerPixel[] = {1, 3, 3, 4, 3};
  // Computed in 64 bits because a large width times 4 would overflow an int.
  const std::int64_t row = std::int64_t{image.width} * kBytesPerPixel[image.color_space];
  // Rows may be padded but not short. A width of 101 in color space 1 needs 303 bytes, so 304
  // passes and 300 raises.
  CHECK(image.bytes_per_line >= row, SDK_INVALID_RAW_IMAGE, kName);
  // The whole buffer must be addressable with the int offsets the converters use.
  CHECK(std::int64_t{image.height} * image.bytes_per_line <= INT_MAX, SDK_INVALID_RAW_IMAGE, kName);
}

void check_face_list(zvr_face_list_type list) {
  constexpr const char* kName = "shared_internals::check_face_list";
  check_faces(list, SDK_INVALID_FACE_LIST, kName);
  CHECK(list.source_name_length >= 0, SDK_INVALID_FACE_LIST, kName);
  // A named length with no name would be read past by whoever trusts it.
  CHECK(list.source_name_length == 0 || list.source_name != nullptr, SDK_INVALID_FACE_LIST, kName);
}

// An image without faces is a valid entry, since check_face_list accepts a length of 0.
void check_image_results_list(zvr_image_results_list_type list) {
  constexpr const char* kName = "shared_internals::check_image_results_list";
  if (!check_counted(list.length, list.results, SDK_INVALID_IMAGE_RESULTS_LIST, kName)) return;
  for (int i = 0; i < list.length; ++i) check_face_list(list.results[i]);
}

void check_track_summary(zvr_track_summary_type summary) {
  constexpr const char* kName = "shared_internals::check_track_summary";
  CHECK(summary.track_id >= 0, SDK_INVALID_TRACK_SUMMARY, kName);
  CHECK(summary.start_frame_number >= 0, SDK_INVALID_TRACK_SUMMARY, kName);
  // Equal start and stop frames are allowed, which describes a track of a single frame.
  CHECK(summary.stop_frame_number >= summary.start_frame_number, SDK_INVALID_TRACK_SUMMARY, kName);
}

void check_visual_instance(zvr_visual_instance_type instance) {
  CHECK(instance.frame_number >= 0, SDK_INVALID_VISUAL_INSTANCE,
        "shared_internals::check_visual_instance");
  // A bad image is reported as SDK_INVALID_RAW_IMAGE, not as an invalid visual instance.
  check_raw_image(instance.image);
}

// Goes from the summary to the faces and then to the visual instances. Both arrays may be empty,
// but the minimum, maximum and average widths must be positive even then.
void check_track(zvr_track_type track) {
  constexpr const char* kName = "shared_internals::check_track";
  check_track_summary(track.summary);
  check_dimensions(track.summary.min_dim_width, track.summary.min_dim_height);
  check_dimensions(track.summary.max_dim_width, track.summary.max_dim_height);
  check_dimensions(track.summary.avg_dim_width, track.summary.avg_dim_height);
  check_faces(track.tracked_faces, SDK_INVALID_TRACK, kName);
  if (!check_counted(track.num_visual_instances, track.visual_instances, SDK_INVALID_TRACK,
                     kName)) {
    return;
  }
  for (int i = 0; i < track.num_visual_instances; ++i) {
    check_visual_instance(track.visual_instances[i]);
  }
}

void check_track_list(zvr_track_list_type list) {
  constexpr const char* kName = "shared_internals::check_track_list";
  CHECK(list.length >= 0, SDK_INVALID_TRACK_LIST, kName);
  CHECK(list.source_name_length >= 0, SDK_INVALID_TRACK_LIST, kName);
  // Both lengths have been tested by now, so an empty list still needs a valid source_name_length,
  // while its tracks pointer is ignored.
  if (list.length == 0) return;
  CHECK(list.tracks != nullptr, SDK_INVALID_TRACK_LIST, kName);
  for (int i = 0; i < list.length; ++i) check_track(list.tracks[i]);
}

namespace {

// Reads the context directly, so the context must already have passed check_context_in_order.
void check_same_recognizer(zvr_context_type context, int object_recognizer_type) {
  if (context->recognizer_type != object_recognizer_type) {
    // The one internal code that the interface reports as "Requires the same recognizer".
    ZVR_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT,
              "shared_internals::check_recognizer_compatibility", __LINE__);
  }
}

}  // namespace

// The handle is the address of the internal Gallery and is dereferenced at once, so check_gallery
// has to come first.
void check_recognizer_compatibility(zvr_context_type context, zvr_gallery_type gallery) {
  const Recognizer* recognizer = reinterpret_cast<const Gallery*>(gallery)->recognizer();
  // A gallery without a recognizer counts as kind 0: it matches a context whose recognizer_type is
  // 0 and raises for one of type 1.
  check_same_recognizer(context, recognizer != nullptr ? recognizer->models.kind : 0);
}

void check_recognizer_compatibility(zvr_context_type context, zvr_similarity_matrix_type matrix) {
  // The matrix may have no recognizer either, and is then treated as kind 0, as for a gallery.
  const auto& recognizer = reinterpret_cast<const Similarity_Matrix*>(matrix)->recognizer();
  check_same_recognizer(context, recognizer != nullptr ? recognizer->models.kind : 0);
}

void check_recognizer_compatibility(zvr_context_type context,
                                    zvr_gallery_group_type gallery_group) {
  // The group's recognizer is used without a null case, so its own kind is always what gets
  // compared.
  check_same_recognizer(
      context, reinterpret_cast<const Gallery_Group*>(gallery_group)->recognizer().models.kind);
}

// The two numberings differ in order, not just by an offset: 3 to 5 become 0 to 2, 10 and 11
// become 3 and 4, and 6 to 9 become 5 to 8. Model category 10, for example, gives 3.
int model_category_to_zvr_landmark_category(int model_category) {
  switch (model_category) {
    case 3:
      return 0;  // left eye
    case 4:
      return 1;  // right eye
    case 5:
      return 2;  // nose base
    case 10:
      return 3;  // nose bridge
    case 11:
      return 4;  // eye-nose
    case 6:
      return 5;  // left upper cheek
    case 7:
      return 6;  // left lower cheek
    case 8:
      return 7;  // right upper cheek
    case 9:
      return 8;  // right lower cheek
    // Model categories outside 3 to 11 have no public counterpart and raise instead of being
    // mapped to a neighbor.
    default:
      ZVR_RAISE(SDK_INVALID_LANDMARK_CATEGORY,
                "shared_internals::model_category_to_zvr_landmark_category", __LINE__);
  }
}

}  // namespace shared_internals
