/*
 * Holds an album's photos in a sorted vector with a running count of those not hidden. put and
 * erase keep both in step, so dates and thumbnail can pick by position without sorting or counting
 * again. The constructor counts but does not sort, so every later answer rests on the order it was
 * given.
 */
#include "TDEngine/data/album_content.hpp"

#include <algorithm>
#include <tuple>

namespace Data::Lib {
namespace {

// The tuple holds references into p and must not outlive it. An empty orig sorts before a set one,
// and the id settles ties.
auto order_key(const album_content::photo& p) {
  return std::tie(p.date, p.precision, p.orig, p.id);
}

bool before(const album_content::photo& a, const album_content::photo& b) {
  return order_key(a) < order_key(b);
}

}  // namespace

bool album_content::placeable(const photo& p) {
  return !p.date.is_special() && !(p.orig && p.orig->is_special());
}

album_content::album_content(std::vector<photo> photos) : photos_(std::move(photos)) {
  visible_ = static_cast<std::size_t>(
      std::count_if(photos_.begin(), photos_.end(), [](const photo& p) { return !p.hidden; }));
}

// Linear in the album, as a vector's insert is anyway: a few microseconds at ten thousand
// photos, against a read of all of them.
void album_content::erase(ImageId id) {
  const auto found =
      std::find_if(photos_.begin(), photos_.end(), [id](const photo& p) { return p.id == id; });
  if (found == photos_.end()) return;
  if (!found->hidden) --visible_;
  photos_.erase(found);
  ++edits_;
}

void album_content::put(const photo& p) {
  // Removing the old entry first lets a photo with a changed date move; replacing one thus raises
  // edits_ by two.
  erase(p.id);
  photos_.insert(std::upper_bound(photos_.begin(), photos_.end(), p, before), p);
  if (!p.hidden) ++visible_;
  ++edits_;
}

std::optional<album_content::dates_type> album_content::dates() const {
  if (photos_.empty()) return std::nullopt;
  if (visible_ == 0)
    return dates_type{photos_.front().album_date(), photos_[(photos_.size() - 1) / 2].album_date(),
                      photos_.back().album_date()};
  // visible_ is at least 1 here, so the subtraction cannot wrap; 4 visible photos give index 1, 5
  // give index 2.
  const std::size_t median = (visible_ - 1) / 2;
  const photo* first = nullptr;
  const photo* middle = nullptr;
  const photo* last = nullptr;
  std::size_t seen = 0;
  for (const photo& p : photos_) {
    if (p.hidden) continue;
    if (seen == 0) first = &p;
    if (seen == median) middle = &p;
    last = &p;
    ++seen;
  }
  return dates_type{first->album_date(), middle->album_date(), last->album_date()};
}

std::optional<ImageId> album_content::thumbnail() const {
  if (photos_.empty()) return std::nullopt;
  const auto shown =
      std::find_if(photos_.begin(), photos_.end(), [](const photo& p) { return !p.hidden; });
  return shown == photos_.end() ? photos_.front().id : shown->id;
}

}  // namespace Data::Lib
