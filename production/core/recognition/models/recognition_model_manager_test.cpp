/*
 * Writes small synthetic model files into a temporary directory and checks what the model and its
 * manager make of them. The first tests build Recognition_Model directly through load(), covering
 * file choice, errors, yaw masks and copies. The manager tests go through get_models and get_model
 * and delete files between calls, so that an unwanted second read would fail. Expected weights,
 * thresholds and scales come from the catalogue, while features come from the written file.
 */
#include "production/core/recognition/models/recognition_model_manager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace model_files_testing;
using exception_testing::expect_unimplemented_at;
using exception_testing::raised;

// Selects the files written: full_model.bin, feature_log_likelihood.bin, or both. The bad-magic
// forms reverse the first four bytes of the full file, so the reader must refuse it.
enum class Form { kFull, kOlder, kBadMagicAndOlder, kBadMagicOnly };

class RecognitionModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // directory.
    root_ = fs::temp_directory_path() /
            ("recognition_models_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path model_dir(const std::string& name) const { return root_ / "recognition" / name; }

  void write_model(const std::string& name, Form form, int stages = 3) {
    write_model_at(model_dir(name), form, stages);
  }

  void write_model_at(const fs::path& dir, Form form, int stages = 3) {
    const model_description_t model = tiny_model(stages, 3, 16, 1 + seed_++);
    if (form == Form::kFull) write_file(dir / "full_model.bin", full_model_bytes(model));
    if (form == Form::kBadMagicAndOlder || form == Form::kBadMagicOnly) {
      std::vector<unsigned char> bytes = full_model_bytes(model);
      std::reverse(bytes.begin(), bytes.begin() + 4);
      write_file(dir / "full_model.bin", bytes);
    }
    if (form == Form::kOlder || form == Form::kBadMagicAndOlder) {
      write_file(dir / "feature_log_likelihood.bin", older_model_bytes(model));
    }
  }

  void write_all(Form form = Form::kFull) {
    for (const std::string& name : Recognition_Model_Manager::get_model_names(3)) {
      write_model(name, form);
    }
  }

  // Bypasses the manager: each call reads the files again and nothing is cached.
  Recognition_Model load(const std::string& name) {
    return Recognition_Model(Recognition_Model_Meta_Data::from_name(name), root_.string(),
                             "recognition");
  }

  fs::path root_;
  unsigned seed_ = 0;
};

constexpr const char* kFrontal = "face.face.y0-y0-22-b-N";
constexpr const char* kSides23 = "face.face.y0-yp18-25-N";

TEST_F(RecognitionModelTest, LoadsEitherFormAndFallsBack) {
  const struct {
    Form form;
    bool mapped;
  } cases[] = {{Form::kFull, true}, {Form::kOlder, false}, {Form::kBadMagicAndOlder, true}};
  for (const auto& c : cases) {
    // Without this the full file of one case would still be there for the next and be preferred
    // over the older one.
    fs::remove_all(root_);
    write_model(kSides23, c.form);
    const Recognition_Model m = load(kSides23);
    EXPECT_EQ(std::string(m.name.data()), kSides23);
    ASSERT_EQ(m.features.size(), 3);
    EXPECT_EQ(m.features[1].size(), 3);
    // A refused full file stays mapped in the reader; only the older file's features are used.
    EXPECT_EQ(m.reader.mapping() != nullptr, c.mapped);
    // Nodes from a full file point into the mapping and have no buffer; nodes read from the older
    // file own theirs.
    EXPECT_EQ(m.features[0][0].tree.nodes.buffer() == nullptr, c.form == Form::kFull);
    EXPECT_EQ(m.stage_weights[1], 0.5f);
    EXPECT_EQ(m.prune_thresholds[0], -4.4f);
    EXPECT_EQ(m.score_scale, 0.364964f);
    EXPECT_EQ(m.pruned_marker, -99999.8984375f);
    EXPECT_EQ(m.sides[1].yaw_category, 3);
    ASSERT_EQ(m.sides[0].stages.count(), 3);
    EXPECT_EQ(m.sides[0].stages[2].level_scales.size(), 3);
    EXPECT_EQ(m.sides[0].stages[2].level_scales[2], 3.8147e-06f);
    EXPECT_EQ(m.sides[0].stages[1].centre_offset_y, 7.0f);
    // Point lists are shared with the catalogue, not copied.
    EXPECT_EQ(m.sides[1].stages[0].reference_points.begin(),
              Recognition_Model_Meta_Data::from_name(kSides23)
                  ->stages[0]
                  .sides[1]
                  .reference_points.begin());
  }
}

TEST_F(RecognitionModelTest, LoadErrors) {
  Exception e = raised([&] { load(kFrontal); });  // nothing there: the older reader's error
  EXPECT_EQ(e.code(), ERR_READ_ERROR);
  EXPECT_NE(std::string(e.what()).find("IO::File_Reader::File_Reader"), std::string::npos);
  write_model(kFrontal, Form::kBadMagicOnly);
  EXPECT_EQ(raised([&] { load(kFrontal); }).code(), ERR_READ_ERROR);

  // Weights and thresholds follow the file's stages; more stages than the catalogue's are refused
  // (the full file by falling back, the older file with an error).
  fs::remove_all(root_);
  write_model(kFrontal, Form::kFull, 2);
  const Recognition_Model two = load(kFrontal);
  EXPECT_EQ(two.stage_weights.size(), 2);
  EXPECT_EQ(two.prune_thresholds.size(), 2);
  // Sides come from the catalogue, so they keep three stages although the file has two.
  EXPECT_EQ(two.sides[0].stages.count(), 3);
  fs::remove_all(root_);
  write_model(kFrontal, Form::kFull, 4);
  // No older file exists yet, so the fallback after the refused four-stage file ends in a read
  // error.
  EXPECT_EQ(raised([&] { load(kFrontal); }).code(), ERR_READ_ERROR);
  write_model(kFrontal, Form::kOlder, 4);
  // Now both files have four stages: the full one is refused and the older one is reached, which
  // gives a different code.
  EXPECT_EQ(raised([&] { load(kFrontal); }).code(), ERR_IO_ERROR);
  write_model(kFrontal, Form::kOlder, 3);
  // The four-stage full file is still in place, so three stages here can only come from the older
  // file.
  EXPECT_EQ(load(kFrontal).features.size(), 3);
}

TEST_F(RecognitionModelTest, YawMasks) {
  write_model(kSides23, Form::kFull);
  write_model("face.face.yn18-yp30-25-N", Form::kFull);
  const Recognition_Model m = load(kSides23);
  const Recognition_Model wide = load("face.face.yn18-yp30-25-N");
  // Bit 0 stands for sides[0] and bit 1 for sides[1]: for the first model yaw 12 lies in both
  // ranges and gives 1 + 2 = 3, yaw 30 in neither. The margin widens the range and its end is
  // included: with margin 2, -14 still matches a lower end of -12, and -14.01 does not. NAN
  // matches no range.
  const struct {
    const Recognition_Model* model;
    float yaw, margin;
    int mask;
  } cases[] = {{&m, 0, 0, 1},      {&m, 18, 0, 2},       {&m, 12, 0, 3},      {&m, 30, 0, 0},
               {&m, 14, 2, 3},     {&m, -14, 2, 1},      {&m, -14.01f, 2, 0}, {&m, NAN, 5, 0},
               {&wide, -24, 0, 1}, {&wide, 36.5f, 0, 0}, {&wide, 24, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.model->yaw_mask(c.yaw, c.margin), c.mask) << c.yaw << " " << c.margin;
  }
  Recognition_Model broken = m;
  broken.sides[1].yaw_category = 7;
  expect_unimplemented_at([&] { broken.yaw_mask(0, 0); }, "recognition::yaw_range_from_category",
                          58);
}

TEST_F(RecognitionModelTest, CopyOutlivesOriginalAndTemplatesFit) {
  write_model(kFrontal, Form::kFull);
  auto original = std::make_unique<Recognition_Model>(load(kFrontal));
  const Recognition_Model copy = *original;
  const Recognition_Feature& first = original->features[0][0];
  // Read before the reset, because first refers into the original.
  const int root_value = first.tree.nodes[0].value;
  original.reset();
  fs::remove_all(root_);
  // The mapping lives on in the copy's reader.
  EXPECT_EQ(copy.features[0][0].tree.nodes[0].value, root_value);
  EXPECT_EQ(std::string(copy.name.data()), kFrontal);

  // Builds a template with the code lengths the model expects: per stage, the sums over its
  // features of the first side's ordering and magnitude lengths.
  Array<Precode> precodes(3);
  for (int s = 0; s < 3; ++s) {
    int u = 0, m = 0;
    for (const auto& f : copy.features[s])
      u += f.sides[0].ordering_length, m += f.sides[0].magnitude_length;
    precodes[s].ordering = Array<unsigned char>(u);
    precodes[s].magnitude = Array<unsigned char>(m);
  }
  Recognition_Template t(precodes, kFrontal, 1, false);
  EXPECT_TRUE(copy.fits(t));
  // t shares the precodes buffer, so this one-byte magnitude code in stage 2 changes the template
  // already built.
  precodes[2].magnitude = Array<unsigned char>(1);
  EXPECT_FALSE(copy.fits(t));
  EXPECT_FALSE(copy.fits(Recognition_Template()));
}

using RecognitionModelManagerTest = RecognitionModelTest;

TEST_F(RecognitionModelManagerTest, KindsAndSharing) {
  Recognition_Model_Manager manager(root_.string(), "recognition");
  const Recognition_Model_Group none = manager.get_models(0);
  EXPECT_EQ(none.models.size(), 0);
  EXPECT_EQ(none.kind, 0);
  // Values on both sides of the supported range 2 to 4; each must raise before a model is loaded.
  for (int bad : {1, 5, -1}) {
    expect_unimplemented_at([&] { manager.get_models(bad); },
                            "Recognition_Model_Manager::get_model_names", 67);
  }
  EXPECT_EQ(manager.model_count(), 0);

  write_all();
  const Recognition_Model_Group three = manager.get_models(3);
  ASSERT_EQ(three.models.size(), 9);
  EXPECT_EQ(three.kind, 3);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(std::string(three.models[i]->name.data()),
              Recognition_Model_Manager::get_model_names(4)[i]);
  }
  fs::remove_all(root_);  // nothing is read again
  const Recognition_Model_Group four = manager.get_models(4);
  EXPECT_EQ(four.kind, 4);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(four.models[i], three.models[i]);
  const Recognition_Model_Group two = manager.get_models(2);
  ASSERT_EQ(two.models.size(), 1);
  EXPECT_EQ(two.models[0], three.models[0]);
  EXPECT_EQ(manager.model_count(), 9);
  EXPECT_EQ(three.models[8]->features[2][0].tree.nodes.size() > 0, true);  // mapping still alive

  // Names are matched by case: the capital Y makes this one unknown.
  expect_unimplemented_at([&] { manager.get_model("face.face.Y0-y0-22-b-N"); },
                          "Recognition_Model_Meta_Data::from_name", 30);
  EXPECT_EQ(manager.model_count(), 9);

  // After clearing, a new path is where models come from.
  manager.clear_models();
  EXPECT_EQ(manager.model_count(), 0);
  const fs::path other = root_ / "elsewhere";
  write_model_at(other / "recognition" / kFrontal, Form::kOlder);
  manager.initialize_recognition_models(other.string());
  const Recognition_Model_Group again = manager.get_models(2);
  // A null mapping proves the source: only the older file was written under the new path, whereas
  // the cleared models were mapped.
  EXPECT_EQ(again.models[0]->reader.mapping(), nullptr);
  EXPECT_EQ(manager.models_path(), other.string());
}

TEST_F(RecognitionModelManagerTest, AFailedLoadKeepsWhatLoadedAndRetriesTheRest) {
  write_all(Form::kOlder);
  fs::remove_all(model_dir(kSides23));
  Recognition_Model_Manager manager(root_.string(), "recognition");
  EXPECT_EQ(raised([&] { manager.get_models(3); }).code(), ERR_READ_ERROR);
  // The frontal model is first in name order and loads; the second name fails and ends the loop,
  // so one model is cached.
  EXPECT_EQ(manager.model_count(), 1);
  const Recognition_Model* frontal = manager.get_model(kFrontal);
  // Only the missing one and the rest are loaded now: delete the frontal files to prove it.
  fs::remove_all(model_dir(kFrontal));
  write_model(kSides23, Form::kFull);
  const Recognition_Model_Group three = manager.get_models(3);
  EXPECT_EQ(three.models[0], frontal);
  // One kept model plus eight loaded on the retry.
  EXPECT_EQ(manager.model_count(), 9);
}

// The arguments of the first instance() call in the process count, so no earlier test in this
// program may call it with other strings.
TEST(RecognitionModelManagerInstanceTest, LaterArgumentsAreIgnored) {
  Recognition_Model_Manager& first = Recognition_Model_Manager::instance(".", "recognition");
  Recognition_Model_Manager& second = Recognition_Model_Manager::instance("/elsewhere", "other");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.models_path(), ".");
  EXPECT_EQ(second.subdirectory(), "recognition");
}

}  // namespace
