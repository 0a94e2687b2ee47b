// The database layer against the raw SQLite C API: the cost of a transaction level, bulk
// inserts through the layer's pooled statements and through a table object, a select of every
// row into a table object's column storage, a delete that cascades through the layer's
// triggers, and thumbnail look-ups by key from one to four threads, each beside hand-written C
// API code doing the same work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dba/column.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/handles.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "stdext/binary.hpp"

namespace {

constexpr int rows_per_batch = 100000;

// The run's folder of database files, removed when the program ends.
struct Bench_Folder {
  std::filesystem::path path;
  Bench_Folder() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("dba_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~Bench_Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string fresh_path(const char* name) {
  static const Bench_Folder dir;
  const auto p = dir.path / name;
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

// The table the table-object benchmarks use: the same shape as "t" above.
struct rows_table : dba::table {
  explicit rows_table(const dba::db_sqlite& db) : dba::table("main.t", db) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }
  dba::column<std::int64_t, dba::NOT_NULL | dba::AUTOINCREMENT> id{*this, "id"};
  dba::column<std::int64_t> a{*this, "a"};
  dba::column<std::string> b{*this, "b"};
};

sqlite3* open_raw(const char* name, const char* schema) {
  sqlite3* db = nullptr;
  sqlite3_open(fresh_path(name).c_str(), &db);
  sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA recursive_triggers = ON;", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
  return db;
}

void BM_Insert100k_Table(benchmark::State& state) {
  const auto db = open_exclusive("table.db");
  rows_table t(db);
  const std::string b = "small text";
  for (auto _ : state) {
    dba::unique_transaction tr(db);
    for (int i = 0; i < rows_per_batch; ++i) {
      t.a.set(i);
      t.b.set(b);
      t.insert(&t.id);
    }
    tr.read_handle()->exec("DELETE FROM t;");
    tr.commit();
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
}
BENCHMARK(BM_Insert100k_Table)->Unit(benchmark::kMillisecond);

void fill_rows(sqlite3* db) {
  sqlite3_exec(db,
               "BEGIN; DELETE FROM t;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
               " INSERT INTO t(id, a, b) SELECT i, i * 3, 'row text ' || i FROM n; COMMIT;",
               nullptr, nullptr, nullptr);
}

void BM_Select100k_Table(benchmark::State& state) {
  const auto db = open_exclusive("select.db");
  fill_rows(db.write_db()->get());
  rows_table t(db);
  for (auto _ : state) {
    if (t.select() != rows_per_batch) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(t.b.get());
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
}
BENCHMARK(BM_Select100k_Table)->Unit(benchmark::kMillisecond);

// Column storage by hand: one vector per column and one of NULL bits, as the table object keeps.
void BM_Select100k_RawSqlite(benchmark::State& state) {
  sqlite3* db =
      open_raw("select_raw.db", "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);");
  fill_rows(db);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::int64_t> ids, as;
  std::vector<std::string> bs;
  std::vector<bool> not_null;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT id, a, b FROM t;", -1, &stmt, nullptr);
    ids.clear();
    as.clear();
    bs.clear();
    not_null.clear();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) not_null.push_back(sqlite3_column_type(stmt, i) != SQLITE_NULL);
      ids.push_back(sqlite3_column_int64(stmt, 0));
      as.push_back(sqlite3_column_int64(stmt, 1));
      bs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)));
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (ids.size() != rows_per_batch) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(bs.back());
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
  sqlite3_close(db);
}
BENCHMARK(BM_Select100k_RawSqlite)->Unit(benchmark::kMillisecond);

// Thumbnail look-ups from several threads: 1000 photos with a stored thumbnail of 4 KiB each,
// one look-up per iteration at a random key, with the check of the photo's current serial number
// that a library makes (an IN sub-select).  The layer reads as a library does, through SHARED
// levels on an exclusive database (every read on the write connection, one SQLite transaction
// shared by the threads); beside it the raw C API on one connection shared by the threads (the
// same single serialised connection without the layer) and on one read-only connection per
// thread (what a pool of readers would give, were readers allowed beside an exclusive writer).
// The raw connections read in exclusive locking mode as the layer's does, so that none of them
// takes and drops the file lock around every look-up.  items_per_second counts the look-ups of
// all threads.
constexpr int thumbnail_rows = 1000;
constexpr const char* thumbnail_schema =
    "CREATE TABLE photos(id INTEGER PRIMARY KEY, serial INTEGER NOT NULL);"
    "CREATE TABLE thumbnails(id INTEGER PRIMARY KEY, serial INTEGER NOT NULL, jpeg BLOB);"
    "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
    " INSERT INTO photos(id, serial) SELECT i, 7 FROM n;"
    "INSERT INTO thumbnails(id, serial, jpeg) SELECT id, serial, randomblob(4096) FROM photos;"
    "COMMIT;";
constexpr const char* thumbnail_select =
    "SELECT jpeg FROM thumbnails WHERE id = ? AND serial IN (SELECT serial FROM photos WHERE id = "
    "?);";

const dba::db_sqlite& thumbnail_db() {
  static const dba::db_sqlite db = [] {
    auto d = dba::db_sqlite::open(fresh_path("thumbnails.db"));
    d.set_exclusive();
    sqlite3_exec(d.write_db()->get(), thumbnail_schema, nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

// The same rows in a file of their own, for connections of its own.
const std::string& thumbnail_file() {
  static const std::string file = [] {
    const std::string path = fresh_path("thumbnails_raw.db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, thumbnail_schema, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }();
  return file;
}

std::int64_t random_photo(std::minstd_rand& random) {
  return static_cast<std::int64_t>(random() % thumbnail_rows) + 1;
}

// One look-up with `stmt`; false when the row was not there.
bool look_up_thumbnail(sqlite3_stmt* stmt, std::int64_t id, stdx::binary& out) {
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_bind_int64(stmt, 2, id);
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  if (found)
    out = stdx::binary(sqlite3_column_blob(stmt, 0),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  sqlite3_reset(stmt);
  return found;
}

void BM_ThumbnailLookUp_Layer(benchmark::State& state) {
  const dba::db_sqlite& db = thumbnail_db();
  std::minstd_rand random(static_cast<unsigned>(state.thread_index()) + 1);
  stdx::binary out;
  for (auto _ : state) {
    dba::shared_transaction tr(db, true);
    const std::int64_t id = random_photo(random);
    sqlite::statement stmt = tr.read_handle()->prepare(thumbnail_select, {id, id});
    if (!stmt.step()) state.SkipWithError("row missing");
    stmt.column_blob(0, out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThumbnailLookUp_Layer)
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Runs look-ups on `db` until the state ends.
void raw_look_ups(benchmark::State& state, sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, thumbnail_select, -1, &stmt, nullptr);
  std::minstd_rand random(static_cast<unsigned>(state.thread_index()) + 1);
  stdx::binary out;
  for (auto _ : state)
    if (!look_up_thumbnail(stmt, random_photo(random), out)) state.SkipWithError("row missing");
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

// Readers in exclusive locking mode each keep the SHARED lock of their first read; shared locks
// stand beside each other, so the readers of several threads still read at once.
sqlite3* open_reader(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE;", nullptr, nullptr, nullptr);
  return db;
}

void BM_ThumbnailLookUp_RawOneConnection(benchmark::State& state) {
  static sqlite3* const db = open_reader(thumbnail_file());
  raw_look_ups(state, db);
}
BENCHMARK(BM_ThumbnailLookUp_RawOneConnection)
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ThumbnailLookUp_RawConnectionPerThread(benchmark::State& state) {
  sqlite3* db = open_reader(thumbnail_file());
  raw_look_ups(state, db);
  sqlite3_close(db);
}
BENCHMARK(BM_ThumbnailLookUp_RawConnectionPerThread)
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 1000 parents with 100 children each; deleting the parents deletes the children through the
// delete trigger.
struct parents_table : dba::table {
  explicit parents_table(const dba::db_sqlite& db) : dba::table("main.parents", db) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }
  dba::column<std::int64_t, dba::NOT_NULL | dba::CONST> id{*this, "id"};
};
struct children_table : dba::table {
  explicit children_table(const dba::db_sqlite& db) : dba::table("main.children", db) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }
  dba::column<std::int64_t, dba::NOT_NULL | dba::CONST> id{*this, "id"};
  dba::column<std::int64_t, dba::NOT_NULL> parent_id{*this, "parent_id"};
};

constexpr const char* fill_family =
    "BEGIN;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
    " INSERT INTO parents(id) SELECT i FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
    " INSERT INTO children(id, parent_id) SELECT i, i / 100 + 1 FROM n;"
    "COMMIT;";

void BM_CascadeDelete_Table(benchmark::State& state) {
  auto db = dba::db_sqlite::open(fresh_path("cascade.db"));
  db.set_exclusive();
  auto p = std::make_shared<parents_table>(db);
  auto c = std::make_shared<children_table>(db);
  c->parent_id.references(*p);
  db.register_table(p);
  db.register_table(c);
  {
    dba::unique_transaction tr(db);
    db.upgrade_schema();
    tr.commit();
  }
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db.write_db()->get(), fill_family, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    dba::unique_transaction tr(db);
    if (p->deleteWhere(dba::sql_boolean::constant(true)) != 1000)
      state.SkipWithError("delete failed");
    tr.commit();
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
}
BENCHMARK(BM_CascadeDelete_Table)->Unit(benchmark::kMillisecond);

// The same schema, triggers and index written by hand.
void BM_CascadeDelete_RawSqlite(benchmark::State& state) {
  sqlite3* db = open_raw("cascade_raw.db",
                         "CREATE TABLE parents(id INTEGER PRIMARY KEY);"
                         "CREATE TABLE children(id INTEGER PRIMARY KEY, parent_id INTEGER);"
                         "CREATE INDEX children_parent ON children(parent_id);"
                         "CREATE TRIGGER parents_delete DELETE ON parents BEGIN"
                         " DELETE FROM children WHERE parent_id = OLD.id; END;");
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, fill_family, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM parents; COMMIT;", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * rows_per_batch);
  sqlite3_close(db);
}
BENCHMARK(BM_CascadeDelete_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
