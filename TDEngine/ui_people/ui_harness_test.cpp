#include "TDEngine/testing/ui_harness.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_people/ui_face_world.hpp"

namespace Logic {
namespace ui_harness_test {

class UiHarness : public testing::ui_harness_test {
 protected:
  void SetUp() override {
    ui_harness_test::SetUp();
    if (!has_tool("python3 --version") || !has_tool("curl --version"))
      GTEST_SKIP() << "python3 or curl missing";
  }
};

// The fixture served: replies byte for byte, an edit seen in the masked dump and by the oracle,
// and the harness's own table (the test handlers of this process stay out of its way).
TEST_F(UiHarness, ServesTheFixtureToPythonAndCurl) {
  populate();
  const std::uint16_t port = serve({&register_library_album_methods});
  EXPECT_EQ(python(port, R"({"method": "albumsCounts", "args": {"Items": ["albums"]}})"),
            "{\"type\":2,\"id\":1,\"code\":0,\"data\":[8]}\n");
  // Album 5 (83) under album 9 (147), its thumbnail photo 7 (117).
  EXPECT_EQ(python(port, R"({"method": "albums", "args": {"AlbumIds": [83]}})"),
            R"({"type":2,"id":1,"code":0,"data":[{"AlbumId":83,"Name":"Moved","ParentId":147,)"
            R"("SN":1,"ThumbnailAuto":true,"ThumbnailId":117,"Type":"fixed"}]})"
            "\n");
  // Every album of the fixture in the local UI's id form (album n: n * 16 + 3, photo: n * 16 + 5).
  EXPECT_EQ(python(port, R"({"method": "albums", "args": {}})"),
            R"({"type":2,"id":1,"code":0,"data":[)"
            R"({"AlbumId":19,"Name":"Rome 2009","ParentId":null,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":21,"Type":"event"},)"
            R"({"AlbumId":35,"Name":"Day one","ParentId":19,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":37,"Type":"event"},)"
            R"({"AlbumId":51,"Name":"Paris","ParentId":null,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":165,"Type":"place"},)"
            R"({"AlbumId":67,"Name":"sea","ParentId":null,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":21,"Type":"keyword"},)"
            R"({"AlbumId":83,"Name":"Moved","ParentId":147,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":117,"Type":"fixed"},)"
            R"({"AlbumId":99,"Name":"Child","ParentId":83,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":133,"Type":"fixed"},)"
            R"({"AlbumId":115,"Name":"Empty","ParentId":null,"SN":0,"ThumbnailAuto":true,)"
            R"("ThumbnailId":null,"Type":"fixed"},)"
            R"({"AlbumId":147,"Name":"Newer","ParentId":null,"SN":1,"ThumbnailAuto":true,)"
            R"("ThumbnailId":117,"Type":"fixed"}]})"
            "\n");
  const std::string types = curl(port, "/albumTypes?IncludeEmpty=true");
  EXPECT_EQ(types.rfind("[{\"AlbumOrder\":[\"hierarchy\",\"date\"],\"ChildCount\":1,", 0), 0u)
      << types;

  const testing::ui_library_test::dump_mask mask{{"albums.serial_number"}, {}};
  const std::string before = dump(mask);
  const int runs = testing::new_album_runs.load();
  EXPECT_EQ(python(port, R"({"method": "renameAlbum", "args": {"AlbumId": 83, "Name": "Renamed"}})"
                         "\n"
                         R"({"method": "newAlbum", "args": {"Name": "Fresh"}})"),
            R"({"type":2,"id":1,"code":0,"data":{"db":1,"ops":[[2,[83,"Moved"]]]}})"
            "\n"
            R"({"type":2,"id":2,"code":0,"data":163})"
            "\n");
  EXPECT_EQ(testing::new_album_runs.load(), runs);
  EXPECT_EQ(
      dump_difference(before, dump(mask)),
      "- INSERT INTO albums VALUES(NULL,5,9,'fixed','Moved','20100107T120000 0',"
      "'20100107T120000 0','20100108T120000 0',7,1,NULL);\n"
      "+ INSERT INTO albums VALUES(NULL,10,NULL,'fixed','Fresh',NULL,NULL,NULL,NULL,0,NULL);\n"
      "+ INSERT INTO albums VALUES(NULL,5,9,'fixed','Renamed','20100107T120000 0',"
      "'20100107T120000 0','20100108T120000 0',7,1,NULL);\n");
  EXPECT_EQ(oracle("SELECT albumid, album_name FROM live_albums WHERE albumid IN (5, 10);"),
            "5|Renamed\n10|Fresh\n");
}

// "photos" over the wire, all ids in the local UI's integer form (photo n: n * 16 + 5, album n:
// n * 16 + 3): ids only (level 0; photo 4 is absent, hidden 3 is listed), a search, an album's
// records with their albums and stored paths (level 1), an album by its text id with the whole
// record (level 2; the caption's UTF-8 as raw bytes), and a refused level.
TEST_F(UiHarness, ServesPhotosToPython) {
  populate();
  const std::uint16_t port = serve({&register_photo_query_methods});
  const std::string calls =
      R"({"method": "photos", "args": {"requestedDetails": 0}})"
      "\n"
      R"({"method": "photos", "args": {"requestedDetails": 0, "Order": ["-date"], )"
      R"("Query": [{"text": "rome"}]}})"
      "\n"
      R"({"method": "photos", "args": {"AlbumId": 67, "Order": ["date"], )"
      R"("requestedDetails": 1, "albumMembership": 1, "localPathLevel": 1}})"
      "\n"
      R"({"method": "photos", "args": {"AlbumId": "a6"}})"
      "\n"
      R"({"method": "photos", "args": {"requestedDetails": 3}})";
  EXPECT_EQ(
      python(port, calls),
      R"({"type":2,"id":1,"code":0,"data":[21,37,53,85,101,117,133,149,165]})"
      "\n"
      R"({"type":2,"id":2,"code":0,"data":[37,21]})"
      "\n"
      R"({"type":2,"id":3,"code":0,"data":[)"
      R"({"Albums":[19,67],"DatePrecision":0,"Hidden":false,"ImageDate":"20100101T120000",)"
      R"("ImageId":21,"OriginalImageDate":null,"Paths":["p1.jpg"],"Processed":false,"SN":0},)"
      R"({"Albums":[67],"DatePrecision":0,"Hidden":false,"ImageDate":"20100106T120000",)"
      R"("ImageId":101,"OriginalImageDate":null,"Paths":["p6.jpg"],"Processed":false,"SN":0}]})"
      "\n"
      R"({"type":2,"id":4,"code":0,"data":[{"AddDate":"20110108T000000",)"
      R"("Caption":"Grüße aus Köln",)"
      R"("DatePrecision":0,"FileHash":"h8","FileSize":1,"Height":1,"Hidden":false,)"
      R"("ImageDate":"20100108T120000","ImageId":133,"Manipulations":[],)"
      R"("OriginalImageDate":null,"Processed":false,"RawHeight":1,"RawWidth":1,"SN":0,)"
      R"("Width":1}]})"
      "\n"
      R"js({"type":2,"id":5,"code":5,"error":"logic error; probably an invalid argument )js"
      R"js((was: invalid value for requestedDetails)"})js"
      "\n");
}

// Opening the library through the library service and serving it changes no row, soft-deleted
// ones included; the server answers only the methods bound for it.
TEST_F(UiHarness, ServingKeepsTheRowsAsWritten) {
  testing::build_face_world(*library_, testing::small_face_world);
  const std::string before = dump();
  const std::uint16_t port = serve({});
  EXPECT_EQ(python(port, R"({"method": "albumTypes", "args": {}})"),
            R"js({"type":2,"id":1,"code":6,"error":"runtime error (was: not implemented)"})js"
            "\n");
  EXPECT_EQ(dump_difference(before, dump()), "");
}

// A masked dump leaves out the masked values and tables, and masking a key column changes no
// other row (no trigger runs on the copy).
TEST_F(UiHarness, MaskedDumpLeavesOutNamedColumnsAndTables) {
  testing::build_face_world(*library_, testing::small_face_world);
  const std::string plain = dump();
  const std::string masked =
      dump(dump_mask{{"faces.clusterid", "groups.thumbid"}, {"face_suspects", "groups"}});
  EXPECT_NE(plain.find("INSERT INTO face_suspects VALUES("), std::string::npos);
  EXPECT_NE(plain.find("INSERT INTO \"groups\" VALUES("), std::string::npos);
  EXPECT_EQ(masked.find("INSERT INTO face_suspects"), std::string::npos);
  EXPECT_EQ(masked.find("INSERT INTO \"groups\""), std::string::npos);
  EXPECT_EQ(masked.find("CREATE TRIGGER"), std::string::npos);
  // Every face lost its cluster, and the clusters kept their counts: no trigger ran.
  const auto lines = [](const std::string& dump_text, const std::string& prefix,
                        std::size_t field = std::string::npos) {
    std::istringstream in(dump_text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      if (field == std::string::npos) {
        out += line + "\n";
        continue;
      }
      std::istringstream fields(line.substr(prefix.size()));
      std::string value;
      for (std::size_t i = 0; i <= field; ++i) std::getline(fields, value, ',');
      out += value + " ";
    }
    return out;
  };
  const std::string faces = "INSERT INTO faces VALUES(", clusters = "INSERT INTO face_clusters";
  EXPECT_NE(lines(plain, faces, 6).find("1 "), std::string::npos);
  std::string all_null;
  for (int i = 0; i < testing::small_face_world.faces; ++i) all_null += "NULL ";
  EXPECT_EQ(lines(masked, faces, 6), all_null);
  EXPECT_EQ(lines(masked, clusters), lines(plain, clusters));
  EXPECT_NE(lines(plain, clusters), "");
  EXPECT_EQ(lines(plain, clusters).find(",0);"), std::string::npos);
}

}  // namespace ui_harness_test
}  // namespace Logic
