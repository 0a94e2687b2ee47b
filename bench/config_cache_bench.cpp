// A cached configuration read against a raw prepared SELECT of the same key through the SQLite
// C API (statement prepared once, stepped and reset per read), and the cached read from 1 and 8
// threads sharing one connection.  One thread is measured in CPU time on both sides, as the raw
// SELECT is, so that their per-second counters compare; 8 threads in real time (their
// throughput together).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/registry.hpp"
#include "dba/transaction.hpp"

namespace {

std::string fresh_path(const char* name) {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() / ("config_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

const std::string key = "usage/ui_launches";

// One user database with a few keys, opened once for every run.
const dba::db_sqlite& database() {
  static const dba::db_sqlite db = [] {
    auto d = dba::db_sqlite::open(fresh_path("user.db"));
    d.set_exclusive();
    Data::User::register_tables(d);
    dba::unique_transaction tr(d);
    d.upgrade_schema();
    Data::User::Config config(d);
    for (int i = 0; i < 50; ++i) config.set("usage/key" + std::to_string(i), i);
    config.set(key, 1234);
    tr.commit();
    return d;
  }();
  return db;
}

void BM_ConfigGet_Cached(benchmark::State& state) {
  const dba::db_sqlite& db = database();
  Data::User::Config(db).get(key);  // fills the cache
  for (auto _ : state) {
    Data::User::Config config(db);
    benchmark::DoNotOptimize(config.get(key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigGet_Cached);
BENCHMARK(BM_ConfigGet_Cached)->Threads(8)->UseRealTime();

// The same read on a table object made once (callers that read several keys).
void BM_ConfigGet_CachedSameObject(benchmark::State& state) {
  const dba::db_sqlite& db = database();
  Data::User::Config config(db);
  config.get(key);
  for (auto _ : state) benchmark::DoNotOptimize(config.get(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigGet_CachedSameObject);
BENCHMARK(BM_ConfigGet_CachedSameObject)->Threads(8)->UseRealTime();

// The same read inside a transaction the caller already holds.
void BM_ConfigGet_CachedInsideTransaction(benchmark::State& state) {
  const dba::db_sqlite& db = database();
  Data::User::Config config(db);
  config.get(key);
  dba::shared_transaction tr(db);
  for (auto _ : state) benchmark::DoNotOptimize(config.get(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigGet_CachedInsideTransaction);

void BM_ConfigGet_RawPreparedSelect(benchmark::State& state) {
  const std::string file = fresh_path("raw.db");
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE config_vars(name TEXT PRIMARY KEY, "
               "val TEXT); BEGIN;",
               nullptr, nullptr, nullptr);
  for (int i = 0; i < 50; ++i) {
    const std::string sql = "INSERT INTO config_vars VALUES('usage/key" + std::to_string(i) +
                            "', '" + std::to_string(i) + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  const std::string sql = "INSERT INTO config_vars VALUES('" + key + "', '1234'); COMMIT;";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT val FROM config_vars WHERE name = ?", -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      benchmark::DoNotOptimize(
          std::string(reinterpret_cast<const char*>(text),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
    }
    sqlite3_reset(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_ConfigGet_RawPreparedSelect);

}  // namespace

BENCHMARK_MAIN();
