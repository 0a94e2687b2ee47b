/*
 * Checks how select_dispersed_faces picks a few faces of a track that differ in yaw, using
 * hand-made faces that carry just a frame number, a yaw and a recognisable mark. Each table row
 * gives the faces, the maximum to pick and the frames expected back in ascending order.
 */
#include "production/core/tracking/track.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace track_test {
namespace {

Object face_at(int frame, float yaw, bool recognizable = true) {
  Object o;
  o.tracked_object.frame_number = frame;
  o.tracked_object.yaw = yaw;
  o.tracked_object.pitch = recognizable ? 0.0f : 1.0f;  // the mark the predicate reads
  return o;
}

bool marked_recognizable(const Object& o) { return o.tracked_object.pitch == 0.0f; }

std::vector<int> frames_of(const std::vector<Object>& faces) {
  std::vector<int> out;
  for (const Object& o : faces) out.push_back(o.tracked_object.frame_number);
  return out;
}

}  // namespace

TEST(Track, DispersedFaces) {
  // With a maximum of 3, frame 12 goes first with yaw 3. Frame 40 follows at distance 28. Frame 20
  // is then 8 from its nearest pick, against 2 for frame 10 and 1 for frame 11. Frame 13 has yaw 0
  // but fails the predicate.
  const std::vector<Object> spread = {face_at(10, 20.0f), face_at(11, -15.0f),
                                      face_at(12, 3.0f),  face_at(20, -9.0f),
                                      face_at(40, 30.0f), face_at(13, 0.0f, false)};
  const std::vector<Object> tie = {face_at(5, 4.0f), face_at(6, -4.0f), face_at(7, 4.0f)};
  // Frames 15 and 5 are both 5 frames from frame 10, so list order decides, not frame number.
  const std::vector<Object> around = {face_at(15, 9.0f), face_at(10, 0.0f), face_at(5, 9.0f)};
  const std::vector<Object> shared_frame = {face_at(3, 0.0f), face_at(3, 1.0f), face_at(3, 2.0f)};
  const struct Case {
    const char* what;
    const std::vector<Object>& faces;
    int max;
    std::vector<int> frames;
  } cases[] = {
      {"most frontal, then farthest", spread, 3, {12, 20, 40}},
      {"one: the most frontal recognisable", spread, 1, {12}},
      {"all, in frame order", spread, 9, {10, 11, 12, 20, 40}},
      {"equal yaw: the earlier", tie, 1, {5}},
      {"equal distance: the earlier listed", around, 2, {10, 15}},
      {"no face twice", shared_frame, 3, {3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frames_of(select_dispersed_faces(c.faces, c.max, marked_recognizable)), c.frames)
        << c.what;

  EXPECT_TRUE(select_dispersed_faces({face_at(1, 0.0f, false)}, 3, marked_recognizable).empty());
  EXPECT_EQ(Track().id, -1);
}
}  // namespace track_test
