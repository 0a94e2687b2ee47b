// album_content: the present photos of one album's content (the album and all its sub-albums)
// in the standard order of album dates, with what the dates and the thumbnail are chosen from.
// The album cache keeps one per album between commits, so that a commit changing a few photos
// of a large album costs a look-up of those photos and not a read of the whole album.
//
// Thread-safety: a plain value; the album cache touches it only under the UNIQUE transaction.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/variable_precision_date.hpp"

namespace Data::Lib {

class album_content {
 public:
  struct photo {
    boost::posix_time::ptime date;
    std::uint32_t precision = 0;
    std::optional<boost::posix_time::ptime> orig;
    ImageId id;
    bool hidden = false;

    variable_precision_date album_date() const {
      return variable_precision_date(date, static_cast<std::int32_t>(precision), orig);
    }
  };
  // The statements order the stored texts; the values order alike unless a time is special
  // (not a date, an infinity), whose text sorts elsewhere: such a photo is never placed here.
  static bool placeable(const photo& p);

  // `photos` in the standard order (date, precision, original date, id).
  explicit album_content(std::vector<photo> photos);

  // Puts the photo in its place, in place of the one with its id if there is one.
  void put(const photo& p);
  void erase(ImageId id);

  // Dates come from the photos not hidden, or from every photo when all are hidden:
  // the first, the median (the lower middle for an even count) and the last.  None when empty.
  struct dates_type {
    variable_precision_date first, median, last;
  };
  std::optional<dates_type> dates() const;
  // The first photo not hidden, else the first photo; none when empty.
  std::optional<ImageId> thumbnail() const;

  std::size_t size() const { return photos_.size(); }
  // Photos put or erased since it was read whole.
  std::size_t edits() const { return edits_; }

 private:
  std::vector<photo> photos_;
  std::size_t visible_ = 0;
  std::size_t edits_ = 0;
};

}  // namespace Data::Lib
