// Album dates and thumbnails: recomputed from the images of an album and of all its sub-albums,
// for the albums marked during a UNIQUE transaction, just before it commits.
#include <optional>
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
  // An album without sub-albums needs the plain test on its own id and no id list.
  if (!descendants.empty()) where = where || dba::in_id_set(members.albumid, descendants);
  return dba::select_set(members.imageid).sql(where);
}

// Only the edited row may change: anything else means the table is not what we think.
void expect_one_row(int changed) {
  // Negating a string literal gives false, so the assertion fails with the text in its expression.
  // Callers update by albumid after reading that row, so zero would mean it went in between.
  if (changed != 1) TD_ASSERT(!"database failure");
}

variable_precision_date date_of(const Images& images) {
  const std::optional<boost::posix_time::ptime>& orig = images.image_date_orig;
  return variable_precision_date(
      images.image_date.get(), static_cast<std::int32_t>(images.image_date_precision.get()), orig);
}

template <class Column>
bool store_if_changed(Column& column, const variable_precision_date& date) {
  // A NULL column counts as different, and is tested first so that get() is reached only with a
  // stored date.
  if (!column.is_null() && column.get() == date) return false;
  column.set(date);
  return true;
}

// The order of album dates, which ties broken by id make total.
dba::order_by standard_order(Images& images) {
  // The date queries, the thumbnail query and the loading of kept contents share this order, so
  // they agree on which photo comes first among equal dates.
  return {{images.image_date},
          {images.image_date_precision},
          {images.image_date_orig},
          {images.imageid}};
}

album_content::photo photo_of(const Images& images) {
  return {images.image_date.get(), images.image_date_precision.get(), images.image_date_orig,
          images.imageid.get(), images.hidden.get()};
}

// Past this many photos named against the size of the album, one read of the whole album costs
// less than their look-ups; a content edited as often as it has photos is read again anyway, so
// that it never drifts far from the rows.
bool read_whole(std::size_t named, const album_content& content) {
  // With 100 photos the limit is 164: 41 named photos give 164 and are still looked up, 42 give
  // 168 and cause a full read. The 64 lets even an empty content take up to 16 names.
  return named * 4 > content.size() + 64 || content.edits() > content.size() + 64;
}

}  // namespace

bool Albums::update_dates(AlbumId album, cache_type& cache) {
  // Loads the stored dates that store_dates compares with; no row means there is no such album and
  // nothing to store.
  if (dba::select_set(date_first, date_median, date_last).select(albumid == album) == 0)
    return false;
  const dba::db_sqlite db = database();
  const album_set below = cache.descendants(album);
  Images images(db);
  const dba::sql_boolean in_album =
      images.present && dba::in_subquery(images.imageid, content_of(db, album, *below));
  const dba::select_set dates(images.image_date, images.image_date_precision,
                              images.image_date_orig);
  const dba::order_by order = standard_order(images);
  std::uint32_t n = dates.select(in_album && dba::logical_not(images.hidden), dba::sql_true, order);
  // Hidden photos are left out at first; only when that gives no row does this select take them
  // in, so an album of hidden photos still gets dates.
  if (n == 0) n = dates.select(in_album, dba::sql_true, order);
  if (n == 0) return store_dates(album, std::nullopt);
  album_content::dates_type found;
  images.set_row(0);
  found.first = date_of(images);
  // The rows are sorted, so the median is the middle one, or the earlier of the two middle ones
  // for an even count: 4 rows give row 1, 5 rows give row 2.
  images.set_row((n - 1) / 2);
  found.median = date_of(images);
  images.set_row(n - 1);
  found.last = date_of(images);
  return store_dates(album, found);
}

// Relies on the caller having selected the three date columns of this row. Returns whether the row
// was written; an update that would change nothing is skipped.
bool Albums::store_dates(AlbumId album, const std::optional<album_content::dates_type>& dates) {
  if (!dates) {
    if (date_first.is_null() && date_median.is_null() && date_last.is_null()) return false;
    date_first.set_null();
    date_median.set_null();
    date_last.set_null();
    expect_one_row(update(albumid == album));
    return true;
  }
  bool changed = store_if_changed(date_first, dates->first);
  // The call stands left of || so that it runs even when an earlier date has changed; the other
  // way round, the later dates would keep their old values.
  changed = store_if_changed(date_median, dates->median) || changed;
  changed = store_if_changed(date_last, dates->last) || changed;
  if (!changed) return false;
  expect_one_row(update(albumid == album));
  return true;
}

bool Albums::update_thumbnail(AlbumId album, cache_type& cache) {
  if (dba::select_set(albumid, thumbid, thumb_auto, serial_number).select(albumid == album) == 0)
    return false;
  const dba::db_sqlite db = database();
  const album_set below = cache.descendants(album);
  // This check and store_thumbnail below work on the thumbid, thumb_auto and serial_number just
  // selected.
  if (keeps_user_thumbnail(album, *below)) return false;
  Images images(db);
  const std::uint32_t n =
      dba::select_set(images.imageid, images.hidden)
          .select(images.present && dba::in_subquery(images.imageid, content_of(db, album, *below)),
                  dba::sql_true, standard_order(images));
  if (n == 0) return store_thumbnail(album, std::nullopt);
  // Row 0 is the fallback: if the loop finds no visible photo, the earliest hidden one becomes the
  // thumbnail.
  std::uint32_t chosen = 0;
  for (std::uint32_t row = 0; row < n; ++row) {
    images.set_row(row);
    if (!images.hidden.get()) {
      chosen = row;
      break;
    }
  }
  images.set_row(chosen);
  return store_thumbnail(album, images.imageid.get());
}

bool Albums::keeps_user_thumbnail(AlbumId album, const std::set<AlbumId>& below) {
  const std::optional<ImageId> current = thumbid;
  if (!current || thumb_auto.get()) return false;
  // A user's thumbnail stays while its image has a file and is still in the album.
  const dba::db_sqlite db = database();
  ImagesFiles files(db);
  AlbumsImages members(db);
  const dba::sql_boolean in_album =
      members.imageid == *current &&
      (below.empty() ? members.albumid == album
                     : members.albumid == album || dba::in_id_set(members.albumid, below));
  return dba::select_set(files.imageid).count(files.imageid == *current) != 0 &&
         dba::select_set(members.imageid).count(in_album) != 0;
}

// A change of thumbid, clearing included, raises serial_number by one. Clearing leaves thumb_auto
// alone, while a new choice sets it, so a replaced user thumbnail becomes automatic.
bool Albums::store_thumbnail(AlbumId album, std::optional<ImageId> chosen) {
  const std::optional<ImageId> current = thumbid;
  const std::uint32_t serial = serial_number.get();
  if (!chosen) {
    if (!current) return false;
    thumbid.set_null();
    serial_number.set(serial + 1);
    expect_one_row(update(albumid == album));
    return true;
  }
  if (current && *current == *chosen) return false;
  thumbid.set(*chosen);
  thumb_auto.set(true);
  serial_number.set(serial + 1);
  expect_one_row(update(albumid == album));
  return true;
}

// Brings the kept content up to date from the named photos, or loads it anew, then stores dates
// and thumbnail from it.
void Albums::refresh_by_photos(AlbumId album, cache_type& cache) {
  if (dba::select_set(date_first, date_median, date_last).select(albumid == album) == 0) {
    cache.contents.erase(album);
    return;
  }
  const dba::db_sqlite db = database();
  const album_set below = cache.descendants(album);
  const std::set<ImageId>& named = cache.images_to_update[album];
  Images images(db);
  const dba::select_set photo_columns(images.imageid, images.hidden, images.image_date,
                                      images.image_date_precision, images.image_date_orig);
  auto kept = cache.contents.find(album);
  bool whole = kept == cache.contents.end() || read_whole(named.size(), kept->second);
  if (!whole) {
    // Each named photo is in the content (or was, and left by a delete of its row): where it
    // now stands is all that changed.
    dba::select_set(images.imageid, images.present, images.hidden, images.image_date,
                    images.image_date_precision, images.image_date_orig)
        .select(dba::in_id_set(images.imageid, named));
    // Starts with all named photos and loses those whose row is found; what remains has no images
    // row any more and is taken out of the content below. If the loop stops early, leftover ids do
    // not matter, because the whole content is then replaced.
    std::set<ImageId> gone = named;
    for (; !whole && images.current_row() < images.row_count(); images.next()) {
      const album_content::photo photo = photo_of(images);
      gone.erase(photo.id);
      if (!images.present.get())
        kept->second.erase(photo.id);
      else if (album_content::placeable(photo))
        kept->second.put(photo);
      else
        whole = true;
    }
    for (const ImageId id : gone) kept->second.erase(id);
  }
  // A photo that is not placeable still counts in this refresh, but the content holding it is
  // dropped at the end, so the next refresh reads the album again.
  bool keep = true;
  if (whole) {
    std::vector<album_content::photo> photos;
    const std::uint32_t n = photo_columns.select(
        images.present && dba::in_subquery(images.imageid, content_of(db, album, *below)),
        dba::sql_true, standard_order(images));
    photos.reserve(n);
    for (; images.current_row() < images.row_count(); images.next()) {
      photos.push_back(photo_of(images));
      keep = keep && album_content::placeable(photos.back());
    }
    kept = cache.contents.insert_or_assign(album, album_content(std::move(photos))).first;
  }
  // Refers into the map, so the erase has to come after the last use.
  const album_content& content = kept->second;
  store_dates(album, content.dates());
  if (dba::select_set(albumid, thumbid, thumb_auto, serial_number).select(albumid == album) != 0 &&
      !keeps_user_thumbnail(album, *below))
    store_thumbnail(album, content.thumbnail());
  if (!keep) cache.contents.erase(kept);
}

void Albums::refresh_marked(cache_type& cache) {
  if (cache.albums_to_update.empty()) return;
  cache.populate(database());
  // A copy, so the loop does not depend on the cache's own set staying unchanged while rows are
  // stored.
  const std::set<AlbumId> marked = cache.albums_to_update;
  for (const AlbumId album : marked) {
    // Marks that named no photo (a moved sub-album, a deleted membership ...) leave only the
    // whole album to read, by the statements of the upgrade and the UI methods.
    if (cache.albums_to_reread.contains(album) || !cache.images_to_update.contains(album)) {
      cache.contents.erase(album);
      update_dates(album, cache);
      update_thumbnail(album, cache);
    } else {
      refresh_by_photos(album, cache);
    }
  }
  // Reached only when all marked albums are done: an exception on the way leaves the marks as they
  // are.
  cache.albums_to_update.clear();
  cache.images_to_update.clear();
  cache.albums_to_reread.clear();
}

void Albums::update_albums_now() {
  TD_LOG(applog::DEBUG) << "Albums::update_albums_now() start";
  if (const std::shared_ptr<cache_type> cache = find_cache(database())) {
    // Has to come before refresh_marked, which alters the kept contents and clears the marks.
    if (!cache->albums_to_update.empty()) cache_type::guard_level(database(), cache);
    refresh_marked(*cache);
  }
  TD_LOG(applog::DEBUG) << "Albums::update_albums_now() done";
}

void Albums::refresh_on_commit(const dba::db_sqlite& db) {
  const std::shared_ptr<cache_type> cache = find_cache(db);
  if (!cache || cache->albums_to_update.empty()) return;
  Albums albums(db);
  albums.refresh_marked(*cache);
}

// Setting thumb_auto first makes keeps_user_thumbnail give way, so the user's choice can be
// replaced. An unknown album updates no row and ends there.
void Albums::set_thumbnail(AlbumId album) {
  thumb_auto.set(true);
  if (update(albumid == album) == 0) return;
  update_thumbnail(album, *get_cache());
}

void Albums::update_all_dates() {
  const std::shared_ptr<cache_type> cache = get_cache();
  for (const AlbumId album : dba::select_distinct_ids(albumid, dba::sql_true))
    update_dates(album, *cache);
}

void Albums::update_all_thumbnails() {
  const std::shared_ptr<cache_type> cache = get_cache();
  for (const AlbumId album : dba::select_distinct_ids(albumid, dba::sql_true))
    update_thumbnail(album, *cache);
}

}  // namespace Data::Lib
