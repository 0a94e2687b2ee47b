/*
 * Drives Classification_Matrix through a fixture whose replaced scorer records the size of each
 * block it is given and writes scores computed from the numbers in the faces' texts. A test can
 * therefore check how much an update compared and also that each score sits under the right
 * exemplar and face. The table-driven test carries one matrix through successive gallery changes,
 * and two others cover a throwing scorer and refused lookups. The last test keeps the default
 * scorer and compares piecewise updates with one full comparison.
 */
#include "production/core/classification/classification_matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "production/core/classification/classification_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/template_comparison.hpp"
#include "production/core/recognition/template_comparison_test_support.hpp"

namespace {

using namespace classification_testing;
using exception_testing::raised;

// Size of one scorer call; the defaulted equality lets whole call lists be compared with
// EXPECT_EQ.
struct block_t {
  int rows;
  int columns;
  bool operator==(const block_t&) const = default;
};

// Exemplars #1 and #2; gallery faces numbered by their face id.
class ClassificationMatrixTest : public ::testing::Test {
 protected:
  // Exemplar e gets subject id e and face id 10 + e, so lookups use 11 and 12 while the text "#e"
  // carries the number that fake_score reads.
  ClassificationMatrixTest() : exemplars_(new Gallery(&recognizer_)) {
    for (int e : {1, 2}) exemplars_->add_object(face("#" + std::to_string(e), 2), e, 10 + e);
  }

  // Text, subject id and face id are the same number, so an expected score can be worked out from
  // the face id alone.
  void add(int id) { gallery_.add_object(face(std::to_string(id), 2), id, id); }

  Classification_Matrix matrix() {
    Classification_Matrix m(exemplars_, &gallery_);
    // The scorer captures the fixture, so the returned matrix must not be updated after the test
    // object is gone.
    m.set_block_scorer_for_testing([this](const Recognizer&, const Array<const Object*>& rows,
                                          const Array<const Object*>& columns,
                                          Sparse_Matrix& block) {
      // Recorded before the failure check, so a call that throws is counted too.
      calls_.push_back({rows.size(), columns.size()});
      if (fail_) throw std::runtime_error("comparison failed");
      for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < columns.size(); ++c) block.set(r, c, fake_score(rows[r], columns[c]));
    });
    return m;
  }

  // Every face's scores are the ones its own exemplar and face numbers give.
  void expect_scores(const Classification_Matrix& m) {
    for (const int id : gallery_.object_ids()) {
      for (int e : {1, 2}) {
        EXPECT_EQ(m.get_score(10 + e, id), e + id / 8.0f) << "exemplar " << e << " face " << id;
      }
    }
  }

  // Declared before both galleries because they take its address when they are constructed;
  // members are destroyed in reverse, so it also outlives them.
  Recognizer recognizer_ = recognizer_of(2);
  boost::shared_ptr<Gallery> exemplars_;
  Gallery gallery_{&recognizer_};
  std::vector<block_t> calls_;
  bool fail_ = false;
};

TEST_F(ClassificationMatrixTest, UpdatesCompareOnlyFacesNotSeenInOrder) {
  Classification_Matrix m = matrix();
  m.update();  // no faces: nothing to compare
  EXPECT_TRUE(calls_.empty());

  for (int id : {1, 2, 3}) add(id);
  // The rows run in order on one gallery and one matrix, so each starts from the state the
  // previous row left and cannot be moved or run alone.
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<block_t> calls;
  } rows[] = {
      {"first update: every face", [] {}, {{2, 3}}},
      {"no change", [] {}, {}},
      {"two appended", [this] { add(4), add(5); }, {{2, 2}}},
      {"first removed, others in order", [this] { gallery_.remove_object(1); }, {}},
      // 2, 3, 4, 5 -> 2, 4, 5, 3: 3 leaves the prefix and is compared again.
      {"one moved to the end",
       [this] {
         gallery_.remove_object(3);
         add(3);
       },
       {{2, 1}}},
      // The same face id again is a new face: it is compared, whatever its id says.
      {"re-added under the same id, last",
       [this] {
         gallery_.remove_object(3);
         add(3);
       },
       {{2, 1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.change();
    // Cleared just before the update so that the list holds this row's blocks only.
    calls_.clear();
    m.update();
    EXPECT_EQ(calls_, r.calls);
    // Also checks that kept columns follow their faces: once face 1 is removed, face 2 moves from
    // position 1 to 0 and must still read 1 + 2 / 8 = 1.25 for exemplar 1.
    expect_scores(m);
  }
}

TEST_F(ClassificationMatrixTest, AFailingComparisonChangesNothing) {
  for (int id : {1, 2}) add(id);
  Classification_Matrix m = matrix();
  m.update();
  const Array<int> before = m.column_ids();
  add(3);
  fail_ = true;
  EXPECT_THROW(m.update(), std::runtime_error);
  // The gallery already has three faces here, but the matrix still spans the two it compared
  // successfully.
  EXPECT_EQ(m.column_ids().size(), 2);
  EXPECT_EQ(m.column_ids()[1], before[1]);
  EXPECT_EQ(m.get_score(11, 2), 1.25f);  // the old columns still answer
  fail_ = false;
  calls_.clear();
  m.update();
  // One column is compared on the retry: the failed attempt neither marked face 3 as done nor lost
  // the columns of faces 1 and 2.
  EXPECT_EQ(calls_, (std::vector<block_t>{{2, 1}}));
  expect_scores(m);
}

TEST_F(ClassificationMatrixTest, UnknownIdsAndStaleColumnsAreRefused) {
  for (int id : {1, 2}) add(id);
  Classification_Matrix m = matrix();
  m.update();
  const Exception unknown_face = raised([&] { m.get_score(11, 99); });
  EXPECT_EQ(unknown_face.code(), ERR_KEY_NOT_FOUND);
  EXPECT_THAT(unknown_face.what(),
              testing::HasSubstr("function Array_Hash<Object *>::get_index()"));
  EXPECT_THAT(unknown_face.what(), testing::HasSubstr("array_hash.hpp:105"));
  // Here the face is known and the exemplar id is not, so the refusal comes from the other
  // gallery's lookup.
  EXPECT_EQ(raised([&] { m.get_score(99, 1); }).code(), ERR_KEY_NOT_FOUND);
  // Face 2 removed and added again: its column is not the one compared.
  gallery_.remove_object(2);
  // Both face ids still resolve and the column count is still 2; what differs is the internal id,
  // and no update() has run since.
  add(2);
  EXPECT_EQ(raised([&] { m.get_score(11, 2); }).code(), ERR_MATRIX_NOT_CURRENT);
  // A matrix made by a map for a new key holds nothing.
  EXPECT_EQ(Classification_Matrix().gallery(), nullptr);
}

// Real comparisons: the matrix equals one comparison of all exemplars with all faces, after
// updates in pieces; an exemplar without templates reads 0.0.
TEST(ClassificationMatrixCompare, EqualsOneFullComparison) {
  std::mt19937 rng(3);
  const random_models_t models(rng,
                               {compare_testing::kCascadeModel, compare_testing::kSymmetricModel});
  const std::vector<const Recognition_Model*>& pointers = models.pointers;
  Recognizer recognizer = compare_testing::recognizer_with(pointers, 4);
  std::vector<Object> exemplar_faces = compare_testing::random_faces(pointers, 6, rng);
  // Leaves exemplar 5 in the gallery as a row that has nothing to compare.
  exemplar_faces[5].clear_templates();
  const std::vector<Object> faces = compare_testing::random_faces(pointers, 40, rng);

  boost::shared_ptr<Gallery> exemplars(new Gallery(&recognizer));
  for (int e = 0; e < 6; ++e) exemplars->add_object(exemplar_faces[e], e, 100 + e);
  Gallery gallery(&recognizer);
  Classification_Matrix m(exemplars, &gallery);
  for (int i = 0; i < 40; ++i) {
    gallery.add_object(faces[i], i, i);
    // Updates run after 13, 26 and 39 faces (i = 12, 25, 38), and the call after the loop adds the
    // fortieth alone, so both large and single-column blocks are covered.
    if (i % 13 == 12) m.update();
  }
  m.update();

  // The constructor takes the column range 0..39 before the row range 0..5, while get() takes the
  // row first.
  Sparse_Matrix expected(0, 39, 0, 5, false, 0.0f, -2.0f, 0.0f);
  recognition::compare_templates(recognizer, compare_testing::pointers(exemplar_faces),
                                 compare_testing::pointers(faces), expected, false, false);
  int nonzero = 0;
  for (int e = 0; e < 6; ++e) {
    for (int i = 0; i < 40; ++i) {
      // Exact equality is intended: splitting the work into blocks must not alter a score at all.
      ASSERT_EQ(m.get_score(100 + e, i), expected.get(e, i)) << e << ", " << i;
      nonzero += expected.get(e, i) != 0.0f;
    }
    if (e == 5) {
      for (int i = 0; i < 40; ++i) EXPECT_EQ(m.get_score(105, i), 0.0f);
    }
  }
  // Guards against a comparison that passes because nearly everything is 0.0; there are 6 x 40 =
  // 240 pairs, 40 of them with the exemplar that has no templates.
  EXPECT_GT(nonzero, 100);
}

}  // namespace
