/*
 * Answers queries over parallel arrays, models[i] paired with enabled[i]. The window and
 * wavelet-variant queries scan the enabled models on each call, so they follow later flag changes,
 * while get_enabled_models() keeps its first non-empty result. The remaining getters bypass the
 * flags and read the first model, which stands for the whole set.
 */
#include "production/core/detection/models/detection_model_set.hpp"

#include <algorithm>

#include "production/core/general/array_list.hpp"

Array<const Detection_Model*>& Detection_Model_Set::get_enabled_models() {
  // A non-empty cache is the only sign that the list was built; the flags are not compared again.
  if (enabled_models.size() != 0) return enabled_models;
  Array_List<const Detection_Model*> list(0);
  for (int i = 0; i < enabled.size(); ++i) {
    if (enabled[i]) list.append(models[i]);
  }
  // An empty result is not stored, so a set with nothing enabled never writes its cache.
  if (list.count() != 0) enabled_models = list.to_array();
  return enabled_models;
}

Detection_Model_Set::window_size_t Detection_Model_Set::min_window_size() const {
  window_size_t size{-1, -1};
  // Tells the first enabled model from the later ones: min against the -1 start would stay -1 for
  // good. Windows 24 x 32 and 32 x 24 give 24 x 32, then 24 x 24.
  bool any = false;
  for (int i = 0; i < models.size(); ++i) {
    if (!enabled[i]) continue;
    const Detection_Model& m = *models[i];
    size.width = any ? std::min(size.width, m.window_width) : m.window_width;
    size.height = any ? std::min(size.height, m.window_height) : m.window_height;
    any = true;
  }
  return size;
}

Detection_Model_Set::window_size_t Detection_Model_Set::max_window_size() const {
  window_size_t size{-1, -1};
  for (int i = 0; i < models.size(); ++i) {
    if (!enabled[i]) continue;
    // No first-model case is needed here, since the -1 start loses to any real window size.
    size.width = std::max(size.width, models[i]->window_width);
    size.height = std::max(size.height, models[i]->window_height);
  }
  return size;
}

int Detection_Model_Set::get_smoothing_filter() const {
  return models.size() == 0 ? 0 : models[0]->smoothing_filter;
}

int Detection_Model_Set::get_scaler_filter() const {
  return models.size() == 0 ? 0 : models[0]->scaler_filter;
}

int Detection_Model_Set::get_wavelet_mode() const {
  return models.size() == 0 ? 0 : models[0]->wavelet_mode;
}

int Detection_Model_Set::get_plain_wavelet_depth() const {
  return models.size() == 0 ? 0 : models[0]->plain_wavelet_depth;
}

int Detection_Model_Set::get_normalized_wavelet_depth() const {
  return models.size() == 0 ? 0 : models[0]->normalized_wavelet_depth;
}

int Detection_Model_Set::get_normalization() const { return models[0]->get_normalization(); }

int Detection_Model_Set::max_wavelet_variant() const {
  int best = 0;
  for (int i = 0; i < models.size(); ++i) {
    if (enabled[i]) best = std::max(best, models[i]->get_max_wavelet_variant());
  }
  return best;
}
