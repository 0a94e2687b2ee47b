/*
 * Checks the JSON members and corner points computed for a stored face against rows written to a
 * test library. face() stores one photo, person and face, and geometry() then selects that face
 * and returns its object, so face() has to run first. A table of cases covers single members with
 * their null and absent forms. The remaining tests work out positions separately, select fewer
 * columns, or leave out what the corners need.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "icache/manipulations.hpp"
#include "json/decode_json.hpp"

namespace Data::Lib {
namespace {

class FaceGeometry : public testing::library_test {
 protected:
  // Face 1 on image 1 (640 x 480) with the given column values (SQL text, in
  // "column = value" pairs joined by commas) and the photo's manipulations / presence.
  void face(const std::string& face_values, const std::string& image_values = "present = 1") {
    edit([&] { add_image(1); });
    // The INSERT lays down a complete face and the UPDATEs then change it, so a case names only
    // the columns it cares about. Neither SET list may be empty, which is why unchanged cases pass
    // a baseline value such as tag_x = 105.
    EXPECT_EQ(
        sql("library.db",
            "INSERT INTO persons(personid) VALUES (3);"
            "INSERT INTO faces(faceid, imageid, personid, serial_number, tag_x, tag_y, bbox_x, "
            "bbox_y, bbox_w, bbox_h, bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y,"
            " face_width, face_height) VALUES (1, 1, 3, 4, 105, 55, 100, 80, 40, 60, 0, 95, 70, "
            "105,"
            " 70, 100, 100);"
            "UPDATE faces SET " +
                face_values +
                " WHERE faceid = 1;"
                "UPDATE images SET " +
                image_values + " WHERE imageid = 1;"),
        "");
  }

  // With all_columns false only faceid and personid are read, leaving the rest unavailable. The
  // default empty list lets the photo's own stored edits apply.
  json::value geometry(bool all_columns = true, const json::value& list = json::array_type()) {
    FacesImages row(db_);
    const std::uint32_t n =
        all_columns ? Faces::face_geometry_columns(row).select(row.faceid == FaceId(1))
                    : dba::select_set(row.faceid, row.personid).select(row.faceid == FaceId(1));
    EXPECT_EQ(n, 1u);
    // Loads the selected row into the columns; the geometry code reads them directly and does no
    // select itself.
    row.set_row(0);
    return Faces::face_geometry_json(row, true, FaceId(1), list);
  }
};

// The name labels failures, and face and image are handed to face() as its two SET lists.
struct geometry_case {
  const char* name;
  const char* face;
  const char* image;
  // "key=json" pairs the object must hold, separated by ';'; "key=-" for an absent key.
  const char* members;
};

TEST_F(FaceGeometry, MembersFollowTheStoredFaceAndTheEditedPhoto) {
  // In the upright case 100 ± 20 and 80 ± 30 give the corners. The quarter turn of the 640 x 480
  // photo sends (x, y) to (479 - y, x): the centre (100, 80) lands on (399, 100) and the tag (105,
  // 55) on (424, 105). Members a case does not list are not checked.
  const geometry_case cases[] = {
      {"upright box", "tag_x = 105", "present = 1",
       "FaceId=23;ImageId=21;PersonId=57;SN=4;ImageBox=[100,80,40,60,0];"
       "ImageTopLeft=[80,50];ImageTopRight=[120,50];ImageBottomLeft=[80,110];"
       "ImageBottomRight=[120,110];RawTag=[105,55];ImageTag=[105,55];RawBox=[100,80,40,60,0];"
       "ImageLeftEye=[95,70];FaceDimensions=[100,100]"},
      {"turned box", "bbox_rotate = 90", "present = 1",
       "ImageTopLeft=[130,60];ImageBox=[100,80,40,60,90];RawBox=[100,80,40,60,90]"},
      {"quarter-turned photo", "tag_x = 105",
       "present = 1, manipulations = '[{\\\"rotate\\\":90}]'",
       "ImageBox=[399,100,40,60,90];ImageTag=[424,105]"},
      {"derived tag", "tag_x = NULL", "present = 1", "RawTag=[107,50];ImageTag=[106,50]"},
      {"absent photo", "tag_x = 105", "present = 0",
       "ImageId=null;ImageTag=-;ImageBox=-;RawTag=-;RawBox=-;ImageLeftEye=-;FaceDimensions=[100,"
       "100]"},
      {"eye at the centre", "left_eye_x = 100, left_eye_y = 80, bbox_w = 40, bbox_h = 40",
       "present = 1", "FaceLeftEye=[50,50]"},
      {"NULL crop width", "face_width = NULL", "present = 1",
       "FaceDimensions=null;FaceLeftEye=-;FaceRightEye=-"},
      {"NULL box and eye", "bbox_w = NULL, right_eye_y = NULL, personid = NULL", "present = 1",
       "ImageBox=null;ImageTopLeft=null;ImageLeftEye=null;ImageRightEye=null;RawBox=-;"
       "FaceLeftEye=null;PersonId=null"},
      {"halves to even", "bbox_w = 5, bbox_h = 5", "present = 1",
       "ImageTopLeft=[98,78];ImageBottomRight=[102,82]"},
      {"NULL photo size", "tag_x = 105", "present = 1, image_width = NULL",
       "ImageTag=-;ImageBox=-;ImageId=21"},
  };
  for (const geometry_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new library, because face() inserts person 3 and face 1 again.
    TearDown();
    SetUp();
    face(c.face, c.image);
    const json::value g = geometry();
    std::string members = c.members;
    // Pairs are split at ';' because the JSON values contain commas themselves. The last pair has
    // no separator, so its end is the string's size and the next start lies beyond it, which ends
    // the loop.
    for (std::size_t start = 0; start < members.size();) {
      std::size_t end = members.find(';', start);
      if (end == std::string::npos) end = members.size();
      const std::string pair = members.substr(start, end - start);
      const std::string key = pair.substr(0, pair.find('='));
      const std::string want = pair.substr(pair.find('=') + 1);
      const auto& object = g.get_object();
      if (want == "-") {
        EXPECT_EQ(object.find(std::string_view(key)), object.end()) << key;
      } else {
        // ASSERT rather than EXPECT, so a missing key ends the test before its value is read.
        ASSERT_NE(object.find(std::string_view(key)), object.end()) << key;
        EXPECT_EQ(testing::json_text(g[key]), want) << key;
      }
      start = end + 1;
    }
  }
}

// FaceId appears because it comes from the argument. ImageId is missing because neither imageid
// nor present was selected.
TEST_F(FaceGeometry, OnlyTheSelectedColumnsAreWritten) {
  face("tag_x = 105");
  EXPECT_EQ(testing::json_text(geometry(false)), "{\"FaceId\":23,\"PersonId\":57}");
}

// Expected points come from map_point itself, so this checks which points and which list reach the
// mapping, not the mapping's own arithmetic.
TEST_F(FaceGeometry, FlippedAndCroppedListAgreesWithThePointMapping) {
  const json::value list =
      json::decode_json(R"([{"mirror":true},{"rcrop":[320,240,400,300,0]},{"rotate":270}])");
  face("bbox_rotate = 30");
  const json::value g = geometry(true, list);
  const cv::Size size(640, 480);
  const auto mapped = [&](int x, int y) {
    const cv::Point p = image_transformation::map_point({x, y}, size, list);
    return "[" + std::to_string(p.x) + "," + std::to_string(p.y) + "]";
  };
  EXPECT_EQ(testing::json_text(g["ImageTag"]), mapped(105, 55));
  EXPECT_EQ(testing::json_text(g["ImageLeftEye"]), mapped(95, 70));
  const double angle = 30.0 + image_transformation::total_rotation(list);
  // The angle passes through single precision before it is written, hence a tolerance instead of
  // equality.
  EXPECT_NEAR(g["ImageBox"].get_array()[4].get_real(), angle, 1e-4);
  // Top-left of a 40 x 60 box turned by 30 degrees about (100, 80).
  const double r = 30 * M_PI / 180;
  // The offset (-20, -30) turned by 30 degrees gives about (97.68, 44.02), so the corner handed to
  // the mapping is (98, 44).
  const int x = static_cast<int>(std::nearbyint(100 - 20 * std::cos(r) + 30 * std::sin(r)));
  const int y = static_cast<int>(std::nearbyint(80 - 20 * std::sin(r) - 30 * std::cos(r)));
  EXPECT_EQ(testing::json_text(g["ImageTopLeft"]), mapped(x, y));

  // face_box_corners must agree with ImageTopLeft for the same list. It needs a row of its own,
  // since the one in geometry() is local to that call.
  FacesImages row(db_);
  ASSERT_EQ(Faces::face_geometry_columns(row).select(row.faceid == FaceId(1)), 1u);
  row.set_row(0);
  std::array<cv::Point, 4> corners;
  ASSERT_TRUE(Faces::face_box_corners(row, list, corners));
  EXPECT_EQ(testing::json_text(json::array_type{corners[0].x, corners[0].y}), mapped(x, y));
}

TEST_F(FaceGeometry, EyeOfATurnedBoxMatchesDoublePrecision) {
  face(
      "bbox_rotate = 30, left_eye_x = 112.5, left_eye_y = 61.25, face_width = 120, "
      "face_height = 150");
  const json::value eye = geometry()["FaceLeftEye"];
  // The eye lies (12.5, -18.75) from the centre (100, 80). Undoing the turn and adding half the
  // box gives about (21.45, 7.51), which scales by 120 / 40 and 150 / 60 to about (64.35, 18.78).
  const double r = 30 * M_PI / 180, dx = 12.5, dy = -18.75;
  const double u = dx * std::cos(r) + dy * std::sin(r) + 20;
  const double v = dy * std::cos(r) - dx * std::sin(r) + 30;
  EXPECT_NEAR(eye.get_array()[0].get_real(), u * 120 / 40, 1e-4);
  EXPECT_NEAR(eye.get_array()[1].get_real(), v * 150 / 60, 1e-4);
}

TEST_F(FaceGeometry, CornersNeedTheBoxAndThePhotoSize) {
  face("bbox_h = NULL");
  FacesImages row(db_);
  ASSERT_EQ(Faces::face_geometry_columns(row).select(row.faceid == FaceId(1)), 1u);
  row.set_row(0);
  std::array<cv::Point, 4> corners;
  EXPECT_FALSE(Faces::face_box_corners(row, json::array_type(), corners));
  // Restores the height, so that the second refusal can only come from the missing photo size. The
  // row keeps its earlier values until it is selected again.
  sql("library.db", "UPDATE faces SET bbox_h = 60; UPDATE images SET image_height = NULL;");
  ASSERT_EQ(Faces::face_geometry_columns(row).select(row.faceid == FaceId(1)), 1u);
  row.set_row(0);
  EXPECT_FALSE(Faces::face_box_corners(row, json::array_type(), corners));
}

}  // namespace
}  // namespace Data::Lib
