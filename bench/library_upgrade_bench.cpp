// The library upgrade of an old (version 2) library of 10,000 photos, 30,000 faces and 1,000
// people, beside its peer: the very statements that upgrade ran on SQLite (recorded once with
// SQLite's statement trace, bound values written in), replayed on the raw C API in one
// transaction.  The difference is what the upgrade's own layers cost: table objects and the
// query builder, transactions and savepoints, hooks, reports and the per-row work in C++.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/libdb/legacy_schema.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/registry.hpp"
#include "bench/bench_library.hpp"
#include "bench/raw_sqlite.hpp"
#include "dba/db_sqlite.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int images = 10000;
constexpr int faces_per_image = 3;
constexpr int persons = 1000;
const char* const attached[] = {"faces", "templates", "images", "parcelyn"};

const fs::path& bench_dir() {
  static const fs::path dir = bench::new_library_dir("libdb_bench_");
  return dir;
}

using bench::raw::check;
using bench::raw::exec;

// Runs `sql` once per i in [0, n) with i bound to every "?".
void insert_rows(sqlite3* db, const char* sql, int n) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db);
  for (int i = 1; i <= n; ++i) {
    for (int p = 1; p <= sqlite3_bind_parameter_count(stmt); ++p) sqlite3_bind_int(stmt, p, i);
    check(sqlite3_step(stmt), db);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

// The version 2 library, written once.
const fs::path& fixture() {
  static const fs::path file = [] {
    const fs::path f = bench_dir() / "fixture.db";
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    exec(db, std::string("BEGIN;") + Data::testing::legacy_schema);
    insert_rows(db,
                "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                "image_date, add_date, processed, manipulations) VALUES (?1, 1000, 'hash' || ?1, "
                "640, 480, CASE WHEN ?1 % 7 = 0 THEN NULL ELSE '20200101T000000' END, "
                "'20210101T000000', CASE WHEN ?1 % 5 = 0 THEN NULL ELSE 1 END, "
                "CASE WHEN ?1 % 10 = 0 THEN '[{\"rotate\":90}]' ELSE NULL END)",
                images);
    insert_rows(db, "INSERT INTO image_files VALUES ('/photos/' || ?1 || '.jpg', NULL, ?1)",
                images);
    insert_rows(db,
                "INSERT INTO persons(personid, first_name, facebook_id) VALUES (?1, 'p' || ?1, "
                "CASE WHEN ?1 % 4 = 0 THEN 'fb' || ?1 END)",
                persons);
    insert_rows(db,
                "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, "
                "left_eye_x, left_eye_y, right_eye_x, right_eye_y, serial_number, face_jpeg, "
                "prototype) VALUES (?1, (?1 + 2) / 3, CASE WHEN ?1 % 3 = 0 THEN ?1 % 1000 + 1 END, "
                "10, 20, 30, 40, 1, 2, 3, CASE WHEN ?1 % 50 = 0 THEN NULL ELSE 4 END, 0, "
                "randomblob(200), randomblob(64))",
                images * faces_per_image);
    exec(db, "PRAGMA user_version = 2; COMMIT;");
    sqlite3_close(db);
    return f;
  }();
  return file;
}

// A fresh copy of the fixture with empty attached files; returns the main file.
std::string fresh_library(const char* name) {
  const fs::path dir = bench_dir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fixture(), dir / "library.db");
  return (dir / "library.db").string();
}

dba::db_sqlite open_library(const std::string& main) {
  dba::db_sqlite db = dba::db_sqlite::open(main);
  for (const char* schema : attached)
    db.attach(schema, (fs::path(main).parent_path() / (std::string(schema) + ".db")).string());
  Data::Lib::register_tables(db, false);
  return db;
}

int record_statement(unsigned, void* context, void* stmt, void* text) {
  const std::string sql(static_cast<const char*>(text));
  if (sql.starts_with("--")) return 0;  // the statements inside triggers
  for (const char* control : {"BEGIN", "COMMIT", "SAVEPOINT", "RELEASE", "ROLLBACK"})
    if (sql.starts_with(control)) return 0;
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  static_cast<std::vector<std::string>*>(context)->emplace_back(expanded ? expanded : sql);
  sqlite3_free(expanded);
  return 0;
}

// What one upgrade of the fixture ran on SQLite, in order.
const std::vector<std::string>& upgrade_statements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> list;
    const dba::db_sqlite db = open_library(fresh_library("trace"));
    for (const auto* h : {&db.write_db(), &db.read_db()})
      if (*h) sqlite3_trace_v2((*h)->get(), SQLITE_TRACE_STMT, &record_statement, &list);
    Data::LibDB::upgrade(db, {});
    for (const auto* h : {&db.write_db(), &db.read_db()})
      if (*h) sqlite3_trace_v2((*h)->get(), 0, nullptr, nullptr);
    return list;
  }();
  return statements;
}

void BM_Upgrade_V2_Library(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const dba::db_sqlite db = open_library(fresh_library("ours"));
    state.ResumeTiming();
    Data::LibDB::upgrade(db, {});
  }
}
BENCHMARK(BM_Upgrade_V2_Library)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Upgrade_V2_RawStatements(benchmark::State& state) {
  const std::vector<std::string>& statements = upgrade_statements();
  state.counters["statements"] = static_cast<double>(statements.size());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string main = fresh_library("raw");
    sqlite3* db = nullptr;
    sqlite3_open(main.c_str(), &db);
    exec(db, "PRAGMA page_size = 4096; PRAGMA recursive_triggers = ON;");
    for (const char* schema : attached)
      exec(db, "ATTACH '" + (fs::path(main).parent_path() / schema).string() + ".db' AS " + schema +
                   ";");
    state.ResumeTiming();
    exec(db, "BEGIN IMMEDIATE;");
    for (const std::string& sql : statements) {
      // Each statement stepped to its end, its rows read and dropped.
      sqlite3_stmt* stmt = nullptr;
      check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db);
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) benchmark::DoNotOptimize(rc);
      check(rc, db);
      sqlite3_finalize(stmt);
    }
    exec(db, "COMMIT;");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Upgrade_V2_RawStatements)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
