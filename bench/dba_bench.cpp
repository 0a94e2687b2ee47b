// The database layer against the raw SQLite C API: the cost of a transaction level, and bulk
// inserts through the layer's pooled statements versus one hand-prepared statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "dba/db_sqlite.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"

namespace {

constexpr int rows_per_batch = 100000;

std::string fresh_path(const char* name) {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() / ("dba_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto p = dir / name;
  std::filesystem::remove(p);
  std::filesystem::remove(p.string() + "-journal");
  return p.string();
}

dba::db_sqlite open_exclusive(const char* name) {
  auto db = dba::db_sqlite::open(fresh_path(name));
  db.set_exclusive();
  dba::unique_transaction tr(db);
  tr.read_handle()->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);");
  tr.commit();
  return db;
}

void BM_EmptyUniqueLevel_File(benchmark::State& state) {
  const auto db = open_exclusive("empty.db");
  for (auto _ : state) {
    dba::unique_transaction tr(db);
    tr.commit();
  }
}
BENCHMARK(BM_EmptyUniqueLevel_File)->Unit(benchmark::kMicrosecond);

void BM_EmptyUniqueLevel_Memory(benchmark::State& state) {
  const auto db = dba::db_sqlite::open_memory();
  for (auto _ : state) {
    dba::unique_transaction tr(db);
    tr.commit();
  }
}
BENCHMARK(BM_EmptyUniqueLevel_Memory)->Unit(benchmark::kMicrosecond);

void BM_EmptyNestedUniqueLevel(benchmark::State& state) {
  const auto db = open_exclusive("nested.db");
  dba::unique_transaction outer(db);
  for (auto _ : state) {
    dba::unique_transaction tr(outer);
    tr.commit();
  }
}
BENCHMARK(BM_EmptyNestedUniqueLevel)->Unit(benchmark::kMicrosecond);

void BM_Insert100k_Layer(benchmark::State& state) {
  const auto db = open_exclusive("layer.db");
  const std::string text = "INSERT INTO t(a, b) VALUES(?, ?)";
  const std::string b = "small text";
  for (auto _ : state) {
    dba::unique_transaction tr(db);
    const auto& handle = *tr.read_handle();
    for (int i = 0; i < rows_per_batch; ++i) {
      auto stmt = handle.prepare(text);
      stmt.bind_int64(1, i);
      stmt.bind_text(2, b);
      stmt.execDML(handle);
    }
    tr.read_handle()->exec("DELETE FROM t;");
    tr.commit();
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
}
BENCHMARK(BM_Insert100k_Layer)->Unit(benchmark::kMillisecond);

void BM_Insert100k_RawSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(fresh_path("raw.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA locking_mode = EXCLUSIVE;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(a, b) VALUES(?, ?)", -1, &stmt, nullptr);
  const std::string b = "small text";
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows_per_batch; ++i) {
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_text(stmt, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "DELETE FROM t; COMMIT;", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_Insert100k_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
