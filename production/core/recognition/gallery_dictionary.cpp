// The dictionary form of a Gallery.
#include <memory>
#include <string>
#include <utility>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

// The reader and the writer share these keys, so a changed spelling makes galleries already stored
// unreadable. kObjectIds and kString each serve twice: at the top level for the gallery, and
// inside each subject's dictionary for its members and its string.
constexpr const char kObjectList[] = "object_list";
constexpr const char kObjectIds[] = "object_ids";
constexpr const char kNextInternalId[] = "next_internal_id";
constexpr const char kSubjects[] = "subjects";
constexpr const char kSubjectId[] = "subject_id";
constexpr const char kString[] = "string";
constexpr const char kSubjectDiffs[] = "subject_diffs";
constexpr const char kSelfMatrix[] = "self_similarity_matrix";
constexpr const char kClusters[] = "clusters";
constexpr const char kClustersCurrent[] = "clusters_current";
constexpr const char kDirty[] = "multi_gallery_clustering_dirty";

constexpr const char kReader[] = "Gallery::Gallery";

// The caller passes its own line, so the error points at the check that failed and not at this
// helper.
void corrupt(int line, const char* message) {
  ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, kReader, line, message);
}

}  // namespace

Gallery::Gallery(const Data_Dictionary& dictionary, Recognizer* recognizer)
    : recognizer_(recognizer) {
  // The matrix reader below dereferences the recognizer, so null has to be refused first. No face
  // exists yet, so nothing needs freeing.
  if (recognizer == nullptr) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kReader, __LINE__, "a stored gallery needs a recognizer");
  }
  // The destructor does not run for a constructor that throws: the faces are freed here.
  try {
    Data_Dictionary list;
    dictionary.get(kObjectList, list);
    const Array_List<Object> faces = Object::list_from_data_dictionary(list);
    Array<int> ids;
    dictionary.get(kObjectIds, ids);
    if (ids.size() != faces.count()) corrupt(__LINE__, "the face ids do not match the faces");
    for (int i = 0; i < faces.count(); ++i) {
      auto copy = std::make_unique<Object>(faces[i]);
      // Appended directly, because add_object would stamp new internal ids and the stored matrix
      // rows would no longer match their faces. A duplicate id makes append raise while copy still
      // owns the face; only after success does objects_ own it.
      objects_.append(ids[i], copy.get());
      copy.release();
    }
    int next = 0;
    dictionary.get(kNextInternalId, next);
    // With stored internal ids 0, 1, 2, 3, 5 and 6 here, the next face gets 6, and the removed
    // face's 4 stays unused.
    next_internal_id_ = next;

    Array<Data_Dictionary> subjects;
    dictionary.get(kSubjects, subjects);
    for (const Data_Dictionary& stored : subjects) {
      int subject_id = 0;
      Array<int> members;
      std::string text;
      stored.get(kSubjectId, subject_id);
      stored.get(kObjectIds, members);
      stored.get(kString, text);
      for (int object_id : members) {
        if (!objects_.contains(object_id)) corrupt(__LINE__, "a subject names an absent face");
        if (!subject_of_object_.emplace(object_id, subject_id).second) {
          ZVR_RAISE_MSG(ERR_REQUIRES_UNIQ_KEY, kReader, __LINE__, "a face is named twice");
        }
        // A subject comes into being with its first member, which turns the stored order into the
        // subject order. An empty member list creates nothing, so set_subject_string below raises
        // ERR_SUBJECT_ID_NOT_FOUND.
        subject_or_new(subject_id).object_ids.push_back(object_id);
      }
      set_subject_string(subject_id, std::move(text));
    }
    // Each named face was found and was named once, so equal counts mean that no face was left
    // out.
    if (subject_of_object_.size() != static_cast<size_t>(objects_.size())) {
      corrupt(__LINE__, "a face belongs to no subject");
    }

    Data_Dictionary marks;
    dictionary.get(kSubjectDiffs, marks);
    for (const Diff_Pair& pair : Diff_List(marks).get_diff_pairs()) {
      if (subject_exists(pair.first) && subject_exists(pair.second)) {
        subject_diffs_.set_diff(pair.first, pair.second);
      }
    }
    dictionary.get(kString, string_);

    Data_Dictionary matrix;
    dictionary.get(kSelfMatrix, matrix);
    self_similarity_matrix_ = std::make_unique<Similarity_Matrix>(matrix, *recognizer);
    // Rows and columns are both this gallery. The pointer stays valid because a Gallery cannot be
    // copied.
    self_similarity_matrix_->set_galleries(this, this);

    Data_Dictionary levels;
    dictionary.get(kClusters, levels);
    clusters_ = log_levels_from_data_dictionary(levels);
    int current = 0;
    int dirty = 0;
    dictionary.get(kClustersCurrent, current);
    dictionary.get(kDirty, dirty);
    // Needs the subjects read above: levels made for two subjects do not partition three, so the
    // stored flag is overruled and the next clustering recomputes.
    clusters_current_ =
        current != 0 && levels_partition(clusters_, static_cast<int>(subjects_.size()));
    multi_gallery_clustering_dirty_ = dirty != 0;
  } catch (...) {
    for (int i = 0; i < objects_.size(); ++i) delete objects_.value(i);
    throw;
  }
}

Data_Dictionary Gallery::to_data_dictionary() {
  // Fetched first, so a gallery without a recognizer raises before any of the form is built.
  Similarity_Matrix& matrix = self_similarity_matrix();
  Data_Dictionary d;
  Array<const Object*> faces(objects_.size());
  for (int i = 0; i < objects_.size(); ++i) faces[i] = objects_.value(i);
  d.set(kObjectList, Object::list_to_data_dictionary(faces));
  d.set(kObjectIds, objects_.keys());
  d.set(kNextInternalId, next_internal_id_);
  Array<Data_Dictionary> subjects(static_cast<int>(subjects_.size()));
  int k = 0;
  for (const subject_t& s : subjects_) {
    Data_Dictionary& stored = subjects[k++];
    stored.set(kSubjectId, s.id);
    Array<int> members(static_cast<int>(s.object_ids.size()));
    std::copy(s.object_ids.begin(), s.object_ids.end(), members.begin());
    stored.set(kObjectIds, members);
    stored.set(kString, s.string);
  }
  d.set(kSubjects, subjects);
  d.set(kSubjectDiffs, subject_diffs_.to_data_dictionary());
  d.set(kString, string_);
  d.set(kSelfMatrix, matrix.write_raw());
  d.set(kClusters, log_levels_to_data_dictionary(clusters_));
  d.set(kClustersCurrent, clusters_current_ ? 1 : 0);
  d.set(kDirty, multi_gallery_clustering_dirty_ ? 1 : 0);
  return d;
}
