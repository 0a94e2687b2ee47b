// A detection worker killed with SIGKILL while it detects or commits a photo leaves the library
// consistent: the photo's faces, crops and templates are stored whole or not at all, the photo
// stays unprocessed, and a later run stores exactly what an unbroken run stores.
//
// The engine runs in forked children (the library, its imports and the workers); this process
// only watches, kills and reads the files with sqlite3.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/faces/detect_image.hpp"
#include "TDEngine/testing/forked_child.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "dba/test_support.hpp"
#include "icache/image_fixtures.hpp"

namespace face_detection_crash_test {

namespace fs = std::filesystem;
using namespace Logic::face_detection;
using Data::Lib::ImageId;
using Logic::FaceDetectionWorkers;

constexpr int k_photos = 3;

enum class crash_point { none, detect, commit };

// The child's side of the pipe and where it stops: at the k-th photo's detection, or at the
// COMMIT that stores it.
struct stop_at {
  crash_point point = crash_point::none;
  int photo = 0;
  int pipe = -1;
};

// Tells the parent where the child stands, then waits to be killed.
[[noreturn]] void report_and_hold(int pipe) {
  const char byte = 'k';
  if (::write(pipe, &byte, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

// Two faces with eyes and a template, placed by the picture's size: every run finds the same.
class two_faces : public face_detector {
 public:
  explicit two_faces(stop_at stop) : stop_(stop) {}
  std::vector<detected_face> detect(const cv::Mat& picture, const std::function<void()>&) override {
    const int n = ++calls_;
    if (n == stop_.photo && stop_.point == crash_point::detect) report_and_hold(stop_.pipe);
    if (n == stop_.photo && stop_.point == crash_point::commit) armed = true;
    std::vector<detected_face> faces;
    for (const float cx : {picture.cols / 3.0f, picture.cols * 2 / 3.0f}) {
      detected_face f;
      f.x = cx;
      f.y = picture.rows / 2.0f;
      f.width = f.height = 40;
      f.landmarks = {{1, cx - 10, f.y - 6}, {0, cx + 10, f.y - 6}};
      f.template_bytes = stdx::binary(std::string(512, static_cast<char>('a' + picture.cols % 26)));
      faces.push_back(std::move(f));
    }
    return faces;
  }
  int stop_pipe() const { return stop_.pipe; }
  std::atomic<bool> armed = false;

 private:
  const stop_at stop_;
  int calls_ = 0;
};

// One engine run in this (child) process: opens or creates the library under `base`, imports
// the photos when it creates it, and detects every photo on one worker in the order 1, 2, 3.
// Photos already processed are skipped by the worker itself.
void engine_run(const std::string& base, bool create, stop_at stop) {
  auto database = Data::LibDB::make(base);
  if (create) {
    database->create();
  } else {
    database->open();
  }
  auto library = std::make_shared<Logic::Library::detail>(base, *database, nullptr, database);
  if (create)
    for (int i = 1; i <= k_photos; ++i) library->process_file("p" + std::to_string(i) + ".jpg");

  auto detector = std::make_shared<two_faces>(stop);
  sqlite3_commit_hook(
      database->write_db()->get(),
      [](void* p) {
        auto* d = static_cast<two_faces*>(p);
        if (d->armed) report_and_hold(d->stop_pipe());
        return 0;
      },
      detector.get());

  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  FaceDetectionWorkers::settings s;
  s.seed = 1;
  s.process = [&](Logic::detection_entry& entry, Logic::detection_worker& worker) {
    image_options options;
    options.make_detector = [&] { return detector; };
    process_image(entry, worker, options);
    std::lock_guard lock(mutex);
    ++done;
    changed.notify_all();
  };
  auto service = FaceDetectionWorkers::start(1, s);
  {
    // Each photo to the front: the worker sees 1, 2, 3.
    auto pause = service->pause();
    for (int i = k_photos; i >= 1; --i) service->process_now(ImageId(i), *database);
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return done == k_photos; });
  lock.unlock();
  service->stop();
  service.reset();
  sqlite3_commit_hook(database->write_db()->get(), nullptr, nullptr);
  library.reset();
  database->close();
}

class DetectionCrash : public dba::testing::temp_dir_test {
 protected:
  std::string library(const std::string& name) {
    const std::string base = path(name);
    fs::create_directories(base);
    for (int i = 1; i <= k_photos; ++i)
      icache::testing::write_jpeg(base + "/p" + std::to_string(i) + ".jpg", 300 + 20 * i, 200,
                                  icache::testing::jpeg_kind::baseline);
    return base;
  }

  // Runs engine_run in a child.  With a crash point, kills it with SIGKILL once it stands there.
  void run_child(const std::string& base, bool create, crash_point point = crash_point::none,
                 int photo = 0) {
    Logic::testing::run_forked(
        [&](int pipe) {
          engine_run(base, create, {point, photo, pipe});
        },
        point != crash_point::none);
  }

  static std::string sql(const std::string& base, const std::string& query) {
    const std::string data = base + "/Tandorelle Data/";
    return dba::testing::run_sqlite3(data + "library.db",
                                     "ATTACH '" + data + "faces.db' AS faces; ATTACH '" + data +
                                         "templates.db' AS templates; " + query);
  }
  // Everything detection stores, in one text.
  static std::string stored(const std::string& base) {
    return sql(
        base,
        "SELECT 'i', imageid, processed FROM images ORDER BY imageid; "
        "SELECT 'f', faceid, imageid, bbox_x, bbox_y, bbox_w, bbox_h, round(bbox_rotate, 3), "
        "round(left_eye_x, 2), round(left_eye_y, 2), round(right_eye_x, 2), "
        "round(right_eye_y, 2), dirty_sem, _df FROM faces ORDER BY faceid; "
        "SELECT 't', faceid, hex(zvr_template) FROM templates.face_templates ORDER BY faceid; "
        "SELECT 'c', faceid, length(extracted_face) FROM faces.face_extracted ORDER BY faceid");
  }
};

// Killed while photo 2 is detected or while its faces commit: photo 1 stays whole, photo 2
// has nothing (no face, crop or template) and is unprocessed, so the next start queues it; the
// next run then ends with the rows of an unbroken run.
TEST_F(DetectionCrash, KilledWorkerLeavesWholePhotosAndResumes) {
  const std::string unbroken = library("unbroken");
  run_child(unbroken, true);
  const std::string expected = stored(unbroken);
  ASSERT_NE(expected.find("i|3|2\n"), std::string::npos) << expected;
  ASSERT_NE(expected.find("c|6|"), std::string::npos) << expected;

  const struct {
    crash_point point;
    int photo;
  } cases[] = {{crash_point::detect, 2}, {crash_point::commit, 2}, {crash_point::commit, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point == crash_point::detect ? "detect" : "commit") + " of photo " +
                 std::to_string(c.photo));
    const std::string base =
        library("crash_" + std::to_string(static_cast<int>(c.point)) + std::to_string(c.photo));
    run_child(base, true, c.point, c.photo);
    for (const char* file : {"library.db", "faces.db", "templates.db"})
      EXPECT_EQ(
          dba::testing::run_sqlite3(base + "/Tandorelle Data/" + file, "PRAGMA integrity_check"),
          "ok\n")
          << file;
    EXPECT_EQ(sql(base,
                  "SELECT imageid, processed, (SELECT COUNT(*) FROM faces f WHERE f.imageid = "
                  "i.imageid) FROM images i ORDER BY imageid"),
              c.photo == 1 ? "1|0|0\n2|0|0\n3|0|0\n" : "1|2|2\n2|0|0\n3|0|0\n");
    // Crops and templates only of stored faces.
    EXPECT_EQ(sql(base,
                  "SELECT COUNT(*) FROM templates.face_templates WHERE faceid NOT IN (SELECT "
                  "faceid FROM main.faces); SELECT COUNT(*) FROM faces.face_extracted WHERE "
                  "faceid NOT IN (SELECT faceid FROM main.faces); SELECT COUNT(*) FROM faces"),
              "0\n0\n" + std::to_string(2 * (c.photo - 1)) + "\n");

    run_child(base, false);
    EXPECT_EQ(stored(base), expected);
  }
}

}  // namespace face_detection_crash_test
