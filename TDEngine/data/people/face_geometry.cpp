// A face as clients see it: the stored box, tag and eyes (coordinates of the photo file) carried
// through the photo's edit list.  Box arithmetic runs in single precision, as the face library
// computes it, so corners agree with the crops it cut.
#include <cmath>
#include <iterator>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/member_key.hpp"
#include "icache/manipulations.hpp"
#include "zvr/images.hpp"

namespace Data::Lib {
namespace {

// True when each given column was read by the select that filled the row. A column that was read
// but holds NULL still counts, so callers test is_null() separately; that is how a member comes to
// be left out or written as null.
template <class... Columns>
bool available(const Columns&... columns) {
  return (columns.value().is_available() && ...);
}

// Rounds to the nearest integer, halves to even (the default rounding mode).
int nearest(float x) { return static_cast<int>(std::nearbyint(x)); }

json::value point_json(cv::Point p) { return json::array_type{p.x, p.y}; }

// With integer_ids the id goes through Lib::id_to_json, which the tests show turning face 1 into
// 23 and person 3 into 57; otherwise Data::id_to_json writes it.
template <class Id>
json::value write_id(Id id, bool integer_ids) {
  return integer_ids ? Lib::id_to_json(id) : Data::id_to_json(id);
}

// The box of a row: centre, size and rotation in degrees. The crop of the box is cut at the
// negated rotation, so its corners and the eyes inside it use that angle too.
struct rotated_box {
  // Reads the four box columns without a null check, so callers must first have seen that f.bbox
  // is not null. Only the rotation may be NULL, and then counts as 0 degrees.
  explicit rotated_box(const Faces& f)
      : c(static_cast<float>(f.bbox_x.get()), static_cast<float>(f.bbox_y.get())),
        w(static_cast<float>(f.bbox_w.get())),
        h(static_cast<float>(f.bbox_h.get())),
        degrees(f.bbox_rotate.is_null() ? 0.0f : f.bbox_rotate.get()) {}

  // top-left, top-right, bottom-left, bottom-right.
  std::array<cv::Point2f, 4> corners() const {
    // For a 40 x 60 box at (100, 80) turned by 90 degrees the top-left corner comes out at (130,
    // 60): the names belong to the box, not to the photo's axes.
    std::array<cv::Point2f, 4> out;
    zvr::rotate_point({w, h}, c, out[0], out[1], out[2], out[3], -degrees);
    return out;
  }
  // The eye in the crop of the box, scaled to the stored crop's size.
  json::value in_crop(cv::Point2f eye, cv::Size crop) const {
    // rotate_offset gives the eye relative to the box's top-left corner with the turn undone. The
    // centre of a 40 x 40 box is (20, 20), which in a 100 x 100 crop becomes 20 * 100 / 40 = 50 on
    // each axis.
    const cv::Point2f p = zvr::rotate_offset(eye, c, {w, h}, -degrees);
    const auto x = static_cast<float>(static_cast<double>(p.x) * crop.width / w);
    const auto y = static_cast<float>(static_cast<double>(p.y) * crop.height / h);
    return json::array_type{static_cast<double>(x), static_cast<double>(y)};
  }

  cv::Point2f c;
  float w, h, degrees;
};

// Corners become whole pixels before map_point sees them. A box 5 wide centred at x = 100 has
// edges at 97.5 and 102.5, which give 98 and 102.
cv::Point rounded(cv::Point2f p) { return {nearest(p.x), nearest(p.y)}; }

// Appends members; a key set again later takes the later value (object_of).
struct member_sink {
  // Borrowed from the caller, so the list must outlive the sink; entries already in it stay in
  // front of the new ones.
  Faces::member_list& members;
  void set(const json::string_type& key, json::value v) { members.emplace_back(key, std::move(v)); }
};

// Leaves out bbox_rotate: null box members can be written without it, while code that builds a
// rotated_box checks it separately.
bool box_available(const Faces& f) { return available(f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h); }

bool image_size_known(const FacesImages& row) {
  return available(row.image_width, row.image_height) && !row.size.is_null();
}

}  // namespace

// Covers the columns face_geometry_members reads. Taking one out raises no error; the members
// built on it are dropped, or in the case of the crop's eyes become null.
dba::select_set Faces::face_geometry_columns(FacesImages& r) {
  return dba::select_set(r.faceid, r.Faces::imageid, r.personid, r.present, r.image_date,
                         r.Faces::serial_number, r.left_eye_x, r.left_eye_y, r.right_eye_x,
                         r.right_eye_y, r.image_width, r.image_height, r.manipulations, r.tag_x,
                         r.tag_y, r.bbox_x, r.bbox_y, r.bbox_w, r.bbox_h, r.bbox_rotate,
                         r.face_width, r.face_height);
}

// Works in two stages. Members that need only the face row, and the nulls for missing values, come
// first; positions on the photo follow once the photo is known to be present and sized. The FaceId
// written is the argument, not the row's column.
void Faces::face_geometry_members(const FacesImages& row, bool integer_ids, FaceId face,
                                  const json::value& manipulations, member_list& members) {
  const Faces& f = row;
  member_sink out{members};
  out.set(member_key<"FaceId">(), write_id(face, integer_ids));
  // An absent photo gives a null ImageId, although the row still holds the id.
  if (available(f.imageid, row.present))
    out.set(member_key<"ImageId">(),
            row.present.get() ? write_id(f.imageid.get(), integer_ids) : json::value());
  if (available(f.personid))
    out.set(member_key<"PersonId">(),
            write_id(f.personid.is_null() ? PersonId() : f.personid.get(), integer_ids));
  if (available(f.serial_number))
    out.set(member_key<"SN">(),
            f.serial_number.is_null() ? json::value() : json::value(f.serial_number.get()));

  // These flags say only that the columns were read; each use below adds its own null test.
  const bool box_known = box_available(f);
  const bool eyes_known = available(f.left_eye_x, f.left_eye_y, f.right_eye_x, f.right_eye_y);
  const bool tag_known = available(f.tag_x, f.tag_y);
  if (available(f.face_width, f.face_height)) {
    if (f.face_size.is_null()) {
      out.set(member_key<"FaceDimensions">(), json::value());
    } else {
      const cv::Size crop(f.face_width.get(), f.face_height.get());
      out.set(member_key<"FaceDimensions">(), json::array_type{crop.width, crop.height});
      // Both eyes stay null unless the box and both eyes are complete, so one missing eye blanks
      // the pair. With no crop size the two members are not written at all.
      json::value left, right;
      if (eyes_known && box_known && available(f.bbox_rotate) && !f.left_eye.is_null() &&
          !f.right_eye.is_null() && !f.bbox.is_null()) {
        const rotated_box box(f);
        left = box.in_crop(*std::optional<cv::Point2f>(f.left_eye), crop);
        right = box.in_crop(*std::optional<cv::Point2f>(f.right_eye), crop);
      }
      out.set(member_key<"FaceLeftEye">(), left);
      out.set(member_key<"FaceRightEye">(), right);
    }
  }
  // Provisional: when the box can supply a derived tag, a later ImageTag entry replaces this null
  // because object_of keeps the last one.
  if (tag_known && f.tag.is_null()) out.set(member_key<"ImageTag">(), json::value());
  if (box_known && f.bbox.is_null()) {
    out.set(member_key<"ImageBox">(), json::value());
    out.set(member_key<"ImageTopLeft">(), json::value());
    out.set(member_key<"ImageTopRight">(), json::value());
    out.set(member_key<"ImageBottomLeft">(), json::value());
    out.set(member_key<"ImageBottomRight">(), json::value());
  }
  const bool eyes_null = eyes_known && (f.left_eye.is_null() || f.right_eye.is_null());
  if (eyes_null) {
    out.set(member_key<"ImageLeftEye">(), json::value());
    out.set(member_key<"ImageRightEye">(), json::value());
  }

  // Nulls already appended stay in the list, but no Raw or mapped member is added for an absent
  // photo or one of unknown size.
  if (!available(f.imageid, row.present, row.manipulations) || !image_size_known(row) ||
      !row.present.get())
    return;
  const cv::Size size = *std::optional<cv::Size>(row.size);
  // A non-empty list from the caller replaces the photo's stored one. Null and an empty array both
  // fall back to the stored list, so passing [] does not ask for unedited coordinates.
  json::value list = manipulations;
  if (list.is_null() || (list.is_array() && list.get_array().empty()))
    list = row.manipulations.is_null() ? json::value(json::array_type())
                                       : json::value(row.manipulations.get());
  const auto map = [&](cv::Point p) { return image_transformation::map_point(p, size, list); };

  if (tag_known && !f.tag.is_null()) {
    const cv::Point tag(f.tag_x.get(), f.tag_y.get());
    out.set(member_key<"ImageTag">(), point_json(map(tag)));
    out.set(member_key<"RawTag">(), point_json(tag));
  }
  if (box_known && available(f.bbox_rotate) && !f.bbox.is_null()) {
    const rotated_box box(f);
    out.set(member_key<"RawBox">(),
            json::array_type{f.bbox_x.get(), f.bbox_y.get(), f.bbox_w.get(), f.bbox_h.get(),
                             static_cast<double>(box.degrees)});
    const cv::Point centre = map(cv::Point(f.bbox_x.get(), f.bbox_y.get()));
    // Edits turn the box by adding to its angle; the sum is not wrapped here. Width and height are
    // passed on as stored, neither scaled nor swapped.
    const auto angle = static_cast<float>(box.degrees + image_transformation::total_rotation(list));
    out.set(member_key<"ImageBox">(), json::array_type{centre.x, centre.y, f.bbox_w.get(),
                                                       f.bbox_h.get(), static_cast<double>(angle)});
    const std::array<cv::Point2f, 4> corners = box.corners();
    std::array<cv::Point, 4> mapped;
    for (std::size_t i = 0; i < corners.size(); ++i) mapped[i] = map(rounded(corners[i]));
    out.set(member_key<"ImageTopLeft">(), point_json(mapped[0]));
    out.set(member_key<"ImageTopRight">(), point_json(mapped[1]));
    out.set(member_key<"ImageBottomLeft">(), point_json(mapped[2]));
    out.set(member_key<"ImageBottomRight">(), point_json(mapped[3]));
    if (tag_known && f.tag.is_null()) {
      // A third of the way along the top edge from the top-right corner.
      const cv::Point2f& tl = corners[0];
      // With corners (80, 50) and (120, 50) the x is (2 * 120 + 80) / 3 = 106.67. RawTag rounds it
      // to 107, while ImageTag divides the mapped integers and drops the fraction, giving 106.
      const cv::Point2f& tr = corners[1];
      out.set(member_key<"RawTag">(),
              json::array_type{nearest((2 * tr.x + tl.x) / 3), nearest((2 * tr.y + tl.y) / 3)});
      out.set(member_key<"ImageTag">(), json::array_type{(2 * mapped[1].x + mapped[0].x) / 3,
                                                         (2 * mapped[1].y + mapped[0].y) / 3});
    }
  }
  if (eyes_known && !eyes_null) {
    // Eyes lose their fraction here, unlike corners, which are rounded: 112.5 becomes 112.
    const auto truncated = [](cv::Point2f p) {
      return cv::Point(static_cast<int>(p.x), static_cast<int>(p.y));
    };
    out.set(member_key<"ImageLeftEye">(),
            point_json(map(truncated(*std::optional<cv::Point2f>(f.left_eye)))));
    out.set(member_key<"ImageRightEye">(),
            point_json(map(truncated(*std::optional<cv::Point2f>(f.right_eye)))));
  }
}

// Moves the entries out, then clears the list so that no moved-from values remain and the caller
// can fill it again.
json::object_type Faces::object_of(member_list& members) {
  json::object_type object = json::object_type::from_unordered(
      std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()),
      stdx::keep_duplicate::last);
  members.clear();
  return object;
}

json::value Faces::face_geometry_json(const FacesImages& row, bool integer_ids, FaceId face,
                                      const json::value& manipulations) {
  member_list members;
  face_geometry_members(row, integer_ids, face, manipulations, members);
  return json::value(object_of(members));
}

// Takes the list exactly as given, with no fallback to the photo's stored edits, and does not look
// at present. On false the corners are left untouched; on true they are in the order of
// rotated_box::corners.
bool Faces::face_box_corners(const FacesImages& row, const json::value& manipulations,
                             std::array<cv::Point, 4>& corners) {
  const Faces& f = row;
  if (!box_available(f) || !available(f.bbox_rotate) || !image_size_known(row) || f.bbox.is_null())
    return false;
  const cv::Size size = *std::optional<cv::Size>(row.size);
  const std::array<cv::Point2f, 4> exact = rotated_box(f).corners();
  for (std::size_t i = 0; i < exact.size(); ++i)
    corners[i] = image_transformation::map_point(rounded(exact[i]), size, manipulations);
  return true;
}

}  // namespace Data::Lib
