// Gallery_Group: several galleries whose subjects are one population (one subject id means one
// person in every gallery), clustered together in two levels.
//
// WHAT THIS REPRESENTS
//   Member galleries under gallery ids (insertion order), owned through shared owners; marks of
//   subjects that are different people at group level (apart from each gallery's own); the
//   settings of the two-level clustering; and its cached state:
//     level 1: every gallery clustered by itself at level_1_clustering_aggressiveness (the
//       group's marks among its subjects added for the run), the clusters of all galleries
//       joined where they share a subject id (combined clusters);
//     level 2: up to num_representative_faces faces of every level-1 cluster copied into a
//       level-2 gallery whose subjects are combined-cluster positions, clustered at the
//       aggressiveness asked for and expanded back into subject ids; combined clusters of at
//       most straggler_cutoff faces stay out and follow as clusters of their own.
//   Level 1 is redone after any change of the group or a member gallery (its dirty flag),
//   level 2 also when the aggressiveness changes; otherwise the stored result is returned. A
//   group of one gallery answers exactly as that gallery.
//
// OWNERSHIP: galleries handed to add_gallery belong to the group once it succeeded (a refused
//   gallery stays the caller's); get_gallery's pointer is valid until the gallery is removed or
//   the group destroyed. Galleries the group makes use its own recognizer copy: the group is
//   neither copied nor moved.
//
// THREADS: no lock. Calls on one group and its member galleries come from one thread at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <unordered_map>

#include "production/core/clustering/cluster_list.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/recognition/diff_list.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/types/array_hash.hpp"

class Gallery_Group {
 public:
  static constexpr int kRankingAggressiveness = 7;

  Gallery_Group(const Recognizer& recognizer, int num_representative_faces = 1,
                int straggler_cutoff = 1, int level_1_clustering_aggressiveness = 5);
  // Reads the dictionary form for a recognizer of the stored type and child flag
  // (ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT).
  // A stored cache that does not fit the galleries read (combined clusters not partitioning
  // their subjects, level-2 subjects or results not of them) reads as needing a recluster.
  Gallery_Group(const Data_Dictionary& dictionary, const Recognizer& recognizer);
  Gallery_Group(const Gallery_Group&) = delete;
  Gallery_Group& operator=(const Gallery_Group&) = delete;
  virtual ~Gallery_Group() = default;

  // Takes the gallery under gallery_id. Refused (the gallery stays the caller's, the group
  // unchanged): another recognizer type, another child flag, the gallery already a member,
  // the id used (ERR_REQUIRES_UNIQ_KEY).
  void add_gallery(Gallery* gallery, int gallery_id);
  // ERR_GALLERY_ID_NOT_FOUND for an unknown id.
  void remove_gallery(int gallery_id);
  Gallery* get_gallery(int gallery_id) const;
  int num_galleries() const { return galleries_.size(); }
  Array<int> get_gallery_ids() const { return galleries_.keys(); }

  // Plain stores: a new value asks for a recluster, the same value changes nothing.
  void set_num_representative_faces(int value);
  void set_straggler_cutoff(int value);
  void set_level_1_clustering_aggressiveness(int value);
  int num_representative_faces() const { return num_representative_faces_; }
  int straggler_cutoff() const { return straggler_cutoff_; }
  int level_1_clustering_aggressiveness() const { return level_1_clustering_aggressiveness_; }

  // Group-level marks (subject ids are not checked); each call asks for a recluster.
  void set_subject_diff(int a, int b);
  void clear_subject_diff(int a, int b);
  void clear_all_subject_diffs();
  Array<int> get_subject_diffs(int subject) const { return subject_diffs_.get_diffs(subject); }
  Array<Diff_Pair> get_subject_diff_pairs() const { return subject_diffs_.get_diff_pairs(); }

  // The clusters of subject ids at level-2 aggressiveness 0..10 (see above). A failure leaves
  // the recluster due and every gallery's own marks as they were.
  Array<Array<int>> cluster(int level_2_aggressiveness);
  // The query subject first (30.0), then the subjects of the combined clusters most like its
  // own (level 2 at aggressiveness 7), each with its cluster's score; a straggler's cluster
  // lists its members, all 30.0. One gallery: that gallery's ranking (matrix updated first).
  // ERR_SUBJECT_ID_NOT_FOUND when no gallery has the subject.
  void get_ranked_subject_list(int subject_id, int max_list_length, float min_score,
                               Array<int>& ids, Array<float>& scores);

  // Recognizer identity, settings, galleries with their ids, the level-2 gallery, marks and
  // the cached state.
  Data_Dictionary to_data_dictionary() const;

  bool need_to_recluster() const { return need_to_recluster_; }
  int prev_level_2_aggressiveness() const { return prev_level_2_aggressiveness_; }
  const Cluster_List& combined_clusters() const { return combined_clusters_; }
  const Cluster_List& result_clusters() const { return result_clusters_; }
  Gallery& level_2_gallery() const { return *level_2_gallery_; }
  const Recognizer& recognizer() const { return recognizer_; }
  // Scores the level-2 galleries' faces (the present one and those made later).
  void set_level_2_block_scorer_for_testing(Similarity_Matrix::block_scorer_t scorer);

 private:
  // Level 1: combined clusters, the level-2 gallery and its marks; counts receives the face
  // counts of the combined clusters. Changes the group only when it succeeds.
  void run_level_1(Array<int>& counts);
  void run_level_2(int aggressiveness, Array<int>& counts);
  Cluster_List cluster_level_1_gallery(Gallery& gallery) const;
  Array<int> count_cluster_faces() const;
  // Combined-cluster position of every subject id (its first cluster).
  std::unordered_map<int, int> combined_positions() const;
  void fill_level_2_gallery(const Array<Array<int>>& representatives, const Array<int>& counts);
  void transfer_subject_diffs();
  void append_stragglers(const Array<int>& counts);
  // The stored cache fits the galleries (the reader's check).
  bool cache_fits() const;

  Recognizer recognizer_;
  int num_representative_faces_;
  int straggler_cutoff_;
  int level_1_clustering_aggressiveness_;
  Array_Hash<boost::shared_ptr<Gallery>> galleries_{"Array_Hash<boost::shared_ptr<Gallery>>"};
  boost::shared_ptr<Gallery> level_2_gallery_;
  Diff_List subject_diffs_;
  Cluster_List combined_clusters_;
  Cluster_List result_clusters_;
  bool need_to_recluster_ = true;
  int prev_level_2_aggressiveness_ = -1;
  Similarity_Matrix::block_scorer_t level_2_scorer_;
};
