/*
 * Runs Detector on a seeded random image with a synthetic model set, and checks arbitration,
 * thread independence, thumbnails, empty searches and recovery after errors. The fixture builds
 * one model for each detector name of a pose model, joins them into a set and keeps pointers to
 * them so that a test can break and mend them afterwards. Results are compared through their
 * serialised bytes, which catches a difference in any field that is written. The image's use count
 * shows whether a call has let go of its reference.
 */
#include "production/core/detection/detector.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/general/error_codes.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using Extraction = Detection_Feature::wavelet_extraction_t;

// The faces' dictionary form, byte for byte.
std::string bytes_of(const Array_List<Object>& faces) {
  // The pointers borrow the elements of faces, which must outlive the dictionary built from them
  // below.
  Array<const Object*> pointers(faces.count());
  for (int i = 0; i < faces.count(); ++i) pointers[i] = &faces[i];
  Memory_Writer writer(true);
  Object::list_to_data_dictionary(pointers).write_dictionary(writer);
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.size());
}

// An input of 0.5 gives about -0.71, while the lower inputs all land on a floor of exactly -1,
// hence the exact comparison for them.
TEST(Detector, ArbitrationThreshold) {
  EXPECT_NEAR(Detector::arbitration_threshold(0.5f), -0.71f, 1e-6f);
  for (float t : {0.2f, 0.0f, -5.0f}) EXPECT_EQ(Detector::arbitration_threshold(t), -1.0f) << t;
}

// The face set's fifteen models, each a one-stage model whose scalar first stage is random, so
// that each level of a random image gives a few windows per model.
class Detector_Test : public testing::Test {
 protected:
  // Fixed seeds, 5 for the models and 9 for the image, make every test see the same input. set_ is
  // built only after all models are complete, and pose_ is a member because set_ holds its
  // address.
  Detector_Test() : pose_(*Pose_Model_Meta_Data::from_object_name("pose-y-r.4")), rng_(5) {
    for (int i = 0; i < pose_.detector_names.size(); ++i) {
      Detection_Model& m = builder_.add_model(32, 40);
      const std::string& name = pose_.detector_names[i];
      // The extra byte holds the terminating zero, which the memcpy below copies along with the
      // name.
      m.full_name = boost::shared_ptr<char[]>(new char[name.size() + 1]);
      std::memcpy(m.full_name.get(), name.c_str(), name.size() + 1);
      m.threshold_offset = 3.0f;
      m.threshold_scale = 1.0f;
      m.plain_wavelet_depth = 1;
      m.is_upright_model = name.find("-r0-") != std::string::npos;
      // Stages are numbered from 1, so the range is allocated with 1 as its only index.
      m.stages = Ranged_Array<Stage_Model>();
      m.stages.allocate(1, 1);
      m.stages[1] = first_stage();
      // The pointer is kept while further models are added, so the builder must not move earlier
      // ones.
      models_.push_back(&m);
    }
    set_ = builder_.set();
    set_.pose_model = &pose_;
    image_ = pyramid_testing::random_image(160, 120, 9);
  }

  Stage_Model first_stage() {
    const Detection_Feature f =
        kernel_testing::low_band_feature([](int k) { return 2000.0f * static_cast<float>(k); });
    Stage_Model s = kernel_testing::first_stage_of(f, 4, 5, rng_, -1.0f, 1.0f, 3.0f);
    s.stage = 1;
    s.wavelet_level = 1;
    s.wavelet_variant = 3;
    s.normalization = 1;
    s.score_scale = 1.0f;
    return s;
  }

  static detection_parameters_t parameters(int threads) {
    detection_parameters_t p(0, 4);
    p.num_threads = threads;
    return p;
  }

  // Gives the code of a raised Exception, or 0 when f returns normally; another exception type
  // passes through and fails the test.
  static int code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.code();
    }
    return 0;
  }

  Pose_Model pose_;
  std::mt19937 rng_;
  pyramid_testing::Model_Set_Builder builder_;
  std::vector<Detection_Model*> models_;
  Detection_Model_Set set_;
  boost::shared_ptr<Image> image_;
};

// For each pruning setting from 0 to 7, the single-threaded result is the reference that 2, 4 and
// 8 threads must reproduce byte for byte, order included. The first check, that some face is
// found, keeps the comparison from passing on empty lists alone.
TEST_F(Detector_Test, FacesAreArbitratedAndEqualForAnyThreadCount) {
  Detector detector(set_);
  const Array_List<Object> faces = detector.detect_faces(image_, parameters(1));
  ASSERT_GT(faces.count(), 0);
  // Only the fixture still holds the image, so the detector has dropped its reference on return.
  EXPECT_EQ(image_.use_count(), 1);
  for (const Object& face : faces) {
    EXPECT_EQ(face.detection.model_name, "face-arbitrated");
    EXPECT_GE(face.detection.confidence, -1.0f);
    EXPECT_FALSE(face.has_thumbnail());
  }
  for (int pruning = 0; pruning <= 7; ++pruning) {
    detection_parameters_t base = parameters(1);
    base.set_search_pruning_aggressiveness(pruning);
    const Array_List<Object> one = detector.detect_faces(image_, base);
    for (int threads : {2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << pruning << " " << threads);
      detection_parameters_t p = base;
      p.num_threads = threads;
      const Array_List<Object> many = detector.detect_faces(image_, p);
      ASSERT_EQ(many.count(), one.count());
      EXPECT_EQ(bytes_of(many), bytes_of(one));
    }
  }
}

TEST_F(Detector_Test, ThumbnailsEmptyRegionsAndErrors) {
  Detector detector(set_);
  detection_parameters_t p = parameters(2);
  p.extract_thumbnails = true;
  const Array_List<Object> faces = detector.detect_faces(image_, p);
  ASSERT_GT(faces.count(), 0);
  for (const Object& face : faces) EXPECT_TRUE(face.has_thumbnail());

  // A region outside the image: nothing searched, nothing kept.
  Detector fresh(set_);
  // The region starts at (1000, 1000) while the image is 160 by 120, so they share no pixel.
  detection_parameters_t outside = parameters(2);
  outside.set_search_region(1000, 1000, 50, 50);
  EXPECT_EQ(fresh.detect_faces(image_, outside).count(), 0);
  EXPECT_FALSE(fresh.wavelet_pyramid.image_pyramid().range().has_search_region());

  // Two models reading past their bands: the lower index's error, no image kept, and the next
  // call succeeds once the models are mended.
  models_[3]->stages[1].features[0].extractions[0].x = -100;
  models_[9]->stages[1].features[0].extractions[0].x = -200;
  EXPECT_EQ(code_of([&] { detector.detect_faces(image_, parameters(4)); }), ERR_IO_ERROR);
  EXPECT_EQ(image_.use_count(), 1);
  models_[3]->stages[1].features[0].extractions[0].x = 0;
  models_[9]->stages[1].features[0].extractions[0].x = 0;
  // The detector that raised is used again, and must find as many faces as before the models were
  // broken.
  EXPECT_EQ(detector.detect_faces(image_, parameters(4)).count(), faces.count());
}

TEST_F(Detector_Test, NoEnabledModelFindsNothing) {
  Detection_Model_Set none = set_;
  // A new array is assigned before the flags are cleared, so those of set_ are not written.
  none.enabled = Array<bool>(set_.enabled.size());
  for (int i = 0; i < none.enabled.size(); ++i) none.enabled[i] = false;
  Detector detector(none);
  EXPECT_EQ(detector.detect_faces(image_, parameters(2)).count(), 0);
  EXPECT_EQ(image_.use_count(), 1);
}

}  // namespace
