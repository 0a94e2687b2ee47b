// Building the face world of the UI tests, beside SQLite writing the same number of bare rows
// with one INSERT ... SELECT over a recursive count per table.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "TDEngine/ui_people/ui_face_world.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"

namespace {

using Logic::testing::full_face_world;

template <class Write>
void run(benchmark::State& state, Write write) {
  // The clock runs only around `write`. Making the folder and opening the empty library come
  // before the first ResumeTiming, and every iteration starts from a fresh library, so no run
  // meets the rows of an earlier one.
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = bench::new_library_dir("face_world_bench_");
    {
      dba::db_sqlite db = bench::open_empty_library(dir);
      state.ResumeTiming();
      write(db);
      // Paused inside the block, so that closing `db` at its end is untimed. The block also has
      // the library closed before its folder is removed.
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    // The clock must be running again when the iteration ends, as the next one begins by pausing
    // it.
    state.ResumeTiming();
  }
}

void BM_BuildFaceWorld(benchmark::State& state) {
  int photos = 0;
  run(state, [&](const dba::db_sqlite& db) {
    photos = Logic::testing::build_face_world(db, full_face_world).photos;
  });
  state.counters["photos"] = photos;
}
BENCHMARK(BM_BuildFaceWorld)->Unit(benchmark::kMillisecond)->Iterations(3);

// Bare rows: ids and a few constant columns, no triggers' work beyond the inserts themselves.
void BM_BareRowsPeer(benchmark::State& state) {
  // Makes one statement that inserts `n` rows with k from 1 to n: the recursion adds k + 1 while k
  // < n, so "500" stops after 500.
  const auto count = [](const std::string& n, const std::string& insert) {
    return "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + n +
           ") " + insert + ";";
  };
  // One transaction, parents before the rows that name them. The remainders plus 1 stay within the
  // ids already made: face 33334 goes to image 1, face 1999 to person 2000.
  const std::string sql =
      "BEGIN;" +
      count("33334",
            "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,"
            "processed) SELECT k, 1, 'h' || k, 4000, 3000, 1 FROM n") +
      count("33334", "INSERT INTO image_files(file_path,imageid) SELECT 'p' || k, k FROM n") +
      count("2000", "INSERT INTO persons(personid,first_name) SELECT k, 'p' || k FROM n") +
      count(std::to_string(full_face_world.faces),
            "INSERT INTO faces(faceid,imageid,personid,bbox_x,bbox_y,bbox_w,bbox_h) SELECT k, "
            "k % 33334 + 1, k % 2000 + 1, 100, 100, 50, 60 FROM n") +
      count("500", "INSERT INTO groups(groupid,group_name) SELECT k, 'g' || k FROM n") +
      count("500", "INSERT INTO person_groups(groupid,personid) SELECT k, k FROM n") + "COMMIT;";
  run(state, [&](const dba::db_sqlite& db) { sqlite::exec(sql, db.write_db()); });
}
BENCHMARK(BM_BareRowsPeer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
