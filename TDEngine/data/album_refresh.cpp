// Album dates and thumbnails: recomputed from the images of an album and of all its sub-albums,
// for the albums marked during a UNIQUE transaction, just before it commits.
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

// SELECT imageid FROM main.album_images WHERE albumid = album OR albumid IN (descendants).
dba::sql_query content_of(const dba::db_sqlite& db, AlbumId album,
                          const std::set<AlbumId>& descendants) {
  AlbumsImages members(db);
  dba::sql_boolean where = members.albumid == album;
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
  if (!column.is_null() && column.get() == date) return false;
  column.set(date);
  return true;
}

// The standard order of images, the image id last so that every row has its place.
dba::order_by standard_order(Images& images) {
  return {{images.image_date},
          {images.image_date_precision},
          {images.image_date_orig},
          {images.imageid}};
}

// What a select of `images` logs for `query`, for a query whose rows are already known (see
// Albums::content_rows): its text, then its row count, and the tables it reads.
void log_known_select(const Images& images, const dba::sql_query& query, std::size_t rows) {
  std::vector<std::int64_t> bound;
  std::string text;
  dba::detail::text_for(query, bound, text);
  TD_LOG(applog::INFO) << images.log_prefix() << text;
  TD_LOG(applog::DEBUG) << images.log_prefix() << "reading all rows";
  images.database().note_tables_queried(query.tables());
  TD_LOG(applog::INFO) << images.log_prefix() << rows << " rows";
}

}  // namespace

// The present images of an album's content in the standard order, with their `hidden` flag and
// date.  The dates take the rows that are not hidden (or, if none, all of them) and the
// thumbnail its candidates from the same rows: one statement and one sort instead of two.
// Nothing changes the images or the album's members between the two reads.
struct Albums::content_rows {
  struct row {
    ImageId image;
    bool hidden = false;
    std::string date;  // as stored
    std::uint32_t precision = 0;
    std::optional<std::string> orig;
  };

  // Reads the rows of `in_album` into `rows` and sets `known`, unless a row holds what the
  // table layer would refuse or read otherwise (a NULL date or flag, a flag other than 0 or
  // 1): the two queries then run as written and fail or decide as they always did.
  void read(Images& images, const dba::sql_boolean& in_album) {
    const dba::sql_query query =
        images.select_sql(in_album, dba::sql_true,
                          dba::select_set(images.imageid, images.hidden, images.image_date,
                                          images.image_date_precision, images.image_date_orig),
                          standard_order(images), {});
    std::vector<std::int64_t> bound;
    std::string text;
    const std::string statement = dba::detail::text_for(query, bound, text) + ";";
    const dba::db_sqlite db = images.database();
    dba::shared_transaction level(db, true);
    sqlite::statement stmt = level.read_handle()->prepare(statement, bound);
    sqlite3_stmt* const raw = stmt.get();
    rows.clear();
    known = false;
    while (stmt.step()) {
      if (sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
          sqlite3_column_type(raw, 2) == SQLITE_NULL ||
          sqlite3_column_type(raw, 3) != SQLITE_INTEGER) {
        rows.clear();
        return;
      }
      const std::int64_t hidden = sqlite3_column_int64(raw, 1);
      const std::int64_t precision = sqlite3_column_int64(raw, 3);
      if ((hidden != 0 && hidden != 1) || precision < 0 || precision > UINT32_MAX) {
        rows.clear();
        return;
      }
      row& r = rows.emplace_back();
      r.image = ImageId(sqlite3_column_int64(raw, 0));
      r.hidden = hidden != 0;
      stmt.column_text(2, r.date);
      r.precision = static_cast<std::uint32_t>(precision);
      if (sqlite3_column_type(raw, 4) != SQLITE_NULL) stmt.column_text(4, r.orig.emplace());
    }
    known = true;
  }

  static variable_precision_date date_of(const row& r) {
    using ptime_ops = dba::type_ops<boost::posix_time::ptime>;
    std::optional<boost::posix_time::ptime> orig;
    if (r.orig) orig = ptime_ops::from_stored(*r.orig);
    return variable_precision_date(ptime_ops::from_stored(r.date),
                                   static_cast<std::int32_t>(r.precision), orig);
  }

  std::vector<row> rows;
  bool known = false;
};

void Albums::refresh_marked(cache_type& cache) {
  if (cache.albums_to_update.empty()) return;
  cache.populate(database());
  const std::set<AlbumId> marked = cache.albums_to_update;
  content_rows content;
  for (const AlbumId album : marked) {
    content.known = false;
    refresh_dates(album, cache, &content);
    refresh_thumbnail(album, cache, content.known ? &content : nullptr);
  }
  cache.albums_to_update.clear();
}

bool Albums::update_dates(AlbumId album, cache_type& cache) {
  return refresh_dates(album, cache, nullptr);
}

// With `content`, the album's content is read into it once for the thumbnail too.
bool Albums::refresh_dates(AlbumId album, cache_type& cache, content_rows* content) {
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
  const dba::sql_boolean visible = in_album && dba::logical_not(images.hidden);

  // first, median and last date of the rows taken, in the standard order
  std::optional<variable_precision_date> first, median, last;
  if (content) content->read(images, in_album);
  if (content && content->known) {
    std::vector<const content_rows::row*> taken;
    for (const content_rows::row& r : content->rows)
      if (!r.hidden) taken.push_back(&r);
    log_known_select(images, images.select_sql(visible, dba::sql_true, dates, order, {}),
                     taken.size());
    if (taken.empty()) {
      for (const content_rows::row& r : content->rows) taken.push_back(&r);
      log_known_select(images, images.select_sql(in_album, dba::sql_true, dates, order, {}),
                       taken.size());
    }
    if (!taken.empty()) {
      first = content_rows::date_of(*taken.front());
      median = content_rows::date_of(*taken[(taken.size() - 1) / 2]);
      last = content_rows::date_of(*taken.back());
    }
  } else {
    std::uint32_t n = dates.select(visible, dba::sql_true, order);
    if (n == 0) n = dates.select(in_album, dba::sql_true, order);
    if (n != 0) {
      images.set_row(0);
      first = date_of(images);
      images.set_row((n - 1) / 2);
      median = date_of(images);
      images.set_row(n - 1);
      last = date_of(images);
    }
  }
  if (!first) {
    if (date_first.is_null() && date_median.is_null() && date_last.is_null()) return false;
    date_first.set_null();
    date_median.set_null();
    date_last.set_null();
    expect_one_row(update(albumid == album));
    return true;
  }
  bool changed = store_if_changed(date_first, *first);
  changed = store_if_changed(date_median, *median) || changed;
  changed = store_if_changed(date_last, *last) || changed;
  if (!changed) return false;
  expect_one_row(update(albumid == album));
  return true;
}

bool Albums::update_thumbnail(AlbumId album, cache_type& cache) {
  return refresh_thumbnail(album, cache, nullptr);
}

bool Albums::refresh_thumbnail(AlbumId album, cache_type& cache, const content_rows* content_read) {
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
    if (dba::select_set(files.imageid).count(files.imageid == *current) != 0 &&
        dba::select_set(members.imageid).count(in_album) != 0)
      return false;
  }
  Images images(db);
  const dba::select_set candidates(images.imageid, images.hidden);
  const dba::sql_boolean in_album = images.present && dba::in_subquery(images.imageid, content);
  const dba::order_by order = standard_order(images);
  std::optional<ImageId> image;  // the first candidate not hidden, else the first
  if (content_read) {
    log_known_select(images, images.select_sql(in_album, dba::sql_true, candidates, order, {}),
                     content_read->rows.size());
    for (const Albums::content_rows::row& r : content_read->rows) {
      if (!r.hidden) {
        image = r.image;
        break;
      }
    }
    if (!image && !content_read->rows.empty()) image = content_read->rows.front().image;
  } else {
    const std::uint32_t n = candidates.select(in_album, dba::sql_true, order);
    for (std::uint32_t row = 0; row < n; ++row) {
      images.set_row(row);
      if (!images.hidden.get()) {
        image = images.imageid.get();
        break;
      }
    }
    if (!image && n != 0) {
      images.set_row(0);
      image = images.imageid.get();
    }
  }
  const std::uint32_t serial = serial_number.get();
  if (!image) {
    if (!current) return false;
    thumbid.set_null();
    serial_number.set(serial + 1);
    expect_one_row(update(albumid == album));
    return true;
  }
  if (current && *current == *image) return false;
  thumbid.set(*image);
  thumb_auto.set(true);
  serial_number.set(serial + 1);
  expect_one_row(update(albumid == album));
  return true;
}

void Albums::update_albums_now() {
  TD_LOG(applog::DEBUG) << "Albums::update_albums_now() start";
  if (const std::shared_ptr<cache_type> cache = find_cache(database())) refresh_marked(*cache);
  TD_LOG(applog::DEBUG) << "Albums::update_albums_now() done";
}

void Albums::refresh_on_commit(const dba::db_sqlite& db) {
  const std::shared_ptr<cache_type> cache = find_cache(db);
  if (!cache || cache->albums_to_update.empty()) return;
  Albums albums(db);
  albums.refresh_marked(*cache);
}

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
