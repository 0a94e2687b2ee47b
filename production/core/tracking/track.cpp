/*
 * Orders faces by tracked frame number and thins a track's faces to a few spread over time. The
 * selection is greedy and works on pointers into the caller's vector, so faces are copied only
 * once the choice is final. The extractor overload supplies just the predicate; one loop serves
 * both.
 */
#include "production/core/tracking/track.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "production/core/recognition/template_extractor.hpp"

bool compare_frame_numbers(const Object& a, const Object& b) {
  return a.tracked_object.frame_number < b.tracked_object.frame_number;
}

std::vector<Object> select_dispersed_faces(const std::vector<Object>& faces, int max_num_faces,
                                           const std::function<bool(const Object&)>& recognizable) {
  std::vector<const Object*> candidates;
  for (const Object& face : faces)
    if (recognizable(face)) candidates.push_back(&face);
  // Casting the size to int keeps the comparison signed, so a negative max_num_faces reaches the
  // test below and gives an empty result.
  const int n = std::min(static_cast<int>(candidates.size()), max_num_faces);
  if (n <= 0) return {};

  std::vector<const Object*> chosen;
  chosen.push_back(
      *std::min_element(candidates.begin(), candidates.end(), [](const Object* a, const Object* b) {
        return std::fabs(a->tracked_object.yaw) < std::fabs(b->tracked_object.yaw);
      }));
  const auto frame = [](const Object* o) {
    return static_cast<std::int64_t>(o->tracked_object.frame_number);
  };
  // With candidates in frames 0, 10, 14 and 30 and 10 chosen first, the distances 10, 0, 4 and 20
  // pick 30; the next round picks 0.
  while (static_cast<int>(chosen.size()) < n) {
    const Object* farthest = nullptr;
    std::int64_t farthest_distance = 0;  // only a face in a frame of its own is taken
    for (const Object* c : candidates) {
      std::int64_t nearest = INT64_MAX;
      for (const Object* taken : chosen)
        nearest = std::min(nearest, std::abs(frame(c) - frame(taken)));
      if (nearest > farthest_distance) {
        farthest = c;
        farthest_distance = nearest;
      }
    }
    if (farthest == nullptr) break;
    chosen.push_back(farthest);
  }
  std::vector<Object> result;
  result.reserve(chosen.size());
  for (const Object* o : chosen) result.push_back(*o);
  // Faces were chosen by distance, so frame order has to be restored.
  std::stable_sort(result.begin(), result.end(), compare_frame_numbers);
  return result;
}

std::vector<Object> select_dispersed_faces(const std::vector<Object>& faces, int max_num_faces,
                                           const Template_Extractor& extractor) {
  return select_dispersed_faces(faces, max_num_faces, [&extractor](const Object& face) {
    return extractor.is_recognizable_object(face);
  });
}
