/*
 * Computes scaled, smoothed planes of one image on request, recursing from the asked level to
 * level 0 and rescaling back along that chain. set_image must come before level(), because it
 * sizes the per-level arrays and clears done_. The four arrays share one index range: levels_
 * holds samples, valid_ the area made from image data, regions_ the area handed to callers, and
 * done_ whether the other three are current. A level reads only the valid_ area of its source, so
 * edge copies never feed another level.
 */
#include "production/core/detection/image_pyramid.hpp"

#include <algorithm>
#include <cmath>

#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"

namespace {

// Extra margin beyond half the window: the filters' reach on the near side, one more on the
// far side (a window of even size reaches one sample further to the right and down).
constexpr int kNearMargin = 13;
constexpr int kFarMargin = 16;

template <typename T>
void ensure_range(Ranged_Array<T>& a, int first, int last) {
  // A range that already fits is kept even when it is wider than asked, so its buffers survive;
  // growing it replaces the whole array.
  if (a.size() == 0 || first < a.start() || last > a.end_index()) a.allocate(first, last);
}

Rect_Generic<int> halved(const Rect_Generic<int>& r) { return Image_Scaler::downsampled_bounds(r); }

}  // namespace

Image_Pyramid::Image_Pyramid(const Detection_Model_Set* set)
    : set_(set),
      filter_(new Filter_5(smoothing_taps[set->get_smoothing_filter()])),
      scaler_(set->get_scaler_filter(), 1) {}

// With a largest window of 24x32 the margins are 25 left, 29 above, 28 right and 32 below, so (10,
// 20, 30, 40) becomes (-15, -9, 83, 101).
Rect_Generic<int> Image_Pyramid::grown(const Rect_Generic<int>& r) const {
  const Detection_Model_Set::window_size_t w = set_->max_window_size();
  const int a = w.width / 2, b = w.height / 2;
  return Rect_Generic<int>(r.x - (a + kNearMargin), r.y - (b + kNearMargin),
                           r.width + 2 * a + kNearMargin + kFarMargin,
                           r.height + 2 * b + kNearMargin + kFarMargin);
}

// Exact inverse of grown() as long as the set's largest window is unchanged; compute_level relies
// on this to recover the bare search area from a stored region.
Rect_Generic<int> Image_Pyramid::shrunk(const Rect_Generic<int>& r) const {
  const Detection_Model_Set::window_size_t w = set_->max_window_size();
  const int a = w.width / 2, b = w.height / 2;
  return Rect_Generic<int>(r.x + (a + kNearMargin), r.y + (b + kNearMargin),
                           r.width - (2 * a + kNearMargin + kFarMargin),
                           r.height - (2 * b + kNearMargin + kFarMargin));
}

void Image_Pyramid::set_image(boost::shared_ptr<Image> image, detection_parameters_t parameters) {
  if (!parameters.has_search_region()) {
    const Detection_Model_Set::window_size_t w = set_->min_window_size();
    parameters.region_at_scale(image->bounds(), w.width, w.height, 0.0f, 1.0f);
  }
  int first = 0, last = 0;
  if (parameters.max_size >= parameters.min_size) {
    // Level 0 is included because every source chain ends there: a search of 5..9 gets arrays for
    // 0..9, one of -4..-1 gets -4..0.
    first = std::min(parameters.min_size, 0);
    last = std::max(parameters.max_size, 0);
  }
  ensure_range(levels_, first, last);
  ensure_range(done_, first, last);
  ensure_range(regions_, first, last);
  ensure_range(valid_, first, last);
  // Clears the arrays' whole span, which may be wider than first..last, so that no level of the
  // previous image still counts as computed.
  for (int k = done_.start(); k <= done_.end_index(); ++k) done_[k] = false;
  image_ = std::move(image);
  range_ = parameters;
}

int Image_Pyramid::source_level(int k) const {
  const int per_octave = range_.min_size_levels_per_octave;
  if (k == 0) return 0;
  if (k < per_octave) return 0;
  // The level one octave finer would lie below min_size, outside the search, so the octave level
  // is used instead. With 4 levels per octave and min_size 5, level 6 comes from 4, while level 9
  // comes from 5.
  if (k % per_octave != 0 && k - range_.min_size < per_octave) {
    return per_octave * (k / per_octave);  // k is positive here: division is the floor
  }
  return k - per_octave;
}

Float_Matrix Image_Pyramid::level(int k) {
  if (!done_[k]) compute_level(k);
  return levels_[k].window(regions_[k]);
}

void Image_Pyramid::compute_level(int k) {
  if (k == 0) {
    compute_level_zero();
  } else {
    const int s = source_level(k);
    // Recursion fills the chain first: with 4 levels per octave and min_size 0, level 9 needs 5,
    // then 1, then 0.
    if (!done_[s]) compute_level(s);
    const Float_Matrix source = levels_[s].window(valid_[s]);
    const int per_octave = range_.min_size_levels_per_octave;
    Rect_Generic<int> v;
    Rect_Generic<int> region;
    if (k - s == per_octave) {
      v = halved(source.bounds());
      // Margins are a fixed number of samples at every level, so they are taken off before scaling
      // and added again afterwards; scaling them too would make them wrong.
      region = grown(halved(shrunk(regions_[s])));
    } else {
      const float f = std::pow(2.0f, static_cast<float>(s - k) / static_cast<float>(per_octave));
      v = source.bounds().scaled(f);
      region = grown(shrunk(regions_[s]).scaled(f));
      // An enlargement is cut to what the search reads, as samples beyond the region would only
      // cost time.
      if (k < 0) v = v.intersection(region);
    }
    Float_Matrix& buffer = levels_[k];
    // The buffer covers both areas: callers see the region, while coarser levels read the valid
    // area, which may reach past it.
    buffer.resize_to(v.bounding_union(region));
    const Float_Matrix target = buffer.window(v);
    if (k - s == per_octave) {
      scaler_.halving_filter()->downsample(source, target);
    } else if (k == -per_octave) {
      scaler_.upsample(source, target);
    } else {
      const float f = std::pow(2.0f, static_cast<float>(s - k) / static_cast<float>(per_octave));
      scaler_.scale(source, f, target);
    }
    regions_[k] = region;
    valid_[k] = v;
  }
  fill_edges(levels_[k], valid_[k]);
  // Set last, so an exception from a filter or scaler leaves the level marked as not computed.
  done_[k] = true;
}

void Image_Pyramid::compute_level_zero() {
  Float_Matrix view = image_->get_float_channels(Image::GRAY)[0];
  const Rect_Generic<int> image_bounds = image_->bounds();
  const Pyramid_Search_Region& sr = range_.search_region;
  const Rect_Generic<int> search(sr.x, sr.y, sr.width, sr.height);
  if (!(image_bounds == search)) {
    // Keep the image context that the coarsest searched level still needs.
    const Pyramid_Search_Region top = sr.rescale_to_level(range_.max_size, true);
    // The margin is added at the coarsest level, where it spans most of the image: at two octaves
    // up, 25 samples there are about 100 at level 0.
    const Rect_Generic<int> top_grown =
        grown(Rect_Generic<int>(top.x, top.y, top.width, top.height));
    Pyramid_Search_Region needed = top;
    needed.x = top_grown.x;
    needed.y = top_grown.y;
    needed.width = top_grown.width;
    needed.height = top_grown.height;
    const Pyramid_Search_Region back = needed.rescale_to_level(0, true);
    view = view.window(
        Rect_Generic<int>(back.x, back.y, back.width, back.height).intersection(view.bounds()));
  }
  const Rect_Generic<int> v = filter_->output_bounds(view.bounds());
  const Rect_Generic<int> region = grown(filter_->output_bounds(search));
  Float_Matrix& buffer = levels_[0];
  buffer.resize_to(v.bounding_union(region));
  filter_->apply(view, buffer.window(v));
  regions_[0] = region;
  valid_[0] = v;
}

void Image_Pyramid::fill_edges(const Float_Matrix& buffer, const Rect_Generic<int>& valid) {
  const Rect_Generic<int> all = buffer.bounds();
  // An empty valid area has no sample to copy, and would give std::clamp an upper bound below its
  // lower one.
  if (valid.is_empty() || valid.contains(all, false)) return;
  const int x_end = all.x + all.width;
  const int x_last = valid.x + valid.width - 1, y_last = valid.y + valid.height - 1;
  // Each sample outside the valid area reads one inside it, which no row writes: the rows may
  // be filled in any order, and the helpers take their share (a 12 MP photo's finest levels
  // have wide margins, and the caller would fill them alone while the helpers wait).
  parallel_rows(all.y, all.y + all.height, all.width, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const float* from = buffer.row(std::clamp(y, valid.y, y_last));
      float* to = buffer.row(y);
      if (y < valid.y || y > y_last) {
        for (int x = all.x; x < x_end; ++x) to[x] = from[std::clamp(x, valid.x, x_last)];
        continue;
      }
      for (int x = all.x; x < valid.x; ++x) to[x] = from[valid.x];
      for (int x = x_last + 1; x < x_end; ++x) to[x] = from[x_last];
    }
  });
}
