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
#define ZVR_API extern "C" __attribute__((visibility("default")))
#else
#define ZVR_API extern __attribute__((visibility("default")))
#endif

/* Handles: pointers to records the caller never looks into. */
typedef struct zvr_context_struct* zvr_context_type;
typedef struct zvr_image_struct* zvr_image_type;
typedef struct zvr_face_struct* zvr_face_type;
typedef struct zvr_gallery_struct* zvr_gallery_type;
typedef struct zvr_similarity_matrix_struct* zvr_similarity_matrix_type;
typedef struct zvr_gallery_group_struct* zvr_gallery_group_type;
typedef struct zvr_file_reader_struct* zvr_file_reader_type;
typedef struct zvr_file_writer_struct* zvr_file_writer_type;

/* References: holders of an object another object owns; releasing one leaves the object. */
typedef struct zvr_face_reference_struct {
  zvr_face_type face;
} * zvr_face_reference_type;
typedef struct zvr_gallery_reference_struct {
  zvr_gallery_type gallery;
} * zvr_gallery_reference_type;
typedef struct zvr_similarity_matrix_reference_struct {
  zvr_similarity_matrix_type matrix;
} * zvr_similarity_matrix_reference_type;

/* Face geometry records. */
typedef struct zvr_face_attributes_type {
  float x;
  float y;
  float width;
  float height;
  float yaw;
  float pitch;
  float roll;
  float size;
  float confidence;
  int num_landmarks;
  int has_thumbnail;
  int frame_number;
  int track_id;
  int track_confidence_level;
} zvr_face_attributes_type;

typedef struct zvr_landmark_type {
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
  int length;
  int* ids;
} zvr_id_list_type;

typedef struct zvr_landmark_list_type {
  int length;
  zvr_landmark_type* landmarks;
} zvr_landmark_list_type;

typedef struct zvr_polygon_type {
  int length;
  zvr_vertex_type* vertices;
} zvr_polygon_type;

/* length characters and a terminating zero. */
typedef struct zvr_string_type {
  int length;
  char* string;
} zvr_string_type;

typedef struct zvr_score_list_type {
  int length;
  float* scores;
  int* ids;
} zvr_score_list_type;

typedef struct zvr_cluster_list_type {
  int length;
  zvr_id_list_type* clusters;
} zvr_cluster_list_type;

typedef struct zvr_flat_data_type {
  unsigned int length;
  unsigned char* data;
} zvr_flat_data_type;

/* The faces belong to the list. */
typedef struct zvr_face_list_type {
  int length;
  zvr_face_type* faces;
  int source_name_length;
  char* source_name;
} zvr_face_list_type;

/* Results callback of batch detection: non-zero fails the detection job. The image and the
 * faces are valid only during the call. */
typedef struct zvr_settings_type {
  int detection_enabled;
  int min_size;
  int max_size;
  float adaptive_min_size;
  float adaptive_max_size;
  float detection_threshold;
  int use_search_region;
  float search_region_left;
  float search_region_top;
  float search_region_right;
  float search_region_bottom;
  int use_serial_face_detection;
  int num_detection_threads;
  int image_queue_size;
  int search_pruning_aggressiveness;
  int detect_best_face_only;
  int extract_thumbnails;
  int (*results_callback)(int image_index, zvr_image_type image, zvr_face_list_type faces);
  int landmarks_enabled;
  int landmark_range;
  int manual_landmarks;
  int tracking_enabled;
  int tracking_cutoff;
  int num_visual_instances;
  int discard_completed_tracks;
  int shot_boundary_detection;
  float shot_boundary_threshold;
  int extraction_enabled;
  int comparison_enabled;
  int recognizer;
  int num_comparison_threads;
  int automatic_extraction;
  int extraction_option;
} zvr_settings_type;

typedef struct zvr_image_results_list_type {
  int length;
  zvr_face_list_type* results;
} zvr_image_results_list_type;

typedef struct zvr_dispersed_results_type {
  int length;
  int* frame_numbers;
  int* face_indexes;
  int* track_indexes;
} zvr_dispersed_results_type;

typedef struct zvr_track_summary_type {
  int track_id;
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
  float avg_dim_width;
  float avg_dim_height;
  float min_confidence;
  float max_confidence;
  float avg_confidence;
} zvr_track_summary_type;

typedef struct zvr_visual_instance_type {
  int frame_number;
  zvr_raw_image_type image;
} zvr_visual_instance_type;

typedef struct zvr_track_type {
  zvr_track_summary_type summary;
  zvr_face_list_type tracked_faces;
  int num_visual_instances;
  zvr_visual_instance_type* visual_instances;
} zvr_track_type;

/* faces_per_frame: one list per frame naming the tracks' faces (the arrays only are its). */
typedef struct zvr_track_list_type {
  int length;
  zvr_track_type* tracks;
  int source_name_length;
  char* source_name;
  int start_frame;
  int num_frames;
  zvr_face_list_type* faces_per_frame;
} zvr_track_list_type;

/* Lifecycle and version. */
ZVR_API int zvr_initialize_sdk(const char* models_path);
ZVR_API void zvr_finalize_sdk(void);
ZVR_API const char* zvr_version(void);

/* Result texts: never null; "Invalid error code" outside 0 to 134. */
ZVR_API const char* zvr_error_message(int code);

/* Settings and contexts. */
ZVR_API zvr_settings_type zvr_get_default_settings(void);
ZVR_API int zvr_get_settings(zvr_context_type context, zvr_settings_type* settings);
ZVR_API int zvr_initialize_context(zvr_settings_type settings, zvr_context_type* context);
ZVR_API int zvr_finalize_context(zvr_context_type context);

/* Handles, references and lists. */
ZVR_API void zvr_free_image(zvr_image_type image);
ZVR_API void zvr_free_face(zvr_face_type face);
ZVR_API void zvr_free_gallery(zvr_gallery_type gallery);
ZVR_API void zvr_free_gallery_group(zvr_gallery_group_type gallery_group);
ZVR_API void zvr_free_similarity_matrix(zvr_similarity_matrix_type matrix);
ZVR_API void zvr_close_file_reader(zvr_file_reader_type reader);
ZVR_API void zvr_close_file_writer(zvr_file_writer_type writer);
ZVR_API void zvr_release_face_reference(zvr_face_reference_type reference);
ZVR_API void zvr_release_gallery_reference(zvr_gallery_reference_type reference);
ZVR_API void zvr_release_similarity_matrix_reference(
    zvr_similarity_matrix_reference_type reference);
ZVR_API void zvr_free_id_list(zvr_id_list_type list);
ZVR_API void zvr_free_landmark_list(zvr_landmark_list_type list);
ZVR_API void zvr_free_polygon(zvr_polygon_type polygon);
ZVR_API void zvr_free_string(zvr_string_type string);
ZVR_API void zvr_free_score_list(zvr_score_list_type list);
ZVR_API void zvr_free_cluster_list(zvr_cluster_list_type list);
ZVR_API void zvr_free_flat_data(zvr_flat_data_type data);
ZVR_API void zvr_free_face_list(zvr_face_list_type list);
ZVR_API void zvr_free_image_results_list(zvr_image_results_list_type list);
ZVR_API void zvr_free_dispersed_results(zvr_dispersed_results_type results);
ZVR_API void zvr_free_track_list(zvr_track_list_type list);
/* A list of length ids (uninitialised; null ids for 0) for the caller to fill. */
ZVR_API int zvr_create_id_list(int length, zvr_id_list_type* list);

#endif
