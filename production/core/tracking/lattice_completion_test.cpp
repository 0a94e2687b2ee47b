/*
 * Checks the end of a track's life from the bottom up: kernels, the moving average, smoothing a
 * whole track, the keep-or-drop decision, and then the lattice calls that end and release tracks.
 * Tracks are built by hand with new_track and place, which also fills the frames, so tests can
 * compare what a track holds with what its frames hold. moving_face supplies values that change
 * with the frame number, which makes smoothing visible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "production/core/general/exception_test_support.hpp"
#include "production/core/image_transformation/rotation.hpp"
#include "production/core/tracking/lattice_test_support.hpp"

namespace {

using lattice_testing::new_track;
using lattice_testing::place;

// The defaults give every position the weight 1, so smoothing becomes a plain mean that mean() can
// predict.
smoothing_group_t group(int window, float a = 1.0f, float b = 1.0f, float c = 1.0f) {
  return {false, window, a, b, c};
}

std::vector<int> frames_of(const Lattice_Track& track) {
  std::vector<int> out;
  for (const auto& o : track.objects) out.push_back(o->frame->frame_number);
  return out;
}

// Counts through the frames and not the tracks, to show that dropped or trimmed faces have left
// the frames as well.
int placed_in_frames(const Lattice& lattice) {
  int n = 0;
  for (const Lattice_Frame& f : lattice.frames) n += static_cast<int>(f.objects.size());
  return n;
}

// A face whose values differ from frame to frame: x = 10 f, y = f^2, scale 1 + f / 10,
// yaw 3 f - 20, roll 10 - f, pitch 0.
Tracked_Object moving_face(int f) {
  Tracked_Object t;
  t.x = 10.0f * f;
  t.y = static_cast<float>(f * f);
  t.scale_factor = 1.0f + f / 10.0f;
  t.yaw = 3.0f * f - 20.0f;
  t.roll = 10.0f - f;
  t.width = 24;
  return t;
}

// The context's parameters with every ended track kept (none dropped by completion).
tracker_parameters_t keeping_every_track(bool discard_completed_tracks) {
  tracker_parameters_t p =
      make_context_tracker_parameters(0, 3, discard_completed_tracks, false, 0.0f);
  // With a minimum length of 1, a track with one object is already long enough, so together with
  // this flag it is kept whether or not it was ever high.
  p.completion.keep_short_tracks = true;
  p.completion.min_track_length = 1;
  return p;
}

// Both ends are included, hence the + 1 in the end iterator and in the divisor.
float mean(const std::vector<float>& v, int first, int last) {
  return std::accumulate(v.begin() + first, v.begin() + last + 1, 0.0f) / (last - first + 1);
}

}  // namespace

// Windows of 0 and below give the single weight 1. The sloped cases have edge weight 0 and centre
// weight 1; the last parameter bends the slope, turning the middle weight from 0.5 into 1 -
// sqrt(0.5).
TEST(Completion, SmoothingKernels) {
  const struct Case {
    smoothing_group_t group;
    std::vector<float> weights;
  } cases[] = {
      {group(0), {1.0f}},
      {group(-3), {1.0f}},
      {group(2), {1, 1, 1, 1, 1}},
      {group(2, 0.0f, 1.0f, 1.0f), {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {group(2, 0.0f, 1.0f, 2.0f),
       {0.0f, 1.0f - std::sqrt(0.5f), 1.0f, 1.0f - std::sqrt(0.5f), 0.0f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> kernel = make_smoothing_kernel(c.group);
    ASSERT_EQ(kernel.size(), c.weights.size()) << c.group.window;
    for (size_t i = 0; i < kernel.size(); ++i) EXPECT_NEAR(kernel[i], c.weights[i], 1e-6) << i;
  }
}

TEST(Completion, MovingAverageIsCutAtTheEnds) {
  std::vector<float> v = {1, 2, 4, 8, 16, 32, 64};
  smooth_sequence(v, make_smoothing_kernel(group(2)));
  // The input is written out again because smooth_sequence overwrites its argument. The expected
  // first value is (1 + 2 + 4) / 3, the one at index 3 is (2 + 4 + 8 + 16 + 32) / 5 = 12.4.
  const std::vector<float> in = {1, 2, 4, 8, 16, 32, 64};
  EXPECT_FLOAT_EQ(v[0], mean(in, 0, 2));
  EXPECT_FLOAT_EQ(v[1], mean(in, 0, 3));
  EXPECT_FLOAT_EQ(v[3], mean(in, 1, 5));
  EXPECT_FLOAT_EQ(v[6], mean(in, 4, 6));
  // A single value has no neighbours inside the sequence, so only the centre weight counts and 5 /
  // 1 comes back.
  std::vector<float> one = {5.0f};
  smooth_sequence(one, make_smoothing_kernel(group(2)));
  EXPECT_EQ(one[0], 5.0f);
}

TEST(Completion, ContextSmoothingAveragesElevenPosesAndSizesAndFivePositions) {
  Lattice lattice;
  Lattice_Track& track = new_track(lattice);
  std::vector<float> x, log_scale, qw, qx, qy, qz;
  for (int f = 0; f < 20; ++f) {
    const Tracked_Object face = moving_face(f);
    place(lattice, track, f, 3, face);
    x.push_back(face.x);
    log_scale.push_back(std::log(face.scale_factor) * 4.0f / std::log(2.0f));
    const Quaternion q(face.yaw, face.pitch, face.roll);
    qw.push_back(q.w), qx.push_back(q.x), qy.push_back(q.y), qz.push_back(q.z);
  }
  track.smooth(tracker_presets::preset_c(2));
  // Index 10 of 20 lies far enough from both ends for full windows: 5 to 15 for pose and scale, 8
  // to 12 for position.
  const Tracked_Object& inner = (*std::next(track.objects.begin(), 10))->object.tracked_object;
  EXPECT_NEAR(inner.x, mean(x, 8, 12), 1e-4);
  EXPECT_NEAR(inner.scale_factor, std::exp2(mean(log_scale, 5, 15) / 4.0f), 1e-5);
  // The expected pose takes the same route as smooth_pose: average each quaternion component, then
  // convert once. Averaging the angles directly is a different calculation.
  const Rotation_Angles pose =
      Quaternion(mean(qw, 5, 15), mean(qx, 5, 15), mean(qy, 5, 15), mean(qz, 5, 15))
          .rotation_angles();
  EXPECT_NEAR(inner.yaw, pose.a1, 1e-3);
  EXPECT_NEAR(inner.roll, pose.a3, 1e-3);
  for (const auto& o : track.objects) EXPECT_EQ(o->object.tracked_object.pitch, 0.0f);
}

TEST(Completion, OneFaceKeepsItsValues) {
  Lattice lattice;
  Lattice_Track& track = new_track(lattice);
  Tracked_Object face = moving_face(7);
  // A pitch other than 0 shows that smoothing resets it even when there is nothing to average
  // with. Yaw and roll pass through a quaternion and back, which is why they get a tolerance.
  face.pitch = 12.0f;
  place(lattice, track, 0, 3, face);
  track.smooth(tracker_presets::preset_c(2));
  const Tracked_Object& t = track.objects.front()->object.tracked_object;
  EXPECT_FLOAT_EQ(t.x, face.x);
  EXPECT_FLOAT_EQ(t.scale_factor, face.scale_factor);
  EXPECT_NEAR(t.yaw, face.yaw, 1e-3);
  EXPECT_NEAR(t.roll, face.roll, 1e-3);
  EXPECT_EQ(t.pitch, 0.0f);
}

// Two objects count as short here and four as long. The case {3, 0} with short tracks kept loses
// its weak last face and survives with one, as length isn't checked again after trimming.
TEST(Completion, KeepOrDropTrimAndSmooth) {
  const struct Case {
    const char* what;
    std::vector<int> levels;
    bool high, keep_short;
    int result;
    std::vector<int> kept_frames;
    bool smoothed;
  } cases[] = {
      {"short and high", {3, 3}, true, false, 1, {}, false},
      {"short and high, short kept", {3, 0}, true, true, 0, {0}, true},
      {"long, never high", {2, 2, 2, 0}, false, false, 1, {}, false},
      {"long, never high, short kept", {2, 2, 2, 0}, false, true, 0, {0, 1, 2, 3}, false},
      {"short, never high, short kept", {2, 2}, false, true, 1, {}, false},
      {"high: only the tail is trimmed", {0, 1, 3, 3, 1, 0}, true, false, 0, {0, 1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    Lattice lattice;
    Lattice_Track& track = new_track(lattice);
    for (int f = 0; f < static_cast<int>(c.levels.size()); ++f)
      place(lattice, track, f, c.levels[f], moving_face(f));
    // Completion treats a track as high only when all three flags are set, so with two fixed,
    // high_reached alone decides.
    track.state.weight_reached = track.state.information_reached = true;
    track.state.high_reached = c.high;
    // The scores go in ascending, so finding 0.9 in front afterwards proves that the instances
    // were sorted.
    for (float score : {0.2f, 0.9f}) track.visual_instances.emplace_back().score = score;
    tracker_parameters_t p = make_context_tracker_parameters(0, 3, false, false, 0.0f);
    p.completion.keep_short_tracks = c.keep_short;
    EXPECT_EQ(track.complete(p), c.result) << c.what;
    EXPECT_EQ(frames_of(track), c.kept_frames) << c.what;
    EXPECT_EQ(placed_in_frames(lattice), static_cast<int>(c.kept_frames.size())) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(track.visual_instances.front().score, 0.9f) << c.what;
      const float x0 = track.objects.front()->object.tracked_object.x;
      // The first face has x = 0 and its cut window reaches only later faces with larger x, so
      // smoothing must raise it. A lone remaining face can't change.
      EXPECT_EQ(x0 != moving_face(0).x, c.smoothed && track.objects.size() > 1) << c.what;
    }
  }
}

TEST(Completion, TracksEndAfterTheFrameGap) {
  const tracker_parameters_t p = keeping_every_track(false);
  Lattice lattice;
  Lattice_Track& quiet = new_track(lattice);
  place(lattice, quiet, 100, 2);
  Lattice_Track& ahead = new_track(lattice);  // newest object after the current frame
  place(lattice, ahead, 400, 2);
  // The current frame is the last one in the list, not the highest number, so 250 counts although
  // 400 is already there. The quiet track's gap is 250 - 100 = 150 and it stays; at 251 it is 151
  // and the track ends.
  lattice.frames.emplace_back(250);
  lattice.complete_tracks(false, p);
  ASSERT_EQ(lattice.tracks.size(), 1u);
  EXPECT_EQ(lattice.tracks.front().track_id, 0);
  EXPECT_EQ(lattice.completed_tracks.front().track_id, 1);  // a huge unsigned gap
  lattice.frames.emplace_back(251);
  lattice.complete_tracks(false, p);
  EXPECT_TRUE(lattice.tracks.empty());
  EXPECT_EQ(lattice.completed_tracks.size(), 2u);
  EXPECT_EQ(lattice.frames.size(), 4u);  // kept tracks keep their frames

  Lattice_Track& fresh = new_track(lattice);
  place(lattice, fresh, 251, 2);
  lattice.complete_tracks(true, p);  // ends also a track seen in the current frame
  EXPECT_TRUE(lattice.tracks.empty());
  EXPECT_EQ(lattice.completed_tracks.size(), 3u);

  Lattice empty;
  empty.complete_tracks(true, p);  // no frames: nothing
}

TEST(Completion, DiscardingReleasesTracksAndLeadingEmptyFrames) {
  const tracker_parameters_t p = keeping_every_track(true);
  Lattice lattice;
  Lattice_Track& done = new_track(lattice);
  place(lattice, done, 1, 2);
  place(lattice, done, 2, 2);
  lattice.frames.emplace_back(3);
  Lattice_Track& open = new_track(lattice);
  place(lattice, open, 4, 2);
  lattice.frames.emplace_back(5);
  lattice.frames.emplace_back(153);
  // A weak pointer observes the object without keeping it alive, so it expires only once both the
  // track and the frame have let go.
  std::weak_ptr<Lattice_Object> gone = done.objects.front();
  lattice.complete_tracks(false, p);  // frame 153: only `done` (151 frames) is past the gap
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(lattice.completed_tracks.empty());
  std::vector<int> frames;
  for (const Lattice_Frame& f : lattice.frames) frames.push_back(f.frame_number);
  // Frames 1 and 2 are emptied by the release and 3 was empty already; removal stops at 4, which
  // still holds a face of the open track (153 - 4 = 149, within the gap).
  EXPECT_EQ(frames, (std::vector<int>{4, 5, 153}));  // 5 stays, empty after a full frame
}

TEST(Completion, ReleasingCompletedTracksDropsOnlyLeadingEmptyFrames) {
  Lattice lattice;
  Lattice_Track& done = new_track(lattice);
  place(lattice, done, 1, 2);
  place(lattice, done, 2, 2);
  Lattice_Track& open = new_track(lattice);
  place(lattice, open, 3, 2);
  lattice.frames.emplace_back(4);
  place(lattice, open, 5, 2);
  // Moves the first track, `done`, by hand, so the release is tested without complete() having
  // run.
  lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks,
                                  lattice.tracks.begin());
  lattice.clear_completed_tracks();
  std::vector<int> frames;
  for (const Lattice_Frame& f : lattice.frames) frames.push_back(f.frame_number);
  EXPECT_EQ(frames, (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(lattice.completed_tracks.empty());
}

TEST(Completion, UnimplementedModeIsRefusedBeforeAnyChange) {
  tracker_parameters_t p = make_context_tracker_parameters(0, 3, false, false, 0.0f);
  p.completion.unimplemented_mode = true;
  Lattice lattice;
  place(lattice, new_track(lattice), 0, 2);
  // The name and number must match the arguments given to ZVR_RAISE. The track still being in
  // place shows that the check precedes the moving of tracks.
  exception_testing::expect_unimplemented_at([&] { lattice.complete_tracks(true, p); },
                                             "Lattice::complete_tracks", 128);
  EXPECT_EQ(lattice.tracks.size(), 1u);
}
