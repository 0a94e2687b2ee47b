/*
 * Tests the path from model records to a usable detector model, from the inside out.
 * Detection_Feature turns coefficients into extraction positions, Stage_Model splits tables into
 * features, check_detection_model_data refuses malformed data, and Detection_Model loads all of it
 * from files in the full or the legacy form. The inputs come from the model_testing helpers, whose
 * table_entry() gives the value expected in any encoded table, so a test can tell which stage,
 * record and cell a feature was built from.
 */
#include "production/core/detection/models/detection_model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/detection/models/model_data_check.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using exception_testing::expect_unimplemented_at;
using exception_testing::raised;
using model_testing::array_of;
using model_testing::coefficient;

// A table at cell (x0, y0) with bins 1 to 13. The two leading zeros are the stage and record
// encoded into its entries, which the tests using this helper do not look at.
model_io::likelihood_table_t table_at(int x0, int y0, int width = 1, int height = 1) {
  return model_testing::encoded_table(0, 0, x0, y0, width, height, 1, 13);
}

// Each case places one coefficient (cx, cy) in a one-cell table at (x0, y0). At depth 1 and level
// 1 a table cell counts for two positions: x = 3 + 2 * 2 = 7 and y = 5 + 2 * 1 = 7. At level 2 it
// counts for one: x = 3 + 2 = 5 and y = 5 + 1 = 6. The deeper cases expect the step -1000 at every
// level.
TEST(Detection_Feature, ExtractionOffsetsByDepthAndLevel) {
  const struct {
    int depth, level, cx, cy, x0, y0;
    int x, y, step;
  } cases[] = {
      {1, 1, 3, 5, 2, 1, 7, 7, 2},     {1, 2, 3, 5, 2, 1, 5, 6, 1},
      {2, 2, 1, 2, 3, 0, 8, 4, -1000}, {2, 1, 1, 2, 3, 0, 7, 2, -1000},
      {3, 1, 1, 1, 1, 0, 6, 2, -1000}, {3, 3, 1, 1, 1, 0, 8, 4, -1000},
  };
  for (const auto& c : cases) {
    model_io::detection_feature_t record = model_testing::scalar_feature();
    // The band is 2 in all cases, so only depth, level and position vary.
    record.coefficients = array_of({coefficient(c.level, 2, c.cx, c.cy)});
    const Detection_Feature f(record, table_at(c.x0, c.y0), c.depth,
                              Rect_Generic<int>(0, 0, 24, 32), 0);
    ASSERT_EQ(f.extractions.size(), 1);
    const auto& e = f.extractions[0];
    EXPECT_EQ(e.x, c.x) << c.depth << "/" << c.level;
    EXPECT_EQ(e.y, c.y) << c.depth << "/" << c.level;
    EXPECT_EQ(e.step, c.step);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.band, 2);
    EXPECT_EQ(e.weight, 1.5f);
    EXPECT_EQ(f.table_bounds, Rect_Generic<int>(c.x0, c.y0, 1, 1));
  }
}

TEST(Detection_Feature, LightingCorrectionChoiceAndRefusals) {
  model_io::detection_feature_t record = model_testing::projected_feature();
  // The table's x is added to the record's dx before the choice: 2 + 1 = 3 gives index 1, and 1 +
  // 1 = 2 gives index 0.
  for (const auto& [dx, index] : {std::pair{2, 1}, std::pair{1, 0}}) {
    record.correction_dx = dx;  // + table x 1
    const Detection_Feature f(record, table_at(1, 0), 1, Rect_Generic<int>(0, 0, 24, 32), 1);
    for (const auto& e : f.extractions) EXPECT_EQ(e.correction_index, index) << dx;
  }
  record.quantizer_type = 2;
  // The expected function name and number are matched too, so changing the ones the constructor
  // raises with means changing them here.
  expect_unimplemented_at([&] { Detection_Feature(record, table_at(0, 0), 1, {}, 0); },
                          "Detection_Feature::Detection_Feature", 39);
  expect_unimplemented_at(
      [&] { Detection_Feature(model_testing::scalar_feature(), table_at(0, 0), 4, {}, 0); },
      "Detection_Feature::Detection_Feature", 109);
  // Depth 4 was refused above for a record with a coefficient. Without coefficients the same depth
  // is accepted and simply yields no extractions.
  model_io::detection_feature_t none = model_testing::scalar_feature();
  none.coefficients = Array<model_io::wavelet_coefficient_t>();
  EXPECT_EQ(Detection_Feature(none, table_at(0, 0), 4, {}, 0).extractions.size(), 0);
}

TEST(Stage_Model, FirstStageKeepsWholeTablesLaterStagesOneFeaturePerCell) {
  Stage_Meta_Data record{};
  record.stage = 1;
  record.threshold = -2.5f;
  record.window = Rect_Generic<int>(0, 0, 24, 32);
  const auto records = array_of({model_testing::scalar_feature()});
  const auto tables = array_of({model_testing::encoded_table(1, 0, 4, 7, 3, 2, 1, 13)});
  const Stage_Model first(record, records, tables, 1);
  ASSERT_EQ(first.features.size(), 1);
  EXPECT_EQ(first.features[0].table_bounds, Rect_Generic<int>(4, 7, 3, 2));
  EXPECT_EQ(first.threshold, -2.5f);
  // No records and no tables make a valid stage without features.
  EXPECT_EQ(Stage_Model(record, {}, {}, 1).features.size(), 0);

  // The same records and tables give another result once the stage number is above 1: the 3 x 2
  // table becomes six one-cell features.
  record.stage = 2;
  const Stage_Model later(record, records, tables, 1);
  ASSERT_EQ(later.features.size(), 6);
  for (int i = 0; i < 6; ++i) {
    const Detection_Feature& f = later.features[i];
    // Cells are taken row by row with x running fastest: i = 4 is column 1 of row 1, the cell (5,
    // 8).
    EXPECT_EQ(f.table_bounds, Rect_Generic<int>(4 + i % 3, 7 + i / 3, 1, 1));
    EXPECT_EQ(f.table()[5], model_testing::table_entry(1, 0, i, 5));
    // Each cell shifts the extraction by its own position, so cell 0 gives 3 + 2 * 4 = 11 and cell
    // 1 gives 13.
    EXPECT_EQ(f.extractions[0].x, 3 + 2 * (4 + i % 3));  // level 1 at depth 1
  }

  // Several records, one with no cells: the cells follow the records' order, and the cells of
  // one record share its quantizer.
  const auto three = array_of({model_testing::scalar_feature(), model_testing::projected_feature(),
                               model_testing::scalar_feature()});
  // The tables have 2 x 1, 0 x 3 and 1 x 2 cells, which makes 2 + 0 + 2 = 4 features.
  const auto their_tables = array_of({model_testing::encoded_table(2, 0, 1, 1, 2, 1, 1, 13),
                                      model_testing::encoded_table(2, 1, 0, 0, 0, 3, 1, 13),
                                      model_testing::encoded_table(2, 2, 5, 6, 1, 2, 1, 13)});
  const Stage_Model mixed(record, three, their_tables, 1);
  ASSERT_EQ(mixed.features.size(), 4);
  const Rect_Generic<int> cells[] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {5, 6, 1, 1}, {5, 7, 1, 1}};
  const int record_of[] = {0, 0, 2, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mixed.features[i].table_bounds, cells[i]) << i;
    // i % 2 is the cell's index within its own table; this works because both tables that yield
    // features have exactly two cells.
    EXPECT_EQ(mixed.features[i].table()[3], model_testing::table_entry(2, record_of[i], i % 2, 3))
        << i;
  }
  // Features cut from one record compare equal here because they refer to one quantizer, while
  // another record of the same kind has its own.
  EXPECT_EQ(mixed.features[0].quantizer, mixed.features[1].quantizer);
  EXPECT_NE(mixed.features[1].quantizer, mixed.features[2].quantizer);
}

TEST(Model_Data_Check, RefusesWhatTheKernelsWouldReadPast) {
  const auto good = model_testing::tiny_model(2);
  // The unchanged model must pass first; otherwise the refusals below could come from a fault the
  // cases did not introduce.
  EXPECT_NO_THROW(model_io::check_detection_model_data(good, 2));
  // One way to spoil a good model. The lambdas capture nothing, so they convert to the plain
  // function pointer.
  struct refusal_t {
    const char* what;
    void (*change)(model_io::detection_model_data_t&);
  };
  const refusal_t cases[] = {
      {"too few stages", [](model_io::detection_model_data_t&) {}},
      {"short scalar list",
       [](model_io::detection_model_data_t& d) {
         d.features[0][0].scalar.thresholds[0] = Array<float>(11);
       }},
      {"projected list of 5",
       [](model_io::detection_model_data_t& d) {
         d.features[0][1].projected.thresholds[1] = Array<float>(5);
       }},
      {"table without bin 13",
       [](model_io::detection_model_data_t& d) {
         d.likelihood_tables[1][0] = model_testing::encoded_table(0, 0, 0, 0, 1, 1, 1, 12);
       }},
      {"tree child before its parent",
       [](model_io::detection_model_data_t& d) {
         // Child offsets count from the node itself, so 0 makes node 2 its own child and a walk
         // down the tree would not advance.
         d.features[1][2].tree.nodes[2].child_offset = 0;
       }},
      {"tree child past the end",
       [](model_io::detection_model_data_t& d) {
         // Counted from node 2, this offset points at node 5, which the case expects to lie past
         // the last node.
         d.features[1][2].tree.nodes[2].child_offset = 3;
       }},
      {"rank beyond the coefficients",
       [](model_io::detection_model_data_t& d) { d.features[1][2].tree.nodes[0].rank = 8; }},
      {"stopping bin outside the table",
       [](model_io::detection_model_data_t& d) { d.features[1][2].tree.nodes[0].bin = 5; }},
      {"small projection",
       [](model_io::detection_model_data_t& d) {
         d.features[1][2].tree.projection.allocate(0, 0, 7, 8);
       }},
      {"missing table",
       [](model_io::detection_model_data_t& d) {
         // The stage has a feature at index 2, so two tables leave at least that one without a
         // table.
         d.likelihood_tables[1] = Array<model_io::likelihood_table_t>(2);
       }},
      {"missing weight",
       [](model_io::detection_model_data_t& d) {
         d.features[0][1].coefficient_weights = Array<float>(2);
       }},
  };
  for (const refusal_t& c : cases) {
    // A new model for every case, so that one case's damage cannot cause the refusal of the next.
    model_io::detection_model_data_t d = model_testing::tiny_model(2);
    c.change(d);
    // This case changes no data. It asks for 3 stages of a 2-stage model instead, and it is picked
    // out by its text, so the two strings must stay the same.
    const int stages = std::string(c.what) == "too few stages" ? 3 : 2;
    EXPECT_EQ(raised([&] { model_io::check_detection_model_data(d, stages); }).code(), ERR_IO_ERROR)
        << c.what;
  }
}

class Detection_Model_Files : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the directory unique among processes and tests;
    // anything left there by an earlier run is removed before use.
    root_ = fs::path(testing::TempDir()) /
            ("detection_model_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static const Detection_Model_Meta_Data* descriptor(const char* full_name) {
    return Detection_Model_Meta_Data::from_object_name(full_name);
  }
  // Builds the model from disk on every call, so a test can rewrite files and load again.
  Detection_Model load(const Detection_Model_Meta_Data* d) {
    return Detection_Model(d, root_.string(), "detection");
  }

  fs::path root_;
};

TEST_F(Detection_Model_Files, BuildsStagesFromEitherFormIdentically) {
  const auto* d = descriptor("face-y0-yi60-p0-pi45-r0-ri30.3");
  for (auto form : {model_testing::Form::full, model_testing::Form::misaligned,
                    model_testing::Form::legacy, model_testing::Form::bad_magic_and_legacy}) {
    // Files of the previous form must go, or the legacy round would still find a full_model.bin
    // and use it.
    fs::remove_all(root_);
    model_testing::write_model(root_, *d, form);
    const Detection_Model m = load(d);
    // Adds the form's number to any failure below, since the loop runs the same checks for each
    // form.
    SCOPED_TRACE(static_cast<int>(form));
    EXPECT_STREQ(m.name(), "face-y0-yi60-p0-pi45-r0-ri30.3");
    EXPECT_TRUE(m.is_upright_model);
    // Stages are indexed from 1, as the descriptor numbers them, while the file's tables count
    // from 0; this is why s - 1 is used below.
    ASSERT_EQ(m.stages.start(), 1);
    ASSERT_EQ(m.stages.end_index(), d->stages.count());
    // The first stage keeps the file's three features whole. In later stages each splits into its
    // two cells, which makes six.
    EXPECT_EQ(m.stages[1].features.size(), 3);
    for (int s = 2; s <= d->stages.count(); ++s) {
      ASSERT_EQ(m.stages[s].features.size(), 6);
      // Feature 1 (projected) of the file becomes features 2 and 3 (its two cells).
      EXPECT_EQ(m.stages[s].features[3].table()[125], model_testing::table_entry(s - 1, 1, 1, 125));
      EXPECT_EQ(m.stages[s].stage, s);
    }
    EXPECT_EQ(m.window_width, 24);
    EXPECT_EQ(m.window_height, 32);
    EXPECT_EQ(m.threshold_offset, d->threshold_offset);
    EXPECT_EQ(m.plain_wavelet_depth, d->max_stage_extent_plain());
    EXPECT_EQ(m.normalized_wavelet_depth, d->max_stage_extent_flagged());
    EXPECT_EQ(m.smoothing_filter, 1);
    // The mapping is kept whenever full_model.bin could be mapped, refused or not.
    EXPECT_EQ(static_cast<bool>(m.model_reader.source()), form != model_testing::Form::legacy);
  }
}

TEST_F(Detection_Model_Files, FallsBackToTheLegacyPairWhenTheFullFileIsRefused) {
  const auto* d = descriptor("head-y0-yi45-p0-pi45-r0-ri30.4a");
  // A full file with one stage too few is refused; the legacy pair is complete.
  const auto dir = model_testing::model_directory(root_, *d);
  model_testing::write_model(root_, *d, model_testing::Form::legacy);
  // Both forms are now present, and only the full one is short of a stage. A model with all its
  // stages must therefore have come from the legacy pair.
  model_testing::write_file(
      dir / "full_model.bin",
      model_testing::full_model_bytes(model_testing::tiny_model(d->stages.count() - 1)));
  const Detection_Model m = load(d);
  EXPECT_TRUE(m.is_upright_model);
  // A set source shows that the full file was opened and then refused, not overlooked.
  EXPECT_TRUE(m.model_reader.source());
  EXPECT_EQ(m.stages.end_index(), d->stages.count());
  // The same shortage in the legacy pair reaches the caller.
  const auto short_model = model_testing::tiny_model(d->stages.count() - 1);
  // The short full file is still in place, so with the legacy pair shortened as well neither route
  // can succeed.
  model_testing::write_file(dir / "features.bin", model_testing::features_bytes(short_model));
  model_testing::write_file(dir / "log_likelihood.bin",
                            model_testing::log_likelihood_bytes(short_model));
  EXPECT_EQ(raised([&] { load(d); }).code(), ERR_IO_ERROR);
  // Neither present: the legacy reader's error.
  fs::remove_all(root_);
  // Absent files give a different code from malformed ones, which lets a caller tell the two
  // apart.
  EXPECT_EQ(raised([&] { load(d); }).code(), ERR_READ_ERROR);
}

TEST_F(Detection_Model_Files, UprightModelsAndStageQueries) {
  // The face and head models with r0 count as upright, at turned poses too. The face model with
  // rp30 and the eye model do not.
  const struct {
    const char* name;
    bool upright;
  } cases[] = {{"face-y0-yi60-p0-pi45-rp30-ri30.4", false},
               {"face-yn90-yi45-p0-pi45-r0-ri30.6", true},
               {"head-yp45-yi45-p0-pi45-r0-ri30.5", true},
               {"left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", false}};
  for (const auto& c : cases) {
    const auto* d = descriptor(c.name);
    model_testing::write_model(root_, *d);
    EXPECT_EQ(load(d).is_upright_model, c.upright) << c.name;
  }
  const auto* d = descriptor(cases[0].name);
  Detection_Model m = load(d);
  // The edits below reach stage 3, so a shorter model has to stop the test here.
  ASSERT_GE(m.stages.end_index(), 3);
  // Clearing what was loaded leaves only the values set below to decide the results.
  for (int s = 1; s <= m.stages.end_index(); ++s) {
    m.stages[s].normalization = 0;
    m.stages[s].wavelet_variant = 0;
  }
  EXPECT_EQ(m.get_normalization(), 0);
  m.stages[2].normalization = 2;
  m.stages[3].normalization = 1;
  // Stage 1 has no normalization, so stage 2 decides, and the 1 of stage 3 does not replace it.
  EXPECT_EQ(m.get_normalization(), 2);
  m.stages[1].wavelet_variant = 2;
  m.stages[2].wavelet_variant = 3;
  m.stages[3].wavelet_variant = 2;
  // The largest value sits in the middle stage, so taking the first or the last stage's variant
  // would fail.
  EXPECT_EQ(m.get_max_wavelet_variant(), 3);
}

}  // namespace
