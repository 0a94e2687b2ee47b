#include "TDEngine/faces/recognition_loading.hpp"

#include <boost/thread/thread.hpp>

#include "TDEngine/ui_core/notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"

namespace Logic {

using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

namespace {

constexpr const char* kActiveCounter = "RecognitionActive";
constexpr const char* kFinishedLoad = "FaceRecognition: finished load";

template <class Work>
void run_on_worker(FaceRecognition::job_runner& runner, const std::shared_ptr<Work>& work) {
  runner.run(new parallel_job::handler_ptr<Work>(work));
}

// Runs a job record its caller still makes (no shared pointer owns it yet). The worker uses
// the record until the job ends, so the wait for it may not be cut short: interruption is held
// back while it runs and honoured once it has ended.
template <class Work>
void run_borrowed(FaceRecognition::job_runner& runner, Work& work) {
  class borrowed : public parallel_job::handler_base {
   public:
    explicit borrowed(Work& work) : work_(work) {}
    void run(int thread_index) override { work_(thread_index); }

   private:
    Work& work_;
  };
  {
    boost::this_thread::disable_interruption whole_job;
    runner.run(new borrowed(work));
  }
  boost::this_thread::interruption_point();
}

}  // namespace

FaceRecognition::internal::load_unidentified_work::load_unidentified_work(
    internal& state, job_runner& runner, const dba::detail::transaction& tr,
    std::size_t batch_bytes)
    : state(state), runner(runner) {
  const dba::db_sqlite db = tr.db();
  TD_LOG(applog::INFO) << "FaceRecognition: loading unidentified faces";

  Data::Lib::Faces settled(db);
  const dba::sql_boolean unidentified = settled.dirty_sem == 0u && dba::is_null(settled.personid);
  Data::Lib::Images images(db);
  const std::uint32_t n =
      dba::select_set(images.imageid, images.image_date, images.image_date_orig)
          .select(
              images.present &&
              dba::in_subquery(images.imageid, dba::select_set(settled.imageid).sql(unidentified)));
  for (std::uint32_t row = 0; row < n; ++row) {
    images.set_row(row);
    image_date_map[images.imageid.get()] = recognition_date(images);
  }

  Data::Lib::FacesImages joined(db);
  const dba::sql_boolean joined_unidentified =
      joined.present && joined.dirty_sem == 0u && dba::is_null(joined.personid);
  dba::select_distinct_keys(joined_unidentified, joined.faceid, joined.imageid, face_image_map);
  dba::select_distinct_keys(joined_unidentified, joined.faceid, joined.clusterid, face_cluster_map);

  // Only the newest photos' faces within the bound get galleries.
  dba::sql_boolean limit = dba::sql_boolean::constant(true);
  if (const std::optional<ImageId> last = unidentified_image_limit(db, state.max_unknown))
    limit = dba::greater(joined.imageid, *last);
  boost::this_thread::yield();

  // Row by row: holding every template at once and then their galleries too would take about
  // twice the memory the galleries need.
  Data::Lib::FaceTemplates stored(db);
  std::size_t gathered = 0;
  std::optional<FaceId> previous;
  dba::select_set(stored.faceid, stored.zvr_template)
      .select_each(
          [&] {
            // In key order (the table's, which its IN list keeps too), so that batch by batch
            // the photos enter the state in the order of one read of them all.
            const FaceId id = stored.faceid.get();
            TD_ASSERT(!previous || *previous < id);
            previous = id;
            const stdx::binary& bytes = stored.zvr_template.get();
            gathered += bytes.size();
            templates.emplace(id, bytes);
            if (gathered < batch_bytes) return;
            run_borrowed(runner, *this);
            gathered = 0;
          },
          dba::in_subquery(stored.faceid,
                           dba::select_set(joined.faceid).sql(joined_unidentified && limit)));
}

std::optional<ImageId> unidentified_image_limit(const dba::db_sqlite& db, unsigned bound) {
  Data::Lib::FacesImages newest(db);
  const std::uint32_t beyond =
      dba::select_set(newest.imageid)
          .select(
              newest.present && dba::is_not_null(newest.dirty_sem) && dba::is_null(newest.personid),
              dba::sql_boolean::constant(true), dba::order_by(newest.imageid, dba::descending),
              dba::select_limit{1, static_cast<std::int32_t>(bound)});
  if (beyond == 0) return std::nullopt;
  TD_ASSERT(beyond == 1);
  newest.set_row(0);
  const ImageId last = newest.imageid.get();
  TD_LOG(applog::INFO) << "limiting to unidentified faces with image id > " << last.value;
  return last;
}

void FaceRecognition::internal::load_unidentified_work::operator()(int thread_index) {
  if (thread_index != 0) return;
  const context_ptr context = runner.context();
  for (auto& [id, bytes] : templates) {
    const auto jt = face_image_map.find(id);
    TD_ASSERT(jt != face_image_map.end());
    zvr::gallery_ptr gallery;
    try {
      gallery = one_face_gallery(context, bytes, id);
    } catch (const zvr::error& e) {
      warn_damaged_template(id, e);
      damaged.insert(id);
      bytes = stdx::binary();
      continue;
    }
    image_record* image = nullptr;
    if (const auto it = state.images.find(jt->second); it != state.images.end()) {
      image = &it->second;
    } else {
      const auto dt = image_date_map.find(jt->second);
      TD_ASSERT(dt != image_date_map.end());
      image = state.add_image(jt->second, dt->second).first;
    }
    face_record& face = image->faces[id];
    if (const auto c = face_cluster_map.find(id); c != face_cluster_map.end())
      face.cluster_id = c->second;
    face.gal = std::move(gallery);
    state.index_face(id, face, *image);
    bytes = stdx::binary();
  }
  templates.clear();
}

namespace {

template <class Work>
std::shared_ptr<Work> read_work(FaceRecognition::internal& state,
                                FaceRecognition::job_runner& runner) {
  // Read under a shared level, ended before the job: no level is held while the worker builds
  // the last batch of galleries, and the unique level that follows may not nest in a shared one.
  dba::shared_transaction tr(state.db);
  Notifier::set_counter(kActiveCounter, 1);
  return std::make_shared<Work>(state, runner, tr);
}

}  // namespace

void FaceRecognition::load_unidentified(internal& state, job_runner& runner) {
  const auto work = read_work<internal::load_unidentified_work>(state, runner);
  run_on_worker(runner, work);
  {
    dba::unique_transaction clean(state.db);
    Data::Lib::FaceClusters clusters(state.db);
    clusters.deleteWhere(clusters.face_count == 0u);
    clean.commit();
  }
  exclude_from_recognition(state.db, work->damaged);
  TD_LOG(applog::INFO) << kFinishedLoad;
}

FaceRecognition::internal::load_people_work::load_people_work(internal& state, job_runner& runner,
                                                              const dba::detail::transaction& tr)
    : state(state), runner(runner) {
  const dba::db_sqlite db = tr.db();
  TD_LOG(applog::INFO) << "FaceRecognition: loading persons";
  Data::Lib::Persons settled(db);
  std::set<PersonId> loaded;
  for (const auto& [id, person] : state.persons) loaded.insert(id);
  Data::Lib::FacesWithTemplates rows(db);
  const std::uint32_t n =
      dba::select_set(rows.faceid, rows.zvr_template, rows.personid)
          .select(
              dba::in_subquery(rows.personid,
                               dba::select_set(settled.personid).sql(settled.dirty_sem == 0u)) &&
              dba::not_in_values(rows.personid, loaded));
  for (std::uint32_t row = 0; row < n; ++row) {
    rows.set_row(row);
    person_templates[rows.personid.get()][rows.faceid.get()] = rows.zvr_template.get();
  }
}

void FaceRecognition::internal::load_people_work::operator()(int thread_index) {
  if (thread_index != 0) return;
  const context_ptr context = runner.context();
  for (auto& [id, faces] : person_templates) {
    // A person enters the state only once clustered: a half-made record would be skipped by
    // every later load and never score.
    person_record person;
    if (const auto it = state.persons.find(id); it != state.persons.end()) person = it->second;
    cluster_person(person, context, faces, id);
    state.persons[id] = std::move(person);
    faces.clear();
  }
}

void FaceRecognition::load_people(internal& state, job_runner& runner) {
  const auto work = read_work<internal::load_people_work>(state, runner);
  run_on_worker(runner, work);
  TD_LOG(applog::INFO) << kFinishedLoad;
}

}  // namespace Logic
