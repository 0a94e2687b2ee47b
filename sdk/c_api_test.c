/* The public header from C99, and the exports a caller can drive without models: lifecycle,
 * defaults, texts, and every free and release function on null handles and empty records. */
#include <stdio.h>
#include <string.h>

#include "sdk/zvr.hpp"

static int failures = 0;

#define EXPECT(condition)                                      \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                              \
    }                                                          \
  } while (0)

static void free_everything_empty(void) {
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

int main(void) {
  zvr_settings_type defaults = zvr_get_default_settings();
  zvr_id_list_type ids = {0, NULL};

  EXPECT(strcmp(zvr_version(), "Zentrova SDK 5.2.2") == 0);
  EXPECT(strcmp(zvr_error_message(SDK_SUCCESS), "Success") == 0);
  EXPECT(strcmp(zvr_error_message(-1), "Invalid error code") == 0);
  EXPECT(defaults.max_size == 100 && defaults.image_queue_size == 16 &&
         defaults.recognizer == 1 && defaults.landmark_range == 3 &&
         defaults.results_callback == NULL && defaults.search_region_left == -1.0f);

  zvr_finalize_sdk(); /* before any initialisation: no effect */
  EXPECT(zvr_initialize_sdk(NULL) == SDK_NULL_MODELS_PATH);
  EXPECT(zvr_initialize_sdk("") == SDK_INVALID_MODELS_PATH);
  EXPECT(zvr_initialize_sdk("no-such-folder") == SDK_SUCCESS);
  EXPECT(zvr_initialize_sdk("other") == SDK_ALREADY_INITIALIZED);

  EXPECT(zvr_create_id_list(3, &ids) == SDK_SUCCESS && ids.length == 3 && ids.ids != NULL);
  zvr_free_id_list(ids);

  free_everything_empty();
  zvr_finalize_sdk();
  zvr_finalize_sdk();
  EXPECT(strcmp(zvr_version(), "Zentrova SDK 5.2.2") == 0);
  return failures == 0 ? 0 : 1;
}
