// The recognition state beside its peers, in one run (the face library's tiny test models):
//  - loading 20,000 unidentified faces (5,000 photos) into one-face galleries beside a raw
//    SELECT of the same templates with zvr_unflatten_face, zvr_create_gallery and zvr_add_face;
//    peak memory of each (a child process per run) is printed first. Goal: within 1.3x.
//  - one photo of 3 faces walked against 1,000 nearby clusters (links suppressed, so every
//    cluster is compared) beside the same zvr_compare_galleries and score reads. Goal: 1.3x.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "TDEngine/logic/face_clustering.hpp"
#include "TDEngine/logic/recognition_loading.hpp"
#include "applog/logger.hpp"
#include "bench/bench_library.hpp"
#include "bench/peak_memory.hpp"
#include "bench/raw_sqlite.hpp"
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

BENCHMARK(BM_LoadUnidentified_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadUnidentified_Peer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WalkThousandClusters_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkThousandClusters_Peer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("peak memory of a load of %d faces: ours %ld MiB, peer %ld MiB\n", kFaces,
              peak_mib(load_ours), peak_mib(load_peer));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
