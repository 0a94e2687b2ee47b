// Wavelet_Pyramid: the image pyramid of the current image and, per level, its wavelet
// transform and the normalised form of it, computed the first time a level is asked for.
//
// WHAT THIS REPRESENTS
//   The transform settings come from the set: the first model's wavelet mode and its two
//   transform kinds (plain and normalised), the largest wavelet option over the enabled models'
//   stages and the first model's first non-zero normalisation. A level's two transforms are
//   built together, once per image.
//
// OWNERSHIP: the set is not owned. The per-level arrays persist across images and are replaced
//   only when a new image's level range sticks out of them; a reference from transform() stays
//   valid until such a replacement, its contents until the next set_image.
//
// THREADS: set_image runs alone. The first transform() of a level must finish before any other
//   thread reads that level; afterwards transform() of a computed level only reads. The first
//   transform() of different levels may run at once on different threads when their image
//   levels are computed.
#pragma once

#include "production/core/detection/image_pyramid.hpp"
#include "production/core/image_transformation/normalized_wavelet_transform.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"

class Wavelet_Pyramid {
 public:
  explicit Wavelet_Pyramid(const Detection_Model_Set* set) : set_(set), images_(set) {}
  Wavelet_Pyramid(const Wavelet_Pyramid&) = delete;
  Wavelet_Pyramid& operator=(const Wavelet_Pyramid&) = delete;
  virtual ~Wavelet_Pyramid() = default;

  // Fits the parameters to the image when they carry no search region, prepares the image
  // pyramid, and sizes the arrays to [min_size, max_size] unless they already span it; every
  // computed flag is cleared.
  void set_image(boost::shared_ptr<Image> image, detection_parameters_t parameters);

  // The level's normalised transform (normalized) or its plain one, both computed first when
  // the level has not been. Requires a level within first_level() .. last_level(). Errors of
  // the transforms propagate and leave the level to be computed again.
  const Wavelet_Transform& transform(int level, bool normalized);

  Image_Pyramid& image_pyramid() { return images_; }
  int first_level() const { return computed_.start(); }
  int last_level() const { return computed_.end_index(); }
  bool is_computed(int level) const { return computed_[level]; }

 private:
  const Detection_Model_Set* set_;
  Image_Pyramid images_;
  Ranged_Array<Normalized_Wavelet_Transform> normalized_;
  Ranged_Array<Wavelet_Transform> plain_;
  Ranged_Array<bool> computed_;
};
