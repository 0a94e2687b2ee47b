// Merging a restored library of 20,000 photos (each with a file, a backup fragment and an album
// entry), 40,000 faces, 500 persons with their global ids, 10 groups and 200 albums into an
// empty open library, beside its peer: the same rows copied with ATTACH and one INSERT ... SELECT
// per table (ids shifted past the destination's, the file list of each photo built in SQL) in
// one transaction on the raw C API.  The peer recognises nothing and picks no thumbnails; the
// difference is what the merge's matching, table objects, hooks and per-row work cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/libdb/library_merge.hpp"
#include "bench/bench_library.hpp"
#include "bench/raw_sqlite.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int photos = 20000;
constexpr int faces = 40000;
constexpr int persons = 500;
constexpr int groups = 10;
constexpr int albums = 200;
const char* const attached[] = {"faces", "templates", "images", "parcelyn"};

// The run's folder, removed again when the program ends.
const fs::path& bench_dir() {
  static const struct folder {
    fs::path path = bench::new_library_dir("merge_bench_");
    ~folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

using bench::raw::check;
using bench::raw::exec;

using bench::raw::scalar;

fs::path main_file(const fs::path& base) { return base / Data::LibDB::data_folder / "library.db"; }

// An empty library made by the engine, closed.
fs::path created(const std::string& name) {
  const fs::path base = bench_dir() / name;
  fs::create_directories(base);
  auto lib = Data::LibDB::make(base.string());
  lib->create();
  lib->close();
  return base;
}

std::string series(int n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) + ") ";
}

// The restored library, written once.
const fs::path& source() {
  static const fs::path file = [] {
    const fs::path f = main_file(created("source"));
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    exec(db, "BEGIN;" + series(photos) +
                 "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                 "image_date, present, processed, add_date, backup_flag) SELECT i, 1000, "
                 "'hash' || i, 640, 480, '20200101T000000', 1, 1, '20210101T000000', 1 FROM n;" +
                 series(photos) +
                 "INSERT INTO image_files SELECT '/photos/' || i || '.jpg', "
                 "'20200101T000000', i FROM n;" +
                 series(photos) +
                 "INSERT INTO image_fragments SELECT i, 0, 1000, 'f' || i, 'e' || i, NULL FROM n;" +
                 series(persons) +
                 "INSERT INTO persons(personid, first_name, thumb_auto) SELECT i, 'p' || i, 1 "
                 "FROM n;" +
                 series(persons) + "INSERT INTO external_persons SELECT 'td:' || i, i, 1 FROM n;" +
                 series(faces) +
                 "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, "
                 "dirty_sem) SELECT i, (i + 1) / 2, CASE WHEN i % 2 = 0 THEN i % " +
                 std::to_string(persons) + " + 1 END, 10, 20, 30, 40, 0 FROM n;" + series(groups) +
                 "INSERT INTO groups(groupid, group_name) SELECT i, 'g' || i FROM n;" +
                 series(persons) + "INSERT INTO person_groups SELECT i % " +
                 std::to_string(groups) + " + 1, i FROM n;" + series(albums) +
                 "INSERT INTO albums(albumid, album_type, album_name) SELECT i, CASE WHEN i % 2 = "
                 "0 THEN 'keyword' ELSE 'fixed' END, 'a' || i FROM n;" +
                 series(photos) + "INSERT INTO album_images SELECT i % " + std::to_string(albums) +
                 " + 1, i, NULL FROM n; COMMIT;");
    sqlite3_close(db);
    return f;
  }();
  return file;
}

// A fresh copy of an empty library; returns its base folder.
fs::path fresh_destination(const char* name) {
  static const fs::path empty = created("empty");
  const fs::path dir = bench_dir() / name;
  fs::remove_all(dir);
  fs::copy(empty, dir, fs::copy_options::recursive);
  return dir;
}

void BM_Merge_Library(benchmark::State& state) {
  Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
  const std::shared_ptr<dba::db_sqlite> src = Data::LibDB::find(source());
  for (auto _ : state) {
    state.PauseTiming();
    auto dest = Data::LibDB::make(fresh_destination("ours").string());
    dest->open(true);
    state.ResumeTiming();
    Data::lib_merge::merge(*src, *dest);
    state.PauseTiming();
    dest->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Merge_Library)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Merge_AttachInsertSelect(benchmark::State& state) {
  source();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path main = main_file(fresh_destination("peer"));
    sqlite3* db = nullptr;
    sqlite3_open(main.c_str(), &db);
    exec(db, "PRAGMA recursive_triggers = ON;");
    for (const char* schema : attached)
      exec(db, "ATTACH '" + (main.parent_path() / schema).string() + ".db' AS " + schema + ";");
    state.ResumeTiming();
    exec(db, "ATTACH '" + source().string() + "' AS s; BEGIN IMMEDIATE;");
    const auto offset = [&](const char* key, const char* table) {
      return std::to_string(
          scalar(db, std::string("SELECT ifnull(max(") + key + "), 0) FROM main." + table));
    };
    const std::string io = offset("imageid", "images"), po = offset("personid", "persons"),
                      fo = offset("faceid", "faces"), go = offset("groupid", "groups"),
                      ao = offset("albumid", "albums");
    exec(db,
         "INSERT INTO main.images(imageid, file_size, file_hash, image_width, image_height, "
         "image_date, image_date_precision, image_date_orig, caption, processed, hidden, "
         "manipulations, add_date, backup_flag, restore_flag) SELECT imageid + " +
             io +
             ", file_size, file_hash, image_width, image_height, image_date, "
             "image_date_precision, image_date_orig, caption, processed, hidden, manipulations, "
             "add_date, backup_flag, CASE WHEN present THEN 2 END FROM s.images WHERE file_hash "
             "IS NOT NULL AND (present OR backup_flag);"
             "INSERT INTO main.image_fragments SELECT imageid + " +
             io +
             ", frag_num, frag_size, frag_hash, enc_hash, CASE WHEN frag_num = 0 THEN (SELECT "
             "json_group_array(json_object('date', file_date, 'path', file_path)) FROM "
             "s.image_files f WHERE f.imageid = g.imageid) END FROM s.image_fragments g;"
             "INSERT INTO main.persons(personid, first_name, last_name) SELECT personid + " +
             po +
             ", first_name, last_name FROM s.persons;"
             "INSERT INTO main.external_persons SELECT externalid, personid + " +
             po +
             ", local_flag FROM s.external_persons;"
             "INSERT INTO main.faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, "
             "bbox_w, bbox_h, left_eye_x, left_eye_y, right_eye_x, right_eye_y, face_width, "
             "face_height) SELECT faceid + " +
             fo + ", imageid + " + io + ", personid + " + po +
             ", tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, left_eye_x, left_eye_y, "
             "right_eye_x, right_eye_y, face_width, face_height FROM s.faces;"
             "INSERT INTO main.groups(groupid, group_name) SELECT groupid + " +
             go +
             ", group_name FROM s.groups;"
             "INSERT INTO main.person_groups SELECT groupid + " +
             go + ", personid + " + po +
             " FROM s.person_groups;"
             "INSERT INTO main.albums(albumid, album_parentid, album_type, album_name) SELECT "
             "albumid + " +
             ao + ", album_parentid + " + ao +
             ", album_type, album_name FROM s.albums;"
             "INSERT INTO main.album_images SELECT albumid + " +
             ao + ", imageid + " + io + ", image_position FROM s.album_images; COMMIT;");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Merge_AttachInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
