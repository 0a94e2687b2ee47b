/*
 * Tests the cutting of face boxes out of photos and the table of cut crops that serves later
 * reads. The crop tests use a photo whose brightness is a known function of position, so a pixel's
 * value tells where it was sampled. The store tests insert rows straight into library.db and
 * faces.db, read through get(), and run the saves those reads posted by calling run_tasks().
 * Between the two calls a test can change or delete the face, which is how a late save is checked.
 * What was written is then read back as text.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <regex>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "TDEngine/data/people/face_crop.hpp"
#include "dba/select.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/tiger.hpp"
#include "icache/xmp.hpp"

namespace Data::Lib {
namespace {

// A gentle gradient: 40 + x / 2 + 3y / 10.
float gradient(float x, float y) { return 40 + 0.5f * x + 0.3f * y; }

// A 200 x 160 photo peaks at about 187, while a 400 x 300 one would pass 255 and is clamped to
// white towards its lower right corner.
cv::Mat gradient_photo(int width, int height) {
  cv::Mat m(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(std::lround(gradient(x, y)));
  return m;
}

TEST(CropFaceBox, FollowsTheBoxAxesAtAnyAngle) {
  const cv::Mat photo = gradient_photo(200, 160);
  const cv::Point2f c(100, 80);
  const cv::Size2f box(60, 40);
  for (const float angle : {0.f, 30.f, 90.f, 180.f, -45.f}) {
    SCOPED_TRACE(angle);
    const cv::Mat crop = crop_face_box(photo, c, box, angle);
    ASSERT_EQ(crop.size(), cv::Size(60, 40));
    // Forward: the photo point p lands at R(a)(p - c) + size / 2 in the crop.
    const double a = angle * 0.017453292519943295;
    int checked = 0;
    for (int y = 40; y <= 120; y += 3)
      for (int x = 50; x <= 150; x += 3) {
        const double dx = x - c.x;
        const double dy = y - c.y;
        // At 90 degrees the cosine is 0 and the sine 1, so a photo point 10 to the right of the
        // centre (dx 10, dy 0) gives u 30 and v 30: ten rows below the crop's middle (30, 20).
        const double u = dx * std::cos(a) - dy * std::sin(a) + box.width / 2;
        const double v = dy * std::cos(a) + dx * std::sin(a) + box.height / 2;
        const int iu = static_cast<int>(std::lround(u));
        const int iv = static_cast<int>(std::lround(v));
        if (iu < 0 || iv < 0 || iu >= crop.cols || iv >= crop.rows) continue;
        ++checked;
        // Rounding to a whole crop pixel moves the sample by at most half a pixel along either
        // axis, under half a grey level on this slope, so a tolerance of 2 leaves room for
        // interpolation.
        EXPECT_NEAR(crop.at<std::uint8_t>(iv, iu), gradient(x, y), 2) << x << "," << y;
      }
    // Points landing outside the crop are skipped, so without this count a mapping that skipped
    // them all would pass. At angle 0 the grid has 20 x 13 = 260 points inside.
    EXPECT_GT(checked, 100);
  }
}

TEST(CropFaceBox, OutsideIsGreyAndBadBoxesFail) {
  dba::testing::log_capture log(applog::WARNING);
  const cv::Mat photo = gradient_photo(50, 40);
  // The box spans x 50 to 70 of a photo 50 pixels wide, so the whole crop lies outside. Its sides
  // round to 20 and 10.
  const cv::Mat crop = crop_face_box(photo, cv::Point2f(60, 20), cv::Size2f(20.4f, 9.6f), 0);
  EXPECT_EQ(crop.size(), cv::Size(20, 10));
  EXPECT_EQ(crop.at<std::uint8_t>(5, 19), 128);
  EXPECT_TRUE(log.contains("bounding box center outside image (60,20)")) << log.text();
  // A width of 0.4 rounds to 0 pixels.
  EXPECT_THROW(crop_face_box(photo, cv::Point2f(10, 10), cv::Size2f(0.4f, 5), 0),
               std::invalid_argument);
  EXPECT_THROW(crop_face_box(cv::Mat(4, 4, CV_8UC2), cv::Point2f(1, 1), cv::Size2f(2, 2), 0),
               std::invalid_argument);
}

// Deferred saves wait in a queue the test empties: a pool of one thread, run on demand.
class ExtractedFacesTest : public testing::library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    xmp_initialize();
    // The poster holds `this`, so TearDown has to replace it before the fixture goes, or a later
    // save would push into a dead queue.
    ExtractedFaces::set_background_poster(
        [this](std::function<void()> f) { tasks_.push_back(std::move(f)); });
    const std::string file = path("photo.jpg");
    Image::SaveJPEG(XMPImage(gradient_photo(300, 200)), file, 95);
    // The images row carries the length and hash of the file as written, so the file must be saved
    // before it is read here.
    const icache::file_digest d = icache::read_file(file);
    ASSERT_EQ(sql("library.db",
                  "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                  " image_date, add_date) VALUES (1, " +
                      std::to_string(d.length) + ", '" + icache::hash_to_string(d.digest) +
                      "', 300, 200, '20200101T000000', '20200101T000000');"
                      "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                      file +
                      "', 1);"
                      "INSERT INTO faces(faceid, imageid, bbox_x, bbox_y, bbox_w, bbox_h,"
                      " bbox_rotate, serial_number) VALUES (1, 1, 150, 100, 60, 40, 20, 3),"
                      " (2, 1, NULL, NULL, NULL, NULL, NULL, 0);"),
              "");
  }
  void TearDown() override {
    ExtractedFaces::set_background_poster({});
    library_test::TearDown();
  }
  // "50" limits both sides, "odd" gives a limit above the crop's width and a height that is not a
  // number, and other strings leave the spec an empty object.
  stdx::binary get(FaceId face, const std::string& size = "{}") {
    json::value spec = json::value::make_object();
    if (size == "50") {
      spec["MaxWidth"] = 50;
      spec["MaxHeight"] = 50;
    } else if (size == "odd") {
      spec["MaxWidth"] = 900;
      spec["MaxHeight"] = "x";
    }
    return ExtractedFaces::get_face_image(db_, spec, face);
  }
  void run_tasks() {
    while (!tasks_.empty()) {
      // The task leaves the queue before it runs, so one that posts another task does not disturb
      // the loop, and the new one runs too.
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      f();
    }
  }
  std::string crops() {
    return sql("faces.db", "SELECT faceid, serial_number, version FROM face_extracted;");
  }
  static cv::Size size_of(const stdx::binary& jpeg) {
    return LoadJPEGData(jpeg.data(), jpeg.size()).image.size();
  }

  std::deque<std::function<void()>> tasks_;
};

TEST_F(ExtractedFacesTest, AStaleCropIsRecutAndStoredLater) {
  // This row was cut for serial 2 while the face stands at 3, so the read must not serve its
  // one-byte blob.
  sql("faces.db", "INSERT INTO face_extracted VALUES (1, 2, x'00', 2);");
  const stdx::binary cut = get(FaceId(1));
  EXPECT_EQ(size_of(cut), cv::Size(60, 40));
  EXPECT_EQ(crops(), "1|2|2\n");  // nothing written by the read
  // A second read before the save cuts again; the second save updates the row of the first.
  EXPECT_EQ(get(FaceId(1)), cut);
  ASSERT_EQ(tasks_.size(), 2u);
  sql("faces.db", "DELETE FROM face_extracted;");
  run_tasks();
  EXPECT_EQ(crops(), "1|3|2\n");
  // The save also writes the crop's size to the face row.
  EXPECT_EQ(sql("library.db", "SELECT face_width, face_height FROM faces WHERE faceid = 1;"),
            "60|40\n");
  // Now served from the table, unchanged with an empty size, fitted otherwise.
  EXPECT_EQ(get(FaceId(1)), cut);
  EXPECT_TRUE(tasks_.empty());
  // The 60 x 40 crop shrinks by 50 / 60, and the height of 33.3 becomes 33.
  EXPECT_EQ(size_of(get(FaceId(1), "50")), cv::Size(50, 33));
  // A limit of 900 does not enlarge the crop, and a text height does not fail the call.
  EXPECT_EQ(size_of(get(FaceId(1), "odd")), cv::Size(60, 40));
}

// The stored crop is served only while it was cut for the face's serial number and the face is
// not marked deleted.
TEST_F(ExtractedFacesTest, AStoredCropServesOnlyItsLiveFace) {
  sql("faces.db", "INSERT INTO face_extracted VALUES (1, 3, x'00', 2);");
  // A single zero byte cannot be a JPEG, so this tells the stored row from a fresh cut.
  const auto is_stored = [](const stdx::binary& jpeg) {
    return jpeg.size() == 1 && jpeg.data()[0] == 0;
  };
  EXPECT_TRUE(is_stored(get(FaceId(1))));
  EXPECT_TRUE(tasks_.empty());
  sql("library.db", "UPDATE faces SET _df = 1 WHERE faceid = 1;");
  // A deleted face may give another image or not_found; serving the stored byte is what fails the
  // test.
  try {
    EXPECT_FALSE(is_stored(get(FaceId(1))));
  } catch (const not_found&) {
  }
}

// A stored crop's read logs the select that finds it as the table layer logs any select: its
// text at INFO, then the rows read (table aliases and object numbers aside).
TEST_F(ExtractedFacesTest, AStoredCropsReadLogsItsSelect) {
  sql("faces.db", "INSERT INTO face_extracted VALUES (1, 3, x'00', 2);");
  const auto info_lines = [](const dba::testing::log_capture& log) {
    static const std::regex alias(R"(\bt[0-9]{2}[0-9a-z]*\b)"), object(R"(DB\[[0-9]+\])");
    std::string lines;
    std::istringstream text(log.text());
    for (std::string line; std::getline(text, line);) {
      // The mark is seven characters long, so at + 7 is where the message starts; lines without it
      // are dropped.
      const std::size_t at = line.find(" INFO: ");
      if (at != std::string::npos)
        lines += std::regex_replace(std::regex_replace(line.substr(at + 7), alias, "t"), object,
                                    "DB[]") +
                 "\n";
    }
    return lines;
  };
  std::string plain;
  {
    dba::testing::log_capture log(applog::INFO);
    dba::shared_transaction level(db_);
    ExtractedFaces crops(db_);
    Faces faces(db_);
    // The subquery yields the face's present serial, so one statement both finds the crop and
    // checks that it is current.
    const dba::sql_query current =
        dba::select_set(faces.serial_number).sql(faces.faceid == FaceId(1));
    ASSERT_EQ(
        dba::select_set(crops.extracted_face)
            .select(crops.faceid == FaceId(1) && dba::in_subquery(crops.serial_number, current)),
        1u);
    plain = info_lines(log);
  }
  ASSERT_NE(plain.find("SELECT t.extracted_face FROM faces.face_extracted t WHERE"),
            std::string::npos)
      << plain;
  ASSERT_NE(plain.find("1 rows"), std::string::npos) << plain;
  for (int read = 0; read < 2; ++read) {  // the first read builds the text, later ones reuse it
    dba::testing::log_capture log(applog::INFO);
    get(FaceId(1));
    EXPECT_EQ(info_lines(log), plain) << read;
  }
}

TEST_F(ExtractedFacesTest, ASaveForAFaceChangedOrGoneStoresNothing) {
  dba::testing::log_capture log(applog::WARNING);
  get(FaceId(1));
  // The waiting save was cut for serial 3 and is now outdated. The next read cuts for serial 4,
  // and that save finds the face gone.
  sql("library.db", "UPDATE faces SET serial_number = 4 WHERE faceid = 1;");
  run_tasks();
  get(FaceId(1));
  sql("library.db", "DELETE FROM faces WHERE faceid = 1;");
  run_tasks();
  EXPECT_EQ(crops(), "");
  const std::string text = log.text();
  std::size_t n = 0;
  for (std::size_t at = 0;
       (at = text.find("ExtractedFaces: not saving face 1", at)) != std::string::npos; ++at)
    ++n;
  EXPECT_EQ(n, 2u) << text;
}

TEST_F(ExtractedFacesTest, AClosedLibraryIsNotKeptOpenForASave) {
  get(FaceId(1));
  // If the queued task kept a connection of its own, the save would still go through and crops()
  // would show a row.
  db_ = {};
  run_tasks();  // nothing to do: the connection is gone
  EXPECT_EQ(crops(), "");
}

TEST_F(ExtractedFacesTest, SaveRefreshAndErrors) {
  {
    dba::unique_transaction tr(db_);
    ExtractedFaces crops(db_);
    EXPECT_THROW(crops.save_face(1, FaceId(9), XMPImage(gradient_photo(400, 300))), not_found);
    // The 400 x 300 image is stored at half its size, and the serial passed in, 7, goes to both
    // the crop and the face.
    crops.save_face(7, FaceId(2), XMPImage(gradient_photo(400, 300)));
    tr.commit();
  }
  EXPECT_EQ(crops(), "2|7|2\n");
  EXPECT_EQ(sql("library.db",
                "SELECT face_width, face_height, serial_number FROM faces "
                "WHERE faceid = 2;"),
            "200|150|7\n");
  // Plain SQL leaves the serial at 3, which is why the refreshed crop is stored under 3.
  sql("library.db", "UPDATE faces SET bbox_w = 30, bbox_h = 30 WHERE faceid = 1;");
  {
    dba::unique_transaction tr(db_);
    ExtractedFaces(db_).refresh_face(FaceId(1));
    // Face 2 has a stored crop but no box to cut again.
    EXPECT_THROW(ExtractedFaces(db_).refresh_face(FaceId(2)), std::runtime_error);
    EXPECT_THROW(ExtractedFaces(db_).refresh_face(FaceId(9)), not_found);
    tr.commit();
  }
  EXPECT_EQ(crops(), "1|3|2\n2|7|2\n");
  EXPECT_EQ(size_of(get(FaceId(1))), cv::Size(30, 30));
  sql("library.db", "INSERT INTO faces(faceid, imageid) VALUES (3, 1);");
  try {
    get(FaceId(3));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no bounding box available for face");
  }
  EXPECT_THROW(get(FaceId(9)), not_found);
}

}  // namespace
}  // namespace Data::Lib
