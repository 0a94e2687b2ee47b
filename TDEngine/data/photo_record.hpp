// The photo record clients receive: one JSON object per images row, holding "ImageId" always and
// every other member only when the query that filled the row object read its columns, plus the
// "Paths" and "Albums" a listing adds.
//
// Reading a record converts every value it needs from the row (and fails there, on a stored value
// that does not convert: a date, the edit list, the edited size); making its object afterwards
// only assembles what was read.  So a listing reads all its rows while it holds its transaction
// and makes the objects later, a few at a time, while its reply is pulled.  Which members a
// record has depends only on the columns read, so a listing works that out once for all its rows
// (photo_record::layout).
//
// Thread-safety: plain values; a record belongs to one thread at a time.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class photo_record {
 public:
  // The members of every record read from one row object's columns; with `paths` ("Paths") and
  // `albums` ("Albums") the listing's own members too, which it sets per record.
  class layout {
   public:
    explicit layout(const Images& t, bool paths = false, bool albums = false);

   private:
    friend class photo_record;
    std::uint32_t listed_ = 0;
  };

  // Reads the row under `t`'s cursor; "ImageId" is `id`, written as id * 16 + 5 with
  // `integer_ids`, otherwise in the run's form.  Throws what reading a column throws.
  photo_record(const Images& t, const layout& l, bool integer_ids, ImageId id);

  // Requires: the layout listed "Paths" ("Albums").
  void set_paths(json::value paths) { paths_ = std::move(paths); }
  void set_albums(json::value albums) { albums_ = std::move(albums); }

  // The record's object, taking the values read (the record is spent afterwards).
  json::object_type take();
  // Appends the text the JSON stream encoders write for take()'s object (json_stream_text.hpp),
  // without making it (the record is spent afterwards).
  void append_json(std::string& out);

 private:
  // The members a record may hold, in the byte order of their keys (the order of an object's
  // members).
  enum member : std::uint8_t {
    m_add_date,
    m_albums,
    m_backup,
    m_caption,
    m_date_precision,
    m_file_hash,
    m_file_size,
    m_height,
    m_hidden,
    m_image_date,
    m_image_id,
    m_manipulations,
    m_original_image_date,
    m_paths,
    m_processed,
    m_raw_height,
    m_raw_width,
    m_restore,
    m_sn,
    m_width,
    member_count
  };
  static constexpr std::uint32_t bit(member m) { return std::uint32_t{1} << m; }

  bool has(member m) const { return (members_ & bit(m)) != 0; }
  // Reads `column` into `into`, or marks `m` null.
  template <class Column, class T>
  void read(member m, const Column& column, T& into);
  // Hands each member to `out` in key order, by its index m: out.null(m), out.boolean(m, b),
  // out.integer(m, i), out.string(m, s), out.date(m, t) or out.value(m, v), the values moved
  // out.
  template <class Sink>
  void write(Sink& out);

  json::value id_, manipulations_, paths_, albums_;
  stdx::const_string caption_, file_hash_;
  boost::posix_time::ptime image_date_, original_, add_date_;
  std::int64_t precision_ = 0, sn_ = 0, file_size_ = 0, backup_ = 0, restore_ = 0;
  std::int32_t raw_width_ = 0, raw_height_ = 0, width_ = 0, height_ = 0;
  // The members this record writes, and those of them that are null.
  std::uint32_t members_ = 0, nulls_ = 0;
  bool hidden_ = false, processed_ = false;
};

}  // namespace Data::Lib
