// Where the landmark models search: the extent table, the face crop, the per-model search
// ranges and the way back from crop to image coordinates.
#include <algorithm>
#include <cmath>

#include "production/core/detection/float_to_int.hpp"
#include "production/core/detection/landmark_detector.hpp"
#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/image_transformation/image_scaler.hpp"

namespace {

using extent_t = Landmark_Parameters::landmark_extent_t;

// One table row, its sector beside the values of a `landmark_extent_t`. Rows of a sector must stay
// in slot order: the constructor appends them as they stand here, and `search_regions` emits its
// ranges in that same order, with nothing in a range to say which landmark it belongs to.
struct extent_row_t {
  int sector;
  // All six are multiplied by the scale factor of the sector's detection; the corners are then
  // shifted by its offset, the scales turned into pyramid levels.
  float x0, y0, x1, y1, min_scale, max_scale;
};

// Inclusive corners in face units around the sector's per-yaw detection, slot by slot.
constexpr extent_row_t kExtents[] = {
    {0, -10.930f, -4.424f, -4.779f, 0.697f, 0.501f, 0.831f},  // left_eye
    {0, -1.042f, -3.997f, 6.074f, 3.020f, 0.642f, 1.043f},    // left_upper_cheek
    {0, -0.547f, -1.344f, 6.285f, 6.713f, 0.609f, 1.016f},    // left_lower_cheek
    {0, -14.549f, -1.789f, -8.765f, 3.930f, 0.363f, 0.586f},  // nose_bridge
    {0, -12.419f, -1.152f, -6.865f, 4.817f, 0.366f, 0.585f},  // eye_nose
    {1, -1.770f, -1.485f, 0.677f, 1.061f, 0.484f, 0.658f},    // left_eye
    {1, -11.376f, -1.620f, -8.817f, 1.672f, 0.419f, 0.712f},  // right_eye
    {1, -8.862f, 5.171f, -5.179f, 9.242f, 0.391f, 0.582f},    // nose_base
    {2, 3.855f, -0.378f, 6.230f, 2.041f, 0.429f, 0.641f},     // left_eye
    {2, -6.430f, -0.489f, -4.035f, 2.004f, 0.425f, 0.641f},   // right_eye
    {2, -1.739f, 5.866f, 1.230f, 8.902f, 0.472f, 0.650f},     // nose_base
    {3, 8.260f, -1.715f, 11.170f, 1.976f, 0.418f, 0.694f},    // left_eye
    {3, -0.863f, -1.547f, 1.670f, 1.358f, 0.467f, 0.649f},    // right_eye
    {3, 4.649f, 5.376f, 8.646f, 9.690f, 0.388f, 0.575f},      // nose_base
    {4, 4.318f, -3.004f, 9.735f, 1.790f, 0.528f, 0.819f},     // right_eye
    {4, -6.552f, -3.044f, -0.338f, 3.497f, 0.634f, 1.094f},   // right_upper_cheek
    {4, -6.424f, 0.121f, -0.576f, 6.902f, 0.630f, 1.028f},    // right_lower_cheek
    {4, 8.524f, -0.110f, 13.722f, 5.984f, 0.350f, 0.600f},    // nose_bridge
    {4, 6.405f, 0.726f, 11.759f, 6.062f, 0.337f, 0.612f},     // eye_nose
};

// Rounding half away from zero; callers keep their values far inside the int range.
int round_half_away(float v) { return detection_numeric::round_to_int(v); }

// A size bound in levels of 4 per octave: floor(q log2 v + 0.5) + adjust, at least -4. The
// logarithm is taken in single precision, the rounding in double.
int size_bound(float v, int levels_per_octave, int adjust) {
  // v must be positive, as the logarithm of zero or less is not finite. With 4 levels per octave,
  // v = 0.5 gives -4, and adding 0.5 before the floor keeps it at -4.
  const float levels = (static_cast<float>(levels_per_octave) * std::log(v)) / std::log(2.0f);
  const long long floor = detection_numeric::floor_to_int(static_cast<double>(levels) + 0.5);
  return static_cast<int>(std::max<long long>(floor + adjust, -4));
}

}  // namespace

// Fills one list per yaw sector. The manager's landmark count only sizes each list; content and
// order come from `kExtents` alone.
Landmark_Parameters::Landmark_Parameters() : extents(5) {
  for (int s = 0; s < 5; ++s) {
    extents[s] = Array_List<landmark_extent_t>(
        Detection_Model_Manager::get_num_landmarks_for_yaw_sector(s) + 1);
  }
  for (const extent_row_t& r : kExtents) {
    extents[r.sector].append(landmark_extent_t{
        Rect_Generic<float>(Point_Generic<float>(r.x0, r.y0), Point_Generic<float>(r.x1, r.y1)),
        r.min_scale, r.max_scale});
  }
}

// Cuts out the face turned by `angle`, in coordinates whose origin is the face centre.
// `search_regions` and `map_to_image` both rely on that origin.
boost::shared_ptr<Image> Landmark_Detector::face_crop(const boost::shared_ptr<Image>& image,
                                                      const Object& face,
                                                      const Array<bool>& sectors, float angle) {
  // The largest scale among the selected sectors sizes the crop. At least one must be selected
  // with a positive scale: otherwise s stays -1 and x0 = 30 lies beyond x1 = -30.
  float s = -1.0f;
  for (int i = 0; i < Object::kYawSectors; ++i) {
    if (sectors[i]) s = std::max(s, face.detection_by_yaw[i].scale_factor);
  }
  // The crop reaches further below the centre than above it: s = 2 gives x from -60 to 60 and y
  // from -26 to 70.
  const int x0 = round_half_away(-30.0f * s), x1 = round_half_away(30.0f * s);
  const int y0 = round_half_away(-13.0f * s), y1 = round_half_away(35.0f * s);

  const Array_List<Float_Matrix> sources = image->get_float_channels(Image::GRAY);
  Array_List<Float_Matrix> planes(sources.count() + 1);
  const Image_Scaler scaler(2, 1);
  for (const Float_Matrix& source : sources) {
    Float_Matrix plane;
    plane.allocate(Rect_Generic<int>::from_ranges(x0, x1, y0, y1));
    // The crop keeps the image's pixel size, so `map_to_image` needs only a rotation and a shift.
    scaler.rotate_and_scale(source, face.detection.x, face.detection.y, angle, 1.0f, 1.0f, 0.0f,
                            0.0f, plane);
    planes.append(plane);
  }
  return make_float_image(planes, Image::GRAY);
}

search_range_t Landmark_Detector::search_region(float scale, float offset_x, float offset_y,
                                                const extent_t& e) {
  search_range_t range(0, 4);
  const int q = range.get_step();
  // The adjustments widen the range by a level at each end before the floor of -4 applies. Sector
  // 2's left_eye at scale 0.7 gives -8, raised to -4, and a maximum of -4, so one level remains.
  range.set_min_size(size_bound(e.min_scale * scale, q, -1));
  range.set_max_size(size_bound(e.max_scale * scale, q, +1));
  const Rect_Generic<float>& r = e.region;
  const int left = round_half_away(scale * r.x + offset_x);
  const int top = round_half_away(scale * r.y + offset_y);
  // Width includes the end corner, so the 1 comes off in face units, before scaling, to get back
  // x1.
  const int right = round_half_away((r.x - 1.0f + r.width) * scale + offset_x);
  const int bottom = round_half_away((r.y - 1.0f + r.height) * scale + offset_y);
  // One pixel of margin on each side. Sector 2's left_eye at scale 0.7 with no offset has left 3
  // and right 4, so the region starts at 2 and is 4 wide.
  range.set_search_region(left - 1, top - 1, right - left + 3, bottom - top + 3);
  return range;
}

// Ranges run by sector, then slot, then roll model. Unselected sectors leave no gap, so an index
// has meaning only together with the same `sectors`.
Array<search_range_t> Landmark_Detector::search_regions(const Landmark_Parameters& table,
                                                        const Array<bool>& sectors,
                                                        const Object& face) {
  Array_List<search_range_t> ranges(kLandmarkModels + 1);
  for (int s = 0; s < Object::kYawSectors; ++s) {
    const Array_List<extent_t>& slots = table.extents[s];
    if (!sectors[s] || slots.count() == 0) continue;
    const Detected_Object& d = face.detection_by_yaw[s];
    const float ox = d.x - face.detection.x;
    const float oy = d.y - face.detection.y;
    for (const extent_t& extent : slots) {
      const search_range_t r = search_region(d.scale_factor, ox, oy, extent);
      for (int roll = 0; roll < kRollModels; ++roll) ranges.append(r);
    }
  }
  return ranges.to_array();
}

// Turns each position by -roll degrees about the crop origin, then adds the face centre (fx, fy).
// With roll 90, crop point (10, 0) lands at (fx, fy - 10). Positions are overwritten in place
// despite the const array, so a second call would move them again.
void Landmark_Detector::map_to_image(const Array<Array_List<Detected_Object>>& results, float roll,
                                     float fx, float fy) {
  const float pi = 4.0f * std::atan(1.0f);
  const double theta = static_cast<double>(-roll * pi) / 180.0;
  const float c = static_cast<float>(std::cos(theta));
  const float s = static_cast<float>(std::sin(theta));
  for (const Array_List<Detected_Object>& list : results) {
    for (Detected_Object& d : list) {
      // Copies, because d.x is overwritten before d.y is computed from the old x.
      const float x = d.x, y = d.y;
      d.x = fx + x * c - y * s;
      d.y = fy + x * s + y * c;
    }
  }
}
