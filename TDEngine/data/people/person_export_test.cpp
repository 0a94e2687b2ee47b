#include <gtest/gtest.h>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "icache/image.hpp"
#include "icache/test_support.hpp"
#include "icache/xmp.hpp"

namespace Data::Lib {
namespace {

using icache::testing::xmp_property;
using icache::testing::xmp_serialized;

class PersonExport : public testing::library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    xmp_initialize();
    // Photo 1: 1000 x 500 with a caption in two albums; photo 2: nothing to export.
    EXPECT_EQ(query("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                    " image_date, add_date, caption) VALUES"
                    " (1, 1, 'h1', 1000, 500, '20200101T000000', '20200101T000000', 'Beach'),"
                    " (2, 1, 'h2', 10, 10, '20200101T000000', '20200101T000000', NULL);"
                    "INSERT INTO albums(albumid, album_type, album_name) VALUES"
                    " (7, 'event', 'Summer'), (8, 'keyword', 'Sea');"
                    "INSERT INTO album_images(albumid, imageid) VALUES (7, 1), (8, 1);"),
              "");
  }
  std::string query(const std::string& text) { return sql("library.db", text); }

  XMPImage fill(ImageId image) {
    XMPImage xmp{cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30))};
    dba::shared_transaction tr(db_);
    Images::fill_xmp(xmp, db_, image);
    return xmp;
  }
  std::string region(const XMPImage& xmp, int item, const char* field) {
    return xmp_property(xmp, kMicrosoftPhoto12Namespace,
                    "RegionInfo/MPRI:Regions[" + std::to_string(item) + "]/MPReg:" + field);
  }
};

TEST_F(PersonExport, AnImageWithNothingToExportLeavesTheMetadataAsItWas) {
  XMPImage empty{cv::Mat(8, 8, CV_8UC3)};
  const std::string before = xmp_serialized(empty);
  EXPECT_EQ(xmp_serialized(fill(ImageId(2))), before);
  XMPImage none{cv::Mat(8, 8, CV_8UC3)};
  dba::shared_transaction tr(db_);
  EXPECT_THROW(Images::fill_xmp(none, db_, ImageId(99)), not_found);
}

TEST_F(PersonExport, DisplayNamesAndRectanglesOfNamedFaces) {
  const struct {
    const char* first;
    const char* last;
    const char* display;
  } names[] = {{"'Ann'", "'Lee'", "Ann Lee"},
               {"'Ann'", "''", "Ann"},
               {"NULL", "'Lee'", "Lee"},
               {"''", "NULL", ""},
               {"NULL", "NULL", ""}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.display);
    query(std::string("DELETE FROM faces; DELETE FROM persons;"
                      "INSERT INTO persons(personid, first_name, last_name) VALUES (4, ") +
          n.first + ", " + n.last +
          ");"
          "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h,"
          " bbox_rotate) VALUES (1, 1, 4, 200, 150, 200, 200, 0);");
    const XMPImage xmp = fill(ImageId(1));
    EXPECT_EQ(region(xmp, 1, "PersonDisplayName"), n.display);
    EXPECT_EQ(region(xmp, 1, "Rectangle"), "0.1, 0.1, 0.2, 0.4");
  }
}

TEST_F(PersonExport, AFaceWithoutABoxGetsItsFaceItemButNoRegion) {
  // Face 1 (no box) and face 2 are named, face 3 is not: exiftool reads the whole layout.
  EXPECT_EQ(query("INSERT INTO persons(personid, first_name, last_name) VALUES"
                  " (4, 'Ann', NULL), (5, NULL, 'Lee');"
                  "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h,"
                  " bbox_rotate) VALUES (1, 1, 4, NULL, NULL, NULL, NULL, NULL),"
                  " (2, 1, 5, 500, 250, 100, 50, 90), (3, 1, NULL, 10, 10, 5, 5, 0);"),
            "");
  const XMPImage xmp = fill(ImageId(1));
  EXPECT_EQ(region(xmp, 1, "PersonDisplayName"), "Lee");
  EXPECT_EQ(region(xmp, 1, "Rectangle"), "0.475, 0.4, 0.05, 0.2");
  EXPECT_EQ(region(xmp, 2, "Rectangle"), "<absent>");

  if (!icache::testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const std::string file = path("photo.jpg");
  Image::SaveJPEG(xmp, file, 90);
  xmp.write_xmp(file);
  // exiftool's own reading, in one compact line with sorted keys.
  const std::string json = icache::testing::run_command(
      "exiftool -xmp:all -struct -j '" + file +
      "' | python3 -c 'import json,sys; d=json.load(sys.stdin)[0]; "
      "print(json.dumps({k: d[k] for k in (\"Title\", \"Albums\", \"Faces\", "
      "\"RegionInfoMP\")}, sort_keys=True))'");
  EXPECT_EQ(json, R"({"Albums": [{"Album": {"Album_id": 7, "Album_name": "Summer", "Album_type": )"
                  R"("event"}}, {"Album": {"Album_id": 8, "Album_name": "Sea", "Album_type": )"
                  R"("keyword"}}], "Faces": [{"Face": {"First_name": "Ann", "Personid": 4}}, )"
                  R"({"Face": {"Last_name": "Lee", "Personid": 5}}], "RegionInfoMP": {"Regions": )"
                  R"([{"PersonDisplayName": "Lee", "Rectangle": "0.475, 0.4, 0.05, 0.2"}]}, )"
                  R"("Title": "Beach"})"
                  "\n");
}

}  // namespace
}  // namespace Data::Lib
