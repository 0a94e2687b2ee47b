/*
 * Keeps the two views of a placed face in step: the object list of its frame and that of its
 * track. Clearing and trimming a track also take each object out of its frame, using the object's
 * raw frame pointer, so that frame must still exist. The remaining code compares the time spans of
 * tracks, searches them for confident faces, and ranks and merges their kept images.
 */
#include "production/core/tracking/lattice.hpp"

#include <algorithm>

void Lattice_Frame::remove_object(int object_id) {
  objects.remove_if(
      [object_id](const std::shared_ptr<Lattice_Object>& o) { return o->object_id == object_id; });
}

bool Lattice_Track::overlaps_in_time(const Lattice_Track& other) const {
  const auto f1 = static_cast<unsigned>(objects.front()->frame->frame_number);
  const auto f2 = static_cast<unsigned>(objects.back()->frame->frame_number);
  const auto g1 = static_cast<unsigned>(other.objects.front()->frame->frame_number);
  const auto g2 = static_cast<unsigned>(other.objects.back()->frame->frame_number);
  const auto within = [](unsigned v, unsigned lo, unsigned hi) { return lo <= v && v <= hi; };
  // Bounds are inclusive, so spans 1-5 and 5-9 overlap. Testing the ends both ways also catches
  // containment: with 1-10 against 3-5, neither f end lies inside g, but g1 lies inside f.
  return within(f1, g1, g2) || within(f2, g1, g2) || within(g1, f1, f2) || within(g2, f1, f2);
}

namespace {

// Levels 2 and 3: the track had reached both confirmation thresholds and had its detection.
bool confident(const std::shared_ptr<Lattice_Object>& o) {
  return o->object.tracked_object.confidence_level >= 2;
}

// Reverse iterators make the same forward search yield the last match.
template <typename It>
std::shared_ptr<Lattice_Object> first_confident(It begin, It end, bool any) {
  if (any) return *begin;
  const auto found = std::find_if(begin, end, confident);
  return found == end ? nullptr : *found;
}

}  // namespace

std::shared_ptr<Lattice_Object> Lattice_Track::first_confident_object(bool any) const {
  return first_confident(objects.begin(), objects.end(), any);
}

std::shared_ptr<Lattice_Object> Lattice_Track::last_confident_object(bool any) const {
  return first_confident(objects.rbegin(), objects.rend(), any);
}

void Lattice_Track::clear() {
  while (!objects.empty()) {
    const std::shared_ptr<Lattice_Object>& head = objects.front();
    // The frame's entry goes first: the track's entry keeps the object alive until the pop, and
    // its frame pointer is needed here.
    head->frame->remove_object(head->object_id);
    objects.pop_front();
  }
}

void Lattice_Track::trim_tail() {
  // A track without any confident object ends up empty.
  while (!objects.empty() && !confident(objects.back())) {
    objects.back()->frame->remove_object(objects.back()->object_id);
    objects.pop_back();
  }
}

void Lattice_Track::trim_head() {
  while (!objects.empty() && !confident(objects.front())) {
    objects.front()->frame->remove_object(objects.front()->object_id);
    objects.pop_front();
  }
}

void Lattice_Track::sort_visual_instances() {
  std::stable_sort(visual_instances.begin(), visual_instances.end(), ranks_higher);
}

void merge_visual_instances(std::vector<Visual_Instance>& earlier,
                            std::vector<Visual_Instance>& later, int limit) {
  // Clamping keeps a negative limit from turning into a huge unsigned value.
  if (earlier.size() + later.size() < static_cast<std::size_t>(std::max(limit, 0))) {
    earlier.insert(earlier.end(), later.begin(), later.end());
    std::stable_sort(earlier.begin(), earlier.end(), ranks_higher);
    return;
  }
  std::stable_sort(earlier.begin(), earlier.end(), ranks_higher);
  std::stable_sort(later.begin(), later.end(), ranks_higher);
  std::vector<Visual_Instance> merged;
  merged.reserve(std::max(limit, 0));
  auto e = earlier.begin(), l = later.begin();
  // With limit 3, scores 9, 5 and 7, 6 give 9, 7, 6. A limit of 0 or less leaves the result empty.
  while (static_cast<int>(merged.size()) < limit && (e != earlier.end() || l != later.end())) {
    // On equal scores the earlier track's instance goes first.
    if (e != earlier.end() && (l == later.end() || !ranks_higher(*l, *e)))
      merged.push_back(*e++);
    else
      merged.push_back(*l++);
  }
  earlier = std::move(merged);
}
