// A peer session's "albums" (with counts) and "photos" on the album library (100,000 photos,
// 10,000 albums) shared with the peer through 20 of its 40 top-level albums and what lies
// below them, each beside the same SELECTs through the raw SQLite C API with every value read
// (the allowed albums named in the statement, as the permission table gives them).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "bench/album_library.hpp"
#include "bench/peer_sharing.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace {

// Built once for all four benchmarks. The order matters: the library must exist before its sharing
// rules are written, and the peer row and rules must be committed before the allowed ids are read
// and the session is made.
struct shared_library {
  shared_library() {
    // Done first, so that log lines of the later steps do not mix with the benchmark's console
    // report.
    applog::remove_sink(applog::console_sink());
    library = bench::album_library();
    std::string rules;
    // Odd ids 1, 3, ... 39 give the 20 shared albums. The rows are joined by commas as
    // (NULL,1,'peer-a',1),(NULL,3,'peer-a',1), ready to follow VALUES in share_with_peer.
    for (int a = 1; a <= 40; a += 2)
      rules += (rules.empty() ? "" : ",") + ("(NULL," + std::to_string(a) + ",'peer-a',1)");
    std::string table;
    std::tie(users, table) = bench::share_with_peer(
        *library, (std::filesystem::path(library->base_path()) / "users.db").string(), rules);
    {
      // The ids are resolved from the permission table by the library's own code, so the raw
      // statements filter on the albums it grants to peer-a. The block ends the read before the
      // session is created.
      dba::shared_transaction read(*library);
      Data::Lib::AlbumsPermissions permissions(*library, table);
      const auto allowed = permissions.get_permissions("peer-a", {});
      for (const Data::Lib::AlbumId a : allowed->albums)
        allowed_list += (allowed_list.empty() ? "" : ",") + std::to_string(a.value);
    }
    // Peer 1 is the row share_with_peer inserted with account peer-a, the name the rules grant to.
    peer = Logic::PeerState::create(Data::User::PeerId(1), nullptr);
  }
  // Members are destroyed in reverse order, so the session goes before the two databases.
  std::shared_ptr<Data::LibDB> library;
  std::shared_ptr<Data::UserDB> users;
  // Comma-separated ids for an SQL IN list: albums 1 and 3 would give 1,3.
  std::string allowed_list;
  std::shared_ptr<Logic::PeerState> peer;
};

// The first call builds everything. Each benchmark calls it before its timing loop, so the
// building is not measured.
shared_library& setup() {
  static shared_library s;
  return s;
}

// Calls `each` once per result row, with the statement standing on that row. Values must be read
// and copied there, since the next step replaces them.
template <class Each>
void run(sqlite3* db, const std::string& sql, Each&& each) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) each(stmt);
  sqlite3_finalize(stmt);
}

// Copies the text, because SQLite's pointer is valid only until the statement moves on. NULL
// becomes an empty string.
std::string text_at(sqlite3_stmt* s, int column) {
  const unsigned char* t = sqlite3_column_text(s, column);
  return t ? reinterpret_cast<const char*>(t) : "";
}

void BM_PeerAlbumsWithCounts(benchmark::State& state) {
  auto& s = setup();
  const json::value args = json::decode_json(R"({"ImageCounts": true, "AlbumCounts": true})");
  std::size_t n = 0;
  // Each pass builds the whole reply; its array size is kept only for the counter.
  for (auto _ : state) n = s.peer->albums(args).get_array().size();
  state.counters["albums"] = static_cast<double>(n);
}
BENCHMARK(BM_PeerAlbumsWithCounts)->Unit(benchmark::kMillisecond);

// Peer: the album rows, the albums holding a visible photo, the counts per album.
void BM_PeerAlbumsRawSelects(benchmark::State& state) {
  auto& s = setup();
  sqlite3* db = s.library->write_db()->get();
  struct row {
    std::int64_t id, parent, serial;
    std::string name, type;
  };
  // Shared by the second and third statements, so both see the same photos; l and i are their
  // aliases for album_images and images.
  const std::string visible =
      "i.present AND NOT i.hidden AND l.albumid IN (" + s.allowed_list + ")";
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<row> rows;
    std::set<std::int64_t> holding;
    std::map<std::int64_t, std::int64_t> counts;
    run(db,
        "SELECT albumid, album_parentid, album_type, album_name, serial_number FROM main.albums "
        "WHERE _df IS NULL;",
        [&](sqlite3_stmt* st) {
          // The column numbers run 0, 1, 4, 3, 2 because `row` puts its integers before its
          // strings. A NULL parent is read as 0.
          rows.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                          sqlite3_column_int64(st, 4), text_at(st, 3), text_at(st, 2)});
        });
    run(db,
        "SELECT DISTINCT l.albumid FROM main.album_images l JOIN main.images i ON i.imageid = "
        "l.imageid WHERE " +
            visible + ";",
        [&](sqlite3_stmt* st) { holding.insert(sqlite3_column_int64(st, 0)); });
    run(db,
        "SELECT l.albumid, COUNT(l.imageid) FROM main.album_images l JOIN main.images i ON "
        "i.imageid = l.imageid WHERE " +
            visible + " GROUP BY l.albumid;",
        [&](sqlite3_stmt* st) {
          counts[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
        });
    // Reports the albums that directly hold a visible photo, not all album rows read.
    n = holding.size();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["albums"] = static_cast<double>(n);
}
BENCHMARK(BM_PeerAlbumsRawSelects)->Unit(benchmark::kMillisecond);

void BM_PeerPhotos(benchmark::State& state) {
  auto& s = setup();
  // The benchmark argument becomes the detail level: 2 gives {"Query": [], "requestedDetails": 2}.
  const json::value args = json::decode_json(R"({"Query": [], "requestedDetails": )" +
                                             std::to_string(state.range(0)) + "}");
  std::size_t n = 0;
  for (auto _ : state) n = s.peer->photos(args).get_array().size();
  state.counters["photos"] = static_cast<double>(n);
}
BENCHMARK(BM_PeerPhotos)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// Peer: the visible photos' columns of the detail level in date order, every value read.
void BM_PeerPhotosRawSelect(benchmark::State& state) {
  auto& s = setup();
  sqlite3* db = s.library->write_db()->get();
  const bool full = state.range(0) == 2;
  // The IN subquery, unlike a join, returns a photo once even when it lies in several allowed
  // albums. The date order applies at both detail levels.
  const std::string sql =
      std::string("SELECT imageid") +
      (full ? ", image_date, image_date_precision, image_date_orig, caption, add_date, "
              "serial_number, image_width, image_height, manipulations, file_size, file_hash"
            : "") +
      " FROM main.images WHERE present AND NOT hidden AND imageid IN (SELECT imageid FROM "
      "main.album_images WHERE albumid IN (" +
      s.allowed_list + ")) ORDER BY image_date, image_date_precision, image_date_orig;";
  struct row {
    std::int64_t id = 0, precision = 0, serial = 0, width = 0, height = 0, size = 0;
    std::string date, original, caption, added, manipulations, hash;
  };
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<row> rows;
    run(db, sql, [&](sqlite3_stmt* st) {
      row r;
      r.id = sqlite3_column_int64(st, 0);
      // Columns 1 to 11 exist only in the full statement, and their numbers follow its SELECT
      // list; a column added there shifts those after it.
      if (full) {
        r.date = text_at(st, 1);
        r.precision = sqlite3_column_int64(st, 2);
        r.original = text_at(st, 3);
        r.caption = text_at(st, 4);
        r.added = text_at(st, 5);
        r.serial = sqlite3_column_int64(st, 6);
        r.width = sqlite3_column_int64(st, 7);
        r.height = sqlite3_column_int64(st, 8);
        r.manipulations = text_at(st, 9);
        r.size = sqlite3_column_int64(st, 10);
        r.hash = text_at(st, 11);
      }
      rows.push_back(std::move(r));
    });
    n = rows.size();
  }
  state.counters["photos"] = static_cast<double>(n);
}
// The same arguments as BM_PeerPhotos, so each level has its raw counterpart.
BENCHMARK(BM_PeerPhotosRawSelect)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
