// The photo record clients receive (photo_record.hpp), and Images::image_json, which writes it.
#include <array>
#include <iterator>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/photo_record.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "icache/manipulations.hpp"

namespace Data::Lib {
namespace {

template <class Column>
bool available(const Column& column) {
  return column.value().is_available();
}

const stdx::const_string& key_text(std::size_t m) {
  static const std::array<stdx::const_string, 20> keys = {
      stdx::const_string("AddDate"),       stdx::const_string("Albums"),
      stdx::const_string("Backup"),        stdx::const_string("Caption"),
      stdx::const_string("DatePrecision"), stdx::const_string("FileHash"),
      stdx::const_string("FileSize"),      stdx::const_string("Height"),
      stdx::const_string("Hidden"),        stdx::const_string("ImageDate"),
      stdx::const_string("ImageId"),       stdx::const_string("Manipulations"),
      stdx::const_string("OriginalImageDate"), stdx::const_string("Paths"),
      stdx::const_string("Processed"),     stdx::const_string("RawHeight"),
      stdx::const_string("RawWidth"),      stdx::const_string("Restore"),
      stdx::const_string("SN"),            stdx::const_string("Width")};
  return keys[m];
}

}  // namespace

json::value to_json(const std::optional<std::int64_t>& value) {
  return value ? json::value(*value) : json::value();
}

// The sizes need both raw sizes, and the edited sizes and list need the list too.
photo_record::layout::layout(const Images& t, bool paths, bool albums) {
  const bool sizes = available(t.image_width) && available(t.image_height);
  const bool edits = sizes && available(t.manipulations);
  const std::pair<member, bool> may[] = {
      {m_image_id, true},
      {m_hidden, available(t.hidden)},
      {m_processed, available(t.processed)},
      {m_backup, available(t.backup_flag)},
      {m_restore, available(t.restore_flag)},
      {m_image_date, available(t.image_date)},
      {m_original_image_date, available(t.image_date_orig)},
      {m_date_precision, available(t.image_date_precision)},
      {m_sn, available(t.serial_number)},
      {m_add_date, available(t.add_date)},
      {m_caption, available(t.caption)},
      {m_file_size, available(t.file_size)},
      {m_file_hash, available(t.file_hash)},
      {m_raw_width, sizes},
      {m_raw_height, sizes},
      {m_width, edits},
      {m_height, edits},
      {m_manipulations, edits},
      {m_paths, paths},
      {m_albums, albums},
  };
  for (const auto& [m, listed] : may)
    if (listed) listed_ |= bit(m);
}

template <class Column, class T>
void photo_record::read(member m, const Column& column, T& into) {
  if (!has(m)) return;
  if (column.is_null()) {
    nulls_ |= bit(m);
  } else {
    into = static_cast<T>(column.get());
  }
}

photo_record::photo_record(const Images& t, const layout& l, bool integer_ids, ImageId id)
    : id_(integer_ids ? Lib::id_to_json(id) : Data::id_to_json(id)), members_(l.listed_) {
  read(m_hidden, t.hidden, hidden_);
  if (has(m_processed)) processed_ = !t.processed.is_null() && t.processed.get() != 0;
  // "Backup" and "Restore" only when set.
  read(m_backup, t.backup_flag, backup_);
  if (backup_ == 0) members_ &= ~bit(m_backup);
  read(m_restore, t.restore_flag, restore_);
  if (restore_ == 0) members_ &= ~bit(m_restore);
  nulls_ &= members_;
  read(m_image_date, t.image_date, image_date_);
  read(m_original_image_date, t.image_date_orig, original_);
  read(m_date_precision, t.image_date_precision, precision_);
  read(m_sn, t.serial_number, sn_);
  read(m_add_date, t.add_date, add_date_);
  read(m_caption, t.caption, caption_);
  read(m_file_size, t.file_size, file_size_);
  read(m_file_hash, t.file_hash, file_hash_);
  read(m_raw_width, t.image_width, raw_width_);
  read(m_raw_height, t.image_height, raw_height_);
  if (!has(m_manipulations)) return;
  manipulations_ =
      t.manipulations.is_null() ? json::value::make_array() : json::value(t.manipulations.get());
  if (t.image_width.is_null() || t.image_height.is_null()) {
    nulls_ |= bit(m_width) | bit(m_height);
  } else {
    const cv::Size size = image_transformation::manipulated_size(
        cv::Size(t.image_width.get(), t.image_height.get()), manipulations_);
    width_ = size.width;
    height_ = size.height;
  }
}

json::value photo_record::value_of(member m) {
  if (nulls_ & bit(m)) return json::value();
  switch (m) {
    case m_add_date:
      return time_to_json(add_date_);
    case m_albums:
      return std::move(albums_);
    case m_backup:
      return json::value(backup_);
    case m_caption:
      return json::value(caption_);
    case m_date_precision:
      return json::value(precision_);
    case m_file_hash:
      return json::value(file_hash_);
    case m_file_size:
      return json::value(file_size_);
    case m_height:
      return json::value(std::int64_t{height_});
    case m_hidden:
      return json::value(hidden_);
    case m_image_date:
      return time_to_json(image_date_);
    case m_image_id:
      return std::move(id_);
    case m_manipulations:
      return std::move(manipulations_);
    case m_original_image_date:
      return time_to_json(original_);
    case m_paths:
      return std::move(paths_);
    case m_processed:
      return json::value(processed_);
    case m_raw_height:
      return json::value(std::int64_t{raw_height_});
    case m_raw_width:
      return json::value(std::int64_t{raw_width_});
    case m_restore:
      return json::value(restore_);
    case m_sn:
      return json::value(sn_);
    case m_width:
      return json::value(std::int64_t{width_});
    case member_count:
      break;
  }
  return json::value();
}

json::object_type photo_record::take() {
  using item = json::object_type::value_type;
  std::array<item, member_count> room;
  std::size_t k = 0;
  for (std::uint8_t m = 0; m < member_count; ++m) {
    if (!has(static_cast<member>(m))) continue;
    room[k].first = key_text(m);
    room[k].second = value_of(static_cast<member>(m));
    ++k;
  }
  caption_ = file_hash_ = stdx::const_string();
  // The keys come in order: no sorting.
  return json::object_type::from_unordered(
      std::make_move_iterator(room.begin()),
      std::make_move_iterator(room.begin() + static_cast<std::ptrdiff_t>(k)),
      stdx::keep_duplicate::first);
}

void Images::image_json(json::object_type& out, bool integer_ids, ImageId id) const {
  json::object_type record = photo_record(*this, photo_record::layout(*this), integer_ids, id).take();
  if (out.empty()) {
    out = std::move(record);
    return;
  }
  for (const auto& [key, value] : record) out[key] = value;
}

}  // namespace Data::Lib
