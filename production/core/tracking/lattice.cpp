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
  return within(f1, g1, g2) || within(f2, g1, g2) || within(g1, f1, f2) || within(g2, f1, f2);
}

namespace {

template <typename It>
std::shared_ptr<Lattice_Object> first_confident(It begin, It end, bool any) {
  if (any) return *begin;
  const auto found = std::find_if(begin, end, [](const std::shared_ptr<Lattice_Object>& o) {
    return o->object.tracked_object.confidence_level >= 2;
  });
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
    head->frame->remove_object(head->object_id);
    objects.pop_front();
  }
}
