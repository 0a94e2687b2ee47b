#include "TDEngine/faces/face_recognition_service.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/faces/face_clustering.hpp"
#include "TDEngine/faces/face_matching.hpp"
#include "TDEngine/faces/recognition_changes.hpp"
#include "TDEngine/faces/recognition_loading.hpp"
#include "TDEngine/ui_core/active_query.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"

namespace Logic {

using Data::Lib::ImageId;
using Data::Lib::PersonId;
using FR = FaceRecognition;

namespace face_recognition_service {

using clock = recognition_settings::clock;
using queue_lock = std::unique_lock<std::mutex>;

constexpr std::size_t kMaxPersonsPerRun = 10;

// The recognition thread's own state: it survives a failed pass.
struct thread_state {
  explicit thread_state(const recognition_settings& s)
      : settings(s), rng(s.seed ? *s.seed : std::random_device{}()) {}

  const recognition_settings& settings;
  bool unidentified_wanted = false;
  bool unidentified_loaded = false;
  bool persons_wanted = false;
  bool persons_loaded = false;
  // A person update changed some face's suggestion since the service was last idle.
  bool suggestions_changed = false;
  // Set for one pass: only unidentified faces of photos with a larger id are considered.
  std::optional<ImageId> image_limit;
  std::unique_ptr<FR::job_runner> runner;
  clock::time_point idle_since;
  std::mt19937 rng;

  FR::job_runner& job_runner() {
    if (!runner) runner = std::make_unique<FR::job_runner>();
    return *runner;
  }
  // The runner a loaded kind of faces needs.
  FR::job_runner& loaded_runner() {
    TD_ASSERT(runner);
    return *runner;
  }
  clock::time_point now() const { return settings.now ? settings.now() : clock::now(); }
  // Ends the runner's worker and releases the face-library contexts it holds. Joining is not
  // interrupted: the thread may be asked to stop meanwhile.
  void destroy_runner() {
    boost::this_thread::disable_interruption joining;
    runner.reset();
  }
};

// A stop the thread did not see as an interruption. Requires the queue mutex.
void throw_if_stopping(const FR::internal& state) {
  if (!state.stopping) return;
  TD_LOG(applog::WARNING) << "interrupted missed";
  throw boost::thread_interrupted();
}

// Asked when a commit modified some tables: faces or persons wake the thread.
struct change_listener {
  std::weak_ptr<FR::internal> state;
  bool operator()(const dba::db_sqlite&, const std::set<std::string>& tables) const {
    if (!tables.count("main.faces") && !tables.count("main.persons")) return true;
    const std::shared_ptr<FR::internal> s = state.lock();
    if (!s) return false;
    enqueue_change(*s, std::make_shared<FR::internal::nop_item>());
    return true;
  }
};

// D0: with more unidentified faces than the bound, the older photos leave memory.
void apply_image_limit(FR::internal& state, thread_state& t) {
  t.image_limit = unidentified_image_limit(state.db, state.max_unknown);
  if (!t.image_limit) return;
  for (auto it = state.images.begin(); it != state.images.end() && it->first <= *t.image_limit;) {
    const ImageId id = (it++)->first;
    TD_LOG(applog::INFO) << "removing faces for image " << id.value;
    state.remove_image(id);
  }
}

// People whose every face was deleted or left recognition: their suspects go, the suggestions
// they held are recomputed and they count as processed. False when there is none.
bool clean_up_faceless_persons(FR::internal& state, dba::upgrade_transaction& transaction,
                               queue_lock& lock) {
  Data::Lib::Persons persons(state.db);
  Data::Lib::Faces faces(state.db);
  const std::set<PersonId> faceless = dba::select_distinct_ids(
      persons.personid,
      dba::greater(persons.dirty_sem, 0u) &&
          dba::logical_not(dba::exists(
              dba::select_set(faces.personid)
                  .sql(faces.personid == persons.personid && dba::is_not_null(faces.dirty_sem)))));
  if (faceless.empty()) return false;
  for (PersonId id : faceless) state.remove_person(id);
  lock.unlock();
  dba::unique_transaction tr(transaction);
  drop_suspects(state.db, faceless);
  Data::Lib::Persons cleared(state.db);
  cleared.dirty_sem.set(0u);
  cleared.update(dba::in_values(cleared.personid, faceless));
  tr.commit();
  return true;
}

// D4: the present photos with unidentified faces still without a cluster.
std::set<ImageId> images_to_cluster(const FR::internal& state, const thread_state& t) {
  Data::Lib::Faces faces(state.db);
  dba::sql_boolean unclustered = dba::is_null(faces.personid) && dba::is_null(faces.clusterid) &&
                                 dba::is_not_null(faces.dirty_sem);
  if (t.image_limit) unclustered = dba::greater(faces.imageid, *t.image_limit) && unclustered;
  Data::Lib::Images images(state.db);
  return dba::select_distinct_ids(
      images.imageid,
      images.present &&
          dba::in_subquery(images.imageid, dba::select_set(faces.imageid).sql(unclustered)));
}

// Nothing to do: the UI's face queries are refreshed when suggestions changed, the service is
// marked idle, and the thread sleeps until an item arrives, releasing memory after idle periods.
void fall_idle(FR::internal& state, thread_state& t,
               std::optional<dba::upgrade_transaction>& transaction, queue_lock& lock) {
  if (t.suggestions_changed) {
    dba::unique_transaction tr(*transaction);
    ActiveQuery::priority_hint(state.db, Data::Lib::Faces(state.db).full_name());
    tr.commit();
    t.suggestions_changed = false;
  }
  {
    dba::shared_transaction tr(state.db);
    Notifier::set_counter("RecognitionActive", 0);
  }
  // Ended before the mutex is taken: a commit of this thread that only completes with the
  // service transaction calls the change listener, which takes the mutex.
  transaction.reset();
  lock.lock();
  if (!state.queue.empty()) return;
  // The idle time is taken before the line that tells it: a clock moved on after the line
  // counts.
  t.idle_since = t.now();
  TD_LOG(applog::INFO) << "FaceRecognition: queue empty (sleeping)";
  const auto woken = [&state] { return !state.queue.empty() || state.stopping; };
  while (state.queue.empty()) {
    if (t.runner && t.now() - t.idle_since >= t.settings.idle_release) {
      if (!state.persons.empty()) {
        t.idle_since = t.now();
        TD_LOG(applog::INFO) << "FaceRecognition: releasing person templates";
        t.persons_loaded = t.persons_wanted = false;
        state.persons.clear();
      } else {
        TD_LOG(applog::INFO) << "FaceRecognition: releasing unidentified templates";
        t.unidentified_loaded = t.unidentified_wanted = false;
        state.m_image_by_face.clear();
        state.images_by_date.clear();
        state.images.clear();
        TD_LOG(applog::INFO) << "FaceRecognition: releasing recognition context";
        t.destroy_runner();
      }
    }
    if (t.runner)
      state.queue_cv.wait_for(lock, t.settings.idle_wake, woken);
    else
      state.queue_cv.wait(lock, woken);
    boost::this_thread::interruption_point();
    throw_if_stopping(state);
  }
}

// Looks for work in its fixed order with the queue mutex held; the first step that finds some
// releases the mutex, does it and ends the pass.
void discover(FR::internal& state, thread_state& t,
              std::optional<dba::upgrade_transaction>& transaction, queue_lock& lock) {
  apply_image_limit(state, t);

  if (clean_up_faceless_persons(state, *transaction, lock)) return;

  Data::Lib::Persons persons(state.db);
  FR::stale_persons_map stale = dba::select_distinct_keys(persons.personid, persons.dirty_sem,
                                                          dba::greater(persons.dirty_sem, 0u));
  if (!stale.empty()) {
    if (stale.size() > kMaxPersonsPerRun) {
      stale.erase(std::next(stale.begin(), kMaxPersonsPerRun), stale.end());
      TD_ASSERT(stale.size() == kMaxPersonsPerRun);
    }
    lock.unlock();
    if (!t.unidentified_loaded)
      t.unidentified_wanted = true;
    else if (FR::update_persons(transaction, state, stale, t.image_limit, t.loaded_runner(),
                                t.settings.score))
      t.suggestions_changed = true;
    return;
  }

  // New and changed faces wait until no person is stale. The face update scores them against
  // clean persons only, and a stale person's own update scores only the faces in memory, and
  // only when its clusters changed: faces that an undone naming gives back would meet neither.
  Data::Lib::FacesImages joined(state.db);
  const dba::sql_boolean in_limit = t.image_limit ? dba::greater(joined.imageid, *t.image_limit)
                                                  : dba::sql_boolean::constant(true);
  FR::dirty_faces_map dirty_faces =
      dba::select_distinct_keys(joined.faceid, joined.dirty_sem,
                                joined.present && in_limit && dba::is_null(joined.personid) &&
                                    dba::greater(joined.dirty_sem, 0u));
  if (!dirty_faces.empty()) {
    lock.unlock();
    if (t.persons_loaded)
      FR::update_faces(transaction, state, dirty_faces, t.loaded_runner(), t.settings.score);
    else
      t.unidentified_wanted = t.persons_wanted = true;
    return;
  }

  const std::set<ImageId> images = images_to_cluster(state, t);
  if (!images.empty()) {
    lock.unlock();
    // At random, so that no photo waits behind the others for ever.
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, images.size() - 1)(t.rng);
    const ImageId image = *std::next(images.begin(), static_cast<std::ptrdiff_t>(at));
    if (t.unidentified_loaded)
      FR::update_clusters(transaction, state, image, t.loaded_runner());
    else
      t.unidentified_wanted = true;
    return;
  }

  lock.unlock();
  fall_idle(state, t, transaction, lock);
}

void pass(FR::internal& state, thread_state& t) {
  boost::this_thread::interruption_point();
  {
    queue_lock lock(state.queue_mutex);
    throw_if_stopping(state);
  }
  if (t.unidentified_wanted && !t.unidentified_loaded) {
    FR::load_unidentified(state, t.job_runner());
    t.unidentified_loaded = true;
  }
  if (t.persons_wanted && !t.persons_loaded) {
    FR::load_people(state, t.job_runner());
    t.persons_loaded = true;
  }
  struct end_of_pass {
    thread_state& t;
    ~end_of_pass() { t.image_limit.reset(); }
  } clear_limit{t};
  std::optional<dba::upgrade_transaction> transaction(std::in_place, state.db);
  // Released before the service transaction, whose end may complete a commit.
  queue_lock lock(state.queue_mutex);
  if (!state.queue.empty()) {
    const std::shared_ptr<FR::internal::item_type> item = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    item->apply(state, *transaction);
    return;
  }
  discover(state, t, transaction, lock);
}

// The rest after a failed pass; false when the service stops meanwhile.
bool rest(FR::internal& state, std::chrono::milliseconds pause) {
  queue_lock lock(state.queue_mutex);
  state.queue_cv.wait_for(lock, pause, [&state] { return state.stopping; });
  return !state.stopping && !boost::this_thread::interruption_requested();
}

void run(FR::internal& state, const recognition_settings& settings) {
  applog::scoped_module scope(applog::module("FACEREC", applog::module::thread_module),
                              applog::INFO);
  thread_state t(settings);
  for (;;) {
    try {
      for (;;) pass(state, t);
    } catch (const boost::thread_interrupted&) {
      TD_LOG(applog::INFO) << "FaceRecognition: thread interrupted";
      break;
    } catch (const boost::exception& e) {
      TD_LOG(applog::WARNING) << "FaceRecognition: exception: " << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "FaceRecognition: exception: " << e.what();
    } catch (...) {
      TD_LOG(applog::WARNING) << "FaceRecognition: unknown throw";
    }
    if (!rest(state, settings.error_pause)) {
      TD_LOG(applog::INFO) << "FaceRecognition: thread interrupted";
      break;
    }
    TD_LOG(applog::WARNING) << "FaceRecognition: restart";
  }
  if (t.runner) {
    TD_LOG(applog::INFO) << "FaceRecognition: cleanup recognition context";
    t.destroy_runner();
  }
}

}  // namespace face_recognition_service

recognition_service::recognition_service(std::shared_ptr<internal> state,
                                         recognition_settings settings)
    : state_(std::move(state)), settings_(std::move(settings)) {}

std::shared_ptr<recognition_service> recognition_service::start(const dba::db_sqlite& db,
                                                                comm::event_pool& events,
                                                                recognition_settings settings) {
  auto state = std::make_shared<internal>(db, settings.bound);
  auto service = std::make_shared<recognition_service>(state, std::move(settings));
  TD_LOG(applog::INFO) << "FaceRecognition: starting thread";
  // The thread owns the state until it ends; its function gives the reference up as it returns.
  service->threads_.create_thread([state, settings = service->settings_]() mutable {
    const std::shared_ptr<internal> owned = std::move(state);
    face_recognition_service::run(*owned, settings);
  });
  service->subscriptions_ = subscribe_recognition_changes(events, state);
  db.add_commit_listener(face_recognition_service::change_listener{state});
  return service;
}

void recognition_service::request_stop() {
  std::lock_guard<std::mutex> lock(state_->queue_mutex);
  threads_.interrupt_all();
  state_->stopping = true;
  state_->queue_cv.notify_all();
}

void recognition_service::stop() {
  TD_LOG(applog::INFO) << "FaceRecognition::stop() start";
  request_stop();
  boost::this_thread::disable_interruption joining;
  threads_.join_all();
  TD_LOG(applog::INFO) << "FaceRecognition::stop() done";
}

recognition_service::~recognition_service() {
  TD_LOG(applog::INFO) << "FaceRecognition: destructor";
  request_stop();
  {
    boost::this_thread::disable_interruption joining;
    threads_.join_all();
  }
  if (state_.use_count() != 1)
    TD_LOG(applog::WARNING) << "FaceRecognition: internal state pointer not unique ("
                            << state_.use_count() << ")";
  state_.reset();
  TD_LOG(applog::INFO) << "FaceRecognition: destructor (done)";
}

FaceRecognition::factory recognition_service_factory(recognition_settings settings) {
  return [settings](const dba::db_sqlite& db,
                    comm::event_pool& events) -> std::shared_ptr<FaceRecognition> {
    return recognition_service::start(db, events, settings);
  };
}

}  // namespace Logic
