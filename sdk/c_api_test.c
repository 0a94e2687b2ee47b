/* The public header from C99, and the exports a caller can drive without models: lifecycle,
 * defaults, texts, every free and release function on null handles and empty records, and
 * every other export on null arguments. */
#include <stdio.h>
#include <string.h>

#include "sdk/zvr.hpp"

/* EXPECT adds to this count and main reads it at the end, so a failed check does not stop the run
   and one run reports every check that failed. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro one statement, so it needs a semicolon and also works
   in an unbraced if/else. The condition is evaluated once, which matters because most conditions
   here call into the library. Unlike assert, it stays active when NDEBUG is defined. */
#define EXPECT(condition)                                      \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                              \
    }                                                          \
  } while (0)

/* This function has no EXPECT: the check is that every call returns. A release function that
   follows a null pointer would normally end the process before main can return 0. Apart from the
   flat record, the records pair a count of -1 with null pointers, so a release function must cope
   with a negative count as well as with a null array. */
static void free_everything_empty(void) {
  /* The initialisers are positional and follow the field order of the public structs. If a field
     is added or moved in the header, check these lines by hand, since a 0 or NULL can land in
     another field without a compile error. */
  zvr_face_list_type faces = {-1, NULL, 0, NULL};
  zvr_image_results_list_type results = {-1, NULL};
  zvr_track_list_type tracks = {-1, NULL, 0, NULL, 0, 0, NULL};
  zvr_id_list_type ids = {-1, NULL};
  zvr_landmark_list_type landmarks = {-1, NULL};
  zvr_polygon_type polygon = {-1, NULL};
  zvr_string_type string = {-1, NULL};
  zvr_score_list_type scores = {-1, NULL, NULL};
  zvr_cluster_list_type clusters = {-1, NULL};
  zvr_flat_data_type flat = {0, NULL};
  zvr_dispersed_results_type dispersed = {-1, NULL, NULL, NULL};

  /* Handles are pointers, so their empty case is NULL itself. The list records further down are
     structs passed by value and have no null form, which is why each needs an empty variable of
     its own. */
  zvr_free_image(NULL);
  zvr_free_face(NULL);
  zvr_free_gallery(NULL);
  zvr_free_gallery_group(NULL);
  zvr_free_similarity_matrix(NULL);
  zvr_close_file_reader(NULL);
  zvr_close_file_writer(NULL);
  zvr_release_face_reference(NULL);
  zvr_release_gallery_reference(NULL);
  zvr_release_similarity_matrix_reference(NULL);
  /* The record goes in by value, so the call cannot clear the caller's copy. After releasing a
     list that holds memory, the caller's pointer is stale and must not be used or released again. */
  zvr_free_id_list(ids);
  zvr_free_landmark_list(landmarks);
  zvr_free_polygon(polygon);
  zvr_free_string(string);
  zvr_free_score_list(scores);
  zvr_free_cluster_list(clusters);
  zvr_free_flat_data(flat);
  zvr_free_face_list(faces);
  zvr_free_image_results_list(results);
  zvr_free_dispersed_results(dispersed);
  zvr_free_track_list(tracks);
}


/* Every export that returns a code, with null handles, null pointers, zero numbers and empty
 * records: each refuses, none faults. */
static void call_everything_with_nulls(void) {
  /* These records serve the exports that take a struct by value. Here the counts are 0, not the -1
     used for the release functions, so a refusal cannot be put down to a negative length. */
  zvr_raw_image_type raw = {NULL, 0, 0, 0, 0};
  zvr_flat_data_type flat = {0, NULL};
  zvr_face_list_type faces = {0, NULL, 0, NULL};
  zvr_id_list_type ids = {0, NULL};
  zvr_cluster_list_type clusters = {0, NULL};
  zvr_image_results_list_type results = {0, NULL};
  zvr_track_type track;
  zvr_track_list_type tracks = {0, NULL, 0, NULL, 0, 0, NULL};
  /* The settings are the library's own defaults, so in the zvr_initialize_context call below the
     only null is the second argument. */
  zvr_settings_type settings = zvr_get_default_settings();
  /* Clearing by size sets every field without naming it, so the track record stays fully zeroed
     when the struct gains fields. On common platforms all-zero bytes also read as null pointers
     and as 0.0f. */
  memset(&track, 0, sizeof track);
  /* The checks from here on ask only for a code other than SDK_SUCCESS. Several arguments are bad
     at once in most calls, so the exact code would depend on which one a function tests first.
     Changing that order inside an export therefore does not break this test. A new export that
     returns a code needs its own line here. */
  EXPECT(zvr_get_settings(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_initialize_context(settings, NULL) != SDK_SUCCESS);
  EXPECT(zvr_finalize_context(NULL) != SDK_SUCCESS);
  /* Only the refusal is covered here; main makes the successful call, with length 3 and a real
     record. */
  EXPECT(zvr_create_id_list(0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_create_image(raw, NULL) != SDK_SUCCESS);
  EXPECT(zvr_image_to_raw_image(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_crop_face_from_image(NULL, NULL, NULL, 0, 0, 0, 0, NULL) != SDK_SUCCESS);
  /* This export takes no context: its arguments are a plain number and a pointer, so the pointer
     is the only null it can be given. */
  EXPECT(zvr_get_size_from_pixels(0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_attributes(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_landmarks(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_remove_face_landmarks(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_boundary(NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_extract_face_thumbnail(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_thumbnail(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_remove_face_thumbnail(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_string(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_set_face_string(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_detect_faces(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_detect_face_landmarks(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_add_image_to_detection_queue(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_detection_results(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_add_source_to_face_list(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_is_template_extractable(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_extract_face_template(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_remove_face_template(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_face_has_template(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_create_gallery(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_add_face(NULL, NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_remove_face(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_remove_subject(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_merge_subjects(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_change_face_subject_id(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_change_subject_id(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_set_subject_diff(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_clear_subject_diff(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_clear_all_subject_diffs(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_set_subject_string(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_set_gallery_string(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_num_faces(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_id_list(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_reference(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_subject_id(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_subject_id_list(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_id_list_for_subject(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_subject_string(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_gallery_string(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_subject_diffs(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_compare_galleries(NULL, NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_update_similarity_scores(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_self_similarity_matrix_reference(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_gallery_references(NULL, NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_face_similarity_score(NULL, NULL, 0, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_subject_similarity_score(NULL, NULL, 0, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_ranked_subject_list(NULL, NULL, 0, 0, 0, NULL) != SDK_SUCCESS);
  /* The empty id list goes in by value next to null pointers. Its array pointer is NULL too, so
     reading even one id would dereference null. */
  EXPECT(zvr_get_best_matching_subjects(NULL, NULL, ids, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_best_matching_subjects_for_clusters(NULL, NULL, clusters, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_representative_faces_for_subjects(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_trim_subjects_to_representative_faces(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_cluster_gallery(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_enable_transitive_matching(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_disable_transitive_matching(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_is_transitive_matching_enabled(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_create_gallery_group(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_move_gallery_to_gallery_group(NULL, NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_remove_gallery_from_gallery_group(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_set_subject_diff_in_gallery_group(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_clear_subject_diff_in_gallery_group(NULL, NULL, 0, 0) != SDK_SUCCESS);
  EXPECT(zvr_clear_all_subject_diffs_in_gallery_group(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_set_num_representative_faces(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_set_straggler_cutoff(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_get_num_galleries_in_gallery_group(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_gallery_id_list_from_gallery_group(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_gallery_reference_from_gallery_group(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_subject_diffs_from_gallery_group(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_subject_diff_pairs_from_gallery_group(NULL, NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_num_representative_faces(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_straggler_cutoff(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_cluster_gallery_group(NULL, NULL, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_ranked_subject_list_from_gallery_group(NULL, NULL, 0, 0, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_create_flat_data(0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_flatten_face(NULL, NULL, NULL) != SDK_SUCCESS);
  /* The unflatten calls share one flat record with length 0 and no data. A reader that parsed a
     header before checking its arguments would read through the null data pointer. */
  EXPECT(zvr_unflatten_face(NULL, flat, NULL) != SDK_SUCCESS);
  EXPECT(zvr_flatten_face_list(NULL, faces, NULL) != SDK_SUCCESS);
  EXPECT(zvr_unflatten_face_list(NULL, flat, NULL) != SDK_SUCCESS);
  EXPECT(zvr_flatten_gallery(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_unflatten_gallery(NULL, flat, NULL) != SDK_SUCCESS);
  EXPECT(zvr_flatten_similarity_matrix(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_unflatten_similarity_matrix(NULL, flat, NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_flatten_gallery_group(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_unflatten_gallery_group(NULL, flat, NULL) != SDK_SUCCESS);
  EXPECT(zvr_write_flat_data(NULL, NULL, flat) != SDK_SUCCESS);
  EXPECT(zvr_read_flat_data(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_write_gallery(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_read_gallery(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_write_similarity_matrix(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_read_similarity_matrix(NULL, NULL, NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_write_gallery_group(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_read_gallery_group(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_latest_frame_results(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_private_get_num_templates(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_set_level_1_clustering_aggressiveness(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_get_unshifted_face_attributes(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_open_file_reader(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_open_file_writer(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_raw_read(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_raw_write(NULL, NULL, 0) != SDK_SUCCESS);
  EXPECT(zvr_read_gallery_group_from_reader(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_write_gallery_group_to_writer(NULL, NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_private_faces_to_xml_file(NULL, NULL, NULL, results) != SDK_SUCCESS);
  EXPECT(zvr_private_faces_to_xml_file_by_index(NULL, NULL, NULL, results, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_completed_tracks(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_finalize_tracks(NULL) != SDK_SUCCESS);
  /* Both dispersed-face calls take their input by value: first the single track cleared by memset,
     then the empty track list. */
  EXPECT(zvr_get_dispersed_faces_from_track(NULL, track, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_get_dispersed_faces_from_track_list(NULL, tracks, 0, NULL) != SDK_SUCCESS);
  EXPECT(zvr_add_source_to_track_list(NULL, NULL) != SDK_SUCCESS);
  EXPECT(zvr_flatten_track_list(NULL, tracks, NULL) != SDK_SUCCESS);
  EXPECT(zvr_unflatten_track_list(NULL, flat, NULL) != SDK_SUCCESS);
}

/* The order of the calls matters, because initialisation is state the library keeps between them.
   The steps go from uninitialised, through two refused attempts and one accepted one, to a refused
   repeat, and end with finalisation. Moving a step changes the code that the later ones should
   return. */
int main(void) {
  /* The defaults, the version and the error texts are all read before zvr_initialize_sdk, so they
     have to work without it. */
  zvr_settings_type defaults = zvr_get_default_settings();
  zvr_id_list_type ids = {0, NULL};

  EXPECT(strcmp(zvr_version(), "Zentrova SDK 5.2.2") == 0);
  EXPECT(strcmp(zvr_error_message(SDK_SUCCESS), "Success") == 0);
  /* A number that is not an error code still has to give a text and not NULL, since strcmp would
     dereference the result. */
  EXPECT(strcmp(zvr_error_message(-1), "Invalid error code") == 0);
  /* These values also steer context creation: recognizer 1 picks entry 1 of the table in
     context.cpp, kind 3, and landmark_range 3 gives a yaw limit of 90 degrees. Comparing a float
     with == is exact here because -1.0f has an exact binary form. */
  EXPECT(defaults.max_size == 100 && defaults.image_queue_size == 16 &&
         defaults.recognizer == 1 && defaults.landmark_range == 3 &&
         defaults.results_callback == NULL && defaults.search_region_left == -1.0f);

  zvr_finalize_sdk(); /* before any initialisation: no effect */
  /* Null and empty paths have separate codes, and neither attempt may leave the library
     initialised. If one did, the accepted call below would return SDK_ALREADY_INITIALIZED. */
  EXPECT(zvr_initialize_sdk(NULL) == SDK_NULL_MODELS_PATH);
  EXPECT(zvr_initialize_sdk("") == SDK_INVALID_MODELS_PATH);
  /* Success for this name shows that initialisation does not require the models folder to exist,
     which lets the test run without models. */
  EXPECT(zvr_initialize_sdk("no-such-folder") == SDK_SUCCESS);
  /* A second initialisation is refused even though it names a different folder; zvr_finalize_sdk
     has to come first. */
  EXPECT(zvr_initialize_sdk("other") == SDK_ALREADY_INITIALIZED);

  /* The && chain reads the record only after the call has succeeded. Because ids starts as {0,
     NULL}, the release that follows gets an empty list if creation fails and leaves the record
     alone. */
  EXPECT(zvr_create_id_list(3, &ids) == SDK_SUCCESS && ids.length == 3 && ids.ids != NULL);
  zvr_free_id_list(ids);

  free_everything_empty();
  /* This runs while the library is initialised, so a refusal cannot come merely from a library
     that was never started. */
  call_everything_with_nulls();
  zvr_finalize_sdk();
  /* The repeated call checks that finalising twice is harmless, as the first call in main does for
     finalising before any initialisation. */
  zvr_finalize_sdk();
  EXPECT(strcmp(zvr_version(), "Zentrova SDK 5.2.2") == 0);
  /* The count is reduced to 0 or 1 because many systems keep only the low 8 bits of an exit
     status, where 256 failures would read as success. */
  return failures == 0 ? 0 : 1;
}
