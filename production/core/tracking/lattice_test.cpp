/*
 * Pins down the ownership and editing rules of the lattice's types on layouts placed by hand. An
 * object is shared by its track and its frame and points back to both, so the tests watch when
 * objects die and whether a track keeps its address. The others cover overlap in time, the search
 * for confident objects, and clearing and trimming, where a removal has to reach the frames as
 * well as the track.
 */
#include "production/core/tracking/lattice.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "production/core/tracking/lattice_test_support.hpp"

namespace {

using lattice_testing::new_track;
using lattice_testing::place;

}  // namespace

TEST(Lattice, ObjectsDieWithTheLattice) {
  // Weak pointers watch the objects without owning them; shared ones would keep them alive past
  // the lattice and defeat the test.
  std::vector<std::weak_ptr<Lattice_Object>> placed;
  {
    Lattice lattice;
    Lattice_Track& a = new_track(lattice);
    Lattice_Track& b = new_track(lattice);
    for (int f = 0; f < 4; ++f) {
      placed.push_back(place(lattice, a, f, 2));
      placed.push_back(place(lattice, b, f, 1));
    }
    // One track is ended and the other stays open, so objects reached from both lists are covered.
    lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks,
                                    lattice.tracks.begin());
    for (const auto& w : placed) EXPECT_FALSE(w.expired());
  }
  for (const auto& w : placed) EXPECT_TRUE(w.expired());
}

TEST(Lattice, EndingATrackKeepsItsAddressForItsObjects) {
  Lattice lattice;
  Lattice_Track& track = new_track(lattice);
  const auto o = place(lattice, track, 7, 2);
  // Splicing relinks the list node and does not move the track, so `track` and the object's
  // pointer stay valid. Copying the track into another container would break that link.
  lattice.completed_tracks.splice(lattice.completed_tracks.end(), lattice.tracks,
                                  lattice.tracks.begin());
  EXPECT_TRUE(lattice.tracks.empty());
  ASSERT_EQ(lattice.completed_tracks.size(), 1u);
  EXPECT_EQ(&lattice.completed_tracks.front(), &track);
  EXPECT_EQ(o->track, &track);
  EXPECT_EQ(o->track->track_id, 0);
}

TEST(Lattice, TracksOverlapInTime) {
  struct Case {
    int f1, f2, g1, g2;
    bool overlap;
  } cases[] = {
      {10, 20, 21, 30, false}, {10, 20, 20, 30, true},  {10, 20, 12, 15, true},
      {12, 15, 10, 20, true},  {21, 30, 10, 20, false}, {5, 5, 5, 5, true},
  };
  // Both ends count: 10..20 and 20..30 share frame 20 and overlap, while 10..20 and 21..30 do not.
  // Frames are appended as faces are placed, so the third case holds them as 10, 20, 12, 15.
  for (const Case& c : cases) {
    Lattice lattice;
    Lattice_Track& a = new_track(lattice);
    Lattice_Track& b = new_track(lattice);
    place(lattice, a, c.f1, 0);
    place(lattice, a, c.f2, 0);
    place(lattice, b, c.g1, 0);
    place(lattice, b, c.g2, 0);
    EXPECT_EQ(a.overlaps_in_time(b), c.overlap) << c.f1 << ".." << c.f2 << " " << c.g1;
    EXPECT_EQ(b.overlaps_in_time(a), c.overlap) << c.f1 << ".." << c.f2 << " " << c.g1;
  }
}

TEST(Lattice, ConfidentObjectsFromEitherEnd) {
  Lattice lattice;
  Lattice_Track& t = new_track(lattice);
  // With the argument false, level 2 is the lowest that counts, which gives frames 2 and 3. With
  // true, even the level 0 faces at both ends are found.
  const int levels[] = {0, 1, 2, 3, 1, 0};
  std::vector<std::shared_ptr<Lattice_Object>> objects;
  for (int f = 0; f < 6; ++f) objects.push_back(place(lattice, t, f, levels[f]));
  EXPECT_EQ(t.first_confident_object(false), objects[2]);
  EXPECT_EQ(t.last_confident_object(false), objects[3]);
  EXPECT_EQ(t.first_confident_object(true), objects[0]);
  EXPECT_EQ(t.last_confident_object(true), objects[5]);

  Lattice_Track& weak = new_track(lattice);
  place(lattice, weak, 0, 1);
  // A track that never gets past level 1 yields null, so callers have to test the result.
  EXPECT_EQ(weak.first_confident_object(false), nullptr);
  EXPECT_EQ(weak.last_confident_object(false), nullptr);
}

TEST(Lattice, ClearTakesObjectsOutOfTheirFrames) {
  Lattice lattice;
  Lattice_Track& a = new_track(lattice);
  Lattice_Track& b = new_track(lattice);
  // The shared pointer returned here dies with the statement, leaving the track and the frame as
  // owners. The object expires only if clear() takes it out of both.
  std::weak_ptr<Lattice_Object> gone = place(lattice, a, 0, 2);
  place(lattice, a, 1, 2);
  const auto kept = place(lattice, b, 1, 2);
  a.clear();
  EXPECT_TRUE(a.objects.empty());
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(lattice.frames.front().objects.empty());
  ASSERT_EQ(lattice.frames.back().objects.size(), 1u);
  EXPECT_EQ(lattice.frames.back().objects.front(), kept);

  lattice.frames.back().remove_object(999);  // not held: no change
  EXPECT_EQ(lattice.frames.back().objects.size(), 1u);
}

TEST(Lattice, TrimsDropWeakEndsFromTrackAndFrames) {
  // Trimming stops at the first face of level 2 or more from its end, and weak faces at the other
  // end stay. If all levels are below that, as in {1, 0}, nothing is left.
  const struct Case {
    bool tail;
    std::vector<int> levels;
    std::vector<int> kept_frames;
  } cases[] = {
      {true, {0, 1, 2, 3, 1, 0}, {0, 1, 2, 3}},
      {false, {0, 1, 2, 3, 1, 0}, {2, 3, 4, 5}},
      {true, {1, 0}, {}},
      {false, {3}, {0}},
  };
  for (const Case& c : cases) {
    Lattice lattice;
    Lattice_Track& t = new_track(lattice);
    for (int f = 0; f < static_cast<int>(c.levels.size()); ++f) place(lattice, t, f, c.levels[f]);
    if (c.tail)
      t.trim_tail();
    else
      t.trim_head();
    std::vector<int> kept, in_frames;
    for (const auto& o : t.objects) kept.push_back(o->frame->frame_number);
    // Frames without objects are skipped, since trimming can empty a frame that the lattice still
    // holds.
    for (const Lattice_Frame& f : lattice.frames)
      if (!f.objects.empty()) in_frames.push_back(f.frame_number);
    EXPECT_EQ(kept, c.kept_frames);
    EXPECT_EQ(in_frames, c.kept_frames);
  }
}
