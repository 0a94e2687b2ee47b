#include "production/core/recognition/similarity_matrix.hpp"

#include <algorithm>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/template_comparison.hpp"

namespace {

constexpr float kIgnoreStart = -1.5001f;
constexpr float kIgnoreEnd = -1.4999f;

void compare_block(const Recognizer& recognizer, const Array<const Object*>& rows,
                   const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric) {
  recognition::compare_templates(recognizer, rows, columns, block, symmetric, true);
}

recognition::Recognizer_Type type_of(const Gallery& gallery) {
  return gallery.recognizer() == nullptr ? recognition::kNone : gallery.recognizer()->models.kind;
}

}  // namespace

Similarity_Matrix::Similarity_Matrix() : block_scorer_(compare_block) {}

Similarity_Matrix::Similarity_Matrix(const Recognizer& recognizer, Gallery* query, Gallery* target)
    : is_self_(query == target),
      query_gallery_(query),
      target_gallery_(target),
      block_scorer_(compare_block) {
  check_galleries();
  recognizer_ = std::make_shared<Recognizer>(recognizer);
  const recognition::Recognizer_Type type = recognizer.models.kind;
  if (type != type_of(*query) || type != type_of(*target)) {
    ZVR_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, "Similarity_Matrix::Similarity_Matrix",
              120);
  }
  if (type == recognition::kFrontal22B) {
    clusterer_ = Clusterer(10, 0.0f);
  } else if (type == recognition::kMultiPose4 || type == recognition::kFastMultiPose4) {
    clusterer_ = Clusterer(10, -0.5f);
  } else {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Similarity_Matrix::Similarity_Matrix", 134);
  }
}

void Similarity_Matrix::check_galleries() const {
  if (query_gallery_ == nullptr || target_gallery_ == nullptr) {
    ZVR_RAISE(ERR_NULL_GALLERY, "Similarity_Matrix::check_galleries", 107);
  }
}

bool Similarity_Matrix::is_current() const {
  const auto matches = [](const Array<int>& ids, const Gallery& gallery) {
    const int n = gallery.num_objects();
    if (ids.size() != n) return false;
    return n == 0 || ids[n - 1] == gallery.object_at(n - 1)->id;
  };
  return matches(query_row_internal_id_list_, *query_gallery_) &&
         matches(target_col_internal_id_list_, *target_gallery_) &&
         (!use_trans_matching_ || has_trans_data_);
}

Sparse_Matrix Similarity_Matrix::empty_scores(int rows, int columns, bool symmetric) {
  return Sparse_Matrix(0, columns - 1, 0, rows - 1, symmetric, kIgnoreStart, kIgnoreEnd,
                       kDefaultScore);
}

void Similarity_Matrix::update_scores() {
  check_galleries();
  if (is_current()) return;
  if (recognizer_->child_adjustment) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Similarity_Matrix::update_scores", __LINE__,
                  "child adjustment is not supported yet");
  }
  const int K = query_gallery_->num_objects();
  const int J = target_gallery_->num_objects();
  Sparse_Matrix fresh = empty_scores(K, J, is_self_);
  const Array<int> query_ids = query_gallery_->get_internal_ids();
  const Array<int> target_ids = target_gallery_->get_internal_ids();

  // Faces keep their order and new faces come last, so surviving rows and columns are found
  // by one merge walk over the old and new id lists.
  int k = 0;
  int l = 0;
  for (int i = 0; i < query_row_internal_id_list_.size(); ++i) {
    if (k >= K || query_row_internal_id_list_[i] != query_ids[k]) continue;
    l = 0;
    for (int j = 0; j < target_col_internal_id_list_.size(); ++j) {
      if (l >= J || target_col_internal_id_list_[j] != target_ids[l]) continue;
      if (!is_self_ || k <= l) {
        if (score_matrix_.has_value(i, j)) fresh.set(k, l, score_matrix_.get(i, j));
      }
      ++l;
    }
    ++k;
  }

  if (!is_self_ && k <= K - 1 && J >= 1) score_block(fresh, k, K - 1, 0, J - 1, false);
  if (l <= J - 1 && k > 0) score_block(fresh, 0, k - 1, l, J - 1, false);
  if (is_self_ && k <= K - 1 && l <= J - 1) score_block(fresh, k, K - 1, l, J - 1, true);

  score_matrix_ = fresh;
  query_row_internal_id_list_ = query_ids;
  target_col_internal_id_list_ = target_ids;
}

void Similarity_Matrix::score_block(Sparse_Matrix& into, int r0, int r1, int c0, int c1,
                                    bool symmetric) const {
  const auto faces = [](const Gallery& gallery, int first, int last) {
    Array<const Object*> out(last - first + 1);
    for (int p = first; p <= last; ++p) out[p - first] = gallery.object_at(p);
    return out;
  };
  Sparse_Matrix block = empty_scores(r1 - r0 + 1, c1 - c0 + 1, symmetric);
  block_scorer_(*recognizer_, faces(*query_gallery_, r0, r1), faces(*target_gallery_, c0, c1),
                block, symmetric);
  for (int u = r0; u <= r1; ++u) {
    for (int w = symmetric ? u : c0; w <= c1; ++w) {
      if (block.has_value(u - r0, w - c0)) into.set(u, w, block.get(u - r0, w - c0));
    }
  }
  if (symmetric) {
    for (int u = r0; u <= r1; ++u) into.set(u, u, kSelfScore);
  }
}

bool Similarity_Matrix::scorable(const Object& face) const {
  return face.templates.count() > 0 && face.template_type == recognizer_->models.kind;
}

float Similarity_Matrix::pair_score(int row, int column) const {
  if (is_self_ && row == column) return kSelfScore;
  if (!scorable(*query_gallery_->object_at(row))) return kNoScore;
  if (!scorable(*target_gallery_->object_at(column))) return kNoScore;
  return score_matrix_.get(row, column);
}

float Similarity_Matrix::get_score(int query_face_id, int target_face_id) const {
  check_galleries();
  if (!is_current()) ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_score", 163);
  try {
    const int row = query_gallery_->objects().get_index(query_face_id);
    const int column = target_gallery_->objects().get_index(target_face_id);
    return pair_score(row, column);
  } catch (const Exception& e) {
    if (e.code() == ERR_KEY_NOT_FOUND) {
      ZVR_RAISE(ERR_OBJECT_ID_NOT_FOUND, "Similarity_Matrix::get_score", 174);
    }
    throw;
  }
}

float Similarity_Matrix::get_subject_similarity_matrix_score(int query_subject_id,
                                                             int target_subject_id) const {
  constexpr const char* kFunction = "Similarity_Matrix::get_subject_similarity_matrix_score";
  check_galleries();
  if (!is_current()) ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, kFunction, 217);
  if (is_self_) {
    if (query_subject_id == target_subject_id) {
      if (!query_gallery_->subject_exists(query_subject_id)) {
        ZVR_RAISE(ERR_SUBJECT_ID_NOT_FOUND, kFunction, 225);
      }
      return kSelfScore;
    }
    const Array<int> marked = query_gallery_->get_subject_diffs(query_subject_id);
    if (std::find(marked.begin(), marked.end(), target_subject_id) != marked.end()) {
      return kDifferentScore;
    }
  }
  const Array<int> rows = query_gallery_->get_object_ids_for_subject(query_subject_id);
  const Array<int> columns = target_gallery_->get_object_ids_for_subject(target_subject_id);
  float sum = 0.0f;
  int count = 0;
  for (int query_face : rows) {
    const int row = query_gallery_->objects().get_index(query_face);
    for (int target_face : columns) {
      const int column = target_gallery_->objects().get_index(target_face);
      const bool diagonal = is_self_ && row == column;
      if (!diagonal && (!scorable(*query_gallery_->object_at(row)) ||
                        !scorable(*target_gallery_->object_at(column)))) {
        continue;
      }
      const float score = pair_score(row, column);
      if (score == kNoScore) continue;
      sum += score;
      ++count;
    }
  }
  return count == 0 ? kNoScore : sum / static_cast<float>(count);
}

void Similarity_Matrix::set_transitive_matching(bool on) {
  if (on == use_trans_matching_) return;
  ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Similarity_Matrix::set_transitive_matching", __LINE__,
                "transitive matching is not supported yet");
}
