// The face tables of a library: "main.faces" and "main.persons" (undo tables), the candidate
// persons of a face ("main.face_suspects"), the face crops ("faces.face_extracted") and the
// recognition templates ("templates.face_templates") in their attached files, the clusters of
// unidentified faces ("main.face_clusters", as far as faces refer to them), and the joins of a
// face with its template or its photo.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core/types.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_undo_table.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/column.hpp"
#include "dba/composite_value.hpp"
#include "dba/select.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

class FacesImages;

class Faces : public counted_undo_table {
 public:
  explicit Faces(const dba::db_sqlite& db);
  ~Faces() override;
  void primary_key(key_columns& key) override { key.push_back(&faceid); }

  dba::column<FaceId, dba::NOT_NULL | dba::CONST> faceid{*this, "faceid"};
  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<PersonId> personid{*this, "personid"};
  dba::column<PersonId> suspectid{*this, "suspectid"};
  dba::column<float> suspect_conf{*this, "suspect_conf"};
  dba::column<ClusterId> clusterid{*this, "clusterid"};
  dba::column<std::int32_t> tag_x{*this, "tag_x"};
  dba::column<std::int32_t> tag_y{*this, "tag_y"};
  dba::column<std::int32_t> bbox_x{*this, "bbox_x"};
  dba::column<std::int32_t> bbox_y{*this, "bbox_y"};
  dba::column<std::int32_t> bbox_w{*this, "bbox_w"};
  dba::column<std::int32_t> bbox_h{*this, "bbox_h"};
  dba::column<float> bbox_rotate{*this, "bbox_rotate"};
  dba::column<float> left_eye_x{*this, "left_eye_x"};
  dba::column<float> left_eye_y{*this, "left_eye_y"};
  dba::column<float> right_eye_x{*this, "right_eye_x"};
  dba::column<float> right_eye_y{*this, "right_eye_y"};
  dba::column<std::int32_t> face_width{*this, "face_width"};
  dba::column<std::int32_t> face_height{*this, "face_height"};
  dba::column<std::uint32_t, dba::INDEXED> dirty_sem{*this, "dirty_sem"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};

  using int_column = dba::column<std::int32_t>;
  using float_column = dba::column<float>;
  dba::composite_value<cv::Point, int_column, int_column> tag{tag_x, tag_y};
  dba::composite_value<cv::Point, int_column, int_column> bbox_pos{bbox_x, bbox_y};
  dba::composite_value<cv::Size, int_column, int_column> bbox_size{bbox_w, bbox_h};
  dba::composite_value<cv::Rect, int_column, int_column, int_column, int_column> bbox{
      bbox_x, bbox_y, bbox_w, bbox_h};
  dba::composite_value<cv::Point2f, float_column, float_column> left_eye{left_eye_x, left_eye_y};
  dba::composite_value<cv::Point2f, float_column, float_column> right_eye{right_eye_x, right_eye_y};
  dba::composite_value<cv::Size, int_column, int_column> face_size{face_width, face_height};

  // --- geometry (the face as clients see it, in the coordinates of the edited photo) ---------

  // The columns of `row` a query selects so that face_geometry_json can write every member.
  static dba::select_set face_geometry_columns(FacesImages& row);
  // The face object of the current row: "FaceId" (= `face`), "ImageId", "PersonId", "SN",
  // "FaceDimensions", the eyes in the crop, "RawTag", "RawBox" and the tag, box, corners and
  // eyes mapped through `manipulations` (empty: the photo's stored list).  Members whose
  // columns the query did not select are left out; NULL inputs give null members.  Ids are
  // written in the tagged integer form when `integer_ids`, else in the run's form.
  static json::value face_geometry_json(const FacesImages& row, bool integer_ids, FaceId face,
                                        const json::value& manipulations);
  // The members of a face object as written, a key perhaps more than once (the later value
  // counts): face_geometry_json's members appended to a list to which a caller may add its own,
  // and made into the object at once (object_of), in one allocation.
  using member_list = std::vector<json::object_type::value_type>;
  static void face_geometry_members(const FacesImages& row, bool integer_ids, FaceId face,
                                    const json::value& manipulations, member_list& members);
  // The object of `members`, which it empties (keeping their room for the next object).
  static json::object_type object_of(member_list& members);
  // The box corners (top-left, top-right, bottom-left, bottom-right) mapped through
  // `manipulations`; false when the box, its rotation or the photo's size is missing or NULL.
  static bool face_box_corners(const FacesImages& row, const json::value& manipulations,
                               std::array<cv::Point, 4>& corners);

  // --- suggestions (the best admissible suspect of an unnamed face) -------------------------

  // Gives each face of `ids` without a person its best suspect scoring at least the threshold
  // whose person is neither rejected for it nor named on its photo; clears the suggestion of
  // every face of `ids` left without one.  Writes through this object.  True when an UPDATE
  // ran.  Requires the thread's UNIQUE level.
  bool update_suggestions(const std::set<FaceId>& ids);
  // "SuspectThreshold" of the UI call's `arguments` (numbers only, at least 0): raising clears
  // the suggestions below it, lowering fills those of faces without one.  Requires the thread's
  // UNIQUE level.
  void set_suspect_threshold(const json::value& arguments);
  // {"SuspectThresholdMin", "SuspectThresholdMax", "SuspectThresholdDefault",
  // "SuspectThreshold"}.
  json::value get_suspect_threshold();
  static constexpr const char* suspect_threshold_key = "recognition/suspect_threshold";

  // --- edits with undo ----------------------------------------------------------------------
  // set_tag and set_box write the face at this object's cursor (selected with its faceid, no
  // value assigned); assign_faces and delete_for_items use this object for the database only.
  // Each adds its reversal to `undo`.  All require the thread's UNIQUE level.

  // New tag (none: NULL); records update_tag [face, tag_x, tag_y].
  void set_tag(undo_state::record& undo, const std::optional<cv::Point>& tag);
  // New box and rotation (no box: all NULL) and serial_number + 1 (the crop is stale); the
  // persons showing the face get serial_number + 1.  Records update_box [face, serial_number,
  // bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate].
  void set_box(undo_state::record& undo, const std::optional<cv::Rect>& box, float rotation);
  // Names the faces (none: unnames them); clears their suggestions, clusters and suspects,
  // raises the persons' dirty_sem and chooses their thumbnails again; newly named faces are
  // announced (faces_assigned) after commit.  Records update_person [[person, [faces]], ...].
  void assign_faces(undo_state::record& undo, const std::optional<PersonId>& person,
                    const std::set<FaceId>& faces);
  // Marks the faces deleted (their crops and templates go when the record is dropped) and
  // announces them (faces_deleted) after commit; records restore_deleted.
  void delete_for_items(undo_state::record& undo, const std::set<FaceId>& faces);

  // The undo functions.
  static void update_tag(const dba::db_sqlite& db, const json::value& state);
  // serial_number becomes the current one + 1, never the recorded one: a crop cut for a later
  // box under the recorded number would otherwise match again.
  static void update_box(const dba::db_sqlite& db, const json::value& state);
  static void update_person(const dba::db_sqlite& db, const json::value& state);
  static void restore_deleted(const dba::db_sqlite& db, const undo_state::held_value& rows);

  // Deletes the crops and templates of purged faces.
  static purge_pre_function purge_pre_hook(const dba::db_sqlite& db);

 protected:
  // Assigning a person queues the groups of that person for thumbnail upkeep.
  void insertPostHook(const insert_args& args) const override;
  void updatePreHook(const dba::sql_boolean& condition) override;
  purge_pre_function purgePreHookFunction() override;

 private:
  void queue_person_groups() const;
};

class PersonsBase : public counted_undo_table {
 public:
  void primary_key(key_columns& key) override { key.push_back(&personid); }

  dba::column<PersonId, dba::NOT_NULL | dba::CONST> personid{*this, "personid"};
  dba::column<std::string> first_name{*this, "first_name"};
  dba::column<std::string> last_name{*this, "last_name"};
  dba::column<FaceId> thumbid{*this, "thumbid"};
  dba::column<stdx::binary> thumb_jpeg{*this, "thumb_jpeg"};
  dba::column<bool, dba::NOT_NULL> thumb_auto{*this, "thumb_auto", "0"};
  dba::column<std::uint32_t, dba::NOT_NULL | dba::INDEXED> dirty_sem{*this, "dirty_sem", "1"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};

  // Inserts the person from the values set on this object (the database assigns personid,
  // which this object then holds) and `externalid` as its local global identifier.  Requires
  // the thread's UNIQUE level, which also takes back the person when the second insert fails.
  void insert_local_external(const std::string& externalid);

  // Keeps the person's thumbnail while its face is still the person's (or while a picture
  // stored in the row serves and no face was chosen), else chooses the first face whose photo
  // is present and that survives the person (dirty_sem not NULL), failing that the last face
  // with a present photo, failing that the first face; no face clears the choice.  A change
  // sets thumb_auto and raises serial_number.  False when nothing changed or the person does
  // not exist; true also for a person without face or thumbnail.  Uses this object as its
  // cursor; opens a UNIQUE level of its own.
  bool auto_select_thumbnail(PersonId person);
  // Writes the pending values to the person's row; 1 when the row exists, else 0.  Requires the
  // thread's UNIQUE level.
  int update_rows(PersonId person) { return update(personid == person); }

  // --- deletion with undo -------------------------------------------------------------------

  // Deletes the persons undoably: their surviving faces (dirty_sem not NULL) become unnamed,
  // the others are deleted with them, their suspects and suggestions go, their external ids
  // but their own global ids are deleted; announced (persons_deleted) after commit.  Requires
  // the thread's UNIQUE level.
  void delete_person_links(undo_state::record& undo, const std::set<PersonId>& persons);
  // Folds the sources into `destination`: their faces and external ids (with single_facebook,
  // at most one "facebook:" id, and only when the destination has none; the sources' others
  // are deleted) pass to it, the sources are marked deleted and announced (persons_deleted).
  // Asserts that the destination is no source.  Requires the thread's UNIQUE level.
  void mergePersons(undo_state::record& undo, PersonId destination,
                    const std::set<PersonId>& sources, bool single_facebook);
  // Records reset_person_suspects for a person an edit has just made.
  void record_reset_person_suspects(undo_state::record& undo, PersonId person);
  // Marks the person deleted (the hook takes its faces without dirty_sem along for good).
  undo_state::held_value delete_person(PersonId person);

  // The undo functions: `state` is [person, faces] / [person, external ids] (global id first),
  // or the person alone for reset_person_suspects, which leaves the person's faces alone (an
  // earlier undo operation gives them back) and returns the marked row.
  static void update_faces(const dba::db_sqlite& db, const json::value& state);
  static void insert_externals(const dba::db_sqlite& db, const json::value& state);
  static void update_externals(const dba::db_sqlite& db, const json::value& state);
  static void restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows);
  static undo_state::held_value reset_person_suspects(const dba::db_sqlite& db,
                                                      const json::value& state);

 protected:
  explicit PersonsBase(const dba::db_sqlite& db);
  ~PersonsBase() override;
  // Marks the persons' faces that no worker holds (dirty_sem NULL) and releases their set at
  // once, so they are purged when this thread's transaction has ended.
  void deletePreHook(const dba::sql_boolean& condition) override;

 private:
  bool keep_faces_ = false;  // the next delete leaves the persons' faces alone
};

class Persons : public PersonsBase {
 public:
  explicit Persons(const dba::db_sqlite& db);
  ~Persons() override;
};

class FaceSuspects : public dba::table {
 public:
  explicit FaceSuspects(const dba::db_sqlite& db);
  ~FaceSuspects() override;
  void primary_key(key_columns& key) override {
    key.push_back(&faceid);
    key.push_back(&personid);
  }

  dba::column<FaceId, dba::NOT_NULL | dba::CONST> faceid{*this, "faceid"};
  dba::column<PersonId, dba::NOT_NULL | dba::CONST> personid{*this, "personid"};
  dba::column<float, dba::NOT_NULL> zvr_score{*this, "zvr_score"};
};

// The face crops: each face's picture cut along its box and fitted to 200 x 200 pixels, valid
// while its serial_number is the face's.
class ExtractedFaces : public dba::table {
 public:
  explicit ExtractedFaces(const dba::db_sqlite& db);
  ~ExtractedFaces() override;
  void primary_key(key_columns& key) override { key.push_back(&faceid); }

  static constexpr int crop_quality = 85;
  static constexpr std::uint32_t crop_version = 2;

  // A crop cut while answering a read, stored later by deferred_save.  Holds the database
  // weakly: a library closed meanwhile is not kept open for it.
  struct deferred_task {
    std::weak_ptr<dba::db_sqlite::connection> db;
    FaceId face;
    std::uint32_t serial_number;
    std::uint32_t version;
    stdx::binary jpeg;
    int width;
    int height;
  };
  // Runs a deferred save off the reading thread (the engine's event loop).  Process-wide; set
  // once at start-up.  Without one, crops cut on reads are not stored.
  using poster = std::function<void(std::function<void()>)>;
  static void set_background_poster(poster post);

  // Stores `image` fitted to the crop size as the face's crop for `serial_number`, and the
  // crop's size and that serial number in the face.  The missing-row refusal "face not found"
  // for an unknown face.  Requires the thread's UNIQUE level.
  void save_face(std::uint32_t serial_number, FaceId face, const XMPImage& image);
  // The crop of the face at `row`'s cursor (a FacesImages row with the face's box, rotation and
  // its photo's imageid, file_hash and file_size), fitted to the crop size.
  // std::runtime_error "no bounding box available for face", "failed to load image".
  static XMPImage crop_face(const FacesImages& row);
  // Cuts and stores the face's crop again (after its box moved).  Requires the thread's UNIQUE
  // level.
  void refresh_face(FaceId face);
  // The JPEG crop of the face: the stored one while it is valid, else a new cut (stored later
  // by a deferred save); fitted to `size` ("MaxWidth", "MaxHeight", "Width", "Height"; numbers
  // clamped to 1..200, anything else ignored) when that names a size.  Reads only.  Static: a
  // read needs no table object of its own.
  static stdx::binary get_face_image(const dba::db_sqlite& db, const json::value& size,
                                     FaceId face);
  static void deferred_save(const deferred_task& task);

  dba::column<FaceId, dba::NOT_NULL | dba::CONST> faceid{*this, "faceid"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number"};
  dba::column<stdx::binary, dba::NOT_NULL> extracted_face{*this, "extracted_face"};
  dba::column<std::uint32_t> version{*this, "version"};
};

class FaceTemplates : public dba::table {
 public:
  explicit FaceTemplates(const dba::db_sqlite& db);
  ~FaceTemplates() override;
  void primary_key(key_columns& key) override { key.push_back(&faceid); }

  dba::column<FaceId, dba::NOT_NULL | dba::CONST> faceid{*this, "faceid"};
  dba::column<stdx::binary, dba::NOT_NULL> zvr_template{*this, "zvr_template"};
};

// The clusters of unidentified faces, as far as the faces table needs them: the key that
// faces.clusterid refers to and the counter of the faces in each cluster.  The recognition
// workers own the rest of this table.
class FaceClusters : public dba::table {
 public:
  explicit FaceClusters(const dba::db_sqlite& db);
  ~FaceClusters() override;
  void primary_key(key_columns& key) override { key.push_back(&clusterid); }

  dba::column<ClusterId, dba::NOT_NULL | dba::CONST> clusterid{*this, "clusterid"};
  dba::column<std::uint32_t, dba::NOT_NULL> face_count{*this, "face_count", "0"};
};

// Faces that have a template.
class FacesWithTemplates : public Faces, public dba::inner_join<FaceTemplates> {
 public:
  explicit FacesWithTemplates(const dba::db_sqlite& db)
      : Faces(db), dba::inner_join<FaceTemplates>(db) {
    where_and(Faces::faceid == FaceTemplates::faceid);
  }
  decltype(Faces::faceid)& faceid = Faces::faceid;
};

// Each face with its photo's row.
class FacesImages : public Faces, public Images {
 public:
  explicit FacesImages(const dba::db_sqlite& db) : Faces(db), Images(db) {
    where_and(Faces::imageid == Images::imageid);
  }
  decltype(Faces::imageid)& imageid = Faces::imageid;
};

// Each named face with its photo's row and its person's row.
class FacesImagesPersons : public FacesImages, public Persons {
 public:
  explicit FacesImagesPersons(const dba::db_sqlite& db) : FacesImages(db), Persons(db) {
    where_and(Faces::personid == Persons::personid);
  }
  ~FacesImagesPersons() override = default;
  decltype(Faces::imageid)& imageid = Faces::imageid;
};

}  // namespace Data::Lib
