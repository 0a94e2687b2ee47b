// Short synthetic clips for tracker tests: 640 x 240 YUV frames of one background value with a
// bright square drawn at each face, and the faces (scale 2, confidence 2 unless given) handed to
// the tracker as its detections. Run through a Tracker frame by frame (pre_process, then
// track_objects, then the latest results), then finalized.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "production/core/detection/object_test_support.hpp"
#include "production/core/tracking/tracker.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace clip_testing {

constexpr int kWidth = 640;
constexpr int kHeight = 240;
constexpr float kScale = 2.0f;

struct clip_face_t {
  float x, y;
  float confidence = 2.0f;
};

struct clip_t {
  int frames = 0;
  std::vector<std::vector<clip_face_t>> faces;  // per frame
  std::vector<int> backgrounds;                 // per frame
};

inline clip_t empty_clip(int frames, int background = 40) {
  clip_t c;
  c.frames = frames;
  c.faces.resize(frames);
  c.backgrounds.assign(frames, background);
  return c;
}

// A face at x0 + step * f, y in frames first .. last (inclusive), except those in `hidden`.
inline void add_path(clip_t& clip, float x0, float y, float step, int first, int last,
                     std::vector<int> hidden = {}, float confidence = 2.0f) {
  for (int f = first; f <= last; ++f) {
    if (std::find(hidden.begin(), hidden.end(), f) != hidden.end()) continue;
    clip.faces[f].push_back({x0 + step * f, y, confidence});
  }
}

inline boost::shared_ptr<Image> frame_image(int background, const std::vector<clip_face_t>& faces) {
  const float half_width = kModelWindowWidth * kScale / 2,
              half_height = kModelWindowHeight * kScale / 2;
  const auto luma = [&](int x, int y) {
    for (const clip_face_t& f : faces)
      if (std::abs(x - f.x) <= half_width && std::abs(y - f.y) <= half_height) return 230;
    return background;
  };
  const auto grey = [](int, int) { return 128; };
  return make_byte_image(
      detection_testing::channels({detection_testing::pattern_plane(kWidth, kHeight, luma),
                                   detection_testing::pattern_plane(kWidth, kHeight, grey),
                                   detection_testing::pattern_plane(kWidth, kHeight, grey)}),
      Image::YUV);
}

// Cutoff 0, 3 images per track, shot-boundary threshold 1.0.
inline tracker_parameters_t clip_parameters(bool shot_boundary_detection = true) {
  return make_context_tracker_parameters(0, 3, false, shot_boundary_detection, 1.0f);
}

struct run_t {
  std::vector<std::vector<Object>> latest;  // per frame
  std::vector<Track> tracks;                // completed after finalize
};

inline run_t run(const clip_t& clip, const tracker_parameters_t& parameters) {
  Tracker tracker(parameters);
  run_t out;
  for (int f = 0; f < clip.frames; ++f) {
    tracker_frame_t frame;
    frame.frame_number = f;
    frame.image = frame_image(clip.backgrounds[f], clip.faces[f]);
    for (const clip_face_t& face : clip.faces[f])
      frame.objects.push_back(tracking_testing::face(face.x, face.y, kScale, face.confidence));
    tracker.pre_process(frame);
    tracker.track_objects(frame);
    out.latest.push_back(tracker.latest_frame_results());
  }
  tracker.finalize();
  out.tracks = tracker.completed_tracks();
  return out;
}

// The frame numbers of a track's faces.
inline std::vector<int> frames_of(const Track& track) {
  std::vector<int> out;
  for (const Object& o : track.objects) out.push_back(o.tracked_object.frame_number);
  return out;
}

inline std::vector<int> frame_range(int first, int last) {
  std::vector<int> out;
  for (int f = first; f <= last; ++f) out.push_back(f);
  return out;
}

}  // namespace clip_testing
