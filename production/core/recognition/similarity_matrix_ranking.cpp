// Subject ranking, best matching and representative faces of a Similarity_Matrix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/types/assignment_solver.hpp"

namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();

// The cast drops the fraction: 8 gives 2 and 9 gives 3.
int isqrt(double value) { return static_cast<int>(std::sqrt(value)); }

// Turns object ids into positions in the gallery, the indexes that top_score and the score
// matrices work with. A negative size counts as empty.
std::vector<int> positions_of_ids(const Gallery& gallery, const Array<int>& ids) {
  std::vector<int> out(std::max(ids.size(), 0));
  for (int i = 0; i < ids.size(); ++i) out[i] = gallery.objects().get_index(ids[i]);
  return out;
}

// top_mean of scores all kept: the mean of the best floor(sqrt(n)) of the n scores, summed from
// the highest (equal scores are equal, so which of them come first changes nothing);
// kNoScore when n is 0. Reorders scores.
float best_root_mean(float* scores, size_t n) {
  // One to three scores give k = 1, so the result is simply the best of them; ten scores give k =
  // 3.
  const size_t k = static_cast<size_t>(isqrt(static_cast<double>(n)));
  if (k == 0) return Similarity_Matrix::kNoScore;
  if (n <= 32) {
    // Small sets (the usual subject): an insertion sort beats partial_sort's heap.
    for (size_t i = 1; i < n; ++i) {
      const float s = scores[i];
      size_t at = i;
      // Shifts smaller scores one place right and drops s into the gap, leaving the highest first.
      // From 2, 7, 4 comes 7, 4, 2, and with n = 3 the result is 7.
      for (; at > 0 && scores[at - 1] < s; --at) scores[at] = scores[at - 1];
      scores[at] = s;
    }
  } else {
    std::partial_sort(scores, scores + k, scores + n, std::greater<float>());
  }
  float sum = 0.0f;
  for (size_t i = 0; i < k; ++i) sum += scores[i];
  return sum / static_cast<float>(k);
}

}  // namespace

// The mean of the best floor(sqrt(n)) of the n scores score(k, b) gives for rows k < rows and
// columns b < columns (false: the pair has no score), keeping at most
// floor(sqrt(rows x columns)) of them; -31.0 when n is 0. top is working storage.
template <class Score>
float top_mean(size_t rows, size_t columns, Score score, std::vector<float>& top) {
  // At most rows x columns pairs have a score, so the final k can never exceed this capacity and
  // nothing dropped along the way could have counted. The cast makes the multiplication run in
  // double. The loops below run only when both sides are at least 1, so the capacity is then at
  // least 1 and top.back() is never called on an empty list.
  const size_t capacity = isqrt(static_cast<double>(rows) * columns);
  top.clear();
  long long n = 0;
  for (size_t k = 0; k < rows; ++k) {
    for (size_t b = 0; b < columns; ++b) {
      float s;
      if (!score(k, b, s) || s == Similarity_Matrix::kNoScore) continue;
      ++n;
      if (top.size() == capacity && !(top.back() < s)) continue;  // nothing smaller to displace
      // Before the first smaller entry: equal scores keep their arrival order.
      const size_t at =
          std::upper_bound(top.begin(), top.end(), s, std::greater<float>()) - top.begin();
      if (at < top.size()) {
        // Removing the smallest entry first keeps the list within capacity, and the insertion
        // point stays valid because it lies before the old end. With capacity 2 and 7, 4 kept, a 5
        // pushes out the 4 and leaves 7, 5.
        if (top.size() == capacity) top.pop_back();
        top.insert(top.begin() + static_cast<std::ptrdiff_t>(at), s);
      } else if (top.size() < capacity) {
        top.push_back(s);
      }
    }
  }
  // n may be far below rows x columns. A 2 x 5 grid keeps up to 3 scores, but if only 4 pairs had
  // one, k is 2 and the third kept score is left out of the mean.
  const size_t k = std::min(top.size(), static_cast<size_t>(isqrt(static_cast<double>(n))));
  if (k == 0) return Similarity_Matrix::kNoScore;
  float sum = 0.0f;
  for (size_t i = 0; i < k; ++i) sum += top[i];
  return sum / static_cast<float>(k);
}

// Works on positions, not ids, and checks nothing itself: callers must already have made sure that
// the galleries are set and the matrix is current. Whether a face is scorable is worked out once
// per row and column, not once per pair.
float Similarity_Matrix::top_score(const std::vector<int>& rows,
                                   const std::vector<int>& columns) const {
  const Sparse_Matrix& scores = use_trans_matching_ ? trans_score_matrix_ : score_matrix_;
  std::vector<char> row_scorable(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    row_scorable[k] = scorable(*query_gallery_->object_at(rows[k]));
  }
  std::vector<char> column_scorable(columns.size());
  for (size_t b = 0; b < columns.size(); ++b) {
    column_scorable[b] = scorable(*target_gallery_->object_at(columns[b]));
  }
  std::vector<float> top;
  return top_mean(
      rows.size(), columns.size(),
      [&](size_t k, size_t b, float& s) {
        // Tested before the scorable flags, so a face matched with itself counts as kSelfScore
        // even when it could not be scored against others.
        if (is_self_ && rows[k] == columns[b]) {
          s = kSelfScore;
          return true;
        }
        if (!row_scorable[k] || !column_scorable[b]) return false;
        s = scores.get(rows[k], columns[b]);
        return true;
      },
      top);
}

float Similarity_Matrix::get_face_set_top_score(const Array<int>& query_faces,
                                                const Array<int>& target_faces) const {
  check_galleries();
  if (!is_current()) {
    ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_face_set_top_score", __LINE__);
  }
  return top_score(positions_of_ids(*query_gallery_, query_faces),
                   positions_of_ids(*target_gallery_, target_faces));
}

// Copies the query faces' rows into a dense table, reduces each target subject to one value, then
// sorts and cuts the list. The outputs are assigned only at the end, or emptied when max_count is
// below 1, so an error leaves them as they were.
void Similarity_Matrix::get_ranked_subject_list(int query_subject, int max_count, float min_score,
                                                Array<int>& subjects, Array<float>& scores) const {
  check_galleries();
  if (!is_current()) {
    ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_ranked_subject_list", 471);
  }
  if (max_count < 1) {
    subjects = Array<int>(0);
    scores = Array<float>(0);
    return;
  }
  const std::vector<int> query = positions_of(*query_gallery_, query_subject);
  // Subjects marked as different from the query subject exist only within one gallery, so a
  // query-target matrix has none.
  const Array<int> marked =
      is_self_ ? query_gallery_->get_subject_diffs(query_subject) : Array<int>(0);
  const Gallery::subject_layout_t& layout = target_gallery_->subject_layout();
  const std::vector<int>& targets = layout.subject_ids;
  const int columns = target_gallery_->num_objects();

  // The query faces' rows, read once into dense floats (pairs without a score: NaN).
  const Sparse_Matrix& stored = use_trans_matching_ ? trans_score_matrix_ : score_matrix_;
  std::vector<char> column_scorable(columns);
  const int kind = recognizer_->models.kind;
  for (int c = 0; c < columns; ++c) column_scorable[c] = layout.template_types[c] == kind;
  // NaN stands for a pair without a score. It must be tested with isnan, as it compares unequal
  // even to itself.
  constexpr float kSkip = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> rows(query.size() * static_cast<size_t>(columns), kSkip);
  // In this layout a pair is stored once, in the row of its smaller position, so each query row
  // has to be put together from two places.
  const bool upper_only = is_self_ && stored.is_symmetric();
  std::vector<char> row_scorable(query.size());
  for (size_t k = 0; k < query.size(); ++k) {
    const int r = query[k];
    float* row = rows.data() + k * columns;
    // Set before the scorable test, so that an unscorable face still matches itself.
    if (is_self_) row[r] = kSelfScore;
    row_scorable[k] = scorable(*query_gallery_->object_at(r));
    if (!row_scorable[k]) continue;
    if (!upper_only) {
      for (int c = 0; c < columns; ++c) {
        if (column_scorable[c] && !(is_self_ && c == r)) row[c] = stored.get(r, c);
      }
      continue;
    }
    // Pairs without a stored cell read the default; the stored cells overwrite it below.
    const float fallback = stored.default_value();
    for (int c = 0; c < columns; ++c) {
      if (column_scorable[c]) row[c] = fallback;
    }
    // Filling the row with the default has just overwritten the diagonal, so it is set again.
    row[r] = kSelfScore;  // upper_only: a self matrix
    stored.row(r).for_each([&](int c, std::int16_t cell) {
      if (c > r && c < columns && column_scorable[c]) row[c] = Sparse_Matrix::dequantise(cell);
    });
  }
  // max_element needs at least one entry, hence the test for an empty query.
  if (upper_only && !query.empty()) {
    // Row r holds the columns from r on; the others are column r of the rows above, read in
    // one pass down those rows for all query faces together.
    const int last = *std::max_element(query.begin(), query.end());
    // Here c is the stored row being walked and k the query face whose column was hit. For query
    // positions 2 and 5 the walk covers rows 0 to 4, but the face at 2 may take only rows 0 and 1;
    // its later columns came from its own row, which is why c < query[k] is tested. A largest
    // position of 0 gives the empty range 0 to -1.
    stored.for_each_in_columns(0, last - 1, query, [&](int c, size_t k, std::int16_t cell) {
      if (row_scorable[k] && c < query[k] && column_scorable[c]) {
        rows[k * columns + c] = Sparse_Matrix::dequantise(cell);
      }
    });
  }

  std::vector<float> value(targets.size());
  std::vector<float> pairs;
  std::vector<int> order;  // the subjects with a score
  for (size_t j = 0; j < targets.size(); ++j) {
    // The query subject and the subjects marked as different get fixed values without a look at
    // their faces. The query subject is tested first, so it keeps kSelfScore whatever the marks
    // say.
    if (is_self_ && targets[j] == query_subject) {
      value[j] = kSelfScore;
    } else if (std::find(marked.begin(), marked.end(), targets[j]) != marked.end()) {
      value[j] = kDifferentScore;
    } else {
      // The faces of subject j are the positions from offsets[j] up to, but not including,
      // offsets[j + 1].
      const int* first = layout.positions.data() + layout.offsets[j];
      const size_t count = static_cast<size_t>(layout.offsets[j + 1] - layout.offsets[j]);
      // The buffer only grows and is reused for every subject; n says how much of it belongs to
      // the current one.
      pairs.resize(std::max(pairs.size(), query.size() * count));
      size_t n = 0;
      for (size_t k = 0; k < query.size(); ++k) {
        const float* row = rows.data() + k * columns;
        for (size_t b = 0; b < count; ++b) {
          const float s = row[first[b]];
          if (!std::isnan(s) && s != kNoScore) pairs[n++] = s;
        }
      }
      value[j] = best_root_mean(pairs.data(), n);
    }
    // A subject with no scored pair is left out of the ranking altogether instead of being listed
    // last.
    if (value[j] != kNoScore) order.push_back(static_cast<int>(j));
  }
  // The highest scores first, the first subject first among equals.
  const size_t r = std::min(static_cast<size_t>(max_count), order.size());
  std::partial_sort(
      order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r), order.end(),
      [&](int a, int b) { return value[a] > value[b] || (value[a] == value[b] && a < b); });
  Array<int> ids(static_cast<int>(r));
  Array<float> best(static_cast<int>(r));
  int i = 0;
  // The values descend, so the first one below min_score ends the list. A score equal to min_score
  // is kept.
  while (static_cast<size_t>(i) < r && !(min_score > value[order[i]])) {
    ids[i] = targets[order[i]];
    best[i] = value[order[i]];
    ++i;
  }
  ids.resize(i);
  best.resize(i);
  subjects = ids;
  scores = best;
}

void Similarity_Matrix::get_best_matching_subjects(const Array<int>& query_subjects,
                                                   bool one_to_one, Array<int>& subjects,
                                                   Array<float>& scores) const {
  // Each subject becomes a group of its own, so both overloads share best_matching and result i
  // belongs to entry i of the input.
  Array<Array<int>> groups(query_subjects.size());
  for (int i = 0; i < query_subjects.size(); ++i) {
    groups[i] = Array<int>(1);
    groups[i][0] = query_subjects[i];
  }
  best_matching(groups, one_to_one, subjects, scores);
}

void Similarity_Matrix::get_best_matching_subjects(const Array<Array<int>>& groups, bool one_to_one,
                                                   Array<int>& subjects,
                                                   Array<float>& scores) const {
  best_matching(groups, one_to_one, subjects, scores);
}

// Builds a table with one row per group and one column per target subject, then picks a column for
// each row. An id of -1 with kDifferentScore means that the group has no match.
void Similarity_Matrix::best_matching(const Array<Array<int>>& groups, bool one_to_one,
                                      Array<int>& subjects, Array<float>& scores) const {
  constexpr const char* kFunction = "Similarity_Matrix::get_best_matching_subjects";
  check_galleries();
  if (is_self_) ZVR_RAISE(ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX, kFunction, 738);
  if (!is_current()) ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, kFunction, 741);
  const int g = std::max(groups.size(), 0);
  Array<int> ids(g);
  Array<float> best(g);
  const Array<int> targets = target_gallery_->get_subject_ids();
  const int t = targets.size();
  // With no target subjects every group is unmatched. This returns before the groups are looked
  // at, so an empty group raises nothing in this case.
  if (t <= 0) {
    std::fill(ids.begin(), ids.end(), -1);
    std::fill(best.begin(), best.end(), kDifferentScore);
    subjects = ids;
    scores = best;
    return;
  }
  // The column range comes first: targets are the columns and groups the rows, matching set(i, j)
  // below.
  Sparse_Matrix m(0, t - 1, 0, g - 1, false, score_matrix_.ignore_range_start(),
                  score_matrix_.ignore_range_end(), score_matrix_.default_value());
  std::vector<std::vector<int>> target_faces(t);
  for (int j = 0; j < t; ++j) target_faces[j] = positions_of(*target_gallery_, targets[j]);
  for (int i = 0; i < g; ++i) {
    if (groups[i].size() <= 0) ZVR_RAISE(ERR_INVALID_CLUSTER_LIST, kFunction, 771);
    std::vector<int> faces;
    for (int subject : groups[i]) {
      const std::vector<int> mine = positions_of(*query_gallery_, subject);
      // The faces of all subjects in a group are pooled and scored as if they were one subject.
      // Five pooled faces against a target's four make 20 pairs, of which the best 4 are averaged
      // if all have scores.
      faces.insert(faces.end(), mine.begin(), mine.end());
    }
    for (int j = 0; j < t; ++j) m.set(i, j, top_score(faces, target_faces[j]));
  }
  if (one_to_one) {
    Array<int> row_result(g);
    Array<int> column_result(t);
    assignment_solver(m, row_result, column_result, true);
    for (int i = 0; i < g; ++i) {
      // A result outside the columns means that the group was assigned no target.
      const int c = row_result[i];
      ids[i] = c >= 0 && c < t ? targets[c] : -1;
      best[i] = c >= 0 && c < t ? m.get(i, c) : kDifferentScore;
    }
  } else {
    // Each group chooses on its own, so several may get the same target. The strict comparison
    // keeps the first target among equals.
    for (int i = 0; i < g; ++i) {
      int c = 0;
      for (int j = 1; j < t; ++j) {
        if (m.get(i, j) > m.get(i, c)) c = j;
      }
      ids[i] = targets[c];
      best[i] = m.get(i, c);
    }
  }
  for (int i = 0; i < g; ++i) {
    // Either branch can settle on a pair that has no score, which is no match; it is reported like
    // an unassigned group.
    if (best[i] == kNoScore) ids[i] = -1, best[i] = kDifferentScore;
  }
  subjects = ids;
  scores = best;
}

// Mean of the stored, non-transitive scores between one face and the others, skipping the face
// itself and pairs without a score. Returns false and leaves mean unset when no pair is left, so
// callers must test the result before reading it.
bool Similarity_Matrix::mean_against(int position, const std::vector<int>& others,
                                     float& mean) const {
  float sum = 0.0f;
  int count = 0;
  for (int other : others) {
    if (other == position) continue;
    const float s = pair_score(score_matrix_, position, other);
    if (s == kNoScore) continue;
    sum += s;
    ++count;
  }
  if (count == 0) return false;
  mean = sum / static_cast<float>(count);
  return true;
}

// Picks the most central face, then the faces least like those already chosen, and fills what is
// left by quality. The result is in order of choice, except that a list which fits within
// max_count comes back unchanged. max_count must not be negative, as it is converted to an
// unsigned size; representatives ensures this.
std::vector<int> Similarity_Matrix::select_representatives(
    int max_count, const std::vector<int>& positions) const {
  const size_t m = static_cast<size_t>(max_count);
  if (m >= positions.size()) return positions;
  std::vector<int> chosen;
  std::vector<char> taken(positions.size(), 0);
  const auto take = [&](size_t index) {
    taken[index] = 1;
    chosen.push_back(positions[index]);
  };

  // The most central face: the highest mean against all of the list.
  int central = -1;
  float best = 0.0f;
  for (size_t i = 0; i < positions.size(); ++i) {
    float mean;
    if (mean_against(positions[i], positions, mean) && (central < 0 || mean > best)) {
      central = static_cast<int>(i), best = mean;
    }
  }
  // When no two faces in the list have a score there is no centre, and the choice falls entirely
  // to the quality passes.
  if (central >= 0) {
    take(central);
    // Then, one by one, the face least like those chosen.
    while (chosen.size() < m) {
      int different = -1;
      float lowest = 0.0f;
      for (size_t i = 0; i < positions.size(); ++i) {
        float mean;
        // The mean is taken against everything chosen so far, so it changes each round. If A is
        // chosen and B scores 2 with it and C scores -1, C is next; B is then judged on its mean
        // against A and C.
        if (!taken[i] && mean_against(positions[i], chosen, mean) &&
            (different < 0 || mean < lowest)) {
          different = static_cast<int>(i), lowest = mean;
        }
      }
      // None of the faces left has a score with a chosen one, so the remaining places go to the
      // quality passes.
      if (different < 0) break;
      take(different);
    }
  }

  // The rest by quality, faces with templates first.
  const auto quality = [](const Object& face) {
    // Quality is judged on the tracked object when the face has a track, and otherwise on its
    // detection.
    const Detected_Object& rated =
        face.tracked_object.track_id != -1 ? face.tracked_object : face.detection;
    return rated.quality_score(36.0f, false, -4.0f, 0.5f, -1.0f, 0.5f, 0.0f);
  };
  // The second pass gets a turn only if places remain once every face with templates is taken,
  // however good the others are.
  for (const bool with_templates : {true, false}) {
    while (chosen.size() < m) {
      int pick = -1;
      float top = kLowest;
      for (size_t i = 0; i < positions.size(); ++i) {
        const Object& face = *query_gallery_->object_at(positions[i]);
        if (taken[i] || (face.templates.count() > 0) != with_templates) continue;
        const float q = quality(face);
        // The test for pick < 0 accepts the first candidate whatever its quality, so a pass ends
        // only when it has no face left.
        if (pick < 0 || q > top) pick = static_cast<int>(i), top = q;
      }
      if (pick < 0) break;
      take(pick);
    }
  }
  return chosen;
}

Array<int> Similarity_Matrix::get_representative_objects(int max_count) const {
  check_galleries();
  if (!is_self_) {
    ZVR_RAISE(ERR_REQUIRES_SELF_SIMILARITY_MATRIX, "Similarity_Matrix::get_representative_objects",
              951);
  }
  if (!is_current()) {
    ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_representative_objects", 954);
  }
  // Each subject forms its own group, so max_count limits the faces per subject, not the whole
  // result.
  const Array<int> subjects = query_gallery_->get_subject_ids();
  Array<Array<int>> groups(subjects.size());
  for (int i = 0; i < subjects.size(); ++i) {
    groups[i] = Array<int>(1);
    groups[i][0] = subjects[i];
  }
  return representatives(groups, max_count);
}

Array<int> Similarity_Matrix::get_representative_objects(const Array<Array<int>>& groups,
                                                         int max_count) const {
  check_galleries();
  if (!is_self_) {
    ZVR_RAISE(ERR_REQUIRES_SELF_SIMILARITY_MATRIX, "Similarity_Matrix::get_representative_objects",
              984);
  }
  if (!is_current()) {
    ZVR_RAISE(ERR_MATRIX_NOT_CURRENT, "Similarity_Matrix::get_representative_objects", 987);
  }
  return representatives(groups, max_count);
}

// Results are joined in group order with max_count applied to each group: three groups and a limit
// of 2 give up to six faces. A group without faces adds nothing.
Array<int> Similarity_Matrix::representatives(const Array<Array<int>>& groups,
                                              int max_count) const {
  if (max_count < 1) return Array<int>(0);
  std::vector<int> all;
  for (const Array<int>& group : groups) {
    std::vector<int> faces;
    for (int subject : group) {
      const std::vector<int> mine = positions_of(*query_gallery_, subject);
      faces.insert(faces.end(), mine.begin(), mine.end());
    }
    const std::vector<int> chosen = select_representatives(max_count, faces);
    all.insert(all.end(), chosen.begin(), chosen.end());
  }
  Array<int> out(static_cast<int>(all.size()));
  // The selection works on positions; callers get object ids.
  for (size_t i = 0; i < all.size(); ++i) out[i] = query_gallery_->objects().key(all[i]);
  return out;
}
