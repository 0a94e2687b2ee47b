// The face images tracks keep: scoring the newest face, cutting it, keeping the best.
#include <algorithm>

#include "production/core/tracking/lattice.hpp"

namespace {

constexpr float kChipPadding = 0.1f;
constexpr int kChipHeight = 64;
constexpr float kMostlyInside = 0.99f;
constexpr float kBorderPenalty = 0.1f;

}  // namespace

// Rates the newest face, so the track must hold at least one object. With less than 0.99 of the
// enlarged region inside the image the score drops to a tenth, for example from 3.5 to 0.35.
float Lattice_Track::visual_instance_score(const Image& image,
                                           const tracker_parameters_t& parameters) const {
  const visual_instance_parameters_t& v = parameters.visual_instances;
  const Tracked_Object& face = objects.back()->object.tracked_object;
  float q = face.quality_score(v.max_abs_yaw, v.limit_yaw, v.min_log_scale, v.size_weight,
                               v.min_confidence, v.confidence_weight,
                               parameters.association.confidence_offset);
  // A NaN fraction (a region without area) leaves the score as it is.
  if (fraction_inside_image(enlarged_face_region(face), image.width(), image.height()) <
      kMostlyInside)
    q *= kBorderPenalty;
  return q;
}

boost::shared_ptr<Image> Lattice_Track::face_chip(const boost::shared_ptr<Image>& image) const {
  // Used both to fetch the channels and to label the chip; the two must agree, or the colors would
  // be misread.
  const int color_space = image->native_color_space();
  const Tracked_Object& face = objects.back()->object.tracked_object;
  return make_byte_image(face.scaled_and_rotated_image(image->get_byte_channels(color_space),
                                                       kChipPadding, true, -1, kChipHeight),
                         color_space);
}

// While there is room, a face is kept whatever its score. After that it can only take over the
// slot of the lowest, so the list is not sorted by score.
void Lattice_Track::offer_visual_instance(const boost::shared_ptr<Image>& image,
                                          const tracker_parameters_t& parameters) {
  const int frame = objects.back()->frame->frame_number;
  const float score = visual_instance_score(*image, parameters);
  if (static_cast<int>(visual_instances.size()) < parameters.visual_instances.count) {
    visual_instances.emplace_back(face_chip(image), score, frame);
    return;
  }
  // Reached with an empty list when count is 0 or less; max_element would then return end(), which
  // must not be dereferenced.
  if (visual_instances.empty()) return;
  // Ordered best first, the last in that order is the lowest; max_element gives the first of
  // equals.
  const auto lowest =
      std::max_element(visual_instances.begin(), visual_instances.end(), ranks_higher);
  if (!descending_nan_last(score, lowest->score)) return;  // equal scores replace nothing
  lowest->image = compress_crop(face_chip(image));
  lowest->score = score;
  lowest->frame_number = frame;
}

// Call this after the frame's faces have been placed and with that frame's image, since the chips
// are cut at the positions of the newest faces.
void Lattice::update_visual_instances(const boost::shared_ptr<Image>& image,
                                      const tracker_parameters_t& parameters) {
  if (frames.empty()) return;
  for (const std::shared_ptr<Lattice_Object>& o : frames.back().objects)
    if (o->track->state.confirmed) o->track->offer_visual_instance(image, parameters);
}
