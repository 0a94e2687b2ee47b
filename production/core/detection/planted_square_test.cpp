// The whole face search on an image whose answer is known: the head set's frontal model is
// given a first stage that accepts exactly a bright square aligned with its window, and two
// such squares are planted where pyramid levels 4 and 8 see them aligned.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "production/core/detection/detector.hpp"
#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/head_set_test_support.hpp"
#include "production/core/detection/pyramid_searcher.hpp"

namespace planted_square_test {
namespace {

constexpr float kDark = 20.0f, kBright = 220.0f;
// Wavelet level 2's approximation band has a gain of 64 per direction.
constexpr float kGain = 64.0f * 64.0f;
// A cell scores this when its code is the one the pattern wants, and kMiss otherwise.
constexpr float kHit = 0.125f, kMiss = -1.0f;
constexpr int kColumns = 8, kRows = 10;  // the 32 x 40 window on the quarter grid

// The pattern's bright cells: a 4 x 4 square in the middle of the window.
bool bright_cell(int column, int row) { return column >= 2 && column <= 5 && row >= 3 && row <= 6; }

// A first stage reading the approximation band of wavelet level 2 under every cell of the
// window, cut into dark (code 1), grey (7) and bright (13) at 0.3 and 0.55 of the way from the
// background to the square (the pyramid's smoothing leaves an aligned square's corner cells at
// about 0.62 and the ring around it below 0.22). With `inverted` the pattern wants a dark square
// on a bright surround instead. Only a window whose every cell has its code scores 80 hits.
Stage_Model square_stage(bool inverted) {
  Detection_Feature f = kernel_testing::low_band_feature([](int k) {
    const float fraction = k < 6 ? 0.3f : 0.55f;
    return kGain * (kDark + fraction * (kBright - kDark));
  });
  f.tables.allocate(0, 0, kColumns, kRows);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int wanted = bright_cell(column, row) != inverted ? 13 : 1;
      Ranged_Array<float>& cell = f.tables(column, row);
      cell.allocate(0, 13);
      for (int code = 0; code <= 13; ++code) cell[code] = code == wanted ? kHit : kMiss;
    }
  }
  f.table_bounds = f.tables.bounds();
  Stage_Model s;
  s.features = Array<Detection_Feature>(1);
  s.features[0] = f;
  s.stage = 1;
  s.window = Rect_Generic<int>(0, 0, 32, 40);
  s.wavelet_level = 1;
  s.wavelet_variant = 3;
  s.normalization = 1;
  s.score_scale = 1.0f;
  s.threshold = kColumns * kRows * kHit - kHit / 2;  // every cell a hit
  return s;
}

// A planted square: the anchor (on the quarter grid of its level) whose window it fills.
struct square_t {
  int level, anchor_x, anchor_y;
  float scale() const { return std::exp2(static_cast<float>(level) / 4.0f); }
  // Level pixel p is image pixel p * scale; the square covers cells 2..5 and 3..6.
  int image_x() const { return static_cast<int>((4 * anchor_x + 8) * scale()); }
  int image_y() const { return static_cast<int>((4 * anchor_y + 12) * scale()); }
  int image_side() const { return static_cast<int>(16 * scale()); }
};

constexpr square_t kSquares[] = {{4, 6, 4}, {8, 8, 2}};

boost::shared_ptr<Image> planted_image() {
  Float_Matrix plane;
  plane.allocate(0, 0, 320, 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) plane(x, y) = kDark;
  for (const square_t& s : kSquares) {
    for (int y = s.image_y(); y < s.image_y() + s.image_side(); ++y)
      for (int x = s.image_x(); x < s.image_x() + s.image_side(); ++x) plane(x, y) = kBright;
  }
  Array_List<Float_Matrix> channels(1);
  channels.append(plane);
  return make_float_image(channels, Image::GRAY);
}

class Planted_Squares : public testing::Test {
 protected:
  Planted_Squares() : frontal_(heads_.index_of(head_set_testing::kFrontalHead)) {
    for (int i = 0; i < heads_.count(); ++i) {
      Detection_Model& m = heads_.model(i);
      m.plain_wavelet_depth = 1;
      m.stages = Ranged_Array<Stage_Model>();
      m.stages.allocate(1, 1);
      m.stages[1] = square_stage(i != frontal_);
    }
  }

  static void early_stop(detection_parameters_t& p, float confidence, int levels) {
    p.early_stop = true;
    p.early_stop_confidence = confidence;
    p.early_stop_levels = levels;
  }

  static detection_parameters_t parameters(int threads) {
    detection_parameters_t p(0, 4);
    p.num_threads = threads;
    return p;
  }

  // The detection the frontal model makes of square s, as the window placement predicts it.
  Detected_Object predicted(const square_t& s) {
    const Detection_Model& m = heads_.model(frontal_);
    Detected_Object d;
    d.x = (15.5f + static_cast<float>(4 * s.anchor_x)) * s.scale();
    d.y = (19.5f + static_cast<float>(4 * s.anchor_y)) * s.scale();
    d.scale_factor = s.scale();
    d.log_likelihood = kColumns * kRows * kHit;
    d.confidence = (d.log_likelihood - m.threshold_offset) * m.threshold_scale;
    return d;
  }

  head_set_testing::Head_Set heads_;
  const int frontal_;
};

// Each row searches the planted image and names the squares the frontal model must find; the
// other fourteen models find nothing in any row.
TEST_F(Planted_Squares, OnlyTheFrontalModelFindsEachSquareAtItsLevel) {
  ASSERT_GE(frontal_, 0);
  struct row_t {
    const char* what;
    std::function<void(detection_parameters_t&)> change;
    std::vector<int> squares;  // indexes into kSquares
  };
  const row_t rows[] = {
      {"raw detections", [](detection_parameters_t& p) { p.arbitrate_per_model = false; }, {0, 1}},
      {"arbitrated per model", [](detection_parameters_t&) {}, {0, 1}},
      {"two passes: the upright frontal model runs in the first",
       [](detection_parameters_t& p) { p.two_pass = true; },
       {0, 1}},
      {"levels from 5 up", [](detection_parameters_t& p) { p.set_min_size(5); }, {1}},
      {"levels up to 7", [](detection_parameters_t& p) { p.set_max_size(7); }, {0}},
      // Armed at level 8: four more levels reach level 4, three stop at level 5.
      {"early stop four levels on",
       [](detection_parameters_t& p) { early_stop(p, 2.0f, 4); },
       {0, 1}},
      {"early stop three levels on",
       [](detection_parameters_t& p) { early_stop(p, 2.0f, 3); },
       {1}},
      {"early stop never armed", [](detection_parameters_t& p) { early_stop(p, 2.3f, 0); }, {0, 1}},
  };
  Detection_Model_Set set = heads_.set();
  const boost::shared_ptr<Image> image = planted_image();
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.what);
    detection_parameters_t p = parameters(2);
    r.change(p);
    Wavelet_Pyramid pyramid(&set);
    pyramid.set_image(image, p);
    Pyramid_Searcher searcher(&set);
    omp_set_num_threads(2);
    const Array<Array_List<Detected_Object>> lists = searcher.search(pyramid, p);
    ASSERT_EQ(lists.size(), heads_.count());
    for (int m = 0; m < lists.size(); ++m) {
      if (m == frontal_) continue;
      EXPECT_EQ(lists[m].count(), 0) << heads_.model(m).name();
    }
    const Array_List<Detected_Object>& found = lists[frontal_];
    ASSERT_EQ(found.count(), static_cast<int>(r.squares.size()));
    for (int i = 0; i < found.count(); ++i) {
      const square_t& square = kSquares[r.squares[static_cast<std::size_t>(i)]];
      SCOPED_TRACE(square.level);
      const Detected_Object want = predicted(square);
      EXPECT_FLOAT_EQ(found[i].x, want.x);
      EXPECT_FLOAT_EQ(found[i].y, want.y);
      EXPECT_FLOAT_EQ(found[i].scale_factor, want.scale_factor);
      EXPECT_EQ(found[i].log_likelihood, want.log_likelihood);
      EXPECT_EQ(found[i].confidence, want.confidence);
      EXPECT_EQ(found[i].model_name, std::string(head_set_testing::kFrontalHead));
    }
  }
}

TEST_F(Planted_Squares, DetectFacesGivesTwoFrontalUprightFaces) {
  Detector detector(heads_.set());
  const Array_List<Object> faces = detector.detect_faces(planted_image(), parameters(2));
  ASSERT_EQ(faces.count(), 2);
  // In decreasing confidence; both are equal, so the order is the squares' by level.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kSquares[i].level);
    const Detected_Object want = predicted(kSquares[i]);
    const Detected_Object& d = faces[i].detection;
    EXPECT_EQ(d.model_name, "face-arbitrated");
    EXPECT_EQ(d.yaw, 0.0f);
    EXPECT_EQ(d.roll, 0.0f);
    EXPECT_FLOAT_EQ(d.confidence, want.confidence - 1.4505f);
    EXPECT_FLOAT_EQ(d.x, want.x);
    EXPECT_FLOAT_EQ(d.y, want.y);
    EXPECT_FLOAT_EQ(d.scale_factor, want.scale_factor);
    for (int sector = 0; sector < Object::kYawSectors; ++sector) {
      const Detected_Object& by_yaw = faces[i].detection_by_yaw[sector];
      if (sector == 2) {
        EXPECT_FLOAT_EQ(by_yaw.confidence, want.confidence);
        EXPECT_FLOAT_EQ(by_yaw.x, want.x);
        EXPECT_FLOAT_EQ(by_yaw.y, want.y);
      } else {
        EXPECT_EQ(by_yaw.width, -1) << sector;  // left default
        EXPECT_EQ(by_yaw.confidence, 0.0f) << sector;
      }
    }
  }
}

}  // namespace
}  // namespace planted_square_test
