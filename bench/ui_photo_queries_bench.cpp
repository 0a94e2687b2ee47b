// The UI's photo listing on a library of 100,000 photos (every 50th absent), one album holding
// 10,000 of them:
//   - "photos" at detail levels 0, 1 and 2, dispatched through the method table in process and
//     pulled through the JSON text encoder as a reply is sent, beside the same SELECT on the raw
//     SQLite C API (the columns the listing's statement reads, "present" among them) writing the
//     same records with RapidJSON's Writer;
//   - a page of 100 photos of the album with their paths, beside one raw SELECT ... LIMIT 100
//     that joins the files, written the same way.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_library/ui_photo_queries.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"
#include "json/decode_json.hpp"
#include "json/pull_encode_json.hpp"

namespace {

constexpr int photo_count = 100000;
constexpr int album_photos = 10000;

std::shared_ptr<Data::LibDB> library() {
  static const std::shared_ptr<Data::LibDB> db = [] {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    static const bench::removed_at_exit folder{bench::new_library_dir("ui_photo_queries_bench_")};
    auto lib = Data::LibDB::make(folder.dir);
    lib->create();
    Data::LibDB::set_current(lib);
    sqlite::exec(
        "BEGIN;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            std::to_string(photo_count) +
            ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
            " image_date, image_date_precision, add_date, present, hidden, processed,"
            " serial_number, caption) SELECT i, 1000 + i, 'h' || i, 4000, 3000,"
            " printf('20%02d%02d%02dT%02d0000', i % 20, i % 12 + 1, i % 28 + 1, i % 24),"
            " i % 4, '20210101T000000', i % 50 <> 0, i % 7 = 0, i % 3, i % 5,"
            " CASE WHEN i % 10 = 0 THEN 'photo ' || i END FROM k;"
            "INSERT INTO image_files(file_path, imageid) SELECT 'folder/p' || imageid || '.jpg',"
            " imageid FROM images;"
            "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'big');"
            "INSERT INTO album_images(albumid, imageid, image_position) SELECT 1, imageid,"
            " imageid FROM images WHERE imageid <= " +
            std::to_string(album_photos) + ";COMMIT; ANALYZE;",
        lib->write_db());
    return lib;
  }();
  return db;
}

Logic::MethodTable& table() {
  static Logic::MethodTable t(Logic::MethodTable::ui_rows(),
                              {&Logic::register_photo_query_methods});
  return t;
}

std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

// Ours: the call as a UI connection makes it, its reply encoded as JSON text.
void photos_call(benchmark::State& state, const std::string& args_text) {
  library();
  const json::value args = json::decode_json(args_text);
  const comm::state::handler photos = table().find("photos");
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    // As the RPC layer sends a reply: the pull encoder's chunks.
    json::string_puller text = json::pull_encode_json(photos(*ui(), args), 16384);
    bytes = 0;
    while (const auto chunk = text()) bytes += chunk->size();
  }
  rows = photos(*ui(), args).to_value().get_array().size();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_Photos(benchmark::State& state) {
  photos_call(state, R"({"requestedDetails":)" + std::to_string(state.range(0)) + "}");
}
BENCHMARK(BM_Photos)->ArgName("level")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same listing made whole before it is encoded (the handler's value, as "photos" answered
// before its records were made while the reply is pulled).
void BM_PhotosWholeValue(benchmark::State& state) {
  library();
  const json::value args =
      json::decode_json(R"({"requestedDetails":)" + std::to_string(state.range(0)) + "}");
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::string_puller text = json::pull_encode_json(
        json::value_puller(Logic::UI_PhotoQueries::photos(*ui(), args)), 16384);
    bytes = 0;
    while (const auto chunk = text()) bytes += chunk->size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PhotosWholeValue)->ArgName("level")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_AlbumPageWithPaths(benchmark::State& state) {
  photos_call(state, R"({"AlbumId":19,"Limit":100,"requestedDetails":1,"localPathLevel":1})");
}
BENCHMARK(BM_AlbumPageWithPaths)->Unit(benchmark::kMicrosecond);

// Peer: the statement on the C API, the records written with RapidJSON.
using writer = rapidjson::Writer<rapidjson::StringBuffer>;

void text_or_null(writer& w, sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) {
    w.Null();
  } else {
    w.String(reinterpret_cast<const char*>(sqlite3_column_text(s, column)),
             static_cast<rapidjson::SizeType>(sqlite3_column_bytes(s, column)));
  }
}

// Writes the level-1 members of a row whose columns are: imageid, serial_number,
// image_date_orig, image_date_precision, image_date, restore_flag, backup_flag, processed,
// hidden.
void level1_members(writer& w, sqlite3_stmt* s) {
  w.Key("ImageId");
  w.Int64(sqlite3_column_int64(s, 0) * 16 + 5);
  w.Key("Hidden");
  w.Bool(sqlite3_column_int(s, 8) != 0);
  w.Key("Processed");
  w.Bool(sqlite3_column_int(s, 7) != 0);
  if (const std::int64_t b = sqlite3_column_int64(s, 6)) w.Key("Backup"), w.Int64(b);
  if (const std::int64_t r = sqlite3_column_int64(s, 5)) w.Key("Restore"), w.Int64(r);
  w.Key("ImageDate");
  text_or_null(w, s, 4);
  w.Key("OriginalImageDate");
  text_or_null(w, s, 2);
  w.Key("DatePrecision");
  w.Int64(sqlite3_column_int64(s, 3));
  w.Key("SN");
  w.Int64(sqlite3_column_int64(s, 1));
}

template <class Row>
void raw_select(benchmark::State& state, const char* sql, Row&& row) {
  sqlite3* db = library()->write_db()->get();
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    writer w(buffer);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    w.StartArray();
    rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      row(w, s);
      ++rows;
    }
    w.EndArray();
    sqlite3_finalize(s);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The columns of main.images other than `written` (the ones the peer writes), after them: the
// listing's statement reads every column at level 2.
std::string with_other_columns(const std::string& written) {
  std::string columns = written;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(library()->write_db()->get(), "PRAGMA main.table_info(images);", -1, &s,
                     nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    if ((", " + written + ",").find(" " + name + ",") == std::string::npos) columns += ", " + name;
  }
  sqlite3_finalize(s);
  return columns;
}

// The peer runs the statement the listing must run: the columns of the detail level, "present"
// among them (its condition), the same order; it writes the members of the records.
void BM_PhotosRawSqliteRapidJson(benchmark::State& state) {
  library();
  constexpr const char* order =
      " FROM main.images WHERE present ORDER BY image_date, image_date_precision,"
      " image_date_orig;";
  const std::string level0 = std::string("SELECT imageid, present") + order;
  const std::string level1 =
      std::string(
          "SELECT imageid, serial_number, image_date_orig, image_date_precision,"
          " image_date, restore_flag, backup_flag, processed, hidden, present") +
      order;
  const std::string level2 =
      "SELECT " +
      with_other_columns(
          "imageid, serial_number, image_date_orig, image_date_precision, image_date,"
          " restore_flag, backup_flag, processed, hidden, add_date, caption, file_size,"
          " file_hash, image_width, image_height, manipulations") +
      order;
  switch (state.range(0)) {
    case 0:
      raw_select(state, level0.c_str(),
                 [](writer& w, sqlite3_stmt* s) { w.Int64(sqlite3_column_int64(s, 0) * 16 + 5); });
      break;
    case 1:
      raw_select(state, level1.c_str(), [](writer& w, sqlite3_stmt* s) {
        w.StartObject();
        level1_members(w, s);
        w.EndObject();
      });
      break;
    default:
      raw_select(state, level2.c_str(), [](writer& w, sqlite3_stmt* s) {
        w.StartObject();
        level1_members(w, s);
        w.Key("AddDate");
        text_or_null(w, s, 9);
        w.Key("Caption");
        text_or_null(w, s, 10);
        w.Key("FileSize");
        w.Int64(sqlite3_column_int64(s, 11));
        w.Key("FileHash");
        text_or_null(w, s, 12);
        w.Key("RawWidth");
        w.Int64(sqlite3_column_int64(s, 13));
        w.Key("RawHeight");
        w.Int64(sqlite3_column_int64(s, 14));
        // No edits stored: the edited size is the raw size.
        w.Key("Width");
        w.Int64(sqlite3_column_int64(s, 13));
        w.Key("Height");
        w.Int64(sqlite3_column_int64(s, 14));
        w.Key("Manipulations");
        w.StartArray();
        w.EndArray();
        w.EndObject();
      });
  }
}
BENCHMARK(BM_PhotosRawSqliteRapidJson)
    ->ArgName("level")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

void BM_AlbumPageRawSqliteRapidJson(benchmark::State& state) {
  library();
  raw_select(state,
             "SELECT i.imageid, i.serial_number, i.image_date_orig, i.image_date_precision,"
             " i.image_date, i.restore_flag, i.backup_flag, i.processed, i.hidden, f.file_path,"
             " i.present FROM main.album_images a JOIN main.images i ON i.imageid = a.imageid"
             " JOIN main.image_files f ON f.imageid = i.imageid WHERE a.albumid = 1 AND i.present"
             " ORDER BY a.image_position DESC, i.image_date, i.image_date_precision,"
             " i.image_date_orig LIMIT 100;",
             [](writer& w, sqlite3_stmt* s) {
               w.StartObject();
               level1_members(w, s);
               w.Key("Paths");
               w.StartArray();
               text_or_null(w, s, 9);
               w.EndArray();
               w.EndObject();
             });
}
BENCHMARK(BM_AlbumPageRawSqliteRapidJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
