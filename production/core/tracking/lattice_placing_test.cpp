/*
 * Exercises starting, extending and coasting tracks on real lattices, frame by frame. Each test
 * begins a frame before it places faces, because placing works on the newest frame, and then reads
 * the outcome from both sides: the track's object list and the frame's. The stored face is
 * compared with the track's motion model and state, which the same call has just advanced.
 * Starting or extending a track raises an error while extended motion is on, so the shared
 * parameters switch it off.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "production/core/general/exception_test_support.hpp"
#include "production/core/tracking/lattice.hpp"
#include "production/core/tracking/track_match.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace {

// The record a context builds at tracking cutoff 0, with the tracker's own change.
tracker_parameters_t parameters() {
  tracker_parameters_t p = make_context_tracker_parameters(0, 3, false, false, 0.0f);
  p.association.extended_motion = false;
  return p;
}

// A detection as the tracker hands it in: confidence 2 gives weight 3 at cutoff 0.
Object face(float x, float y) { return tracking_testing::face(x, y, 2.0f, 2.0f); }

// Track 0 started in frame 0 at (x0, y) and extended in frames 1 .. frames - 1, `step` px a
// frame along x.
Lattice_Track& follow(Lattice& lattice, int frames, float x0, float y, float step,
                      const tracker_parameters_t& p) {
  // The lattice must not have started a track before: ids count up from 0, and the loop extends id
  // 0 by number.
  lattice.begin_frame(0);
  lattice.start_track(face(x0, y), p);
  for (int f = 1; f < frames; ++f) {
    lattice.begin_frame(f);
    lattice.extend_track(0, face(x0 + step * f, y), p);
  }
  // The tracks sit in a std::list, so this reference stays good when further tracks are started or
  // this one is spliced elsewhere.
  return lattice.tracks.front();
}

// The track must hold at least one object. The result refers to the stored face itself, not to a
// copy.
const Tracked_Object& newest(const Lattice_Track& track) {
  return track.objects.back()->object.tracked_object;
}

}  // namespace

TEST(LatticePlacing, StartingTracksNumbersTracksAndObjects) {
  Lattice lattice;
  const tracker_parameters_t p = parameters();
  // Two frames are begun so that the checks can tell the newest one apart. Their numbers are taken
  // as given and may leave gaps, as 7 and 9 do.
  lattice.begin_frame(7);
  lattice.begin_frame(9);
  ASSERT_EQ(lattice.frames.size(), 2u);
  EXPECT_EQ(lattice.frames.back().frame_number, 9);

  lattice.start_track(face(10, 20), p);
  lattice.start_track(face(200, 20), p);
  ASSERT_EQ(lattice.tracks.size(), 2u);
  // One counter serves for track ids and object ids alike, because each track here gets exactly
  // one object.
  int expected_id = 0;
  for (const Lattice_Track& track : lattice.tracks) {
    EXPECT_EQ(track.track_id, expected_id);
    ASSERT_EQ(track.objects.size(), 1u);
    EXPECT_EQ(track.objects.front()->object_id, expected_id);
    EXPECT_EQ(track.objects.front()->frame, &lattice.frames.back());
    const Tracked_Object& t = newest(track);
    EXPECT_EQ(t.track_id, expected_id);
    EXPECT_EQ(t.frame_number, 9);
    EXPECT_NEAR(t.track_confidence, 54.0f, 1e-3f);  // 2 w^3, w = 3
    EXPECT_EQ(t.confidence_level, 1);               // weight reached, information not
    ++expected_id;
  }
  EXPECT_EQ(lattice.frames.back().objects.size(), 2u);
  EXPECT_EQ(lattice.next_track_id, 2);
  EXPECT_EQ(lattice.next_object_id, 2);
}

TEST(LatticePlacing, ExtendingWritesTheFitAndStrengthIntoThePlacedFace) {
  Lattice lattice;
  const tracker_parameters_t p = parameters();
  lattice.begin_frame(0);
  lattice.start_track(face(100, 50), p);
  // Both tables are indexed by frame number. The loop starts at 1, so their first entries, for the
  // starting frame, are not read.
  const float expected_information[] = {54.0f, 156.9f, 343.0f, 618.0f, 987.3f};
  const int expected_level[] = {1, 1, 1, 1, 3};
  for (int f = 1; f < 5; ++f) {
    lattice.begin_frame(f);
    // Alternating jitter: the placed face carries the fitted position, not the raw one.
    lattice.extend_track(0, face(100.0f + (f % 2 ? 3.0f : -3.0f), 50), p);
    const Lattice_Track& track = lattice.tracks.front();
    const Tracked_Object& t = newest(track);
    EXPECT_EQ(t.x, track.model.x.coefficients()[0]);
    EXPECT_NE(t.x, 100.0f + (f % 2 ? 3.0f : -3.0f));
    // The scale 2 is fed in as 4 * log2(2) = 4 and comes back as exp2(4 * 0.25) = 2.
    EXPECT_NEAR(t.scale_factor, 2.0f, 1e-5f);  // log-scale 4 in, 4 out
    EXPECT_EQ(t.frame_number, f);
    EXPECT_NEAR(t.track_confidence, expected_information[f], 0.1f) << f;
    EXPECT_EQ(t.confidence_level, expected_level[f]) << f;
    EXPECT_EQ(track.objects.size(), static_cast<size_t>(f + 1));
    EXPECT_EQ(lattice.frames.back().objects.size(), 1u);
  }
  EXPECT_TRUE(lattice.tracks.front().state.confirmed);
}

TEST(LatticePlacing, ExtendingATrackThatIsNotOpenChangesNothing) {
  Lattice lattice;
  const tracker_parameters_t p = parameters();
  lattice.begin_frame(0);
  lattice.start_track(face(100, 50), p);
  lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks);
  lattice.begin_frame(1);
  // Id 0 now belongs to a completed track and 5 to none. The search covers the open tracks only
  // and returns before a face is placed, so no object id is used up.
  for (int id : {0, 5}) lattice.extend_track(id, face(100, 50), p);
  EXPECT_EQ(lattice.completed_tracks.front().objects.size(), 1u);
  EXPECT_TRUE(lattice.frames.back().objects.empty());
  EXPECT_EQ(lattice.next_object_id, 1);
}

TEST(LatticePlacing, ExtendedMotionIsRefusedBeforeAnyChange) {
  Lattice lattice;
  tracker_parameters_t p = parameters();
  lattice.begin_frame(0);
  lattice.start_track(face(100, 50), p);
  p.association.extended_motion = true;
  // The function names and the numbers 60 and 72 are literals in the calls that raise the error,
  // so a change there has to be repeated here.
  exception_testing::expect_unimplemented_at([&] { lattice.start_track(face(1, 1), p); },
                                             "Lattice::start_track", 60);
  exception_testing::expect_unimplemented_at([&] { lattice.extend_track(0, face(1, 1), p); },
                                             "Lattice::extend_track", 72);
  // Only the first, accepted start shows in the counts: the refusal comes before a track is
  // appended or an id is taken.
  EXPECT_EQ(lattice.tracks.size(), 1u);
  EXPECT_EQ(lattice.tracks.front().objects.size(), 1u);
  EXPECT_EQ(lattice.frames.back().objects.size(), 1u);
  EXPECT_EQ(lattice.next_track_id, 1);
  EXPECT_EQ(lattice.next_object_id, 1);
}

// A face moving 16 px a frame for 20 frames, then lost: the track is carried on its model for
// max_missed_frames frames, along the path, and then ends.
TEST(LatticePlacing, CoastingPredictsAlongThePathThenEnds) {
  Lattice lattice;
  const tracker_parameters_t p = parameters();
  Lattice_Track& track = follow(lattice, 20, 100.0f, 200.0f, 16.0f, p);
  // The last real face is in frame 19 at x = 100 + 16 * 19 = 404, so the first predicted one is
  // due near 420.
  for (int f = 20; f < 23; ++f) {
    lattice.begin_frame(f);
    const auto before = track.objects.back();
    lattice.coast_track(before, p);
    ASSERT_EQ(lattice.frames.back().objects.size(), 1u) << f;
    const Tracked_Object& t = newest(track);
    EXPECT_EQ(track.objects.back(), lattice.frames.back().objects.front());
    EXPECT_NEAR(t.x, 100.0f + 16.0f * f, 3.0f) << f;
    EXPECT_NEAR(t.scale_factor, 2.0f, 1e-4f);
    // The offset is 1 at this cutoff, so the stored confidence is 0.01 - 1 = -0.99, and adding the
    // offset again gives the weight 0.01.
    EXPECT_FLOAT_EQ(t.confidence, -0.99f);
    EXPECT_EQ(t.confidence_level, 1);
    EXPECT_EQ(t.track_id, 0);
    EXPECT_EQ(t.frame_number, f);
    // The predicted face starts as a copy of the previous one, so whatever the fit does not write,
    // such as this name, carries over.
    EXPECT_EQ(t.model_name, "frontal");
    EXPECT_EQ(t.track_confidence, track.model.information);
    EXPECT_EQ(track.state.missed_frames, f - 19);
  }
  // The next frame's match record is predicted on the path as well.
  const object_match_t next =
      make_track_match(track.objects.back()->object, track.model, p.association.confidence_offset);
  // The model stands at frame 22 and the match record looks one frame ahead, to x = 100 + 16 * 23
  // = 468. Adding 24 leads from the first corner back to the face's own x.
  EXPECT_NEAR(next.boundary[0].x + 24.0f, 100.0f + 16.0f * 23, 3.0f);

  lattice.begin_frame(23);
  // A copy is needed here, because coasting changes the track's model in place.
  const motion_model model_before = track.model;
  lattice.coast_track(track.objects.back(), p);
  EXPECT_TRUE(lattice.frames.back().objects.empty());
  // 20 followed faces and 3 predicted ones. The fourth miss moves the model and the count, but the
  // track ends before a face is placed.
  EXPECT_EQ(track.objects.size(), 23u);
  EXPECT_TRUE(track.state.ended);
  EXPECT_EQ(track.state.missed_frames, 4);
  EXPECT_NE(track.model.x.coefficients()[0], model_before.x.coefficients()[0]);
}

TEST(LatticePlacing, YoungOrUnconfirmedTracksAreNotCarried) {
  Lattice lattice;
  const tracker_parameters_t p = parameters();
  Lattice_Track& track = follow(lattice, 5, 100.0f, 50.0f, 0.0f, p);
  ASSERT_TRUE(track.state.confirmed);
  ASSERT_EQ(track.state.age_count, 1);  // confirmed in this frame only
  lattice.start_track(face(300, 50), p);
  const motion_model model = track.model;
  lattice.begin_frame(5);
  // The loop sees the tracks as const, yet coast_track could change them, since it reaches the
  // track through the object's own pointer.
  for (const Lattice_Track& t : lattice.tracks) lattice.coast_track(t.objects.back(), p);
  EXPECT_TRUE(lattice.frames.back().objects.empty());
  EXPECT_EQ(track.state.missed_frames, 0);
  // With a step of 0 the position alone would say little, as a face standing still is predicted
  // where it is.
  EXPECT_EQ(track.model.x.root_information(), model.x.root_information());
  EXPECT_EQ(lattice.tracks.back().state.missed_frames, 0);
}
