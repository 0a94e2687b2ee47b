// Gallery: the faces to recognise against, each under a caller-chosen face id and subject id,
// with marks of subjects that are different people, one string per subject and one for the
// gallery, and the state of the cached clustering of its subjects.
//
// Orders are stable and depend only on the gallery's history, never on hash buckets: faces in
// the order they were added (removals keep the others' order), subjects in the order they came
// into being (a new id keeps the subject's place), a subject's faces in the order they joined
// it. A subject exists while at least one face carries its id; its string and marks live with
// it (kept through face removals and moves, carried along by change_subject_id).
//
// Every face is the gallery's own copy, stamped with the next internal id (never reused);
// matrices tell their rows apart by those ids. "Marks stale" below: the cached clustering is
// no longer current and the group's dirty flag is set.
//
// No lock: calls on one gallery come from one thread at a time.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "production/core/clustering/clusterer.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/recognition/diff_list.hpp"
#include "production/core/types/array_hash.hpp"

class Classification_Matrix;
class Recognizer;
class Similarity_Matrix;

class Gallery {
 public:
  // The recognizer scores the gallery's faces; the gallery does not own it (its own matrix
  // keeps a copy). Without one, the gallery holds faces but cannot score or cluster them.
  explicit Gallery(Recognizer* recognizer);
  // Reads the dictionary form (to_data_dictionary) with a recognizer of the stored type (the
  // self matrix's "recognizer_name"). Every face keeps its stored internal id. Refuses face ids
  // that do not match the faces one to one and subjects that do not name every face exactly
  // once (ERR_INVALID_VALUE_TYPE; a face id twice: ERR_REQUIRES_UNIQ_KEY), a subject without
  // faces (ERR_SUBJECT_ID_NOT_FOUND), and what the face, matrix and level readers refuse.
  // Marks naming absent subjects are dropped; cached levels that do not partition the subjects
  // read as not current.
  Gallery(const Data_Dictionary& dictionary, Recognizer* recognizer);
  Gallery(const Gallery&) = delete;
  Gallery& operator=(const Gallery&) = delete;
  virtual ~Gallery();

  // Adds a copy of face; the caller's face stays the caller's. ERR_REQUIRES_UNIQ_ID when the
  // face id is taken (nothing changes). Creates the subject when new. Marks stale.
  void add_object(Object face, int subject_id, int object_id);
  // The gallery's own face, valid until it is removed. ERR_OBJECT_ID_NOT_FOUND.
  Object* object(int object_id) const;
  // Removes and deletes the face; the subject goes with its last face (with its marks).
  // ERR_OBJECT_ID_NOT_FOUND (nothing changes). Marks stale.
  void remove_object(int object_id);
  int get_subject_id(int object_id) const;

  bool subject_exists(int subject_id) const;
  // ERR_SUBJECT_ID_NOT_FOUND when the subject does not exist.
  void check_subject_exists(int subject_id) const;
  void remove_subject(int subject_id);
  // Moves b's faces (in order, after a's) and marks to a; b's string is dropped. A mark
  // naming a missing subject fails before anything moves. a == b changes nothing.
  void merge_subjects(int a, int b);
  // Gives subject old_id the unused id new_id, keeping its place, faces, string and marks.
  void change_subject_id(int old_id, int new_id);
  // Moves one face to subject new_id (created at the end when new); the old subject goes
  // with its last face. To the same subject: nothing moves, marks kept, still marks stale.
  void change_subject_id_for_object(int object_id, int new_id);

  void set_subject_diff(int a, int b);
  Array<int> get_subject_diffs(int subject_id) const;
  void clear_subject_diff(int a, int b);
  void clear_all_subject_diffs();
  // Puts back a saved copy of subject_diffs() as it was, whatever subjects its marks name.
  // Marks stale.
  void restore_subject_diffs(const Diff_List& saved);

  Array<int> get_subject_ids() const;
  Array<int> get_object_ids_for_subject(int subject_id) const;
  void set_subject_string(int subject_id, std::string value);
  std::string get_subject_string(int subject_id) const;

  // Clusters of subject ids at aggressiveness 0 (every subject alone) to 10 (coarsest), in
  // the level's order. 1..10 answer from the cached levels of the subjects' clustering,
  // recomputed (scores brought up to date first) after any change; with fewer levels (stored
  // ones) the last answers. Outside 0..10: ERR_UNIMPLEMENTED.
  Array<Array<int>> cluster(int aggressiveness);

  // Gives every face that has none yet the value of attribute classifier `name` (stored in its
  // attribute_scores), through the classification the layer above installs (the classifier
  // manager does when it is first asked for); ERR_UNIMPLEMENTED before. Marks nothing stale.
  void classify(std::string name);
  using classify_function_t = void (*)(Gallery& gallery, const std::string& name);
  static void install_classification(classify_function_t classify);
  // One per classifier name, kept between classifications; not part of the dictionary form.
  std::map<std::string, std::shared_ptr<Classification_Matrix>>& classification_matrices() {
    return classification_matrices_;
  }

  // The gallery's own self-similarity matrix, made on first use. ERR_UNIMPLEMENTED for a
  // gallery without a recognizer; the matrix's own construction errors otherwise.
  Similarity_Matrix& self_similarity_matrix();

  // Faces, subjects, marks, strings, the self matrix (raw form, as it stands) and the cached
  // clustering with its flags. Makes the self matrix when there is none yet.
  Data_Dictionary to_data_dictionary();

  // Every subject's face positions, subjects in get_subject_ids order: subject k's faces are
  // positions[offsets[k] .. offsets[k + 1]). Kept until the next change of the gallery.
  struct subject_layout_t {
    std::vector<int> subject_ids;
    std::vector<int> offsets;
    std::vector<int> positions;
    // Per face position: its template type, -1 when it has no templates.
    std::vector<int> template_types;
  };
  const subject_layout_t& subject_layout() const;

  // Internal ids of the faces, in face order.
  Array<int> get_internal_ids() const;

  int num_objects() const { return objects_.size(); }
  // Face ids in face order (a new array).
  Array<int> object_ids() const { return objects_.keys(); }
  Object* object_at(int position) const { return objects_.value(position); }
  // The faces under their ids, in face order (positions are matrix rows and columns).
  const Array_Hash<Object*>& objects() const { return objects_; }
  const std::string& string() const { return string_; }
  void set_string(std::string value) { string_ = std::move(value); }
  const Diff_List& subject_diffs() const { return subject_diffs_; }
  // Marks as a stored gallery may bring them, naming subjects that are gone.
  Diff_List& subject_diffs_for_testing() { return subject_diffs_; }
  Recognizer* recognizer() const { return recognizer_; }
  bool clusters_current() const { return clusters_current_; }
  bool multi_gallery_clustering_dirty() const { return multi_gallery_clustering_dirty_; }
  void reset_multi_gallery_clustering_dirty() { multi_gallery_clustering_dirty_ = false; }
  int next_internal_id() const { return next_internal_id_; }

 private:
  struct subject_t {
    int id;
    std::vector<int> object_ids;  // joining order
    std::string string;
  };
  using subject_iterator = std::list<subject_t>::iterator;

  void mark_stale();
  subject_t& subject(int subject_id) const;  // checked
  subject_t& subject_or_new(int subject_id);
  // Drops one face from its subject, and the subject (with its marks) when it was the last.
  void leave_subject(int object_id, int subject_id);

  Recognizer* recognizer_;
  Array_Hash<Object*> objects_{"Array_Hash<Object *>"};
  std::list<subject_t> subjects_;  // order of coming into being
  std::unordered_map<int, subject_iterator> subject_index_;
  std::unordered_map<int, int> subject_of_object_;
  Diff_List subject_diffs_;
  std::string string_;
  std::unique_ptr<Similarity_Matrix> self_similarity_matrix_;
  std::map<std::string, std::shared_ptr<Classification_Matrix>> classification_matrices_;
  Array<Clusterer::log_level_t> clusters_;
  bool clusters_current_ = false;
  bool multi_gallery_clustering_dirty_ = true;
  int next_internal_id_ = 0;
  mutable std::unique_ptr<subject_layout_t> layout_;  // dropped by every change
};
