// The library statistics of the registration connection: sixteen counts of the open library.
#include <cstdint>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "dba/select.hpp"
#include "dba/transaction.hpp"

namespace Logic {

// Counts the open library for the server's statistics. The sender takes a shared transaction, has
// the record built from one consistent state of the tables, and ends the transaction before the
// call is issued, so the library is not held during the exchange. The counts share a few building
// blocks: the images that have at least one file row, the ids of existing albums and groups, and
// the condition for a confirmed face. An image without a file row counts as offline.
json::value RegConnection::library_stats(const dba::db_sqlite& db) {
  using namespace Data::Lib;
  const dba::sql_boolean all = dba::sql_boolean::constant(true);
  // Each subquery reads table objects of its own, apart from the outer query's.
  ImagesFiles listed(db);
  Albums live_albums(db);
  Groups live_groups(db);
  const dba::sql_query with_files = dba::select_set(listed.imageid).sql(all);
  const dba::sql_query album_ids = dba::select_set(live_albums.albumid).sql(all);
  const dba::sql_query group_ids = dba::select_set(live_groups.groupid).sql(all);

  Albums albums(db);
  AlbumsImagesWithAlbums members(db);
  AlbumsImages in_albums(db);
  ImagesFiles files(db);
  Images images(db);
  FacesImages faces(db);
  Persons persons(db);
  Persons named(db);
  Groups groups(db);
  PersonsGroups memberships(db);
  PersonsGroups grouped(db);

  const auto count = [](const dba::select_set& s, const dba::sql_boolean& where) {
    return json::value(static_cast<std::int64_t>(s.count(where)));
  };
  const dba::sql_boolean has_files = dba::in_subquery(faces.imageid, with_files);
  // Needs both columns set. A face with a person but a null dirty_sem is therefore not confirmed;
  // it goes into "face_manual" when its image has a file.
  const dba::sql_boolean confirmed =
      dba::is_not_null(faces.personid) && dba::is_not_null(faces.dirty_sem);

  json::value record = json::value::make_object();
  record["album_total"] = count(dba::select_set(albums), all);
  // Memberships of live albums as a join: "albumid IN (albums)" lets SQLite walk every album
  // against every file (15 s on 100,000 photos), the join walks the memberships once.
  record["album_images"] =
      count(dba::select_set(members), dba::in_subquery(members.AlbumsImages::imageid, with_files));
  // Only memberships of albums that still have a row count, so an image whose sole membership
  // points to a missing album is reported as in no album.
  record["image_not_in_album"] = count(
      dba::distinct(files.imageid),
      dba::not_in_subquery(
          files.imageid,
          dba::select_set(in_albums.imageid).sql(dba::in_subquery(in_albums.albumid, album_ids))));
  // An image with three files adds 1 here and 3 to "image_files".
  record["image_unique"] = count(dba::distinct(files.imageid), all);
  record["image_files"] = count(dba::select_set(files), all);
  record["image_offline"] =
      count(dba::select_set(images), dba::not_in_subquery(images.imageid, with_files));
  record["image_hidden"] =
      count(dba::select_set(images), dba::in_subquery(images.imageid, with_files) && images.hidden);
  // The server reads a 32-bit size: the sum wraps as one.
  std::uint32_t size = 0;
  for (const std::uint32_t s : dba::select_distinct_values(
           images.file_size, dba::in_subquery(images.imageid, with_files))) {
    // Unsigned arithmetic makes the wrap well defined: 3000000000 + 2000000000 leaves 705032704,
    // which is the sum less 4294967296.
    size += s;
  }
  // Widened only after the sum has wrapped, so a size of 2147483648 or more still goes out as a
  // positive number.
  record["image_size"] = json::value(static_cast<std::int64_t>(size));
  record["face_unknown"] = count(dba::select_set(faces), has_files && dba::is_null(faces.personid));
  record["face_manual"] = count(dba::select_set(faces), has_files && dba::is_null(faces.dirty_sem));
  // Not limited to images with files, so it includes the faces of the next count: with ten
  // confirmed faces, three of them on offline images, the two counts are 10 and 3.
  record["face_confirmed"] = count(dba::select_set(faces), confirmed);
  record["face_confirmed_offline"] =
      count(dba::select_set(faces), dba::not_in_subquery(faces.imageid, with_files) && confirmed);
  record["person_total"] = count(dba::select_set(persons), all);
  record["person_not_in_group"] = count(
      dba::select_set(persons),
      dba::not_in_subquery(
          persons.personid,
          dba::select_set(grouped.personid).sql(dba::in_subquery(grouped.groupid, group_ids))));
  record["group_total"] = count(dba::select_set(groups), all);
  // A membership counts only when both its group and its person still have a row.
  record["group_persons"] =
      count(dba::select_set(memberships),
            dba::in_subquery(memberships.groupid, group_ids) &&
                dba::in_subquery(memberships.personid, dba::select_set(named.personid).sql(all)));
  return record;
}

// The token is not passed on to the reply handler, so this call does not by itself keep the
// connection from idling while the reply is awaited.
void RegConnection::send_library_stats(hold_token) {
  std::shared_ptr<Data::LibDB> library;
  try {
    library = Data::LibDB::db();
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "RegConnection: library stats not reported since library not open ("
                            << e.what() << ")";
    return;
  }
  json::value record;
  {
    dba::shared_transaction t(*library);
    record = library_stats(*library);
  }
  call_bound("setLibraryStats", record, [](RegConnection&, const json::value& reply) {
    reg_call_failed("setLibraryStats", reply);
  });
  TD_LOG(applog::DEBUG) << "RegConnection: setLibraryStats call issued";
}

}  // namespace Logic
