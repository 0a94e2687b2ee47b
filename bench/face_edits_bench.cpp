// Face suggestions and face naming on a library of 10,000 faces on 1,000 photos, 200 persons
// and 100,000 suspects, each run in a transaction that is rolled back (untimed):
//   - update_suggestions over every face beside the same SELECT and UPDATEs through the raw
//     SQLite C API;
//   - assign_faces of 1,000 faces beside its statements through the raw C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/registry.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"

namespace {

// Must equal the number of faces that library() inserts, whose ids run from 1 to this count. The
// id lists, the table of open faces and the items processed all derive from it.
constexpr int face_count = 10000;
// Faces 1 to 1000 sit on photos 1 to 100, ten on each. The 500 odd ids have no person yet, and the
// 500 even ids have one.
constexpr int assigned_count = 1000;
// Has to be one of the persons 1 to 200. Person 7 already owns five of the first 1,000 faces (74,
// 274, 474, 674 and 874), so the assignment also meets faces that do not change owner.
constexpr int target_person = 7;

// Joins the ids from 1 to count for use inside an SQL IN list: 3 gives "1,2,3", and 0 gives an
// empty string.
std::string id_list(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s;
}

// The pointer is borrowed from the database object, so callers must not close it.
sqlite3* handle(const dba::db_sqlite& db) { return db.write_db()->get(); }

// sqlite3_exec runs each statement of a text separated by semicolons in turn, which lets the raw
// assignment send two UPDATEs and a DELETE in one call.
void exec(sqlite3* h, const std::string& sql) {
  sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
}

// Built at the first call and then shared by all four benchmarks, so each of them has to leave the
// rows as it found them. Face k is on photo (k - 1) / 10 + 1. An even k gets person (k * 7919) %
// 200 + 1, so face 2 belongs to person 39. Since k is even, that formula yields odd persons alone,
// 50 faces each, and the even persons keep a NULL thumbid.
const dba::db_sqlite& library() {
  static const dba::db_sqlite db = [] {
    auto d = bench::open_empty_library(bench::new_library_dir("face_bench_"));
    // Half the faces are named; every face has ten suspects with scores from 0 to 3.
    sqlite::exec(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 100000) "
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
        "image_date, image_date_precision, add_date, present) SELECT k, 1, 'h' || k, 640, 480,"
        " '20210101T000000', 0, '20210101T000000', 1 FROM n WHERE k <= 1000;"
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 200) "
        "INSERT INTO persons(personid) SELECT k FROM n;"
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 10000) "
        "INSERT INTO faces(faceid, imageid, personid, dirty_sem) SELECT k, (k - 1) / 10 + 1, "
        "CASE WHEN k % 2 = 0 THEN (k * 7919) % 200 + 1 END, 0 FROM n;"
        "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 99999) "
        "INSERT OR IGNORE INTO face_suspects(faceid, personid, zvr_score) SELECT k / 10 + 1, "
        "(k * 104729) % 200 + 1, ((k * 2654435761) % 3000) / 1000.0 FROM n;"
        "UPDATE persons SET thumbid = (SELECT min(faceid) FROM faces WHERE personid = "
        "persons.personid);"
        "ANALYZE;",
        d.write_db());
    return d;
  }();
  return db;
}

// Candidates for every face, leaving out persons already named on the same photo, persons ruled
// out in not_persons and scores below 1. The test for a non-NULL personid in the subquery is
// essential: NOT IN over a set that holds a NULL is never true and would drop the row. The order
// is by score and not by face, so the rows of different faces interleave and the reader has to
// keep the first row it sees for each face.
const std::string& suggestion_select() {
  static const std::string text =
      "SELECT faceid, personid, zvr_score FROM main.face_suspects s WHERE faceid IN (" +
      id_list(face_count) +
      ") AND personid NOT IN (SELECT f.personid FROM main.faces f WHERE f._df IS NULL AND "
      "f.personid IS NOT NULL AND f.imageid IN (SELECT g.imageid FROM main.faces g WHERE "
      "g._df IS NULL AND g.faceid = s.faceid)) AND personid NOT IN (SELECT personid FROM "
      "main.not_persons n WHERE n.faceid = s.faceid) AND zvr_score >= 1 "
      "ORDER BY zvr_score DESC, personid";
  return text;
}

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count. The static initialiser keeps the plan from being printed each time, and stderr keeps it
// out of the results on stdout.
void print_plan_once() {
  static const bool printed = [] {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle(library()), ("EXPLAIN QUERY PLAN " + suggestion_select()).c_str(), -1,
                       &stmt, nullptr);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. The text belongs to
    // the statement and is valid until the next step, so it is printed at once.
    while (sqlite3_step(stmt) == SQLITE_ROW)
      std::fprintf(stderr, "plan: %s\n",
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    return true;
  }();
  (void)printed;
}

std::set<Data::Lib::FaceId> faces(int count) {
  std::set<Data::Lib::FaceId> out;
  for (int i = 1; i <= count; ++i) out.insert(Data::Lib::FaceId(i));
  return out;
}

// Runs `f` timed inside a UNIQUE level that is rolled back untimed.
template <class F>
void rolled_back(benchmark::State& state, const dba::db_sqlite& db, F&& f) {
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the transaction can be ended while the clock is stopped. A plain
    // local would be destroyed at the end of the loop body, after timing has resumed.
    auto tr = std::make_unique<dba::unique_transaction>(db);
    state.ResumeTiming();
    f();
    state.PauseTiming();
    tr.reset();
    state.ResumeTiming();
  }
}

// The counterpart of rolled_back for a bare handle. A plain BEGIN is deferred, so SQLite takes its
// locks at the first statement of `f`, inside the timed part.
template <class F>
void raw_rolled_back(benchmark::State& state, sqlite3* h, F&& f) {
  for (auto _ : state) {
    state.PauseTiming();
    exec(h, "BEGIN");
    state.ResumeTiming();
    f();
    state.PauseTiming();
    exec(h, "ROLLBACK");
    state.ResumeTiming();
  }
}

void BM_UpdateSuggestions(benchmark::State& state) {
  const dba::db_sqlite& db = library();
  print_plan_once();
  const std::set<Data::Lib::FaceId> ids = faces(face_count);
  rolled_back(state, db,
              [&] { benchmark::DoNotOptimize(Data::Lib::Faces(db).update_suggestions(ids)); });
  state.SetItemsProcessed(state.iterations() * face_count);
}
BENCHMARK(BM_UpdateSuggestions)->Unit(benchmark::kMillisecond);

void BM_UpdateSuggestionsRaw(benchmark::State& state) {
  sqlite3* h = handle(library());
  raw_rolled_back(state, h, [&] {
    // Indexed directly by face id, hence the extra slot; entry 0 is unused. A 1 means that no
    // candidate row has been seen for the face.
    std::vector<char> remaining(face_count + 1, 1);
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(h, suggestion_select().c_str(), -1, &select, nullptr);
    sqlite3_prepare_v2(h,
                       "UPDATE main.faces SET suspectid = ?, suspect_conf = ? WHERE "
                       "_df IS NULL AND faceid = ? AND personid IS NULL",
                       -1, &update, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      const std::int64_t face = sqlite3_column_int64(select, 0);
      // Rows come best score first, so the first row of a face wins. With candidates at 2.4 and
      // 1.7, the 2.4 is written and the 1.7 is skipped here.
      if (!remaining[face]) continue;
      remaining[face] = 0;
      sqlite3_bind_int64(update, 1, sqlite3_column_int64(select, 1));
      sqlite3_bind_double(update, 2, sqlite3_column_double(select, 2));
      sqlite3_bind_int64(update, 3, face);
      // A named face matches no row because of the personid test in the UPDATE, yet it already
      // counts as handled and stays out of the clearing statement below.
      sqlite3_step(update);
      // A statement has to be reset before new values can be bound to it. All three parameters are
      // bound again for the next face, so no old value carries over.
      sqlite3_reset(update);
    }
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    // Faces without a candidate row lose any earlier suggestion, in one statement for all of them
    // instead of one UPDATE each.
    std::string rest;
    for (int i = 1; i <= face_count; ++i)
      if (remaining[i]) rest += (rest.empty() ? "" : ",") + std::to_string(i);
    if (!rest.empty())
      exec(h,
           "UPDATE main.faces SET suspectid = NULL, suspect_conf = NULL WHERE _df IS NULL "
           "AND faceid IN (" +
               rest + ")");
  });
  state.SetItemsProcessed(state.iterations() * face_count);
}
BENCHMARK(BM_UpdateSuggestionsRaw)->Unit(benchmark::kMillisecond);

void BM_AssignFaces(benchmark::State& state) {
  const dba::db_sqlite& db = library();
  const std::set<Data::Lib::FaceId> ids = faces(assigned_count);
  // One undo_state serves all iterations, while each iteration opens its own record on it. Turning
  // that record into JSON happens inside the timed part, a cost the raw peer does not have.
  Data::undo_state undo;
  rolled_back(state, db, [&] {
    Data::undo_state::record r(undo);
    Data::Lib::Faces(db).assign_faces(r, Data::Lib::PersonId(target_person), ids);
    benchmark::DoNotOptimize(r.to_json());
  });
  state.SetItemsProcessed(state.iterations() * assigned_count);
}
BENCHMARK(BM_AssignFaces)->Unit(benchmark::kMillisecond);

// Peer: the same statements, the previous persons read, and the target's thumbnail test.
void BM_AssignFacesRaw(benchmark::State& state) {
  sqlite3* h = handle(library());
  const std::string in = "(" + id_list(assigned_count) + ")";
  const std::string p = std::to_string(target_person);
  raw_rolled_back(state, h, [&] {
    std::int64_t sum = 0;
    // These reads must come before the UPDATEs, which overwrite the previous persons. The first
    // query skips faces of the target and also unnamed ones, since a comparison with NULL is not
    // true; that leaves 495 of the 1,000. The second query picks up the 500 unnamed faces. The
    // last one counts 1 if the target's thumbnail is one of its own faces, which holds here with
    // face 74.
    for (const std::string& query :
         {"SELECT faceid, personid FROM main.faces WHERE _df IS NULL AND faceid IN " + in +
              " AND personid <> " + p + " ORDER BY faceid",
          "SELECT DISTINCT faceid FROM main.faces WHERE _df IS NULL AND faceid IN " + in +
              " AND personid IS NULL",
          "SELECT DISTINCT personid FROM main.persons WHERE _df IS NULL AND thumbid IN " + in,
          "SELECT personid, thumbid, thumb_jpeg, thumb_auto, serial_number FROM main.persons "
          "WHERE _df IS NULL AND personid = " +
              p,
          "SELECT count(*) FROM main.faces WHERE _df IS NULL AND personid = " + p +
              " AND faceid = (SELECT thumbid FROM main.persons WHERE personid = " + p + ")"}) {
      sqlite3_stmt* stmt = nullptr;
      // Preparing is repeated in each iteration and therefore timed along with the stepping.
      sqlite3_prepare_v2(h, query.c_str(), -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    // The order matters: persons are marked first, while the faces still name their old owners.
    // After the second UPDATE the subquery would find the target alone. The DELETE then removes
    // the suspects of the assigned faces, ten for each.
    exec(h,
         "UPDATE main.persons SET dirty_sem = dirty_sem + 1 WHERE _df IS NULL AND (personid "
         "IN (SELECT personid FROM main.faces WHERE _df IS NULL AND faceid IN " +
             in + ") OR personid = " + p +
             ");"
             "UPDATE main.faces SET personid = " +
             p +
             ", suspectid = NULL, clusterid = NULL "
             "WHERE _df IS NULL AND faceid IN " +
             in +
             ";"
             "DELETE FROM main.face_suspects WHERE faceid IN " +
             in + ";");
    benchmark::DoNotOptimize(sum);
  });
  state.SetItemsProcessed(state.iterations() * assigned_count);
}
BENCHMARK(BM_AssignFacesRaw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
