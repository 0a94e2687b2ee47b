// The exports of the library's lifecycle, settings, contexts, result texts and the release of
// everything it hands out.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "production/core/classification/classifier_manager.hpp"
#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/general/io/io.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using shared_internals::export_frame;

namespace {

// Runs the library's lifecycle and releases what the exports hand out. zvr_initialize_sdk gives
// the models path to the three model managers, after which zvr_initialize_context can build
// contexts and enter them in the registry; zvr_finalize_sdk ends the registered contexts and then
// empties the managers. The flag sdk_initialized, under sdk_mutex, enforces that order. The free
// functions mirror how things were made: handles are ended with delete, arrays and texts with
// free, and nested lists from the inside out.
constexpr const char* kVersion = "Zentrova SDK 5.2.2";
constexpr const char* kInvalidErrorCode = "Invalid error code";

// Serialises initialisation, finalisation and the making of contexts. Lock order: this, then
// the context registry's lock.
std::mutex sdk_mutex;
bool sdk_initialized = false;  // guarded by sdk_mutex

// The caller's models path is not known here; zvr_initialize_sdk passes it on later through the
// manager.
Detection_Model_Manager& detection_models() {
  return Detection_Model_Manager::instance(".", "detection");
}
Recognition_Model_Manager& recognition_models() {
  return Recognition_Model_Manager::instance(".", "recognition");
}
Classifier_Manager& classifiers() { return *Classifier_Manager::instance(".", "classifiers"); }

}  // namespace

// Lifecycle and version.

int zvr_initialize_sdk(const char* models_path) {
  std::lock_guard lock(sdk_mutex);
  return export_frame([&] {
    // The null test must come before the next one, which reads the first character.
    if (models_path == nullptr) ZVR_RAISE(SDK_NULL_MODELS_PATH, "zvr_initialize_sdk", __LINE__);
    if (models_path[0] == '\0') {
      ZVR_RAISE(SDK_INVALID_MODELS_PATH, "zvr_initialize_sdk", __LINE__);
    }
    // A second call raises until zvr_finalize_sdk has reset the flag, so the models path cannot
    // change under live contexts.
    if (sdk_initialized) ZVR_RAISE(SDK_ALREADY_INITIALIZED, "zvr_initialize_sdk", __LINE__);
    // Nothing is read here: models load when a context first asks for them.
    detection_models().initialize_detection_models(models_path);
    recognition_models().initialize_recognition_models(models_path);
    classifiers().set_models_path(models_path);
    // Set last: if one of the managers throws, the flag stays false, contexts are still refused
    // and initialisation can be tried again.
    sdk_initialized = true;
  });
}

void zvr_finalize_sdk(void) {
  std::lock_guard lock(sdk_mutex);
  // Makes a repeated call, or one without initialisation, do nothing. The lock is held to the end,
  // so no context can be made while the old ones are being ended.
  if (!sdk_initialized) return;
  sdk_initialized = false;
  context_registry::finalize_all();
  // The contexts are gone, so the caches hold the last shares of their models.
  detection_models().clear_models();
  recognition_models().clear_models();
  classifiers().clear();
}

const char* zvr_version(void) { return kVersion; }

const char* zvr_error_message(int code) {
  const char* text = shared_internals::public_error_text(code);
  // An unknown code gives a fixed text, so callers can print the result without a null test.
  return text != nullptr ? text : kInvalidErrorCode;
}

// Settings and contexts.

zvr_settings_type zvr_get_default_settings(void) {
  // The braces zero the whole record first, so a setting not assigned below starts as zero, false
  // or null.
  zvr_settings_type s{};
  s.max_size = 100;
  s.adaptive_min_size = 0.0f;
  s.adaptive_max_size = 1.0f;
  s.search_region_left = -1.0f;
  s.search_region_top = -1.0f;
  s.search_region_right = -1.0f;
  s.search_region_bottom = -1.0f;
  s.num_detection_threads = 1;
  s.image_queue_size = 16;
  s.landmark_range = 3;
  s.recognizer = 1;
  s.num_comparison_threads = 1;
  return s;
}

int zvr_get_settings(zvr_context_type context, zvr_settings_type* settings) {
  return export_frame([&] {
    shared_internals::check_context(context);
    if (settings == nullptr) ZVR_RAISE(SDK_NULL_DESTINATION, "zvr_get_settings", __LINE__);
    *settings = context->settings;
  });
}

int zvr_initialize_context(zvr_settings_type settings, zvr_context_type* context) {
  std::lock_guard lock(sdk_mutex);
  // The output is cleared before anything can fail, so after an error the caller holds null and
  // not an old handle. A null destination itself is reported inside the frame.
  if (context != nullptr) *context = nullptr;
  return export_frame(
      [&] {
        if (!sdk_initialized) ZVR_RAISE(SDK_NOT_INITIALIZED, "zvr_initialize_context", __LINE__);
        shared_internals::check_settings(settings);
        if (context == nullptr) {
          ZVR_RAISE(SDK_NULL_DESTINATION, "zvr_initialize_context", __LINE__);
        }
        // The unique_ptr owns the context until the registry has accepted it; if add throws, the
        // context is destroyed and the caller's handle stays null. Releasing comes last because it
        // cannot fail.
        std::unique_ptr<sdk_context_t> made = shared_internals::build_context(settings);
        context_registry::add(made.get());
        *context = made.release();
      },
      shared_internals::no_cleanup{},
      // A model file that cannot be read means the models folder is wrong.
      {{ERR_READ_ERROR, 15}});
}

int zvr_finalize_context(zvr_context_type context) {
  return export_frame([&] {
    shared_internals::check_context(context);
    // Ending a context from its own callback would stop the detector that waits on it.
    if (shared_internals::in_results_callback_of(context)) {
      ZVR_RAISE(ERR_UNSUPPORTED_USE, "zvr_finalize_context", __LINE__);
    }
    // Taken out of the registry before it is deleted, so that zvr_finalize_sdk cannot meet a
    // pointer to a context that is gone. The handle must not be used after this call.
    context_registry::remove(context);
    delete context;
  });
}

// Handles and references.

void zvr_free_image(zvr_image_type image) { delete image; }

// Deleting a null pointer does nothing in C++, so the exports here that end a handle accept null.
void zvr_free_face(zvr_face_type face) { delete shared_internals::face_object(face); }

// The cast has to name Gallery, the type the handle was made from. In an Owned_Gallery the Gallery
// part is not the first base, so its address can differ from that of the whole object.
void zvr_free_gallery(zvr_gallery_type gallery) { delete reinterpret_cast<Gallery*>(gallery); }

void zvr_free_gallery_group(zvr_gallery_group_type gallery_group) {
  delete reinterpret_cast<Gallery_Group*>(gallery_group);
}

void zvr_free_similarity_matrix(zvr_similarity_matrix_type matrix) {
  delete reinterpret_cast<Similarity_Matrix*>(matrix);
}

void zvr_close_file_reader(zvr_file_reader_type reader) {
  delete reinterpret_cast<IO::File_Reader*>(reader);
}

void zvr_close_file_writer(zvr_file_writer_type writer) {
  delete reinterpret_cast<IO::File_Writer*>(writer);
}

void zvr_release_face_reference(zvr_face_reference_type reference) { delete reference; }

void zvr_release_gallery_reference(zvr_gallery_reference_type reference) { delete reference; }

void zvr_release_similarity_matrix_reference(zvr_similarity_matrix_reference_type reference) {
  delete reference;
}

// Lists: arrays and texts are the library's malloc'd blocks; free accepts null.

void zvr_free_id_list(zvr_id_list_type list) { std::free(list.ids); }

void zvr_free_landmark_list(zvr_landmark_list_type list) { std::free(list.landmarks); }

void zvr_free_polygon(zvr_polygon_type polygon) { std::free(polygon.vertices); }

void zvr_free_string(zvr_string_type string) { std::free(string.string); }

void zvr_free_score_list(zvr_score_list_type list) {
  std::free(list.scores);
  std::free(list.ids);
}

void zvr_free_cluster_list(zvr_cluster_list_type list) {
  // A null array may come with any length, so the loop must not run on it.
  if (list.clusters == nullptr) return;
  for (int i = 0; i < list.length; ++i) std::free(list.clusters[i].ids);
  std::free(list.clusters);
}

void zvr_free_flat_data(zvr_flat_data_type data) { std::free(data.data); }

void zvr_free_face_list(zvr_face_list_type list) {
  if (list.faces != nullptr) {
    // The length decides how many faces are ended, so it must count finished entries only.
    // make_face_list raises it after each copy: if the third copy throws, length is 2 and two
    // faces are deleted. The -1 of a failed list runs the loop zero times.
    for (int i = 0; i < list.length; ++i) zvr_free_face(list.faces[i]);
  }
  // Also without faces: a named empty list owns its name.
  std::free(list.source_name);
  std::free(list.faces);
}

void zvr_free_image_results_list(zvr_image_results_list_type list) {
  if (list.results == nullptr) return;
  // Each inner list gives up its faces, name and array before the outer array that holds the
  // records is freed.
  for (int i = 0; i < list.length; ++i) zvr_free_face_list(list.results[i]);
  std::free(list.results);
}

void zvr_free_dispersed_results(zvr_dispersed_results_type results) {
  std::free(results.frame_numbers);
  std::free(results.face_indexes);
  std::free(results.track_indexes);
}

void zvr_free_track_list(zvr_track_list_type list) {
  if (list.tracks != nullptr) {
    for (int i = 0; i < list.length; ++i) {
      zvr_track_type& track = list.tracks[i];
      // The tracks own their faces, so this is where the faces themselves are ended, once each.
      zvr_free_face_list(track.tracked_faces);
      if (track.visual_instances != nullptr) {
        for (int k = 0; k < track.num_visual_instances; ++k) {
          // The image belongs to the instance record and must be freed while the array of
          // instances still exists.
          zvr_raw_image_free(track.visual_instances[k].image);
        }
      }
      std::free(track.visual_instances);
    }
  }
  std::free(list.source_name);
  std::free(list.tracks);
  // The per-frame lists name the tracks' faces: only their arrays are theirs.
  if (list.faces_per_frame != nullptr) {
    // Calling zvr_free_face_list here would delete faces a second time, as the track loop has
    // already ended them.
    for (int k = 0; k < list.num_frames; ++k) std::free(list.faces_per_frame[k].faces);
  }
  std::free(list.faces_per_frame);
}

int zvr_create_id_list(int length, zvr_id_list_type* list) {
  return export_frame([&] {
    if (length < 0) ZVR_RAISE(SDK_INVALID_LENGTH, "zvr_create_id_list", __LINE__);
    if (list == nullptr) ZVR_RAISE(SDK_NULL_DESTINATION, "zvr_create_id_list", __LINE__);
    // Allocated before the record is touched, so running out of memory leaves *list as it was.
    // Length 0 gives a null array, which zvr_free_id_list accepts; otherwise the ids are
    // uninitialised and the caller has to fill them in.
    int* ids = shared_internals::allocate_array<int>(static_cast<std::size_t>(length));
    list->length = length;
    list->ids = ids;
  });
}
