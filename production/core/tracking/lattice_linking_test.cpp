/*
 * Exercises the joining of track fragments and the handling of their visual instances. Laid_Out
 * builds a lattice with 30 frames and known limits; the tests place faces in it, run link_tracks
 * and look at the surviving tracks, their objects and the frames. The last two tests call the
 * merge and the sort directly, with frame numbers serving as tags that reveal the order of equal
 * scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "production/core/tracking/lattice.hpp"
#include "production/core/tracking/lattice_test_support.hpp"

namespace lattice_linking_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Tracks laid into frames 0..29 by hand, with the states that linking reads.
struct Laid_Out {
  // Keeping head and tail means the outermost objects are the ends compared. For faces of size 24
  // the limits allow a distance of 12, a gap of 5 frames and a scale ratio of 2, because 4
  // log-scale units make one doubling.
  Laid_Out() {
    for (int f = 0; f < 30; ++f) lattice.begin_frame(f);
    p.association.keep_track_head = true;
    p.association.keep_track_tail = true;
    p.linking.max_frame_gap = 5;
    p.linking.max_relative_distance = 0.5f;
    p.linking.max_log_scale_difference = 4.0f;
    p.visual_instances.count = 3;
  }

  // Linking skips unconfirmed tracks, so the flag is set here. Ids follow the order of calls,
  // starting with 0 for the first track. The reference survives changes to the rest of the list
  // but dies when its own track is joined into another.
  Lattice_Track& confirmed_track() {
    Lattice_Track& t = lattice.tracks.emplace_back(lattice.next_track_id++);
    t.state.confirmed = true;
    return t;
  }

  // A face of width 24 and scale 1 (size 24) at x in frames first..last.
  void place(Lattice_Track& track, int first, int last, float x, int level = 2) {
    Tracked_Object face;
    face.x = x;
    face.y = 50.0f;
    face.width = 24;
    face.scale_factor = 1.0f;
    for (int f = first; f <= last; ++f) lattice_testing::place(lattice, track, f, level, face);
  }

  std::vector<int> frames_of(const Lattice_Track& track) const {
    std::vector<int> out;
    for (const auto& o : track.objects) out.push_back(o->frame->frame_number);
    return out;
  }

  int objects_in_frames() const {
    int n = 0;
    for (const Lattice_Frame& f : lattice.frames) n += static_cast<int>(f.objects.size());
    return n;
  }

  Lattice lattice;
  tracker_parameters_t p;
};

class Linking : public ::testing::Test, public Laid_Out {};

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int f = first; f <= last; ++f) out.push_back(f);
  return out;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


TEST_F(Linking, FragmentsOfOnePathBecomeTheEarlierTrack) {
  Lattice_Track& a = confirmed_track();
  Lattice_Track& b = confirmed_track();
  place(a, 0, 4, 100.0f);
  place(b, 7, 10, 100.0f + 0.2f * 24.0f);  // 3 frames later, 0.2 face sizes apart
  a.state.age_count = 5;
  a.state.high_reached = true;
  b.state.age_count = 3;
  b.state.weight_reached = true;
  b.state.missed_frames = 2;
  b.state.confidence_level = 1;
  b.model.start(1, 2, 3, {}, 4.0f, false);
  // The gap is 7 - 4 = 3 and the distance 4.8 / 24 = 0.2, both within the limits. Ages add up (5 +
  // 3), the reached flags are combined, and motion model, missed frames and confidence come from
  // the later piece.
  lattice.link_tracks(p);

  ASSERT_EQ(lattice.tracks.size(), 1u);
  const Lattice_Track& joined = lattice.tracks.front();
  EXPECT_EQ(joined.track_id, 0);
  EXPECT_EQ(frames_of(joined), concat(range(0, 4), range(7, 10)));
  // The objects from the later piece must point to the surviving track and carry its id, as their
  // old track is erased.
  for (const auto& o : joined.objects) {
    EXPECT_EQ(o->track, &joined);
    EXPECT_EQ(o->object.tracked_object.track_id, 0);
  }
  EXPECT_EQ(objects_in_frames(), 9);  // the frames keep every face where it was placed
  EXPECT_EQ(joined.model.last_weight, 4.0f);
  EXPECT_EQ(joined.state.age_count, 8);
  EXPECT_TRUE(joined.state.high_reached && joined.state.weight_reached);
  EXPECT_EQ(joined.state.missed_frames, 2);
  EXPECT_EQ(joined.state.confidence_level, 1);
  EXPECT_TRUE(lattice.completed_tracks.empty());
  EXPECT_EQ(lattice.next_track_id, 2);
}

// The confident ends are frame 3 of the first track and frame 9 of the second, 4 / 24 = 0.17 face
// sizes apart. The weak faces between them would fail on distance if they were measured.
TEST_F(Linking, WithoutKeptEndsTheConfidentEndsAreMeasuredAndTheWeakOnesDropped) {
  p.association.keep_track_head = false;
  p.association.keep_track_tail = false;
  Lattice_Track& a = confirmed_track();
  Lattice_Track& b = confirmed_track();
  place(a, 0, 3, 100.0f);
  place(a, 4, 4, 400.0f, 0);  // far away and weak: ignored
  place(b, 7, 8, 700.0f, 1);
  place(b, 9, 12, 104.0f);
  p.linking.max_frame_gap = 5;  // 9 - 3 = 6: too far
  lattice.link_tracks(p);
  EXPECT_EQ(lattice.tracks.size(), 2u);

  // The refused attempt trimmed nothing, since trimming happens only once a pair fits. A gap equal
  // to the limit is accepted.
  p.linking.max_frame_gap = 6;
  lattice.link_tracks(p);
  ASSERT_EQ(lattice.tracks.size(), 1u);
  EXPECT_EQ(frames_of(lattice.tracks.front()), concat(range(0, 3), range(9, 12)));
  EXPECT_EQ(objects_in_frames(), 8);
  for (int f : {4, 7, 8}) EXPECT_TRUE(std::next(lattice.frames.begin(), f)->objects.empty());
}

// Each case breaks one condition. A start at frame 10 gives a gap of 6, x = 113 gives 13 / 24 =
// 0.54 face sizes, and scale 2.1 gives about 4.28 log-scale units against the limit of 4.
TEST_F(Linking, PairsThatDoNotFitStayApart) {
  const struct Case {
    const char* what;
    int b_first;
    float b_x;
    bool b_confirmed;
    bool disabled;
    float b_scale;
  } cases[] = {
      {"overlapping in time", 4, 100.0f, true, false, 1.0f},
      {"gap too long", 10, 100.0f, true, false, 1.0f},
      {"too far apart", 7, 113.0f, true, false, 1.0f},
      {"not confirmed", 7, 100.0f, false, false, 1.0f},
      {"linking disabled", 7, 100.0f, true, true, 1.0f},
      {"size differs by more than an octave", 7, 100.0f, true, false, 2.1f},
      {"NaN position", 7, kNaN, true, false, 1.0f},
      {"NaN scale", 7, 100.0f, true, false, kNaN},
  };
  for (const Case& c : cases) {
    Laid_Out fixture;  // a fresh lattice per case
    Lattice_Track& a = fixture.confirmed_track();
    Lattice_Track& b = fixture.confirmed_track();
    b.state.confirmed = c.b_confirmed;
    fixture.place(a, 0, 4, 100.0f);
    fixture.place(b, c.b_first, c.b_first + 3, c.b_x);
    // The scale is overwritten after placing because place() gives each face scale 1.
    for (const auto& o : b.objects) o->object.tracked_object.scale_factor = c.b_scale;
    fixture.p.linking.disabled = c.disabled;
    fixture.lattice.link_tracks(fixture.p);
    EXPECT_EQ(fixture.lattice.tracks.size(), 2u) << c.what;
  }
}

TEST_F(Linking, ThreeFragmentsJoinInOneCall) {
  // Listed last-piece first: pairs are taken by start frame, not by list order.
  Lattice_Track& c = confirmed_track();
  Lattice_Track& a = confirmed_track();
  Lattice_Track& b = confirmed_track();
  place(c, 14, 16, 100.0f);
  place(a, 0, 4, 100.0f);
  place(b, 7, 10, 101.0f);
  // The first fitting pair is c with b (14 - 10 = 4), which leaves b covering 7 to 16. The scan
  // then restarts and joins b into a. The pair c and a alone would be 10 frames apart.
  lattice.link_tracks(p);
  ASSERT_EQ(lattice.tracks.size(), 1u);
  EXPECT_EQ(lattice.tracks.front().track_id, a.track_id);
  EXPECT_EQ(frames_of(lattice.tracks.front()),
            concat(concat(range(0, 4), range(7, 10)), range(14, 16)));
}

TEST_F(Linking, TheEarlierStartingTrackSurvivesWhateverItsPlaceInTheList) {
  Lattice_Track& late = confirmed_track();
  Lattice_Track& early = confirmed_track();
  place(late, 10, 12, 100.0f);
  place(early, 2, 6, 100.0f);
  lattice.link_tracks(p);
  ASSERT_EQ(lattice.tracks.size(), 1u);
  // The surviving id is 1, that of `early`, although `late` comes first in the list: try_link
  // swaps the roles by start frame.
  EXPECT_EQ(lattice.tracks.front().track_id, 1);
  EXPECT_EQ(frames_of(lattice.tracks.front()), concat(range(2, 6), range(10, 12)));
}


std::vector<Visual_Instance> instances(std::vector<float> scores, int first_frame) {
  std::vector<Visual_Instance> out;
  for (float s : scores) {
    Visual_Instance v;
    v.score = s;
    // Consecutive frame numbers tell instances with the same score apart.
    v.frame_number = first_frame++;
    out.push_back(v);
  }
  return out;
}

std::vector<std::pair<float, int>> scores_and_frames(const std::vector<Visual_Instance>& list) {
  std::vector<std::pair<float, int>> out;
  for (const Visual_Instance& v : list) out.emplace_back(v.score, v.frame_number);
  return out;
}


TEST(VisualInstances, MergingKeepsTheBestEarlierFirstOnTies) {
  using pairs = std::vector<std::pair<float, int>>;
  const struct Case {
    int limit;
    pairs expected;
  } cases[] = {
      {3, {{0.9f, 0}, {0.7f, 10}, {0.5f, 1}}},
      {5, {{0.9f, 0}, {0.7f, 10}, {0.5f, 1}, {0.5f, 11}}},
      {4, {{0.9f, 0}, {0.7f, 10}, {0.5f, 1}, {0.5f, 11}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    // The earlier list goes in unsorted, 0.5 before 0.9, so the expected order has to come from
    // the merge. At limit 3 the tie at 0.5 is cut in favour of frame 1 over frame 11; limit 5
    // exceeds the four instances and keeps them all.
    std::vector<Visual_Instance> earlier = instances({0.5f, 0.9f}, 0);
    std::swap(earlier[0].frame_number, earlier[1].frame_number);  // 0.9 in frame 0
    std::vector<Visual_Instance> later = instances({0.7f, 0.5f}, 10);
    merge_visual_instances(earlier, later, c.limit);
    EXPECT_EQ(scores_and_frames(earlier), c.expected) << c.limit;
  }
}

TEST(VisualInstances, SortIsStableWithNaNLast) {
  Lattice_Track track(0);
  track.visual_instances = instances({0.2f, kNaN, 0.8f, 0.2f, -1.0f}, 0);
  track.sort_visual_instances();
  std::vector<int> frames;
  for (const Visual_Instance& v : track.visual_instances) frames.push_back(v.frame_number);
  // The two 0.2 scores keep their order (frames 0, 3), and NaN lands even behind -1. A bare
  // comparison of scores would be false both ways for NaN and give the sort no consistent order.
  EXPECT_EQ(frames, (std::vector<int>{2, 0, 3, 4, 1}));
}

}  // namespace lattice_linking_test
