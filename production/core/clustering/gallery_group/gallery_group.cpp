/*
 * Clusters the subjects of several galleries together and ranks subjects across them. cluster()
 * drives the work: run_level_1 clusters each member, joins the outcomes into combined_clusters_
 * and builds level_2_gallery_ from representative faces, then run_level_2 clusters that gallery
 * and expands its answer into result_clusters_. An index into combined_clusters_ doubles as the
 * subject id inside level_2_gallery_, so the two have to be replaced together. Changes to members,
 * settings or marks raise need_to_recluster_, which cluster() clears at its end. The dictionary
 * constructor restores this cached state and lets cache_fits() decide whether it may be used.
 */
#include "production/core/clustering/gallery_group/gallery_group.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_types.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

// Keys shared by to_data_dictionary and the reading constructor; a changed string makes
// dictionaries stored earlier unreadable under the new key.
constexpr const char kChildAdjustment[] = "child_adjustment";
constexpr const char kRecognizerName[] = "recognizer_name";
constexpr const char kRepresentatives[] = "num_representative_faces";
constexpr const char kStragglerCutoff[] = "straggler_cutoff";
constexpr const char kLevel1[] = "level_1_clustering_aggressiveness";
constexpr const char kGalleries[] = "level_1_galleries";
constexpr const char kId[] = "id";
constexpr const char kGallery[] = "gallery";
constexpr const char kLevel2Gallery[] = "level_2_gallery";
constexpr const char kSubjectDiffs[] = "subject_diffs";
constexpr const char kCombined[] = "combined_clusters";
constexpr const char kResult[] = "result_clusters";
constexpr const char kNeedToRecluster[] = "need_to_recluster";
constexpr const char kPrevLevel2[] = "prev_level_2_aggressiveness";

constexpr float kSelfScore = Similarity_Matrix::kSelfScore;

Array<Array<int>> as_arrays(const Cluster_List& list) {
  Array<Array<int>> out(list.clusters.count());
  for (int i = 0; i < out.size(); ++i) out[i] = list.clusters[i].to_array();
  return out;
}

const Recognizer& recognizer_of(Gallery& gallery) {
  return *gallery.self_similarity_matrix().recognizer();
}

}  // namespace

// recognizer_ is declared before level_2_gallery_ and so is already built when its address is
// handed to the gallery. The pointer targets the group's own copy, not the caller's argument.
Gallery_Group::Gallery_Group(const Recognizer& recognizer, int num_representative_faces,
                             int straggler_cutoff, int level_1_clustering_aggressiveness)
    : recognizer_(recognizer),
      num_representative_faces_(num_representative_faces),
      straggler_cutoff_(straggler_cutoff),
      level_1_clustering_aggressiveness_(level_1_clustering_aggressiveness),
      level_2_gallery_(new Gallery(&recognizer_)) {}

void Gallery_Group::add_gallery(Gallery* gallery, int gallery_id) {
  constexpr const char* kFunction = "Gallery_Group::add_gallery";
  const Recognizer& theirs = recognizer_of(*gallery);
  if (theirs.models.kind != recognizer_.models.kind) {
    ZVR_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, kFunction, 89);
  }
  if (theirs.child_adjustment != recognizer_.child_adjustment) {
    ZVR_RAISE(ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, kFunction, 92);
  }
  // The same pointer under a second id would get a second, independent owner, and the gallery
  // would be deleted twice.
  for (int i = 0; i < galleries_.size(); ++i) {
    if (galleries_.value(i).get() == gallery) {
      ZVR_RAISE(ERR_GALLERY_ALREADY_IN_GALLERY_GROUP, kFunction, 97);
    }
  }
  // The owner deletes the gallery only once the group holds it: a refused append (a used id,
  // no memory) leaves it with the caller.
  const auto held = std::make_shared<bool>(false);
  // If append throws, owner goes out of scope while *held is still false, and the deleter leaves
  // the gallery alone. After success the same deleter really deletes, once the last shared owner
  // is gone.
  boost::shared_ptr<Gallery> owner(gallery, [held](Gallery* g) {
    if (*held) delete g;
  });
  galleries_.append(gallery_id, owner);
  *held = true;
  need_to_recluster_ = true;
}

void Gallery_Group::remove_gallery(int gallery_id) {
  try {
    galleries_.remove(gallery_id);
  } catch (const Exception& e) {
    // Only the container's missing-key error is translated into the group's own code; anything
    // else passes through unchanged.
    if (e.code() == ERR_KEY_NOT_FOUND) {
      ZVR_RAISE(ERR_GALLERY_ID_NOT_FOUND, "Gallery_Group::remove_gallery", 115);
    }
    throw;
  }
  need_to_recluster_ = true;
}

Gallery* Gallery_Group::get_gallery(int gallery_id) const {
  try {
    // value() takes a position, not an id, hence the lookup through get_index.
    return galleries_.value(galleries_.get_index(gallery_id)).get();
  } catch (const Exception& e) {
    if (e.code() == ERR_KEY_NOT_FOUND) {
      ZVR_RAISE(ERR_GALLERY_ID_NOT_FOUND, "Gallery_Group::get_gallery", 134);
    }
    throw;
  }
}

namespace {

// Comparing first keeps the cached clusters usable when a setting is written again with its
// present value.
void store(int value, int& setting, bool& need_to_recluster) {
  if (value == setting) return;
  setting = value;
  need_to_recluster = true;
}

}  // namespace

void Gallery_Group::set_num_representative_faces(int value) {
  store(value, num_representative_faces_, need_to_recluster_);
}

void Gallery_Group::set_straggler_cutoff(int value) {
  store(value, straggler_cutoff_, need_to_recluster_);
}

void Gallery_Group::set_level_1_clustering_aggressiveness(int value) {
  store(value, level_1_clustering_aggressiveness_, need_to_recluster_);
}

void Gallery_Group::set_subject_diff(int a, int b) {
  subject_diffs_.set_diff(a, b);
  need_to_recluster_ = true;
}

void Gallery_Group::clear_subject_diff(int a, int b) {
  subject_diffs_.clear_diff(a, b);
  need_to_recluster_ = true;
}

void Gallery_Group::clear_all_subject_diffs() {
  subject_diffs_.clear();
  need_to_recluster_ = true;
}

Array<Array<int>> Gallery_Group::cluster(int level_2_aggressiveness) {
  // With one member the group's caches, flags and marks are bypassed. need_to_recluster_ is not
  // cleared here, and a second member can only arrive through add_gallery, which raises it again.
  if (galleries_.size() == 1) return galleries_.value(0)->cluster(level_2_aggressiveness);
  for (int i = 0; i < galleries_.size(); ++i) {
    // Folding the members' dirty flags into need_to_recluster_ before any work means that a throw
    // further down still leaves the recluster due.
    if (galleries_.value(i)->multi_gallery_clustering_dirty()) need_to_recluster_ = true;
  }
  // Stays empty when level 1 is skipped, which tells run_level_2 to count the faces itself.
  Array<int> counts(0);
  if (need_to_recluster_) run_level_1(counts);
  if (need_to_recluster_ || level_2_aggressiveness != prev_level_2_aggressiveness_) {
    run_level_2(level_2_aggressiveness, counts);
  }
  // The cache is marked current only after both levels have returned. If level 2 throws after a
  // fresh level 1, the flag is still set and the next call repeats both.
  prev_level_2_aggressiveness_ = level_2_aggressiveness;
  need_to_recluster_ = false;
  for (int i = 0; i < galleries_.size(); ++i) {
    galleries_.value(i)->reset_multi_gallery_clustering_dirty();
  }
  return as_arrays(result_clusters_);
}

// Everything up to the swap works on locals, so a throw there leaves the cached clusters and the
// level-2 gallery as they were; later failures are rolled back in the catch block.
void Gallery_Group::run_level_1(Array<int>& counts) {
  const int n = galleries_.size();
  Array<Cluster_List> level_1(n);
  for (int i = 0; i < n; ++i) level_1[i] = cluster_level_1_gallery(*galleries_.value(i));
  Cluster_List combined;
  // Clusters sharing a subject id become one: {1,2} and {3} from one gallery with {2,3} from
  // another give {1,2,3}.
  combined.merge_overlapping(level_1);
  Array<Array<int>> representatives(n);
  for (int i = 0; i < n; ++i) {
    Similarity_Matrix& matrix = galleries_.value(i)->self_similarity_matrix();
    matrix.update_scores();
    // Representatives are picked per level-1 cluster, not per combined one. In the {1,2,3} example
    // a setting of 1 can therefore bring up to three faces into one level-2 subject.
    representatives[i] =
        matrix.get_representative_objects(as_arrays(level_1[i]), num_representative_faces_);
  }
  // Built aside and kept only when every step succeeded.
  std::swap(combined_clusters_, combined);
  boost::shared_ptr<Gallery> previous = level_2_gallery_;
  try {
    level_2_gallery_.reset(new Gallery(&recognizer_));
    if (level_2_scorer_) {
      level_2_gallery_->self_similarity_matrix().set_block_scorer_for_testing(level_2_scorer_);
    }
    counts = count_cluster_faces();
    // The faces go in before the marks: transfer_subject_diffs skips pairs whose positions are not
    // yet subjects of the level-2 gallery.
    fill_level_2_gallery(representatives, counts);
    transfer_subject_diffs();
  } catch (...) {
    std::swap(combined_clusters_, combined);
    level_2_gallery_ = previous;
    throw;
  }
}

Cluster_List Gallery_Group::cluster_level_1_gallery(Gallery& gallery) const {
  // A copy of the gallery's own marks. The group's marks are added only for this run, and both the
  // normal and the throwing path put the copy back, so they never become the member's own.
  const Diff_List saved = gallery.subject_diffs();
  Array<Array<int>> clusters;
  try {
    for (const Diff_Pair& pair : subject_diffs_.get_diff_pairs()) {
      // Group marks are stored without checking ids, so a pair may name subjects this gallery
      // lacks; such a pair has no effect on its level-1 run.
      if (gallery.subject_exists(pair.first) && gallery.subject_exists(pair.second)) {
        gallery.set_subject_diff(pair.first, pair.second);
      }
    }
    clusters = gallery.cluster(level_1_clustering_aggressiveness_);
  } catch (...) {
    gallery.restore_subject_diffs(saved);
    throw;
  }
  gallery.restore_subject_diffs(saved);
  return Cluster_List(clusters);
}

// Entry c belongs to combined cluster c. A subject is counted in each gallery that has it: 2 faces
// in one and 3 in another make 5, which is what the straggler cutoff is compared with.
Array<int> Gallery_Group::count_cluster_faces() const {
  Array<int> counts(combined_clusters_.clusters.count());
  for (int c = 0; c < counts.size(); ++c) {
    int count = 0;
    for (int g = 0; g < galleries_.size(); ++g) {
      const Gallery& gallery = *galleries_.value(g);
      for (int subject : combined_clusters_.clusters[c]) {
        if (gallery.subject_exists(subject)) {
          count += gallery.get_object_ids_for_subject(subject).size();
        }
      }
    }
    counts[c] = count;
  }
  return counts;
}

std::unordered_map<int, int> Gallery_Group::combined_positions() const {
  std::unordered_map<int, int> position;
  for (int c = 0; c < combined_clusters_.clusters.count(); ++c) {
    // emplace keeps an existing entry, so the lowest position wins. Clusters {7,9} and {4} give 7
    // to 0, 9 to 0 and 4 to 1.
    for (int subject : combined_clusters_.clusters[c]) position.emplace(subject, c);
  }
  return position;
}

void Gallery_Group::fill_level_2_gallery(const Array<Array<int>>& representatives,
                                         const Array<int>& counts) {
  const std::unordered_map<int, int> position = combined_positions();
  // Faces are renumbered from 0 across all members, since object ids from different galleries may
  // coincide.
  int next_id = 0;
  for (int g = 0; g < galleries_.size(); ++g) {
    const Gallery& gallery = *galleries_.value(g);
    for (int face : representatives[g]) {
      const int c = position.at(gallery.get_subject_id(face));
      // Exact complement of the test in append_stragglers; change both together, or clusters get
      // lost or listed twice. With a cutoff of 1, a cluster of one face stays out and one of two
      // faces goes in.
      if (counts[c] > straggler_cutoff_)
        level_2_gallery_->add_object(*gallery.object(face), c, next_id++);
    }
  }
}

// Rewrites marks between subject ids as marks between combined-cluster positions. Members' own
// marks are carried over too, so a pair marked in one gallery also keeps the joined clusters of
// both subjects marked at level 2.
void Gallery_Group::transfer_subject_diffs() {
  const std::unordered_map<int, int> position = combined_positions();
  const auto transfer = [&](const Diff_Pair& pair) {
    const auto x = position.find(pair.first);
    const auto y = position.find(pair.second);
    if (x == position.end() || y == position.end()) return;
    // Stragglers have a position but no faces in the level-2 gallery, so a mark that involves one
    // is dropped.
    if (level_2_gallery_->subject_exists(x->second) &&
        level_2_gallery_->subject_exists(y->second)) {
      level_2_gallery_->set_subject_diff(x->second, y->second);
    }
  };
  for (const Diff_Pair& pair : subject_diffs_.get_diff_pairs()) transfer(pair);
  for (int g = 0; g < galleries_.size(); ++g) {
    for (const Diff_Pair& pair : galleries_.value(g)->subject_diffs().get_diff_pairs()) {
      transfer(pair);
    }
  }
}

// Turns positions back into subject ids: with combined clusters {1,2}, {5} and {8}, a level-2
// cluster {0,2} becomes {1,2,8}. The result is built in a local and swapped in after the
// clustering and counting are done.
void Gallery_Group::run_level_2(int aggressiveness, Array<int>& counts) {
  const Cluster_List level_2(level_2_gallery_->cluster(aggressiveness));
  Cluster_List result;
  for (const Array_List<int>& positions : level_2.clusters) {
    Array_List<int> subjects;
    for (int p : positions) {
      for (int subject : combined_clusters_.clusters[p]) subjects.append(subject);
    }
    result.clusters.append(subjects);
  }
  if (counts.size() == 0) counts = count_cluster_faces();
  std::swap(result_clusters_, result);
  append_stragglers(counts);
}

// Relies on counts being parallel to combined_clusters_. Stragglers follow the level-2 clusters in
// their combined order.
void Gallery_Group::append_stragglers(const Array<int>& counts) {
  for (int c = 0; c < counts.size(); ++c) {
    if (counts[c] <= straggler_cutoff_)
      result_clusters_.clusters.append(combined_clusters_.clusters[c]);
  }
}

void Gallery_Group::get_ranked_subject_list(int subject_id, int max_list_length, float min_score,
                                            Array<int>& ids, Array<float>& scores) {
  if (galleries_.size() == 1) {
    Similarity_Matrix& matrix = galleries_.value(0)->self_similarity_matrix();
    matrix.update_scores();
    matrix.get_ranked_subject_list(subject_id, max_list_length, min_score, ids, scores);
    return;
  }
  // Brings combined_clusters_ and level_2_gallery_ up to date before they are searched. As a side
  // effect the cached result is now the one for this aggressiveness, so a later cluster() call
  // with another value runs level 2 again.
  cluster(kRankingAggressiveness);
  int own = -1;
  for (int c = 0; c < combined_clusters_.clusters.count() && own < 0; ++c) {
    for (int subject : combined_clusters_.clusters[c]) {
      if (subject == subject_id) {
        own = c;
        break;
      }
    }
  }
  if (own < 0) {
    ZVR_RAISE(ERR_SUBJECT_ID_NOT_FOUND, "Gallery_Group::get_ranked_subject_list", 352);
  }
  std::vector<int> listed;
  std::vector<float> listed_scores;
  // Absence from the level-2 gallery is how a straggler is recognised here.
  if (level_2_gallery_->subject_exists(own)) {
    Similarity_Matrix& matrix = level_2_gallery_->self_similarity_matrix();
    matrix.update_scores();
    Array<int> positions;
    Array<float> position_scores;
    matrix.get_ranked_subject_list(own, max_list_length, min_score, positions, position_scores);
    for (int k = 0; k < positions.size(); ++k) {
      if (min_score > position_scores[k] || static_cast<int>(listed.size()) >= max_list_length) {
        break;
      }
      // Each subject of a ranked cluster takes that cluster's score. The limit counts subjects,
      // not clusters: with a limit of 3, clusters {1,2} and {5,6} list 1, 2 and 5.
      for (int subject : combined_clusters_.clusters[positions[k]]) {
        if (static_cast<int>(listed.size()) >= max_list_length) break;
        listed.push_back(subject);
        listed_scores.push_back(position_scores[k]);
      }
    }
  } else {
    // A straggler: its own members. The stored cluster is reordered with the list (the
    // query first), as results sharing it show.
    Array_List<int>& members = combined_clusters_.clusters[own];
    int* const found = std::find(members.begin(), members.end(), subject_id);
    // Moves the query to the front and keeps the order of the rest: {4,7,9} queried for 9 becomes
    // {9,4,7}. The search above already found the subject in this cluster, so found is a valid
    // element.
    std::rotate(members.begin(), found, found + 1);
    listed.assign(members.begin(), members.end());
    listed_scores.assign(listed.size(), kSelfScore);
  }
  const auto found = std::find(listed.begin(), listed.end(), subject_id);
  if (found != listed.end()) {
    // The score goes first, because its index is computed from found, which erasing from listed
    // invalidates.
    listed_scores.erase(listed_scores.begin() + (found - listed.begin()));
    listed.erase(found);
  }
  listed.insert(listed.begin(), subject_id);
  listed_scores.insert(listed_scores.begin(), kSelfScore);
  Array<int> out_ids(static_cast<int>(listed.size()));
  Array<float> out_scores(static_cast<int>(listed.size()));
  std::copy(listed.begin(), listed.end(), out_ids.begin());
  std::copy(listed_scores.begin(), listed_scores.end(), out_scores.begin());
  // Assigned last, so on this path an exception leaves the caller's arrays untouched.
  ids = out_ids;
  scores = out_scores;
}

void Gallery_Group::set_level_2_block_scorer_for_testing(Similarity_Matrix::block_scorer_t scorer) {
  level_2_scorer_ = std::move(scorer);
  // Uses the member, as the parameter has been moved from. run_level_1 installs the same scorer in
  // each gallery it creates later.
  level_2_gallery_->self_similarity_matrix().set_block_scorer_for_testing(level_2_scorer_);
}

Data_Dictionary Gallery_Group::to_data_dictionary() const {
  Data_Dictionary d;
  d.set(kChildAdjustment, recognizer_.child_adjustment ? 1 : 0);
  d.set(kRecognizerName, recognition::to_string(recognizer_.models.kind));
  d.set(kRepresentatives, num_representative_faces_);
  d.set(kStragglerCutoff, straggler_cutoff_);
  d.set(kLevel1, level_1_clustering_aggressiveness_);
  Array<Data_Dictionary> galleries(galleries_.size());
  for (int i = 0; i < galleries_.size(); ++i) {
    const int id = galleries_.key(i);
    galleries[i].set(kId, id);
    galleries[i].set(kGallery, galleries_.value(galleries_.get_index(id))->to_data_dictionary());
  }
  d.set(kGalleries, galleries);
  d.set(kLevel2Gallery, level_2_gallery_->to_data_dictionary());
  d.set(kSubjectDiffs, subject_diffs_.to_data_dictionary());
  d.set(kCombined, combined_clusters_.to_data_dictionary());
  d.set(kResult, result_clusters_.to_data_dictionary());
  d.set(kNeedToRecluster, need_to_recluster_ ? 1 : 0);
  d.set(kPrevLevel2, prev_level_2_aggressiveness_);
  return d;
}

Gallery_Group::Gallery_Group(const Data_Dictionary& dictionary, const Recognizer& recognizer)
    : recognizer_(recognizer),
      num_representative_faces_(1),
      straggler_cutoff_(1),
      level_1_clustering_aggressiveness_(5) {
  constexpr const char* kFunction = "Gallery_Group::Gallery_Group";
  int child = 0;
  // A dictionary without this key reads as child adjustment off.
  if (dictionary.has_key(kChildAdjustment)) dictionary.get(kChildAdjustment, child);
  if ((child != 0) != recognizer_.child_adjustment) {
    ZVR_RAISE(ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, kFunction, 467);
  }
  std::string name;
  dictionary.get(kRecognizerName, name);
  if (name != recognition::to_string(recognizer_.models.kind)) {
    ZVR_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, kFunction, 472);
  }
  dictionary.get(kRepresentatives, num_representative_faces_);
  dictionary.get(kStragglerCutoff, straggler_cutoff_);
  dictionary.get(kLevel1, level_1_clustering_aggressiveness_);
  Array<Data_Dictionary> galleries;
  dictionary.get(kGalleries, galleries);
  for (const Data_Dictionary& element : galleries) {
    int id = 0;
    Data_Dictionary form;
    element.get(kId, id);
    element.get(kGallery, form);
    // Restored members point at recognizer_, the group's own copy, and have a plain owner that
    // deletes them with no held flag.
    galleries_.append(id, boost::shared_ptr<Gallery>(new Gallery(form, &recognizer_)));
  }
  Data_Dictionary level_2;
  dictionary.get(kLevel2Gallery, level_2);
  level_2_gallery_.reset(new Gallery(level_2, &recognizer_));
  Data_Dictionary marks;
  dictionary.get(kSubjectDiffs, marks);
  subject_diffs_ = Diff_List(marks);
  Data_Dictionary combined;
  Data_Dictionary result;
  dictionary.get(kCombined, combined);
  dictionary.get(kResult, result);
  combined_clusters_ = Cluster_List(combined);
  result_clusters_ = Cluster_List(result);
  int need = 0;
  dictionary.get(kNeedToRecluster, need);
  dictionary.get(kPrevLevel2, prev_level_2_aggressiveness_);
  // Evaluated last because cache_fits() looks at the galleries, both cluster lists and the stored
  // aggressiveness. A cache that does not fit leads to a recluster rather than a refusal.
  need_to_recluster_ = need != 0 || !cache_fits();
}

bool Gallery_Group::cache_fits() const {
  // Also catches -1, the value before any clustering was done.
  if (prev_level_2_aggressiveness_ < 0 || prev_level_2_aggressiveness_ > 10) return false;
  // Combined clusters: every subject of every gallery exactly once, nothing else.
  std::unordered_set<int> subjects;
  for (int g = 0; g < galleries_.size(); ++g) {
    for (int s : galleries_.value(g)->get_subject_ids()) subjects.insert(s);
  }
  std::unordered_set<int> combined;
  for (const Array_List<int>& c : combined_clusters_.clusters) {
    if (c.empty()) return false;
    for (int s : c) {
      if (subjects.count(s) == 0 || !combined.insert(s).second) return false;
    }
  }
  // Each combined id is known to be a member subject and to occur once, so equal sizes prove the
  // two sets identical.
  if (combined.size() != subjects.size()) return false;
  // Level-2 subjects are combined-cluster positions; results hold each subject once.
  for (int p : level_2_gallery_->get_subject_ids()) {
    // run_level_2 and the ranking index combined_clusters_ with these ids unchecked. With three
    // combined clusters, 0 to 2 pass and 3 fails.
    if (p < 0 || p >= combined_clusters_.clusters.count()) return false;
  }
  std::unordered_set<int> result;
  for (const Array_List<int>& c : result_clusters_.clusters) {
    for (int s : c) {
      // insert reports false for an id already seen, so a subject listed twice, within one cluster
      // or across two, rejects the cache.
      if (subjects.count(s) == 0 || !result.insert(s).second) return false;
    }
  }
  return true;
}
