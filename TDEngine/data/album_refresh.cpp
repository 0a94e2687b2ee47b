// Album dates and thumbnails: recomputed from the images of an album and of all its sub-albums,
// for the albums marked during a UNIQUE transaction, just before it commits.
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// SELECT imageid FROM main.album_images WHERE albumid = album OR albumid IN (descendants).
dba::sql_query content_of(const dba::db_sqlite& db, AlbumId album,
                          const std::set<AlbumId>& descendants) {
  AlbumsImages members(db);
  dba::sql_boolean where = members.albumid == album;
  // A leaf album has no descendants, and its condition stays a plain comparison with one id.
  if (!descendants.empty()) where = where || dba::in_id_set(members.albumid, descendants);
  return dba::select_set(members.imageid).sql(where);
}

// Only the edited row may change: anything else means the table is not what we think.
void expect_one_row(int changed) {
  if (changed != 1) TD_ASSERT(!"database failure");
}

variable_precision_date date_of(const Images& images) {
  const std::optional<boost::posix_time::ptime>& orig = images.image_date_orig;
  return variable_precision_date(
      images.image_date.get(), static_cast<std::int32_t>(images.image_date_precision.get()), orig);
}

template <class Column>
bool store_if_changed(Column& column, const variable_precision_date& date) {
  // A NULL column counts as different; testing it first means get() is only asked for a stored
  // value.
  if (!column.is_null() && column.get() == date) return false;
  column.set(date);
  return true;
}

void refresh_marked(Albums& albums, Albums::cache_type& cache) {
  if (cache.albums_to_update.empty()) return;
  cache.populate(albums.database());
  // The loop walks a copy, so a mark added to the set while a row is updated cannot disturb it.
  // The marks are cleared after the last album; an exception on the way leaves them in place.
  const std::set<AlbumId> marked = cache.albums_to_update;
  for (const AlbumId album : marked) {
    albums.update_dates(album, cache);
    albums.update_thumbnail(album, cache);
  }
  cache.albums_to_update.clear();
}

}  // namespace

bool Albums::update_dates(AlbumId album, cache_type& cache) {
  // The select also loads the stored dates into the columns, and the comparisons below are made
  // against them.
  if (dba::select_set(date_first, date_median, date_last).select(albumid == album) == 0)
    return false;
  const dba::db_sqlite db = database();
  const album_set below = cache.descendants(album);
  Images images(db);
  const dba::sql_boolean in_album =
      images.present && dba::in_subquery(images.imageid, content_of(db, album, *below));
  const dba::select_set dates(images.image_date, images.image_date_precision,
                              images.image_date_orig);
  // The image id settles ties. update_thumbnail sorts alike, so the photo it chooses is the one
  // that gives date_first.
  const dba::order_by order{{images.image_date},
                            {images.image_date_precision},
                            {images.image_date_orig},
                            {images.imageid}};
  std::uint32_t n = dates.select(in_album && dba::logical_not(images.hidden), dba::sql_true, order);
  if (n == 0) n = dates.select(in_album, dba::sql_true, order);
  if (n == 0) {
    if (date_first.is_null() && date_median.is_null() && date_last.is_null()) return false;
    date_first.set_null();
    date_median.set_null();
    date_last.set_null();
    expect_one_row(update(albumid == album));
    return true;
  }
  images.set_row(0);
  bool changed = store_if_changed(date_first, date_of(images));
  // Lower middle: 4 rows give row 1, 5 rows give row 2. store_if_changed stands left of || so that
  // it runs even when an earlier date has changed; the other way round the column would not be
  // set.
  images.set_row((n - 1) / 2);
  changed = store_if_changed(date_median, date_of(images)) || changed;
  images.set_row(n - 1);
  changed = store_if_changed(date_last, date_of(images)) || changed;
  if (!changed) return false;
  expect_one_row(update(albumid == album));
  return true;
}

bool Albums::update_thumbnail(AlbumId album, cache_type& cache) {
  if (dba::select_set(albumid, thumbid, thumb_auto, serial_number).select(albumid == album) == 0)
    return false;
  const dba::db_sqlite db = database();
  const album_set below = cache.descendants(album);
  const dba::sql_query content = content_of(db, album, *below);
  const std::optional<ImageId> current = thumbid;
  if (current && !thumb_auto.get()) {
    // A user's thumbnail stays while its image has a file and is still in the album.
    ImagesFiles files(db);
    AlbumsImages members(db);
    const dba::sql_boolean in_album =
        members.imageid == *current &&
        (below->empty() ? members.albumid == album
                        : members.albumid == album || dba::in_id_set(members.albumid, *below));
    // Neither present nor hidden is asked here, so a user's choice stays even when the photo is
    // hidden. If either count is 0, the code goes on to choose automatically.
    if (dba::select_set(files.imageid).count(files.imageid == *current) != 0 &&
        dba::select_set(members.imageid).count(in_album) != 0)
      return false;
  }
  Images images(db);
  const std::uint32_t n =
      dba::select_set(images.imageid, images.hidden)
          .select(images.present && dba::in_subquery(images.imageid, content), dba::sql_true,
                  {{images.image_date},
                   {images.image_date_precision},
                   {images.image_date_orig},
                   {images.imageid}});
  const std::uint32_t serial = serial_number.get();
  if (n == 0) {
    // Clearing leaves thumb_auto alone, and the serial rises only if there was a thumbnail to
    // clear.
    if (!current) return false;
    thumbid.set_null();
    serial_number.set(serial + 1);
    expect_one_row(update(albumid == album));
    return true;
  }
  // Row 0 stands when the loop finds no visible photo, that is when all are hidden.
  std::uint32_t chosen = 0;
  for (std::uint32_t row = 0; row < n; ++row) {
    images.set_row(row);
    if (!images.hidden.get()) {
      chosen = row;
      break;
    }
  }
  images.set_row(chosen);
  const ImageId image = images.imageid.get();
  // The same image as stored means no write: serial_number and thumb_auto stay as they are.
  if (current && *current == image) return false;
  thumbid.set(image);
  thumb_auto.set(true);
  serial_number.set(serial + 1);
  expect_one_row(update(albumid == album));
  return true;
}

void Albums::update_albums_now() {
  TD_LOG(applog::DEBUG) << "Albums::update_albums_now() start";
  if (const std::shared_ptr<cache_type> cache = find_cache(database()))
    refresh_marked(*this, *cache);
  TD_LOG(applog::DEBUG) << "Albums::update_albums_now() done";
}

void Albums::refresh_on_commit(const dba::db_sqlite& db) {
  const std::shared_ptr<cache_type> cache = find_cache(db);
  // Commits without marks end here, before a table object is built.
  if (!cache || cache->albums_to_update.empty()) return;
  Albums albums(db);
  refresh_marked(albums, *cache);
}

void Albums::set_thumbnail(AlbumId album) {
  // The flag is stored first because update_thumbnail reads the row again; with thumb_auto still
  // false it could keep the user's image. When no row was updated there is no such album, and
  // nothing is chosen.
  thumb_auto.set(true);
  if (update(albumid == album) == 0) return;
  update_thumbnail(album, *get_cache());
}

void Albums::update_all_dates() {
  // Visits every album id in the table, marked or not; this loop neither reads nor clears the
  // marks.
  const std::shared_ptr<cache_type> cache = get_cache();
  for (const AlbumId album : dba::select_distinct_ids(albumid, dba::sql_true))
    update_dates(album, *cache);
}

void Albums::update_all_thumbnails() {
  // get_cache supplies the built tree that the descendants look-up in update_thumbnail needs.
  const std::shared_ptr<cache_type> cache = get_cache();
  for (const AlbumId album : dba::select_distinct_ids(albumid, dba::sql_true))
    update_thumbnail(album, *cache);
}

}  // namespace Data::Lib
