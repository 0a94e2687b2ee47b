/*
 * Keeps a per-level cache of wavelet transforms that each new image invalidates and each first
 * request for a level refills. The normalised transform is built from the plain one. set_image
 * must come before transform, since it allocates the arrays that transform indexes.
 */
#include "production/core/detection/wavelet_pyramid.hpp"

void Wavelet_Pyramid::set_image(boost::shared_ptr<Image> image, detection_parameters_t parameters) {
  if (!parameters.has_search_region()) {
    const Detection_Model_Set::window_size_t w = set_->min_window_size();
    parameters.region_at_scale(image->bounds(), w.width, w.height, 0.0f, 1.0f);
  }
  images_.set_image(std::move(image), parameters);
  const int first = parameters.min_size, last = parameters.max_size;
  // Arrays spanning 0 .. 4 serve a request for 1 .. 3 as they are; a request for -1 .. 3 replaces
  // them.
  if (computed_.size() == 0 || first < computed_.start() || last > computed_.end_index()) {
    computed_.allocate(first, last);
    plain_.allocate(first, last);
    normalized_.allocate(first, last);
  }
  for (int k = computed_.start(); k <= computed_.end_index(); ++k) computed_[k] = false;
}

const Wavelet_Transform& Wavelet_Pyramid::transform(int level, bool normalized) {
  if (!computed_[level]) {
    const Float_Matrix plane = images_.level(level);
    const int normalization = set_->models.size() > 0 ? set_->get_normalization() : 0;
    plain_[level].create(plane, set_->get_wavelet_mode(), set_->get_plain_wavelet_depth(),
                         set_->max_wavelet_variant());
    normalized_[level].create_from(plain_[level], set_->get_normalized_wavelet_depth(),
                                   normalization);
    // Set only after both builds, so a throw leaves the level unmarked.
    computed_[level] = true;
  }
  if (normalized) return normalized_[level];
  return plain_[level];
}
