// The album tree and the refresh before a commit on a library of 10,000 albums:
//   - building the tree beside a raw SQLite C API SELECT of the same three columns;
//   - the commit after adding 1,000 images to an album at depth 10 (its refresh recomputes
//     the dates and thumbnails of the album and its ten ancestors) beside the same values
//     computed by recursive-CTE queries through the raw C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/album_oracle.hpp"
#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/registry.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"

namespace {

constexpr int album_count = 10000;
constexpr int deep_album = 11;  // 1 > 2 > ... > 11: ten ancestors
constexpr std::int64_t first_added = 100001;

std::string library_dir() {
  static const std::string dir = bench::new_library_dir("album_bench_");
  return dir;
}

// The library, seeded once: 10,000 albums (a chain of depth 10 from album 1 to album 11, the
// rest below random earlier albums), 3,000 images in them and 1,000 more images in none.
const dba::db_sqlite& library() {
  static const dba::db_sqlite db = [] {
    auto d = bench::open_empty_library(library_dir());
    const std::string seed =
        Data::testing::seeded_rows(album_count, 3000, 10) +
        "UPDATE albums SET album_parentid = CASE WHEN albumid = 1 THEN NULL "
        "WHEN albumid <= " +
        std::to_string(deep_album) +
        " THEN albumid - 1 ELSE "
        "(albumid * 7919) % (albumid - 1) + 1 END;"
        "WITH RECURSIVE n(k) AS (SELECT " +
        std::to_string(first_added) + " UNION ALL SELECT k + 1 FROM n WHERE k < " +
        std::to_string(first_added + 999) +
        ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
        "image_date, image_date_precision, add_date, present) SELECT k, 1, 'n' || k, 1, 1, "
        "printf('2021%02d01T000000', k % 12 + 1), 0, '20210101T000000', 1 FROM n;";
    sqlite::exec(seed, d.write_db());
    dba::unique_transaction tr(d);
    Data::Lib::Albums albums(d);
    albums.update_all_dates();
    albums.update_all_thumbnails();
    tr.commit();
    return d;
  }();
  return db;
}

void BM_TreePopulate(benchmark::State& state) {
  const dba::db_sqlite& db = library();
  for (auto _ : state) {
    dba::shared_transaction tr(db);
    // Freeing the previous tree is the invalidation's cost, not the build's.
    state.PauseTiming();
    auto previous = Data::Lib::Albums(db).get_tree();
    Data::Lib::Albums::find_cache(db)->invalidate();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Data::Lib::Albums(db).get_tree());
    state.PauseTiming();
    previous.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * album_count);
}
BENCHMARK(BM_TreePopulate)->Unit(benchmark::kMillisecond);

// Peer: the three columns of every live album through the C API, values read.
void BM_TreeRawSelect(benchmark::State& state) {
  const dba::db_sqlite& db = library();
  sqlite3* h = db.write_db()->get();
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT albumid, album_type, album_parentid FROM main.albums "
                       "WHERE _df IS NULL",
                       -1, &stmt, nullptr);
    std::int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_bytes(stmt, 1);
      if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) sum += sqlite3_column_int64(stmt, 2);
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * album_count);
}
BENCHMARK(BM_TreeRawSelect)->Unit(benchmark::kMillisecond);

// Adds the 1,000 new images to the deep album (untimed), then times the commit.
void BM_CommitRefresh(benchmark::State& state) {
  const dba::db_sqlite& db = library();
  for (auto _ : state) {
    state.PauseTiming();
    {
      dba::unique_transaction tr(db);
      sqlite::exec("DELETE FROM album_images WHERE imageid >= " + std::to_string(first_added),
                   db.write_db());
      tr.commit();
    }
    auto tr = std::make_unique<dba::unique_transaction>(db);
    Data::Lib::AlbumsImages members(db);
    Data::Lib::Images images(db);
    members.albumid.set(Data::Lib::AlbumId(deep_album));
    members.imageid.set(static_cast<const dba::detail::expression&>(images.imageid));
    members.insertWhere(dba::greater_equal(images.imageid, Data::Lib::ImageId(first_added)));
    state.ResumeTiming();
    tr->commit();
  }
}
BENCHMARK(BM_CommitRefresh)->Unit(benchmark::kMillisecond);

// Peer: the same eleven albums' dates and thumbnails by recursive CTEs through the C API.
void BM_CommitRefreshRawCte(benchmark::State& state) {
  const dba::db_sqlite& db = library();
  std::string cte = Data::testing::album_content_cte;
  const std::string from_live = "SELECT albumid, albumid FROM live";
  cte.replace(cte.find(from_live), from_live.size(),
              from_live + " WHERE albumid <= " + std::to_string(deep_album));
  const std::string query = cte +
                            "SELECT dates.root, dates.f, dates.m, dates.l, thumbs.imageid FROM "
                            "dates JOIN thumbs ON thumbs.root = dates.root;";
  sqlite3* h = db.write_db()->get();
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(h, query.c_str(), -1, &stmt, nullptr);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CommitRefreshRawCte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
