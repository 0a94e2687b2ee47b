/*
 * Turns a grey image and the landmarks of a face into the templates stored on that face. extract
 * checks whether the face qualifies, then asks each model, for the face's yaw and if needed its
 * mirror image, which sides apply. For each side extract_precodes aligns the face, corrects the
 * lighting, takes wavelet coefficients stage by stage and quantises them into ordering and
 * magnitude bytes. Those bytes depend on the exact order of coefficients, gains and comparators,
 * so a change to any of these orders makes new templates incomparable with stored ones.
 */
#include "production/core/recognition/template_extractor.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "production/core/detection/models/model_category.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/image_scaler.hpp"
#include "production/core/image_transformation/lighting_correction.hpp"
#include "production/core/image_transformation/point_set_alignment.hpp"

namespace {

// Two positions to compare. quantize_feature swaps them when the value at i is smaller than the
// one at j, so the larger ends up at i and the networks sort in descending order.
struct Comparator {
  std::uint8_t i;
  std::uint8_t j;
};

// Compare-exchange networks sorting 3..12 values; the order of equal values is the one these
// exact comparator lists produce, which stored templates depend on.
constexpr Comparator kNet3[] = {{0, 2}, {0, 1}, {1, 2}};
// The values 1, 4, 2, 3 become 2, 4, 1, 3, then 4, 2, 1, 3, then 4, 2, 3, 1 and finally 4, 3, 2,
// 1; the second comparator finds its pair in order.
constexpr Comparator kNet4[] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}};
constexpr Comparator kNet5[] = {{0, 4}, {1, 3}, {0, 2}, {2, 4}, {0, 1},
                                {2, 3}, {1, 4}, {1, 2}, {3, 4}};
constexpr Comparator kNet6[] = {{0, 4}, {1, 5}, {0, 2}, {1, 3}, {2, 4}, {3, 5},
                                {0, 1}, {2, 3}, {4, 5}, {1, 4}, {1, 2}, {3, 4}};
constexpr Comparator kNet7[] = {{0, 4}, {1, 5}, {2, 6}, {0, 2}, {1, 3}, {4, 6}, {2, 4}, {3, 5},
                                {0, 1}, {2, 3}, {4, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
constexpr Comparator kNet8[] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 2}, {1, 3}, {4, 6},
                                {5, 7}, {2, 4}, {3, 5}, {0, 1}, {6, 7}, {2, 3}, {4, 5},
                                {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
constexpr Comparator kNet9[] = {{0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 1},
                                {3, 4}, {6, 7}, {2, 5}, {0, 3}, {1, 4}, {5, 8}, {3, 6},
                                {4, 7}, {2, 5}, {0, 3}, {1, 4}, {5, 7}, {2, 6}, {1, 3},
                                {4, 6}, {2, 4}, {5, 6}, {2, 3}};
constexpr Comparator kNet10[] = {{4, 9}, {3, 8}, {2, 7}, {1, 6}, {0, 5}, {1, 4}, {6, 9}, {0, 3},
                                 {5, 8}, {0, 2}, {3, 6}, {7, 9}, {0, 1}, {2, 4}, {5, 7}, {8, 9},
                                 {1, 2}, {4, 6}, {7, 8}, {3, 5}, {2, 5}, {6, 8}, {1, 3}, {4, 7},
                                 {2, 3}, {6, 7}, {3, 4}, {5, 6}, {4, 5}};
constexpr Comparator kNet11[] = {{0, 1}, {2, 3}, {4, 5},  {6, 7}, {8, 9}, {1, 3},  {5, 7},
                                 {0, 2}, {4, 6}, {8, 10}, {1, 2}, {5, 6}, {9, 10}, {0, 4},
                                 {3, 7}, {1, 5}, {6, 10}, {4, 8}, {5, 9}, {2, 6},  {0, 4},
                                 {3, 8}, {1, 5}, {6, 10}, {2, 3}, {8, 9}, {1, 4},  {7, 10},
                                 {3, 5}, {6, 8}, {2, 4},  {7, 9}, {5, 6}, {3, 4},  {7, 8}};
constexpr Comparator kNet12[] = {
    {0, 1}, {2, 3},  {4, 5}, {6, 7}, {8, 9},  {10, 11}, {1, 3},  {5, 7},  {9, 11}, {0, 2},
    {4, 6}, {8, 10}, {1, 2}, {5, 6}, {9, 10}, {0, 4},   {7, 11}, {1, 5},  {6, 10}, {3, 7},
    {4, 8}, {5, 9},  {2, 6}, {0, 4}, {7, 11}, {3, 8},   {1, 5},  {6, 10}, {2, 3},  {8, 9},
    {1, 4}, {7, 10}, {3, 5}, {6, 8}, {2, 4},  {7, 9},   {5, 6},  {3, 4},  {7, 8}};

struct Network {
  const Comparator* comparators;
  int count;
};

// Takes the count from the array's type, so it cannot drift from the list when a network is
// edited.
template <std::size_t N>
constexpr Network network(const Comparator (&c)[N]) {
  return {c, static_cast<int>(N)};
}

// Indexed by the number of values to sort. Entries 0 to 2 only pad the index, as quantize_feature
// looks up 3 to 12.
constexpr Network kNetworks[13] = {{nullptr, 0},   {nullptr, 0},   {nullptr, 0},    network(kNet3),
                                   network(kNet4), network(kNet5), network(kNet6),  network(kNet7),
                                   network(kNet8), network(kNet9), network(kNet10), network(kNet11),
                                   network(kNet12)};

// x + 1.0001 (double, rounded to single), clamped to 0 .. 255 and truncated.
std::uint8_t quantize_byte(double x) {
  // An input of 0 gives 1 and 2.9999 gives 4; 0 is left for inputs below about -0.0001. Clamping
  // comes before the cast because converting an out-of-range float to a byte is undefined. A NaN
  // fails both comparisons and so comes out of std::min as 255.
  const float r = static_cast<float>(x + 1.0001);
  if (r < 0.0f) return 0;
  return static_cast<std::uint8_t>(std::min(255.0f, r));
}

// Keeps the order of the landmarks, since the alignment matches point i with reference point i.
Array_List<Point_Generic<float>> landmark_points(const Array_List<Detected_Object>& landmarks) {
  Array_List<Point_Generic<float>> points(landmarks.count());
  for (const Detected_Object& l : landmarks) points.append(Point_Generic<float>(l.x, l.y));
  return points;
}

alignment_parameters alignment_of(const Recognition_Model::stage_metadata_t& stage) {
  alignment_parameters a;
  a.reference_points = stage.reference_points;
  a.center_weights = stage.centre_weights;
  a.scale_weights = stage.scale_weights;
  a.rotation_weights = stage.rotation_weights;
  a.scale_factor = stage.alignment_scale;
  a.center_offset_x = stage.centre_offset_x;
  a.center_offset_y = stage.centre_offset_y;
  return a;
}

// A copy of the plane's window with every row reversed.
Float_Matrix mirrored(const Float_Matrix& plane) {
  // The reversal works on a clone, so the caller's plane stays as it was. x_end is inclusive,
  // hence the + 1.
  Float_Matrix m = plane.clone();
  for (int y = m.y_start(); y <= m.y_end(); ++y) {
    float* row = m.row(y);
    std::reverse(row + m.x_start(), row + m.x_end() + 1);
  }
  return m;
}

// Reduces a warped face to what quantize_stage needs, the flat coefficients and their gains. The
// wavelet bands themselves are released on return.
Template_Extractor::transform_t stage_transform(const Float_Matrix& warped,
                                                const Recognition_Model::stage_metadata_t& stage,
                                                float g1, float g2) {
  Wavelet_Transform transform;
  transform.create(warped, stage.wavelet_parameter, 1, stage.wavelet_levels);
  return {Template_Extractor::gather_coefficients(transform, stage.template_rect),
          Template_Extractor::make_gains(g1, g2, stage.level_scales, stage.wavelet_levels)};
}

}  // namespace

// The kind of the model group decides two things: whether mirrored faces are tried as well, and
// which yaw tolerance holds. kFastMultiPose4 ignores the tolerance passed in and uses 0; an
// unknown kind is refused.
Template_Extractor::Template_Extractor(Recognition_Model_Group models, float yaw_tolerance,
                                       int thread_count, int /*unused*/, bool extract_thumbnails)
    : models_(std::move(models)), extract_thumbnails_(extract_thumbnails) {
  // The taps add up to 1.0 (2 * 0.0545 + 2 * 0.2442 + 0.4026), so the weighting itself does not
  // brighten or darken a flat area.
  static constexpr float kLightingTaps[5] = {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f};
  lighting_filter_ = boost::shared_ptr<Filter_5>(new Filter_5(kLightingTaps));
  switch (models_.kind) {
    case recognition::kNone:
    case recognition::kFrontal22B:
      yaw_tolerance_ = yaw_tolerance;
      extract_reflected_ = false;
      break;
    case recognition::kMultiPose4:
      yaw_tolerance_ = yaw_tolerance;
      extract_reflected_ = true;
      break;
    case recognition::kFastMultiPose4:
      yaw_tolerance_ = 0.0f;
      extract_reflected_ = true;
      break;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Template_Extractor::Template_Extractor", 54);
  }
  // This sets the thread count for parallel regions the calling thread starts later, not just for
  // this object. Counts of 0 or less become 1. The inner max keeps the upper bound at 1 or more,
  // because std::clamp is undefined when its bounds are reversed.
  omp_set_num_threads(std::clamp(thread_count, 1, std::max(1, omp_get_thread_limit())));
}

// Applies the same yaw tests as the loop in extract, so true means that at least one model and
// orientation will yield a template. The first three landmarks must be left eye, right eye and
// nose base in that order, because the alignment works by position. Both must stay in step when
// the yaw rules change.
bool Template_Extractor::is_recognizable_object(const Object& face) const {
  const Array_List<Detected_Object>& l = face.landmarks;
  if (l.count() < 3) return false;
  if (l[0].model_category != model_category::left_eye ||
      l[1].model_category != model_category::right_eye ||
      l[2].model_category != model_category::nose_base) {
    return false;
  }
  const bool multi_pose =
      models_.kind == recognition::kMultiPose4 || models_.kind == recognition::kFastMultiPose4;
  if (multi_pose && !face.used_landmark_pose_determination) return false;
  const float yaw = face.detection.yaw;
  for (const Recognition_Model* model : models_.models) {
    if (model->yaw_mask(yaw, yaw_tolerance_) != 0) return true;
    // Subtracting from 0.0f rather than negating keeps a yaw of 0 at +0. extract builds its
    // mirrored yaw the same way.
    if (extract_reflected_ && model->yaw_mask(0.0f - yaw, yaw_tolerance_) != 0) return true;
  }
  return false;
}

void Template_Extractor::extract(const boost::shared_ptr<Image>& image, Object& face) const {
  // Only a face whose id is -1 may still be given templates; any other id is refused before
  // anything on the face changes.
  if (face.id != -1) {
    ZVR_RAISE(ERR_CANNOT_MODIFY_TEMPLATES, "Template_Extractor::extract", 121);
  }
  // extract_thumbnail makes only a missing thumbnail: the image of a later call may differ.
  if (extract_thumbnails_ && models_.kind != recognition::kNone) {
    face.extract_thumbnail(image);
  }
  // Templates of this kind are already present, so a repeated call does no work beyond the
  // thumbnail. A face that does not qualify still gets an empty list stored under this kind
  // further down.
  if (face.template_type == models_.kind) return;
  Array_List<Recognition_Template> list;
  if (is_recognizable_object(face)) {
    const float yaw = face.detection.yaw;
    for (const Recognition_Model* model : models_.models) {
      // The second round looks at the face as its mirror image: the yaw changes sign and the
      // template is marked as reflected.
      for (int r = 0; r < (extract_reflected_ ? 2 : 1); ++r) {
        const float y = r == 0 ? yaw : 0.0f - yaw;
        const int mask = model->yaw_mask(y, yaw_tolerance_);
        if (mask == 0) continue;
        const int side = recognition::to_index(mask);
        // Mask 3 means that both sides of the model accept this yaw. An asymmetric model then
        // needs two templates, stored as arguments 1 and 2, since its sides encode a face
        // differently. A symmetric model needs one, stored under argument 3, the mask itself.
        const bool both_sides = mask == 3 && !model->symmetric;
        const std::string name(model->name.data());
        list.append(Recognition_Template(
            extract_precodes(*model, *image, face.landmarks, side, r == 1, lighting_filter_), name,
            both_sides ? 1 : mask, r == 1));
        if (both_sides) {
          list.append(Recognition_Template(
              extract_precodes(*model, *image, face.landmarks, 1, r == 1, lighting_filter_), name,
              2, r == 1));
        }
      }
    }
  }
  // Stored once, complete: a failure above leaves the face as it was, so it is retried.
  face.set_templates(list, models_.kind);
}

// Runs the stages of one side of a model: align, correct the lighting, transform, then quantise
// with the features of the same stage index. An unsupported alignment or lighting kind raises
// instead of producing bytes that could not be compared.
Array<Precode> Template_Extractor::extract_precodes(
    const Recognition_Model& model, Image& image, const Array_List<Detected_Object>& landmarks,
    int side, bool reflected, const boost::shared_ptr<Filter_5>& lighting_filter) {
  const Recognition_Model::side_t& s = model.sides[side];
  Float_Matrix plane = image.get_float_channels(Image::GRAY)[0];
  Array_List<Detected_Object> points = landmarks;
  // A side defined on mirrored faces and a request for a mirrored face cancel out, so the plane is
  // flipped only when exactly one of the two holds. Plane and landmarks must be flipped together,
  // or the alignment would look in the wrong place.
  if (s.reflected != reflected) {
    plane = mirrored(plane);
    points = reflect_landmarks(landmarks, plane.bounds());
  }
  // A model file may hold fewer stages than its catalogue entry describes.
  const int stages = std::min(s.stages.count(), model.features.size());
  Array<transform_t> transforms(stages);
  for (int i = 0; i < stages; ++i) {
    const Recognition_Model::stage_metadata_t& stage = s.stages[i];
    // The alignment pairs points and reference points by index, so the counts must match exactly.
    // A face with extra landmarks passes is_recognizable_object but is refused here.
    if (stage.reference_points.count() != points.count()) {
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Template_Extractor::extract_precodes", 514);
    }
    if (stage.alignment_kind != 0) {
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Template_Extractor::extract_precodes", 517);
    }
    const Float_Matrix warped = align_face(plane, points, stage);
    lighting_correction::correction_t gains{};
    const Rect_Generic<int>& r = stage.lighting_correction_rect;
    if (stage.lighting_correction_kind == 6) {
      // The correction must run first: the gains are then measured on the corrected pixels of the
      // same rectangle.
      lighting_correction::correct(warped, lighting_filter, r);
      gains = region_mean_and_variance(warped, r);
    } else if (stage.lighting_correction_kind == 5) {
      // Works on the rectangle without its one-pixel border: x 10 and width 50 become x 11 and
      // width 48.
      gains = lighting_correction::apply(
          warped, Rect_Generic<int>(r.x + 1, r.y + 1, r.width - 2, r.height - 2));
    } else {
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Template_Extractor::extract_precodes", 544);
    }
    transforms[i] = stage_transform(warped, stage, gains.gain0, gains.gain1);
  }
  Array<Precode> precodes(stages);
  for (int i = 0; i < stages; ++i) {
    precodes[i] = quantize_stage(transforms[i], model.features[i], side);
  }
  return precodes;
}

// Estimates scale, rotation and centre from the landmarks and resamples the plane into a window
// one pixel smaller on each side than the stage's warp_rect.
Float_Matrix Template_Extractor::align_face(const Float_Matrix& plane,
                                            const Array_List<Detected_Object>& landmarks,
                                            const Recognition_Model::stage_metadata_t& stage) {
  const Array_List<Point_Generic<float>> p = landmark_points(landmarks);
  const alignment_parameters a = alignment_of(stage);
  const float s = estimate_alignment_scale(p, a);
  const float theta = estimate_alignment_rotation(p, a);
  const Point_Generic<float> c = estimate_alignment_center(p, a);
  // This has to come before the lower limit on the scale, because a NaN makes that comparison
  // false and would slip past it. Zero and negative scales are finite and are caught by the limit.
  if (!std::isfinite(s) || !std::isfinite(theta) || !std::isfinite(c.x) || !std::isfinite(c.y)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Template_Extractor::align_face", 470,
                  "the landmarks give no finite alignment");
  }
  // Below 1/128 the face spans thousands of pixels and the scaler's halvings need hundreds of
  // megabytes; no detected face is that large.
  if (s < 1.0f / 128.0f) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Template_Extractor::align_face", 474,
                  "the landmarks are too far apart");
  }
  const Rect_Generic<int>& w = stage.warp_rect;
  const Rect_Generic<int> d(w.x + 1, w.y + 1, w.width - 2, w.height - 2);
  Float_Matrix warped;
  warped.allocate(d);
  // The centre is the mean of the first and the last pixel position: x = 1 with width 48 spans 1
  // to 48 and gives 24.5.
  const float dx = static_cast<float>((d.x + d.width - 1) + d.x) / 2.0f;
  const float dy = static_cast<float>((d.y + d.height - 1) + d.y) / 2.0f;
  Image_Scaler(stage.smoothing_filter, stage.smoothing_filter)
      .rotate_and_scale(plane, c.x, c.y, theta, s, s, dx, dy, warped);
  return warped;
}

// Copies the window row by row and moves the caller's cursor past it, so that successive calls
// fill one array without gaps. The bounds are checked before the first copy, so a box outside the
// band raises without writing. The caller must have reserved the space.
void append_window(float*& out, const Float_Matrix& plane, const Rect_Generic<int>& r) {
  if (r.x < plane.x_start() || r.y < plane.y_start() || r.x + r.width - 1 > plane.x_end() ||
      r.y + r.height - 1 > plane.y_end()) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "append_window", 0,
                  "the template box reaches beyond the wavelet band");
  }
  for (int y = r.y; y < r.y + r.height; ++y) {
    const float* row = plane.row(y);
    out = std::copy(row + r.x, row + r.x + r.width, out);
  }
}

// Lays out the template box as one flat array: bands 2, 1, 0 of level 0, the same of level 1, then
// bands 3, 2, 1, 0 of level 2. The first_indices of the features point into this order, so it must
// not change. Levels beyond the third are ignored.
Array<float> Template_Extractor::gather_coefficients(const Wavelet_Transform& transform,
                                                     const Rect_Generic<int>& template_rect) {
  if (transform.num_levels() < 3) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Template_Extractor::gather_coefficients", 0,
                  "templates need three wavelet levels");
  }
  Rect_Generic<int> window[3];
  // Each level's box is derived from the one before, so the box shrinks along with the bands.
  window[0] = Image_Scaler::downsampled_bounds(template_rect);
  window[1] = Image_Scaler::downsampled_bounds(window[0]);
  window[2] = Image_Scaler::downsampled_bounds(window[1]);
  auto area = [](const Rect_Generic<int>& r) {
    return std::max(0, r.width) * std::max(0, r.height);
  };
  // Three bands for each of the first two levels and four for the last. Boxes of 16 x 16, 8 x 8
  // and 4 x 4 give 768 + 192 + 64 = 1024 coefficients.
  Array<float> coefficients(3 * area(window[0]) + 3 * area(window[1]) + 4 * area(window[2]));
  float* out = coefficients.data();
  for (int level = 0; level < 3; ++level) {
    for (int band = level == 2 ? 3 : 2; band >= 0; --band) {
      append_window(out, transform.band(level, band), window[level]);
    }
  }
  return coefficients;
}

// Fills eight gains per level, the pair g1, g2 four times over, each multiplied by the level's
// scale. Index 12 is thus g1 and index 13 g2, both times the scale of level 1. The second_indices
// of the features select from this layout.
Array<float> Template_Extractor::make_gains(float g1, float g2, const Array<float>& level_scales,
                                            int levels) {
  Array<float> gains(8 * levels);
  for (int l = 0; l < levels; ++l) {
    for (int k = 0; k < 4; ++k) {
      gains[8 * l + 2 * k] = g1 * level_scales[l];
      gains[8 * l + 2 * k + 1] = g2 * level_scales[l];
    }
  }
  return gains;
}

// Encodes the features of a stage one after another. Each is a weighted choice of coefficients,
// projected and handed to quantize_feature, which writes its bytes at the current cursors.
Precode Template_Extractor::quantize_stage(const transform_t& transform,
                                           const Array<Recognition_Feature>& features, int side) {
  int ordering_total = 0;
  int magnitude_total = 0;
  for (const Recognition_Feature& f : features) {
    ordering_total += f.sides[side].ordering_length;
    magnitude_total += f.sides[side].magnitude_length;
  }
  Precode precode;
  precode.ordering = Array<unsigned char>(ordering_total);
  precode.magnitude = Array<unsigned char>(magnitude_total);
  std::uint8_t* ordering = precode.ordering.data();
  std::uint8_t* magnitude = precode.magnitude.data();
  const int coefficient_count = transform.coefficients.size();
  const int gain_count = transform.gains.size();
  float v[kMaxInputs];
  float w[kMaxCodeLength];
  for (const Recognition_Feature& f : features) {
    const Recognition_Feature::side_t& s = f.sides[side];
    const int t = std::min(s.first_indices.size(), kMaxInputs);
    for (int i = 0; i < t; ++i) {
      const int a = s.first_indices[i];
      const int b = s.second_indices[i];
      // The indices come from the model and the arrays from the stage's own boxes and levels, so
      // the two may disagree; raising here avoids reading outside either array.
      if (a < 0 || a >= coefficient_count || b < 0 || b >= gain_count) {
        ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Template_Extractor::quantize_stage", 0,
                      "a feature reads beyond the stage's coefficients");
      }
      v[i] = transform.coefficients[a] * transform.gains[b];
      // With mean 2 and scale 0.5 an input of 6 becomes 2. The gain is applied before this step,
      // so means and scales refer to values that already carry it.
      if (f.is_normalized) v[i] = (v[i] - s.means[i]) * s.scales[i];
    }
    const Float_Matrix& p = s.projection;
    const int rows = std::clamp(p.height(), 0, kMaxCodeLength);
    const int u = std::clamp(s.ordering_length, 1, kMaxCodeLength);
    // Ranks beyond the projection (a feature without one) read projected values of 0.
    const int n = std::max(rows, u);
    for (int r = 0; r < n; ++r) {
      float sum = 0.0f;
      if (r < rows) {
        const int columns = std::min(t, p.width());
        // Each projected value is the dot product of one projection row with the inputs. The
        // shorter of the two lengths limits the sum, so a projection wider than the inputs does
        // not read unset values.
        for (int j = 0; j < columns; ++j) sum += v[j] * p(p.x_start() + j, p.y_start() + r);
      }
      w[r] = sum;
    }
    const int b = std::clamp(s.magnitude_length, 1, u);
    quantize_feature(w, n, s.magnitude_offsets.data(), s.magnitude_scales.data(), u, b, ordering,
                     magnitude);
    // The cursors advance by the declared lengths, which also sized the arrays above. Scoring code
    // finds a feature's bytes by adding up the same lengths.
    ordering += s.ordering_length;
    magnitude += s.magnitude_length;
  }
  return precode;
}

// Ranks the projected values by absolute size. The ordering bytes say which value holds each rank
// and with what sign, while the magnitude bytes hold the largest size and then the ratio of each
// size to the one before it.
void Template_Extractor::quantize_feature(const float* w, int n, const float* magnitude_offsets,
                                          const float* magnitude_scales, int u, int b,
                                          std::uint8_t* ordering, std::uint8_t* magnitude) {
  float m[kMaxCodeLength];
  int index[kMaxCodeLength];
  for (int i = 0; i < n; ++i) {
    m[i] = std::fabs(w[i]);
    index[i] = i;
  }
  if (n >= 3 && n <= 12) {
    const Network& net = kNetworks[n];
    for (int c = 0; c < net.count; ++c) {
      const int i = net.comparators[c].i;
      const int j = net.comparators[c].j;
      // The strict comparison leaves equal values where they are. Sizes and indices are swapped
      // together, while w stays put so that the sign can still be read through the index.
      if (m[i] < m[j]) {
        std::swap(m[i], m[j]);
        std::swap(index[i], index[j]);
      }
    }
  }
  for (int k = 0; k < u; ++k) {
    const int i = index[k];
    // Non-negative values give codes 1 to n, negative ones 2n + 1 to 3n, so the sign can be told
    // from the code. For w = 0.5, -2, 1, 0 the ranks are positions 1, 2, 0, 3 and the codes 10, 3,
    // 1, 4.
    ordering[k] = static_cast<std::uint8_t>(w[i] < 0.0f ? i + 2 * n + 1 : i + 1);
  }
  magnitude[0] = quantize_byte((m[0] - magnitude_offsets[0]) * magnitude_scales[0]);
  for (int k = 1; k < std::min(u, b); ++k) {
    // After sorting, a ratio lies between 0 and 1. The small addend avoids dividing by zero: when
    // both sizes are 0 the ratio is 0.
    const double ratio = static_cast<double>(m[k]) / (static_cast<double>(m[k - 1]) + 1e-6);
    magnitude[k] = quantize_byte((ratio - magnitude_offsets[k]) * magnitude_scales[k]);
  }
}

Array_List<Detected_Object> reflect_landmarks(const Array_List<Detected_Object>& landmarks,
                                              const Rect_Generic<int>& window) {
  Array_List<Detected_Object> out(landmarks.count());
  // First plus last column, so x maps to the column mirrored() moves its pixel to. In a window
  // from 0 with width 100, x = 30 becomes 69.
  const float mirror = static_cast<float>(window.x + (window.x + window.width - 1));
  for (const Detected_Object& l : landmarks) {
    Detected_Object copy = l;
    copy.x = mirror - l.x;
    out.append(copy);
  }
  // Mirroring exchanges the eyes, so the first two entries trade places and the eye that now
  // appears on the left meets the left reference point. The swapped entries keep their own
  // model_category, so the result no longer has the order is_recognizable_object asks for.
  if (out.count() >= 2) std::swap(out[0], out[1]);
  return out;
}
