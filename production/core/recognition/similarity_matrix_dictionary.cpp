// The dictionary forms of a Similarity_Matrix: raw, and with its two galleries.
#include <cmath>
#include <memory>
#include <string>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_types.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

constexpr const char kRecognizerName[] = "recognizer_name";
constexpr const char kSelf[] = "self_similarity_matrix";
constexpr const char kScores[] = "score_matrix";
constexpr const char kRows[] = "query_row_internal_id_list";
constexpr const char kColumns[] = "target_col_internal_id_list";
constexpr const char kUseTrans[] = "use_trans_matching";
constexpr const char kHasTrans[] = "has_trans_data";
constexpr const char kTransScores[] = "trans_score_matrix";
constexpr const char kLevels[] = "clusterer_n_log_levels";
constexpr const char kMinCost[] = "clusterer_min_cost";
constexpr const char kQueryGallery[] = "query_gallery";
constexpr const char kTargetGallery[] = "target_gallery";

constexpr const char kReadRaw[] = "Similarity_Matrix::read_raw";
constexpr int kMaxLogLevels = 64;
// Scores are 16-bit fixed point: a minimum cost outside it could never (or always) merge.
constexpr float kMaxMinCost = 32.0f;

// Flags go through here as ints: write_raw stores them as 0 or 1, and read_raw takes any non-zero
// value as true.
int read_int(const Data_Dictionary& d, const char* key) {
  int value = 0;
  d.get(key, value);
  return value;
}

// Scores indexed by the positions of the id lists: ranges from 0 of the lists' lengths, and
// symmetric exactly for a self matrix (a matrix never updated holds no cell either way).
void check_shape(const Sparse_Matrix& scores, int rows, int columns, bool self, const char* what) {
  // An empty range can count below zero, so the count is clamped to match an empty list. Four rows
  // need a range that starts at 0 and counts 4.
  const auto fits = [](Index_Range range, int count) {
    return range.start == 0 && std::max(range.count(), 0) == count;
  };
  // A three-column form falsely marked self fails here: its columns become a copy of its four
  // rows, and 3 is not 4.
  if (!fits(scores.get_y_range(), rows) || !fits(scores.get_x_range(), columns) ||
      (rows > 0 && columns > 0 && scores.is_symmetric() != self)) {
    ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, kReadRaw, __LINE__,
                  (std::string("the ") + what + " do not fit the id lists").c_str());
  }
}

// Indexes rows by the column range, so it may run only on a matrix that check_shape has accepted
// as self, where both ranges are the same.
void set_diagonal(Sparse_Matrix& scores) {
  for (int i = scores.get_x_range().start; i <= scores.get_x_range().end; ++i) {
    scores.set(i, i, Similarity_Matrix::kSelfScore);
  }
}

}  // namespace

// Leaves the matrix without galleries. set_galleries has to follow before write_raw or a ranking,
// since both begin with check_galleries.
Similarity_Matrix::Similarity_Matrix(const Data_Dictionary& dictionary,
                                     const Recognizer& recognizer)
    : Similarity_Matrix() {
  read_raw(dictionary, recognizer);
}

// Hands the galleries to the caller, who must delete them, while the matrix keeps plain pointers
// to them. A self matrix reads only the query gallery and returns it through both references, so
// it must be deleted once.
Similarity_Matrix::Similarity_Matrix(const Data_Dictionary& dictionary, Recognizer& recognizer,
                                     Gallery*& query, Gallery*& target)
    : Similarity_Matrix() {
  read_raw(dictionary, recognizer);
  // Only a missing key turns into ERR_NULL_GALLERY, reported at the given line. Other errors, such
  // as an int stored where the gallery should be, pass through unchanged.
  const auto read_gallery = [&](const char* key, int line) {
    Data_Dictionary form;
    try {
      dictionary.get(key, form);
    } catch (const Exception& e) {
      if (e.code() == ERR_KEY_NOT_FOUND) {
        ZVR_RAISE(ERR_NULL_GALLERY, "Similarity_Matrix::Similarity_Matrix", line);
      }
      throw;
    }
    return std::make_unique<Gallery>(form, &recognizer);
  };
  // Both galleries stay in unique_ptrs until nothing more can raise. If the target fails, the
  // query gallery is freed and the caller's pointers are left as they were.
  std::unique_ptr<Gallery> q = read_gallery(kQueryGallery, 1344);
  std::unique_ptr<Gallery> t = is_self_ ? nullptr : read_gallery(kTargetGallery, 1366);
  query_gallery_ = q.release();
  target_gallery_ = is_self_ ? query_gallery_ : t.release();
  query = query_gallery_;
  target = target_gallery_;
}

Data_Dictionary Similarity_Matrix::write_raw() const {
  check_galleries();
  Data_Dictionary d;
  d.set(kRecognizerName, recognition::to_string(recognizer_->models.kind));
  d.set(kSelf, is_self_ ? 1 : 0);
  d.set(kScores, score_matrix_.to_data_dictionary());
  d.set(kRows, query_row_internal_id_list_);
  // The reader fills a self matrix's columns from its rows, so this key is left out.
  if (!is_self_) d.set(kColumns, target_col_internal_id_list_);
  d.set(kUseTrans, use_trans_matching_ ? 1 : 0);
  d.set(kHasTrans, has_trans_data_ ? 1 : 0);
  if (has_trans_data_) d.set(kTransScores, trans_score_matrix_.to_data_dictionary());
  d.set(kLevels, clusterer_.n_log_levels);
  d.set(kMinCost, clusterer_.min_cost);
  return d;
}

// Reads everything into locals, checks it, and only then assigns members, so a refused form leaves
// the fields untouched.
void Similarity_Matrix::read_raw(const Data_Dictionary& dictionary, const Recognizer& recognizer) {
  std::string name;
  dictionary.get(kRecognizerName, name);
  if (name != recognition::to_string(recognizer.models.kind)) {
    ZVR_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, kReadRaw, 1262);
  }
  const bool self = read_int(dictionary, kSelf) != 0;
  Data_Dictionary form;
  dictionary.get(kScores, form);
  Sparse_Matrix scores(form);
  Array<int> rows;
  dictionary.get(kRows, rows);
  Array<int> columns = rows;
  if (!self) dictionary.get(kColumns, columns);
  const bool use_trans = read_int(dictionary, kUseTrans) != 0;
  const bool has_trans = read_int(dictionary, kHasTrans) != 0;
  // Stays default-constructed when the form has no transitive data, and is moved into the member
  // that way.
  Sparse_Matrix trans;
  if (has_trans) {
    Data_Dictionary trans_form;
    dictionary.get(kTransScores, trans_form);
    trans = Sparse_Matrix(trans_form);
  }
  const int levels = read_int(dictionary, kLevels);
  float min_cost = 0.0f;
  dictionary.get(kMinCost, min_cost);

  check_shape(scores, rows.size(), columns.size(), self, "scores");
  if (has_trans) check_shape(trans, rows.size(), columns.size(), self, "transitive scores");
  if (levels < 1 || levels > kMaxLogLevels) {
    ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, kReadRaw, __LINE__,
                  "the clusterer's level count is not from 1 to 64");
  }
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too. 31.5 and -31.5 pass; 32.0 does not.
  if (!(std::fabs(min_cost) < kMaxMinCost)) {
    ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, kReadRaw, __LINE__,
                  "the clusterer's minimum cost is not a score");
  }
  // Whatever the form held for a face against itself is replaced by kSelfScore. This comes after
  // check_shape, which guarantees that the diagonal lies inside the matrix.
  if (self) {
    set_diagonal(scores);
    if (has_trans) set_diagonal(trans);
  }

  // The matrix keeps its own copy of the recognizer, made before the first member changes because
  // the allocation can throw.
  auto copy = std::make_shared<Recognizer>(recognizer);
  // Done before is_self_ and the id lists are assigned, so the values from the form are the ones
  // that stand.
  set_galleries(nullptr, nullptr);
  recognizer_ = std::move(copy);
  is_self_ = self;
  score_matrix_ = std::move(scores);
  query_row_internal_id_list_ = rows;
  target_col_internal_id_list_ = columns;
  use_trans_matching_ = use_trans;
  has_trans_data_ = has_trans;
  trans_score_matrix_ = std::move(trans);
  clusterer_ = Clusterer(levels, min_cost);
}

Data_Dictionary Similarity_Matrix::to_data_dictionary_with_galleries() const {
  check_galleries();
  if (is_self_) {
    ZVR_RAISE(ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX,
              "Similarity_Matrix::to_data_dictionary_with_galleries", 1220);
  }
  // The two gallery keys are added to the raw form, so the constructor without galleries can read
  // the result as well.
  Data_Dictionary d = write_raw();
  d.set(kQueryGallery, query_gallery_->to_data_dictionary());
  d.set(kTargetGallery, target_gallery_->to_data_dictionary());
  return d;
}
