// Opening a current library (10,000 photos, 30,000 faces) with Data::LibDB, beside the same
// statements run on the SQLite C API.  The peer's statements are not written by hand: one
// open of ours is traced (every statement SQLite starts on each of its connections, with the
// values bound) and the peer replays that list on two connections of its own (read-write and
// read-only, as ours), each statement prepared, stepped to its end and finalised.  So the
// comparison stays fair whatever the open runs, and the difference is what our layers add.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/libdb/library_db.hpp"
#include "dba/transaction.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int image_count = 10000;
constexpr int faces_per_image = 3;

struct traced_statement {
  bool read_only;  // run on the read-only connection
  std::string sql;
};

std::vector<traced_statement>* recording = nullptr;

int trace_statement(unsigned, void*, void* p, void* x) {
  const char* text = static_cast<const char*>(x);
  if (text[0] == '-' && text[1] == '-') return 0;  // a trigger's body: run by its statement
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  sqlite3* db = sqlite3_db_handle(stmt);
  char* expanded = sqlite3_expanded_sql(stmt);
  recording->push_back({sqlite3_db_readonly(db, "main") == 1, expanded ? expanded : text});
  sqlite3_free(expanded);
  return 0;
}

int trace_new_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, nullptr);
  return SQLITE_OK;
}

void check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A closed library of image_count photos with faces_per_image faces each, and the statements
// one open of it runs.
struct fixture {
  std::string base;
  std::string main_file;
  std::vector<traced_statement> statements;

  fixture() {
    std::random_device rd;
    base = (fs::temp_directory_path() / ("library_db_bench_" + std::to_string(rd()))).string();
    fs::create_directories(base);
    {
      auto lib = Data::LibDB::make(base);
      lib->create();
      main_file = (lib->data_path() / Data::LibDB::main_file).string();
      lib->close();
    }
    fill();
    std::vector<traced_statement> traced;
    recording = &traced;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_new_connection));
    {
      auto lib = Data::LibDB::make(base);
      lib->open(true);
      lib->close();
    }
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(trace_new_connection));
    recording = nullptr;
    statements = std::move(traced);
  }
  ~fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void fill() const {
    sqlite3* db = nullptr;
    check(sqlite3_open(main_file.c_str(), &db), db, "open");
    std::string sql = "BEGIN;";
    for (int i = 1; i <= image_count; ++i) {
      const std::string id = std::to_string(i);
      sql +=
          "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
          "add_date) VALUES(" +
          id + ",1000,'hash" + id + "',640,480,'2020-01-02 03:04:05','2021-01-01 00:00:00');";
      for (int f = 0; f < faces_per_image; ++f)
        sql += "INSERT INTO faces(faceid,imageid) VALUES(" +
               std::to_string((i - 1) * faces_per_image + f + 1) + "," + id + ");";
    }
    sql += "COMMIT;";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "fill");
    sqlite3_close(db);
  }
};

const fixture& library() {
  static const fixture f;
  return f;
}

void BM_OpenCurrentLibrary_LibDB(benchmark::State& state) {
  const fixture& f = library();
  for (auto _ : state) {
    auto lib = Data::LibDB::make(f.base);
    lib->open(true);
    lib->close();
  }
  state.counters["statements"] = static_cast<double>(f.statements.size());
}

void run_all(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* rest = sql.c_str();
  while (*rest) {
    check(sqlite3_prepare_v2(db, rest, -1, &stmt, &rest), db, sql);
    if (!stmt) break;  // only white space or a comment left
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    check(rc, db, sql);
    sqlite3_finalize(stmt);
  }
}

void BM_OpenCurrentLibrary_RawReplay(benchmark::State& state) {
  const fixture& f = library();
  for (auto _ : state) {
    sqlite3* write = nullptr;
    sqlite3* read = nullptr;
    check(sqlite3_open_v2(f.main_file.c_str(), &write, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr),
          write, "open");
    check(sqlite3_open_v2(f.main_file.c_str(), &read, SQLITE_OPEN_READONLY, nullptr), read, "open");
    sqlite3_busy_timeout(write, 1000);
    sqlite3_busy_timeout(read, 1000);
    for (const traced_statement& s : f.statements) run_all(s.read_only ? read : write, s.sql);
    sqlite3_close(read);
    sqlite3_close(write);
  }
  state.counters["statements"] = static_cast<double>(f.statements.size());
}

BENCHMARK(BM_OpenCurrentLibrary_LibDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCurrentLibrary_RawReplay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
