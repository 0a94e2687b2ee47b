// The UI's album listing and query objects on a library of 100,000 photos and 10,000 albums
// (each photo in two albums, a random tree of albums):
//   - "albums" with photo and child counts beside the same SELECTs (albums, grouped counts,
//     children per parent) through the raw SQLite C API, values read;
//   - five typical query objects counted over the images table beside hand-written COUNT
//     queries of the same conditions through the C API ("rows" shows both count alike).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_library/ui_albums.hpp"
#include "bench/album_library.hpp"
#include "bench/bench_library.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace {

constexpr int album_count = bench::album_library_albums;

std::shared_ptr<Data::LibDB> library() { return bench::album_library(); }

// The function-local static is built on the first call and then kept, so repeated calls hand out
// the same UI object and creation happens once per process.
std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

void BM_AlbumsWithCounts(benchmark::State& state) {
  // Called for its effect, with the result dropped: whatever opening the library costs is paid
  // here, before the timed loop starts.
  library();
  const json::value args = json::decode_json(R"({"ImageCounts": true, "AlbumCounts": true})");
  for (auto _ : state) benchmark::DoNotOptimize(Logic::UI_Albums::albums(*ui(), args));
  // Counts albums as items; the raw peer uses the same count, so the two items-per-second figures
  // compare directly.
  state.SetItemsProcessed(state.iterations() * album_count);
}
BENCHMARK(BM_AlbumsWithCounts)->Unit(benchmark::kMillisecond);

// Peer: the same three SELECTs through the C API, every value read into plain rows.
void BM_AlbumsRawSelects(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  // The five integers come before the strings, and the braces that fill a row rely on this order,
  // which differs from the column order of the SELECT.
  struct row {
    std::int64_t id, parent, thumb, auto_flag, serial;
    std::string name, type;
  };
  // Prepares, steps and finalizes one statement, so SQL compilation is timed along with reading.
  // Text pointers last only until the next step or finalize, so the callback has to copy what it
  // keeps.
  const auto run = [&](const char* sql, auto&& each) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) each(stmt);
    sqlite3_finalize(stmt);
  };
  for (auto _ : state) {
    std::vector<row> rows;
    std::map<std::int64_t, std::pair<std::int64_t, double>> counts;
    std::map<std::int64_t, std::int64_t> children;
    run("SELECT albumid, album_parentid, album_name, album_type, thumbid, thumb_auto,"
        " serial_number FROM main.albums WHERE _df IS NULL;",
        [&](sqlite3_stmt* s) {
          // Name and type are columns 2 and 3 but go last here, copied into std::string. A NULL
          // integer column reads as 0.
          rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                          sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5),
                          sqlite3_column_int64(s, 6),
                          reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                          reinterpret_cast<const char*>(sqlite3_column_text(s, 3))});
        });
    // TOTAL yields a floating-point value, and 0.0 where SUM would give NULL, hence the double in
    // the pair. An album without a present image gets no row and so no entry in the map.
    run("SELECT l.albumid, COUNT(*), TOTAL(i.hidden) FROM main.album_images l JOIN main.images i"
        " ON i.imageid = l.imageid WHERE i.present AND l.albumid IN (SELECT albumid FROM"
        " main.albums WHERE _df IS NULL) GROUP BY l.albumid;",
        [&](sqlite3_stmt* s) {
          counts[sqlite3_column_int64(s, 0)] = {sqlite3_column_int64(s, 1),
                                                sqlite3_column_double(s, 2)};
        });
    // GROUP BY 1 groups on the first selected column. Albums whose parent is NULL form one group,
    // stored under key 0.
    run("SELECT album_parentid, COUNT(*) FROM main.albums WHERE _df IS NULL GROUP BY 1;",
        [&](sqlite3_stmt* s) {
          children[sqlite3_column_int64(s, 0)] = sqlite3_column_int64(s, 1);
        });
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * album_count);
}
BENCHMARK(BM_AlbumsRawSelects)->Unit(benchmark::kMillisecond);

// Five typical searches and the same conditions written by hand.
const char* const k_terms[] = {
    R"([{"albumid": "a17"}])",
    R"([{"branchid": "a3"}])",
    R"([{"text": "beach"}])",
    R"([{"date": {"begin": "2005-01-01T00:00:00", "end": "2010-01-01T00:00:00"}}, {"hidden": false}])",
    R"([{"personid": "p1"}, {"albumids": ["a5", "a6", "a7"]}])",
};

// Cases follow the order of k_terms, with the default standing for index 4. Ids lose their letter
// here: "a17" becomes 17 and "p1" becomes 1.
std::string hand_written(int which) {
  switch (which) {
    case 0:
      return "SELECT COUNT(*) FROM main.images WHERE imageid IN (SELECT imageid FROM "
             "main.album_images WHERE albumid = 17);";
    case 1: {
      // The branch's albums, as the tree gives them.
      dba::shared_transaction tr(*library());
      std::set<Data::Lib::AlbumId> all =
          *Data::Lib::Albums(*library()).get_descendants(Data::Lib::AlbumId(3));
      // Puts the branch's own album among its descendants; being a set, it would not list the
      // album twice. It also keeps the IN list from ever being empty.
      all.insert(Data::Lib::AlbumId(3));
      std::string list;
      // The comma goes before each id but the first: 3, 8 and 12 would give "3,8,12".
      for (const auto a : all) list += (list.empty() ? "" : ",") + std::to_string(a.value);
      // IN counts an image once even when it lies in several albums of the branch, where a plain
      // join would count it once per album.
      return "SELECT COUNT(*) FROM main.images WHERE imageid IN (SELECT imageid FROM "
             "main.album_images WHERE albumid IN (" +
             list + "));";
    }
    case 2:
      return "SELECT COUNT(*) FROM main.images WHERE imageid IN (SELECT imageid FROM "
             "main.album_images WHERE albumid IN (SELECT albumid FROM main.albums WHERE "
             "album_name LIKE '%beach%' AND _df IS NULL)) OR caption LIKE '%beach%' OR imageid IN "
             "(SELECT imageid FROM main.image_files WHERE file_path LIKE '%beach%') OR imageid IN "
             "(SELECT imageid FROM main.faces WHERE personid IN (SELECT personid FROM main.persons "
             "WHERE (first_name LIKE '%beach%' OR last_name LIKE '%beach%' OR personid IN (SELECT "
             "personid FROM main.person_groups WHERE groupid IN (SELECT groupid FROM main.groups "
             "WHERE group_name LIKE '%beach%' AND _df IS NULL))) AND _df IS NULL) AND _df IS "
             "NULL);";
    case 3:
      // The end date is exclusive, and fixed-width text dates sort in time order. NOT hidden alone
      // is NULL for a NULL value and would drop that image, so NULL is accepted explicitly.
      return "SELECT COUNT(*) FROM main.images WHERE image_date >= '20050101T000000' AND "
             "image_date < '20100101T000000' AND (hidden IS NULL OR NOT hidden);";
    default:
      return "SELECT COUNT(*) FROM main.images WHERE imageid IN (SELECT imageid FROM main.faces "
             "WHERE personid = 1 AND _df IS NULL) AND imageid IN (SELECT imageid FROM "
             "main.album_images WHERE albumid IN (5,6,7));";
  }
}

void BM_QueryObjectCount(benchmark::State& state) {
  const auto db = library();
  const json::value terms = json::decode_json(k_terms[state.range(0)]);
  std::int64_t n = 0;
  for (auto _ : state) {
    dba::shared_transaction tr(*db);
    Data::Lib::Images images(*db);
    Logic::image_query<Data::Lib::Images> q(images, terms.get_array());
    // Transaction, table object, query and condition are all rebuilt in each iteration, so their
    // cost is part of the measured time; only decoding the JSON is left out.
    n = dba::select_set(images.imageid).count(q.condition());
  }
  state.counters["rows"] = static_cast<double>(n);
}
// DenseRange includes both ends, giving one run per entry of k_terms. A new search needs a wider
// range in both benchmarks and its own case in hand_written, or the default query would answer for
// it.
BENCHMARK(BM_QueryObjectCount)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_HandWrittenCount(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  // Built before the loop, so finding the branch's albums for case 1 is not timed here.
  const std::string sql = hand_written(static_cast<int>(state.range(0)));
  std::int64_t n = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    // COUNT(*) without GROUP BY returns exactly one row, so a single step is enough. If preparing
    // fails, stmt stays null, the step returns no row and n remains 0.
    if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_HandWrittenCount)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
