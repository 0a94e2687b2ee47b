/*
 * Replaces a photo's stored faces with a fresh detection, in one transaction that commits at the
 * end or not at all. Once the photo's turn is confirmed, store_faces deletes the unnamed rows,
 * pairs the remaining named rows with detections, turns unpaired rows that have eyes into plain
 * boxes, and then updates or inserts one row per detection. Matching and cropping work in the
 * turned detection frame, while stored positions are mapped back to the loaded photo. The
 * detections, their scaled copies and the carried ids share one index, and `assigned` tells the
 * later steps which named faces are taken.
 */
#include "TDEngine/faces/store_faces.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "icache/manipulations.hpp"
#include "zvr/images.hpp"

namespace Logic::face_detection {

namespace {

using Data::Lib::FaceId;
using Data::Lib::Faces;

// Growth of boxes computed from eyes, in new rows and downgraded ones alike: eyes 40 apart give a
// width of 124, stored as 148.
constexpr float k_full_box_growth = 1.2f;
// Growth of a detected box used as it is: 50 x 60 is stored as 65 x 78.
constexpr float k_simple_box_growth = 1.3f;
// The detected eye landmarks sit a little low on the eyes: both move up by this share of their
// distance (perpendicular to the eye line).
constexpr float k_eye_lift = 0.0467f;

// The loaded photo's point nearest to `p`.
cv::Point2f clamp_to(cv::Point2f p, cv::Size size) {
  // The last valid pixel is size - 1, so 640 x 480 allows 0..639 and 0..479. The size must be at
  // least 1 x 1, because std::clamp needs its lower bound not above the upper one.
  return {std::clamp(p.x, 0.0f, static_cast<float>(size.width - 1)),
          std::clamp(p.y, 0.0f, static_cast<float>(size.height - 1))};
}

// A face in the detection frame: what was found, scaled back by the detection's factor.
struct scaled_face {
  cv::Point2f centre;
  cv::Size2f size;
  // An angle, so the scale factor leaves it as detected.
  float roll;
  std::optional<cv::Point2f> eye_a;  // category 1, stored as the left eye
  std::optional<cv::Point2f> eye_b;  // category 0, stored as the right eye
};

// With s = 2 a 20 x 30 face at (100, 50) becomes 40 x 60 at (200, 100). If a category occurs
// twice, the later landmark wins; categories other than 0 and 1 are dropped.
scaled_face scale_face(const detected_face& face, float s) {
  scaled_face out{{face.x * s, face.y * s}, {face.width * s, face.height * s}, face.roll, {}, {}};
  for (const landmark& l : face.landmarks) {
    const cv::Point2f p(l.x * s, l.y * s);
    if (l.category == 1) out.eye_a = p;
    if (l.category == 0) out.eye_b = p;
  }
  return out;
}

// The reference point of a named face in the detection frame, from its eyes, its box or its tag.
std::optional<cv::Point> reference_point(const Faces& f, cv::Size loaded,
                                         const json::value& quarter) {
  using image_transformation::map_point;
  // Eyes count only as a complete set of four coordinates; with one missing, the box and then the
  // tag are tried.
  if (!f.left_eye_x.is_null() && !f.left_eye_y.is_null() && !f.right_eye_x.is_null() &&
      !f.right_eye_y.is_null()) {
    const cv::Point a = map_point(
        cv::Point(static_cast<int>(f.left_eye_x.get()), static_cast<int>(f.left_eye_y.get())),
        loaded, quarter);
    const cv::Point b = map_point(
        cv::Point(static_cast<int>(f.right_eye_x.get()), static_cast<int>(f.right_eye_y.get())),
        loaded, quarter);
    // Integer midpoint of the two mapped eyes: x of 305 and 335 gives 320. Fractions were already
    // cut before mapping, so the point can be off by a pixel or two, which is small against the
    // matching radius of an ordinary face.
    return cv::Point((a.x + b.x) / 2, (a.y + b.y) / 2);
  }
  // bbox_x and bbox_y hold the centre of the box, not a corner, so they can be compared with a
  // detected centre directly.
  if (!f.bbox_x.is_null() && !f.bbox_y.is_null())
    return map_point(cv::Point(f.bbox_x.get(), f.bbox_y.get()), loaded, quarter);
  if (!f.tag_x.is_null() && !f.tag_y.is_null())
    return map_point(cv::Point(f.tag_x.get(), f.tag_y.get()), loaded, quarter);
  return std::nullopt;
}

// Which named face each detected face carries over: the nearest pairs within the detected
// face's smaller side win; a named face goes to one detected face at most and back.
std::vector<std::optional<FaceId>> carry_over(const dba::db_sqlite& db, const detection_result& r,
                                              const std::vector<scaled_face>& found,
                                              const json::value& quarter,
                                              std::set<FaceId>& assigned) {
  // One entry per detection, in the order of `found`; an empty entry makes store_faces insert a
  // new row.
  std::vector<std::optional<FaceId>> ids(found.size());
  Faces named(db);
  // The query does not test personid: it relies on delete_unnamed having run, so that the rows
  // left for this photo are the named ones.
  const std::uint32_t n =
      dba::select_set(named.faceid, named.left_eye_x, named.left_eye_y, named.right_eye_x,
                      named.right_eye_y, named.bbox_x, named.bbox_y, named.tag_x, named.tag_y)
          .select(named.imageid == r.image, dba::sql_boolean::constant(true),
                  dba::order_by{{named.faceid, dba::ascending}});
  std::multimap<float, std::pair<std::size_t, FaceId>> candidates;
  for (std::uint32_t row = 0; row < n; ++row) {
    named.set_row(row);
    const FaceId id = named.faceid.get();
    const std::optional<cv::Point> p = reference_point(named, r.loaded, quarter);
    // A row without eyes, box or tag has no position to match. It stays out of `assigned`, and
    // lacking eyes it is not downgraded either, so it is left as it was.
    if (!p) {
      TD_LOG(applog::WARNING) << "face " << id.value << " is invalid";
      continue;
    }
    for (std::size_t j = 0; j < found.size(); ++j) {
      // The radius comes from the detected size before any growth. Squared distances spare the
      // square root, and the comparison is strict: for a 50 x 60 face 49 pixels match (2401 <
      // 2500) and 50 do not.
      const float radius = std::min(found[j].size.width, found[j].size.height);
      const float dx = found[j].centre.x - static_cast<float>(p->x);
      const float dy = found[j].centre.y - static_cast<float>(p->y);
      const float d2 = dx * dx + dy * dy;
      if (d2 < radius * radius) candidates.emplace(d2, std::make_pair(j, id));
    }
  }
  // The multimap yields the pairs from nearest to farthest, so taking the first pair whose two
  // sides are both free is a greedy matching. Equal distances keep insertion order: the lower face
  // id first, then the lower detection index.
  for (const auto& [d2, pair] : candidates) {
    const auto& [j, id] = pair;
    if (ids[j] || assigned.count(id)) continue;
    ids[j] = id;
    assigned.insert(id);
  }
  return ids;
}

// Named faces with eyes that no detection matched keep a box made from their eyes.
void downgrade_unmatched(const dba::db_sqlite& db, const detection_result& r,
                         const std::set<FaceId>& assigned) {
  Faces f(db);
  const std::uint32_t n =
      dba::select_set(f.faceid, f.left_eye_x, f.left_eye_y, f.right_eye_x, f.right_eye_y,
                      f.serial_number)
          .select(f.imageid == r.image && dba::not_in_values(f.faceid, assigned) &&
                      dba::is_not_null(f.left_eye_x) && dba::is_not_null(f.left_eye_y) &&
                      dba::is_not_null(f.right_eye_x) && dba::is_not_null(f.right_eye_y),
                  dba::sql_boolean::constant(true), dba::order_by{{f.faceid, dba::ascending}});
  struct downgrade {
    FaceId id;
    cv::Point2f left, right;
    std::uint32_t serial;
  };
  // Rows are copied out first, so that the updates below do not run while the result set is still
  // being read.
  std::vector<downgrade> rows;
  for (std::uint32_t row = 0; row < n; ++row) {
    f.set_row(row);
    rows.push_back({f.faceid.get(),
                    {f.left_eye_x.get(), f.left_eye_y.get()},
                    {f.right_eye_x.get(), f.right_eye_y.get()},
                    f.serial_number.get()});
  }
  Faces update(db);
  for (const downgrade& d : rows) {
    TD_LOG(applog::INFO) << "downgrading detected face " << d.id.value;
    cv::Point2f centre;
    cv::Size2f size;
    float angle = 0;
    // The eyes are stored in the loaded frame, so centre and angle need no mapping here, unlike in
    // store_faces. Eyes at (100, 200) and (200, 200) give the centre (150, 212) and, after growth,
    // a 372 x 456 box.
    zvr::face_box_from_eyes(d.right, d.left, centre, size, angle);
    centre = clamp_to(centre, r.loaded);
    update.bbox_x.set(cvRound(centre.x));
    update.bbox_y.set(cvRound(centre.y));
    update.bbox_w.set(static_cast<std::int32_t>(size.width * k_full_box_growth));
    update.bbox_h.set(static_cast<std::int32_t>(size.height * k_full_box_growth));
    update.bbox_rotate.set(-angle);
    // Without eyes the face counts as a plain box: a later run places it by bbox_x and bbox_y, and
    // the null dirty_sem keeps it from marking its person in mark_persons.
    update.left_eye_x.set_null();
    update.left_eye_y.set_null();
    update.right_eye_x.set_null();
    update.right_eye_y.set_null();
    update.dirty_sem.set_null();
    update.serial_number.set(d.serial + 1);
    update.update(update.faceid == d.id);
  }
}

// Removes the unnamed faces of the photo with their crops and templates: a new face may get a
// removed face's id again and must not inherit its rows.
void delete_unnamed(const dba::db_sqlite& db, Data::Lib::ImageId image) {
  Faces faces(db);
  const dba::sql_boolean unnamed = faces.imageid == image && dba::is_null(faces.personid);
  // Collected before anything is deleted: templates and crops are looked up by face id, and once
  // the face rows are gone nothing would tell which ids belonged to this photo.
  const std::set<FaceId> ids = dba::select_distinct_ids(faces.faceid, unnamed);
  if (ids.empty()) return;
  Data::Lib::FaceTemplates templates(db);
  templates.deleteWhere(dba::in_values(templates.faceid, ids));
  Data::Lib::ExtractedFaces crops(db);
  crops.deleteWhere(dba::in_values(crops.faceid, ids));
  faces.deleteWhere(unnamed);
}

// A carried-over face may still have the template of an earlier detection, so the old row goes
// before the new one is inserted.
void write_template(const dba::db_sqlite& db, FaceId face, const stdx::binary& bytes) {
  Data::Lib::FaceTemplates templates(db);
  templates.deleteWhere(templates.faceid == face);
  templates.faceid.set(face);
  templates.zvr_template.set(bytes);
  templates.insert();
}

// Must run after the faces are written, since it reads the dirty_sem values they were given. The
// ids come as sets, so a person with two faces in the photo is raised by one, not two.
void mark_persons(const dba::db_sqlite& db, Data::Lib::ImageId image) {
  Faces faces(db);
  const std::set<Data::Lib::PersonId> named = dba::select_distinct_ids(
      faces.personid, faces.imageid == image && dba::is_not_null(faces.personid));
  if (named.empty()) return;
  const std::set<Data::Lib::PersonId> surviving = dba::select_distinct_ids(
      faces.personid, faces.imageid == image && dba::is_not_null(faces.personid) &&
                          dba::is_not_null(faces.dirty_sem));
  Data::Lib::Persons persons(db);
  if (!surviving.empty()) {
    persons.dirty_sem.set(persons.dirty_sem + 1);
    persons.update(dba::in_values(persons.personid, surviving));
  }
  // Looks at all persons named in the photo, including those whose faces here have no eyes; a
  // thumbnail already chosen is not replaced.
  const std::set<Data::Lib::PersonId> without_thumbnail = dba::select_distinct_ids(
      persons.personid, dba::in_values(persons.personid, named) && dba::is_null(persons.thumbid));
  for (const Data::Lib::PersonId person : without_thumbnail) {
    Data::Lib::Persons chooser(db);
    chooser.auto_select_thumbnail(person);
  }
}

}  // namespace

json::array_type normalize_rotation(const json::array_type& edits) {
  json::array_type out;
  for (const json::value& edit : edits) {
    if (edit.get_object().count("rotate") == 0) continue;
    const double angle = edit.member_or_null("rotate").as_real();
    // Has to come before the integer cast below, which is undefined for NaN and infinity.
    if (!std::isfinite(angle)) return out;
    // fmod keeps huge angles exact enough to round; the table is the quarter nearest, halves up.
    const double quarters = std::floor(std::fmod(angle, 360.0) / 90.0 + 0.5);
    // The mask also folds negative turns: -450 leaves -90 after fmod, which floors to -1, and -1 &
    // 3 is 3, so 270.
    const int k = static_cast<int>(static_cast<long long>(quarters) & 3);
    // No turn is written as the empty list and not as a 0 step, so that lists compared by
    // store_faces are equal whenever their turns are.
    if (k == 0) return out;
    json::value step = json::value::make_object();
    step["rotate"] = json::value(k * 90);
    out.push_back(std::move(step));
    return out;
  }
  return out;
}

bool store_faces(const dba::db_sqlite& db, const detection_result& r) {
  using namespace Data::Lib;
  // One UNIQUE level from the rotation check to the commit: an edit that turns the photo either
  // commits before the check or waits for this commit.
  Notifier transaction(std::make_shared<dba::db_sqlite>(db));

  const json::value quarter{json::array_type(r.quarter)};
  {
    Images images(db);
    // If the photo's row is gone the check is passed over; the update of `processed` further down
    // then finds no row and its assertion prevents the commit.
    if (dba::select_set(images.manipulations).select(images.imageid == r.image) != 0) {
      const json::array_type edits =
          images.manipulations.is_null() ? json::array_type() : images.manipulations.get();
      // Both sides are reduced to the quarter turn, so a crop or other edit made meanwhile does
      // not reject the result. Nothing has been written yet at this point.
      if (json::value(normalize_rotation(edits)) != quarter) return false;
    }
  }

  // Before carry_over, which would otherwise treat unnamed rows as candidates.
  delete_unnamed(db, r.image);

  std::vector<scaled_face> found;
  found.reserve(r.faces.size());
  for (const detected_face& face : r.faces) found.push_back(scale_face(face, r.scale));

  std::set<FaceId> assigned;
  const std::vector<std::optional<FaceId>> ids = carry_over(db, r, found, quarter, assigned);
  downgrade_unmatched(db, r, assigned);

  // Serial numbers of the carried-over faces, needed to save their crops under the number the row
  // already has.
  std::map<FaceId, std::uint32_t> sn_map;
  {
    Faces kept(db);
    const std::uint32_t n = dba::select_set(kept.faceid, kept.serial_number)
                                .select(dba::in_values(kept.faceid, assigned));
    for (std::uint32_t row = 0; row < n; ++row) {
      kept.set_row(row);
      sn_map[kept.faceid.get()] = kept.serial_number.get();
    }
  }

  const float total_rotation = image_transformation::total_rotation(quarter);
  const zvr::raw_image_ptr full = zvr::raw_image_from_iplimage(r.turned);
  ExtractedFaces crops(db);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const scaled_face& f = found[i];
    const detected_face& d = r.faces[i];
    TD_LOG(applog::DEBUG) << "zvr: face " << d.confidence
                          << (d.landmarks.empty() ? "" : " with landmarks");
    Faces row(db);
    cv::Point2f centre = f.centre;
    cv::Size2f size;
    float angle = 0;
    const stdx::binary* template_bytes = nullptr;
    // Eyes without a template are not enough: such a face takes the plain branch and is stored
    // without eyes.
    if (f.eye_a && f.eye_b && d.template_bytes) {
      zvr::face_box_from_eyes(*f.eye_b, *f.eye_a, centre, size, angle);
      size.width *= k_full_box_growth;
      size.height *= k_full_box_growth;
      // Perpendicular to the line between the eyes. For a = (300, 200) and b = (340, 200) it is
      // (0, -1.868), upwards in the picture. It is applied before mapping, as "up" refers to the
      // turned photo, and the box above uses the eyes without it.
      const cv::Point2f lift(k_eye_lift * (f.eye_b->y - f.eye_a->y),
                             k_eye_lift * (f.eye_a->x - f.eye_b->x));
      const cv::Point2f left =
          image_transformation::map_point_v(*f.eye_a + lift, r.loaded, quarter);
      const cv::Point2f right =
          image_transformation::map_point_v(*f.eye_b + lift, r.loaded, quarter);
      row.left_eye_x.set(left.x);
      row.left_eye_y.set(left.y);
      row.right_eye_x.set(right.x);
      row.right_eye_y.set(right.y);
      row.dirty_sem.set(1u);
      template_bytes = &*d.template_bytes;
    } else {
      size = cv::Size2f(f.size.width * k_simple_box_growth, f.size.height * k_simple_box_growth);
      angle = f.roll;
      // Set to null explicitly because the row may be a carried-over one whose eyes from an
      // earlier detection have to go.
      row.left_eye_x.set_null();
      row.left_eye_y.set_null();
      row.right_eye_x.set_null();
      row.right_eye_y.set_null();
      row.dirty_sem.set_null();
    }
    // A box centre can fall outside the photo near an edge; the stored one is held inside. Only
    // the position is mapped: width and height stay as in the turned photo, and bbox_rotate
    // accounts for the turn.
    const cv::Point2f stored =
        clamp_to(image_transformation::map_point_v(centre, r.loaded, quarter), r.loaded);
    row.bbox_x.set(static_cast<std::int32_t>(stored.x));
    row.bbox_y.set(static_cast<std::int32_t>(stored.y));
    row.bbox_w.set(static_cast<std::int32_t>(size.width));
    row.bbox_h.set(static_cast<std::int32_t>(size.height));
    // A quarter of 90 and a roll of 5 are stored as -95.
    row.bbox_rotate.set(-total_rotation - angle);

    FaceId id;
    std::uint32_t serial = 0;
    if (ids[i]) {
      id = *ids[i];
      const auto it = sn_map.find(id);
      TD_ASSERT(it != sn_map.end());
      serial = it->second;
      row.serial_number.set(serial);
      // personid and the tag are not set here, which is how a carried-over face keeps them.
      row.update(row.faceid == id);
    } else {
      row.imageid.set(r.image);
      row.insert(&row.faceid);
      id = row.faceid.get();
    }

    // Cut from the turned photo, hence the unmapped centre and angle rather than the stored ones.
    // A failure throws before the commit, so the rows already written for this photo are dropped
    // too.
    const zvr::raw_image_ptr crop = zvr::crop_raw_image(size, full, centre, angle);
    if (!crop) throw std::runtime_error("face extraction failed");
    const std::shared_ptr<const cv::Mat> picture = zvr::iplimage_from_raw_image(crop);
    crops.save_face(serial, id, XMPImage(*picture));
    if (template_bytes) write_template(db, id, *template_bytes);
  }

  Images done(db);
  done.processed.set(static_cast<Images::processed_flag>(2));
  // Written in the same commit as the faces, so the flag and the rows cannot disagree after a
  // failure.
  if (done.update(done.imageid == r.image) != 1) TD_ASSERT(!"database failure");

  mark_persons(db, r.image);

  TD_LOG(applog::INFO) << "do_face_detection: commit";
  transaction.commit();
  TD_LOG(applog::INFO) << "do_face_detection: done";
  return true;
}

}  // namespace Logic::face_detection
