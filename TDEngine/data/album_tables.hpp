// The album tables of a library: the album tree ("main.albums", an undo table), the photos of
// each album with their order ("main.album_images"), one permission table per account
// (named by its creator), and the joins of albums with their photos.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_undo_table.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "dba/column.hpp"
#include "dba/select.hpp"

namespace Data::Lib {

class Albums : public counted_undo_table {
 public:
  explicit Albums(const dba::db_sqlite& db) : counted_undo_table("main.albums", db) {}
  void primary_key(key_columns& key) override { key.push_back(&albumid); }

  dba::column<AlbumId, dba::NOT_NULL | dba::CONST> albumid{*this, "albumid"};
  dba::column<AlbumId> album_parentid{*this, "album_parentid"};
  dba::column<std::string, dba::NOT_NULL> album_type{*this, "album_type", "'fixed'"};
  dba::column<std::string, dba::NOT_NULL> album_name{*this, "album_name"};
  dba::column<variable_precision_date> date_first{*this, "date_first"};
  dba::column<variable_precision_date> date_median{*this, "date_median"};
  dba::column<variable_precision_date> date_last{*this, "date_last"};
  dba::column<ImageId> thumbid{*this, "thumbid"};
  dba::column<bool, dba::NOT_NULL> thumb_auto{*this, "thumb_auto", "0"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};

 protected:
  // Keep the album tree cache in step with the rows.
  void insertPostHook(const insert_args& args) const override;
  void updatePreHook(const dba::sql_boolean& condition) override;
  void deletePreHook(const dba::sql_boolean& condition) override;
  void undeletePostHook(const row_ids& rows) override;
};

class AlbumsImages : public dba::table {
 public:
  explicit AlbumsImages(const dba::db_sqlite& db) : dba::table("main.album_images", db) {}
  void primary_key(key_columns& key) override {
    key.push_back(&albumid);
    key.push_back(&imageid);
  }

  dba::column<AlbumId, dba::NOT_NULL | dba::CONST> albumid{*this, "albumid"};
  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::int64_t> image_position{*this, "image_position"};

 protected:
  // The albums whose photos change are recomputed.
  void insertPreHook(const insert_args& args) const override;
  void insertPostHook(const insert_args& args) const override;
  void deletePreHook(const dba::sql_boolean& condition) override;
};

class AlbumsPermissions : public dba::table {
 public:
  // Chosen and read by the permission operations; stored as an integer.
  enum permission_type : std::int32_t {};

  static constexpr std::string_view name_prefix = "album_perms_";

  // `full_name`: "album_perms_N" (schema main) as the library configuration names it.
  AlbumsPermissions(const dba::db_sqlite& db, const std::string& full_name)
      : dba::table(full_name, db) {}

  // N of a name that may be used as a permission table: "album_perms_" and N from 1 to
  // 2^32 - 1 in decimal without leading zeros; nothing for any other text.
  static std::optional<std::uint32_t> table_number(std::string_view name);
  // Declares the reference of albumid to the albums table.
  void refer_to(Albums& albums);
  void primary_key(key_columns& key) override {
    key.push_back(&album_type);
    key.push_back(&albumid);
    key.push_back(&entityid);
  }

  dba::column<std::string, dba::CONST> album_type{*this, "album_type"};
  dba::column<AlbumId, dba::CONST> albumid{*this, "albumid"};
  dba::column<std::string, dba::CONST> entityid{*this, "entityid"};
  dba::column<permission_type, dba::NOT_NULL> permission{*this, "permission"};

 protected:
  // Every change drops what the permission cache holds for this table.
  void insertPostHook(const insert_args& args) const override;
  void updatePostHook(const dba::sql_boolean& condition) override;
  void deletePostHook(const dba::sql_boolean& condition) override;

 private:
  void drop_cache() const;
};

// Memberships of live albums, with the album's columns.
class AlbumsImagesWithAlbums : public Albums, public dba::inner_join<AlbumsImages> {
 public:
  explicit AlbumsImagesWithAlbums(const dba::db_sqlite& db)
      : Albums(db), dba::inner_join<AlbumsImages>(db) {
    where_and(Albums::albumid == AlbumsImages::albumid);
  }
  decltype(Albums::albumid)& albumid = Albums::albumid;
};

// Photos with their memberships (also of albums marked deleted).
class AlbumsImagesWithImagesBase : public Images, public dba::inner_join<AlbumsImages> {
 public:
  explicit AlbumsImagesWithImagesBase(const dba::db_sqlite& db)
      : Images(db), dba::inner_join<AlbumsImages>(db) {
    where_and(Images::imageid == AlbumsImages::imageid);
  }
  decltype(Images::imageid)& imageid = Images::imageid;
};

class AlbumsImagesWithImages : public AlbumsImagesWithImagesBase {
 public:
  explicit AlbumsImagesWithImages(const dba::db_sqlite& db) : AlbumsImagesWithImagesBase(db) {}

  // The photos of one album: highest position first, then by date.
  const dba::order_by album_order{{AlbumsImages::image_position, dba::descending},
                                  {image_date, dba::ascending},
                                  {image_date_precision, dba::ascending},
                                  {image_date_orig, dba::ascending}};
  // Photos grouped by album, each album as album_order.
  const dba::order_by grouped_order{{AlbumsImages::albumid, dba::ascending},
                                    {AlbumsImages::image_position, dba::descending},
                                    {image_date, dba::ascending},
                                    {image_date_precision, dba::ascending},
                                    {image_date_orig, dba::ascending}};
};

}  // namespace Data::Lib
