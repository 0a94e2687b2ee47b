// The local UI's face edits: faces drawn by hand, tags and boxes moved, faces named and
// un-named, persons ruled out of faces.  Members of UI_Faces (ui_faces.hpp).
//
// The UI sends points of the photo as displayed (its edit list applied); the rows hold points of
// the unedited photo.  Incoming coordinates are clamped to 32 bits before they are mapped, and
// mapped points saturate at the 32-bit bounds: a far-off point never wraps around into the
// picture.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_people/ui_faces.hpp"
#include "TDEngine/ui_people/ui_people.hpp"
#include "applog/assert.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"
#include "icache/manipulations.hpp"

namespace Logic {
namespace ui_face_edits {

using namespace Data::Lib;

// Exception texts. The two "invalid" ones are thrown as std::logic_error, the others as
// comm::not_found_error.
constexpr const char* invalid_tag = "invalid tag";
constexpr const char* invalid_box = "invalid box";
constexpr const char* person_not_found = "person not found";
constexpr const char* face_not_found = "face not found";
constexpr const char* not_detected = "face not found or is manual tag";
constexpr const char* unprocessed = "image not found or has not been processed";

// Compares before converting, since casting a double outside the 32-bit range is undefined: 3e9
// gives 2147483647. Both bounds are exact as doubles.
std::int32_t clamp32(double v) {
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v < low ? low : (v > high ? high : v));
}
// Rounding to double only affects values beyond 2^53, which end at a bound anyway.
std::int32_t clamp32(std::int64_t v) { return clamp32(static_cast<double>(v)); }
std::int32_t int_element(const json::value& v) { return clamp32(v.get_integer()); }

// A photo's unedited size and its edit list (NULL read as an empty one).
struct frame {
  cv::Size size;
  json::value edits;
};

// Reads the frame of the one photo meeting `where`; false unless exactly one does.
bool read_frame(const dba::sql_boolean& where, Images& images, frame& out) {
  // The select loads the matching row into `images`, which is why its columns can be read below.
  // On false `out` is left as it was.
  if (dba::select_set(images.image_width, images.image_height, images.manipulations)
          .select(where) != 1)
    return false;
  const std::optional<json::array_type>& edits = images.manipulations;
  out.size = {images.image_width.get(), images.image_height.get()};
  out.edits = edits ? json::value(*edits) : json::value::make_array();
  return true;
}

// A displayed point in the unedited photo, rounded to the nearest integer (ties to even).
cv::Point stored_point(cv::Point shown, const frame& f) {
  // The mapping works in floats, which hold whole numbers exactly up to 2^24; larger coordinates
  // may lose their last bits.
  const cv::Point2f p = image_transformation::map_point_v(
      {static_cast<float>(shown.x), static_cast<float>(shown.y)}, f.size, f.edits);
  // Rounded before clamping; in the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return {clamp32(std::nearbyint(static_cast<double>(p.x))),
          clamp32(std::nearbyint(static_cast<double>(p.y)))};
}

// The nearest pixel of the picture: with a width of 100, x = -5 becomes 0 and x = 100 becomes 99.
// The size must be at least 1 by 1.
cv::Point inside(cv::Point p, cv::Size size) {
  if (p.x < 0) p.x = 0;
  if (p.y < 0) p.y = 0;
  if (p.x >= size.width) p.x = size.width - 1;
  if (p.y >= size.height) p.y = size.height - 1;
  return p;
}

// The angle in the unedited photo: the display angle less the list's rotation, brought into
// [-180, 360] as stepping by whole turns would (below -180 up to [-180, 180), above 360 down to
// (0, 360]), in constant time.
float stored_angle(float shown, const frame& f) {
  // A shown angle of 30 under a rotation of 90 gives -60, which is within the range and stays as
  // it is.
  const double a = shown - image_transformation::total_rotation(f.edits);
  if (a < -180) {
    // For -200, a + 180 is -20, r is -20, and 340 - 180 gives 160. For -540, r is zero and the
    // result is -180, not 180.
    const double r = std::fmod(a + 180, 360);  // in (-360, 0]
    return static_cast<float>((r == 0 ? 0 : r + 360) - 180);
  }
  if (a > 360) {
    // 725 gives 5, while 720 gives 360 rather than 0, because the lower end of this range is open.
    const double r = std::fmod(a, 360);  // in [0, 360)
    return static_cast<float>(r == 0 ? 360 : r);
  }
  return static_cast<float>(a);
}

// "Tag" and "Box" of a drawn face as sent: an absent, null or non-array member is empty.
struct drawn_shape {
  // An empty tag or centre means that the member was not sent; size and angle have a meaning only
  // together with a centre.
  std::optional<cv::Point> tag;
  std::optional<cv::Point> centre;
  cv::Size size;
  float angle = 0;
};

// The pointer leads into `args`, which must outlive it. Null stands for "nothing sent", so callers
// need a single test.
const json::array_type* array_or_empty(const json::value& args, const char* key) {
  const json::value& v = args[key];
  return v.is_array() && !v.get_array().empty() ? &v.get_array() : nullptr;
}

// Checks the form only; the points are still those of the displayed photo, and the caller maps
// them once it has the frame. "Box" is centre x, centre y, width, height and an optional angle,
// whereas "BBox" starts with a corner.
drawn_shape read_shape(const json::value& args) {
  drawn_shape shape;
  if (const json::array_type* tag = array_or_empty(args, "Tag")) {
    if (tag->size() != 2) throw std::logic_error(invalid_tag);
    shape.tag = cv::Point(int_element((*tag)[0]), int_element((*tag)[1]));
  }
  if (const json::array_type* box = array_or_empty(args, "Box")) {
    if (box->size() != 4 && box->size() != 5) throw std::logic_error(invalid_box);
    shape.centre = cv::Point(int_element((*box)[0]), int_element((*box)[1]));
    shape.size = {int_element((*box)[2]), int_element((*box)[3])};
    if (box->size() == 5) {
      // Tested after narrowing, so a number too large for a float is refused as well. stored_angle
      // needs a finite angle, as fmod of infinity is not a number.
      shape.angle = static_cast<float>((*box)[4].as_real());
      if (!std::isfinite(shape.angle)) throw std::logic_error(invalid_box);
    }
  }
  return shape;
}

// A "Tag" of the untrimmed methods: at least two integers.
cv::Point read_tag(const json::value& tag) {
  const json::array_type& a = tag.get_array();
  // Further elements are ignored, so [10, 20, 5] reads as (10, 20); read_shape refuses such a
  // list.
  if (a.size() < 2) throw std::logic_error(invalid_tag);
  return {int_element(a[0]), int_element(a[1])};
}

// A "BBox" [left, top, width, height] of the displayed photo, kept inside it, as the stored box:
// centre in the unedited photo, the clipped size, and the angle that undoes the list's turns.
struct stored_box {
  cv::Rect box;  // x, y: the centre
  float rotation;
};

// Returns a reference into `bbox`, which must outlive its use. Checking is kept apart from
// place_bbox so that it can run before a transaction is opened.
const json::array_type& read_bbox(const json::value& bbox) {
  const json::array_type& BBoxTuple = bbox.get_array();
  TD_ASSERT(BBoxTuple.size() >= 4);
  // The values are dropped; the reads are there to make a wrong type fail now.
  for (std::size_t i = 0; i < 4; ++i) BBoxTuple[i].get_integer();
  return BBoxTuple;
}

// Clips in display coordinates, then maps the centre. In a displayed photo of 100 by 80, [60, 70,
// 50, 30] is cut to 40 by 10 and its centre is (80, 75) before mapping.
stored_box place_bbox(const json::array_type& bbox, const frame& f) {
  const cv::Size shown = image_transformation::manipulated_size(f.size, f.edits);
  // Held in 64 bits, so that adding half the width to the left edge cannot overflow.
  std::int64_t left = int_element(bbox[0]), top = int_element(bbox[1]);
  std::int64_t width = int_element(bbox[2]), height = int_element(bbox[3]);
  // The corner is settled first, because the room left for width and height is measured from it.
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (left >= shown.width) left = shown.width - 1;
  if (top >= shown.height) top = shown.height - 1;
  if (width > shown.width - left) width = shown.width - left;
  if (height > shown.height - top) height = shown.height - top;
  cv::Point centre = stored_point({clamp32(left + width / 2), clamp32(top + height / 2)}, f);
  // A point on the edge of the displayed photo can map just past the last pixel, so the centre is
  // limited again, now by the unedited size.
  if (centre.x <= 0) centre.x = 0;
  if (centre.y <= 0) centre.y = 0;
  if (centre.x >= f.size.width) centre.x = f.size.width - 1;
  if (centre.y >= f.size.height) centre.y = f.size.height - 1;
  // Width and height stay as displayed; the negated rotation accounts for the turn, so a list that
  // rotates by 90 stores -90. Unlike stored_angle, this does not bring the angle into a range.
  return {{centre.x, centre.y, clamp32(width), clamp32(height)},
          -image_transformation::total_rotation(f.edits)};
}

// Fills in the columns of the row object only; the caller's insert or update writes them.
void write_box(Faces& faces, const stored_box& placed) {
  faces.bbox_x.set(placed.box.x);
  faces.bbox_y.set(placed.box.y);
  faces.bbox_w.set(placed.box.width);
  faces.bbox_h.set(placed.box.height);
  faces.bbox_rotate.set(placed.rotation);
}

// The frame of a processed photo; "image not found or has not been processed" for another.
frame processed_frame(const dba::db_sqlite& db, ImageId image) {
  Images images(db);
  frame f;
  if (!read_frame(images.imageid == image && dba::greater(images.processed, Images::not_processed),
                  images, f))
    throw comm::not_found_error(unprocessed);
  return f;
}

void require_person(const dba::db_sqlite& db, PersonId person) {
  Persons persons(db);
  if (persons.count(dba::select_set(persons.personid), persons.personid == person) != 1)
    throw comm::not_found_error(person_not_found);
}

// Every face of `faces` exists and was detected (dirty_sem not NULL).
void require_detected(const dba::db_sqlite& db, const std::set<FaceId>& faces) {
  Faces f(db);
  const std::uint32_t n = f.count(dba::select_set(f.faceid),
                                  dba::in_values(f.faceid, faces) && dba::is_not_null(f.dirty_sem));
  // A set has no duplicates, so the counts match only if every id qualifies. One unknown or
  // hand-drawn face fails the whole call.
  if (n != faces.size()) throw comm::not_found_error(not_detected);
}

// The person a new face is given: "PersonId", or a person made by "newPerson" from the same
// arguments, whose id then goes into `result`.
PersonId person_for_face(UI& ui, const json::value& args, json::value& result) {
  // `result` gets a "PersonId" only when a person is made here. An id that was sent is not checked
  // for existence; both callers do that next, through thumbnail_of.
  if (given(args, "PersonId")) return json_to_id<PersonId>(args["PersonId"]);
  json::value made = UI_People::newPerson(ui, args);
  // Read before `made` is moved into the result.
  const PersonId person = json_to_id<PersonId>(made);
  result["PersonId"] = std::move(made);
  return person;
}

// The person's thumbnail face; "person not found" without the person.
std::optional<FaceId> thumbnail_of(const dba::db_sqlite& db, PersonId person) {
  Persons persons(db);
  // Tells a missing person, which throws, from a person without a thumbnail, which returns an
  // empty optional.
  if (dba::select_set(persons.thumbid).select(persons.personid == person) != 1)
    throw comm::not_found_error(person_not_found);
  return persons.thumbid;
}

// Lets the library choose again the thumbnails of the persons showing one of `faces`, but
// `except`.
void rechoose_thumbnails(const dba::db_sqlite& db, const std::set<FaceId>& faces,
                         std::optional<PersonId> except) {
  Persons persons(db);
  dba::sql_boolean shown = dba::in_values(persons.thumbid, faces);
  // The excepted person is the one for whom the caller makes the choice itself.
  if (except) shown = shown && dba::not_equal(persons.personid, *except);
  for (const PersonId p : dba::select_distinct_ids(persons.personid, shown))
    persons.auto_select_thumbnail(p);
}

// dirty_sem + 1 of the persons meeting `where`.
int raise_persons(Persons& persons, const dba::sql_boolean& where) {
  // The sum is an expression on the column, so each matching row is raised from its own value.
  persons.dirty_sem.set(persons.dirty_sem + 1);
  return persons.update(where);
}

}  // namespace ui_face_edits

json::value UI_Faces::newFace(UI& ui, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("newFace");
  const ImageId image = json_to_id<ImageId>(args["ImageId"]);
  // The arguments are checked before the transaction is opened and before a person may be made.
  const drawn_shape shape = read_shape(args);
  if (!shape.tag && !shape.centre) throw std::logic_error("must specify tag or box");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  json::value result = json::value::make_object();
  const PersonId person = person_for_face(ui, args, result);
  // Read before the insert: whether the person had a thumbnail until now decides the last step.
  const std::optional<FaceId> thumbnail = thumbnail_of(*db, person);
  const frame f = processed_frame(*db, image);

  Faces faces(*db);
  faces.imageid.set(image);
  faces.personid.set(person);
  if (shape.tag) {
    // The point is mapped first and limited afterwards, because the limits are those of the
    // unedited photo.
    const cv::Point tag = inside(stored_point(*shape.tag, f), f.size);
    faces.tag_x.set(tag.x);
    faces.tag_y.set(tag.y);
  }
  if (shape.centre) {
    const cv::Point centre = inside(stored_point(*shape.centre, f), f.size);
    faces.bbox_x.set(centre.x);
    faces.bbox_y.set(centre.y);
    faces.bbox_w.set(shape.size.width);
    faces.bbox_h.set(shape.size.height);
    faces.bbox_rotate.set(stored_angle(shape.angle, f));
  }
  // The insert puts the new row's id into faceid, which the reply needs.
  faces.insert(&faces.faceid);
  result["FaceId"] = id_for_ui(ui, faces.faceid.get());
  // Follows the insert, so that the new face is among those to choose from. A thumbnail the person
  // already has is kept.
  if (given(args, "Box") && !thumbnail) Persons(*db).auto_select_thumbnail(person);
  tr.commit();
  log.end();
  return result;
}

json::value UI_Faces::editFace(UI& ui, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("editFace");
  const FaceId face = json_to_id<FaceId>(args["FaceId"]);
  const drawn_shape shape = read_shape(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  Faces faces(*db);
  // Loads the whole row, which the tests for a detected face and the set_ calls below work from.
  if (dba::select_set(faces).select(faces.faceid == face) != 1)
    throw comm::not_found_error(face_not_found);
  const ImageId image = faces.imageid.get();
  // A detected face keeps its centre: it is where the eyes were found.
  const bool detected =
      !faces.left_eye_x.is_null() && !faces.right_eye_x.is_null() && !faces.bbox_x.is_null();
  // Copied out before set_tag and set_box work on the same row object.
  const cv::Point detected_centre =
      detected ? cv::Point(faces.bbox_x.get(), faces.bbox_y.get()) : cv::Point();
  Images images(*db);
  frame f;
  // Unlike newFace, this does not ask that the photo has been processed.
  if (!read_frame(images.imageid == image, images, f))
    throw comm::not_found_error("image not found");

  // The presence of the key counts, not its value: without "Tag" the tag is left alone, while null
  // or [] hands set_tag an empty optional.
  if (args.get_object().count("Tag")) {
    std::optional<cv::Point> tag;
    if (shape.tag) tag = inside(stored_point(*shape.tag, f), f.size);
    faces.set_tag(undo, tag);
  }
  if (shape.centre) {
    // Throwing here also abandons the tag change above, as nothing has been committed.
    if (shape.size.width < 1 || shape.size.height < 1)
      throw std::logic_error("invalid box dimensions");
    // For a detected face the centre that was sent is ignored; only size and angle change.
    const cv::Point centre =
        detected ? detected_centre : inside(stored_point(*shape.centre, f), f.size);
    // x and y of this rectangle are the centre, not the top left corner.
    faces.set_box(undo, cv::Rect(centre, shape.size), stored_angle(shape.angle, f));
  }
  tr.commit();
  log.end();
  return undo.to_json();
}

json::value UI_Faces::updateTagPosition(UI&, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("updateTagPosition");
  const FaceId face = json_to_id<FaceId>(args["FaceId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Faces faces(*db);
  Images images(*db);
  frame f;
  // Finds the photo through the face, so an unknown face matches no photo and is reported as not
  // found.
  const dba::sql_query photo = dba::select_set(faces.imageid).sql(faces.faceid == face);
  if (!read_frame(dba::in_subquery(images.imageid, photo), images, f))
    throw comm::not_found_error(face_not_found);

  if (given(args, "Tag")) {
    // Not limited to the picture, unlike the tag in newFace and editFace.
    const cv::Point tag = stored_point(read_tag(args["Tag"]), f);
    faces.tag_x.set(tag.x);
    faces.tag_y.set(tag.y);
  }
  const bool boxed = given(args, "BBox");
  if (boxed) {
    write_box(faces, place_bbox(read_bbox(args["BBox"]), f));
  }
  // Raised even when neither a tag nor a box is given, so the update has a column to write in
  // every case.
  faces.serial_number.set(faces.serial_number + 1);
  // The negated literal is false, so the assertion fails whenever it is reached. The face was
  // found above in the same transaction, so one row is expected.
  if (faces.update(faces.faceid == face) != 1) TD_ASSERT(!"database failure");
  // Needed only for a changed box, and run after the update so that the new box is already in the
  // row.
  if (boxed) ExtractedFaces(*db).refresh_face(face);
  tr.commit();
  log.end();
  return json::value();
}

// The first matching case decides: "NotPersonId" rules a person out, even if "PersonId" is sent
// too; no "PersonId" makes a new person; an id names the faces; an explicit null takes their names
// away. Every case records into the same undo record, which is the reply.
json::value UI_Faces::assignFaces(UI& ui, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("assignFaces");
  const std::set<FaceId> ids = read_ids<FaceId>(args["FaceIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  Faces faces(*db);
  if (given(args, "NotPersonId")) {
    // The user says these faces are not this person.
    const PersonId person = json_to_id<PersonId>(args["NotPersonId"]);
    require_person(*db, person);
    // Only faces that now carry this person's name lose it. Of faces 1, 2 and 3 with only 1 named
    // so, 1 is un-named but all three are marked.
    const std::set<FaceId> named = dba::select_distinct_ids(
        faces.faceid, dba::in_values(faces.faceid, ids) && faces.personid == person);
    if (!named.empty()) faces.assign_faces(undo, std::nullopt, named);
    NotPersons marks(*db);
    NotPersons::mark_faces(ids, person, marks, undo);
  } else if (!args.get_object().count("PersonId")) {
    const PersonId person = json_to_id<PersonId>(UI_People::newPerson(ui, args));
    // Recorded ahead of the assignment, in the same undo record as the faces.
    Persons(*db).record_reset_person_suspects(undo, person);
    faces.assign_faces(undo, person, ids);
  } else if (const json::value& named = args["PersonId"]; !named.is_null()) {
    const PersonId person = json_to_id<PersonId>(named);
    require_person(*db, person);
    faces.assign_faces(undo, person, ids);
  } else {
    // Checked for the whole set first, so a hand-drawn face among them stops the call before a
    // change.
    require_detected(*db, ids);
    faces.assign_faces(undo, std::nullopt, ids);
  }
  tr.commit();
  log.end();
  return undo.to_json();
}

json::value UI_Faces::addPersonToPhoto(UI& ui, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("addPersonToPhoto");
  const ImageId image = json_to_id<ImageId>(args["ImageId"]);
  // Checked before anything is written.
  const std::optional<cv::Point> tag =
      given(args, "Tag") ? std::optional<cv::Point>(read_tag(args["Tag"])) : std::nullopt;
  const bool boxed = given(args, "BBox");
  // Points into `args`, which lives until the call returns.
  const json::array_type* bbox = boxed ? &read_bbox(args["BBox"]) : nullptr;
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  json::value result = json::value::make_object();
  const PersonId person = person_for_face(ui, args, result);
  // Set in both cases, replacing what person_for_face may have stored; newFace returns the
  // person's id only when it made the person.
  result["PersonId"] = id_for_ui(ui, person);
  const std::optional<FaceId> thumbnail = thumbnail_of(*db, person);
  const frame f = processed_frame(*db, image);

  Faces faces(*db);
  faces.imageid.set(image);
  faces.personid.set(person);
  if (tag) {
    // The tag is not limited to the picture here, while place_bbox does limit the box.
    const cv::Point p = stored_point(*tag, f);
    faces.tag_x.set(p.x);
    faces.tag_y.set(p.y);
  }
  if (bbox) {
    write_box(faces, place_bbox(*bbox, f));
  }
  faces.insert(&faces.faceid);
  result["FaceId"] = id_for_ui(ui, faces.faceid.get());
  if (boxed && !thumbnail) Persons(*db).auto_select_thumbnail(person);
  tr.commit();
  log.end();
  return result;
}

json::value UI_Faces::assignPersonToFaces(UI&, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("assignPersonToFaces");
  const std::set<FaceId> ids = read_ids<FaceId>(args["FaceIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Faces faces(*db);
  Persons persons(*db);
  // A second object on the same table, for the subquery, so that the one holding the values to
  // write is not used for both.
  Faces owners(*db);
  const dba::sql_boolean given_faces = dba::in_values(faces.faceid, ids);
  // Picks persons by who owns the faces at the time the statement runs, so it must be used before
  // the faces' personid is changed.
  const auto previous_owners = [&] {
    return dba::in_subquery(
        persons.personid, dba::select_set(owners.personid).sql(dba::in_values(owners.faceid, ids)));
  };

  if (given(args, "PersonId")) {
    const PersonId person = json_to_id<PersonId>(args["PersonId"]);
    persons.dirty_sem.set(persons.dirty_sem + 1);
    // Raising the counter doubles as the check that the person exists: no row changed means there
    // is none.
    if (persons.update_rows(person) != 1) throw comm::not_found_error(person_not_found);
    // The faces' previous owners change too: their galleries lose the faces.
    raise_persons(persons, previous_owners() && dba::not_equal(persons.personid, person));
    // Collected before the update, after which no face of the set would be without a person.
    const std::set<FaceId> gaining =
        dba::select_distinct_ids(faces.faceid, given_faces && dba::is_null(faces.personid));
    faces.personid.set(person);
    faces.suspectid.set_null();
    faces.clusterid.set_null();
    // Fewer rows than ids means that a face does not exist; the exception leaves the transaction
    // uncommitted.
    if (static_cast<std::size_t>(faces.update(given_faces)) != ids.size())
      throw comm::not_found_error(face_not_found);
    if (!ids.empty()) {
      FaceSuspects suspects(*db);
      suspects.deleteWhere(dba::in_values(suspects.faceid, ids));
    }
    // Runs once the faces have moved, for other persons still showing one of them; the new owner's
    // choice follows separately.
    rechoose_thumbnails(*db, ids, person);
    persons.auto_select_thumbnail(person);
    // Covers only faces that had no person before; those taken over from another person are not
    // passed on.
    if (!gaining.empty()) operations()->faces_assigned(*db, gaining, person);
  } else {
    require_detected(*db, ids);
    // Before the update, while the faces still lead to their owners.
    raise_persons(persons, previous_owners());
    faces.personid.set_null();
    // require_detected has ruled out NULL here, and NULL + 1 would stay NULL.
    faces.dirty_sem.set(faces.dirty_sem + 1);
    // The faces were counted above, so a mismatch is treated as an internal failure and not as a
    // wrong argument.
    if (static_cast<std::size_t>(faces.update(given_faces)) != ids.size())
      TD_ASSERT(!"database failure");
    rechoose_thumbnails(*db, ids, std::nullopt);
  }
  tr.commit();
  log.end();
  return json::value();
}

json::value UI_Faces::setNotPerson(UI&, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("setNotPerson");
  const PersonId person = json_to_id<PersonId>(args["PersonId"]);
  const std::set<FaceId> ids = read_ids<FaceId>(args["FaceIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  require_person(*db, person);
  require_detected(*db, ids);
  Faces faces(*db);
  Persons persons(*db);
  const dba::sql_boolean given_faces = dba::in_values(faces.faceid, ids);
  faces.personid.set_null();
  faces.dirty_sem.set(faces.dirty_sem + 1);
  // The condition sees each row as it was before the update, so it can test for the person whom
  // the same statement removes. The person's counter is raised only if a face was lost.
  if (faces.update(given_faces && faces.personid == person) > 0) {
    persons.dirty_sem.set(persons.dirty_sem + 1);
    persons.update_rows(person);
  }
  NotPersons marks(*db);
  marks.personid.set(person);
  // The cast passes the column as an expression, so that each inserted mark takes the id of its
  // own face.
  marks.faceid.set(static_cast<const dba::detail::expression&>(faces.faceid));
  // Must follow the update: faces just un-named then count as having no person. If face 1 was this
  // person, 2 nobody and 3 someone else, 1 and 2 are marked and 3 is left alone.
  marks.insertWhere(given_faces && dba::is_null(faces.personid));
  // After the marks are written, so that the suggestions are worked out with them in place.
  faces.update_suggestions(ids);
  persons.auto_select_thumbnail(person);
  tr.commit();
  log.end();
  return json::value();
}

json::value UI_Faces::unsetNotPerson(UI&, const json::value& args) {
  using namespace ui_face_edits;
  const handler_log log("unsetNotPerson");
  const PersonId person = json_to_id<PersonId>(args["PersonId"]);
  const std::set<FaceId> ids = read_ids<FaceId>(args["FaceIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  require_person(*db, person);
  NotPersons marks(*db);
  // A face without such a mark matches no row and is no error. Names removed by setNotPerson are
  // not given back.
  marks.deleteWhere(dba::in_values(marks.faceid, ids) && marks.personid == person);
  // Follows the deletion, so that the person is no longer ruled out when the suggestions are
  // updated.
  Faces(*db).update_suggestions(ids);
  tr.commit();
  log.end();
  return json::value();
}

}  // namespace Logic
