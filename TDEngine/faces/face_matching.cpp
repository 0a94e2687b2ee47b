/*
 * Scores unidentified faces against people and stores the results, in one path for dirty faces and
 * another for stale persons. In both, work is chosen under the caller's transaction, copied into a
 * shared work object and compared on the runner's worker, then written in a second transaction.
 * The write takes up only those ids whose dirty_sem still has the value seen at the choice, so a
 * row touched during the compare stays dirty for a later pass. Face and person records belong to
 * the recognition state and are used through raw pointers, so they must stay in place until the
 * worker is done.
 */
#include "TDEngine/faces/face_matching.hpp"

#include <boost/thread/thread.hpp>

#include "TDEngine/faces/face_clustering.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"
#include "zvr/extra.hpp"

namespace Logic {

using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

namespace face_matching {

constexpr float kLowestRawScore = -1.4f;

// Marks the service busy; the service loop clears the counter when it falls idle.
void set_active(const dba::db_sqlite& db) {
  dba::shared_transaction tr(db);
  Notifier::set_counter("RecognitionActive", 1);
}

// The default scorer holds its own copy of the context pointer, so it doesn't depend on the
// caller's variable.
FaceRecognition::person_scorer scorer_or_default(const FaceRecognition::person_scorer& score,
                                                 const FaceRecognition::context_ptr& context) {
  if (score) return score;
  return [context](FaceRecognition::face_record& f, FaceRecognition::person_record& p) {
    return FaceRecognition::face_person_score(f, p, context);
  };
}

template <class Work>
void run_on_worker(FaceRecognition::job_runner& runner, const std::shared_ptr<Work>& work) {
  // The handler shares ownership of the work, because the callers read its results after run
  // returns.
  runner.run(new parallel_job::handler_ptr<Work>(work));
}

// Those of `chosen` whose stored dirty_sem (of the rows above 0) still equals the chosen one.
template <class Id>
std::set<Id> unchanged(const std::map<Id, std::uint32_t>& chosen,
                       const std::map<Id, std::uint32_t>& stored) {
  std::set<Id> out;
  // With chosen {7: 2, 9: 1} and stored {7: 3, 9: 1} only 9 is kept. An id absent from `stored`,
  // because it was cleaned or deleted meanwhile, counts as changed too.
  for (const auto& [id, value] : chosen)
    if (const auto it = stored.find(id); it != stored.end() && it->second == value) out.insert(id);
  return out;
}

std::map<FaceId, std::uint32_t> dirty_faces_stored(const dba::db_sqlite& db) {
  Data::Lib::Faces faces(db);
  return dba::select_distinct_keys(faces.faceid, faces.dirty_sem,
                                   dba::greater(faces.dirty_sem, 0u));
}

void log_comparing(std::size_t faces, std::size_t persons) {
  TD_LOG(applog::INFO) << "FaceRecognition: comparing " << faces << " faces to " << persons
                       << " persons";
}

}  // namespace face_matching

std::optional<float> best_person_score(std::span<const cluster_raw_score> clusters,
                                       const std::function<float(unsigned, float)>& correct) {
  // Starts below the accepted range, so an empty span, or one with every raw score skipped, ends
  // as no score.
  float best = -1.0f;
  for (const cluster_raw_score& c : clusters) {
    // A skipped cluster never reaches `correct`. With raw scores -1.5 and 0.3, only the second is
    // corrected and can become the best.
    if (c.raw < face_matching::kLowestRawScore) continue;
    best = std::max(best, correct(c.faces, c.raw));
  }
  // A corrected best of exactly 0.0 is still a score, while -0.2 is not.
  if (best >= 0.0f) return best;
  return std::nullopt;
}

std::optional<float> FaceRecognition::face_person_score(face_record& face, person_record& person,
                                                        const context_ptr& context) {
  // The face's gallery holds it alone, under subject id -faceid (one_face_gallery): no library
  // call per comparison to read it back.
  const int subject = -static_cast<int>(face_id_of(face).value);
  std::vector<cluster_raw_score> raws;
  raws.reserve(person.clusters.size());
  for (const auto& [ids, gallery] : person.clusters) {
    // Only the first subject of the cluster's gallery is compared, so the gallery must hold at
    // least one.
    const int target = zvr::get_subject_id_list(context, gallery)->ids[0];
    const zvr::matrix_ptr m = zvr::compare_galleries(context, face.gal, gallery);
    const float raw = zvr::get_subject_similarity_score(context, m, subject, target);
    // The cluster's face count goes along because the correction depends on it as well as on the
    // raw score.
    raws.push_back({static_cast<unsigned>(zvr::get_num_faces(context, gallery)), raw});
  }
  return best_person_score(raws, zvr::correct_score);
}

// ---- face update ----------------------------------------------------------------------------

void FaceRecognition::update_faces_work::operator()(int thread_index) {
  // Thread 0 does the whole job, so the results and the recognition state need no locking between
  // worker threads.
  if (thread_index != 0) return;
  const context_ptr context = runner.context();
  std::size_t damaged = 0;
  if (loaded) {
    add_loaded_faces(context, *loaded, faces, state);
    damaged = loaded->damaged.size();
  }
  // A template the library refused leaves its face out (it is excluded after the job).
  TD_ASSERT(faces.size() + damaged == faces_needed);
  face_matching::log_comparing(faces.size(), persons.size());
  const person_scorer s = face_matching::scorer_or_default(score, context);
  // Results are keyed by face first, as write_suspects needs them. A face that scores against
  // nobody gets no entry, yet it still loses its old suspects and is marked clean.
  for (auto& [person_id, person] : persons)
    for (face_record* face : faces)
      if (const std::optional<float> v = s(*face, *person))
        results[face_id_of(*face)][person_id] = *v;
  TD_LOG(applog::INFO) << "FaceRecognition: compare done";
}

void FaceRecognition::update_faces(std::optional<dba::upgrade_transaction>& transaction,
                                   internal& state, dirty_faces_map& dirty_faces,
                                   job_runner& runner, person_scorer score) {
  const dba::db_sqlite& db = state.db;
  auto work = std::make_shared<update_faces_work>(state, runner);
  work->score = std::move(score);
  {
    Data::Lib::Persons persons(db);
    work->persons.reserve(state.persons.size());
    // Stale persons are left out, since their own update scores them. A clean person without a
    // record in memory is skipped.
    for (PersonId id : dba::select_distinct_ids(persons.personid, persons.dirty_sem == 0u))
      if (const auto it = state.persons.find(id); it != state.persons.end())
        work->persons.emplace_back(id, &it->second);
  }
  // With nobody to compare against, the faces are marked clean at once. Left dirty, they would be
  // chosen again on the next pass.
  if (work->persons.empty()) {
    std::set<FaceId> ids;
    for (const auto& [id, value] : dirty_faces) ids.insert(id);
    dba::unique_transaction tr(db);
    Data::Lib::Faces faces(db);
    faces.dirty_sem.set(0u);
    faces.update(dba::in_values(faces.faceid, ids));
    tr.commit();
  } else {
    std::set<FaceId> to_load;
    for (const auto& [id, value] : dirty_faces) {
      const auto jt = state.m_image_by_face.find(id);
      if (jt == state.m_image_by_face.end()) {
        to_load.insert(id);
        continue;
      }
      const auto kt = jt->second->faces.find(id);
      // The face index and the image's own face map must agree: an indexed face is found in its
      // image.
      TD_ASSERT(kt != jt->second->faces.end());
      work->faces.push_back(&kt->second);
    }
    if (!to_load.empty()) {
      work->loaded = load_faces_with_templates(db, to_load);
      // Ids still in to_load after the load have no face to compare, so they leave dirty_faces
      // before the count below is taken.
      for (FaceId missing : to_load) dirty_faces.erase(missing);
    }
    // The worker asserts this number. With 5 dirty faces, 3 in memory and 2 to load of which 1 is
    // missing, it is 4, matching 3 faces plus 1 loaded or damaged.
    work->faces_needed = static_cast<unsigned>(dirty_faces.size());
  }
  if (dirty_faces.empty() || work->persons.empty()) {
    TD_LOG(applog::DEBUG) << "no faces to update";
    return;
  }
  face_matching::set_active(db);
  // From here on the database may change, so everything the worker needs from it has already been
  // copied into the work object.
  transaction.reset();
  // If this throws, nothing is written and the faces keep their dirty_sem, so a later pass chooses
  // them again.
  face_matching::run_on_worker(runner, work);
  // Comes before write_suspects, which reads dirty_sem afresh and so sees what the exclusion
  // stored.
  if (work->loaded) exclude_from_recognition(db, work->loaded->damaged);
  write_suspects(dirty_faces, *work, db);
}

void FaceRecognition::write_suspects(const dirty_faces_map& dirty_faces, update_faces_work& work,
                                     const dba::db_sqlite& db) {
  dba::upgrade_transaction read(db);
  const std::set<FaceId> to_write =
      face_matching::unchanged(dirty_faces, face_matching::dirty_faces_stored(db));
  if (to_write.empty()) return;

  dba::unique_transaction tr(read);
  Data::Lib::FaceSuspects suspects(db);
  {
    Data::Lib::Persons persons(db);
    // Only rows of clean persons are replaced. Rows of stale persons stay until the person update
    // rewrites them.
    suspects.deleteWhere(
        dba::in_values(suspects.faceid, to_write) &&
        dba::in_subquery(suspects.personid,
                         dba::select_set(persons.personid).sql(persons.dirty_sem == 0u)));
  }
  for (const auto& [face, scores] : work.results) {
    if (!to_write.count(face)) continue;
    for (const auto& [person, value] : scores) {
      suspects.faceid.set(face);
      suspects.personid.set(person);
      suspects.zvr_score.set(value);
      // A person turned dirty meanwhile kept its row: it is scored again soon.
      if (suspects.insert_or_ignore() != 1)
        TD_LOG(applog::INFO) << "failed to insert suspect " << value << " for face " << face.value
                             << " (person probably queued to re-compute)";
    }
  }
  Data::Lib::Faces faces(db);
  // Must follow the inserts, because the suggestions are derived from the suspects.
  faces.update_suggestions(to_write);
  Data::Lib::Faces clean(db);
  clean.dirty_sem.set(0u);
  clean.update(dba::in_values(clean.faceid, to_write));
  tr.commit();
}

// ---- person update --------------------------------------------------------------------------

void FaceRecognition::update_persons_work::operator()(int thread_index) {
  if (thread_index != 0) return;
  const context_ptr context = runner.context();
  std::vector<person_record*> person_list;
  for (const auto& [person_id, value] : stale_persons) {
    const auto jt = person_templates.find(person_id);
    // Persons without faces in recognition are cleared earlier in the service's pass, so each one
    // here should have templates.
    TD_ASSERT(jt != person_templates.end());
    TD_ASSERT(!jt->second.empty());
    // Creates an empty record for a person not yet in memory. It can't equal the non-empty
    // template list, so the person is clustered. The address is kept below and must survive later
    // insertions.
    person_record& rec = state.persons[person_id];
    // Compares face ids in order, not templates. Clustered faces {3, 5, 8} against templates for
    // {3, 5} differ, while a person made stale with the same faces is neither clustered nor scored
    // again.
    const bool same =
        std::equal(rec.clustered_faces.begin(), rec.clustered_faces.end(), jt->second.begin(),
                   jt->second.end(), [](FaceId a, const auto& b) { return a == b.first; });
    if (!same && cluster_person(rec, context, jt->second, person_id)) {
      // Both lists grow together, so index i means the same person in each.
      person_list.push_back(&rec);
      person_changed.push_back(person_id);
    }
    // A person whose every template was refused has no representative face.
    if (thumbnail_candidates.count(person_id) && !rec.thumb_id.is_null())
      new_thumbnails[person_id] = rec.thumb_id;
    jt->second.clear();
  }
  TD_ASSERT(person_list.size() == person_changed.size());
  if (person_changed.empty()) return;

  face_list faces;
  faces.reserve(state.m_image_by_face.size());
  for (auto& [image_id, image] : state.images)
    for (auto& [face_id, face] : image.faces) faces.push_back(&face);
  TD_ASSERT(faces.size() == state.m_image_by_face.size());
  face_matching::log_comparing(faces.size(), person_list.size());
  const person_scorer s = face_matching::scorer_or_default(score, context);
  // Alternate directions: the faces last compared are still warm in the cache.
  for (std::size_t i = 0; i < person_list.size(); ++i) {
    // Lets a stop request take effect between two persons instead of after the whole comparison.
    boost::this_thread::interruption_point();
    auto& out = results[person_changed[i]];
    const auto score_one = [&](face_record* face) {
      if (const std::optional<float> v = s(*face, *person_list[i])) out[face_id_of(*face)] = *v;
    };
    if (i % 2 == 0)
      std::for_each(faces.begin(), faces.end(), score_one);
    else
      std::for_each(faces.rbegin(), faces.rend(), score_one);
  }
  TD_LOG(applog::INFO) << "FaceRecognition: compare done";
}

bool FaceRecognition::update_persons(std::optional<dba::upgrade_transaction>& transaction,
                                     internal& state, stale_persons_map& stale_persons,
                                     std::optional<ImageId> image_limit, job_runner& runner,
                                     person_scorer score) {
  const dba::db_sqlite& db = state.db;
  auto work = std::make_shared<update_persons_work>(state, runner);
  work->score = std::move(score);
  // Takes over the caller's map, which is left empty.
  work->stale_persons.swap(stale_persons);
  stale_persons.clear();
  std::set<PersonId> ids;
  for (const auto& [id, value] : work->stale_persons) ids.insert(id);
  {
    Data::Lib::Persons persons(db);
    work->thumbnail_candidates = dba::select_distinct_ids(
        persons.personid, dba::in_values(persons.personid, ids) &&
                              (persons.thumb_auto || dba::is_null(persons.thumbid)));
    Data::Lib::FacesWithTemplates rows(db);
    const std::uint32_t n = dba::select_set(rows.faceid, rows.zvr_template, rows.personid)
                                .select(dba::in_values(rows.personid, ids));
    for (std::uint32_t r = 0; r < n; ++r) {
      rows.set_row(r);
      work->person_templates[rows.personid.get()][rows.faceid.get()] = rows.zvr_template.get();
    }
  }
  face_matching::set_active(db);
  transaction.reset();
  try {
    face_matching::run_on_worker(runner, work);
  } catch (...) {
    // Clustered in memory but never written: the retry must see them as changed.
    for (PersonId id : ids) state.remove_person(id);
    throw;
  }
  return write_person_results(image_limit, *work, db);
}

bool FaceRecognition::write_person_results(std::optional<ImageId> image_limit,
                                           update_persons_work& work, const dba::db_sqlite& db) {
  dba::upgrade_transaction read(db);
  Data::Lib::Persons persons(db);
  const dba::sql_boolean dirty = dba::greater(persons.dirty_sem, 0u);
  // No clusters changed, so the stored suspects still hold and only the dirty marks of untouched
  // persons are cleared.
  if (work.person_changed.empty()) {
    const std::set<PersonId> clean = face_matching::unchanged(
        work.stale_persons, dba::select_distinct_keys(persons.personid, persons.dirty_sem, dirty));
    if (!clean.empty()) {
      dba::unique_transaction tr(read);
      Data::Lib::Persons done(db);
      done.dirty_sem.set(0u);
      done.update(dba::in_values(done.personid, clean));
      tr.commit();
    }
    return false;
  }

  std::set<PersonId> unchanged_set;
  std::map<PersonId, FaceId> thumbs;
  const std::uint32_t n =
      dba::select_set(persons.personid, persons.dirty_sem, persons.thumb_auto, persons.thumbid)
          .select(dirty);
  for (std::uint32_t r = 0; r < n; ++r) {
    persons.set_row(r);
    const PersonId id = persons.personid.get();
    const auto it = work.stale_persons.find(id);
    // A person chosen at dirty_sem 2 that now has 3 is skipped and stays stale for another pass.
    if (it == work.stale_persons.end() || it->second != persons.dirty_sem.get()) continue;
    unchanged_set.insert(id);
    const auto t = work.new_thumbnails.find(id);
    if (t == work.new_thumbnails.end()) continue;
    // Checked against the current row, as the thumbnail may have been set during the compare. One
    // that is present and not automatic is kept.
    if (persons.thumbid.is_null() ||
        (persons.thumb_auto.get() && persons.thumbid.get() != t->second))
      thumbs[id] = t->second;
  }
  if (unchanged_set.empty()) return false;

  std::set<PersonId> rewrite;
  for (PersonId id : work.person_changed)
    if (unchanged_set.count(id)) rewrite.insert(id);
  Data::Lib::FaceSuspects suspects(db);
  // Read before the delete, since faces that only lose a suspect need new suggestions too. If old
  // rows name faces 1 and 2 and new scores name 2 and 3, all three are affected.
  std::set<FaceId> affected =
      dba::select_distinct_ids(suspects.faceid, dba::in_values(suspects.personid, rewrite));

  dba::unique_transaction tr(read);
  suspects.deleteWhere(dba::in_values(suspects.personid, rewrite));
  for (const auto& [person, scores] : work.results) {
    if (!rewrite.count(person)) continue;
    for (const auto& [face, value] : scores) {
      affected.insert(face);
      suspects.faceid.set(face);
      suspects.personid.set(person);
      suspects.zvr_score.set(value);
      // A plain insert is enough: these persons' rows were just deleted and each pair occurs once
      // in the results.
      suspects.insert();
    }
  }
  Data::Lib::Faces faces(db);
  const bool changed = faces.update_suggestions(affected);
  if (image_limit) {
    // Those faces were not in memory, so not compared with the changed persons.
    Data::Lib::Faces older(db);
    // In SQL, NULL + 1 stays NULL, so faces outside recognition remain outside.
    older.dirty_sem.set(older.dirty_sem + 1);
    older.update(dba::less_equal(older.imageid, *image_limit) && dba::is_null(older.personid));
  }
  for (const auto& [person, face] : thumbs) {
    Data::Lib::Persons row(db);
    row.thumbid.set(face);
    // A missing thumbnail filled in here becomes automatic, so later updates may replace it.
    row.thumb_auto.set(true);
    row.serial_number.set(row.serial_number + 1);
    row.update_rows(person);
  }
  Data::Lib::Persons done(db);
  // Covers untouched persons whose clusters stayed the same as well as the rewritten ones, in the
  // same commit as their suspects.
  done.dirty_sem.set(0u);
  done.update(dba::in_values(done.personid, unchanged_set));
  tr.commit();
  return changed;
}

}  // namespace Logic
