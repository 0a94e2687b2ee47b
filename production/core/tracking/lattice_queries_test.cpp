/*
 * Checks what can be read out of a lattice, using layouts placed by hand, so no motion model takes
 * part. Tracks and objects are numbered from 0 in the order they are made, which lets the expected
 * lists be written as plain ids. A track is ended by splicing it from the open list into the
 * completed one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "production/core/tracking/lattice_test_support.hpp"

namespace {

using lattice_testing::new_track;
using lattice_testing::place;

std::vector<int> ids_of(const std::vector<std::shared_ptr<Lattice_Object>>& objects) {
  std::vector<int> out;
  for (const auto& o : objects) out.push_back(o->object_id);
  return out;
}

}  // namespace

TEST(LatticeQueries, OpenTrackHeadsComeFromThePreviousFrame) {
  Lattice lattice;
  Lattice_Track& one = new_track(lattice);
  EXPECT_TRUE(lattice.open_track_heads(true).empty());  // no frame
  place(lattice, one, 7, 2);
  EXPECT_TRUE(lattice.open_track_heads(false).empty());  // one frame, with an object
  Lattice_Track& two = new_track(lattice);
  place(lattice, two, 7, 2);
  place(lattice, two, 8, 2);
  // With an iterator as the last argument, splice moves that one track and leaves `one` open.
  lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks,
                                  std::next(lattice.tracks.begin()));  // `two` ended
  // Objects 0 and 1 share frame 7, the previous frame; object 2 is in frame 8, the newest, and so
  // is never a head here.
  EXPECT_EQ(ids_of(lattice.open_track_heads(true)), std::vector<int>{0});
  EXPECT_EQ(ids_of(lattice.open_track_heads(false)), (std::vector<int>{0, 1}));
  lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks);
  EXPECT_TRUE(lattice.open_track_heads(true).empty());  // no open track
}

TEST(LatticeQueries, LatestFrameObjectsAreStampedCopies) {
  Lattice lattice;
  EXPECT_TRUE(lattice.latest_frame_objects().empty());
  Lattice_Track& track = new_track(lattice);
  place(lattice, track, 3, 2);
  // An empty newest frame hides the face in frame 3: there is no falling back to an older frame.
  lattice.frames.emplace_back(4);
  EXPECT_TRUE(lattice.latest_frame_objects().empty());
  place(lattice, track, 5, 3);
  const std::vector<Object> latest = lattice.latest_frame_objects();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].tracked_object.frame_number, 5);
  EXPECT_EQ(latest[0].tracked_object.confidence_level, 3);
  EXPECT_EQ(latest[0].tracked_object.track_id, 0);
}

TEST(LatticeQueries, CompletedTrackRecordsInEndingOrder) {
  Lattice lattice;
  EXPECT_TRUE(lattice.completed_track_records().empty());
  Lattice_Track& a = new_track(lattice);
  Lattice_Track& b = new_track(lattice);
  for (int f = 0; f < 3; ++f) place(lattice, a, f, 2);
  place(lattice, b, 0, 2);
  a.visual_instances.resize(2);
  // Without an iterator, splice moves all open tracks and keeps their order, so `a` comes before
  // `b` in the records.
  lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks);
  const std::vector<Track> records = lattice.completed_track_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 0);
  EXPECT_EQ(records[0].objects.size(), 3u);
  EXPECT_EQ(records[0].visual_instances.size(), 2u);
  EXPECT_EQ(records[1].id, 1);
  EXPECT_EQ(records[1].objects.size(), 1u);
  EXPECT_TRUE(records[1].visual_instances.empty());
  EXPECT_EQ(lattice.completed_tracks.size(), 2u);  // read-out changes nothing
}
