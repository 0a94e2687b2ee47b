/*
 * Brings rows written by older library versions into the shape the current code expects. Most
 * steps set column values on a table set and write them with an update or insert, while crops are
 * copied between schemas by literal SQL. Album and group upkeep is handed to the table operations
 * and to Groups. The functions share no state and check no version: the upgrade driver picks and
 * orders them.
 */
#include "TDEngine/data/libdb/library_migrations.hpp"

#include <cmath>
#include <cstdint>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "icache/manipulations.hpp"
#include "stdext/binary.hpp"

namespace Data::LibMigrations {
namespace {

using namespace Data::Lib;

// Literal SQL on the transaction's write connection; it sees marked rows too.
int exec_logged(const dba::db_sqlite& db, const std::string& sql, bool log_count) {
  TD_LOG(applog::INFO) << "DB EXEC " << sql;
  const int changed = db.unique_write_handle()->exec(sql);
  if (log_count) TD_LOG(applog::INFO) << "DB " << changed << " rows affected";
  return changed;
}

// The stored text of an empty edit list as an SQL literal; rows are compared with it as text.
dba::detail::expression empty_list_text() {
  return dba::detail::expression(
      sqlite::quote(dba::type_ops<json::array_type>::to_stored(json::array_type())));
}

}  // namespace

void fix_face_and_image_invariants(const dba::db_sqlite& db) {
  Faces faces(db);
  // The set is released at once: its purge finds nothing once the maintenance has purged.
  faces.delete_rows(dba::is_null(faces.personid) &&
                    (dba::is_null(faces.left_eye_x) || dba::is_null(faces.left_eye_y) ||
                     dba::is_null(faces.right_eye_x) || dba::is_null(faces.right_eye_y)));

  // Queried after the deletion, so a photo whose only face was just dropped is not flagged.
  Faces with_faces(db);
  Images images(db);
  images.processed.set(Images::processed_flag(1));
  images.update(
      dba::in_subquery(images.imageid, dba::select_set(with_faces.imageid).sql(dba::sql_true)) &&
      dba::is_null(images.processed));
}

// The copy has to come before the clearing, which wipes its source columns. A face with serial
// number 5 still yields a crop row numbered 0.
void move_faces_out_of_faces_table(const dba::db_sqlite& db) {
  Faces faces(db);
  dba::column<stdx::binary> face_jpeg{faces, "face_jpeg"};
  dba::column<stdx::binary> prototype{faces, "prototype"};
  exec_logged(db,
              "INSERT INTO faces.face_extracted (faceid,serial_number,extracted_face) "
              "SELECT faceid,0,face_jpeg FROM faces WHERE face_jpeg IS NOT NULL",
              true);
  face_jpeg.set_null();
  prototype.set_null();
  faces.update(dba::sql_true);
}

void set_image_dates(const dba::db_sqlite& db) {
  Images images(db);
  // The cast passes add_date as an SQL expression, so each row copies its own value in a single
  // UPDATE.
  images.image_date.set(static_cast<const dba::detail::expression&>(images.add_date));
  images.image_date_precision.set(0);
  images.update(dba::is_null(images.image_date));
}

void select_album_thumbnails(const dba::db_sqlite& db) {
  operations()->update_all_album_thumbnails(db);
}

void adjust_external_person_ids(const dba::db_sqlite& db) {
  Persons persons(db);
  dba::column<std::string> facebook_id{persons, "facebook_id"};
  dba::select_set(persons.personid, facebook_id).select(dba::is_not_null(facebook_id));
  for (std::uint32_t row = 0; row < persons.row_count(); ++row) {
    persons.set_row(row);
    ExternalPersons external(db);
    external.externalid.set("facebook:" + facebook_id.get());
    external.personid.set(persons.personid.get());
    // Zero rows means the id was already taken: of two persons with 'abc' the first read keeps it
    // and the other is only logged.
    if (external.insert_or_ignore() == 0)
      TD_LOG(applog::WARNING) << "LibDB: failed to insert facebook id: " << facebook_id.get();
  }
}

void move_face_crop_table(const dba::db_sqlite& db) {
  // The join pairs faceid and serial_number together, so a crop numbered 2 does not follow a face
  // numbered 1. The main prefix tells the old table from its namesake in the faces schema.
  exec_logged(db,
              "INSERT INTO faces.face_extracted (faceid,serial_number,extracted_face) "
              "SELECT faces.faceid,serial_number,extracted_face FROM main.faces NATURAL JOIN "
              "main.face_extracted",
              true);
  // Must follow the copy; crops that found no face vanish with the table.
  exec_logged(db, "DROP TABLE main.face_extracted", false);
}

void set_album_dates(const dba::db_sqlite& db) { operations()->update_all_album_dates(db); }

void set_person_guids(const dba::db_sqlite& db) {
  Persons persons(db);
  ExternalPersons local(db);
  // Builds the subquery text only. A person known just by a facebook id has no local row and so
  // still gets a new id.
  const dba::sql_query local_ids = dba::select_set(local.personid).sql(local.local_flag);
  for (const PersonId& person : dba::select_distinct_ids(
           persons.personid, dba::not_in_subquery(persons.personid, local_ids))) {
    ExternalPersons external(db);
    external.externalid.set(Data::Lib::make_guid());
    external.personid.set(person);
    external.local_flag.set(true);
    external.insert();
  }
}

void select_group_thumbnails(const dba::db_sqlite& db) { Groups(db).update_all_thumbnails(); }

void adjust_face_boxes(const dba::db_sqlite& db) {
  {
    Faces faces(db);
    const dba::sql_boolean whole_box =
        dba::is_not_null(faces.bbox_x) && dba::is_not_null(faces.bbox_y) &&
        dba::is_not_null(faces.bbox_w) && dba::is_not_null(faces.bbox_h);
    // Uses the unexchanged sides, so this pass must precede the one below. With integers, x 10 and
    // width 5 give 10 + 5 / 2 = 12.
    faces.bbox_x.set(faces.bbox_x + faces.bbox_w / 2);
    faces.bbox_y.set(faces.bbox_y + faces.bbox_h / 2);
    faces.update(whole_box);
  }

  FacesImages rows(db);
  const dba::sql_boolean edited =
      dba::is_not_null(rows.bbox_x) && dba::is_not_null(rows.bbox_y) &&
      dba::is_not_null(rows.bbox_w) && dba::is_not_null(rows.bbox_h) &&
      dba::detail::binary_condition(rows.manipulations, " <> ", empty_list_text());
  // A NULL edit list fails the text comparison too, so unedited faces keep their bbox_rotate.
  dba::select_set(rows.faceid, rows.bbox_w, rows.bbox_h, rows.manipulations).select(edited);
  Faces face(db);
  for (std::uint32_t row = 0; row < rows.row_count(); ++row) {
    rows.set_row(row);
    const float r = image_transformation::total_rotation(json::value(rows.manipulations.get()));
    // Subtracting from zero gives plain 0 for no rotation, where negating would give minus zero.
    face.bbox_rotate.set(0.0f - r);
    // The angle modulo a half turn: an odd number of quarter turns exchanges the sides.  fmod
    // (not repeated steps of 180) keeps a huge angle from an edited list from looping.
    float half = std::fmod(r, 180.0f);
    // fmod keeps the sign of r, so -90 stays -90 and becomes 90 here.
    if (half < 0) half += 180.0f;
    // The window also accepts angles near a quarter turn. 270 leaves 90 and exchanges the sides;
    // 180 and 360 leave 0 and do not.
    if (half > 45.0f && half < 135.0f) {
      face.bbox_w.set(rows.bbox_h.get());
      face.bbox_h.set(rows.bbox_w.get());
    }
    // Relies on update leaving no pending values, or a face turned by 180 would inherit the
    // exchanged sides of the one before it.
    face.update(face.faceid == rows.faceid.get());
  }
}

void reset_face_templates(const dba::db_sqlite& db) {
  Images images(db);
  images.processed.set(Images::processed_flag(1));
  images.update(images.processed == Images::processed_flag(2));
  Faces faces(db);
  faces.dirty_sem.set_null();
  faces.update(dba::sql_true);
  FaceTemplates templates(db);
  templates.deleteWhere(dba::sql_true);
}

}  // namespace Data::LibMigrations
