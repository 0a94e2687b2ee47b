/*
 * Exercises the reduction of edit lists to a quarter turn, then stores hand-made detections in a
 * real library and compares the resulting rows. The fixture holds one photo with id 1; tests add
 * persons and existing faces, pass a detection_result to store_faces and read the tables back as
 * text through SQL. Expected numbers follow from the growth factors, the eye lift and the matching
 * radius. The last fixture makes a disk sync fail, to show that the commit takes effect as a
 * whole.
 */
#include "TDEngine/faces/store_faces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "dba/failing_vfs.hpp"
#include "dba/transaction.hpp"
#include "icache/manipulations.hpp"
#include "json/decode_json.hpp"

namespace store_faces_test {

using namespace Logic::face_detection;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

json::array_type edits(const std::string& text) { return json::decode_json(text).get_array(); }

std::string text(const json::array_type& list) {
  return Data::testing::json_text(json::value(json::array_type(list)));
}

// Traces of the rounding: 44 gives 0.49 + 0.5, floored to 0, so no turn; 135 gives 1.5 + 0.5 = 2,
// so 180. Halves go up and not away from zero, which is why 45 becomes 90 but -45 becomes nothing.
TEST(NormalizeRotation, QuarterTurnOfTheFirstRotateEdit) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[]", "[]"},
      {"[{\"rotate\":45}]", "[{\"rotate\":90}]"},
      {"[{\"rotate\":44}]", "[]"},
      {"[{\"rotate\":360}]", "[]"},
      {"[{\"rotate\":-90}]", "[{\"rotate\":270}]"},
      {"[{\"rotate\":135}]", "[{\"rotate\":180}]"},
      {"[{\"rotate\":\"90\"}]", "[{\"rotate\":90}]"},
      {"[{\"rotate\":-45}]", "[]"},
      {"[{\"rcrop\":[1,2,3,4]},{\"rotate\":270}]", "[{\"rotate\":270}]"},
      {"[{\"rotate\":90},{\"rotate\":90}]", "[{\"rotate\":90}]"},
      {"[{\"mirror\":true}]", "[]"},
      {"[{\"rotate\":1e300}]", "[]"},  // a whole number of turns
      {"[{\"rotate\":-450}]", "[{\"rotate\":270}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(normalize_rotation(edits(c.in))), c.out) << c.in;

  // Built by hand, as JSON text has no way to write NaN.
  json::value step = json::value::make_object();
  step["rotate"] = json::value(std::numeric_limits<double>::quiet_NaN());
  json::array_type nan;
  nan.push_back(step);
  EXPECT_TRUE(normalize_rotation(nan).empty());
  // The reduction stops at the first "rotate", so a non-object before it throws and one after it
  // is not reached.
  EXPECT_THROW(normalize_rotation(edits("[3,{\"rotate\":90}]")), json::bad_get);
  EXPECT_NO_THROW(normalize_rotation(edits("[{\"rotate\":90},3]")));
}

// `x` and `y` are the centre. Without landmarks and template the face takes the plain-box branch
// of store_faces.
detected_face simple(float x, float y, float w, float h, float roll = 0) {
  detected_face f;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  f.roll = roll;
  return f;
}

// A face with both eyes (category 1 at `a`, category 0 at `b`) and a template.
detected_face with_eyes(cv::Point2f a, cv::Point2f b, const std::string& templ = "T") {
  // The 60 x 60 size does not shape the stored box when eyes and template are present, but it
  // still sets the matching radius to 60 pixels.
  detected_face f = simple((a.x + b.x) / 2, (a.y + b.y) / 2, 60, 60);
  f.landmarks = {{1, a.x, a.y}, {0, b.x, b.y}};
  f.template_bytes = stdx::binary(templ.data(), templ.size());
  return f;
}

// A face row that exists before the detection. Unset optionals leave their columns unset, and
// `box` gives only the centre, so bbox_w and bbox_h stay NULL. With neither eyes nor box the face
// has no position to match.
struct named_face {
  std::optional<cv::Point2f> left, right;
  std::optional<cv::Point> box;
  std::uint32_t serial = 0;
  std::optional<std::uint32_t> dirty = 1;
};

class StoreFacesTest : public Data::testing::library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    edit([&] { add_image(1); });
  }

  // The scale and quarter must fit the faces passed in: their coordinates are detection-picture
  // pixels of the turned photo.
  detection_result result(std::vector<detected_face> faces, float scale = 1,
                          const json::array_type& quarter = {}) {
    detection_result r;
    r.image = ImageId(1);
    r.loaded = cv::Size(640, 480);
    r.quarter = quarter;
    r.scale = scale;
    r.faces = std::move(faces);
    // Any non-empty quarter swaps the sides, so pass a turn of 90 or 270 here; 180 would need the
    // unswapped size.
    const cv::Size turned = quarter.empty() ? r.loaded : cv::Size(480, 640);
    r.turned = cv::Mat(turned, CV_8UC3, cv::Scalar(90, 120, 150));
    return r;
  }

  bool store(const detection_result& r) { return store_faces(db_, r); }

  PersonId add_person() {
    Data::Lib::Persons persons(db_);
    std::optional<PersonId> id;
    edit([&] {
      persons.first_name.set("P");
      persons.insert(&persons.personid);
      id = persons.personid.get();
    });
    return *id;
  }

  // Without a person the face is unnamed, and a successful store deletes it.
  FaceId add_face(std::optional<PersonId> person, const named_face& n) {
    Data::Lib::Faces faces(db_);
    std::optional<FaceId> id;
    edit([&] {
      faces.imageid.set(ImageId(1));
      if (person) faces.personid.set(*person);
      if (n.left) {
        faces.left_eye_x.set(n.left->x);
        faces.left_eye_y.set(n.left->y);
      }
      if (n.right) {
        faces.right_eye_x.set(n.right->x);
        faces.right_eye_y.set(n.right->y);
      }
      if (n.box) {
        faces.bbox_x.set(n.box->x);
        faces.bbox_y.set(n.box->y);
      }
      faces.serial_number.set(n.serial);
      if (n.dirty) faces.dirty_sem.set(*n.dirty);
      faces.insert(&faces.faceid);
      id = faces.faceid.get();
    });
    return *id;
  }

  std::string q(const std::string& query) { return sql("library.db", query); }
  // Templates and crops live in databases of their own, so they are attached under the schema
  // names used in the queries. The output of several statements comes back as one string, in
  // order.
  std::string q_attached(const std::string& query) {
    return sql("library.db", "ATTACH '" + path("faces.db") + "' AS faces; ATTACH '" +
                                 path("templates.db") + "' AS templates; " + query);
  }
  // "faceid|personid|bbox_x|bbox_y|bbox_w|bbox_h|bbox_rotate|eyes|dirty_sem|serial" per face.
  std::string faces() {
    // Joining with || gives NULL as soon as one coordinate is NULL, so missing eyes print as a
    // single '-'. Box columns have no such fallback and print as empty fields.
    return q(
        "SELECT faceid, IFNULL(personid,'-'), bbox_x, bbox_y, bbox_w, bbox_h, "
        "round(bbox_rotate,3), IFNULL(round(left_eye_x,3)||','||round(left_eye_y,3)||' '||"
        "round(right_eye_x,3)||','||round(right_eye_y,3),'-'), IFNULL(dirty_sem,'-'), "
        "serial_number FROM faces WHERE _df IS NULL ORDER BY faceid");
  }
  // Faces, templates and crops that exist without a live face.
  std::string orphans() {
    return q_attached(
        "SELECT 't', faceid FROM templates.face_templates WHERE faceid NOT IN "
        "(SELECT faceid FROM main.faces WHERE _df IS NULL) UNION ALL SELECT 'c', faceid FROM "
        "faces.face_extracted WHERE faceid NOT IN (SELECT faceid FROM main.faces WHERE _df IS "
        "NULL)");
  }
};

TEST_F(StoreFacesTest, FaceWithEyesAndTemplate) {
  ASSERT_TRUE(store(result({with_eyes({300, 200}, {340, 200})})));
  // Eyes lifted by 0.0467 x 40; box 0.12 x 40 below their midpoint, 3.1 x 3.8 eye distances
  // grown by 1.2.
  EXPECT_EQ(faces(), "1|-|320|204|148|182|0.0|300.0,198.132 340.0,198.132|1|0\n");
  EXPECT_EQ(q("SELECT processed FROM images WHERE imageid = 1"), "2\n");
  // Template and crop carry the id of the new face, and the crop has the same serial number, 0, as
  // its row.
  EXPECT_EQ(q_attached("SELECT faceid, CAST(zvr_template AS TEXT) FROM templates.face_templates; "
                       "SELECT faceid, serial_number FROM faces.face_extracted;"),
            "1|T\n1|0\n");
  EXPECT_EQ(q("SELECT face_width > 0 AND face_width <= 200 AND face_height <= 200 FROM faces"),
            "1\n");
}

TEST_F(StoreFacesTest, FaceWithoutEyesOrTemplate) {
  // Eyes alone do not make a full face: the box is the detected 60 x 60 grown to 78 x 78 and
  // centred at y = 200, not lowered to 204 as a box made from the eyes would be.
  detected_face no_template = with_eyes({300, 200}, {340, 200});
  no_template.template_bytes.reset();
  ASSERT_TRUE(store(result({simple(100, 100, 50, 60, 10), no_template})));
  // 1.3 times the detected size, turned by -roll, no eyes, not for recognition.
  EXPECT_EQ(faces(),
            "1|-|100|100|65|78|-10.0|-|-|0\n"
            "2|-|320|200|78|78|0.0|-|-|0\n");
  EXPECT_EQ(q_attached("SELECT COUNT(*) FROM templates.face_templates"), "0\n");
}

// Sizes are scaled before they grow: 20 x 30 doubles to 40 x 60 and is stored as 52 x 78.
TEST_F(StoreFacesTest, ScaledDetectionIsScaledBack) {
  ASSERT_TRUE(store(result({simple(100, 50, 20, 30)}, 2.0f)));
  EXPECT_EQ(faces(), "1|-|200|100|52|78|0.0|-|-|0\n");
}

TEST_F(StoreFacesTest, QuarterTurnStoresInTheLoadedFrame) {
  const json::array_type quarter = edits("[{\"rotate\":90}]");
  // The stored list also has a crop, while the detection result has the bare quarter. Both reduce
  // to the same turn, so the result is accepted.
  edit([&] {
    Data::Lib::Images images(db_);
    images.manipulations.set(edits("[{\"rotate\":90},{\"rcrop\":[320,240,100,100]}]"));
    images.update(images.imageid == ImageId(1));
  });
  ASSERT_TRUE(
      store(result({simple(100, 50, 20, 20, 5), with_eyes({200, 400}, {240, 400})}, 1, quarter)));
  // The expected position uses the same mapping function as the code, so this checks which frame
  // is stored and not the mapping itself. The size is 20 x 1.3 = 26, and the angle -90 - 5 = -95.
  const cv::Point2f first = image_transformation::map_point_v(
      {100, 50}, {640, 480}, json::value(json::array_type(quarter)));
  const std::string rows = faces();
  EXPECT_EQ(rows.substr(0, rows.find('\n')), "1|-|" + std::to_string(static_cast<int>(first.x)) +
                                                 "|" + std::to_string(static_cast<int>(first.y)) +
                                                 "|26|26|-95.0|-|-|0");
  // Level eyes add no angle of their own, which leaves the quarter turn.
  EXPECT_EQ(q("SELECT round(bbox_rotate,3) FROM faces WHERE faceid = 2"), "-90.0\n");
  // The eyes, lifted by 0.0467 x 40 in the turned photo, carried back to the loaded one.
  const json::value list{json::array_type(quarter)};
  const cv::Point2f left = image_transformation::map_point_v({200, 400 - 1.868f}, {640, 480}, list);
  const cv::Point2f right =
      image_transformation::map_point_v({240, 400 - 1.868f}, {640, 480}, list);
  char expected[100];
  std::snprintf(expected, sizeof expected, "%.1f,%.1f %.1f,%.1f\n", left.x, left.y, right.x,
                right.y);
  EXPECT_EQ(q("SELECT round(left_eye_x,1)||','||round(left_eye_y,1)||' '||round(right_eye_x,1)"
              "||','||round(right_eye_y,1) FROM faces WHERE faceid = 2"),
            expected);
}

// The detection was made for an unturned photo, but the row now says 180. The unnamed face is
// still there afterwards, which shows that the check comes before the deletion.
TEST_F(StoreFacesTest, RotationChangedMeanwhileWritesNothing) {
  add_face(std::nullopt, {});
  edit([&] {
    Data::Lib::Images images(db_);
    images.manipulations.set(edits("[{\"rotate\":180}]"));
    images.update(images.imageid == ImageId(1));
  });
  EXPECT_FALSE(store(result({simple(100, 100, 50, 50)})));
  EXPECT_EQ(faces(), "1|-||||||-|1|0\n");
  EXPECT_EQ(q("SELECT processed FROM images"), "0\n");
}

// An empty detection is a valid result: the old unnamed face goes and the photo still counts as
// processed.
TEST_F(StoreFacesTest, NoFacesReplacesTheUnnamedOnes) {
  add_face(std::nullopt, {});
  ASSERT_TRUE(store(result({})));
  EXPECT_EQ(faces(), "");
  EXPECT_EQ(q("SELECT processed FROM images"), "2\n");
}

// A named face is carried over to a detection whose centre lies closer than the detection's
// smaller side: 49 pixels from a 50 x 60 face is, 50 is not.
TEST_F(StoreFacesTest, CarryOverDistance) {
  for (const int distance : {49, 50}) {
    SCOPED_TRACE(distance);
    // The first round moves its named face to x = 369. Left in place, it would be one pixel from
    // the second round's detection at 370 and be matched instead of the new face.
    edit([&] { Data::Lib::Faces(db_).deleteWhere(dba::sql_boolean::constant(true)); });
    const PersonId person = add_person();
    const FaceId named = add_face(person, {{}, {}, cv::Point(320, 240), 5, 1});
    ASSERT_TRUE(store(result({simple(320.0f + static_cast<float>(distance), 240, 50, 60)})));
    const std::string carried =
        q("SELECT COUNT(*) FROM faces WHERE faceid = " + std::to_string(named.value) +
          " AND bbox_x = " + std::to_string(320 + distance) + " AND serial_number = 5");
    EXPECT_EQ(carried, distance < 50 ? "1\n" : "0\n");
    // At 50 pixels the named face has no eyes to downgrade, so it stays untouched beside the newly
    // inserted one.
    EXPECT_EQ(q("SELECT COUNT(*) FROM faces WHERE _df IS NULL"), distance < 50 ? "1\n" : "2\n");
  }
}

// The nearer of two named faces wins; the other one is downgraded (it has eyes) or left alone.
TEST_F(StoreFacesTest, NearerNamedFaceWinsTheOtherIsDowngraded) {
  const PersonId person = add_person();
  const FaceId near = add_face(person, {{{305, 240}}, {{335, 240}}, {}, 2, 1});  // 0 px away
  const FaceId far = add_face(person, {{{100, 200}}, {{200, 200}}, {}, 3, 1});   // matched by none
  const FaceId plain = add_face(person, {{}, {}, cv::Point(330, 240), 7, std::nullopt});
  // The detection's radius is 100. `near` is 0 and `plain` 10 pixels away, so both are candidates
  // and the nearer takes it; the eyes of `far` have their midpoint at (150, 200), 170 pixels to
  // the left and out of reach.
  ASSERT_TRUE(store(result({simple(320, 240, 100, 100)})));
  // `near` loses its eyes because the detection has none, but keeps serial 2. `far` gets a box
  // from eyes 100 apart, 3.1 x 100 x 1.2 = 372 wide, and its serial rises to 4. `plain` keeps its
  // position and serial.
  EXPECT_EQ(faces(), std::to_string(near.value) + "|1|320|240|130|130|0.0|-|-|2\n" +
                         std::to_string(far.value) + "|1|150|212|372|456|0.0|-|-|4\n" +
                         std::to_string(plain.value) + "|1|330|240||||-|-|7\n");
}

// A person is marked for recognition once per photo, however many of its faces are stored, and
// gets a thumbnail.
TEST_F(StoreFacesTest, PersonMarkedOnceAndGivenAThumbnail) {
  const PersonId person = add_person();
  add_face(person, {{}, {}, cv::Point(100, 100), 0, 1});
  add_face(person, {{}, {}, cv::Point(400, 100), 0, 1});
  // Taken as a baseline, so the test checks the increase and does not depend on the value a new
  // person starts with.
  const std::string before =
      q("SELECT dirty_sem FROM persons WHERE personid = " + std::to_string(person.value));
  // The detected centres are (100, 90) and (400, 90), each 10 pixels from one named box and about
  // 300 from the other, so both faces are carried over.
  ASSERT_TRUE(store(result({with_eyes({80, 90}, {120, 90}), with_eyes({380, 90}, {420, 90})})));
  // The query result ends in a newline, which is cut off before the number is put into the SQL
  // text.
  EXPECT_EQ(q("SELECT dirty_sem - " + before.substr(0, before.size() - 1) +
              ", thumbid IS NOT NULL FROM persons"),
            "1|1\n");
}

// Re-detection keeps the ids of named faces and leaves no template or crop without a live face.
TEST_F(StoreFacesTest, RepeatedDetectionKeepsNamedFacesAndNoOrphans) {
  const PersonId person = add_person();
  // Lies on the centre of the first detection. From the second round on the face has eyes, and
  // these give the reference point (100, 88), still well within the radius of 60.
  const FaceId named = add_face(person, {{}, {}, cv::Point(100, 90), 0, 1});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    edit([&] {
      Data::Lib::Images images(db_);
      images.processed.set(Data::Lib::Images::not_processed);
      images.update(images.imageid == ImageId(1));
    });
    ASSERT_TRUE(store(result({with_eyes({80, 90}, {120, 90}), with_eyes({380, 90}, {420, 90}),
                              simple(500, 300, 40, 40)})));
    EXPECT_EQ(q("SELECT COUNT(*) FROM faces WHERE faceid = " + std::to_string(named.value) +
                " AND personid = " + std::to_string(person.value)),
              "1\n");
    // The two unnamed faces are replaced in each round and do not pile up.
    EXPECT_EQ(q("SELECT COUNT(*) FROM faces WHERE _df IS NULL"), "3\n");
    EXPECT_EQ(orphans(), "");
    // Two templates for the faces with eyes, and three crops, since the plain face gets a crop as
    // well.
    EXPECT_EQ(q_attached("SELECT COUNT(*) FROM templates.face_templates; SELECT COUNT(*) FROM "
                         "faces.face_extracted"),
              "2\n3\n");
  }
}

// A COMMIT that cannot reach the disk stores nothing of the photo; the next detection stores
// it once.
class StoreFacesCommitTest : public StoreFacesTest {
 protected:
  dba::testing::failing_vfs vfs_;  // before the database, which opens through it
};

TEST_F(StoreFacesCommitTest, FailedCommitStoresNothing) {
  // Covers a single failure: the second store below succeeds without this being reset.
  vfs_.fail_syncs = 1;
  EXPECT_ANY_THROW(store(result({with_eyes({300, 200}, {340, 200})})));
  // Neither the flag nor the face survives, although both were written before the commit was
  // tried.
  EXPECT_EQ(q("SELECT processed, (SELECT COUNT(*) FROM faces) FROM images"), "0|0\n");
  EXPECT_EQ(q_attached("SELECT COUNT(*) FROM templates.face_templates; SELECT COUNT(*) FROM "
                       "faces.face_extracted"),
            "0\n0\n");
  // Uses the same connection again, so the failed attempt must not have left a transaction open or
  // any rows behind; exactly one face is expected.
  ASSERT_TRUE(store(result({with_eyes({300, 200}, {340, 200})})));
  EXPECT_EQ(q("SELECT processed, (SELECT COUNT(*) FROM faces) FROM images"), "2|1\n");
  EXPECT_EQ(orphans(), "");
}

}  // namespace store_faces_test
