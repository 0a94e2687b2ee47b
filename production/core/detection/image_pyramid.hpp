// Image_Pyramid: smoothed gray planes of one image at a ladder of scales, computed on demand.
//
// WHAT THIS REPRESENTS
//   Level k is the image scaled by 2^(-k / L), L the search's levels per octave. A level holds
//   only what the search needs: the search region carried to that level plus a margin for the
//   detection windows and their filters (left A + 13, top B + 13, right A + 16, bottom B + 16
//   with A, B half the largest enabled window). Level 0 is the image smoothed by the first
//   model's tap row; a whole octave above the first is the 2:1 halving of the level one octave
//   finer; the other levels are rescaled from the octave level below them (or from level 0).
//   Samples of a level outside its valid area (the part made from image data) repeat the
//   nearest valid sample.
//
// OWNERSHIP: the pyramid keeps the current image until the next set_image or release_image;
//   level buffers and the per-level arrays persist across images while they are big enough.
//   Planes returned by level() share the level's buffer: they stay valid until the next
//   set_image, and their samples until that level is recomputed.
//
// THREADS: computing a level runs on the calling thread (the filters spread their own rows
//   over helper threads). Once a level is computed, any number of threads may read it.
//   Different levels may be computed at once on different threads when the levels they are
//   made from (source_level) are computed: each then writes only its own buffer.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/detection/detection_types.hpp"
#include "production/core/detection/models/detection_model_set.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/image_transformation/image_scaler.hpp"
#include "production/core/types/image.hpp"
#include "production/core/types/ranged_array.hpp"

class Image_Pyramid {
 public:
  // The set is not owned and must outlive the pyramid. The tap row and the scaler's filter are
  // the first model's (0 for an empty set) and are fixed here.
  explicit Image_Pyramid(const Detection_Model_Set* set);
  Image_Pyramid(const Image_Pyramid&) = delete;
  Image_Pyramid& operator=(const Image_Pyramid&) = delete;
  virtual ~Image_Pyramid() = default;

  // Starts a new image: fits the parameters to it when they carry no search region, sizes the
  // per-level arrays to [min(min_size, 0), max(max_size, 0)] (only level 0 when max_size is
  // below min_size), reusing them when they already span it, and clears every computed flag.
  void set_image(boost::shared_ptr<Image> image, detection_parameters_t parameters);

  // Drops the image reference; the level buffers stay for the next image.
  void release_image() { image_.reset(); }

  // Level k, computed first if needed, as a view of its region. Requires k within level_first()
  // .. level_last(). Errors of the filters and scalers propagate and leave the level to be
  // computed again (for example ERR_UNIMPLEMENTED for k below -L, a factor above two).
  Float_Matrix level(int k);

  const search_range_t& range() const { return range_; }
  int level_first() const { return done_.start(); }
  int level_last() const { return done_.end_index(); }

  bool is_computed(int k) const { return done_[k]; }

  // The level that level k is made from (k itself for level 0).
  int source_level(int k) const;
  // The part of level k's buffer made from image data; valid once the level is computed.
  Rect_Generic<int> valid_area(int k) const { return valid_[k]; }

  // The search margins of the set's largest enabled window.
  Rect_Generic<int> grown(const Rect_Generic<int>& r) const;
  Rect_Generic<int> shrunk(const Rect_Generic<int>& r) const;

 private:
  void compute_level(int k);
  void compute_level_zero();
  // Copies the nearest sample of the valid area into every sample of the buffer outside it.
  static void fill_edges(const Float_Matrix& buffer, const Rect_Generic<int>& valid);

  const Detection_Model_Set* set_;
  search_range_t range_{0, 4};
  boost::shared_ptr<Image> image_;
  boost::shared_ptr<Filter_5> filter_;
  Image_Scaler scaler_;
  Ranged_Array<Float_Matrix> levels_;
  Ranged_Array<bool> done_;
  Ranged_Array<Rect_Generic<int>> regions_;
  Ranged_Array<Rect_Generic<int>> valid_;
};
