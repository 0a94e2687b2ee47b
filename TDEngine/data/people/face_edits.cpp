// Undoable edits of faces: tag, box, the person a face shows, deletion; and the functions that
// take them back.  Person rows follow the faces: dirty_sem rises when a person's faces change,
// serial_number when the face showing it is redrawn, and the thumbnail is chosen again.
#include <map>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// A null column becomes JSON null, so an undo can tell an unset value from 0.
json::value optional_int(const dba::column<std::int32_t>& c) {
  return c.is_null() ? json::value() : json::value(c.get());
}

// Brings a recorded number back to the 32 bits of the columns; values written by optional_int fit
// and return unchanged.
std::int32_t low_32(const json::value& v) { return static_cast<std::int32_t>(v.get_integer()); }

json::value face_list(const std::vector<FaceId>& faces) {
  json::array_type out;
  for (const FaceId face : faces) out.push_back(id_to_json(face));
  return out;
}

// [[person, [faces]], ...] of the faces `faces` has read (faceid, personid), by person.
json::array_type faces_by_person(Faces& faces, std::uint32_t rows) {
  // The map sorts by person, and the faces of one person keep the order of the select.
  // personid.get() relies on the caller's select having left out faces without a person.
  std::map<PersonId, std::vector<FaceId>> by_person;
  for (std::uint32_t row = 0; row < rows; ++row) {
    faces.set_row(row);
    by_person[faces.personid.get()].push_back(faces.faceid.get());
  }
  json::array_type state;
  for (const auto& [person, ids] : by_person)
    state.push_back(json::array_type{id_to_json(person), face_list(ids)});
  return state;
}

// The increment is an SQL expression over the matching rows, so no person has to be read first;
// nothing changes when the face is nobody's thumbnail.
void raise_thumbnail_serials(const dba::db_sqlite& db, FaceId face) {
  Persons persons(db);
  persons.serial_number.set(persons.serial_number + 1);
  persons.update(persons.thumbid == face);
}

// Callers run this after the faces have changed, because the choice has to see the new owners.
void choose_thumbnails(const dba::db_sqlite& db, const std::set<PersonId>& persons) {
  Persons table(db);
  for (const PersonId person : persons) table.auto_select_thumbnail(person);
}

// Goes by the thumbnail column and not by the owner: a person can still point to a face that has
// just been given to someone else or deleted.
std::set<PersonId> persons_shown_by(const dba::db_sqlite& db, const std::set<FaceId>& faces) {
  Persons persons(db);
  return dba::select_distinct_ids(persons.personid, dba::in_id_set(persons.thumbid, faces));
}

std::set<FaceId> face_ids(const json::value& list) {
  std::set<FaceId> out;
  for (const json::value& id : list.get_array()) out.insert(id_from_json<FaceId>(id));
  return out;
}

}  // namespace

// The row must be loaded before the call, since the old tag is taken from the columns before the
// sets overwrite them. A tag at (10, 20) is recorded as [face, 10, 20], a missing one as [face,
// null, null].
void Faces::set_tag(undo_state::record& undo, const std::optional<cv::Point>& tag) {
  const FaceId face = faceid.get();
  const json::value state =
      json::array_type{id_to_json(face), optional_int(tag_x), optional_int(tag_y)};
  if (tag) {
    tag_x.set(tag->x);
    tag_y.set(tag->y);
  } else {
    tag_x.set_null();
    tag_y.set_null();
  }
  update_unless_key_set();
  undo.add_fn(database(), state, &Faces::update_tag);
}

void Faces::set_box(undo_state::record& undo, const std::optional<cv::Rect>& box, float rotation) {
  const FaceId face = faceid.get();
  const std::optional<std::uint32_t> serial = serial_number;
  // update_box relies on these seven positions: face, serial, x, y, width, height, rotation.
  const json::value state = json::array_type{
      id_to_json(face),
      serial ? json::value(*serial) : json::value(),
      optional_int(bbox_x),
      optional_int(bbox_y),
      optional_int(bbox_w),
      optional_int(bbox_h),
      bbox_rotate.is_null() ? json::value() : json::value(static_cast<double>(bbox_rotate.get()))};
  if (box) {
    bbox_x.set(box->x);
    bbox_y.set(box->y);
    bbox_w.set(box->width);
    bbox_h.set(box->height);
    bbox_rotate.set(rotation);
  } else {
    // Without a box the rotation argument is ignored and the column becomes null.
    for (auto* c : {&bbox_x, &bbox_y, &bbox_w, &bbox_h}) c->set_null();
    bbox_rotate.set_null();
  }
  // Counted here because NULL + 1 stays NULL in SQL: a face without a serial goes to 1, one at 2
  // goes to 3. A crop stored for the old serial then no longer matches.
  serial_number.set(serial.value_or(0) + 1);
  update_unless_key_set();
  undo.add_fn(database(), state, &Faces::update_box);
  raise_thumbnail_serials(database(), face);
}

// Gives the faces to `person`, or takes their names away when it is empty. Both branches keep one
// order: read the old owners, raise the persons, change the faces, choose thumbnails, record the
// undo.
void Faces::assign_faces(undo_state::record& undo, const std::optional<PersonId>& person,
                         const std::set<FaceId>& faces) {
  const dba::db_sqlite db = database();
  const dba::sql_boolean given = dba::in_values(faceid, faces);
  const dba::order_by by_face{{faceid, dba::ascending}};
  Persons persons(db);
  Faces owners(db);
  // This is a query and not a result. It runs inside persons.update, which must therefore come
  // before personid is overwritten, or the former owners would not be found.
  const dba::sql_query previous_persons =
      dba::select_set(owners.personid).sql(dba::in_values(owners.faceid, faces));
  persons.dirty_sem.set(persons.dirty_sem + 1);

  if (!person) {
    // Faces without a person are left out, so their dirty_sem stays and the undo does not name
    // them.
    const dba::sql_boolean named = given && dba::is_not_null(personid);
    json::array_type state = faces_by_person(
        *this,
        dba::select_set(faceid, personid).select(named, dba::sql_boolean::constant(true), by_face));
    persons.update(dba::in_subquery(persons.personid, previous_persons));
    personid.set_null();
    dirty_sem.set(dirty_sem + 1);
    update(named);
    choose_thumbnails(db, persons_shown_by(db, faces));
    undo.add_fn(db, state, &Faces::update_person);
    return;
  }

  const PersonId p = *person;
  // A comparison with NULL is not true in SQL, so faces without a person drop out here and are
  // gathered below under a null person. Faces that already belong to p need no undo.
  json::array_type state = faces_by_person(
      *this,
      dba::select_set(faceid, personid)
          .select(given && dba::not_equal(personid, p), dba::sql_boolean::constant(true), by_face));
  const std::set<FaceId> unnamed =
      dba::select_distinct_ids(faceid, given && dba::is_null(personid));
  if (!unnamed.empty())
    state.push_back(json::array_type{json::value(), face_list({unnamed.begin(), unnamed.end()})});
  // One update with OR raises p by 1 even when it already owns some of the faces, and also when
  // `faces` is empty.
  persons.update(dba::in_subquery(persons.personid, previous_persons) || persons.personid == p);
  personid.set(p);
  // The undo state holds persons alone, so the suggestion, cluster and suspect rows cleared here
  // do not come back with it.
  suspectid.set_null();
  clusterid.set_null();
  update(given);
  FaceSuspects suspects(db);
  suspects.deleteWhere(dba::in_values(suspects.faceid, faces));
  std::set<PersonId> shown = persons_shown_by(db, faces);
  // p is chosen for separately in every case, since it may have had no thumbnail and so be missing
  // from the set.
  shown.erase(p);
  choose_thumbnails(db, shown);
  persons.auto_select_thumbnail(p);
  // Faces that moved from one person to another are not announced.
  if (!unnamed.empty()) operations()->faces_assigned(db, unnamed, p);
  undo.add_fn(db, state, &Faces::update_person);
}

void Faces::update_tag(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = state.get_array();
  TD_ASSERT(arr.size() == 3);
  Faces faces(db);
  // The x slot decides for both: a null there clears y too, whatever its own slot holds.
  if (arr[1].is_null()) {
    faces.tag_x.set_null();
    faces.tag_y.set_null();
  } else {
    faces.tag_x.set(low_32(arr[1]));
    faces.tag_y.set(low_32(arr[2]));
  }
  faces.update_column(faces.faceid, id_from_json<FaceId>(arr[0]));
}

void Faces::update_box(const dba::db_sqlite& db, const json::value& state) {
  const json::array_type& arr = state.get_array();
  TD_ASSERT(arr.size() == 7);
  const FaceId face = id_from_json<FaceId>(arr[0]);
  Faces faces(db);
  // Counts on from the present serial and does not return to the recorded one: an edit from 1 to 2
  // is undone to 3.
  faces.serial_number.set(faces.serial_number + 1);
  if (arr[2].is_null()) {
    for (auto* c : {&faces.bbox_x, &faces.bbox_y, &faces.bbox_w, &faces.bbox_h}) c->set_null();
  } else {
    faces.bbox_x.set(low_32(arr[2]));
    faces.bbox_y.set(low_32(arr[3]));
    faces.bbox_w.set(low_32(arr[4]));
    faces.bbox_h.set(low_32(arr[5]));
  }
  // Tested apart from the box, so either can be null without the other.
  if (arr[6].is_null())
    faces.bbox_rotate.set_null();
  else
    faces.bbox_rotate.set(static_cast<float>(arr[6].as_real()));
  faces.update(faces.faceid == face);
  raise_thumbnail_serials(db, face);
}

// An element is [person or null, [faces]]. The persons touched are collected in sets over all
// elements and raised once at the end, so one named in several elements still rises by 1.
void Faces::update_person(const dba::db_sqlite& db, const json::value& state) {
  Faces faces(db);
  Persons persons(db);
  std::set<FaceId> lost_suspects;
  std::set<PersonId> raised, rethumbed;
  for (const json::value& element : state.get_array()) {
    const json::array_type& pair = element.get_array();
    TD_ASSERT(pair.size() == 2);
    const std::set<FaceId> ids = face_ids(pair[1]);
    const dba::sql_boolean given = dba::in_values(faces.faceid, ids);
    // Has to be read before this element's update replaces the owners.
    const std::set<PersonId> owners =
        dba::select_distinct_ids(faces.personid, given && dba::is_not_null(faces.personid));
    raised.insert(owners.begin(), owners.end());
    const std::set<PersonId> shown = persons_shown_by(db, ids);
    rethumbed.insert(shown.begin(), shown.end());
    if (pair[0].is_null()) {
      faces.personid.set_null();
      faces.dirty_sem.set(faces.dirty_sem + 1);
      // Faces already without a person are not matched, which keeps their dirty_sem as it is.
      faces.update(dba::is_not_null(faces.personid) && given);
      continue;
    }
    const PersonId q = id_from_json<PersonId>(pair[0]);
    raised.insert(q);
    rethumbed.insert(q);
    // Undoing an unassignment names faces that have nobody, so it is announced like a first
    // assignment and their suspects are removed.
    const std::set<FaceId> unnamed =
        dba::select_distinct_ids(faces.faceid, given && dba::is_null(faces.personid));
    if (!unnamed.empty()) {
      lost_suspects.insert(unnamed.begin(), unnamed.end());
      operations()->faces_assigned(db, unnamed, q);
    }
    faces.personid.set(q);
    faces.suspectid.set_null();
    faces.clusterid.set_null();
    faces.update(given);
  }
  if (!lost_suspects.empty()) {
    FaceSuspects suspects(db);
    suspects.deleteWhere(dba::in_values(suspects.faceid, lost_suspects));
  }
  if (!raised.empty()) {
    persons.dirty_sem.set(persons.dirty_sem + 1);
    persons.update(dba::in_values(persons.personid, raised));
  }
  choose_thumbnails(db, rethumbed);
}

void Faces::delete_for_items(undo_state::record& undo, const std::set<FaceId>& faces) {
  // An empty set leaves the undo record without an operation.
  if (faces.empty()) return;
  const dba::db_sqlite db = database();
  const dba::sql_boolean given = dba::in_id_set(faceid, faces);
  dirty_sem.set(dirty_sem + 1);
  // Done while the rows are still live, before delete_rows marks them; faces with a person keep
  // their dirty_sem.
  update(given && dba::is_null(personid));
  // The record keeps what delete_rows returns, and undoing hands it to restore_deleted.
  undo.add_ret(db, delete_rows(given), &Faces::restore_deleted);
  choose_thumbnails(db, persons_shown_by(db, faces));
  operations()->faces_deleted(db, faces);
}

void Faces::restore_deleted(const dba::db_sqlite& db, const undo_state::held_value& rows) {
  Faces faces(db);
  // The rows must be live again before their owners are read and thumbnails chosen.
  faces.undelete_rows(rows);
  // A face's row id is its id: the list is written from the row ids as they stand.
  choose_thumbnails(db,
                    dba::select_distinct_ids(faces.personid, dba::in_id_set(faces.faceid, *rows)));
}

Faces::purge_pre_function Faces::purge_pre_hook(const dba::db_sqlite& db) {
  // The function holds its own copy of the connection handle, so it can run after this call has
  // returned. Removing crops and templates here, and not at deletion, means an undone deletion
  // still finds them.
  return [db](const row_ids& rows) {
    std::set<FaceId> ids;
    for (const std::int64_t row : rows) ids.insert(FaceId(row));
    ExtractedFaces crops(db);
    crops.deleteWhere(dba::in_values(crops.faceid, ids));
    FaceTemplates templates(db);
    templates.deleteWhere(dba::in_values(templates.faceid, ids));
  };
}

}  // namespace Data::Lib
