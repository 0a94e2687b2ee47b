/* zentrova_sdk: the face library's exported C interface (valid C99 and C++).
 *
 * A caller initialises the library with a models folder (zvr_initialize_sdk), makes contexts
 * from checked settings (zvr_initialize_context) and gets every failure as a result code
 * 0 to 134 whose text is zvr_error_message(code); zvr_codes.hpp names the codes.
 *
 * Ownership: every handle, reference holder and list the library hands out is the caller's
 * and goes back once through its free or release function below; arrays and texts inside the
 * lists are taken with malloc and given back with free. Free and release functions accept
 * null handles and null arrays.
 *
 * Threads: zvr_initialize_sdk, zvr_finalize_sdk and zvr_initialize_context are serialised by
 * the library; a context, and every object made through it, is used by one thread at a time;
 * zvr_finalize_sdk must not overlap any other call. */
#ifndef ZVR_HPP
#define ZVR_HPP

#include "raw_image/raw_image.hpp"
#include "sdk/zvr_codes.hpp"

#ifdef __cplusplus
// C linkage keeps the names unmangled, so C callers can link to them; default visibility exports
// them even when the library is built with hidden symbols.
#define ZVR_API extern "C" __attribute__((visibility("default")))
#else
// C has no extern "C", so the plain form declares the same symbol there.
#define ZVR_API extern __attribute__((visibility("default")))
#endif

/* Handles: pointers to records the caller never looks into. */
typedef struct zvr_context_struct* zvr_context_type;
// Each handle points to its own incomplete struct, so the compiler rejects a gallery where a face
// is expected.
typedef struct zvr_image_struct* zvr_image_type;
typedef struct zvr_face_struct* zvr_face_type;
// Inside the library this is the address of a Gallery object under another type, so converting
// takes a reinterpret_cast and no copy.
typedef struct zvr_gallery_struct* zvr_gallery_type;
typedef struct zvr_similarity_matrix_struct* zvr_similarity_matrix_type;
typedef struct zvr_gallery_group_struct* zvr_gallery_group_type;
// Readers and writers are opened without a context, unlike most other objects here.
typedef struct zvr_file_reader_struct* zvr_file_reader_type;
typedef struct zvr_file_writer_struct* zvr_file_writer_type;

/* References: holders of an object another object owns; releasing one leaves the object. */
typedef struct zvr_face_reference_struct {
  // Borrowed from the owner: passing it to zvr_free_face would free it a second time when the
  // owner goes.
  zvr_face_type face;
} * zvr_face_reference_type;
typedef struct zvr_gallery_reference_struct {
  // Belongs to a matrix's caller or to a gallery group, depending on the export that filled it;
  // release the holder, not this gallery.
  zvr_gallery_type gallery;
} * zvr_gallery_reference_type;
typedef struct zvr_similarity_matrix_reference_struct {
  // The gallery's own matrix, which goes away with the gallery.
  zvr_similarity_matrix_type matrix;
} * zvr_similarity_matrix_reference_type;

/* Public landmark categories of zvr_landmark_type. */
typedef enum zvr_landmark_category {
  // The numbers are part of the interface, since landmark records carry them as plain ints.
  // Detection models number theirs differently: model category 6 becomes 5 here, and 10 becomes 3.
  zvr_landmark_left_eye = 0,
  zvr_landmark_right_eye = 1,
  zvr_landmark_nose_base = 2,
  zvr_landmark_nose_bridge = 3,
  zvr_landmark_eye_nose = 4,
  zvr_landmark_left_upper_cheek = 5,
  zvr_landmark_left_lower_cheek = 6,
  zvr_landmark_right_upper_cheek = 7,
  // The highest category accepted; 9 gives code 82, so a new one needs the check to change with
  // it.
  zvr_landmark_right_lower_cheek = 8
} zvr_landmark_category;

/* Face boundary styles: the standard polygon and a tighter one. */
typedef enum zvr_bounding_box_style {
  zvr_bounding_box_style_standard = 0,
  // The two styles are the whole range: 2 and -1 both give code 64.
  zvr_bounding_box_style_tight = 1
} zvr_bounding_box_style;

/* Face geometry records. */
typedef struct zvr_face_attributes_type {
  // May differ from the detection's own centre, which zvr_get_unshifted_face_attributes reports.
  float x;
  float y;
  // A width of 0 gives code 65 before the angles are looked at.
  float width;
  float height;
  // Runs from -180 to 180 with both ends accepted; 190 gives code 42.
  float yaw;
  float pitch;
  // NaN is refused with code 44, after yaw has been tested.
  float roll;
  float size;
  float confidence;
  // A negative count gives code 49. The landmarks themselves come from zvr_get_face_landmarks.
  int num_landmarks;
  int has_thumbnail;
  int frame_number;
  int track_id;
  int track_confidence_level;
} zvr_face_attributes_type;

typedef struct zvr_landmark_type {
  // Holds a zvr_landmark_category value as an int; a list with a 9 in its second entry fails with
  // 82.
  int category;
  float x;
  float y;
} zvr_landmark_type;

typedef struct zvr_vertex_type {
  float x;
  float y;
} zvr_vertex_type;

/* Lists, passed by value. A negative length counts as empty. */
typedef struct zvr_id_list_type {
  // As an argument, a length of -1 gives code 47, and so does a length of 2 with null ids.
  int length;
  int* ids;
} zvr_id_list_type;

typedef struct zvr_landmark_list_type {
  // A length of 1 with a null array gives code 50; the categories are tested once the array is
  // there.
  int length;
  zvr_landmark_type* landmarks;
} zvr_landmark_list_type;

typedef struct zvr_polygon_type {
  // Two vertices are refused with code 45.
  int length;
  zvr_vertex_type* vertices;
} zvr_polygon_type;

/* length characters and a terminating zero. */
typedef struct zvr_string_type {
  // Must be the exact length of the text: "abc" goes with 3, while 2 and 5 both give code 46. An
  // empty text with 0 passes.
  int length;
  char* string;
} zvr_string_type;

typedef struct zvr_score_list_type {
  // One length serves both arrays, so scores[i] belongs to ids[i].
  int length;
  float* scores;
  int* ids;
} zvr_score_list_type;

typedef struct zvr_cluster_list_type {
  int length;
  // A cluster of length 0 gives code 51 and one of length -1 gives 47, so empty clusters have to
  // be left out before the list is passed in.
  zvr_id_list_type* clusters;
} zvr_cluster_list_type;

typedef struct zvr_flat_data_type {
  // Unsigned, unlike the other lengths. Zero gives code 81 even when data is not null.
  unsigned int length;
  unsigned char* data;
} zvr_flat_data_type;

/* The faces belong to the list. */
typedef struct zvr_face_list_type {
  int length;
  // May be null when length is 0. With a length of 3, one null face in the middle fails the whole
  // list with code 7.
  zvr_face_type* faces;
  // Zero with a null name means no source. A negative length, or a positive one without a name,
  // gives code 75.
  int source_name_length;
  char* source_name;
} zvr_face_list_type;

/* Results callback of batch detection: non-zero fails the detection job. The image and the
 * faces are valid only during the call. */
typedef struct zvr_settings_type {
  // Landmarks and tracking depend on this: without it they give 26 and 27, and the detection words
  // below go unchecked.
  int detection_enabled;
  // With detection on, -2 is still accepted and -3 gives code 38.
  int min_size;
  // May equal min_size, as 7 and 7 do; 8 and 7 give code 39, and so does 101.
  int max_size;
  // NaN and negative values give code 40.
  float adaptive_min_size;
  // Gives code 41 when it is NaN or lies below adaptive_min_size, as with 0.6 and 0.5.
  float adaptive_max_size;
  // Negative values can be valid: -1 passes. NaN gives code 55.
  float detection_threshold;
  // Switching this on is not enough, because the default region itself fails with code 57; the
  // four sides must be set too.
  int use_search_region;
  // Must not lie right of search_region_right: 6 against 5 gives code 57. Fractions are dropped
  // when the detector's region is made, so 10.9 starts at 10.
  float search_region_left;
  float search_region_top;
  float search_region_right;
  float search_region_bottom;
  // Rules out a results callback, which gives code 29 together with it.
  int use_serial_face_detection;
  // Zero gives code 54 when detection is on.
  int num_detection_threads;
  // The default reaches the detector configuration as 16. In serial mode a queue of 1 gives code
  // 56.
  int image_queue_size;
  // A value of 5 is out of range and gives code 53.
  int search_pruning_aggressiveness;
  // Needs landmarks, else code 28. With detection off it is ignored and passes.
  int detect_best_face_only;
  // Cannot be combined with tracking; the pair gives code 32.
  int extract_thumbnails;
  // There is no user-data argument, so a callback has to reach its own state some other way, such
  // as a global. For an image without faces it gets length 0 and a null array.
  int (*results_callback)(int image_index, zvr_image_type image, zvr_face_list_type faces);
  int landmarks_enabled;
  // With landmarks on, 4 gives code 52. Range 2 is also tied to the recognizer: with comparison on
  // it gives 37 for the default one and passes for recognizer 0.
  int landmark_range;
  // Gives code 36 with landmarks on in batch mode.
  int manual_landmarks;
  int tracking_enabled;
  // Looked at only with tracking on: 5 passes and 6 gives code 59. The value selects a tracker
  // preset; -1 selects level 2.
  int tracking_cutoff;
  // With tracking on, a negative count gives code 58.
  int num_visual_instances;
  // Throwing completed tracks away while asking for visual instances of them gives code 31.
  int discard_completed_tracks;
  int shot_boundary_detection;
  float shot_boundary_threshold;
  // Exports that accept extraction or comparison are content with this switch alone.
  int extraction_enabled;
  int comparison_enabled;
  // With extraction on, 3 gives code 60. The choice also limits landmark_range.
  int recognizer;
  int num_comparison_threads;
  // Ignored while extraction is off. Otherwise it needs detection (34) and landmarks (35) and
  // cannot go with tracking (33).
  int automatic_extraction;
  int extraction_option;
} zvr_settings_type;

typedef struct zvr_image_results_list_type {
  int length;
  // One face list per image, each checked as a face list of its own: a list of length -1 in here
  // gives 75.
  zvr_face_list_type* results;
} zvr_image_results_list_type;

typedef struct zvr_dispersed_results_type {
  // One length for the three arrays, so entry i of each describes the same face.
  int length;
  int* frame_numbers;
  int* face_indexes;
  int* track_indexes;
} zvr_dispersed_results_type;

typedef struct zvr_track_summary_type {
  int track_id;
  // Must not be later than stop_frame_number: 5 and 4 give code 77.
  int start_frame_number;
  int stop_frame_number;
  float start_position_x;
  float start_position_y;
  float stop_position_x;
  float stop_position_y;
  float min_dim_width;
  float min_dim_height;
  float max_dim_width;
  float max_dim_height;
  // A zero average width gives code 65, tested after the frame range and before the tracked faces.
  float avg_dim_width;
  float avg_dim_height;
  float min_confidence;
  float max_confidence;
  float avg_confidence;
} zvr_track_summary_type;

typedef struct zvr_visual_instance_type {
  // Tested before the image: -1 gives code 78 even when the image is empty too.
  int frame_number;
  // An empty image, with null data and zero sizes, gives code 73.
  zvr_raw_image_type image;
} zvr_visual_instance_type;

typedef struct zvr_track_type {
  zvr_track_summary_type summary;
  zvr_face_list_type tracked_faces;
  // A count of 1 with a null visual_instances gives code 79, tested after the faces.
  int num_visual_instances;
  zvr_visual_instance_type* visual_instances;
} zvr_track_type;

/* faces_per_frame: one list per frame naming the tracks' faces (the arrays only are its). */
typedef struct zvr_track_list_type {
  // A positive length with null tracks gives code 80.
  int length;
  zvr_track_type* tracks;
  int source_name_length;
  char* source_name;
  int start_frame;
  int num_frames;
  // These are the same handles the tracks hold. Do not give one of these lists to
  // zvr_free_face_list, which would free faces that the tracks free again.
  zvr_face_list_type* faces_per_frame;
} zvr_track_list_type;

/* Lifecycle and version. */
ZVR_API int zvr_initialize_sdk(const char* models_path);
ZVR_API void zvr_finalize_sdk(void);
// The text is const and belongs to the library, so it must not be freed.
ZVR_API const char* zvr_version(void);

/* Result texts: never null; "Invalid error code" outside 0 to 134. */
ZVR_API const char* zvr_error_message(int code);

/* Settings and contexts. */
ZVR_API zvr_settings_type zvr_get_default_settings(void);
// Fills the caller's record by copy; editing that record later does not alter the context.
ZVR_API int zvr_get_settings(zvr_context_type context, zvr_settings_type* settings);
// The settings arrive by value, so the caller may change or drop the record afterwards. They have
// to pass check_settings, whose first failed test decides the code.
ZVR_API int zvr_initialize_context(zvr_settings_type settings, zvr_context_type* context);
// A handle that is no longer registered gives code 3 in check_context without being read.
ZVR_API int zvr_finalize_context(zvr_context_type context);

/* Handles, references and lists. */
ZVR_API void zvr_free_image(zvr_image_type image);
// For faces the caller owns singly; a face held by a list or a gallery goes with its holder.
ZVR_API void zvr_free_face(zvr_face_type face);
ZVR_API void zvr_free_gallery(zvr_gallery_type gallery);
ZVR_API void zvr_free_gallery_group(zvr_gallery_group_type gallery_group);
// Free a matrix before the galleries it was made from, because it refers to them.
ZVR_API void zvr_free_similarity_matrix(zvr_similarity_matrix_type matrix);
ZVR_API void zvr_close_file_reader(zvr_file_reader_type reader);
ZVR_API void zvr_close_file_writer(zvr_file_writer_type writer);
// Frees the holder alone; the face stays in its gallery.
ZVR_API void zvr_release_face_reference(zvr_face_reference_type reference);
ZVR_API void zvr_release_gallery_reference(zvr_gallery_reference_type reference);
ZVR_API void zvr_release_similarity_matrix_reference(
    zvr_similarity_matrix_reference_type reference);
// The list comes by value, so the caller's copy still holds the old pointer afterwards and must
// not be read or freed again.
ZVR_API void zvr_free_id_list(zvr_id_list_type list);
ZVR_API void zvr_free_landmark_list(zvr_landmark_list_type list);
ZVR_API void zvr_free_polygon(zvr_polygon_type polygon);
ZVR_API void zvr_free_string(zvr_string_type string);
ZVR_API void zvr_free_score_list(zvr_score_list_type list);
// Takes the id arrays of the clusters with it, so they must not be freed one by one.
ZVR_API void zvr_free_cluster_list(zvr_cluster_list_type list);
ZVR_API void zvr_free_flat_data(zvr_flat_data_type data);
// Frees the faces as well as the array and the source name; a handle copied out of the list is
// dead afterwards.
ZVR_API void zvr_free_face_list(zvr_face_list_type list);
ZVR_API void zvr_free_image_results_list(zvr_image_results_list_type list);
ZVR_API void zvr_free_dispersed_results(zvr_dispersed_results_type results);
// Covers tracks, faces and images; of the per-frame lists just the arrays are freed, since their
// faces belong to the tracks.
ZVR_API void zvr_free_track_list(zvr_track_list_type list);
/* A list of length ids (uninitialised; null ids for 0) for the caller to fill. */
ZVR_API int zvr_create_id_list(int length, zvr_id_list_type* list);

/* Images. Raw images handed out have unpadded rows; free them with zvr_raw_image_free. */
ZVR_API int zvr_create_image(zvr_raw_image_type raw_image, zvr_image_type* image);
ZVR_API int zvr_image_to_raw_image(zvr_image_type image, zvr_raw_image_type* raw_image);
/* At most one of width and height may be positive; 0 or -1 leaves a side open. */
ZVR_API int zvr_crop_face_from_image(zvr_context_type context, zvr_image_type image,
                                     zvr_face_type face, int width, int height, float padding,
                                     int rotate_upright, zvr_raw_image_type* raw_image);
/* 4 x log2(num_pixels x 2.69 / 32); negative infinity for 0. Needs no initialisation. */
ZVR_API int zvr_get_size_from_pixels(int num_pixels, float* size);

/* Face accessors. */
ZVR_API int zvr_get_face_attributes(zvr_face_type face, zvr_face_attributes_type* attributes);
ZVR_API int zvr_get_face_landmarks(zvr_face_type face, zvr_landmark_list_type* landmarks);
// The handle goes in by address, so the call can put another one in the caller's variable; do not
// rely on earlier copies of it.
ZVR_API int zvr_remove_face_landmarks(zvr_context_type context, zvr_face_type* face);
// The style is a plain int and is checked, so a value outside the enum gives code 64. Free the
// polygon with zvr_free_polygon.
ZVR_API int zvr_get_face_boundary(zvr_face_type face, int bounding_box_style,
                                  zvr_polygon_type* polygon);
ZVR_API int zvr_extract_face_thumbnail(zvr_context_type context, zvr_image_type image,
                                       zvr_face_type* face);
ZVR_API int zvr_get_face_thumbnail(zvr_context_type context, zvr_face_type face,
                                   zvr_raw_image_type* thumbnail);
ZVR_API int zvr_remove_face_thumbnail(zvr_context_type context, zvr_face_type* face);
// The text handed out is the caller's and goes back through zvr_free_string.
ZVR_API int zvr_get_face_string(zvr_context_type context, zvr_face_type face,
                                zvr_string_type* string);
ZVR_API int zvr_set_face_string(zvr_context_type context, zvr_face_type* face, const char* string);

/* Detection. */
ZVR_API int zvr_detect_faces(zvr_context_type context, zvr_image_type image,
                             zvr_face_list_type* faces);
ZVR_API int zvr_detect_face_landmarks(zvr_context_type context, zvr_image_type image,
                                      zvr_face_type* face);
ZVR_API int zvr_add_image_to_detection_queue(zvr_context_type context, zvr_image_type image);
// Free the results with zvr_free_image_results_list, which takes the faces of each image along.
ZVR_API int zvr_get_detection_results(zvr_context_type context,
                                      zvr_image_results_list_type* results);
// Takes the list by address because the source name and its length are stored in the caller's
// record.
ZVR_API int zvr_add_source_to_face_list(zvr_face_list_type* faces, const char* source_name);

/* Templates. */
ZVR_API int zvr_is_template_extractable(zvr_context_type context, zvr_face_type face, int* result);
ZVR_API int zvr_extract_face_template(zvr_context_type context, zvr_image_type image,
                                      zvr_face_type* face);
ZVR_API int zvr_remove_face_template(zvr_context_type context, zvr_face_type* face);
ZVR_API int zvr_face_has_template(zvr_context_type context, zvr_face_type face, int* result);

/* Galleries. Editing exports take a pointer to the caller's handle. */
ZVR_API int zvr_create_gallery(zvr_context_type context, zvr_gallery_type* gallery);
// The gallery goes in by address and the face by value, so the caller's face handle is left as it
// was.
ZVR_API int zvr_add_face(zvr_context_type context, zvr_gallery_type* gallery, zvr_face_type face,
                         int subject_id, int face_id);
ZVR_API int zvr_remove_face(zvr_context_type context, zvr_gallery_type* gallery, int face_id);
ZVR_API int zvr_remove_subject(zvr_context_type context, zvr_gallery_type* gallery, int subject_id);
ZVR_API int zvr_merge_subjects(zvr_context_type context, zvr_gallery_type* gallery,
                               int subject_id_a, int subject_id_b);
ZVR_API int zvr_change_face_subject_id(zvr_context_type context, zvr_gallery_type* gallery,
                                       int face_id, int new_subject_id);
ZVR_API int zvr_change_subject_id(zvr_context_type context, zvr_gallery_type* gallery,
                                  int subject_id, int new_subject_id);
ZVR_API int zvr_set_subject_diff(zvr_context_type context, zvr_gallery_type* gallery,
                                 int subject_id_a, int subject_id_b);
ZVR_API int zvr_clear_subject_diff(zvr_context_type context, zvr_gallery_type* gallery,
                                   int subject_id_a, int subject_id_b);
ZVR_API int zvr_clear_all_subject_diffs(zvr_context_type context, zvr_gallery_type* gallery);
ZVR_API int zvr_set_subject_string(zvr_context_type context, zvr_gallery_type* gallery,
                                   int subject_id, const char* string);
ZVR_API int zvr_set_gallery_string(zvr_context_type context, zvr_gallery_type* gallery,
                                   const char* string);
ZVR_API int zvr_get_num_faces(zvr_context_type context, zvr_gallery_type gallery, int* num_faces);
ZVR_API int zvr_get_face_id_list(zvr_context_type context, zvr_gallery_type gallery,
                                 zvr_id_list_type* face_ids);
/* The reference names the gallery's own face: valid while the face stays in the gallery. */
ZVR_API int zvr_get_face_reference(zvr_context_type context, zvr_gallery_type gallery, int face_id,
                                   zvr_face_reference_type* face);
ZVR_API int zvr_get_face_subject_id(zvr_context_type context, zvr_gallery_type gallery, int face_id,
                                    int* subject_id);
ZVR_API int zvr_get_subject_id_list(zvr_context_type context, zvr_gallery_type gallery,
                                    zvr_id_list_type* subject_ids);
// The id list is a new array for the caller to free, not a view into the gallery.
ZVR_API int zvr_get_face_id_list_for_subject(zvr_context_type context, zvr_gallery_type gallery,
                                             int subject_id, zvr_id_list_type* face_ids);
ZVR_API int zvr_get_subject_string(zvr_context_type context, zvr_gallery_type gallery,
                                   int subject_id, zvr_string_type* string);
ZVR_API int zvr_get_gallery_string(zvr_context_type context, zvr_gallery_type gallery,
                                   zvr_string_type* string);
ZVR_API int zvr_get_subject_diffs(zvr_context_type context, zvr_gallery_type gallery,
                                  int subject_id, zvr_id_list_type* subject_ids);

/* Similarity matrices and scores. Scores are public: +100 same subject, -100 subjects marked
 * different, -500 no comparable templates, else the recognizer's score. */
ZVR_API int zvr_compare_galleries(zvr_context_type context, zvr_gallery_type query_gallery,
                                  zvr_gallery_type target_gallery,
                                  zvr_similarity_matrix_type* matrix);
// Works on an existing matrix and therefore takes the address of its handle.
ZVR_API int zvr_update_similarity_scores(zvr_context_type context,
                                         zvr_similarity_matrix_type* matrix);
// The matrix belongs to the gallery: release the reference and leave the matrix alone.
ZVR_API int zvr_get_self_similarity_matrix_reference(zvr_context_type context,
                                                     zvr_gallery_type gallery,
                                                     zvr_similarity_matrix_reference_type* matrix);
// Hands out two holders, and each needs its own release.
ZVR_API int zvr_get_gallery_references(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                       zvr_gallery_reference_type* query_gallery,
                                       zvr_gallery_reference_type* target_gallery);
// The score is written to score; -500 there still comes with a success code.
ZVR_API int zvr_get_face_similarity_score(zvr_context_type context,
                                          zvr_similarity_matrix_type matrix, int query_face_id,
                                          int target_face_id, float* score);
ZVR_API int zvr_get_subject_similarity_score(zvr_context_type context,
                                             zvr_similarity_matrix_type matrix,
                                             int query_subject_id, int target_subject_id,
                                             float* score);

/* Ranking, matching, representatives and clustering. Scores are public; min_score is raw. */
ZVR_API int zvr_get_ranked_subject_list(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                        int query_subject_id, int max_list_length, float min_score,
                                        zvr_score_list_type* ranked_list);
ZVR_API int zvr_get_best_matching_subjects(zvr_context_type context,
                                           zvr_similarity_matrix_type matrix,
                                           zvr_id_list_type query_subject_ids, int one_to_one,
                                           zvr_score_list_type* matches);
// As the subject form, with a list of ids for each query; an empty cluster among them gives code
// 51.
ZVR_API int zvr_get_best_matching_subjects_for_clusters(zvr_context_type context,
                                                        zvr_similarity_matrix_type matrix,
                                                        zvr_cluster_list_type query_clusters,
                                                        int one_to_one,
                                                        zvr_score_list_type* matches);
ZVR_API int zvr_get_representative_faces_for_subjects(zvr_context_type context,
                                                      zvr_gallery_type gallery, int max_num_faces,
                                                      zvr_id_list_type* face_ids);
ZVR_API int zvr_trim_subjects_to_representative_faces(zvr_context_type context,
                                                      zvr_gallery_type* gallery, int max_num_faces);
// Takes the gallery by address like the editing exports; the clusters are a separate list for the
// caller to free.
ZVR_API int zvr_cluster_gallery(zvr_context_type context, zvr_gallery_type* gallery,
                                int clustering_aggressiveness, zvr_cluster_list_type* clusters);
ZVR_API int zvr_enable_transitive_matching(zvr_context_type context,
                                           zvr_similarity_matrix_type* matrix);
ZVR_API int zvr_disable_transitive_matching(zvr_context_type context,
                                            zvr_similarity_matrix_type* matrix);
ZVR_API int zvr_is_transitive_matching_enabled(zvr_context_type context,
                                               zvr_similarity_matrix_type matrix, int* enabled);

/* Gallery groups. A gallery moved into a group belongs to it; the caller's handle is cleared.
 * Group rankings give raw scores (+30 same subject, -30 different). */
ZVR_API int zvr_create_gallery_group(zvr_context_type context, zvr_gallery_group_type* group);
// Once moved, the gallery is reached by its gallery_id through
// zvr_get_gallery_reference_from_gallery_group.
ZVR_API int zvr_move_gallery_to_gallery_group(zvr_context_type context,
                                              zvr_gallery_group_type* group,
                                              zvr_gallery_type* gallery, int gallery_id);
ZVR_API int zvr_remove_gallery_from_gallery_group(zvr_context_type context,
                                                  zvr_gallery_group_type* group, int gallery_id);
ZVR_API int zvr_set_subject_diff_in_gallery_group(zvr_context_type context,
                                                  zvr_gallery_group_type* group, int subject_id_1,
                                                  int subject_id_2);
ZVR_API int zvr_clear_subject_diff_in_gallery_group(zvr_context_type context,
                                                    zvr_gallery_group_type* group, int subject_id_1,
                                                    int subject_id_2);
ZVR_API int zvr_clear_all_subject_diffs_in_gallery_group(zvr_context_type context,
                                                         zvr_gallery_group_type* group);
ZVR_API int zvr_set_num_representative_faces(zvr_context_type context,
                                             zvr_gallery_group_type* group,
                                             int num_representative_faces);
ZVR_API int zvr_set_straggler_cutoff(zvr_context_type context, zvr_gallery_group_type* group,
                                     int straggler_cutoff);
ZVR_API int zvr_get_num_galleries_in_gallery_group(zvr_context_type context,
                                                   zvr_gallery_group_type group,
                                                   int* num_galleries);
ZVR_API int zvr_get_gallery_id_list_from_gallery_group(zvr_context_type context,
                                                       zvr_gallery_group_type group,
                                                       zvr_id_list_type* gallery_ids);
// Release the holder when done; the gallery remains the group's.
ZVR_API int zvr_get_gallery_reference_from_gallery_group(zvr_context_type context,
                                                         zvr_gallery_group_type group,
                                                         int gallery_id,
                                                         zvr_gallery_reference_type* reference);
ZVR_API int zvr_get_subject_diffs_from_gallery_group(zvr_context_type context,
                                                     zvr_gallery_group_type group, int subject_id,
                                                     zvr_id_list_type* subject_ids);
// The lists run in parallel: first_ids entry i and second_ids entry i form one pair. Both must be
// freed.
ZVR_API int zvr_get_subject_diff_pairs_from_gallery_group(zvr_context_type context,
                                                          zvr_gallery_group_type group,
                                                          zvr_id_list_type* first_ids,
                                                          zvr_id_list_type* second_ids);
ZVR_API int zvr_get_num_representative_faces(zvr_context_type context, zvr_gallery_group_type group,
                                             int* num_representative_faces);
ZVR_API int zvr_get_straggler_cutoff(zvr_context_type context, zvr_gallery_group_type group,
                                     int* straggler_cutoff);
ZVR_API int zvr_cluster_gallery_group(zvr_context_type context, zvr_gallery_group_type* group,
                                      int clustering_aggressiveness,
                                      zvr_cluster_list_type* clusters);
ZVR_API int zvr_get_ranked_subject_list_from_gallery_group(zvr_context_type context,
                                                           zvr_gallery_group_type group,
                                                           int subject_id, int max_list_length,
                                                           float min_score,
                                                           zvr_score_list_type* ranked_list);

/* Flat data: one buffer per object, taken with malloc; free it with zvr_free_flat_data. */
ZVR_API int zvr_create_flat_data(unsigned int length, zvr_flat_data_type* flat_data);
ZVR_API int zvr_flatten_face(zvr_context_type context, zvr_face_type face,
                             zvr_flat_data_type* flat_data);
// The buffer is read and stays with the caller, who frees it as well as the new face.
ZVR_API int zvr_unflatten_face(zvr_context_type context, zvr_flat_data_type flat_data,
                               zvr_face_type* face);
ZVR_API int zvr_flatten_face_list(zvr_context_type context, zvr_face_list_type face_list,
                                  zvr_flat_data_type* flat_data);
ZVR_API int zvr_unflatten_face_list(zvr_context_type context, zvr_flat_data_type flat_data,
                                    zvr_face_list_type* face_list);

ZVR_API int zvr_flatten_gallery(zvr_context_type context, zvr_gallery_type gallery,
                                zvr_flat_data_type* flat_data);
// The context's recognizer type matters for galleries: a gallery of another type gives code 114
// when checked against it.
ZVR_API int zvr_unflatten_gallery(zvr_context_type context, zvr_flat_data_type flat_data,
                                  zvr_gallery_type* gallery);
/* With both galleries; a gallery's own matrix travels in the gallery's form instead. */
ZVR_API int zvr_flatten_similarity_matrix(zvr_context_type context,
                                          zvr_similarity_matrix_type matrix,
                                          zvr_flat_data_type* flat_data);
/* Three new objects; the matrix refers to the galleries, which the caller keeps alive. */
ZVR_API int zvr_unflatten_similarity_matrix(zvr_context_type context, zvr_flat_data_type flat_data,
                                            zvr_gallery_type* query_gallery,
                                            zvr_gallery_type* target_gallery,
                                            zvr_similarity_matrix_type* matrix);
ZVR_API int zvr_flatten_gallery_group(zvr_context_type context, zvr_gallery_group_type group,
                                      zvr_flat_data_type* flat_data);
ZVR_API int zvr_unflatten_gallery_group(zvr_context_type context, zvr_flat_data_type flat_data,
                                        zvr_gallery_group_type* group);

/* Files: each holds exactly the bytes of one flat form. Write exports close their file and
 * report a failed close. */
ZVR_API int zvr_write_flat_data(zvr_context_type context, const char* file_name,
                                zvr_flat_data_type flat_data);
// The buffer is new and goes back through zvr_free_flat_data.
ZVR_API int zvr_read_flat_data(zvr_context_type context, const char* file_name,
                               zvr_flat_data_type* flat_data);
ZVR_API int zvr_write_gallery(zvr_context_type context, const char* file_name,
                              zvr_gallery_type gallery);
ZVR_API int zvr_read_gallery(zvr_context_type context, const char* file_name,
                             zvr_gallery_type* gallery);
ZVR_API int zvr_write_similarity_matrix(zvr_context_type context, const char* file_name,
                                        zvr_similarity_matrix_type matrix);
// Hands out three objects to free, the matrix before the two galleries.
ZVR_API int zvr_read_similarity_matrix(zvr_context_type context, const char* file_name,
                                       zvr_gallery_type* query_gallery,
                                       zvr_gallery_type* target_gallery,
                                       zvr_similarity_matrix_type* matrix);
ZVR_API int zvr_write_gallery_group(zvr_context_type context, const char* file_name,
                                    zvr_gallery_group_type group);
ZVR_API int zvr_read_gallery_group(zvr_context_type context, const char* file_name,
                                   zvr_gallery_group_type* group);

/* Private exports. */
/* The faces of the newest frame batch tracking has finished, and its number (-1 before any). */
ZVR_API int zvr_get_latest_frame_results(zvr_context_type context, zvr_face_list_type* faces,
                                         int* frame_number);
ZVR_API int zvr_private_get_num_templates(zvr_context_type context, zvr_face_type face,
                                          int* num_templates);
ZVR_API int zvr_set_level_1_clustering_aggressiveness(zvr_context_type context,
                                                      zvr_gallery_group_type* group,
                                                      int aggressiveness);
/* As zvr_get_face_attributes, with x and y the detection's centre as found. */
ZVR_API int zvr_get_unshifted_face_attributes(zvr_face_type face,
                                              zvr_face_attributes_type* attributes);

/* Streams of raw bytes and gallery groups, in any mix; no seeking. Writes reach the system
 * before the call returns. */
ZVR_API int zvr_open_file_reader(const char* file_name, zvr_file_reader_type* reader);
ZVR_API int zvr_open_file_writer(const char* file_name, zvr_file_writer_type* writer);
// buffer must have room for length bytes; the library cannot check that.
ZVR_API int zvr_raw_read(zvr_file_reader_type reader, void* buffer, int length);
ZVR_API int zvr_raw_write(zvr_file_writer_type writer, const void* buffer, int length);
// Starts where the last read ended. As there is no seeking, pieces must be read in the order and
// sizes in which they were written.
ZVR_API int zvr_read_gallery_group_from_reader(zvr_context_type context,
                                               zvr_file_reader_type reader,
                                               zvr_gallery_group_type* group);
ZVR_API int zvr_write_gallery_group_to_writer(zvr_context_type context, zvr_file_writer_type writer,
                                              zvr_gallery_group_type group);

/* XML face files: one frame per image, one object per face with its landmarks. Names are
 * escaped. The by-index form writes the face at face_indices[i] of image i (none when
 * negative). */
ZVR_API int zvr_private_faces_to_xml_file(zvr_context_type context, const char* file_name,
                                          const char** image_names,
                                          zvr_image_results_list_type results);
// image_names and face_indices run parallel to results and carry no length, so both need at least
// results.length entries.
ZVR_API int zvr_private_faces_to_xml_file_by_index(zvr_context_type context, const char* file_name,
                                                   const char** image_names,
                                                   zvr_image_results_list_type results,
                                                   const int* face_indices);

/* Tracks. Track lists own their tracks, faces and images; the per-frame lists name the tracks'
 * faces. */
ZVR_API int zvr_get_completed_tracks(zvr_context_type context, zvr_track_list_type* tracks);
ZVR_API int zvr_finalize_tracks(zvr_context_type context);
ZVR_API int zvr_get_dispersed_faces_from_track(zvr_context_type context, zvr_track_type track,
                                               int max_num_faces, zvr_face_list_type* faces);
// track_indexes tells which track of the list each chosen face comes from; free the results with
// zvr_free_dispersed_results.
ZVR_API int zvr_get_dispersed_faces_from_track_list(zvr_context_type context,
                                                    zvr_track_list_type track_list,
                                                    int max_num_faces,
                                                    zvr_dispersed_results_type* results);
// Changes the name fields inside the caller's record, hence the address.
ZVR_API int zvr_add_source_to_track_list(zvr_track_list_type* tracks, const char* source_name);
ZVR_API int zvr_flatten_track_list(zvr_context_type context, zvr_track_list_type track_list,
                                   zvr_flat_data_type* flat_data);
// The new list owns its contents and goes back through zvr_free_track_list; the flat buffer is
// freed separately.
ZVR_API int zvr_unflatten_track_list(zvr_context_type context, zvr_flat_data_type flat_data,
                                     zvr_track_list_type* track_list);

#endif
