/*
 * Checks compare_templates against slow recomputations written out here and pins down the rules it
 * applies to a score matrix. reference_pair scores one pair of templates stage by stage;
 * reference_compare folds such scores into cells as running means, caps them and fills the
 * diagonal, and the tests compare whole matrices with it for several worker counts. Further tests
 * fix the block sizes, the refused matrix windows and the outcome for absent, mis-sized or failing
 * input. Some tests install job_started_hook to watch, delay or fail jobs; it is shared state, so
 * the fixture resets it after each test.
 */
#include "production/core/recognition/template_comparison.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/template_comparison_test_support.hpp"

namespace {

using namespace compare_testing;

// The cascade of one pair spelled out with score_pair.
float reference_pair(const Recognition_Model& m, const Recognition_Template& a,
                     const Recognition_Template& b, bool prune) {
  // No finite cell is below this value, so using it as the threshold switches pruning off without
  // a second code path.
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  // The marker is recognised with a tolerance of 1.0 rather than by equality, so a real sum must
  // stay more than 1.0 away from it to count as live.
  const auto live = [&](float v) { return std::fabs(v - m.pruned_marker) > 1.0f; };
  float cell = 0.0f;
  // The first stage tests the unweighted threshold against a cell that is still 0, so a positive
  // first threshold prunes a pair before any feature is scored.
  float t = prune && m.features.size() > 0 ? m.prune_thresholds[0] : kLowest;
  for (int j = 0; j < m.features.size(); ++j) {
    if (!prune) t = kLowest;
    int oo = 0, mo = 0;
    for (const Recognition_Feature& f : m.features[j]) {
      // The test comes before each feature, not once per stage, so a sum that sinks below the
      // threshold halfway through a stage is pruned there. Once pruned, the cell stays at the
      // marker as long as the marker lies below the threshold.
      if (t > cell) {
        cell = m.pruned_marker;
      } else {
        cell +=
            f.score_pair(a.precodes[j].ordering.data() + oo, a.precodes[j].magnitude.data() + mo,
                         b.precodes[j].ordering.data() + oo, b.precodes[j].magnitude.data() + mo);
      }
      // Both templates are walked with the same offsets, which works because their bytes are
      // packed feature by feature with equal lengths. The offsets restart at 0 for each stage,
      // since each stage has its own precode.
      oo += f.sides[0].ordering_length;
      mo += f.sides[0].magnitude_length;
    }
    // Stage j's threshold guards stage j + 1, and it takes the same weight as the sum it will be
    // compared with. With weight 0.5, threshold 4 and a sum of 10, the next stage starts from 5
    // and prunes below 2. The marker itself is not weighted, or it would no longer be recognised.
    t = m.stage_weights[j] * m.prune_thresholds[j];
    if (live(cell)) cell *= m.stage_weights[j];
  }
  // A pair that ends pruned gets the fixed pruned_score, to which neither scale nor offset
  // applies. A live cell of 5 with scale 2 and offset 1 gives 9.
  return !prune || live(cell) ? m.score_scale * cell - m.score_offset : m.pruned_score;
}

// Every pair of every pass, folded in pass order, rows then columns.
void reference_compare(const std::vector<const Recognition_Model*>& models,
                       const std::vector<Object>& first, const std::vector<Object>& second,
                       Sparse_Matrix& scores, bool same_list, bool prune) {
  // Counts the contributions folded into each cell so far, keyed by (row, column) of the score
  // matrix, whichever list supplied the rows of the pass.
  std::map<std::pair<int, int>, int> counts;
  for (const Recognition_Model* m : models) {
    for (bool reflected : {false, true}) {
      // Scores one model, reflection and direction. A swapped pass takes its rows from the second
      // list and its columns from the first, so that the argument-1 template is still the left
      // operand of score_pair; the indices are exchanged again when the cell is written.
      const auto pass = [&](int a1, int a2, bool upper_only, bool swapped) {
        const auto& row_faces = swapped ? second : first;
        const auto& column_faces = swapped ? first : second;
        const int row_argument = swapped ? a2 : a1, column_argument = swapped ? a1 : a2;
        std::vector<std::pair<int, Recognition_Template>> rows, columns;
        for (std::size_t i = 0; i < row_faces.size(); ++i) {
          auto t = row_faces[i].get_template(m->name.data(), reflected, row_argument);
          // Absent and mis-sized templates drop out here, so positions in rows and columns are not
          // face indices. The face index is therefore kept beside each template.
          if (!t.is_empty() && m->fits(t)) rows.emplace_back(static_cast<int>(i), t);
        }
        for (std::size_t i = 0; i < column_faces.size(); ++i) {
          auto t = column_faces[i].get_template(m->name.data(), reflected, column_argument);
          if (!t.is_empty() && m->fits(t)) columns.emplace_back(static_cast<int>(i), t);
        }
        for (std::size_t y = 0; y < rows.size(); ++y) {
          // For a symmetric model in a self comparison both lists filter down to the same faces,
          // so starting at y + 1 skips the diagonal and the mirrored half, and each pair is scored
          // once.
          for (std::size_t x = upper_only ? y + 1 : 0; x < columns.size(); ++x) {
            const float v = reference_pair(*m, rows[y].second, columns[x].second, prune);
            const int r = swapped ? columns[x].first : rows[y].first;
            const int c = swapped ? rows[y].first : columns[x].first;
            const int n = counts[{r, c}]++;
            // Running mean: a cell holding 4 after one contribution becomes (1 * 4 + 10) / 2 = 7
            // when 10 arrives. The old mean is read back from the matrix, so its storage rounding
            // enters the next step and the order of folding can change the result.
            scores.set(r, c,
                       n == 0 ? v
                              : (static_cast<float>(n) * scores.get(r, c) + v) /
                                    static_cast<float>(n + 1));
            // In a symmetric matrix (r, c) and (c, r) are one cell, so the mirrored key must count
            // the contribution too. Otherwise the opposite orientation would start again at n == 0
            // and overwrite the first score.
            if (scores.is_symmetric()) ++counts[{c, r}];
          }
        }
      };
      if (m->symmetric) {
        // Both sides use argument 3 here, so one pass covers both directions of a pair.
        pass(3, 3, same_list, false);
      } else {
        pass(1, 2, false, false);
        // A self comparison skips the swapped pass: with equal lists the first pass already visits
        // both (a, b) and (b, a).
        if (!same_list) pass(2, 1, false, true);
      }
    }
  }
  for (int r = scores.get_y_range().start; r <= scores.get_y_range().end; ++r) {
    for (int c = scores.get_x_range().start; c <= scores.get_x_range().end; ++c) {
      // The cap follows the last fold. Capping earlier would pull down the means that later
      // contributions build on.
      if (scores.get(r, c) > 20.0f) scores.set(r, c, 20.0f);
    }
    // Written after the cap, because 30.0 is above it and would otherwise be cut to 20.0.
    if (same_list) scores.set(r, r, 30.0f);
  }
}

// Bounds are inclusive, columns come before rows, and a cell that was never set reads as -7.0. The
// tests use that value to recognise cells nobody scored.
Sparse_Matrix matrix_for(int rows, int columns, bool symmetric) {
  return Sparse_Matrix(0, columns - 1, 0, rows - 1, symmetric, 0.0f, -2.0f, -7.0f);
}

// Holds one asymmetric and one symmetric model for the tests. models_ points into the two vectors,
// so neither may grow after SetUp: a reallocation would leave those pointers dangling.
class TemplateComparisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> thresholds;
    asymmetric_.emplace_back(random_model(rng, thresholds, kCascadeModel));
    symmetric_.emplace_back(random_model(rng, thresholds, kSymmetricModel));
    models_ = {&asymmetric_[0], &symmetric_[0]};
  }
  // Hooks capture locals of the test by reference, so one left installed would run in the next
  // test with references to dead objects.
  void TearDown() override { recognition::job_started_hook = nullptr; }

  std::vector<Recognition_Model> asymmetric_, symmetric_;
  std::vector<const Recognition_Model*> models_;
};

TEST_F(TemplateComparisonTest, MatchesTheBruteForceReferenceForAnyPool) {
  std::mt19937 rng(11);
  const std::vector<Object> first = random_faces(models_, 70, rng);
  const std::vector<Object> second = random_faces(models_, 60, rng);
  for (bool same_list : {false, true}) {
    for (bool prune : {false, true}) {
      const auto& columns = same_list ? first : second;
      Sparse_Matrix expected = matrix_for(70, static_cast<int>(columns.size()), same_list);
      reference_compare(models_, first, columns, expected, same_list, prune);
      int scored = 0;
      // Guards against a vacuous match by counting cells that differ from the unset value. Column
      // (r + 1) % 60 exists in both column lists and never equals r, so the 30.0 diagonal of a
      // self comparison cannot inflate the count.
      for (int r = 0; r < 70; ++r) scored += expected.get(r, (r + 1) % 60) != -7.0f;
      ASSERT_GT(scored, 50);
      // 0 workers means a recognizer without a pool; the other counts create one of that size.
      for (int workers : {0, 1, 2, 4, 8}) {
        const Recognizer recognizer = recognizer_with(models_, workers);
        Sparse_Matrix got = matrix_for(70, static_cast<int>(columns.size()), same_list);
        recognition::compare_templates(recognizer, pointers(first), pointers(columns), got,
                                       same_list, prune);
        for (int r = 0; r < 70; ++r) {
          for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
            // The asymmetric model feeds both orientations of a self comparison's cell in one
            // pass; their order of folding may differ by a rounding step.
            const float tolerance = same_list && r != c ? 2.0f / 1024 : 0.0f;
            ASSERT_NEAR(got.get(r, c), expected.get(r, c), tolerance)
                << "cell " << r << "," << c << " workers " << workers << " same " << same_list
                << " prune " << prune;
          }
        }
      }
    }
  }
}

// Blocks fold in submission order: every pool gives the calling thread's matrix bit for bit,
// also when (two workers, the first job held until the third starts) the second block is done
// before the first. A self comparison with an asymmetric model folds both orientations of a
// cell from two blocks, where the order changes the rounding.
TEST_F(TemplateComparisonTest, AnyPoolGivesTheSingleThreadMatrixBitForBit) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> thresholds;
  std::vector<Recognition_Model> asymmetric;
  asymmetric.emplace_back(random_model(rng, thresholds, kCascadeModel));
  const std::vector<const Recognition_Model*> models = {&asymmetric[0], &symmetric_[0]};
  const std::vector<Object> faces = random_faces(models, 70, rng);
  std::mutex lock;
  std::condition_variable third_started;
  const recognition::job_context_t* held = nullptr;
  bool released = false;
  // Holds the first job back so that the second finishes before it. wait_for gives up the mutex
  // while waiting, so the other worker can enter the hook, run job 1 and release job 0 by starting
  // job 2. Comparing contexts makes sure that the release comes from the same comparison.
  const auto hold_first_job = [&](const Recognition_Job& job) {
    std::unique_lock<std::mutex> hold(lock);
    if (job.order == 0) {
      held = job.context;
      released = false;
      // A guard only: the third job starts once the other worker has finished the second.
      third_started.wait_for(hold, std::chrono::seconds(10), [&] { return released; });
    } else if (job.order == 2 && job.context == held) {
      released = true;
      third_started.notify_all();
    }
  };
  for (bool same_list : {false, true}) {
    // Joining an lvalue and a temporary in one conditional yields a temporary, so columns is a
    // copy of faces even for a self comparison. Binding it to a reference keeps it alive for the
    // loop body, as the pointers taken from it need. What makes it a self comparison is the flag,
    // not equal addresses.
    const std::vector<Object>& columns =
        same_list ? faces : std::vector<Object>(faces.begin(), faces.begin() + 50);
    const int c = static_cast<int>(columns.size());
    Sparse_Matrix alone = matrix_for(70, c, same_list);
    recognition::compare_templates(recognizer_with(models, 0), pointers(faces), pointers(columns),
                                   alone, same_list, true);
    std::set<float> values;
    for (int r = 0; r < 70; ++r) {
      for (int x = 0; x < c; ++x) values.insert(alone.get(r, x));
    }
    ASSERT_GT(values.size(), 100u);  // real, varied scores
    // -2 stands for two workers with the holding hook installed; std::abs below turns it back into
    // the pool size.
    for (int workers : {1, 2, 4, 8, -2}) {
      if (workers < 0) recognition::job_started_hook = hold_first_job;
      Sparse_Matrix got = matrix_for(70, c, same_list);
      recognition::compare_templates(recognizer_with(models, std::abs(workers)), pointers(faces),
                                     pointers(columns), got, same_list, true);
      recognition::job_started_hook = nullptr;
      for (int r = 0; r < 70; ++r) {
        std::vector<float> want, have;
        for (int x = 0; x < c; ++x) {
          want.push_back(alone.get(r, x));
          have.push_back(got.get(r, x));
        }
        ASSERT_EQ(have, want) << "row " << r << " workers " << workers << " same " << same_list;
      }
    }
  }
}

TEST_F(TemplateComparisonTest, BlocksFormedPerPoolSize) {
  // Arguments are workers, rows and columns; the result is the block's rows and columns. A block
  // may be larger than the list: 1000 columns for a list of 300 simply means that one block takes
  // them all.
  EXPECT_EQ(recognition::block_sizes(2, 1500, 300), std::make_pair(375, 1000));
  EXPECT_EQ(recognition::block_sizes(1, 500, 5000), std::make_pair(1000, 1000));
  // Against a few faces: one run of the many per worker, of 200 faces at least, 1000 at most.
  EXPECT_EQ(recognition::block_sizes(4, 3, 2500), std::make_pair(3, 625));
  EXPECT_EQ(recognition::block_sizes(4, 2000, 1), std::make_pair(500, 1000));
  // 1000 faces over 8 workers would be 125 each, so the minimum of 200 applies. In the next case
  // 5000 over 2 would be 2500, so the maximum of 1000 applies.
  EXPECT_EQ(recognition::block_sizes(8, 1000, 15), std::make_pair(200, 1000));
  EXPECT_EQ(recognition::block_sizes(2, 5000, 2), std::make_pair(1000, 1000));
  EXPECT_EQ(recognition::block_sizes(4, 1, 150), std::make_pair(1, 150));
  const Recognition_Model model = constant_model({{1.0f}});
  struct row_t {
    // The sizes divide evenly, so each job of a case has the same shape and the loop below can
    // check them all against one pair. For example, 1500 rows in runs of 375 make 4 jobs, and 5000
    // columns in runs of 1000 make 5.
    int workers, rows, columns, jobs, job_rows, job_columns;  // shape of the first job
  } cases[] = {{2, 1500, 300, 4, 375, 300},
               {4, 3, 2500, 4, 3, 625},
               {0, 500, 5000, 5, 500, 1000},
               {4, 2000, 1, 4, 500, 1},
               {4, 150, 1, 1, 150, 1}};
  for (const row_t& c : cases) {
    // Only the first list holds argument-1 templates and only the second argument-2 ones, so
    // one pass forms jobs.
    const auto faces = [&](int n, int argument) {
      std::vector<Object> out(static_cast<std::size_t>(n));
      std::mt19937 rng(3);
      for (Object& o : out) {
        Array_List<Recognition_Template> list;
        list.append(random_template(model, rng, {}, argument, false));
        o.set_templates(list, 1);
      }
      return out;
    };
    const std::vector<Object> first = faces(c.rows, 1), second = faces(c.columns, 2);
    std::mutex lock;
    std::vector<std::pair<int, int>> shapes;
    // Jobs start on several worker threads, so the hook locks before it appends. The lambda
    // captures this iteration's shapes and is replaced in the next iteration before
    // compare_templates runs again.
    recognition::job_started_hook = [&](const Recognition_Job& job) {
      const std::lock_guard<std::mutex> hold(lock);
      shapes.emplace_back(job.rows, job.columns);
    };
    Sparse_Matrix scores = matrix_for(c.rows, c.columns, false);
    recognition::compare_templates(recognizer_with({&model}, c.workers), pointers(first),
                                   pointers(second), scores, false, true);
    ASSERT_EQ(static_cast<int>(shapes.size()), c.jobs) << c.workers;
    for (const auto& s : shapes) EXPECT_EQ(s, std::make_pair(c.job_rows, c.job_columns));
    // The far corner belongs to the last block, so this shows that the blocks reach the end of
    // both lists. The expected score goes through quantise and dequantise because the matrix
    // stores it rounded.
    EXPECT_EQ(scores.get(c.rows - 1, c.columns - 1),
              Sparse_Matrix::dequantise(
                  Sparse_Matrix::quantise(model.score_scale * 1.0f - model.score_offset)));
  }
}

TEST_F(TemplateComparisonTest, CapDiagonalAndFacesWithoutTemplates) {
  // Faces without templates: cells keep their values apart from the cap; a self comparison's
  // diagonal is 30.0 even when nothing was scored.
  const std::vector<Object> faces(3);
  Sparse_Matrix scores = matrix_for(3, 3, true);
  // One value above the cap, one exactly on it and one below: only the first may change.
  scores.set(0, 1, 25.0f);
  scores.set(0, 2, 20.0f);
  scores.set(1, 2, -3.0f);
  recognition::compare_templates(recognizer_with(models_, 2), pointers(faces), pointers(faces),
                                 scores, true, true);
  EXPECT_EQ(scores.get(0, 1), 20.0f);
  EXPECT_EQ(scores.get(0, 2), 20.0f);
  EXPECT_EQ(scores.get(1, 2), -3.0f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scores.get(i, i), 30.0f);

  // Without faces the diagonal is still filled, so it follows the window of the matrix rather than
  // the length of the lists. The unset cell beside it keeps reading -7.0.
  Sparse_Matrix empty = matrix_for(2, 2, true);
  recognition::compare_templates(recognizer_with(models_, 0), Array<const Object*>(0),
                                 Array<const Object*>(0), empty, true, true);
  EXPECT_EQ(empty.get(0, 0), 30.0f);
  EXPECT_EQ(empty.get(1, 1), 30.0f);
  EXPECT_EQ(empty.get(0, 1), -7.0f);
}

TEST_F(TemplateComparisonTest, UnsetCellsReadingAboveTheCapAreCappedToo) {
  // The cap reads every cell, not only the stored ones: unset cells of a matrix whose default
  // is above it come back at the cap.
  const std::vector<Object> faces(2);
  // Three columns for two faces: column 2 lies beyond the face list, yet the cap must reach it as
  // well.
  Sparse_Matrix scores(0, 2, 0, 1, false, 0.0f, -2.0f, 25.0f);
  scores.set(0, 1, 3.0f);
  recognition::compare_templates(recognizer_with(models_, 2), pointers(faces), pointers(faces),
                                 scores, false, true);
  EXPECT_EQ(scores.get(0, 1), 3.0f);
  for (const auto& [r, c] : {std::pair{0, 0}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}) {
    // Capping an unset cell stores it, so it turns from a default into a real value.
    EXPECT_TRUE(scores.has_value(r, c)) << r << " " << c;
    EXPECT_EQ(scores.get(r, c), 20.0f) << r << " " << c;
  }
}

TEST_F(TemplateComparisonTest, ReflectionsAndDirectionsStayApart) {
  // Face a holds only unreflected templates, face b only reflected ones: they never meet.
  // Faces c and d hold argument 1 and 2 templates both ways: four contributions.
  const Recognition_Model& m = asymmetric_[0];
  std::mt19937 rng(5);
  // Builds a face from (argument, reflected) keys with one fitting random template for each key.
  const auto face = [&](std::vector<std::pair<int, bool>> keys) {
    Object o;
    Array_List<Recognition_Template> list;
    for (auto [argument, reflected] : keys) {
      list.append(random_template(m, rng, {}, argument, reflected));
    }
    o.set_templates(list, 1);
    return o;
  };
  const std::vector<Object> first = {face({{1, false}, {2, false}}),
                                     face({{1, false}, {2, false}, {1, true}, {2, true}})};
  const std::vector<Object> second = {face({{1, true}, {2, true}}),
                                      face({{1, false}, {2, false}, {1, true}, {2, true}})};
  Sparse_Matrix scores = matrix_for(2, 2, false);
  recognition::compare_templates(recognizer_with({&m}, 0), pointers(first), pointers(second),
                                 scores, false, false);
  EXPECT_EQ(scores.get(0, 0), -7.0f);
  const auto t = [&](const Object& o, int argument, bool reflected) {
    return o.get_template(m.name.data(), reflected, argument);
  };
  float mean = 0.0f;
  int n = 0;
  for (bool reflected : {false, true}) {
    for (bool swapped : {false, true}) {
      const Recognition_Template a = t(first[1], swapped ? 2 : 1, reflected);
      const Recognition_Template b = t(second[1], swapped ? 1 : 2, reflected);
      const float v = swapped ? reference_pair(m, b, a, false) : reference_pair(m, a, b, false);
      // Repeats the fold by hand in the order of the passes: for each reflection first the direct,
      // then the swapped direction. The mean is rounded through quantise before each further step,
      // as it is when it sits in the matrix; an unrounded mean could end in a different stored
      // value.
      mean =
          n == 0
              ? v
              : (static_cast<float>(n) * Sparse_Matrix::dequantise(Sparse_Matrix::quantise(mean)) +
                 v) /
                    static_cast<float>(n + 1);
      ++n;
    }
  }
  EXPECT_EQ(scores.get(1, 1),
            std::min(20.0f, Sparse_Matrix::dequantise(Sparse_Matrix::quantise(mean))));
}

TEST_F(TemplateComparisonTest, RefusedWindowsLeaveTheMatrixUntouched) {
  std::mt19937 rng(2);
  const std::vector<Object> faces = random_faces(models_, 4, rng);
  // Each row breaks one rule about the matrix window or the lists. The late-starting window has
  // four rows, enough for the four faces, but begins at row 1 and so has no place for face 0.
  struct row_t {
    const char* what;
    Sparse_Matrix scores;
    int second_count;
    bool same_list;
  } cases[] = {
      {"rows short", matrix_for(3, 4, false), 4, false},
      {"columns short", matrix_for(4, 3, false), 4, false},
      {"rows starting late", Sparse_Matrix(0, 3, 1, 4, false, 0.0f, -2.0f, -7.0f), 4, false},
      {"self comparison, unequal counts", matrix_for(4, 4, true), 3, true},
      {"self comparison, not symmetric", matrix_for(4, 4, false), 4, true},
  };
  for (row_t& c : cases) {
    const auto second =
        pointers(std::vector<Object>(faces.begin(), faces.begin() + c.second_count));
    EXPECT_EQ(exception_testing::raised([&] {
                recognition::compare_templates(recognizer_with(models_, 2), pointers(faces), second,
                                               c.scores, c.same_list, true);
              }).code(),
              ERR_UNIMPLEMENTED)
        << c.what;
    // Reads the first row of the window, since one case does not begin at 0. For the self
    // comparisons this is a diagonal cell, where a fill made before the refusal would show as
    // 30.0.
    EXPECT_EQ(c.scores.get(c.scores.get_y_range().start, 0), -7.0f) << c.what;
  }
}

TEST_F(TemplateComparisonTest, CopiesSharingOnePoolKeepTheirResultsAndErrors) {
  std::mt19937 rng(13);
  const std::vector<Object> first = random_faces(models_, 40, rng);
  const std::vector<Object> second = random_faces(models_, 30, rng);
  const Recognizer original = recognizer_with(models_, 4);
  Sparse_Matrix alone = matrix_for(40, 30, false);
  recognition::compare_templates(original, pointers(first), pointers(second), alone, false, true);

  // Declared outside the loop so that its address stays the same: the hook picks the jobs to fail
  // by that address, and each round only resets the contents.
  Sparse_Matrix failing = matrix_for(40, 30, false);
  recognition::job_started_hook = [&](const Recognition_Job& job) {
    if (job.context->scores == &failing) throw Bad_Allocation();
  };
  for (int round = 0; round < 20; ++round) {
    failing = matrix_for(40, 30, false);
    Sparse_Matrix a = matrix_for(40, 30, false);
    // The latch lets neither thread begin before both have made their copy, so that the two
    // comparisons overlap.
    std::latch start(2);
    // Both flags start at the value that fails the test, so a thread has to reach its expected
    // outcome to pass. They are plain bools because they are read only after join. The threads
    // catch the exceptions themselves, since one leaving a std::thread would end the process.
    bool a_failed = true, failing_failed = false;
    std::thread t1([&] {
      const Recognizer copy = original;
      start.arrive_and_wait();
      try {
        recognition::compare_templates(copy, pointers(first), pointers(second), a, false, true);
        a_failed = false;
      } catch (const std::exception&) {
      }
    });
    std::thread t2([&] {
      const Recognizer copy = original;
      start.arrive_and_wait();
      try {
        recognition::compare_templates(copy, pointers(first), pointers(second), failing, false,
                                       true);
      } catch (const std::exception&) {
        failing_failed = true;
      }
    });
    t1.join();
    t2.join();
    EXPECT_FALSE(a_failed);
    EXPECT_TRUE(failing_failed);
    for (int r = 0; r < 40; ++r) {
      for (int c = 0; c < 30; ++c) ASSERT_EQ(a.get(r, c), alone.get(r, c)) << r << "," << c;
    }
  }
}

}  // namespace

namespace {

// A tree worth 1000 only when the u symbols of both templates agree, else 0.
std::vector<node_t> agreement_tree(int u) {
  // Builds the tree from an explicit stack. Even positions read a symbol of the first template and
  // branch five ways; odd positions read the second template's symbol and have a single child, so
  // a mismatch finds no branch. For u = 4 the levels hold 1, 5, 5, 25, 25, 125, 125, 625 and 625
  // nodes, 1561 in total.
  std::vector<node_t> nodes{node_t()};
  std::vector<std::pair<int, int>> open{{0, 0}};  // (node, position)
  while (!open.empty()) {
    const auto [index, position] = open.back();
    open.pop_back();
    const int first = static_cast<int>(nodes.size());
    const std::uint8_t symbol = nodes[static_cast<std::size_t>(index)].symbol;
    if (position == 2 * u) {
      // The placeholder is overwritten but keeps its symbol, because that is what its parent
      // selects it by. Nodes are addressed by index, as push_back may move the vector.
      nodes[static_cast<std::size_t>(index)] = make_node(0, symbol, 0, 1000, 0);
    } else if (position % 2 == 0) {  // any symbol of the first template
      nodes[static_cast<std::size_t>(index)] = make_node(1, symbol, 5, 0, first - index);
      // Siblings are appended next to each other, so the parent needs only a child count and the
      // distance to the first child.
      for (int s = 0; s < 5; ++s) {
        nodes.push_back(make_node(0, s, 0, 0, 0));
        open.push_back({first + s, position + 1});
      }
    } else {  // the second template's symbol must be the same
      nodes[static_cast<std::size_t>(index)] = make_node(1, symbol, 1, 0, first - index);
      nodes.push_back(make_node(0, symbol, 0, 0, 0));
      open.push_back({first, position + 1});
    }
  }
  return nodes;
}

TEST_F(TemplateComparisonTest, CopiesOfAFaceGiveItsRowMaximum) {
  Recognition_Stages stages(1);
  stages[0] = array_of(std::vector<Recognition_Feature>{feature(4, 1, agreement_tree(4), 1, 0, 0)});
  const Recognition_Model planted(Recognition_Model_Meta_Data::from_name(kCascadeModel), stages);
  std::mt19937 rng(21);
  const auto faces = [&](const std::vector<Recognition_Template>& ts) {
    std::vector<Object> out(ts.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
      Array_List<Recognition_Template> list;
      // Each template is stored under both arguments, so the direct and the swapped pass both
      // score a face against its copy and their mean keeps the full score.
      for (int argument : {1, 2}) {
        list.append(Recognition_Template(ts[i].precodes, ts[i].model, argument, false));
      }
      out[i].set_templates(list, 1);
    }
    return out;
  };
  std::vector<Recognition_Template> originals, others;
  for (int i = 0; i < 30; ++i) originals.push_back(random_template(planted, rng));
  for (int i = 0; i < 30; ++i) others.push_back(random_template(planted, rng));
  // The second list holds the copies in reverse order among other faces.
  std::vector<Recognition_Template> second_templates = others;
  // The copies land on the even columns and the other faces on the odd ones: original 29 in column
  // 0, original 0 in column 58. That is the 2 * (29 - r) used below.
  for (int i = 0; i < 30; ++i)
    second_templates.insert(second_templates.begin() + 2 * i, originals[29 - i]);
  const std::vector<Object> first = faces(originals), second = faces(second_templates);
  Sparse_Matrix scores = matrix_for(30, 60, false);
  recognition::compare_templates(recognizer_with({&planted}, 4), pointers(first), pointers(second),
                                 scores, false, true);
  for (int r = 0; r < 30; ++r) {
    const int copy = 2 * (29 - r);
    float best = scores.get(r, 0);
    for (int c = 1; c < 60; ++c) best = std::max(best, scores.get(r, c));
    EXPECT_EQ(scores.get(r, copy), best) << r;
    // A full agreement is worth far more than the cap, so the copy must read exactly 20.0. Another
    // face may tie with it but not exceed it.
    EXPECT_EQ(scores.get(r, copy), 20.0f) << r;
  }
}

}  // namespace

namespace {

// Stored templates are outside input: random precode counts and lengths count as absent.
TEST_F(TemplateComparisonTest, RandomMisSizedTemplatesCountAsAbsent) {
  std::mt19937 rng(99);
  const std::vector<Object> first = random_faces(models_, 20, rng);
  std::vector<Object> second = random_faces(models_, 20, rng);
  Sparse_Matrix expected = matrix_for(20, 20, false);
  // The expected matrix is computed before the unusable templates are added. Adding them must
  // leave each cell exactly as it was, here also with four workers instead of none.
  recognition::compare_templates(recognizer_with(models_, 0), pointers(first), pointers(second),
                                 expected, false, true);
  int added = 0;
  for (Object& face : second) {
    Array_List<Recognition_Template> list;
    while (list.count() < 500) {
      const Recognition_Model& m = *models_[rng() % models_.size()];
      Array<Precode> precodes(static_cast<int>(rng() % 5));
      for (Precode& p : precodes) {
        p.ordering = Array<unsigned char>(static_cast<int>(rng() % 40));
        p.magnitude = Array<unsigned char>(static_cast<int>(rng() % 40));
        for (unsigned char& b : p.ordering) b = static_cast<unsigned char>(rng());
        for (unsigned char& b : p.magnitude) b = static_cast<unsigned char>(rng());
      }
      const Recognition_Template t(precodes, m.name.data(), 1 + static_cast<int>(rng() % 3),
                                   rng() % 2 != 0);
      // A random shape may happen to fit, and such a template would really be scored, so it is
      // dropped and drawn again.
      if (t.is_empty() || m.fits(t)) continue;
      list.append(t);
      ++added;
    }
    // After the fitting ones: a key without a fitting template now finds a mis-sized one.
    Array_List<Recognition_Template> all;
    for (const Recognition_Template& t : face.templates) all.append(t);
    for (const Recognition_Template& t : list) all.append(t);
    face.set_templates(all, 1);
  }
  // 20 faces with 500 extra templates each.
  ASSERT_EQ(added, 10000);
  Sparse_Matrix got = matrix_for(20, 20, false);
  recognition::compare_templates(recognizer_with(models_, 4), pointers(first), pointers(second),
                                 got, false, true);
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 20; ++c) ASSERT_EQ(got.get(r, c), expected.get(r, c)) << r << "," << c;
  }
}

}  // namespace
