// Query objects: the JSON arrays of terms with which a UI or a peer selects photos of the open
// library, turned into one SQL condition over a table the caller chooses (the row source).
//
// WHAT THIS REPRESENTS: image_query<RowSource> reads the terms once, in its constructor, and
// hands out the condition; the caller runs its own query (columns, order, limit) with it on the
// same row source.  Membership restrictions are sub-selects on the row source's photo-id column,
// so the caller's query keeps one row per row-source row.  Every value from the terms reaches
// SQL only as a literal of the query builder (quoted by its type) or as a bound number.
//
// The UI form accepts every key; the peer form skips "groupid", "groupids" and "text", keeps
// hidden photos and photos not present out and admits only photos in albums the peer may see.
//
// Thread-safety: one query belongs to the thread that builds it, inside the transaction it
// holds on the library database; the row source, the permission table and the album part are
// the caller's and must outlive the query.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "dba/expression.hpp"
#include "json/value.hpp"

namespace Logic {

// The words of a search text: leading bytes that are not letters or digits are dropped, a
// word runs to the next blank or control byte, words shorter than 2 bytes are dropped.  Bytes
// from 0x80 up count as letters (never blank or control), so UTF-8 words stay whole.
std::vector<std::string> text_words(std::string_view text);
// A photo of `images` matches every word (album name, caption, file path, name of a person on
// it or of a group of such a person; LIKE "%word%", its wildcards unescaped); TRUE without words.
dba::sql_boolean query_condition_builder(Data::Lib::Images& images, std::string text);
dba::sql_boolean text_word_condition(const std::string& word, Data::Lib::Images& images);

// The filter of an optional boolean argument on a boolean column: TRUE for null, the column
// for true, NOT the column for false; json::bad_get for a value of another kind.
inline dba::sql_boolean optional_bool_condition(const json::value& wanted,
                                                const dba::sql_boolean& column) {
  if (wanted.is_null()) return dba::sql_boolean::constant(true);
  return wanted.get_boolean() ? column : dba::logical_not(column);
}

namespace query_detail {

// Per row source: the photo-id column, its images part (null without one) and its album part.
template <class RowSource>
struct row_source;

template <>
struct row_source<Data::Lib::Images> {
  static auto& id(Data::Lib::Images& t) { return t.imageid; }
  static dba::db_sqlite db(Data::Lib::Images& t) { return t.database(); }
  static Data::Lib::Images* images(Data::Lib::Images& t) { return &t; }
  static Data::Lib::AlbumsImages* albums(Data::Lib::Images&) { return nullptr; }
};
template <>
struct row_source<Data::Lib::ImagesFiles> {
  static auto& id(Data::Lib::ImagesFiles& t) { return t.imageid; }
  static dba::db_sqlite db(Data::Lib::ImagesFiles& t) { return t.database(); }
  static Data::Lib::Images* images(Data::Lib::ImagesFiles&) { return nullptr; }
  static Data::Lib::AlbumsImages* albums(Data::Lib::ImagesFiles&) { return nullptr; }
};
template <>
struct row_source<Data::Lib::Faces> {
  static auto& id(Data::Lib::Faces& t) { return t.imageid; }
  static dba::db_sqlite db(Data::Lib::Faces& t) { return t.database(); }
  static Data::Lib::Images* images(Data::Lib::Faces&) { return nullptr; }
  static Data::Lib::AlbumsImages* albums(Data::Lib::Faces&) { return nullptr; }
};
template <>
struct row_source<Data::Lib::FacesImages> {
  static auto& id(Data::Lib::FacesImages& t) { return t.imageid; }
  static dba::db_sqlite db(Data::Lib::FacesImages& t) {
    return static_cast<Data::Lib::Faces&>(t).database();
  }
  static Data::Lib::Images* images(Data::Lib::FacesImages& t) { return &t; }
  static Data::Lib::AlbumsImages* albums(Data::Lib::FacesImages&) { return nullptr; }
};
template <>
struct row_source<Data::Lib::AlbumsImagesWithImages> {
  static auto& id(Data::Lib::AlbumsImagesWithImages& t) { return t.imageid; }
  static dba::db_sqlite db(Data::Lib::AlbumsImagesWithImages& t) {
    return static_cast<Data::Lib::Images&>(t).database();
  }
  static Data::Lib::Images* images(Data::Lib::AlbumsImagesWithImages& t) { return &t; }
  static Data::Lib::AlbumsImages* albums(Data::Lib::AlbumsImagesWithImages& t) { return &t; }
};

// Reads a date-time bound of a "date" term: ISO extended ("2010-03-07T14:05:09") or basic
// ("20100307T140509"), a fraction of a second dropped; std::invalid_argument "invalid date"
// otherwise.
boost::posix_time::ptime read_date_time(const json::value& v);
void log_unrecognized_term();

}  // namespace query_detail

// The shared, non-template part of a query: the conditions and the term parser.
class image_query_base {
 public:
  image_query_base(const image_query_base&) = delete;
  image_query_base& operator=(const image_query_base&) = delete;

  // The finished condition on the row source.
  dba::sql_boolean condition() const { return row_condition_; }

 protected:
  image_query_base(bool ui_form, Data::Lib::AlbumsPermissions* permissions, std::string account,
                   std::set<std::string> groups)
      : permissions_(permissions),
        account_(std::move(account)),
        groups_(std::move(groups)),
        groups_enabled_(ui_form),
        text_enabled_(ui_form) {}
  virtual ~image_query_base() = default;

  // The row source's photo-id column in a condition.
  virtual dba::sql_boolean id_in(const std::set<Data::Lib::ImageId>& ids) = 0;
  virtual dba::sql_boolean id_equals(Data::Lib::ImageId id) = 0;
  virtual dba::sql_boolean id_in(const dba::sql_query& q) = 0;
  virtual dba::sql_boolean id_not_in(const dba::sql_query& q) = 0;
  virtual Data::Lib::AlbumsImages* album_part() = 0;
  virtual Data::Lib::Images& images_table() = 0;
  virtual dba::db_sqlite database() = 0;

  void parse_query_object(const json::array_type& terms);
  // The peer form's condition on the album id of `links` (TRUE for the UI form).
  dba::sql_boolean album_permission(Data::Lib::AlbumsImages& links);

  void restrict_album(Data::Lib::AlbumId album);
  void restrict_albums(const std::set<Data::Lib::AlbumId>& albums);
  void restrict_branch(Data::Lib::AlbumId album);
  void restrict_branches(const std::set<Data::Lib::AlbumId>& albums);
  void restrict_image(Data::Lib::ImageId image);
  void restrict_images(const std::set<Data::Lib::ImageId>& images);
  void restrict_person(Data::Lib::PersonId person);
  void restrict_persons(const std::set<Data::Lib::PersonId>& persons);

  Data::Lib::AlbumsPermissions* permissions_;
  std::string account_;
  std::set<std::string> groups_;
  bool groups_enabled_;
  bool text_enabled_;
  dba::sql_boolean row_condition_ = dba::sql_boolean::constant(true);
  dba::sql_boolean image_condition_ = dba::sql_boolean::constant(true);

 private:
  // Photos whose album_images rows meet `on(links)`, with the peer's album permission.
  template <class On>
  void restrict_memberships(On&& on);
  void read_term(const json::value& term);
};

template <class RowSource>
class image_query : public image_query_base {
  using traits = query_detail::row_source<RowSource>;

 public:
  // The UI form.
  image_query(RowSource& table, const json::array_type& terms)
      : image_query_base(true, nullptr, {}, {}), table_(table) {
    parse_query_object(terms);
    build_sql();
  }
  // The peer form: the peer's permission table, account and groups.
  image_query(RowSource& table, const json::array_type& terms,
              Data::Lib::AlbumsPermissions& permissions, std::string account,
              std::set<std::string> groups)
      : image_query_base(false, &permissions, std::move(account), std::move(groups)),
        table_(table) {
    parse_query_object(terms);
    Data::Lib::Images& images = images_table();
    image_condition_ = image_condition_ && dba::logical_not(images.hidden) && images.present;
    row_condition_ =
        row_condition_ && permissions.permitted_albums(account_, groups_, traits::id(table_));
    build_sql();
  }

  // The images table terms on photo flags, dates and text refer to.
  Data::Lib::Images& images_table() override {
    if (Data::Lib::Images* own = traits::images(table_)) return *own;
    if (!private_images_) private_images_ = std::make_unique<Data::Lib::Images>(database());
    return *private_images_;
  }

 private:
  dba::sql_boolean id_in(const std::set<Data::Lib::ImageId>& ids) override {
    return dba::in_values(traits::id(table_), ids);
  }
  dba::sql_boolean id_equals(Data::Lib::ImageId id) override { return traits::id(table_) == id; }
  dba::sql_boolean id_in(const dba::sql_query& q) override {
    return dba::in_subquery(traits::id(table_), q);
  }
  dba::sql_boolean id_not_in(const dba::sql_query& q) override {
    return dba::not_in_subquery(traits::id(table_), q);
  }
  Data::Lib::AlbumsImages* album_part() override {
    return permissions_ ? traits::albums(table_) : nullptr;
  }
  dba::db_sqlite database() override { return traits::db(table_); }

  void build_sql() {
    if (private_images_) {
      if (!image_condition_.is_true()) {
        row_condition_ = row_condition_ &&
                         id_in(dba::select_set(private_images_->imageid).sql(image_condition_));
      }
      private_images_.reset();
    } else {
      row_condition_ = row_condition_ && image_condition_;
    }
    image_condition_ = dba::sql_boolean::constant(true);
  }

  RowSource& table_;
  std::unique_ptr<Data::Lib::Images> private_images_;
};

}  // namespace Logic
