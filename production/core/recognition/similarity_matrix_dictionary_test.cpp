/*
 * Checks that a similarity matrix survives being written to a dictionary and read back, and that
 * altered forms are refused. The fixture fills two small galleries and takes its scores from a
 * fixed table, so results are predictable. The round-trip tests update a matrix, write it, check
 * the encoded bytes and decoded fields, then read it back and compare scores and bytes. The
 * refusal test alters one key at a time in a copy of a good form and expects a given error code
 * with no gallery handed out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/data_form_test_support.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"

namespace similarity_matrix_dictionary_test {

using exception_testing::raised;
using namespace similarity_testing;
using data_form_testing::Decoder;
using data_form_testing::encode;

std::string golden_path(const std::string& name) {
  return td_tree::source_dir() + "/production/core/recognition/testdata/" + name;
}

// Searches the message for a colon followed by the number, so it depends on what() carrying the
// raise line in that form.
bool raised_at(const Exception& e, int line) {
  return std::string(e.what()).find(":" + std::to_string(line)) != std::string::npos;
}

// The first four entries pair query faces with each other and serve the self matrix; the last four
// pair a query face with a target face.
const score_table_t kScores = {{{1, 2}, 9},  {{1, 3}, 2},   {{2, 3}, 1},  {{3, 4}, 6},
                               {{1, 11}, 4}, {{2, 12}, -3}, {{4, 11}, 7}, {{3, 13}, 8}};

// The recognizer is declared before the galleries because they take its address; members are
// destroyed in reverse order, so it also outlives them.
struct MatrixDictionaryTest : ::testing::Test {
  Recognizer recognizer = recognizer_of(recognition::kFrontal22B);
  Gallery query{&recognizer};
  Gallery target{&recognizer};

  void SetUp() override {
    for (Gallery* g : {&query, &target}) {
      g->self_similarity_matrix().set_block_scorer_for_testing(table_scorer(kScores));
    }
    for (auto [f, s] : {std::pair{1, 1}, {2, 1}, {3, 2}, {4, 3}}) query.add_object(face(f), s, f);
    for (auto [f, s] : {std::pair{11, 5}, {12, 6}, {13, 6}}) target.add_object(face(f), s, f);
  }
  // Every face pair's score.
  static std::vector<float> scores_of(const Similarity_Matrix& m) {
    // Both galleries must be set. Query ids run in the outer loop, so the self matrix gives 16
    // values and the query-target matrix 4 x 3 = 12, in an order two matrices can be compared by.
    std::vector<float> out;
    for (int a : m.query_gallery()->object_ids()) {
      for (int b : m.target_gallery()->object_ids()) out.push_back(m.get_score(a, b));
    }
    return out;
  }
};

TEST_F(MatrixDictionaryTest, SelfMatrixRoundTripsWithAndWithoutTransitiveData) {
  for (const bool transitive : {false, true}) {
    SCOPED_TRACE(transitive);
    Similarity_Matrix& own = query.self_similarity_matrix();
    own.set_transitive_matching(transitive);
    own.update_scores();
    const Data_Dictionary raw = own.write_raw();
    const std::string bytes = encode(raw);
    const std::string name = transitive ? "self_matrix_transitive.data" : "self_matrix.data";
    EXPECT_EQ(bytes, data_form_testing::golden(golden_path(name), bytes));

    const auto top = Decoder(bytes).decode();
    // A self form has no column list, and its transitive scores appear only when there are some.
    EXPECT_FALSE(top.has("target_col_internal_id_list"));
    EXPECT_EQ(top.has("trans_score_matrix"), transitive);
    EXPECT_EQ(top["has_trans_data"].i, transitive ? 1 : 0);
    EXPECT_EQ(top["use_trans_matching"].i, transitive ? 1 : 0);
    EXPECT_EQ(top["self_similarity_matrix"].tag, 2);
    EXPECT_EQ(top["clusterer_n_log_levels"].i, 10);
    EXPECT_EQ(top["clusterer_min_cost"].f, 0.0f);
    // The list holds internal ids, 0 to 3 here, and not the object ids 1 to 4 the faces were added
    // with.
    EXPECT_EQ(top["query_row_internal_id_list"].ints, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(top["score_matrix"]["is_symmetric"].i, 1);

    Similarity_Matrix read(raw, recognizer);
    EXPECT_EQ(read.query_gallery(), nullptr);
    // The raw form brings no galleries, so they are attached by hand; a self matrix takes the same
    // one twice. No update_scores follows: the stored scores must be usable as read.
    read.set_galleries(&query, &query);
    EXPECT_TRUE(read.is_current());
    EXPECT_EQ(scores_of(read), scores_of(own));  // transitive ones too, without an update
    EXPECT_EQ(encode(read.write_raw()), bytes);
    own.set_transitive_matching(false);
  }
}

TEST_F(MatrixDictionaryTest, FormWithGalleriesRoundTrips) {
  Similarity_Matrix matrix(recognizer, &query, &target);
  matrix.set_block_scorer_for_testing(table_scorer(kScores));
  matrix.update_scores();
  const Data_Dictionary form = matrix.to_data_dictionary_with_galleries();
  const std::string bytes = encode(form);
  EXPECT_EQ(bytes, data_form_testing::golden(golden_path("query_target_matrix.data"), bytes));
  const auto top = Decoder(bytes).decode();
  EXPECT_EQ(top["target_col_internal_id_list"].ints, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(top["query_gallery"]["object_ids"].ints, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(top["target_gallery"]["object_ids"].ints, (std::vector<int>{11, 12, 13}));
  EXPECT_EQ(top["score_matrix"]["is_symmetric"].i, 0);

  Gallery* q = nullptr;
  Gallery* t = nullptr;
  Similarity_Matrix read(form, recognizer, q, t);
  // The constructor gives the galleries away as plain pointers, so the test takes ownership of
  // both. They are two separate objects here because the matrix is not a self matrix.
  const std::unique_ptr<Gallery> own_q(q), own_t(t);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, t);
  EXPECT_EQ(read.query_gallery(), q);
  EXPECT_TRUE(read.is_current());
  EXPECT_EQ(scores_of(read), scores_of(matrix));
  EXPECT_EQ(encode(read.to_data_dictionary_with_galleries()), bytes);

  // Writing errors.
  const Exception self =
      raised([&] { query.self_similarity_matrix().to_data_dictionary_with_galleries(); });
  EXPECT_EQ(self.code(), ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX);
  EXPECT_TRUE(raised_at(self, 1220));
  // A default-constructed matrix has no galleries, which write_raw finds out before it touches the
  // recognizer.
  EXPECT_EQ(raised([] { Similarity_Matrix().write_raw(); }).code(), ERR_NULL_GALLERY);
}

TEST_F(MatrixDictionaryTest, ReadersRefuseWhatTheyCannotIndex) {
  Similarity_Matrix matrix(recognizer, &query, &target);
  matrix.set_block_scorer_for_testing(table_scorer(kScores));
  matrix.update_scores();
  const Data_Dictionary form = matrix.to_data_dictionary_with_galleries();
  const auto ints = [](std::vector<int> v) {
    Array<int> a(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    return a;
  };
  // One altered form: doctor edits a copy in place, and code is the error the constructor must
  // raise. The line is checked only where the reader raises with a fixed number; checks raised
  // with __LINE__ move whenever the source is edited.
  struct case_t {
    const char* what;
    std::function<void(Data_Dictionary&)> doctor;
    int code;
    int line;  // 0: not checked
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const case_t cases[] = {
      {"another recognizer", [](Data_Dictionary& d) { d.set("recognizer_name", "multi_pose4"); },
       ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, 1262},
      {"rows not the list",
       [&](Data_Dictionary& d) {
         // Three ids against a score matrix of four rows.
         d.set("query_row_internal_id_list", ints({0, 1, 2}));
       },
       ERR_INVALID_VALUE_TYPE, 0},
      {"columns not the list",
       [&](Data_Dictionary& d) {
         // Four ids against a score matrix of three columns.
         d.set("target_col_internal_id_list", ints({0, 1, 2, 3}));
       },
       ERR_INVALID_VALUE_TYPE, 0},
      {"said to be self", [](Data_Dictionary& d) { d.set("self_similarity_matrix", 1); },
       ERR_INVALID_VALUE_TYPE, 0},
      {"transitive data missing", [](Data_Dictionary& d) { d.set("has_trans_data", 1); },
       ERR_KEY_NOT_FOUND, 0},
      {"no level", [](Data_Dictionary& d) { d.set("clusterer_n_log_levels", 0); },
       ERR_INVALID_VALUE_TYPE, 0},
      {"65 levels", [](Data_Dictionary& d) { d.set("clusterer_n_log_levels", 65); },
       ERR_INVALID_VALUE_TYPE, 0},
      {"min cost 32", [](Data_Dictionary& d) { d.set("clusterer_min_cost", 32.0f); },
       ERR_INVALID_VALUE_TYPE, 0},
      {"min cost NaN", [=](Data_Dictionary& d) { d.set("clusterer_min_cost", nan); },
       ERR_INVALID_VALUE_TYPE, 0},
      {"levels a float", [](Data_Dictionary& d) { d.set("clusterer_n_log_levels", 1.0f); },
       ERR_INVALID_VALUE_TYPE, 0},
      {"target gallery an int", [](Data_Dictionary& d) { d.set("target_gallery", 5); },
       ERR_INVALID_VALUE_TYPE, 0},
  };
  for (const case_t& c : cases) {
    // Each case starts again from the good form, so one alteration cannot hide another.
    Data_Dictionary doctored = form;
    c.doctor(doctored);
    Gallery* q = nullptr;
    Gallery* t = nullptr;
    const Exception e = raised([&] { Similarity_Matrix m(doctored, recognizer, q, t); });
    EXPECT_EQ(e.code(), c.code) << c.what;
    if (c.line != 0) { EXPECT_TRUE(raised_at(e, c.line)) << c.what << ": " << e.what(); }
    EXPECT_EQ(q, nullptr) << c.what;
  }

  // Missing galleries: ERR_NULL_GALLERY at their lines, nothing handed out.
  Data_Dictionary raw_only = matrix.write_raw();
  Gallery* q = nullptr;
  Gallery* t = nullptr;
  // Both gallery keys are missing, but the query gallery is read first, so its line is the one
  // reported.
  const Exception no_query = raised([&] { Similarity_Matrix m(raw_only, recognizer, q, t); });
  EXPECT_EQ(no_query.code(), ERR_NULL_GALLERY);
  EXPECT_TRUE(raised_at(no_query, 1344));
  Data_Dictionary query_form;
  form.get("query_gallery", query_form);
  // With the query gallery present, the reader gets as far as the target. q must still be null
  // afterwards, although a query gallery had already been built.
  raw_only.set("query_gallery", query_form);
  const Exception no_target = raised([&] { Similarity_Matrix m(raw_only, recognizer, q, t); });
  EXPECT_EQ(no_target.code(), ERR_NULL_GALLERY);
  EXPECT_TRUE(raised_at(no_target, 1366));
  EXPECT_EQ(q, nullptr);

  // Other level counts make a clusterer with that many levels.
  Data_Dictionary seven = form;
  seven.set("clusterer_n_log_levels", 7);
  // Uses the constructor without galleries, which ignores the gallery keys in the form.
  EXPECT_EQ(Similarity_Matrix(seven, recognizer).clusterer().n_log_levels, 7);
}

}  // namespace similarity_matrix_dictionary_test
