/*
 * Turns the flat C settings into a working context and carries detection results back to the
 * caller's C callback. The context constructor translates the settings into a detector
 * configuration; build_context then adds the extraction options and creates the parts whose flags
 * are on. The detector comes last because it is built from that finished configuration. Results
 * arrive in results_adapter, which wraps them as C records and marks the thread during the
 * callback, so in_results_callback_of can recognise calls made from inside it.
 */
#include "sdk/context.hpp"

#include <new>
#include <vector>

#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "production/core/detection/threaded/online_face_detector.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"
#include "production/core/tracking/tracker_parameters.hpp"
#include "sdk/handles.hpp"

namespace {

bool on(int flag) { return flag != 0; }

// Landmark yaw limits of landmark ranges 0 to 3 (degrees).
constexpr float kLandmarkYawLimit[] = {18.0f, 36.0f, 90.0f, 90.0f};

// Recognizer kinds of the recognizer settings 0 to 2.
constexpr int kRecognizerType[] = {2, 3, 4};

// The template extractor's options.
constexpr float kExtractorYawTolerance = 5.99f;

void configure_detection(const zvr_settings_type& s, detector_configuration_t& c) {
  detection_parameters_t& search = c.detection_parameters;
  search.set_min_size(s.min_size);
  search.set_max_size(s.max_size);
  search.adaptive_min_size = s.adaptive_min_size;
  search.adaptive_max_size = s.adaptive_max_size;
  search.set_search_pruning_aggressiveness(s.search_pruning_aggressiveness);
  search.detection_threshold = s.detection_threshold;
  c.num_threads = s.num_detection_threads;
  c.image_queue_size = s.image_queue_size;
  c.detector_model_set = 3;
  search.extract_thumbnails = on(s.extract_thumbnails);
  if (on(s.use_search_region)) {
    // Corners cut toward zero; both are inside the region.
    const int left = static_cast<int>(s.search_region_left);
    const int top = static_cast<int>(s.search_region_top);
    const int right = static_cast<int>(s.search_region_right);
    const int bottom = static_cast<int>(s.search_region_bottom);
    // With left 10.9 and right 20.2 the corners become 10 and 20, and the width is 20 - 10 + 1 =
    // 11. Without the + 1 the last column and row would be lost.
    search.set_search_region(left, top, right - left + 1, bottom - top + 1);
  }
  c.detect_best_face_only = on(s.detect_best_face_only);
}

void configure_landmarks(const zvr_settings_type& s, detector_configuration_t& c) {
  if (!on(s.landmarks_enabled)) return;
  c.landmark_parameters.enabled = true;
  c.automatic_landmarks = !on(s.manual_landmarks);
  c.landmark_model_set = 4;
  // landmark_range indexes the table directly, so it must already be 0 to 3. Ranges 2 and 3 share
  // the 90 degree limit and differ only in the pose flag set next.
  c.landmark_parameters.yaw_limit = kLandmarkYawLimit[s.landmark_range];
  c.landmark_parameters.use_landmark_pose_determination = s.landmark_range == 3;
}

void configure_tracking(const zvr_settings_type& s, detector_configuration_t& c) {
  if (!on(s.tracking_enabled)) return;
  c.tracking_enabled = true;
  const bool shot_boundaries = on(s.shot_boundary_detection);
  // With shot boundary detection off, the threshold is passed as 0, so whatever the caller left in
  // that setting has no effect.
  c.tracker_parameters = make_context_tracker_parameters(
      s.tracking_cutoff, s.num_visual_instances, on(s.discard_completed_tracks), shot_boundaries,
      shot_boundaries ? s.shot_boundary_threshold : 0.0f);
}

}  // namespace

zvr_context_struct::zvr_context_struct(const zvr_settings_type& settings_in)
    : settings(settings_in) {
  if (on(settings.detection_enabled)) configure_detection(settings, configuration);
  configure_landmarks(settings, configuration);
  configure_tracking(settings, configuration);
  if (on(settings.detection_enabled) && settings.results_callback != nullptr) {
    configuration.results_callback = shared_internals::results_adapter;
    // The context outlives its detector, so the detector may point into it.
    configuration.results_callback_data = &settings.results_callback;
  }
}

// The resets run before any member is destroyed, so the detectors go while the settings they point
// into still exist, whatever the member order.
zvr_context_struct::~zvr_context_struct() {
  serial_detector.reset();
  batch_detector.reset();
  extractor.reset();
  recognizer.reset();
}

namespace shared_internals {

namespace {
// The callback pointer (inside its context's settings) whose call this thread is making.
thread_local const void* active_callback = nullptr;
}  // namespace

// Compares the address of the callback field, not the function it holds, so two contexts sharing
// one callback function stay distinct. On any other thread the mark is null and the answer is
// false.
bool in_results_callback_of(const sdk_context_t* context) {
  return active_callback != nullptr && active_callback == &context->settings.results_callback;
}

std::unique_ptr<sdk_context_t> build_context(const zvr_settings_type& s) {
  // The context lives on the heap: returning the unique_ptr moves only the pointer, so the address
  // of its callback setting, already stored in the configuration, stays valid.
  auto context = std::make_unique<sdk_context_t>(s);
  if (on(s.extraction_enabled) || on(s.comparison_enabled)) {
    // The recognizer setting must be 0 to 2; for example, 1 selects kind 3.
    context->recognizer_type = kRecognizerType[s.recognizer];
    const Recognition_Model_Group models = Recognition_Model_Manager::instance(".", "recognition")
                                               .get_models(context->recognizer_type);
    if (on(s.extraction_enabled)) {
      context->configuration.extraction_thumbnails = on(s.extraction_option);
      // Automatic extraction counts only when extraction itself is enabled.
      if (on(s.automatic_extraction)) {
        context->configuration.extraction_recognizer = context->recognizer_type;
      }
      context->extractor =
          std::make_unique<Template_Extractor>(models, kExtractorYawTolerance, 0, 0, false);
    }
    if (on(s.comparison_enabled)) {
      context->recognizer = std::make_unique<Recognizer>(models, s.num_comparison_threads, false);
    }
  }
  if (on(s.detection_enabled)) {
    if (on(s.use_serial_face_detection)) {
      context->serial_detector = std::make_unique<Online_Face_Detector>(context->configuration);
    } else {
      context->batch_detector = std::make_unique<Offline_Face_Detector>(context->configuration);
    }
  }
  return context;
}

int results_adapter(int image_index, boost::shared_ptr<Image> image, std::vector<Object>* faces,
                    void* caller_callback) {
  using callback_t = decltype(zvr_settings_type::results_callback);
  // The user data points to the callback pointer rather than being it, since standard C++ does not
  // guarantee that a function pointer fits in a void*.
  const callback_t callback = *static_cast<const callback_t*>(caller_callback);
  // If this allocation fails, the callback still runs, with a null image handle. Otherwise the
  // handle is deleted when the adapter returns, so the callback must not keep it.
  std::unique_ptr<zvr_image_struct> handle(new (std::nothrow) zvr_image_struct{image});
  zvr_face_list_type list = faces != nullptr ? make_face_list(*faces) : empty_face_list();
  struct mark_t {
    explicit mark_t(const void* callback) { active_callback = callback; }
    // Clearing in a destructor removes the mark even when the callback throws.
    ~mark_t() { active_callback = nullptr; }
  };
  int result;
  {
    const mark_t mark(caller_callback);
    result = callback(image_index, handle.get(), list);
  }
  // The adapter releases the list once the callback is done, so the callback must neither free it
  // nor use it later.
  zvr_free_face_list(list);
  return result;
}

}  // namespace shared_internals
