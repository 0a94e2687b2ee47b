/*
 * Groups faces that look alike, in two ways. One clusters the templates of a single person and
 * picks that person's thumbnail face. The other gives the faces of a photo that have no person a
 * cluster, by comparing them with faces of the photos nearest to it in date order. This second
 * path reads the database under the caller's transaction, ends it, compares in a job on the
 * runner, then writes in a transaction of its own. The face records held in the shared state carry
 * the cluster ids between these steps.
 */
#include "TDEngine/faces/face_clustering.hpp"

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <map>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"
#include "zvr/extra.hpp"

namespace Logic {

using Data::Lib::ClusterId;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

namespace {

// Serves both the clustering within a person and the linking of two single faces, so a change
// shifts both.
constexpr float kLinkThreshold = 3.0f;

bool has_unclustered(const FaceRecognition::face_list& faces) {
  return std::any_of(faces.begin(), faces.end(),
                     [](const FaceRecognition::face_record* f) { return !f->cluster_id; });
}

}  // namespace

// Clusters all usable templates in one gallery, then builds a separate gallery per cluster from
// its trimmed list. Returns whether the sets of faces differ from those the person held; the
// galleries are replaced either way.
bool FaceRecognition::cluster_person(person_record& person, const context_ptr& context,
                                     const face_templates& faces, PersonId person_id) {
  const int subject = static_cast<int>(person_id.value);
  zvr::gallery_ptr all = zvr::create_gallery(context);
  std::set<FaceId> ids;
  std::map<int, FaceId> by_library_id;  // the library keeps 32 bits of a face id
  for (const auto& [id, bytes] : faces) {
    zvr::face_ptr face;
    try {
      face = zvr::unflatten_face(context, flat_template(bytes));
    } catch (const zvr::error& e) {
      warn_damaged_template(id, e);
      continue;
    }
    try {
      zvr::add_face(context, all, face.get(), subject, static_cast<int>(id.value));
    } catch (const zvr::error& e) {
      // Two faces of the person whose ids agree in their low 32 bits: the one refused stays out
      // of the person's clusters rather than keep the whole person from loading.
      TD_LOG(applog::WARNING) << "FaceRecognition: face " << id.value << " of person "
                              << person_id.value << " refused by zvr: " << e.what();
      continue;
    }
    // Leads back from zvr's id to the full one: face 4294967301 is 5 to zvr, and a cluster that
    // lists 5 must find 4294967301 again.
    by_library_id.emplace(static_cast<int>(id.value), id);
    ids.insert(id);
  }
  boost::this_thread::interruption_point();
  TD_LOG(applog::INFO) << "clustering person " << person_id.value << " with " << faces.size()
                       << " faces";
  const zvr::trimmed_cluster_list_ptr found =
      zvr::cluster_and_trim_gallery(context, all, kLinkThreshold);
  TD_LOG(applog::INFO) << "person " << person_id.value << " has " << found->num_clusters
                       << " clusters";

  // Keyed by members, so the order does not depend on how zvr lists the clusters; the comparison
  // with the old clusters needs that.
  std::map<std::set<FaceId>, zvr::gallery_ptr> clusters;
  int best_size = 0;
  for (int c = 0; c < found->num_clusters; ++c) {
    boost::this_thread::interruption_point();
    FaceId candidate;
    zvr::gallery_ptr gallery = zvr::create_gallery(context);
    std::set<FaceId> members;
    const zvr_id_list_type& trimmed = found->trimmed()[c];
    for (int k = 0; k < trimmed.length; ++k) {
      candidate = by_library_id.at(trimmed.ids[k]);
      members.insert(candidate);
      const auto it = faces.find(candidate);
      TD_ASSERT(it != faces.end());
      const zvr::face_ptr face = zvr::unflatten_face(context, flat_template(it->second));
      zvr::add_face(context, gallery, face.get(), subject, trimmed.ids[k]);
    }
    clusters[std::move(members)] = std::move(gallery);
    // The size is taken from clusters(), the candidate is the last id of the trimmed list. Sizes
    // 4, 6, 6 with candidates 9, 30, 12 make the thumbnail 9, then 30, then 12, since the smaller
    // id wins a tie.
    const int size = found->clusters()[c].length;
    if (size > best_size || (size == best_size && candidate < person.thumb_id)) {
      best_size = size;
      person.thumb_id = candidate;
    }
  }
  const bool changed =
      !std::equal(person.clusters.begin(), person.clusters.end(), clusters.begin(), clusters.end(),
                  [](const auto& a, const auto& b) { return a.first == b.first; });
  // Moved in after the last interruption point, so an interrupted run keeps the old clusters. The
  // ids include accepted faces that no trimmed list names.
  person.clusters = std::move(clusters);
  person.clustered_faces = std::move(ids);
  return changed;
}

// Each gallery must hold exactly one face, because a single score is read from the comparison.
std::optional<float> FaceRecognition::face_pair_score(const context_ptr& context, face_record& a,
                                                      face_record& b) {
  TD_ASSERT(zvr::get_num_faces(context, a.gal) == 1);
  TD_ASSERT(zvr::get_num_faces(context, b.gal) == 1);
  // A held face's gallery holds it under its own id: no id list needs to be fetched.
  const auto face_id = [&](const face_record& f) {
    return f.index ? static_cast<int>(face_id_of(f).value)
                   : zvr::get_face_id_list(context, f.gal)->ids[0];
  };
  const int id_a = face_id(a);
  const int id_b = face_id(b);
  const zvr::matrix_ptr m = zvr::compare_galleries(context, a.gal, b.gal);
  return linking_score(zvr::get_face_similarity_score(context, m, id_a, id_b));
}

// The threshold itself links: 3.0 gives 3.0, 2.9 gives no value. Linking tests only whether there
// is a value.
std::optional<float> linking_score(float score) {
  if (score >= kLinkThreshold) return score;
  return std::nullopt;
}

// Offers each cluster of the other photo, not yet seen, to the faces still without one. The first
// face that scores high enough takes it, not the best one. The count is of clusters compared,
// linked or not.
FaceRecognition::link_result FaceRecognition::link_with_image(const pair_scorer& score,
                                                              image_faces& other,
                                                              face_list& to_cluster,
                                                              std::set<ClusterId>& seen) {
  if (!has_unclustered(to_cluster)) return {false, 0};
  link_result result;
  for (auto& [id, f] : other) {
    if (!f.cluster_id || seen.count(*f.cluster_id)) continue;
    const ClusterId cluster = *f.cluster_id;
    bool compared = false;
    for (face_record* g : to_cluster) {
      if (g->cluster_id) continue;
      compared = true;
      if (score(*g, f)) {
        g->cluster_id = cluster;
        break;
      }
    }
    // The last open face was linked by an earlier cluster of this photo, so this one was not
    // compared and is neither counted nor marked seen.
    if (!compared) return result;
    // Marked even without a match: a cluster is judged once, by the first of its faces the walk
    // meets, and can take no second face of the photo.
    seen.insert(cluster);
    ++result.count;
  }
  return result;
}

// Visits the neighbours outwards in turn, older first: from C in A B C D E the order is B, D, A,
// E. Once one side runs out, the other goes on alone. Ends when no face is left to link, the limit
// is reached or both sides are done.
std::uint32_t walk_neighbours(FaceRecognition::internal& state,
                              FaceRecognition::image_record& image,
                              FaceRecognition::face_list& to_cluster, std::set<ClusterId>& seen,
                              const FaceRecognition::pair_scorer& score) {
  TD_ASSERT(image.date_entry.has_value());
  auto& by_date = state.images_by_date;
  auto older = *image.date_entry;
  auto newer = std::next(older);
  std::uint32_t total = 0;
  // Links with one photo; false when the walk is over.
  const auto link = [&](FaceRecognition::image_record& other) {
    const FaceRecognition::link_result r =
        FaceRecognition::link_with_image(score, other.faces, to_cluster, seen);
    if (!r.go_on) return false;
    total += r.count;
    return true;
  };
  while (true) {
    if (older != by_date.begin()) {
      --older;
      // The limit is checked after a whole photo, so the total can pass it by the rest of that
      // photo's clusters.
      if (!link(*older->second) || total >= kMaxClustersConsidered) break;
      if (newer != by_date.end()) {
        if (!link(*newer->second)) break;
        ++newer;
      }
    } else {
      if (newer == by_date.end() || !link(*newer->second)) break;
      ++newer;
    }
    if (total >= kMaxClustersConsidered) break;
  }
  return total;
}

// Each link changes what later comparisons may do, so one thread does the whole walk and the
// others return at once.
void FaceRecognition::update_clusters_work::operator()(int thread_index) {
  if (thread_index != 0) return;
  const context_ptr context = runner.context();
  if (loaded) {
    face_list added;
    add_loaded_faces(context, *loaded, added, state);
    for (face_record* f : added) {
      if (!f->cluster_id)
        to_cluster.push_back(f);
      else
        seen.insert(*f->cluster_id);  // one cluster never takes two faces of a photo
    }
  }
  TD_ASSERT(image->date_entry.has_value());
  TD_LOG(applog::INFO) << "FaceRecognition: clustering " << to_cluster.size() << " faces";
  const pair_scorer pair = score ? score : [context](face_record& a, face_record& b) {
    return face_pair_score(context, a, b);
  };
  total = walk_neighbours(state, *image, to_cluster, seen, pair);
  TD_LOG(applog::INFO) << "FaceRecognition: clustering done (" << total << " compares)";
}

// Takes the cluster ids of the photo's faces from the database, has the open faces compared, and
// stores the result. The early returns leave the caller's transaction open.
void FaceRecognition::update_clusters(std::optional<dba::upgrade_transaction>& transaction,
                                      internal& state, ImageId image, job_runner& runner) {
  const dba::db_sqlite& db = state.db;
  auto work = std::make_shared<update_clusters_work>(state, runner);
  Data::Lib::Faces faces(db);
  const std::uint32_t n = dba::select_set(faces.faceid, faces.clusterid)
                              .select(faces.imageid == image && dba::is_null(faces.personid) &&
                                      dba::is_not_null(faces.dirty_sem));
  // No return is needed here: the loop below then finds nothing to load or cluster, and the check
  // after it leaves.
  if (n == 0)
    TD_LOG(applog::WARNING) << "FaceRecognition: image " << image.value
                            << " has no faces (during clustering)";

  bool added = false;
  if (const auto it = state.images.find(image); it != state.images.end()) {
    work->image = &it->second;
  } else {
    Data::Lib::Images row(db);
    if (dba::select_set(row.image_date, row.image_date_orig).select(row.imageid == image) == 0) {
      TD_LOG(applog::WARNING) << "FaceRecognition: image " << image.value
                              << " record not found (during clustering)";
      return;  // no date to place it by: the photo is left out
    }
    work->image = state.add_image(image, recognition_date(row)).first;
    added = true;
  }

  std::set<FaceId> to_load;
  for (std::uint32_t r = 0; r < n; ++r) {
    faces.set_row(r);
    const FaceId id = faces.faceid.get();
    const auto f = work->image->faces.find(id);
    if (f == work->image->faces.end()) {
      to_load.insert(id);
    } else if (faces.clusterid.is_null()) {
      // The database decides: a cluster id held only in memory is dropped and the face is
      // clustered anew.
      f->second.cluster_id.reset();
      work->to_cluster.push_back(&f->second);
    } else {
      f->second.cluster_id = faces.clusterid.get();
      work->seen.insert(*f->second.cluster_id);
    }
  }
  if (!to_load.empty()) work->loaded = load_faces_with_templates(db, to_load);

  if (work->to_cluster.empty() && !work->loaded) {
    TD_LOG(applog::WARNING) << "FaceRecognition: image " << image.value
                            << " has no faces that need clustering";
    if (added) state.remove_image(image);  // nothing of it is held
    return;
  }
  // Ended before the long comparison, so rows may change meanwhile; write_clusters therefore reads
  // again which faces are still open.
  transaction.reset();
  try {
    runner.run(new parallel_job::handler_ptr<update_clusters_work>(work));
  } catch (...) {
    // An entry without faces must not stay behind when the job fails; one that holds faces is
    // kept.
    if (work->image->faces.empty()) state.remove_image(image);
    throw;
  }
  // A photo whose faces all lacked a usable template holds nothing.
  if (work->image->faces.empty()) state.remove_image(image);
  if (work->loaded) exclude_from_recognition(db, work->loaded->damaged);
  write_clusters(image, *work, db);
}

void FaceRecognition::write_clusters(ImageId image, update_clusters_work& work,
                                     const dba::db_sqlite& db) {
  dba::unique_transaction tr(db);
  Data::Lib::Faces faces(db);
  // A face that got a person or a cluster during the comparison is missing from this set and is
  // left as it is in the database.
  const std::set<FaceId> unclustered = dba::select_distinct_ids(
      faces.faceid, faces.imageid == image && dba::is_null(faces.personid) &&
                        dba::is_null(faces.clusterid) && dba::is_not_null(faces.dirty_sem));
  for (face_record* f : work.to_cluster) {
    const FaceId id = face_id_of(*f);
    if (!unclustered.count(id)) continue;
    // No neighbour matched, so the face starts a cluster of its own; two such faces of one photo
    // get two clusters. The id is also kept in the held record, where later walks can link to it.
    if (!f->cluster_id) {
      Data::Lib::FaceClusters clusters(db);
      clusters.face_count.set(0);
      clusters.insert(&clusters.clusterid);
      f->cluster_id = clusters.clusterid.get();
    }
    faces.clusterid.set(*f->cluster_id);
    faces.update(faces.faceid == id);
  }
  tr.commit();
}

}  // namespace Logic
