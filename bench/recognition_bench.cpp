// The recognition state beside its peers, in one run (the face library's tiny test models):
//  - loading 20,000 unidentified faces (5,000 photos) into one-face galleries beside a raw
//    SELECT of the same templates with zvr_unflatten_face, zvr_create_gallery and zvr_add_face;
//    peak memory of each (a child process per run) is printed first. Goal: within 1.3x.
//  - one photo of 3 faces walked against 1,000 nearby clusters (links suppressed, so every
//    cluster is compared) beside the same zvr_compare_galleries and score reads. Goal: 1.3x.
//  - 10 changed persons scored against the 20,000 faces in memory (comparisons/s): the whole
//    update, and with scores dropped, beside the same zvr_compare_galleries,
//    zvr_get_subject_similarity_score and correct_score loop on the same galleries. Goal: 0.8x.
//  - an idle pass of the recognition thread over 100,000 settled faces beside its five queries
//    on the sqlite3 C API. Goal: within 1.5x.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TDEngine/faces/face_clustering.hpp"
#include "TDEngine/faces/face_matching.hpp"
#include "TDEngine/faces/face_recognition_service.hpp"
#include "TDEngine/faces/recognition_changes.hpp"
#include "TDEngine/faces/recognition_loading.hpp"
#include "applog/logger.hpp"
#include "bench/bench_library.hpp"
#include "bench/peak_memory.hpp"
#include "bench/raw_sqlite.hpp"
#include "zvr/extra.hpp"
#include "zvr/zvr_test_support.hpp"

namespace {

using FR = Logic::FaceRecognition;
constexpr int kFaces = 20000;
constexpr int kPerPhoto = 4;

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

struct fixture {
  fixture() : dir(bench::new_library_dir("recognition_bench_")) {
    zvr::testing::use_test_models();
    const zvr::context_ptr context = zvr::create_context(zvr::testing::comparison_settings());
    good = zvr::testing::cartoon_face(context);
    db = bench::open_empty_library(dir);
    dba::unique_transaction tr(db);
    Data::Lib::Faces faces(db);
    faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kFaces / kPerPhoto) +
               ") INSERT INTO main.images(imageid, file_size, file_hash, image_width, "
               "image_height, image_date, present) SELECT i, 1000, 'h' || i, 640, 480, "
               "strftime('%Y%m%dT%H%M%S', 1600000000 + i * 86400, 'unixepoch'), 1 FROM n");
    faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kFaces) +
               ") INSERT INTO main.faces(faceid, imageid, dirty_sem) SELECT i, (i + " +
               std::to_string(kPerPhoto - 1) + ") / " + std::to_string(kPerPhoto) + ", 0 FROM n");
    faces.exec("INSERT INTO templates.face_templates(faceid, zvr_template) SELECT faceid, x'" +
               hex(good) + "' FROM main.faces");
    tr.commit();
    // Reopened without the exclusive lock, so the peer's own connection can read beside it.
    db = {};
    db = dba::db_sqlite::open(dir + "/library.db");
    for (const char* schema : {"faces", "templates", "images", "parcelyn"})
      db.attach(schema, dir + "/" + schema + ".db");
    Data::Lib::register_tables(db, false);
  }
  ~fixture() {
    db = {};
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::vector<unsigned char> good;
  dba::db_sqlite db;
};

fixture& data() {
  static fixture f;
  return f;
}

void load_ours() {
  FR::job_runner runner;
  FR::internal state(data().db, kFaces);
  FR::load_unidentified(state, runner);
  if (state.m_image_by_face.size() != kFaces) std::abort();
}

void load_peer() {
  const fixture& f = data();
  sqlite3* db = nullptr;
  bench::raw::check(sqlite3_open((f.dir + "/library.db").c_str(), &db), db);
  bench::raw::exec(db, "ATTACH '" + f.dir + "/templates.db' AS templates");
  const zvr::context_ptr context = zvr::create_context(FR::job_runner::context_settings());
  sqlite3_stmt* stmt = nullptr;
  bench::raw::check(
      sqlite3_prepare_v2(db,
                         "SELECT faceid, zvr_template FROM templates.face_templates WHERE faceid "
                         "IN (SELECT faces.faceid FROM faces, images WHERE faces.imageid = "
                         "images.imageid AND images.present AND faces.dirty_sem = 0 AND "
                         "faces.personid IS NULL)",
                         -1, &stmt, nullptr),
      db);
  std::vector<zvr_gallery_type> galleries;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int id = sqlite3_column_int(stmt, 0);
    zvr_flat_data_type flat{
        static_cast<unsigned>(sqlite3_column_bytes(stmt, 1)),
        static_cast<unsigned char*>(const_cast<void*>(sqlite3_column_blob(stmt, 1)))};
    zvr_face_type face = nullptr;
    zvr_gallery_type gallery = nullptr;
    if (zvr_unflatten_face(context.get(), flat, &face) != 0 ||
        zvr_create_gallery(context.get(), &gallery) != 0 ||
        zvr_add_face(context.get(), &gallery, face, -id, id) != 0)
      std::abort();
    zvr_free_face(face);
    galleries.push_back(gallery);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (galleries.size() != kFaces) std::abort();
  for (zvr_gallery_type g : galleries) zvr_free_gallery(g);
}

// Peak memory added by `run`, in MiB (the library made first).
long peak_mib(void (*run)()) {
  data();  // made here, so the parent removes it at exit (a child ends without clean-up)
  return bench::child_peak_mib([] {}, run);
}

void BM_LoadUnidentified_Ours(benchmark::State& state) {
  data();
  for (auto _ : state) load_ours();
}
void BM_LoadUnidentified_Peer(benchmark::State& state) {
  data();
  for (auto _ : state) load_peer();
}

// A photo of 3 faces after 1,000 older photos of one clustered face each.
struct walk_fixture {
  walk_fixture() : state(data().db, kFaces) {
    const zvr::context_ptr context = runner.context();
    stdx::binary bytes(data().good.data(), data().good.size());
    const boost::posix_time::ptime start =
        boost::posix_time::time_from_string("2020-01-01 00:00:00");
    for (int d = 0; d < 1000; ++d) {
      FR::image_record& image =
          *state.add_image(Data::Lib::ImageId(d + 1), start + boost::posix_time::hours(d)).first;
      add(context, image, 1000 + d, bytes)->cluster_id = Data::Lib::ClusterId(d + 1);
    }
    photo = state.add_image(Data::Lib::ImageId(5000), start + boost::posix_time::hours(2000)).first;
    for (int f = 0; f < 3; ++f) mine.push_back(add(context, *photo, 1 + f, bytes));
  }
  FR::face_record* add(const zvr::context_ptr& context, FR::image_record& image, int id,
                       const stdx::binary& bytes) {
    FR::face_record& face = image.faces[Data::Lib::FaceId(id)];
    face.gal = Logic::one_face_gallery(context, bytes, Data::Lib::FaceId(id));
    state.index_face(Data::Lib::FaceId(id), face, image);
    return &face;
  }
  FR::job_runner runner;  // its context belongs to the benchmark's thread here
  FR::internal state;
  FR::image_record* photo = nullptr;
  FR::face_list mine;
};

void BM_WalkThousandClusters_Ours(benchmark::State& state) {
  walk_fixture w;
  const zvr::context_ptr context = w.runner.context();
  const FR::pair_scorer compare_only = [&](FR::face_record& a, FR::face_record& b) {
    benchmark::DoNotOptimize(FR::face_pair_score(context, a, b));
    return std::optional<float>();
  };
  for (auto _ : state) {
    std::set<Data::Lib::ClusterId> seen;
    if (Logic::walk_neighbours(w.state, *w.photo, w.mine, seen, compare_only) != 1000) std::abort();
  }
}

void BM_WalkThousandClusters_Peer(benchmark::State& state) {
  walk_fixture w;
  const zvr::context_ptr context = w.runner.context();
  std::vector<std::pair<zvr_gallery_type, int>> others;  // gallery, its face id
  for (const auto& [date, image] : w.state.images_by_date)
    if (image != w.photo)
      others.emplace_back(image->faces.begin()->second.gal.get(),
                          static_cast<int>(image->faces.begin()->first.value));
  for (auto _ : state) {
    for (const auto& [other, other_id] : others)
      for (FR::face_record* f : w.mine) {
        zvr_similarity_matrix_type m = nullptr;
        float score = 0;
        if (zvr_compare_galleries(context.get(), f->gal.get(), other, &m) != 0 ||
            zvr_get_face_similarity_score(context.get(), m,
                                          static_cast<int>(Logic::face_id_of(*f).value), other_id,
                                          &score) != 0)
          std::abort();
        benchmark::DoNotOptimize(score);
        zvr_free_similarity_matrix(m);
      }
  }
}

// ---- 10 changed persons scored against the 20,000 faces in memory --------------------------

constexpr int kPersons = 10;
constexpr int kNamedPerPerson = 5;

// The 20,000 faces loaded, and 10 persons of 5 named faces each on photos of their own (named
// faces are no unidentified faces: the loads above still read 20,000).
struct person_fixture {
  person_fixture() : state(data().db, kFaces) {
    const std::string first = std::to_string(kFaces + 1);
    const std::string last = std::to_string(kFaces + kPersons * kNamedPerPerson);
    {
      dba::unique_transaction tr(data().db);
      Data::Lib::Faces faces(data().db);
      faces.exec("WITH RECURSIVE n(i) AS (SELECT " + first +
                 " UNION ALL SELECT i + 1 FROM n "
                 "WHERE i < " +
                 last +
                 ") INSERT OR IGNORE INTO main.images(imageid, file_size, "
                 "file_hash, image_width, image_height, image_date, present) SELECT i, 1000, "
                 "'h' || i, 640, 480, '20000101T000000', 1 FROM n");
      faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kPersons) +
                 ") INSERT OR IGNORE INTO main.persons(personid, "
                 "first_name, dirty_sem) SELECT i, 'p', 1 FROM n");
      faces.exec("WITH RECURSIVE n(i) AS (SELECT " + first +
                 " UNION ALL SELECT i + 1 FROM n "
                 "WHERE i < " +
                 last +
                 ") INSERT OR IGNORE INTO main.faces(faceid, imageid, "
                 "personid, dirty_sem) SELECT i, i, 1 + (i - " +
                 first + ") / " + std::to_string(kNamedPerPerson) + ", 0 FROM n");
      faces.exec(
          "INSERT OR IGNORE INTO templates.face_templates(faceid, zvr_template) SELECT "
          "faceid, x'" +
          hex(data().good) + "' FROM main.faces WHERE personid IS NOT NULL");
      tr.commit();
    }
    FR::load_unidentified(state, runner);
    if (state.m_image_by_face.size() != kFaces) std::abort();
  }
  // The persons changed again, and not in memory: each is clustered anew and scored.
  void make_stale() {
    state.persons.clear();
    dba::unique_transaction tr(data().db);
    Data::Lib::Persons(data().db).exec("UPDATE main.persons SET dirty_sem = 1");
    tr.commit();
  }
  void update(const FR::person_scorer& score) {
    FR::stale_persons_map stale;
    for (int p = 1; p <= kPersons; ++p) stale[Data::Lib::PersonId(p)] = 1;
    std::optional<dba::upgrade_transaction> tr(std::in_place, data().db);
    FR::update_persons(tr, state, stale, std::nullopt, runner, score);
  }
  FR::job_runner runner;
  FR::internal state;
};

void set_comparison_rate(benchmark::State& state) {
  state.counters["comparisons/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFaces * kPersons, benchmark::Counter::kIsRate);
}

// The whole person update: clustering, comparisons and the written suspects.
void BM_PersonUpdate_Ours(benchmark::State& state) {
  person_fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.make_stale();
    state.ResumeTiming();
    f.update({});
  }
  set_comparison_rate(state);
}

// The same update with the scores computed and dropped: nothing to write but dirty_sem.
void BM_PersonUpdateCompareOnly_Ours(benchmark::State& state) {
  person_fixture f;
  const FR::person_scorer compare_only = [&f](FR::face_record& face, FR::person_record& person) {
    benchmark::DoNotOptimize(FR::face_person_score(face, person, f.runner.context()));
    return std::optional<float>();
  };
  for (auto _ : state) {
    state.PauseTiming();
    f.make_stale();
    state.ResumeTiming();
    f.update(compare_only);
  }
  set_comparison_rate(state);
}

// The face library's own loop over the same galleries, on the worker that made them.
struct peer_person_scores {
  FR::job_runner* runner;
  std::vector<std::pair<zvr_gallery_type, int>> faces;  // gallery, subject id
  struct cluster {
    zvr_gallery_type gallery;
    int subject;
    unsigned faces;
  };
  std::vector<cluster> clusters;
  void operator()(int index) {
    if (index != 0) return;
    const zvr::context_ptr context = runner->context();
    for (const cluster& c : clusters)
      for (const auto& [gallery, subject] : faces) {
        zvr_similarity_matrix_type m = nullptr;
        float raw = 0;
        if (zvr_compare_galleries(context.get(), gallery, c.gallery, &m) != 0 ||
            zvr_get_subject_similarity_score(context.get(), m, subject, c.subject, &raw) != 0)
          std::abort();
        zvr_free_similarity_matrix(m);
        benchmark::DoNotOptimize(zvr::correct_score(c.faces, raw));
      }
  }
};

void BM_PersonUpdate_Peer(benchmark::State& state) {
  person_fixture f;
  f.make_stale();
  f.update({});  // the persons' cluster galleries
  auto job = std::make_shared<peer_person_scores>();
  job->runner = &f.runner;
  for (auto& [image_id, image] : f.state.images)
    for (auto& [face_id, face] : image.faces)
      job->faces.emplace_back(face.gal.get(), -static_cast<int>(face_id.value));
  for (auto& [person_id, person] : f.state.persons)
    for (auto& [ids, gallery] : person.clusters)
      job->clusters.push_back(
          {gallery.get(), static_cast<int>(person_id.value), static_cast<unsigned>(ids.size())});
  if (job->clusters.size() != kPersons) std::abort();
  for (auto _ : state) f.runner.run(new Logic::parallel_job::handler_ptr<peer_person_scores>(job));
  set_comparison_rate(state);
}

// ---- an idle pass of the recognition thread over 100,000 faces -----------------------------

constexpr int kIdleFaces = 100000;
constexpr int kIdlePerPhoto = 4;
constexpr int kIdlePersons = 100;

// Everything settled: every face clustered, 10 named faces per person, nothing dirty.
struct idle_fixture {
  idle_fixture() : dir(bench::new_library_dir("recognition_idle_bench_")) {
    db = bench::open_empty_library(dir);
    dba::unique_transaction tr(db);
    Data::Lib::Faces faces(db);
    const std::string photos = std::to_string(kIdleFaces / kIdlePerPhoto);
    faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               photos +
               ") INSERT INTO main.images(imageid, file_size, file_hash, image_width, "
               "image_height, image_date, present) SELECT i, 1000, 'h' || i, 640, 480, "
               "'20000101T000000', 1 FROM n");
    faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               photos + ") INSERT INTO main.face_clusters(clusterid, face_count) SELECT i, " +
               std::to_string(kIdlePerPhoto) + " FROM n");
    faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kIdlePersons) +
               ") INSERT INTO main.persons(personid, first_name, "
               "dirty_sem) SELECT i, 'p', 0 FROM n");
    faces.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kIdleFaces) +
               ") INSERT INTO main.faces(faceid, imageid, personid, "
               "clusterid, dirty_sem) SELECT i, (i + " +
               std::to_string(kIdlePerPhoto - 1) + ") / " + std::to_string(kIdlePerPhoto) +
               ", CASE WHEN i <= " + std::to_string(kIdlePersons * 10) +
               " THEN 1 + (i - 1) / 10 END, CASE WHEN i > " + std::to_string(kIdlePersons * 10) +
               " THEN (i + " + std::to_string(kIdlePerPhoto - 1) + ") / " +
               std::to_string(kIdlePerPhoto) + " END, 0 FROM n");
    tr.commit();
    db.analyze("");
  }
  ~idle_fixture() {
    db = {};
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  dba::db_sqlite db;
};

// Counts the thread's falls asleep.
class sleep_counter : public applog::filter_sink {
 public:
  sleep_counter() : applog::filter_sink(applog::INFO) {}
  void write(const std::string& text, bool, bool) override {
    if (text.find("FaceRecognition: queue empty (sleeping)") == std::string::npos) return;
    std::lock_guard lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
  }
  void wait(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeps_ >= n; });
  }
  int sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sleeps_ = 0;
};

// A wake-up with nothing to do: the empty item's pass, then a discovery pass that finds nothing
// (image limit, new faces, faceless and changed persons, photos to cluster) and the idle mark.
void BM_IdlePass_Ours(benchmark::State& state) {
  idle_fixture f;
  const auto counter = std::make_shared<sleep_counter>();
  applog::add_sink(counter);
  comm::event_pool events("BENCH");
  Logic::recognition_settings settings;
  settings.bound = 20000;
  auto service = Logic::recognition_service::start(f.db, events, settings);
  counter->wait(1);
  for (auto _ : state) {
    const int n = counter->sleeps();
    Logic::enqueue_change(*service->state(), std::make_shared<FR::internal::nop_item>());
    counter->wait(n + 1);
  }
  service->stop();
  service.reset();
  applog::remove_sink(counter);
}

// The same five queries on the sqlite3 C API, prepared once.
const char* const kIdleQueries[] = {
    "SELECT faces.imageid FROM main.faces, main.images WHERE faces.imageid = images.imageid AND "
    "images.present AND faces.dirty_sem IS NOT NULL AND faces.personid IS NULL ORDER BY "
    "faces.imageid DESC LIMIT 1 OFFSET 20000",
    "SELECT DISTINCT faces.faceid, faces.dirty_sem FROM main.faces, main.images WHERE "
    "faces.imageid = images.imageid AND images.present AND faces.imageid > ?1 AND "
    "faces.personid IS NULL AND faces.dirty_sem > 0",
    "SELECT DISTINCT persons.personid FROM main.persons WHERE persons.dirty_sem > 0 AND NOT "
    "EXISTS (SELECT faces.personid FROM main.faces WHERE faces.personid = persons.personid AND "
    "faces.dirty_sem IS NOT NULL)",
    "SELECT DISTINCT persons.personid, persons.dirty_sem FROM main.persons WHERE "
    "persons.dirty_sem > 0",
    "SELECT DISTINCT images.imageid FROM main.images WHERE images.present AND images.imageid IN "
    "(SELECT faces.imageid FROM main.faces WHERE faces.imageid > ?1 AND faces.personid IS NULL "
    "AND faces.clusterid IS NULL AND faces.dirty_sem IS NOT NULL)"};

void BM_IdlePass_Peer(benchmark::State& state) {
  idle_fixture f;
  f.db = {};
  sqlite3* db = nullptr;
  bench::raw::check(sqlite3_open((f.dir + "/library.db").c_str(), &db), db);
  // The plans, once per run: what the dirty_sem indexes do for each query.
  static bool planned = false;
  for (const char* sql : kIdleQueries) {
    if (std::exchange(planned, true) && sql == kIdleQueries[0]) break;
    sqlite3_stmt* plan = nullptr;
    bench::raw::check(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1,
                                         &plan, nullptr),
                      db);
    std::printf("plan of %.60s...\n", sql);
    while (sqlite3_step(plan) == SQLITE_ROW)
      std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
    sqlite3_finalize(plan);
  }
  std::vector<sqlite3_stmt*> statements;
  for (const char* sql : kIdleQueries) {
    sqlite3_stmt* stmt = nullptr;
    bench::raw::check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db);
    statements.push_back(stmt);
  }
  for (auto _ : state) {
    bench::raw::exec(db, "BEGIN");
    std::int64_t limit = 0;
    for (sqlite3_stmt* stmt : statements) {
      if (sqlite3_bind_parameter_count(stmt) == 1) sqlite3_bind_int64(stmt, 1, limit);
      int rows = 0;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (stmt == statements[0]) limit = sqlite3_column_int64(stmt, 0);
        ++rows;
      }
      sqlite3_reset(stmt);
      if (stmt != statements[0] && rows != 0) std::abort();
    }
    bench::raw::exec(db, "COMMIT");
  }
  for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

BENCHMARK(BM_LoadUnidentified_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadUnidentified_Peer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WalkThousandClusters_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkThousandClusters_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonUpdate_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PersonUpdateCompareOnly_Ours)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_PersonUpdate_Peer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IdlePass_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdlePass_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Whether the benchmark filter (a regular expression, or one negated by a leading "-") selects
// the loads: only then is their peak memory worth the two child processes.
bool filter_selects_loads() {
  std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.empty() || filter == "all") return true;
  const bool negated = filter.front() == '-';
  if (negated) filter.erase(0, 1);
  return std::regex_search("BM_LoadUnidentified_Ours", std::regex(filter)) != negated;
}

// Whether the arguments ask for the list of the benchmarks alone (--benchmark_list_tests, with
// no value or one other than a false one), which the library reads but does not tell.
bool lists_only(int argc, char** argv) {
  constexpr std::string_view flag = "--benchmark_list_tests";
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, flag.size()) != flag) continue;
    arg.remove_prefix(flag.size());
    if (arg.empty()) {
      list = true;
    } else if (arg.front() == '=') {
      static const std::set<std::string_view> no{"0",     "f",  "F",  "n",  "N",   "false", "False",
                                                 "FALSE", "no", "No", "NO", "off", "Off",   "OFF"};
      list = no.count(arg.substr(1)) == 0;
    }
  }
  return list;
}

int main(int argc, char** argv) {
  // The arguments first: a mistyped flag or a list of the benchmarks loads nothing.
  const bool list = lists_only(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!list && filter_selects_loads()) {
    std::printf("peak memory of a load of %d faces: ours %ld MiB, peer %ld MiB\n", kFaces,
                peak_mib(load_ours), peak_mib(load_peer));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
