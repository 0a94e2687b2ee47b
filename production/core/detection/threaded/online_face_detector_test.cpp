/*
 * Checks the serial detector in two ways. Scripted detectors return faces chosen by the test and
 * cover counting and tracking; the Planted_Scene tests run detection on a drawn image with three
 * marker faces and cover the threshold, landmarks and template extraction. Configurations start
 * from no_models or the fixture's config() and have a few fields changed, and a changed
 * configuration needs a new detector because the constructor takes its own copy.
 */
#include "production/core/detection/threaded/online_face_detector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "production/core/detection/threaded/pipeline_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace {

using namespace pipeline_testing;
using exception_testing::raised;

using Scripted_Online = Scripted<Online_Face_Detector>;

std::vector<Object> no_faces(int, int) { return {}; }

// Whether the text names "<function>() at " and ":<line>".
void expect_at(const Exception& e, int code, const std::string& function, int line) {
  // The line is the literal given to ZVR_RAISE, such as 100 in finalize_tracks, not the place of
  // the statement in the source, so moving code leaves these expectations alone.
  EXPECT_EQ(e.code(), code);
  const std::string text = e.what();
  EXPECT_NE(text.find(function + "() at "), std::string::npos) << text;
  EXPECT_NE(text.find(":" + std::to_string(line)), std::string::npos) << text;
}

TEST(OnlineFaceDetector, RefusedConfigurationsAndTrackQueriesWithoutTracking) {
  struct refused_t {
    bool best_face, landmarks, tracking;
    int recognizer;
    int line;
  };
  const refused_t cases[] = {
      {true, false, false, 0, 32},   // best face only without landmarks
      {false, false, false, 2, 36},  // extraction without landmarks
      {false, true, true, 2, 40},    // extraction with tracking
  };
  for (const refused_t& c : cases) {
    detector_configuration_t config = no_models();
    config.detect_best_face_only = c.best_face;
    config.landmark_parameters.enabled = c.landmarks;
    config.tracking_enabled = c.tracking;
    config.extraction_recognizer = c.recognizer;
    expect_at(raised([&] { Online_Face_Detector d(config); }), ERR_UNSUPPORTED_USE,
              "Combined_Face_Detector::Combined_Face_Detector", c.line);
  }
  Online_Face_Detector untracked(no_models());
  expect_at(raised([&] { untracked.finalize_tracks(); }), ERR_UNSUPPORTED_USE,
            "Online_Face_Detector::finalize_tracks", 100);
  expect_at(raised([&] { untracked.get_completed_tracks(); }), ERR_UNSUPPORTED_USE,
            "Online_Face_Detector::get_completed_tracks", 108);
}

TEST(OnlineFaceDetector, ThreadCountsAndTheTrackersThreshold) {
  struct threads_t {
    int configured, search;
  };
  for (const threads_t c : {threads_t{1, 0}, threads_t{4, 4}}) {
    // One thread leaves the search setting at 0; four threads are copied into both the detection
    // and the landmark parameters.
    Online_Face_Detector serial(no_models(c.configured));
    EXPECT_EQ(serial.detection_parameters().num_threads, c.search);
    EXPECT_EQ(serial.landmark_parameters().num_threads, c.search);
  }
  // Batch workers keep one search thread each.
  Offline_Face_Detector batch(no_models(4));
  EXPECT_EQ(batch.detection_parameters().num_threads, 0);
  EXPECT_EQ(batch.landmark_parameters().num_threads, 0);

  struct cutoff_t {
    int cutoff;
    float threshold;
  };
  for (const cutoff_t c : {cutoff_t{0, -0.3f}, cutoff_t{-5, -1.5f}, cutoff_t{5, 0.7f}}) {
    detector_configuration_t config = no_models(1, true);
    // 3.0 equals none of the expected thresholds, so it would show if the tracker's cutoff did not
    // replace it.
    config.detection_parameters.detection_threshold = 3.0f;
    config.tracker_parameters = make_context_tracker_parameters(c.cutoff, 0, false, false, 0.0f);
    EXPECT_NEAR(Online_Face_Detector(config).detection_parameters().detection_threshold,
                c.threshold, 1e-6f)
        << c.cutoff;
  }
  // Without tracking the threshold is not taken from the tracker and stays 0.
  EXPECT_EQ(Online_Face_Detector(no_models()).detection_parameters().detection_threshold, 0.0f);
}

TEST(OnlineFaceDetector, EmptyFramesAreCountedAndTrackedAndSizesMustMatch) {
  Scripted_Online d(no_models(1, true), no_faces);
  EXPECT_TRUE(d.detect(d.image(0)).empty());
  EXPECT_EQ(d.frame_count(), 1);
  EXPECT_EQ(d.tracker().frame_count(), 1);
  // The first image fixed the tracker's size. detect counts the frame before pre_process raises,
  // so the detector's count goes to 2 while the tracker's stays at 1.
  expect_at(raised([&] { d.detect(d.image(1, 40, 24)); }), ERR_INCONSISTENT_IMAGE_DIMENSIONS,
            "Tracker::pre_process", 69);
  EXPECT_EQ(d.frame_count(), 2);  // counted although it failed
  EXPECT_EQ(d.tracker().frame_count(), 1);
}

TEST(OnlineFaceDetector, TracksPersistUntilFinalizedAndAreHandedOutOnce) {
  Scripted_Online d(no_models(1, true), [](int, int frame) {
    // The face moves by 2 in x per frame, from 100 to 118, little enough to be followed as one
    // track.
    return std::vector<Object>{tracking_testing::face(100.0f + 2.0f * frame, 80, 2, 2)};
  });
  for (int f = 0; f < 10; ++f) {
    const std::vector<Object> faces = d.detect(d.image(f, 320, 240));
    ASSERT_EQ(faces.size(), 1u);
  }
  // The face is still there in the last frame, so its track stays open until finalize_tracks
  // closes it.
  EXPECT_TRUE(d.get_completed_tracks().empty());
  d.finalize_tracks();
  const std::vector<Track> tracks = d.get_completed_tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].objects.size(), 10u);
  EXPECT_TRUE(d.get_completed_tracks().empty());
}

// Three marker faces with their eye and nose dots in a row.
class Planted_Scene : public testing::Test {
 protected:
  Planted_Scene() : models_(1) {
    Float_Matrix plane = landmark_testing::grey_plane(440, 160, landmark_testing::kBackgroundGrey);
    // The same marker is drawn three times at one row, so the faces share one confidence, on which
    // the threshold test relies.
    for (int i = 0; i < 3; ++i) draw_marker_face(plane, kColumns[i], 25, true);
    image_ = landmark_testing::image_of(plane);
  }

  detector_configuration_t config() const {
    detector_configuration_t c = no_models();
    c.detection_parameters = marker_parameters();
    return c;
  }

  static constexpr int kColumns[] = {30, 60, 90};
  Planted_Models models_;
  boost::shared_ptr<Image> image_;
};

TEST_F(Planted_Scene, AConfidenceEqualToTheThresholdIsCut) {
  detector_configuration_t c = config();
  // Low enough to let the three faces through, so that their confidence can be read and used as
  // the next threshold.
  c.detection_parameters.detection_threshold = -100.0f;
  const std::vector<Object> all = Planted<Online_Face_Detector>(c, models_).detect(image_);
  ASSERT_EQ(all.size(), 3u);
  const float confidence = all[0].detection.confidence;  // the same for the three faces
  for (const Object& f : all) ASSERT_EQ(f.detection.confidence, confidence);
  struct cut_t {
    float threshold;
    std::size_t kept;
  };
  // nextafter gives the closest float below the confidence, which keeps the three faces; the
  // confidence itself keeps none, so a face must lie strictly above the threshold.
  for (const cut_t cut : {cut_t{std::nextafter(confidence, -1e9f), 3}, cut_t{confidence, 0}}) {
    c.detection_parameters.detection_threshold = cut.threshold;
    EXPECT_EQ(Planted<Online_Face_Detector>(c, models_).detect(image_).size(), cut.kept);
  }
}

TEST_F(Planted_Scene, LandmarksAndTheBestFace) {
  detector_configuration_t c = config();
  c.landmark_parameters.enabled = true;
  c.automatic_landmarks = true;
  const std::vector<Object> all = Planted<Online_Face_Detector>(c, models_).detect(image_);
  ASSERT_EQ(all.size(), 3u);
  for (const Object& f : all) EXPECT_TRUE(f.has_eyes_and_nose_landmarks());

  c.automatic_landmarks = false;  // manual landmarks: none until asked for
  Planted<Online_Face_Detector> manual(c, models_);
  for (const Object& f : manual.detect(image_)) EXPECT_FALSE(f.has_eyes_and_nose_landmarks());

  // automatic_landmarks is still false here: best-face mode finds the landmarks without it.
  c.detect_best_face_only = true;
  const std::vector<Object> best = Planted<Online_Face_Detector>(c, models_).detect(image_);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_TRUE(best[0].has_eyes_and_nose_landmarks());
}

TEST_F(Planted_Scene, AutomaticExtractionStoresTheRecognizersTemplateType) {
  // A tiny frontal model where the process's recognition model manager looks.
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("pipelines_" + std::to_string(::getpid()));
  model_files_testing::write_file(
      root / "recognition" / "face.face.y0-y0-22-b-N" / "full_model.bin",
      model_files_testing::full_model_bytes(model_files_testing::tiny_model(3, 3, 16, 1)));
  Recognition_Model_Manager& manager = Recognition_Model_Manager::instance();
  // The manager is shared by the whole process, so its path is noted here and put back for later
  // tests.
  const std::string earlier = manager.models_path();
  manager.initialize_recognition_models(root.string());
  detector_configuration_t c = config();
  c.landmark_parameters.enabled = true;
  c.automatic_landmarks = true;
  c.extraction_recognizer = 2;
  std::vector<Object> faces;
  {
    // The inner block destroys the detector before the models are cleared; the faces live on in
    // the outer vector.
    Planted<Online_Face_Detector> d(c, models_);
    faces = d.detect(image_);
  }
  manager.clear_models();
  manager.initialize_recognition_models(earlier);
  fs::remove_all(root);
  // Checked after the clean-up, because a failed ASSERT leaves the test at once and would skip
  // restoring the path and removing the directory.
  ASSERT_EQ(faces.size(), 3u);
  for (const Object& f : faces) EXPECT_EQ(f.template_type, 2);
}

}  // namespace
