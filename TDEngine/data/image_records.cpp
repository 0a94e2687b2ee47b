// The photo record clients receive (photo_record.hpp), and Images::image_json, which writes it.
#include <array>
#include <iterator>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/photo_record.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "dba/time_text.hpp"
#include "icache/manipulations.hpp"
#include "json/json_stream_text.hpp"

namespace Data::Lib {
namespace {

// Builds the record of the photo under an Images cursor, as a JSON object or as text appended to a
// string. A layout first settles, one bit per member, what the columns read allow; the
// photo_record constructor then copies the values and marks the nulls in a second bit set. write()
// goes through the members by rising index and hands the listed ones to a sink: object_sink
// collects key and value pairs, text_sink writes text at once. Both look a key up by member index,
// so the member enum and the key table must keep the same sorted order.
template <class Column>
bool available(const Column& column) {
  return column.value().is_available();
}

// The keys of a record's members, by the member's index (photo_record's order).
constexpr std::size_t key_count = 20;
// The array is built on the first call and lives on, so the returned reference stays valid. The
// index is not checked and must be below key_count. A new key has to go in at its sorted place,
// since object_sink::take relies on that order.
const stdx::const_string& key_text(std::size_t m) {
  static const std::array<stdx::const_string, key_count> keys = {stdx::const_string("AddDate"),
                                                          stdx::const_string("Albums"),
                                                          stdx::const_string("Backup"),
                                                          stdx::const_string("Caption"),
                                                          stdx::const_string("DatePrecision"),
                                                          stdx::const_string("FileHash"),
                                                          stdx::const_string("FileSize"),
                                                          stdx::const_string("Height"),
                                                          stdx::const_string("Hidden"),
                                                          stdx::const_string("ImageDate"),
                                                          stdx::const_string("ImageId"),
                                                          stdx::const_string("Manipulations"),
                                                          stdx::const_string("OriginalImageDate"),
                                                          stdx::const_string("Paths"),
                                                          stdx::const_string("Processed"),
                                                          stdx::const_string("RawHeight"),
                                                          stdx::const_string("RawWidth"),
                                                          stdx::const_string("Restore"),
                                                          stdx::const_string("SN"),
                                                          stdx::const_string("Width")};
  return keys[m];
}

}  // namespace

// Tests whether a value is present, not what it is: an optional holding 0 gives 0, not null.
json::value to_json(const std::optional<std::int64_t>& value) {
  return value ? json::value(*value) : json::value();
}

// The sizes need both raw sizes, and the edited sizes and list need the list too.
photo_record::layout::layout(const Images& t, bool paths, bool albums) {
  const bool sizes = available(t.image_width) && available(t.image_height);
  const bool edits = sizes && available(t.manipulations);
  // The order here does not matter, as each row only sets a bit. With image_width read but
  // image_height not, sizes is false, and RawWidth, RawHeight, Width, Height and Manipulations are
  // all left out.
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

// Leaves the field alone when the member is not listed or the column is null; a null sets the
// member's bit in nulls_, which write() turns into a JSON null. The has() test comes first because
// an unlisted member's column may not have been read.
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
  // Unlike Hidden, a null here is not passed on: it counts as false.
  if (has(m_processed)) processed_ = !t.processed.is_null() && t.processed.get() != 0;
  // "Backup" and "Restore" only when set.
  read(m_backup, t.backup_flag, backup_);
  // Removes the member itself, so a flag of 0 leaves no "Backup" key at all, rather than a key
  // with 0.
  if (backup_ == 0) members_ &= ~bit(m_backup);
  read(m_restore, t.restore_flag, restore_);
  if (restore_ == 0) members_ &= ~bit(m_restore);
  // A null flag had its null bit set by read() before the member was removed. This clears such
  // bits, so that nulls_ marks listed members only.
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
  // The layout lists Width, Height and Manipulations together, so this one test covers all three
  // and also means that both raw size columns were read.
  if (!has(m_manipulations)) return;
  // A photo without a stored edit list shows an empty array, not null.
  manipulations_ =
      t.manipulations.is_null() ? json::value::make_array() : json::value(t.manipulations.get());
  // The edited size needs both raw sizes. With a null width and a height of 3000, RawWidth is null
  // and RawHeight 3000, but Width and Height are both null.
  if (t.image_width.is_null() || t.image_height.is_null()) {
    nulls_ |= bit(m_width) | bit(m_height);
  } else {
    const cv::Size size = image_transformation::manipulated_size(
        cv::Size(t.image_width.get(), t.image_height.get()), manipulations_);
    width_ = size.width;
    height_ = size.height;
  }
}

// Calls the sink once per listed member, in key order. The moves take effect with object_sink,
// whose string() and value() take their arguments by value; text_sink binds them to const
// references and leaves the fields intact. A record is therefore good for one take().
template <class Sink>
void photo_record::write(Sink& out) {
  static_assert(member_count == key_count);
  for (std::uint8_t i = 0; i < member_count; ++i) {
    const auto m = static_cast<member>(i);
    if (!has(m)) continue;
    // Comes before the switch because the field of a null member was never filled from its column.
    if (nulls_ & bit(m)) {
      out.null(i);
      continue;
    }
    switch (m) {
      case m_add_date:
        out.date(i, add_date_);
        break;
      case m_albums:
        out.value(i, std::move(albums_));
        break;
      case m_backup:
        out.integer(i, backup_);
        break;
      case m_caption:
        out.string(i, std::move(caption_));
        break;
      case m_date_precision:
        out.integer(i, precision_);
        break;
      case m_file_hash:
        out.string(i, std::move(file_hash_));
        break;
      case m_file_size:
        out.integer(i, file_size_);
        break;
      case m_height:
        out.integer(i, height_);
        break;
      case m_hidden:
        out.boolean(i, hidden_);
        break;
      case m_image_date:
        out.date(i, image_date_);
        break;
      case m_image_id:
        out.value(i, std::move(id_));
        break;
      case m_manipulations:
        out.value(i, std::move(manipulations_));
        break;
      case m_original_image_date:
        out.date(i, original_);
        break;
      case m_paths:
        out.value(i, std::move(paths_));
        break;
      case m_processed:
        out.boolean(i, processed_);
        break;
      case m_raw_height:
        out.integer(i, raw_height_);
        break;
      case m_raw_width:
        out.integer(i, raw_width_);
        break;
      case m_restore:
        out.integer(i, restore_);
        break;
      case m_sn:
        out.integer(i, sn_);
        break;
      case m_width:
        out.integer(i, width_);
        break;
      // Not reached, as the loop ends below member_count; it is named so that the switch covers
      // the enum without a default.
      case member_count:
        break;
    }
  }
}

namespace {

// The members as an object's, in key order.
class object_sink {
 public:
  void null(std::size_t m) { add(m, json::value()); }
  void boolean(std::size_t m, bool b) { add(m, json::value(b)); }
  void integer(std::size_t m, std::int64_t i) { add(m, json::value(i)); }
  void string(std::size_t m, stdx::const_string s) { add(m, json::value(std::move(s))); }
  void date(std::size_t m, const boost::posix_time::ptime& t) { add(m, time_to_json(t)); }
  void value(std::size_t m, json::value v) { add(m, std::move(v)); }

  // Hands over just the first k_ slots, as the rest of room_ is unused when members are left out.
  // The entries are moved out and k_ is not reset, so call it once.
  json::object_type take() {
    // The keys come in order: no sorting.
    return json::object_type::from_unordered(
        std::make_move_iterator(room_.begin()),
        std::make_move_iterator(room_.begin() + static_cast<std::ptrdiff_t>(k_)),
        stdx::keep_duplicate::first);
  }

 private:
  // Has no bounds check: write() adds a member at most once, so key_count slots are enough.
  void add(std::size_t m, json::value v) {
    room_[k_].first = key_text(m);
    room_[k_].second = std::move(v);
    ++k_;
  }

  std::array<json::object_type::value_type, key_count> room_;
  std::size_t k_ = 0;
};

// The members as the JSON streams' text of that object.  The keys are letters only, written
// with their separator as they are.
class text_sink {
 public:
  // Appends to what the string already holds and keeps a reference to it. The object is complete
  // only after end().
  explicit text_sink(std::string& out) : out_(out) { out_ += '{'; }

  void null(std::size_t m) { key(m) += "null"; }
  void boolean(std::size_t m, bool b) { key(m) += b ? "true" : "false"; }
  void integer(std::size_t m, std::int64_t i) { json::detail::append_stream_integer(key(m), i); }
  void string(std::size_t m, const stdx::const_string& s) {
    json::detail::append_stream_string(key(m), s);
  }
  // The text of time_to_json: digits and "T", or the words of the special values.
  void date(std::size_t m, const boost::posix_time::ptime& t) {
    key(m) += '"';
    out_ += dba::iso_basic_text(t);
    out_ += '"';
  }
  void value(std::size_t m, const json::value& v) { json::detail::append_stream_text(key(m), v); }
  void end() { out_ += '}'; }

 private:
  // Writes ,"Key": (without the comma first) and returns the text.
  std::string& key(std::size_t m) {
    // Made once for all sinks, so that writing a key is a single append.
    static const std::array<std::string, key_count> prefixed = [] {
      std::array<std::string, key_count> p;
      for (std::size_t k = 0; k < p.size(); ++k)
        p[k] = ",\"" + std::string(key_text(k).view()) + "\":";
      return p;
    }();
    const std::string& text = prefixed[m];
    // Skips the comma for the first member: Hidden gives "Hidden": when it comes first and
    // ,"Hidden": after another member.
    out_.append(text, first_ ? 1 : 0, std::string::npos);
    first_ = false;
    return out_;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Moves the strings and JSON values out of the record, which should not be written again
// afterwards.
json::object_type photo_record::take() {
  object_sink out;
  write(out);
  return out.take();
}

void photo_record::append_json(std::string& out) {
  text_sink text(out);
  write(text);
  text.end();
}

// Merges into an object that already has members: a key in the record replaces the one in `out`,
// and other keys stay. As unset flags have no key, a "Backup" already in `out` survives a record
// whose flag is 0.
void Images::image_json(json::object_type& out, bool integer_ids, ImageId id) const {
  json::object_type record =
      photo_record(*this, photo_record::layout(*this), integer_ids, id).take();
  if (out.empty()) {
    out = std::move(record);
    return;
  }
  for (const auto& [key, value] : record) out[key] = value;
}

}  // namespace Data::Lib
