#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"
#include "icache/test_support.hpp"
#include "icache/xmp.hpp"
#include "json/decode_json.hpp"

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
  // The photo saved with `xmp` as exiftool reads it: `expression` of its JSON object `d`, as one
  // line of Python's json.dumps.
  std::string exiftool_reads(const XMPImage& xmp, const std::string& expression) {
    const std::string file = path("photo.jpg");
    Image::SaveJPEG(xmp, file, 90);
    xmp.write_xmp(file);
    return icache::testing::run_command(
        "exiftool -xmp:all -struct -j '" + file +
        "' | python3 -c 'import json,sys; d=json.load(sys.stdin)[0]; print(json.dumps(" +
        expression + ", sort_keys=True))'");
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
  // exiftool's own reading, in one compact line with sorted keys.
  EXPECT_EQ(exiftool_reads(xmp,
                           "{k: d[k] for k in (\"Title\", \"Albums\", \"Faces\", "
                           "\"RegionInfoMP\")}"),
            R"({"Albums": [{"Album": {"Album_id": 7, "Album_name": "Summer", "Album_type": )"
            R"("event"}}, {"Album": {"Album_id": 8, "Album_name": "Sea", "Album_type": )"
            R"("keyword"}}], "Faces": [{"Face": {"First_name": "Ann", "Personid": 4}}, )"
            R"({"Face": {"Last_name": "Lee", "Personid": 5}}], "RegionInfoMP": {"Regions": )"
            R"([{"PersonDisplayName": "Lee", "Rectangle": "0.475, 0.4, 0.05, 0.2"}]}, )"
            R"("Title": "Beach"})"
            "\n");
}

// XML cannot hold U+FFFE, U+FFFF or bytes that are not UTF-8; a caption, album or name that
// carries one is still served, with a blank in its place, as the toolkit writes a C0 control.
TEST_F(PersonExport, TextsXmlCannotHoldAreWrittenAsBlanksAsControlsAre) {
  EXPECT_EQ(query("UPDATE images SET caption = 'Sea' || char(65534) || 'side' || char(1) || 'x'"
                  " WHERE imageid = 1;"
                  "UPDATE albums SET album_name = 'Sum' || char(65535) || 'mer' WHERE albumid = 7;"
                  "INSERT INTO persons(personid, first_name, last_name) VALUES"
                  " (4, 'Ann' || char(65535), 'L' || CAST(X'FF' AS TEXT) || 'ee');"
                  "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h,"
                  " bbox_rotate) VALUES (1, 1, 4, 200, 150, 200, 200, 0);"),
            "");
  const XMPImage xmp = fill(ImageId(1));
  EXPECT_EQ(region(xmp, 1, "PersonDisplayName"), "Ann  L ee");
  // The stored rows keep their texts.
  EXPECT_EQ(query("SELECT hex(caption) FROM images WHERE imageid = 1;"),
            "536561EFBFBE736964650178\n");

  if (!icache::testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  EXPECT_EQ(exiftool_reads(xmp,
                           "[d[\"Title\"], d[\"Albums\"][0][\"Album\"][\"Album_name\"], "
                           "d[\"Faces\"][0][\"Face\"][\"First_name\"], "
                           "d[\"Faces\"][0][\"Face\"][\"Last_name\"]]"),
            "[\"Sea side x\", \"Sum mer\", \"Ann \", \"L ee\"]\n");
}

// A photo often arrives with some of these properties already set, by another photo tool (a
// title in every language, face regions) or by an earlier export of a library (albums, faces):
// whatever their form, the library's values take their place, and exiftool reads only those.
TEST_F(PersonExport, TheLibraryValuesReplaceThePhotosOwnWhateverTheirForm) {
  if (!icache::testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  EXPECT_EQ(query("INSERT INTO persons(personid, first_name, last_name) VALUES (4, 'Ann', 'Lee');"
                  "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h,"
                  " bbox_rotate) VALUES (1, 1, 4, 200, 150, 200, 200, 0);"),
            "");
  const std::string old_region =
      R"(<rdf:li rdf:parseType="Resource"><MPReg:Rectangle>0.5, 0.5, 0.1, 0.1</MPReg:Rectangle>)"
      R"(<MPReg:PersonDisplayName>Old</MPReg:PersonDisplayName></rdf:li>)";
  const struct {
    const char* form;
    std::string properties;
  } photos[] = {
      {"title in languages", R"(<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Old</rdf:li>)"
                             R"(<rdf:li xml:lang="de-DE">Alt</rdf:li></rdf:Alt></dc:title>)"},
      {"title in one language", R"(<dc:title xml:lang="en-US">Old</dc:title>)"},
      {"title as a list", "<dc:title><rdf:Bag><rdf:li>Old</rdf:li></rdf:Bag></dc:title>"},
      {"title as a struct", R"(<dc:title rdf:parseType="Resource"><td:x>1</td:x></dc:title>)"},
      {"albums and faces of an earlier export",
       "<td:albums><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li><rdf:li>c</rdf:li></rdf:Bag>"
       "</td:albums><td:faces><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></td:faces>"},
      {"albums and faces in order",
       "<td:albums><rdf:Seq><rdf:li>a</rdf:li></rdf:Seq></td:albums>"
       "<td:faces><rdf:Seq><rdf:li>a</rdf:li></rdf:Seq></td:faces>"},
      {"albums and faces as texts", "<td:albums>a</td:albums><td:faces>b</td:faces>"},
      {"regions of another tool",
       R"(<MP:RegionInfo rdf:parseType="Resource"><MPRI:Regions><rdf:Bag>)" + old_region +
           old_region + "</rdf:Bag></MPRI:Regions></MP:RegionInfo>"},
      {"regions in order", R"(<MP:RegionInfo rdf:parseType="Resource"><MPRI:Regions><rdf:Seq>)" +
                               old_region + "</rdf:Seq></MPRI:Regions></MP:RegionInfo>"},
      {"region info as a text", "<MP:RegionInfo>old</MP:RegionInfo>"},
      {"region info as a list",
       "<MP:RegionInfo><rdf:Bag>" + old_region + "</rdf:Bag></MP:RegionInfo>"},
  };
  std::string files;
  for (std::size_t i = 0; i < std::size(photos); ++i) {
    SCOPED_TRACE(photos[i].form);
    XMPImage xmp{cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30))};
    const std::string packet =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
        R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description )"
        R"(rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:td=")" +
        std::string(kTdNamespace) + R"(" xmlns:MP=")" + kMicrosoftPhoto12Namespace +
        R"(" xmlns:MPRI=")" + kMpRegionInfoNamespace + R"(" xmlns:MPReg=")" + kMpRegionNamespace +
        R"(">)" + photos[i].properties + "</rdf:Description></rdf:RDF></x:xmpmeta>";
    ASSERT_TRUE(xmp_parse(xmp.meta.get(), packet.data(), packet.size()));
    const std::string file = path("photo" + std::to_string(i) + ".jpg");
    files += " '" + file + "'";
    Image::SaveJPEG(xmp, file, 90);
    try {
      dba::shared_transaction tr(db_);
      Images::fill_xmp(xmp, db_, ImageId(1));
      xmp.write_xmp(file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // exiftool's own reading of every title, album, face and region, one line per photo (one run
  // for all: it starts slowly).
  std::istringstream read(icache::testing::run_command(
      "exiftool -q -xmp:all -struct -j" + files +
      " | python3 -c 'import json,sys\nfor d in json.load(sys.stdin): "
      "print(json.dumps({k: v for k, v in d.items() if k.startswith((\"Title\", \"Album\", "
      "\"Face\", \"Region\"))}, sort_keys=True))'"));
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo.form);
    std::string line;
    std::getline(read, line);
    EXPECT_EQ(line,
              R"({"Albums": [{"Album": {"Album_id": 7, "Album_name": "Summer", "Album_type": )"
              R"("event"}}, {"Album": {"Album_id": 8, "Album_name": "Sea", "Album_type": )"
              R"("keyword"}}], "Faces": [{"Face": {"First_name": "Ann", "Last_name": "Lee", )"
              R"("Personid": 4}}], "RegionInfoMP": {"Regions": [{"PersonDisplayName": )"
              R"("Ann Lee", "Rectangle": "0.1, 0.1, 0.2, 0.4"}]}, "Title": "Beach"})");
  }
}

// A photo taken turned carries its orientation in its EXIF, and often a packet of another tool
// beside it (a rating is enough).  The served copy's pixels are turned already, by the edit list
// the import made of that orientation: its EXIF and XMP say normal orientation (1), or none, so
// that no viewer turns it again, and the rest of the packet stays.
TEST_F(PersonExport, AServedCopyOfAPhotoTakenTurnedSaysItIsUpright) {
  if (!icache::testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const struct {
    int orientation;
    int rotate;
  } taken[] = {{1, 0}, {3, 180}, {6, 90}, {8, 270}};
  // The files as a camera and another tool left them, 16 x 8 pixels (one exiftool run).
  std::string tagging;
  std::vector<std::string> sources;
  for (const auto& t : taken) {
    for (const bool packet : {false, true}) {
      sources.push_back(
          path("taken" + std::to_string(t.orientation) + (packet ? "x" : "") + ".jpg"));
      Image::SaveJPEG(XMPImage(cv::Mat(8, 16, CV_8UC3, cv::Scalar(10, 20, 30))), sources.back(),
                      90);
      if (!tagging.empty()) tagging += " -execute";
      tagging += " -Orientation=" + std::to_string(t.orientation) +
                 (packet ? " -XMP-xmp:Rating=3" : "") + " '" + sources.back() + "'";
    }
  }
  icache::testing::run_command("exiftool" + tagging + " -common_args -q -n -overwrite_original");
  // Each served as the derived photos are: turned, saved, then the file's packet with the
  // library's metadata put in.
  std::string copies;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    XMPImage photo = Image::Load(sources[i]);
    const int rotate = taken[i / 2].rotate;
    if (rotate != 0)
      apply_manipulations(photo,
                          json::decode_json("[{\"rotate\": " + std::to_string(rotate) + "}]"));
    const std::string copy = path("served" + std::to_string(i) + ".jpg");
    copies += " '" + copy + "'";
    Image::SaveJPEG(photo, copy, 90);
    try {
      photo.read_xmp(sources[i]);
      dba::shared_transaction tr(db_);
      Images::fill_xmp(photo, db_, ImageId(2));
      photo.write_xmp(copy);
    } catch (const std::exception& e) {
      ADD_FAILURE() << sources[i] << ": " << e.what();
    }
  }
  std::istringstream read(icache::testing::run_command(
      "exiftool -q -j -n -G1 -IFD0:Orientation -XMP-tiff:Orientation -XMP-xmp:Rating "
      "-File:ImageWidth -File:ImageHeight" +
      copies +
      " | python3 -c 'import json,sys\nfor d in json.load(sys.stdin): "
      "d.pop(\"SourceFile\"); print(json.dumps(d, sort_keys=True))'"));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    const bool upright = taken[i / 2].rotate % 180 == 0;
    std::string expected = std::string(R"({"File:ImageHeight": )") + (upright ? "8" : "16") +
                           R"(, "File:ImageWidth": )" + (upright ? "16" : "8");
    if (i % 2 == 1)
      expected +=
          R"(, "IFD0:Orientation": 1, "XMP-xmp:Rating": 3)";  // the toolkit keeps it in EXIF
    std::string line;
    std::getline(read, line);
    EXPECT_EQ(line, expected + "}");
  }
}

}  // namespace
}  // namespace Data::Lib
