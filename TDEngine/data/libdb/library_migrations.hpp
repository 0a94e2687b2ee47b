// The data migrations of the library upgrade: one function per step, each bringing what an older
// version of the library wrote into the form the current tables and operations expect.
//
// Every function takes the library connection (tables registered, files attached) and requires
// the calling thread's UNIQUE level on it: the upgrade runs them all in its one transaction.
// They are called only when the upgrade's gate for their version has let them through;
// failures propagate (the upgrade decides which are tolerated).
#pragma once

#include <string>

#include "dba/db_sqlite.hpp"

namespace Data::LibMigrations {

// Marks deleted the unnamed faces that lack an eye position, and flags as processed the
// photos with faces whose processed value is NULL.
void fix_face_and_image_invariants(const dba::db_sqlite& db);
// Moves the face crops kept in the faces table ("face_jpeg") into the crop table of the
// attached faces file, with serial number 0, and clears the old crop and prototype columns.
void move_faces_out_of_faces_table(const dba::db_sqlite& db);
// Photos without a date take their add date, at precision 0.
void set_image_dates(const dba::db_sqlite& db);
// The album operations choose every album's thumbnail again.
void select_album_thumbnails(const dba::db_sqlite& db);
// Each person's "facebook_id" becomes an external id "facebook:" + id (not a local one).
void adjust_external_person_ids(const dba::db_sqlite& db);
// Copies the crops of the old table "main.face_extracted" that belong to a face into the crop
// table of the faces file, then drops the old table.
void move_face_crop_table(const dba::db_sqlite& db);
// The album operations compute every album's dates again.
void set_album_dates(const dba::db_sqlite& db);
// Gives every live person without a local global id a new one.
void set_person_guids(const dba::db_sqlite& db);
// The group operations choose every group's thumbnail again.
void select_group_thumbnails(const dba::db_sqlite& db);
// Face boxes move from their corner to their centre and take the rotation of their photo's
// edits (width and height exchanged for an odd number of quarter turns).
void adjust_face_boxes(const dba::db_sqlite& db);
// Templates of the older face library are dropped: their photos and faces are queued again.
void reset_face_templates(const dba::db_sqlite& db);

}  // namespace Data::LibMigrations
