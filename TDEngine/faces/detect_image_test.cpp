#include "TDEngine/faces/detect_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/faces/store_faces.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/manipulations.hpp"
#include "icache/test_support.hpp"
#include "json/decode_json.hpp"
#include "sdk/sdk_test_support.hpp"
#include "zvr/internal.hpp"

namespace detect_image_test {

namespace fs = std::filesystem;
using namespace Logic::face_detection;
using Data::Lib::ImageId;
using Logic::FaceDetectionWorkers;

TEST(DetectionSize, AtMostTwoMegapixels) {
  const struct {
    cv::Size loaded;
    cv::Size expected;
    float scale;
  } cases[] = {
      {{2048, 1024}, {2048, 1024}, 1.0f},
      {{2049, 1024}, {2048, 1024}, 1.000244140625f},
      {{4000, 3000}, {1672, 1254}, 2.39208f},
  };
  for (const auto& c : cases) {
    float scale = 0;
    EXPECT_EQ(detection_size(c.loaded, c.loaded, scale), c.expected) << c.loaded;
    EXPECT_NEAR(scale, c.scale, 1e-5) << c.loaded;
  }
  // A turned photo keeps its own aspect: the count of pixels is the loaded one's.
  float scale = 0;
  EXPECT_EQ(detection_size({3000, 4000}, {4000, 3000}, scale), cv::Size(1254, 1672));
}

// Finds one face without eyes in the middle of whatever it is shown; records what it saw.
class fake_detector : public face_detector {
 public:
  std::vector<detected_face> detect(const cv::Mat& picture, const std::function<void()>&) override {
    std::lock_guard lock(mutex);
    seen.push_back(picture.size());
    pictures.push_back(picture.clone());
    if (during_detection) during_detection();
    detected_face f;
    f.x = static_cast<float>(picture.cols) / 2;
    f.y = static_cast<float>(picture.rows) / 2;
    f.width = f.height = 10;
    return {f};
  }
  std::mutex mutex;
  std::vector<cv::Size> seen;
  std::vector<cv::Mat> pictures;
  std::function<void()> during_detection;
};

class DetectImageTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    base_ = path("photos");
    fs::create_directories(base_);
    database_ = Data::LibDB::make(base_);
    database_->create();
    lib_ = std::make_shared<Logic::Library::detail>(base_, *database_, nullptr, database_);
  }
  void TearDown() override {
    if (service_) service_->stop();
    service_.reset();
    lib_.reset();
    if (database_) database_->close();
    database_.reset();
    temp_dir_test::TearDown();
  }

  void import(const std::string& name, int width, int height) {
    icache::testing::write_jpeg(base_ + "/" + name, width, height,
                                icache::testing::jpeg_kind::baseline);
    lib_->process_file(name);
  }
  void set_edits(std::int64_t image, const std::string& list) {
    dba::unique_transaction t(*database_);
    Data::Lib::Images images(*database_);
    images.manipulations.set(json::decode_json(list).get_array());
    images.update(images.imageid == ImageId(image));
    t.commit();
  }
  // The library keeps its files locked: queries run once it is closed.
  std::string q(const std::string& sql) {
    if (database_) {
      if (service_) service_->stop();
      service_.reset();
      lib_.reset();
      database_->close();
      database_.reset();
    }
    return dba::testing::run_sqlite3(base_ + "/Tandorelle Data/library.db", sql);
  }

  std::string thumbnails() {
    return q("ATTACH '" + base_ +
             "/Tandorelle Data/images.db' AS images; "
             "SELECT COUNT(*) FROM images.image_thumbnails");
  }

  // Runs the detection of each image through one worker and waits until `rounds` photos (all
  // by default) are done.
  void detect(const std::vector<std::int64_t>& images, std::size_t rounds = 0) {
    if (rounds == 0) rounds = images.size();
    FaceDetectionWorkers::settings s;
    s.error_pause = std::chrono::milliseconds(0);
    s.process = [this](Logic::detection_entry& entry, Logic::detection_worker& worker) {
      image_options options = options_;
      if (make_detector_) {
        options.make_detector = make_detector_;
      } else if (!use_zvr_) {
        options.make_detector = [this] { return detector_; };
      }
      options.load_failed = [this](ImageId id, const dba::db_sqlite&) {
        std::lock_guard lock(mutex_);
        failed_.push_back(id.value);
      };
      try {
        process_image(entry, worker, options);
      } catch (...) {
        finish();
        throw;
      }
      finish();
    };
    service_ = FaceDetectionWorkers::start(1, s);
    for (const std::int64_t id : images) service_->enqueue(ImageId(id), *database_);
    std::unique_lock lock(mutex_);
    // A guard only: seven whole photos decoded under a sanitizer on busy cores take minutes.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::minutes(10), [&] { return done_ >= rounds; }));
  }
  void finish() {
    std::lock_guard lock(mutex_);
    ++done_;
    changed_.notify_all();
  }

  std::string base_;
  std::shared_ptr<Data::LibDB> database_;
  std::shared_ptr<Logic::Library::detail> lib_;
  std::shared_ptr<fake_detector> detector_ = std::make_shared<fake_detector>();
  std::shared_ptr<FaceDetectionWorkers> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t done_ = 0;
  bool use_zvr_ = false;  // the face library's detector in place of the fake
  std::function<std::shared_ptr<face_detector>()> make_detector_;  // in place of both
  image_options options_;  // copied for each photo: the copies share the models flag
  std::vector<std::int64_t> failed_;
};

// A large photo is detected at two megapixels and its face stored at full size; the photo gets
// a thumbnail and is marked processed.
TEST_F(DetectImageTest, LargePhotoIsScaledForDetection) {
  import("big.jpg", 4000, 3000);
  detect({1});
  EXPECT_EQ(detector_->seen, (std::vector<cv::Size>{{1672, 1254}}));
  EXPECT_EQ(q("SELECT processed FROM images"), "2\n");
  EXPECT_EQ(q("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM faces"), "1999|1499|31|31\n");
  EXPECT_EQ(thumbnails(), "1\n");
}

// Detection runs on the photo turned by quarter turns only; the thumbnail shows every edit.
TEST_F(DetectImageTest, TurnedAndCroppedPhoto) {
  import("turned.jpg", 320, 240);
  set_edits(1, "[{\"rotate\":90},{\"rcrop\":[160,120,100,60]}]");
  detect({1});
  EXPECT_EQ(detector_->seen, (std::vector<cv::Size>{{240, 320}}));
  const std::string blob = q("ATTACH '" + base_ +
                             "/Tandorelle Data/images.db' AS images; "
                             "SELECT hex(image_thumbnail) FROM images.image_thumbnails");
  std::vector<unsigned char> jpeg;
  for (std::size_t i = 0; i + 1 < blob.size(); i += 2)
    jpeg.push_back(static_cast<unsigned char>(std::stoi(blob.substr(i, 2), nullptr, 16)));
  const cv::Mat thumbnail =
      LoadJPEGData(jpeg.data(), static_cast<std::uint32_t>(jpeg.size())).image;
  ASSERT_FALSE(thumbnail.empty());
  EXPECT_EQ(thumbnail.size(), cv::Size(100, 60));  // the cut, not the turned photo (150 x 200)
}

// The picture detection searches and the stored thumbnail are, byte for byte, what the whole
// decoded photo turned, resized and encoded gives: colour photos of odd sizes (4:2:0), gray,
// Adobe CMYK, photos turned by their EXIF orientation and by edits, one mirrored.
TEST_F(DetectImageTest, DetectionPictureAndThumbnailAsFromTheWholeDecodedPhoto) {
  using icache::testing::jpeg_kind;
  const struct {
    const char* name;
    int width, height;
    std::optional<jpeg_kind> kind;  // none: colour at 4:2:0 through Image::SaveJPEG
    const char* exif;               // exiftool's arguments, or none
    const char* edits;              // set after the import, or none
  } photos[] = {
      {"odd.jpg", 2003, 1201, {}, nullptr, nullptr},
      {"exif6.jpg", 1999, 1203, {}, "-n -Orientation#=6", nullptr},
      {"exif8.jpg", 1801, 1301, {}, "-n -Orientation#=8", nullptr},
      {"gray.jpg", 1997, 1333, jpeg_kind::gray, nullptr, nullptr},
      {"cmyk.jpg", 1851, 1207, jpeg_kind::cmyk, nullptr, nullptr},
      {"turned.jpg", 2011, 1117, {}, nullptr, "[{\"rotate\":180}]"},
      {"mirrored.jpg", 2101, 1051, {}, nullptr, "[{\"rotate\":90},{\"mirror\":true}]"},
  };
  if (!icache::testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  std::int64_t id = 0;
  std::vector<std::int64_t> ids;
  for (const auto& p : photos) {
    const std::string path = base_ + "/" + p.name;
    if (p.kind) {
      icache::testing::write_jpeg(path, p.width, p.height, *p.kind, icache::testing::noise_colour);
    } else {
      cv::Mat colour(p.height, p.width, CV_8UC3);
      cv::randu(colour, 0, 256);
      cv::GaussianBlur(colour, colour, {9, 9}, 0);
      Image::SaveJPEG(XMPImage(colour), path, 92);
    }
    if (p.exif)
      icache::testing::run_command("exiftool -q -overwrite_original " + std::string(p.exif) + " '" +
                                   path + "'");
    lib_->process_file(p.name);
    ids.push_back(++id);
    if (p.edits) set_edits(id, p.edits);
  }
  // The edit lists as the import and the edits left them.
  std::vector<json::array_type> edits;
  {
    dba::shared_transaction t(*database_);
    Data::Lib::Images images(*database_);
    for (const std::int64_t i : ids) {
      ASSERT_EQ(images.select(images.imageid == ImageId(i)), 1u);
      edits.push_back(images.manipulations.is_null() ? json::array_type()
                                                     : images.manipulations.get());
    }
  }
  detect(ids);
  std::istringstream stored(q("ATTACH '" + base_ +
                              "/Tandorelle Data/images.db' AS images; "
                              "SELECT hex(image_thumbnail) FROM images.image_thumbnails "
                              "ORDER BY imageid"));
  ASSERT_EQ(detector_->pictures.size(), std::size(photos));
  json::value box = json::value::make_object();
  box["MaxWidth"] = json::value(200);
  box["MaxHeight"] = json::value(200);
  for (std::size_t i = 0; i < std::size(photos); ++i) {
    SCOPED_TRACE(photos[i].name);
    const XMPImage loaded = Image::Load(base_ + "/" + photos[i].name);
    const json::array_type quarter = Logic::face_detection::normalize_rotation(edits[i]);
    XMPImage turned = loaded;
    apply_manipulations(turned, json::value(quarter));
    float scale;
    const cv::Size size = detection_size(turned.image.size(), loaded.image.size(), scale);
    ASSERT_NE(size, turned.image.size());
    cv::Mat expected;
    cv::resize(turned.image, expected, size, 0, 0, cv::INTER_AREA);
    // The worker takes the photos in its own order: each is known by its size.
    const auto seen = std::find_if(detector_->pictures.begin(), detector_->pictures.end(),
                                   [&](const cv::Mat& m) { return m.size() == size; });
    ASSERT_NE(seen, detector_->pictures.end());
    EXPECT_EQ(seen->type(), expected.type());
    EXPECT_EQ(cv::norm(*seen, expected, cv::NORM_INF), 0);

    XMPImage thumbnail = quarter.size() == edits[i].size() ? turned : loaded;
    if (quarter.size() != edits[i].size()) apply_manipulations(thumbnail, json::value(edits[i]));
    image_transformation::scale_to_fit(thumbnail, box);
    const stdx::binary bytes = Image::SaveJPEGData(thumbnail, 85);
    std::string hex;
    ASSERT_TRUE(std::getline(stored, hex));
    std::string want;
    for (const std::uint8_t c : bytes) {
      static const char digits[] = "0123456789ABCDEF";
      want += digits[c >> 4];
      want += digits[c & 15];
    }
    EXPECT_EQ(hex, want);
  }
}

// Photos already processed are skipped, unreadable ones reported, and a library that closes
// during detection keeps nothing of the photo.
TEST_F(DetectImageTest, SkippedFailedAndClosedPhotos) {
  import("a.jpg", 64, 48);
  import("b.jpg", 66, 48);
  {
    dba::unique_transaction t(*database_);
    Data::Lib::Images images(*database_);
    images.processed.set(static_cast<Data::Lib::Images::processed_flag>(2));
    images.update(images.imageid == ImageId(1));
    t.commit();
  }
  std::ofstream(base_ + "/b.jpg", std::ios::trunc) << "not a photo";
  detect({1, 2});
  EXPECT_TRUE(detector_->seen.empty());
  EXPECT_EQ(failed_, (std::vector<std::int64_t>{2}));  // b's bytes no longer prove it
  EXPECT_EQ(q("SELECT imageid, processed FROM images ORDER BY imageid"), "1|2\n2|0\n");
}

// A photo turned while its faces were detected is detected again, first in the queue.
TEST_F(DetectImageTest, PhotoTurnedDuringDetectionIsQueuedAgain) {
  import("a.jpg", 64, 48);
  detector_->during_detection = [this] {
    if (detector_->seen.size() == 1) set_edits(1, "[{\"rotate\":90}]");
  };
  detect({1}, 2);
  EXPECT_EQ(detector_->seen, (std::vector<cv::Size>{{64, 48}, {48, 64}}));
  EXPECT_EQ(q("SELECT processed, (SELECT COUNT(*) FROM faces) FROM images"), "2|1\n");
}

// A library closed while a worker detects keeps nothing of the photo, which is not re-queued.
TEST_F(DetectImageTest, LibraryClosedDuringDetection) {
  import("a.jpg", 64, 48);
  detector_->during_detection = [this] {
    lib_.reset();
    database_->close();
    database_.reset();
  };
  detect({1});
  service_->stop();
  EXPECT_EQ(detector_->seen.size(), 1u);
  EXPECT_EQ(q("SELECT processed, (SELECT COUNT(*) FROM faces) FROM images"), "0|0\n");
}

// Models the face library cannot use, a state no retry changes: one WARNING naming the folder,
// and every photo leaves the queue with its thumbnail, a photo never processed marked processed
// (so it can be tagged by hand) and a photo's faces kept.  Any other failure to make a
// detector leaves the photo for later.
TEST_F(DetectImageTest, UnusableModelsLeavePhotosProcessedWithoutDetection) {
  std::ostringstream log;
  const auto sink = std::make_shared<applog::ostream_sink>(log, applog::INFO);
  applog::add_sink(sink);
  options_.models_folder = "/opt/engine/models";
  import("a.jpg", 64, 48);
  import("b.jpg", 66, 48);
  import("c.jpg", 68, 48);
  {
    dba::unique_transaction t(*database_);
    Data::Lib::Images images(*database_);
    images.processed.set(static_cast<Data::Lib::Images::processed_flag>(1));
    images.update(images.imageid == ImageId(3));
    Data::Lib::Faces faces(*database_);
    faces.imageid.set(ImageId(3));
    faces.tag_x.set(10);
    faces.tag_y.set(10);
    faces.insert(&faces.faceid);
    t.commit();
  }
  std::vector<int> codes{SDK_NULL_IMAGE, SDK_INVALID_MODELS_PATH};
  make_detector_ = [&]() -> std::shared_ptr<face_detector> {
    const int code = codes.front();
    codes.erase(codes.begin());
    throw zvr::error(code);
  };
  detect({1});
  detect({2, 3}, 3);
  service_->stop();
  applog::remove_sink(sink);
  EXPECT_TRUE(codes.empty());  // after the first unusable answer no detector is asked for
  EXPECT_EQ(q("SELECT imageid, processed FROM images ORDER BY imageid"), "1|0\n2|1\n3|1\n");
  EXPECT_EQ(q("SELECT imageid, tag_x FROM faces"), "3|10\n");
  EXPECT_EQ(thumbnails(), "3\n");
  const std::string text = log.str();
  const std::string warning =
      "WARNING: FaceDetection: no usable face detection models in \"/opt/engine/models\"";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
}

// Whether the models serve is known once a detector was made or refused as unusable; until then
// only a try makes one, and a failure of another kind answers yes (the workers meet it).
TEST(ModelsUsable, TriedOnlyWhenAskedAndOnlyUntilKnown) {
  const auto options = [](int* made, int code) {
    image_options o;
    o.make_detector = [made, code]() -> std::shared_ptr<face_detector> {
      ++*made;
      if (code != 0) throw zvr::error(code);
      return std::make_shared<fake_detector>();
    };
    return o;
  };
  const struct {
    int code;
    bool tried;       // answer of the first try
    bool afterwards;  // answer without a try, after it
    int made;         // detectors asked for by two tries
  } cases[] = {{0, true, true, 1},
               {SDK_INVALID_MODELS_PATH, false, false, 1},
               {SDK_NULL_IMAGE, true, true, 2}};
  for (const auto& c : cases) {
    int made = 0;
    const image_options o = options(&made, c.code);
    EXPECT_TRUE(models_usable(o, false)) << c.code;
    EXPECT_EQ(made, 0) << c.code;
    EXPECT_EQ(models_usable(o, true), c.tried) << c.code;
    EXPECT_EQ(models_usable(o, false), c.afterwards) << c.code;
    models_usable(o, true);
    EXPECT_EQ(made, c.made) << c.code;
  }
}

// The engine's own detector on the tiny test models: a small photo is searched, has no faces
// and is marked processed.
TEST_F(DetectImageTest, FaceLibraryDetectorEndToEnd) {
  zvr::set_models_path(sdk_testing::models().path().c_str());
  use_zvr_ = true;
  import("small.jpg", 16, 12);
  detect({1});
  EXPECT_EQ(q("SELECT processed, (SELECT COUNT(*) FROM faces) FROM images"), "2|0\n");
}

// The face library accepts the detector's settings and searches a picture; the tiny test
// models find nothing in a picture smaller than their smallest face window.
TEST(ZvrDetector, SearchesWithTheDetectorSettings) {
  zvr::set_models_path(sdk_testing::models().path().c_str());
  const std::shared_ptr<face_detector> detector = make_zvr_detector();
  int checks = 0;
  const cv::Mat picture(16, 16, CV_8UC3, cv::Scalar(90, 100, 110));
  EXPECT_TRUE(detector->detect(picture, [&] { ++checks; }).empty());
  EXPECT_EQ(checks, 1);
  const cv::Mat gray(12, 16, CV_8UC1, cv::Scalar(100));
  EXPECT_TRUE(detector->detect(gray, [] {}).empty());
  EXPECT_THROW(detector->detect(cv::Mat(8, 8, CV_8UC4), [] {}), zvr::raw_image_error);
}

}  // namespace detect_image_test
