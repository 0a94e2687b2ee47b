// Tests and benchmarks only: the main file of an old library, as far as the upgrade reads it.
#pragma once

namespace Data::testing {

// The tables of an old library with the columns the migrations read, the legacy ones included
// (faces.face_jpeg and prototype, persons.facebook_id).  No attached file holds anything.
inline constexpr const char* legacy_schema = R"(
CREATE TABLE config_vars(name TEXT PRIMARY KEY, val TEXT);
CREATE TABLE images(imageid INTEGER PRIMARY KEY, file_size INTEGER, file_hash TEXT,
  image_width INTEGER, image_height INTEGER, image_date TEXT, image_date_precision INTEGER,
  add_date TEXT, processed INTEGER, manipulations TEXT);
CREATE TABLE image_files(file_path TEXT PRIMARY KEY, file_date TEXT, imageid INTEGER);
CREATE TABLE faces(faceid INTEGER PRIMARY KEY, imageid INTEGER, personid INTEGER,
  bbox_x INTEGER, bbox_y INTEGER, bbox_w INTEGER, bbox_h INTEGER, bbox_rotate FLOAT,
  left_eye_x FLOAT, left_eye_y FLOAT, right_eye_x FLOAT, right_eye_y FLOAT, dirty_sem INTEGER,
  serial_number INTEGER DEFAULT 0, face_jpeg BLOB, prototype BLOB);
CREATE TABLE persons(personid INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT,
  facebook_id TEXT);
CREATE TABLE external_persons(externalid TEXT PRIMARY KEY, personid INTEGER, local_flag INTEGER);
CREATE TABLE albums(albumid INTEGER PRIMARY KEY, album_parentid INTEGER, album_type TEXT,
  album_name TEXT);
CREATE TABLE not_persons(faceid INTEGER, personid INTEGER, PRIMARY KEY (faceid, personid));
)";

// The crop table that versions below 13 kept in the main file.
inline constexpr const char* legacy_crop_table =
    "CREATE TABLE face_extracted(faceid INTEGER PRIMARY KEY, serial_number INTEGER, "
    "extracted_face BLOB);";

}  // namespace Data::testing
