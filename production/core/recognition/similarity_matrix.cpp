/*
 * Scores the faces of a query gallery against those of a target gallery, which may be the same
 * one, and keeps the scores up as the galleries change. update_scores() matches the remembered id
 * lists with the present ones, scores the blocks that hold new faces and ends in commit(). The
 * score readers raise an error unless is_current() holds, so it has to run again after a change.
 * Subject scores are means over face pairs; clustering subjects on them yields the transitive
 * scores, which get_score() and get_subject_similarity_matrix_score() read instead while
 * transitive matching is on.
 */
#include "production/core/recognition/similarity_matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "production/core/general/exception.hpp"

namespace {

constexpr float kIgnoreStart = -1.5001f;
constexpr float kIgnoreEnd = -1.4999f;
constexpr float kMaxTransitiveScore = 20.0f;
constexpr char kChildClassifier[] = "classifier_child";
constexpr float kChildAdjustment = -1.5f;

// A gallery without a recognizer counts as kNone. The constructor refuses it either way: as a
// mismatch with the recognizer's kind, or, if that is kNone too, as a kind it has no clusterer
// for.
recognition::Recognizer_Type type_of(const Gallery& gallery) {
  return gallery.recognizer() == nullptr ? recognition::kNone : gallery.recognizer()->models.kind;
}

}  // namespace

Similarity_Matrix::Similarity_Matrix() = default;

// Returns indexes into the gallery's object order, not object ids. Rows and columns of the score
// matrix use the same numbering, so the result is valid only until the gallery's faces change.
std::vector<int> Similarity_Matrix::positions_of(const Gallery& gallery, int subject) {
  const Array<int> ids = gallery.get_object_ids_for_subject(subject);
  std::vector<int> out(ids.size());
  for (int i = 0; i < ids.size(); ++i) out[i] = gallery.objects().get_index(ids[i]);
  return out;
}

Similarity_Matrix::Similarity_Matrix(const Recognizer& recognizer, Gallery* query, Gallery* target)
    : is_self_(query == target), query_gallery_(query), target_gallery_(target) {
  // Has to come before type_of(), which dereferences both galleries.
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

// Comparing the count and the last id is enough, because faces keep their order, new ones come
// last and ids are not reused. If {1, 2, 3} loses 2 and gains 4 it becomes {1, 3, 4}: the count is
// still 3, but the last id differs. With no faces there is no last id to read, hence the test for
// zero.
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

// The matrix takes inclusive ranges with columns (x) before rows (y), the reverse of this
// function's own parameters and of get(row, column).
Sparse_Matrix Similarity_Matrix::empty_scores(int rows, int columns, bool symmetric) {
  return Sparse_Matrix(0, columns - 1, 0, rows - 1, symmetric, kIgnoreStart, kIgnoreEnd,
                       kDefaultScore);
}

// Scores just the pairs that involve a new face and carries the others over. The id lists change
// in commit(), after all scoring has succeeded, so an exception on the way leaves them describing
// the old scores and the next call starts again from there.
void Similarity_Matrix::update_scores() {
  check_galleries();
  if (is_current()) return;
  if (recognizer_->child_adjustment) {
    // Must precede scoring, because score_block() reads this classifier's results from the faces.
    query_gallery_->classify(kChildClassifier);
    target_gallery_->classify(kChildClassifier);
  }
  const int K = query_gallery_->num_objects();
  const int J = target_gallery_->num_objects();
  const Array<int> query_ids = query_gallery_->get_internal_ids();
  const Array<int> target_ids = target_gallery_->get_internal_ids();
  // A block scorer is handed the faces themselves and needs no kept templates. In a self matrix
  // the query templates serve as the columns too, so the target set stays unused.
  if (!block_scorer_) {
    keep_templates(query_templates_, *query_gallery_, query_ids);
    if (!is_self_) keep_templates(target_templates_, *target_gallery_, target_ids);
  }

  // Faces keep their order and new faces come last, so surviving rows and columns are found
  // by one merge walk over the old and new id lists: old row i becomes new row row_to[i]
  // (-1: dropped), and likewise for columns. Without a surviving row no column survives.
  const auto survivors = [](const Array<int>& old_ids, const Array<int>& new_ids,
                            std::vector<int>& to) {
    to.assign(old_ids.size(), -1);
    int next = 0;
    for (int i = 0; i < old_ids.size(); ++i) {
      // Old {1, 2, 3} against new {1, 3, 4} gives to = {0, -1, 1} and returns 2: new positions 0
      // and 1 are survivors, and everything from position 2 on is new.
      if (next < new_ids.size() && old_ids[i] == new_ids[next]) to[i] = next++;
    }
    return next;
  };
  std::vector<int> row_to;
  std::vector<int> column_to;
  const int old_rows = query_row_internal_id_list_.size();
  const int old_columns = target_col_internal_id_list_.size();
  const int k = survivors(query_row_internal_id_list_, query_ids, row_to);
  const int l = k > 0 ? survivors(target_col_internal_id_list_, target_ids, column_to) : 0;

  // Covers each pair with a new face once. Across galleries with K = 5, J = 4, k = 3, l = 2 it
  // scores rows 3-4 against columns 0-3, then rows 0-2 against columns 2-3. In a self matrix with
  // K = J = 5 and k = l = 3 it scores rows 0-2 against columns 3-4, then the symmetric block 3-4,
  // leaving out the mirror image of the first.
  const auto score_missing = [&](Sparse_Matrix& scores) {
    if (!is_self_ && k <= K - 1 && J >= 1) score_block(scores, k, K - 1, 0, J - 1, false);
    if (l <= J - 1 && k > 0) score_block(scores, 0, k - 1, l, J - 1, false);
    if (is_self_ && k <= K - 1 && l <= J - 1) score_block(scores, k, K - 1, l, J - 1, true);
  };

  // Growing in place is right only if the matrix covers exactly the remembered ids from 0 on;
  // otherwise its cells are copied one by one below.
  const bool shaped = score_matrix_.get_y_range().start == 0 &&
                      score_matrix_.get_y_range().count() == old_rows &&
                      score_matrix_.get_x_range().start == 0 &&
                      score_matrix_.get_x_range().count() == old_columns &&
                      score_matrix_.is_symmetric() == is_self_;
  if (k == old_rows && l == old_columns && old_rows > 0 && old_columns > 0 && shaped) {
    // Nothing dropped: the matrix grows where it is, and is cut back if anything fails.
    score_matrix_.resize(J - 1, K - 1);
    Sparse_Matrix trans;
    try {
      score_missing(score_matrix_);
      if (use_trans_matching_) trans = transitive_scores(score_matrix_);
    } catch (...) {
      // Cuts off the new rows and columns, so the matrix again fits the id lists, which have not
      // been touched yet.
      score_matrix_.resize(old_columns - 1, old_rows - 1);
      throw;
    }
    commit(std::move(trans), query_ids, target_ids);
    return;
  }

  Sparse_Matrix fresh = empty_scores(K, J, is_self_);
  // Only cells inside both id lists are carried (a stored matrix may hold other ranges).
  const int stored_rows = score_matrix_.get_y_range().start == 0
                              ? std::min(old_rows, std::max(score_matrix_.get_y_range().count(), 0))
                              : 0;
  for (int i = 0; i < stored_rows; ++i) {
    // The test of l also guards column_to, which stays empty when no row survived.
    if (row_to[i] < 0 || l == 0) continue;
    score_matrix_.row(i).for_each([&](int j, std::int16_t stored) {
      if (j >= 0 && j < old_columns && column_to[j] >= 0) {
        // Both maps are increasing, so in a self matrix a carried cell stays on its side of the
        // diagonal.
        fresh.set(row_to[i], column_to[j], Sparse_Matrix::dequantise(stored));
      }
    });
  }
  score_missing(fresh);
  // Computed while score_matrix_ still holds the old scores, so a failure here discards just the
  // local matrices.
  Sparse_Matrix trans = use_trans_matching_ ? transitive_scores(fresh) : Sparse_Matrix();
  score_matrix_ = std::move(fresh);
  commit(std::move(trans), query_ids, target_ids);
}

// Storing the id lists is what makes is_current() true again, so this must be the last step, when
// the scores already stand for those ids. The flag records whether transitive scores were made in
// this round.
void Similarity_Matrix::commit(Sparse_Matrix trans, const Array<int>& query_ids,
                               const Array<int>& target_ids) {
  trans_score_matrix_ = std::move(trans);
  has_trans_data_ = use_trans_matching_;
  query_row_internal_id_list_ = query_ids;
  target_col_internal_id_list_ = target_ids;
}

// Brings the kept templates in line with the gallery, adding just the faces after the unchanged
// first part. The id list and the templates run in parallel, entry for entry. Another gallery or
// other models make everything start over, since the old templates would not fit.
void Similarity_Matrix::keep_templates(kept_templates_t& kept, const Gallery& gallery,
                                       const Array<int>& ids) {
  const Array<const Recognition_Model*>& models = recognizer_->models.models;
  if (kept.gallery != &gallery || !kept.templates || !kept.templates->serves(models)) {
    kept.gallery = &gallery;
    kept.internal_ids.clear();
    kept.templates = std::make_unique<recognition::Face_Templates>(models);
  }
  // Faces keep their order and internal ids are never reused, so the kept faces are still the
  // first ones when the last of them is where it was; else only those before the first change
  // are.
  std::size_t same = kept.internal_ids.size();
  // For kept {1, 2, 3} and present {1, 3, 4} the last kept id, 3, meets 4, so the walk below finds
  // one common face. Faces 3 and 4 are then added, 3 for the second time, because the kept set can
  // only be cut at its end.
  if (same > static_cast<std::size_t>(ids.size()) ||
      (same > 0 && kept.internal_ids[same - 1] != ids[static_cast<int>(same) - 1])) {
    same = 0;
    while (same < kept.internal_ids.size() && same < static_cast<std::size_t>(ids.size()) &&
           kept.internal_ids[same] == ids[static_cast<int>(same)]) {
      ++same;
    }
  }
  kept.templates->truncate(static_cast<int>(same));
  kept.internal_ids.resize(same);
  for (int p = static_cast<int>(same); p < ids.size(); ++p) {
    // The id is recorded after add() returns, so a failing add() cannot leave an id without
    // templates.
    kept.templates->add(*gallery.object_at(p));
    kept.internal_ids.push_back(ids[p]);
  }
}

// Scores rows r0..r1 against columns c0..c1, both ends included, into a block that starts at 0,
// then copies it shifted: with r0 = 3 and c0 = 2, block cell (0, 1) lands in (3, 3). Working in a
// separate block means the scorer needs to know nothing of the full matrix.
void Similarity_Matrix::score_block(Sparse_Matrix& into, int r0, int r1, int c0, int c1,
                                    bool symmetric) const {
  Sparse_Matrix block = empty_scores(r1 - r0 + 1, c1 - c0 + 1, symmetric);
  if (block_scorer_) {
    const auto faces = [](const Gallery& gallery, int first, int last) {
      Array<const Object*> out(last - first + 1);
      for (int p = first; p <= last; ++p) out[p - first] = gallery.object_at(p);
      return out;
    };
    block_scorer_(*recognizer_, faces(*query_gallery_, r0, r1), faces(*target_gallery_, c0, c1),
                  block, symmetric);
  } else {
    const recognition::Face_Templates* columns =
        (is_self_ ? query_templates_ : target_templates_).templates.get();
    // The template ranges exclude their end, unlike r1 and c1, hence the + 1.
    recognition::compare_templates(*recognizer_, {query_templates_.templates.get(), r0, r1 + 1},
                                   {columns, c0, c1 + 1}, block, symmetric, true);
  }
  if (recognizer_->child_adjustment) {
    // A face that may be a child's lowers its scores: children's faces look alike.
    const auto child_score = [](const Object& face) {
      const auto found = face.attribute_scores.find(kChildClassifier);
      // A face without a result from this classifier gets the lowest float, so it never counts as
      // a child.
      return found == face.attribute_scores.end() ? std::numeric_limits<float>::lowest()
                                                  : found->second;
    };
    for (int u = r0; u <= r1; ++u) {
      const float query_child = child_score(*query_gallery_->object_at(u));
      // A symmetric block is walked above its diagonal only; the diagonal gets kSelfScore at the
      // end.
      for (int w = symmetric ? u + 1 : c0; w <= c1; ++w) {
        const bool child = query_child > kDefaultScore ||
                           child_score(*target_gallery_->object_at(w)) > kDefaultScore;
        const float adjusted = block.get(u - r0, w - c0) + (child ? kChildAdjustment : 0.0f);
        // The penalty of -1.5 applies once even if both faces may be children's, so 2.0 becomes
        // 0.5. Results at or below the default are left unset and read as the default.
        if (adjusted > kDefaultScore) into.set(u, w, adjusted);
      }
    }
  } else if (!symmetric || r0 == c0) {
    // Only the block's stored cells are copied: a walk over them, not a lookup per pair.
    for (int u = r0; u <= r1; ++u) {
      block.row(u - r0).for_each([&](int column, std::int16_t stored) {
        into.set(u, column + c0, Sparse_Matrix::dequantise(stored));
      });
    }
  } else {
    for (int u = r0; u <= r1; ++u) {
      for (int w = symmetric ? u : c0; w <= c1; ++w) {
        if (block.has_value(u - r0, w - c0)) into.set(u, w, block.get(u - r0, w - c0));
      }
    }
  }
  if (symmetric) {
    // Written last, so it replaces whatever the comparison put on the diagonal.
    for (int u = r0; u <= r1; ++u) into.set(u, u, kSelfScore);
  }
}

bool Similarity_Matrix::scorable(const Object& face) const {
  return face.templates.count() > 0 && face.template_type == recognizer_->models.kind;
}

// The diagonal is tested first, so a face scores kSelfScore against itself even without templates.
// A scorable pair without a stored cell reads as the matrix default, which is different from
// kNoScore, the answer for faces that cannot be compared.
float Similarity_Matrix::pair_score(const Sparse_Matrix& scores, int row, int column) const {
  if (is_self_ && row == column) return kSelfScore;
  if (!scorable(*query_gallery_->object_at(row))) return kNoScore;
  if (!scorable(*target_gallery_->object_at(column))) return kNoScore;
  return scores.get(row, column);
}

// Averages the pairs that have a score, leaving the rest out of both sum and count: 3, 1 and a
// kNoScore give 4 / 2 = 2. If nothing counts the result is kNoScore, not a division by zero.
// fill_subject_means() repeats this order of summing and these skips, so the two must change
// together.
float Similarity_Matrix::mean_pair_score(const Sparse_Matrix& scores, const std::vector<int>& rows,
                                         const std::vector<int>& columns) const {
  float sum = 0.0f;
  int count = 0;
  for (int row : rows) {
    const bool row_scorable = scorable(*query_gallery_->object_at(row));
    for (int column : columns) {
      const bool diagonal = is_self_ && row == column;
      if (!diagonal && (!row_scorable || !scorable(*target_gallery_->object_at(column)))) {
        continue;
      }
      const float score = diagonal ? kSelfScore : scores.get(row, column);
      if (score == kNoScore) continue;
      sum += score;
      ++count;
    }
  }
  return count == 0 ? kNoScore : sum / static_cast<float>(count);
}

float Similarity_Matrix::get_score(int query_face_id, int target_face_id) const {
  check_galleries();
  if (!is_current()) ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_score", 163);
  try {
    const int row = query_gallery_->objects().get_index(query_face_id);
    const int column = target_gallery_->objects().get_index(target_face_id);
    return pair_score(use_trans_matching_ ? trans_score_matrix_ : score_matrix_, row, column);
  } catch (const Exception& e) {
    if (e.code() == ERR_KEY_NOT_FOUND) {
      // A failed position lookup means the caller gave an unknown face id, so it is reported as
      // such; other errors pass through unchanged.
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
    // The mark wins over the face scores, so it is checked before any mean is taken. Marks are
    // consulted in self matrices only.
    if (std::find(marked.begin(), marked.end(), target_subject_id) != marked.end()) {
      return kDifferentScore;
    }
  }
  return mean_pair_score(use_trans_matching_ ? trans_score_matrix_ : score_matrix_,
                         positions_of(*query_gallery_, query_subject_id),
                         positions_of(*target_gallery_, target_subject_id));
}

// Switching on clears has_trans_data_, which makes is_current() false although no face changed.
// The next update_scores() then finds no missing pairs and computes just the transitive scores.
// Switching off needs no update, as the direct scores were kept.
void Similarity_Matrix::set_transitive_matching(bool on) {
  if (on == use_trans_matching_) return;
  use_trans_matching_ = on;
  has_trans_data_ = false;
  if (!on) trans_score_matrix_ = Sparse_Matrix();
}

Sparse_Matrix Similarity_Matrix::subject_matrix(const Sparse_Matrix& scores,
                                                const Array<int>& subjects) const {
  const int n = subjects.size();
  Sparse_Matrix out(0, n - 1, 0, n - 1, true, scores.ignore_range_start(),
                    scores.ignore_range_end(), scores.default_value());
  std::vector<std::vector<int>> faces(n);
  for (int i = 0; i < n; ++i) faces[i] = positions_of(*query_gallery_, subjects[i]);
  for (int i = 0; i < n; ++i) out.set(i, i, kSelfScore);
  // fill_subject_means() returns false before it writes anything, so the plain loop can take over
  // with the same starting matrix.
  if (!is_self_ || !fill_subject_means(scores, faces, out)) {
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        out.set(i, j, faces[i].empty() ? kNoScore : mean_pair_score(scores, faces[i], faces[j]));
      }
    }
  }
  std::unordered_map<int, int> item_of;
  for (int i = 0; i < n; ++i) item_of.emplace(subjects[i], i);
  for (int i = 0; i < n; ++i) {
    for (int d : target_gallery_->get_subject_diffs(subjects[i])) {
      const auto found = item_of.find(d);
      // Runs after the means so that marked pairs overwrite them. Marks on subjects outside the
      // list are skipped, and the comparison with i writes each pair once.
      if (found != item_of.end() && found->second > i) out.set(i, found->second, kDifferentScore);
    }
  }
  return out;
}

// The mean pair score of every two subjects, as mean_pair_score gives it, without a lookup per
// face pair: most pairs of faces hold no value, so subjects without a stored pair between them
// share the mean of that many unset cells, and the others read their faces' rows from a dense
// copy of the present subject's faces. The values and their order of summing are those of
// mean_pair_score, so the results are the same to the bit.
bool Similarity_Matrix::fill_subject_means(const Sparse_Matrix& scores,
                                           const std::vector<std::vector<int>>& faces,
                                           Sparse_Matrix& out) const {
  const int n = static_cast<int>(faces.size());
  const int count = query_gallery_->num_objects();
  // The arrays below are indexed by face position, so the rows must start at 0 and match the
  // gallery's face count.
  if (scores.get_y_range().start != 0 || scores.get_y_range().count() != count) return false;
  const float unset = scores.default_value();
  std::vector<int> item_of(count, -1);
  for (int i = 0; i < n; ++i) {
    for (int p : faces[i]) {
      if (item_of[p] >= 0) return false;  // a subject listed twice
      item_of[p] = i;
    }
  }
  std::vector<char> can(count);
  for (int p = 0; p < count; ++p) can[p] = scorable(*query_gallery_->object_at(p));
  std::vector<int> scorable_faces(n, 0);
  for (int i = 0; i < n; ++i) {
    for (int p : faces[i]) scorable_faces[i] += can[p];
  }

  // The stored cells of each face, both ways.
  std::vector<int> first(count + 1, 0);
  for (int p = 0; p < count; ++p) {
    scores.row(p).for_each([&](int q, std::int16_t) {
      if (q != p) ++first[p + 1], ++first[q + 1];
    });
  }
  for (int p = 0; p < count; ++p) first[p + 1] += first[p];
  std::vector<int> partner(first[count]);
  std::vector<float> value(first[count]);
  {
    // Write positions, one per face, starting at that face's first slot; first itself must stay
    // intact for the lookups later.
    std::vector<int> next(first.begin(), first.end() - 1);
    for (int p = 0; p < count; ++p) {
      scores.row(p).for_each([&](int q, std::int16_t stored) {
        if (q == p) return;
        const float v = Sparse_Matrix::dequantise(stored);
        partner[next[p]] = q, value[next[p]++] = v;
        partner[next[q]] = p, value[next[q]++] = v;
      });
    }
  }

  // sums[k]: k unset cells summed one by one, as the literal loop sums them.
  std::vector<float> sums{0.0f};
  const auto unset_mean = [&](int k) {
    while (static_cast<int>(sums.size()) <= k) sums.push_back(sums.back() + unset);
    return sums[k] / static_cast<float>(k);
  };
  const auto in_ignore_range = [&](float v) {
    return out.ignore_range_start() <= v && v <= out.ignore_range_end();
  };

  // The subjects by their number of scorable faces, each group in ascending order. A pair
  // without a stored cell between them has a mean that depends on those two numbers alone, and
  // it is mostly in the ignore range (nothing to store): only the groups whose mean is stored are
  // walked, not every later subject (half of 10,000² steps on the calling thread otherwise, the
  // pool idle). The cells stored are the same.
  std::map<int, std::vector<int>> by_scorable_count;
  for (int j = 0; j < n; ++j) by_scorable_count[scorable_faces[j]].push_back(j);

  std::vector<float> rows;  // the present subject's faces' rows, unset cells reading `unset`
  // Holds the last subject i that j was linked to, so the marks need no clearing between subjects.
  std::vector<int> linked_stamp(n, -1);
  std::vector<int> linked;
  for (int i = 0; i < n; ++i) {
    const std::vector<int>& mine = faces[i];
    const size_t cells = mine.size() * static_cast<size_t>(count);
    // Limits the dense copy to 16,777,216 cells. With 10,000 faces, a subject of up to 1,677 faces
    // fits, and a larger one takes the direct lookups.
    if (mine.empty() || cells > (size_t{1} << 24)) {
      for (int j = i + 1; j < n; ++j) {
        out.set(i, j, mine.empty() ? kNoScore : mean_pair_score(scores, mine, faces[j]));
      }
      continue;
    }
    // Between subjects every cell reads unset, so the buffer is refilled only when it has to grow.
    // The loop at the end of each round restores this.
    if (rows.size() < cells) rows.assign(cells, unset);
    linked.clear();
    for (size_t k = 0; k < mine.size(); ++k) {
      float* row = rows.data() + k * count;
      for (int e = first[mine[k]]; e < first[mine[k] + 1]; ++e) {
        row[partner[e]] = value[e];
        const int j = item_of[partner[e]];
        if (j > i && linked_stamp[j] != i) linked_stamp[j] = i, linked.push_back(j);
      }
    }
    for (const auto& [scorable_count, group] : by_scorable_count) {
      // Two different subjects share no face, so the diagonal plays no part and the number of
      // pairs is a plain product: 2 and 3 scorable faces give 6 unset cells.
      const int k = scorable_faces[i] * scorable_count;
      const float mean = k == 0 || unset == kNoScore ? kNoScore : unset_mean(k);
      if (in_ignore_range(mean)) continue;
      // Each group is in ascending order, so this starts at the first subject after i. Linked
      // subjects are left to the loop below, which reads their stored values.
      for (auto j = std::upper_bound(group.begin(), group.end(), i); j != group.end(); ++j) {
        if (linked_stamp[*j] != i) out.set(i, *j, mean);
      }
    }
    for (int j : linked) {
      float sum = 0.0f;
      int counted = 0;
      for (size_t k = 0; k < mine.size(); ++k) {
        if (!can[mine[k]]) continue;
        const float* row = rows.data() + k * count;
        for (int b : faces[j]) {
          if (!can[b]) continue;
          const float v = row[b];
          if (v == kNoScore) continue;
          sum += v;
          ++counted;
        }
      }
      out.set(i, j, counted == 0 ? kNoScore : sum / static_cast<float>(counted));
    }
    for (size_t k = 0; k < mine.size(); ++k) {
      float* row = rows.data() + k * count;
      // Resets just the cells this subject wrote, which is far less work than clearing whole rows
      // when few pairs are stored.
      for (int e = first[mine[k]]; e < first[mine[k] + 1]; ++e) row[partner[e]] = unset;
    }
  }
  return true;
}

Sparse_Matrix Similarity_Matrix::get_subject_similarity_matrix(const Array<int>& subjects) const {
  check_galleries();
  // The scores must stand for the present faces: positions index them.
  if (!is_current()) {
    ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_subject_similarity_matrix", __LINE__);
  }
  // Uses the direct scores even while transitive matching is on, and so does the clustering built
  // on this matrix.
  return subject_matrix(score_matrix_, subjects);
}

Array<Clusterer::log_level_t> Similarity_Matrix::cluster_subjects(
    const Array<int>& subjects) const {
  return clusterer_.cluster(get_subject_similarity_matrix(subjects));
}

// Puts the subjects of both galleries in one matrix, query subjects first: with nq = 2 and three
// target subjects, items 0-1 are query and 2-4 target. Pairs within a gallery come from that
// gallery's own matrix, which is brought up to date first, so this call can change both galleries'
// matrices.
Sparse_Matrix Similarity_Matrix::combined_subject_matrix(const Sparse_Matrix& scores,
                                                         const Array<int>& query,
                                                         const Array<int>& target) {
  Similarity_Matrix& query_own = query_gallery_->self_similarity_matrix();
  Similarity_Matrix& target_own = target_gallery_->self_similarity_matrix();
  query_own.update_scores();
  target_own.update_scores();
  const int nq = query.size();
  const int n = nq + target.size();
  Sparse_Matrix out(0, n - 1, 0, n - 1, true, scores.ignore_range_start(),
                    scores.ignore_range_end(), scores.default_value());
  std::vector<std::vector<int>> faces(n);
  for (int i = 0; i < n; ++i) {
    faces[i] = i < nq ? positions_of(*query_gallery_, query[i])
                      : positions_of(*target_gallery_, target[i - nq]);
  }
  // Each pair is written once, with the later item's faces as the outer loop (the query
  // subject's across the galleries).
  for (int i = 0; i < n; ++i) {
    out.set(i, i, kSelfScore);
    for (int t = 0; t < i; ++t) {
      float score;
      // As t < i, a target item at t means that both are target items.
      if (t >= nq) {
        score = faces[i].empty()
                    ? kNoScore
                    : target_own.mean_pair_score(target_own.score_matrix_, faces[i], faces[t]);
      } else if (i >= nq) {
        score = faces[t].empty() ? kNoScore : mean_pair_score(scores, faces[t], faces[i]);
      } else {
        score = faces[i].empty()
                    ? kNoScore
                    : query_own.mean_pair_score(query_own.score_matrix_, faces[i], faces[t]);
      }
      out.set(i, t, score);
    }
  }
  return out;
}

Sparse_Matrix Similarity_Matrix::get_combined_subject_similarity_matrix(
    const Array<int>& query_subjects, const Array<int>& target_subjects) {
  check_galleries();
  if (!is_current()) {
    ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_combined_subject_similarity_matrix",
              __LINE__);
  }
  return combined_subject_matrix(score_matrix_, query_subjects, target_subjects);
}

// Entries below K are query positions; in a matrix of two galleries, entry K + p is target
// position p. The mean runs over pairs of different subjects.
float Similarity_Matrix::cluster_mean_score(const Sparse_Matrix& scores,
                                            const std::vector<int>& faces) const {
  const int K = query_gallery_->num_objects();
  struct face_t {
    bool target;
    int position;
    int subject;
  };
  std::vector<face_t> listed;
  listed.reserve(faces.size());
  for (int entry : faces) {
    const bool target = !is_self_ && entry >= K;
    const Gallery& gallery = target ? *target_gallery_ : *query_gallery_;
    const int position = target ? entry - K : entry;
    listed.push_back({target, position, gallery.get_subject_id(gallery.objects().key(position))});
  }
  const auto score = [&](const face_t& x, const face_t& y) {
    if (is_self_) return pair_score(scores, x.position, y.position);
    if (x.target == y.target) {
      // This matrix holds no scores between two faces of the same gallery, so they come from that
      // gallery's own matrix.
      const Similarity_Matrix& own =
          (x.target ? target_gallery_ : query_gallery_)->self_similarity_matrix();
      return own.pair_score(own.score_matrix_, x.position, y.position);
    }
    return x.target ? pair_score(scores, y.position, x.position)
                    : pair_score(scores, x.position, y.position);
  };
  float sum = 0.0f;
  int count = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    for (size_t k = 0; k < listed.size(); ++k) {
      if (i == k) continue;
      // Equal subject ids mean the same subject only within one gallery, so pairs across galleries
      // are always kept.
      if (listed[i].target == listed[k].target && listed[i].subject == listed[k].subject) continue;
      const float s = score(listed[i], listed[k]);
      if (s == kNoScore) continue;
      // Each pair comes up in both orders, which doubles sum and count alike. Subjects A with two
      // faces and B with one, scoring 2 and 4, give 12 / 4 = 3.
      sum += s;
      ++count;
    }
  }
  // Zero rather than kNoScore, so that transitive_scores() derives a bonus of 0 from a cluster
  // without usable pairs.
  return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

float Similarity_Matrix::cluster_mean_score(const Array_List<int>& faces) const {
  constexpr const char* kFunction = "Similarity_Matrix::cluster_mean_score";
  check_galleries();
  if (!is_current()) ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, kFunction, __LINE__);
  // A self matrix has one set of positions, so its gallery counts once. With 5 query and 3 target
  // faces the valid entries are 0 to 7, and 6 is target position 1.
  const int all = query_gallery_->num_objects() + (is_self_ ? 0 : target_gallery_->num_objects());
  for (int entry : faces) {
    if (entry < 0 || entry >= all) ZVR_RAISE(ERR_OBJECT_ID_NOT_FOUND, kFunction, __LINE__);
  }
  return cluster_mean_score(score_matrix_, std::vector<int>(faces.begin(), faces.end()));
}

// Clusters the subjects on the direct scores, then shifts each score between different subjects of
// a cluster by twice the cluster's mean, so that faces linked through others gain from it. A
// negative mean lowers them.
Sparse_Matrix Similarity_Matrix::transitive_scores(const Sparse_Matrix& scores) {
  const int K = query_gallery_->num_objects();
  const Array<int> query_subjects = query_gallery_->get_subject_ids();
  const Array<int> target_subjects = is_self_ ? Array<int>() : target_gallery_->get_subject_ids();
  const Array<Clusterer::log_level_t> levels =
      is_self_
          ? clusterer_.cluster(subject_matrix(scores, query_subjects))
          : clusterer_.cluster(combined_subject_matrix(scores, query_subjects, target_subjects));
  // Starts as a copy, so pairs outside the clusters keep their direct score.
  Sparse_Matrix trans = scores;
  if (levels.size() == 0) return trans;
  const int nq = query_subjects.size();
  // The coarsest of the usual ten levels; a stored clusterer may make fewer.
  const Clusterer::log_level_t& level = levels[std::min(9, levels.size() - 1)];
  for (const Array_List<int>& cluster : level.partitions) {
    std::vector<int> faces;
    std::vector<int> subject_of;  // per entry: the item, to tell subjects apart in a self matrix
    bool has_query = false;
    bool has_target = false;
    for (int item : cluster) {
      const bool target = item >= nq;
      (target ? has_target : has_query) = true;
      for (int p : target ? positions_of(*target_gallery_, target_subjects[item - nq])
                          : positions_of(*query_gallery_, query_subjects[item])) {
        faces.push_back(target ? K + p : p);
        subject_of.push_back(item);
      }
    }
    // Across galleries, a cluster with subjects from one side only contains no cell of this
    // matrix.
    if (faces.empty() || (!is_self_ && !(has_query && has_target))) continue;
    const float bonus = 2.0f * cluster_mean_score(scores, faces);
    for (size_t j = 0; j < faces.size(); ++j) {
      for (size_t k = 0; k < faces.size(); ++k) {
        if (j == k) continue;
        int a = faces[j];
        int b = faces[k];
        if (is_self_) {
          if (subject_of[j] == subject_of[k]) continue;
        } else {
          // Of the two orders of a pair, keeps the one with the query face first, since rows are
          // query faces; b then becomes a target position.
          if (a >= K || b < K) continue;
          b -= K;
        }
        const float g = pair_score(scores, a, b);
        // Reads from scores, not trans, so meeting a pair twice in a self matrix does not add the
        // bonus twice. With a mean of 3 the bonus is 6: a score of 5 becomes 11, and 16 is capped
        // at 20. A scorable pair without a stored cell is shifted from the default value.
        if (g != kNoScore) trans.set(a, b, std::min(g + bonus, kMaxTransitiveScore));
      }
    }
  }
  return trans;
}
