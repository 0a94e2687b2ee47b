/*
 * Runs the tracker over synthetic clips and single frames and compares the resulting tracks, ids
 * and per-frame results with worked-out values. Most clip tests go through run, which calls
 * pre_process and track_objects for each frame, keeps a copy of the latest results and finalizes
 * at the end. The later tests drive a Tracker by hand, so they can set a score, leave out the
 * image or inspect the lattice between frames. Clip faces have confidence 2 unless a test gives
 * another, and frame numbers start at 0.
 */
#include "production/core/tracking/tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "production/core/general/exception_test_support.hpp"
#include "production/core/tracking/tracker_clip_test_support.hpp"

namespace tracker_test {
namespace {

using namespace clip_testing;

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct expected_track_t {
  int id;
  std::vector<int> frames;
};

// Tracks are compared in the order they ended, and each face must carry the id of the track that
// holds it, which also covers faces taken over by linking. The ASSERT protects the indexing below
// and leaves just this helper, so the remaining cases of a table still run.
void expect_tracks(const run_t& r, const std::vector<expected_track_t>& expected,
                   const char* what) {
  ASSERT_EQ(r.tracks.size(), expected.size()) << what;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(r.tracks[k].id, expected[k].id) << what;
    EXPECT_EQ(frames_of(r.tracks[k]), expected[k].frames) << what << " track " << k;
    for (const Object& o : r.tracks[k].objects)
      EXPECT_EQ(o.tracked_object.track_id, expected[k].id) << what;
  }
}

// The one face of frame f's latest results.
const Tracked_Object& only_face(const run_t& r, int f) { return r.latest[f].at(0).tracked_object; }

}  // namespace

// The first four faces keep level 1 even in the finished track; the fifth detection brings level 3
// directly. The three visual instances match the count in clip_parameters and are ordered from
// best score to worst.
TEST(Tracker, OneMovingFace) {
  clip_t clip = empty_clip(40);
  add_path(clip, 100.0f, 120.0f, 4.0f, 0, 39);
  const run_t r = run(clip, clip_parameters());
  expect_tracks(r, {{0, frame_range(0, 39)}}, "one face");
  for (int f = 0; f < 40; ++f)
    EXPECT_EQ(r.tracks[0].objects[f].tracked_object.confidence_level, f < 4 ? 1 : 3) << f;
  EXPECT_EQ(r.tracks[0].visual_instances.size(), 3u);
  for (std::size_t k = 1; k < 3; ++k)
    EXPECT_GE(r.tracks[0].visual_instances[k - 1].score, r.tracks[0].visual_instances[k].score);
}

// Covers gaps and cuts through the frames each finished track ends up with. Three missed frames
// are bridged by coasted faces, so frames 20 to 22 stay in the track. Five are too many: the track
// ends up without frames 20 to 24, and a second one starts at frame 25.
TEST(Tracker, Clips) {
  const auto two_faces = [](std::vector<int> hidden) {
    clip_t clip = empty_clip(40);
    add_path(clip, 100.0f, 120.0f, 4.0f, 0, 39);
    add_path(clip, 500.0f, 60.0f, 0.0f, 5, 39, hidden);
    return clip;
  };
  const auto cut_at_30 = [] {
    clip_t clip = empty_clip(40);
    add_path(clip, 100.0f, 120.0f, 4.0f, 0, 39);
    // The face moves on undisturbed and only the background jumps from 40 to 220, so the split
    // comes from the shot score alone. With detection off, the same clip gives one track.
    for (int f = 30; f < 40; ++f) clip.backgrounds[f] = 220;
    return clip;
  };
  const auto lost = [](float step, int frames, std::vector<int> hidden) {
    clip_t clip = empty_clip(frames);
    add_path(clip, 40.0f, 120.0f, step, 0, frames - 1, hidden);
    return clip;
  };
  // The two cases with five hidden frames differ in how far the face gets from frame 19 to frame
  // 25. At 2 px per frame it moves 12 px and the fragments are linked under id 0; at 16 px it
  // moves 96 px and they remain two tracks.
  const std::vector<int> h20_22 = {20, 21, 22}, h20_24 = {20, 21, 22, 23, 24};
  const struct Case {
    const char* what;
    clip_t clip;
    bool shot_detection;
    std::vector<expected_track_t> tracks;
  } cases[] = {
      {"still face from frame 5",
       two_faces({}),
       true,
       {{0, frame_range(0, 39)}, {1, frame_range(5, 39)}}},
      {"still face hidden in 20-22",
       two_faces(h20_22),
       true,
       {{0, frame_range(0, 39)}, {1, frame_range(5, 39)}}},
      {"cut at 30", cut_at_30(), true, {{0, frame_range(0, 29)}, {1, frame_range(30, 39)}}},
      {"cut at 30, detection off", cut_at_30(), false, {{0, frame_range(0, 39)}}},
      {"+16 px, none in 20-22", lost(16.0f, 30, h20_22), true, {{0, frame_range(0, 29)}}},
      {"+2 px, none in 20-24",
       lost(2.0f, 40, h20_24),
       true,
       {{0, concat(frame_range(0, 19), frame_range(25, 39))}}},
      {"+16 px, none in 20-24",
       lost(16.0f, 30, h20_24),
       true,
       {{0, frame_range(0, 19)}, {1, frame_range(25, 29)}}},
  };
  for (const Case& c : cases) {
    tracker_parameters_t p = clip_parameters(c.shot_detection);
    const run_t r = run(c.clip, p);
    expect_tracks(r, c.tracks, c.what);
  }
}

// Looks at the faces filled in while a detection is absent. The first clip hides a face beside a
// visible one, so the tracker goes through associate; the second leaves the frame with no
// candidates at all.
TEST(Tracker, HiddenFacesAreCarried) {
  clip_t clip = empty_clip(40);
  add_path(clip, 100.0f, 120.0f, 4.0f, 0, 39);
  add_path(clip, 500.0f, 60.0f, 0.0f, 5, 39, {20, 21, 22});
  run_t r = run(clip, clip_parameters());
  ASSERT_EQ(r.tracks.size(), 2u);
  for (const Object& o : r.tracks[1].objects) {
    const int f = o.tracked_object.frame_number;
    const bool coasted = f >= 20 && f <= 22;
    // A negative confidence marks a coasted face, since the detected ones here have confidence 2.
    EXPECT_EQ(o.tracked_object.confidence < 0.0f, coasted) << f;
  }

  clip = empty_clip(30);
  add_path(clip, 40.0f, 120.0f, 16.0f, 0, 29, {20, 21, 22});
  r = run(clip, clip_parameters());
  for (int f = 20; f <= 22; ++f) {
    // The track has a face in each frame from 0, so f serves as index and frame number alike. At
    // frame 20 the model must place the face within 3 px of 40 + 16 * 20 = 360.
    const Tracked_Object& t = r.tracks[0].objects[f].tracked_object;
    EXPECT_FLOAT_EQ(t.confidence, -0.99f) << f;
    EXPECT_EQ(t.confidence_level, 1) << f;
    EXPECT_NEAR(t.x, 40.0f + 16.0f * f, 3.0f) << f;
  }
}

// The latest results are copies taken frame by frame, so later linking does not rewrite them.
// Frames 25 to 28 therefore show the new fragment's own id 1, although the finished track holds
// those faces under id 0. From frame 29, the fragment's fifth detection, the link is made and id 0
// is reported.
TEST(Tracker, LatestResultsFollowLinking) {
  clip_t clip = empty_clip(40);
  add_path(clip, 40.0f, 120.0f, 2.0f, 0, 39, {20, 21, 22, 23, 24});
  const run_t r = run(clip, clip_parameters());
  for (int f = 20; f <= 22; ++f) EXPECT_EQ(only_face(r, f).track_id, 0) << f;
  for (int f = 23; f <= 24; ++f) EXPECT_TRUE(r.latest[f].empty()) << f;
  for (int f = 25; f <= 28; ++f) EXPECT_EQ(only_face(r, f).track_id, 1) << f;
  for (int f = 29; f < 40; ++f) EXPECT_EQ(only_face(r, f).track_id, 0) << f;
}

// One clip has a single detection, below the minimum length of 3. The other has 30 weak ones,
// which shows that length and confirmation together do not keep a track that never gets high.
TEST(Tracker, WeakOrShortTracksAreNotKept) {
  clip_t single = empty_clip(20);
  add_path(single, 100.0f, 120.0f, 0.0f, 10, 10);
  clip_t weak = empty_clip(30);
  add_path(weak, 100.0f, 120.0f, 1.0f, 0, 29, {}, 0.5f);
  EXPECT_TRUE(run(single, clip_parameters()).tracks.empty());
  const run_t r = run(weak, clip_parameters());
  EXPECT_TRUE(r.tracks.empty());
  // Offset confidence 1.5: confirmed at the 14th detection, never high.
  EXPECT_EQ(only_face(r, 12).confidence_level, 1);
  EXPECT_EQ(only_face(r, 13).confidence_level, 2);
}

TEST(Tracker, CandidatesAndThresholds) {
  const struct Case {
    // The thresholds follow from the presets: 0.7 - 1.0 at cutoff 0, 0.5 - 2.0 at -5 and 0.7 - 0.0
    // at 5.
    int cutoff;
    float threshold;
  } cases[] = {{0, -0.3f}, {-5, -1.5f}, {5, 0.7f}};
  for (const Case& c : cases) {
    Tracker tracker(make_context_tracker_parameters(c.cutoff, 0, false, false, 1.0f));
    EXPECT_FLOAT_EQ(tracker.candidate_threshold(), c.threshold) << c.cutoff;
  }
  Tracker tracker(clip_parameters());
  tracker_frame_t frame;
  frame.image = frame_image(40, {});
  tracker.pre_process(frame);
  tracker.track_objects(frame);  // no detections: no track
  EXPECT_TRUE(tracker.lattice().tracks.empty());
  frame.frame_number = 1;
  // The limit is inclusive. Taking the confidence from the tracker itself puts this face exactly
  // on it, while -0.31 lies just under -0.3, so one track starts and not two.
  Object at_threshold = tracking_testing::face(100, 100, 2.0f, tracker.candidate_threshold());
  Object below = tracking_testing::face(300, 100, 2.0f, -0.31f);
  frame.objects = {at_threshold, below};
  tracker.pre_process(frame);
  tracker.track_objects(frame);
  ASSERT_EQ(tracker.lattice().tracks.size(), 1u);
  EXPECT_EQ(tracker.frame_count(), 2);
  tracker.finalize();
  tracker.finalize();  // nothing left open: no change
  // The track had a single face, so ending it leaves nothing in the lattice.
  EXPECT_TRUE(tracker.lattice().tracks.empty());
}

TEST(Tracker, ShotScoresAndCuts) {
  Tracker off(clip_parameters(false));
  tracker_frame_t frame;
  frame.image = frame_image(40, {});
  off.pre_process(frame);
  EXPECT_EQ(frame.shot_boundary_score, tracker_frame_t::kNoScore);

  const struct Case {
    float score;
    bool cut;
  } cases[] = {{1.0f, false}, {1.001f, true}};
  // The score is written by hand and pre_process is not called, which also leaves the image size
  // unfixed. The first frame keeps kNoScore, far below the threshold of 1.0. The face stays in
  // place, so without a cut the second frame extends track 0.
  for (const Case& c : cases) {
    Tracker tracker(clip_parameters());
    tracker_frame_t f;
    f.image = frame_image(40, {});
    f.objects = {tracking_testing::face(100, 100, 2.0f, 2.0f)};
    tracker.track_objects(f);
    f.frame_number = 1;
    f.shot_boundary_score = c.score;
    tracker.track_objects(f);
    // A cut ends the open track before the frame's face starts a new one.
    EXPECT_EQ(tracker.lattice().tracks.back().track_id, c.cut ? 1 : 0) << c.score;
  }
}

TEST(Tracker, FramesOfAnotherSizeAreRefused) {
  Tracker tracker(clip_parameters());
  tracker_frame_t frame;
  frame.image = frame_image(40, {});
  frame.objects = {tracking_testing::face(100, 100, 2.0f, 2.0f)};
  tracker.pre_process(frame);
  tracker.track_objects(frame);
  tracker_frame_t other;
  other.frame_number = 1;
  // Only the width differs, 320 against 640, which is enough to be refused.
  other.image = make_byte_image(detection_testing::channels({detection_testing::pattern_plane(
                                    320, 240, [](int, int) { return 0; })}),
                                Image::GRAY);
  other.objects = frame.objects;
  EXPECT_EQ(exception_testing::raised([&] { tracker.pre_process(other); }).code(),
            ERR_INCONSISTENT_IMAGE_DIMENSIONS);
  EXPECT_EQ(exception_testing::raised([&] { tracker.track_objects(other); }).code(),
            ERR_INCONSISTENT_IMAGE_DIMENSIONS);
  // Both calls must raise before they touch anything, so the counter, the frame list and the track
  // still show the one accepted frame.
  EXPECT_EQ(tracker.frame_count(), 1);
  EXPECT_EQ(tracker.lattice().frames.size(), 1u);
  EXPECT_EQ(tracker.lattice().tracks.front().objects.size(), 1u);
}

// The frames carry no image, so size checks and visual instances are skipped. One detection at
// frame 0 is too little for coasting, and the track stays open with its single face through frame
// 150, the allowed gap of 150. Frame 151 ends it.
TEST(Tracker, UnconfirmedTracksAreNotCarriedAndEndAfterTheGap) {
  Tracker tracker(clip_parameters(false));
  tracker_frame_t frame;
  frame.objects = {tracking_testing::face(100, 100, 2.0f, 2.0f)};
  tracker.track_objects(frame);
  frame.objects.clear();
  for (int f = 1; f <= 151; ++f) {
    frame.frame_number = f;
    tracker.track_objects(frame);
    ASSERT_EQ(tracker.lattice().tracks.size(), f <= 150 ? 1u : 0u) << f;
    if (f <= 150) { EXPECT_EQ(tracker.lattice().tracks.front().objects.size(), 1u); }  // no coast
  }
  EXPECT_TRUE(tracker.completed_tracks().empty());  // one face: dropped
}
}  // namespace tracker_test
