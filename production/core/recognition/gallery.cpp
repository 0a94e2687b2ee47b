/*
 * Owns face objects, groups them into subjects and clusters the subjects. objects_ holds the faces
 * by object id, subject_of_object_ leads from a face to its subject id, and subject_index_ from a
 * subject id to its entry in the ordered subjects_; a change to the grouping has to update them
 * together. A subject comes into being with its first face and goes with its last, taking its
 * string and marks along. Changes to faces, subjects or marks end in mark_stale, after which
 * subject_layout and cluster compute their cached results again when next asked.
 */
#include "production/core/recognition/gallery.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

// One pointer for the whole process, null until install_classification stores one.
std::atomic<Gallery::classify_function_t> installed_classification{nullptr};

}  // namespace

// The recognizer may be null: self_similarity_matrix then raises, but grouping and cluster(0) do
// not need it.
Gallery::Gallery(Recognizer* recognizer) : recognizer_(recognizer) {}

void Gallery::install_classification(classify_function_t classify) {
  installed_classification.store(classify);
}

void Gallery::classify(std::string name) {
  // Loaded once, so the pointer tested is the one called.
  const classify_function_t classify = installed_classification.load();
  if (classify == nullptr) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Gallery::classify", __LINE__,
                  "no attribute classification is installed");
  }
  classify(*this, name);
}

Gallery::~Gallery() {
  for (int i = 0; i < objects_.size(); ++i) delete objects_.value(i);
}

void Gallery::mark_stale() {
  layout_.reset();
  clusters_current_ = false;
  multi_gallery_clustering_dirty_ = true;
}

Gallery::subject_t& Gallery::subject(int subject_id) const {
  const auto found = subject_index_.find(subject_id);
  if (found == subject_index_.end()) {
    ZVR_RAISE(ERR_SUBJECT_ID_NOT_FOUND, "Gallery::check_subject_exists", 143);
  }
  return *found->second;
}

Gallery::subject_t& Gallery::subject_or_new(int subject_id) {
  const auto found = subject_index_.find(subject_id);
  if (found != subject_index_.end()) return *found->second;
  subjects_.push_back({subject_id, {}, {}});
  // The index keeps this iterator, so subjects_ must be a container whose iterators survive adding
  // and erasing other entries.
  const subject_iterator added = std::prev(subjects_.end());
  try {
    subject_index_.emplace(subject_id, added);
  } catch (...) {
    // Without its index entry the subject could not be found by id, so the list entry is taken
    // back.
    subjects_.pop_back();
    throw;
  }
  return *added;
}

// Takes a face out of its subject, which must hold it. The caller updates subject_of_object_.
void Gallery::leave_subject(int object_id, int subject_id) {
  const subject_iterator it = subject_index_.at(subject_id);
  std::vector<int>& faces = it->object_ids;
  faces.erase(std::find(faces.begin(), faces.end(), object_id));
  if (faces.empty()) {
    // The last face is gone, so marks, index entry and subject go too. faces refers into the
    // subject, which is therefore erased last.
    subject_diffs_.remove_subject(subject_id);
    subject_index_.erase(subject_id);
    subjects_.erase(it);
  }
}

void Gallery::add_object(Object face, int subject_id, int object_id) {
  // Owned here until objects_ has accepted the pointer: if append throws, the copy is freed, and
  // the failure is raised as ERR_REQUIRES_UNIQ_ID.
  auto copy = std::make_unique<Object>(std::move(face));
  try {
    objects_.append(object_id, copy.get());
  } catch (...) {
    ZVR_RAISE(ERR_REQUIRES_UNIQ_ID, "Gallery::add_object", 81);
  }
  Object* const added = copy.release();
  try {
    subject_t& s = subject_or_new(subject_id);
    s.object_ids.push_back(object_id);
    try {
      subject_of_object_.emplace(object_id, subject_id);
    } catch (...) {
      // Takes the face out of the subject again, which also drops a subject created just for it.
      leave_subject(object_id, subject_id);
      throw;
    }
  } catch (...) {
    delete objects_.remove(object_id);
    throw;
  }
  // Numbered only once the face is in place, so a failed add uses up no id; whatever id the passed
  // object carried is overwritten.
  added->id = next_internal_id_++;
  mark_stale();
}

Object* Gallery::object(int object_id) const {
  try {
    return objects_.value(objects_.get_index(object_id));
  } catch (const Exception& e) {
    if (e.code() == ERR_KEY_NOT_FOUND) ZVR_RAISE(ERR_OBJECT_ID_NOT_FOUND, "Gallery::object", 101);
    throw;
  }
}

void Gallery::remove_object(int object_id) {
  Object* removed = nullptr;
  try {
    // Comes first, so an unknown id raises before anything has changed.
    removed = objects_.remove(object_id);
  } catch (const Exception& e) {
    if (e.code() == ERR_KEY_NOT_FOUND) {
      ZVR_RAISE(ERR_OBJECT_ID_NOT_FOUND, "Gallery::remove_object", 137);
    }
    throw;
  }
  delete removed;
  const auto found = subject_of_object_.find(object_id);
  leave_subject(object_id, found->second);
  subject_of_object_.erase(found);
  mark_stale();
}

int Gallery::get_subject_id(int object_id) const {
  const auto found = subject_of_object_.find(object_id);
  if (found == subject_of_object_.end()) {
    ZVR_RAISE(ERR_OBJECT_ID_NOT_FOUND, "Gallery::get_subject_id", 448);
  }
  return found->second;
}

bool Gallery::subject_exists(int subject_id) const {
  return subject_index_.find(subject_id) != subject_index_.end();
}

void Gallery::check_subject_exists(int subject_id) const { subject(subject_id); }

void Gallery::remove_subject(int subject_id) {
  check_subject_exists(subject_id);
  const subject_iterator it = subject_index_.at(subject_id);
  // leave_subject is not used here: it would erase from the very vector this loop walks.
  for (int object_id : it->object_ids) {
    delete objects_.remove(object_id);
    subject_of_object_.erase(object_id);
  }
  subject_diffs_.remove_subject(subject_id);
  subject_index_.erase(subject_id);
  subjects_.erase(it);
  mark_stale();
}

// Moves the faces and marks of b to a, which keeps its id and string; the string of b is lost.
void Gallery::merge_subjects(int a, int b) {
  subject_t& kept = subject(a);
  if (a == b) return;
  subject_t& merged = subject(b);
  // Marks read from a stored gallery may name a subject that is gone: refuse before moving.
  const Array<int> marks = subject_diffs_.get_diffs(b);
  for (int d : marks) {
    // A mark between a and b is let through, since a is known to exist; set_diff(a, a) below then
    // drops it. With a = 1, b = 2 and marks of b on 5 and 1, only the mark 1-5 results.
    if (d != a) check_subject_exists(d);
  }
  for (int object_id : merged.object_ids) {
    kept.object_ids.push_back(object_id);
    subject_of_object_[object_id] = a;
  }
  subject_diffs_.remove_subject(b);
  const subject_iterator gone = subject_index_.at(b);
  subject_index_.erase(b);
  subjects_.erase(gone);
  for (int d : marks) subject_diffs_.set_diff(a, d);
  mark_stale();
}

void Gallery::change_subject_id(int old_id, int new_id) {
  subject_t& renamed = subject(old_id);
  if (old_id == new_id) return;
  if (subject_exists(new_id)) ZVR_RAISE(ERR_REQUIRES_UNIQ_ID, "Gallery::change_subject_id", 231);
  const subject_iterator it = subject_index_.at(old_id);
  // The entry stays where it is in subjects_ and only its key changes, so the renamed subject
  // keeps its place in get_subject_ids. The new key goes in before the old one is erased, so a
  // failure here leaves the subject reachable.
  subject_index_.emplace(new_id, it);
  subject_index_.erase(old_id);
  renamed.id = new_id;
  for (int object_id : renamed.object_ids) subject_of_object_[object_id] = new_id;
  subject_diffs_.change_id(old_id, new_id);
  mark_stale();
}

void Gallery::change_subject_id_for_object(int object_id, int new_id) {
  const auto found = subject_of_object_.find(object_id);
  if (found == subject_of_object_.end()) {
    ZVR_RAISE(ERR_OBJECT_ID_NOT_FOUND, "Gallery::change_subject_id_for_object", 253);
  }
  const int old_id = found->second;
  if (old_id != new_id) {
    // Creates new_id if it does not exist yet. The old subject disappears in leave_subject if this
    // was its only face.
    subject_or_new(new_id).object_ids.push_back(object_id);
    leave_subject(object_id, old_id);
    found->second = new_id;
  }
  mark_stale();
}

void Gallery::set_subject_diff(int a, int b) {
  // Diff_List accepts ids of any kind, so existence is checked here.
  check_subject_exists(a);
  check_subject_exists(b);
  subject_diffs_.set_diff(a, b);
  mark_stale();
}

Array<int> Gallery::get_subject_diffs(int subject_id) const {
  check_subject_exists(subject_id);
  return subject_diffs_.get_diffs(subject_id);
}

void Gallery::clear_subject_diff(int a, int b) {
  check_subject_exists(a);
  check_subject_exists(b);
  subject_diffs_.clear_diff(a, b);
  mark_stale();
}

void Gallery::restore_subject_diffs(const Diff_List& saved) {
  // The saved marks are taken over unchecked and may name subjects that no longer exist;
  // merge_subjects allows for that.
  subject_diffs_ = saved;
  mark_stale();
}

void Gallery::clear_all_subject_diffs() {
  subject_diffs_.clear();
  mark_stale();
}

Array<int> Gallery::get_subject_ids() const {
  Array<int> ids(static_cast<int>(subjects_.size()));
  int k = 0;
  for (const subject_t& s : subjects_) ids[k++] = s.id;
  return ids;
}

Array<int> Gallery::get_object_ids_for_subject(int subject_id) const {
  const std::vector<int>& faces = subject(subject_id).object_ids;
  Array<int> ids(static_cast<int>(faces.size()));
  std::copy(faces.begin(), faces.end(), ids.begin());
  return ids;
}

void Gallery::set_subject_string(int subject_id, std::string value) {
  subject(subject_id).string = std::move(value);
}

std::string Gallery::get_subject_string(int subject_id) const { return subject(subject_id).string; }

// Returns groups of subject ids. 0 leaves each subject alone, and 1 to 10 pick a stored level, so
// a change of aggressiveness alone needs no new clustering.
Array<Array<int>> Gallery::cluster(int aggressiveness) {
  if (aggressiveness < 0 || aggressiveness > 10) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Gallery::cluster", __LINE__,
                  "aggressiveness must be from 0 to 10");
  }
  const Array<int> ids = get_subject_ids();
  // Stored levels name subjects by position: ones that do not partition them are redone.
  if (aggressiveness > 0 && (!clusters_current_ || !levels_partition(clusters_, ids.size()))) {
    Similarity_Matrix& matrix = self_similarity_matrix();
    matrix.update_scores();
    clusters_ = matrix.cluster_subjects(ids);
    clusters_current_ = true;
  }
  if (aggressiveness == 0 || clusters_.size() == 0) {
    Array<Array<int>> alone(ids.size());
    for (int i = 0; i < ids.size(); ++i) {
      alone[i] = Array<int>(1);
      alone[i][0] = ids[i];
    }
    return alone;
  }
  // Level numbers start at 1 and are capped at the last one: with 4 levels, 1 reads clusters_[0]
  // and 10 reads clusters_[3].
  const Clusterer::log_level_t& level = clusters_[std::min(aggressiveness, clusters_.size()) - 1];
  Array<Array<int>> out(level.partitions.size());
  for (int c = 0; c < out.size(); ++c) {
    const Array_List<int>& items = level.partitions[c];
    out[c] = Array<int>(items.count());
    // Items are positions in ids: with ids 7, 3, 9, the items 0 and 2 give the group 7, 9.
    for (int m = 0; m < items.count(); ++m) out[c][m] = ids[items[m]];
  }
  return out;
}

Similarity_Matrix& Gallery::self_similarity_matrix() {
  if (!self_similarity_matrix_) {
    if (recognizer_ == nullptr) {
      ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Gallery::self_similarity_matrix", __LINE__,
                    "the gallery has no recognizer");
    }
    // Compares the gallery with itself; built on first use and then kept.
    self_similarity_matrix_ = std::make_unique<Similarity_Matrix>(*recognizer_, this, this);
  }
  return *self_similarity_matrix_;
}

// Subject k has the faces positions[offsets[k]] up to, but not including, positions[offsets[k +
// 1]]: subjects with 2 and 3 faces give offsets 0, 2, 5. The reference holds only until the next
// mark_stale, which frees the layout.
const Gallery::subject_layout_t& Gallery::subject_layout() const {
  if (!layout_) {
    auto layout = std::make_unique<subject_layout_t>();
    layout->subject_ids.reserve(subjects_.size());
    layout->offsets.reserve(subjects_.size() + 1);
    layout->positions.reserve(objects_.size());
    layout->offsets.push_back(0);
    for (const subject_t& s : subjects_) {
      layout->subject_ids.push_back(s.id);
      for (int object_id : s.object_ids) {
        layout->positions.push_back(objects_.get_index(object_id));
      }
      layout->offsets.push_back(static_cast<int>(layout->positions.size()));
    }
    layout->template_types.reserve(objects_.size());
    for (int p = 0; p < objects_.size(); ++p) {
      const Object& face = *objects_.value(p);
      // Indexed by position in objects_, not grouped by subject like positions; -1 stands for a
      // face without templates.
      layout->template_types.push_back(face.templates.count() > 0 ? face.template_type : -1);
    }
    // Stored only when complete, so an exception on the way leaves no half-built layout behind.
    layout_ = std::move(layout);
  }
  return *layout_;
}

// In the order of objects_, so entry i belongs to the same face as template_types[i] in the
// layout.
Array<int> Gallery::get_internal_ids() const {
  Array<int> ids(objects_.size());
  for (int i = 0; i < objects_.size(); ++i) ids[i] = objects_.value(i)->id;
  return ids;
}
