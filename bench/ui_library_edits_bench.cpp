// The UI's bulk album and face edits, each beside the same rows written through the raw SQLite
// C API in the same run:
//   - createAlbumsFromFilesystem over 100,000 photo files in 2,000 folders (20 top folders of
//     100 each) into the "fixed" root, undo recording and album upkeep included, beside the
//     2,020 album rows and 100,000 memberships inserted with prepared statements in one
//     transaction (rows worked out before the clock starts), followed, as the call must before
//     it commits, by each album's dates and thumbnail from the photos of it and of its
//     sub-albums: one prepared SELECT and one UPDATE per album.  Both write the same album rows
//     (checked after each run);
//   - deleteItems of 10,000 faces followed by its undo, beside two transactions of prepared
//     statements writing the same rows: dirty_sem, the marks (set, then cleared), the
//     soft-delete count and the persons' pictures (the faces and pictures left are compared).
// Each run starts from the same library: the albums made are removed, untimed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_library/ui_album_trees.hpp"
#include "TDEngine/ui_library/ui_library_edits.hpp"
#include "bench/bench_library.hpp"
#include "bench/raw_sqlite.hpp"
#include "json/decode_json.hpp"

namespace {

constexpr int file_count = 100000;
constexpr int top_folders = 20;
constexpr int folders_per_top = 100;
constexpr int folder_count = top_folders * folders_per_top;
constexpr int face_count = 10000;

using bench::raw::check;
using bench::raw::exec;
using bench::raw::scalar;

// Photo i lies in "t<i % 20>/f<i % 2000>/": every folder holds 50 photos.
std::string folder_of(int photo) {
  return "t" + std::to_string(photo % top_folders) + "/f" + std::to_string(photo % folder_count);
}

std::shared_ptr<Data::LibDB> library() {
  static bench::removed_at_exit dir{bench::new_library_dir("ui_library_edits_bench_")};
  static const std::shared_ptr<Data::LibDB> db = [] {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    auto lib = Data::LibDB::make(dir.dir);
    lib->create();
    Data::LibDB::set_current(lib);
    const std::string n = std::to_string(file_count), f = std::to_string(face_count);
    sqlite3* h = lib->write_db()->get();
    exec(h,
         "BEGIN;"
         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             n +
             ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
             " image_date, image_date_precision, add_date, present) SELECT i, 1, 'h' || i, 1, 1,"
             " printf('2020%02d01T120000', i % 12 + 1), 0, '20210101T000000', 1 FROM k;"
             "INSERT INTO image_files(file_path, imageid) SELECT 't' || (imageid % " +
             std::to_string(top_folders) + ") || '/f' || (imageid % " +
             std::to_string(folder_count) +
             ") || '/p' || imageid || '.jpg', imageid FROM images;"
             "INSERT INTO persons(personid, first_name) VALUES (1, 'Anna'), (2, 'John');"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             f +
             ") INSERT INTO faces(faceid, imageid, personid) SELECT i, i, NULLIF(i % 3, 0) FROM k;"
             "COMMIT; ANALYZE;");
    return lib;
  }();
  return db;
}

sqlite3* raw() { return library()->write_db()->get(); }

// The peers' transactions begin as every write transaction of the engine must, on the same
// connection with the same files attached: SQLite then commits them as the engine's.
constexpr const char* begin_write = "BEGIN IMMEDIATE";

std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

// The text of the first column of every row of `sql`, a line each.
std::string rows_of(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(raw(), sql, -1, &stmt, nullptr), raw());
  std::string rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    rows += '\n';
  }
  sqlite3_finalize(stmt);
  return rows;
}

// False when `now` differs from what the other side's runs left in `first` (the first run sets
// it).
bool same_as_other_runs(std::string& first, const std::string& now) {
  if (first.empty()) first = now;
  return now == first;
}

// Every column of every album, in id order: what a run of either side leaves behind.
bool same_albums_as_other_runs() {
  static std::string first;
  return same_as_other_runs(
      first, rows_of("SELECT quote(albumid) || ',' || quote(album_parentid) || ',' || "
                     "quote(album_name) || ',' || quote(date_first) || ',' || "
                     "quote(date_median) || ',' || quote(date_last) || ',' || quote(thumbid) "
                     "|| ',' || quote(thumb_auto) || ',' || quote(serial_number) FROM albums "
                     "ORDER BY albumid"));
}

// The persons' pictures, the live faces and dirty_sem: what a run of either side leaves behind
// (the persons' serial numbers rise with every run).
bool same_faces_as_other_runs() {
  static std::string first;
  return same_as_other_runs(
      first, rows_of("SELECT personid || ':' || ifnull(thumbid, '-') || ':' || thumb_auto FROM "
                     "persons UNION ALL SELECT count(*) FROM faces WHERE _df IS NULL UNION ALL "
                     "SELECT ifnull(sum(dirty_sem), '-') FROM faces"));
}

// Back to no albums (the undo record of a creation holds no rows).
void remove_albums() {
  exec(raw(), "BEGIN; DELETE FROM album_images; DELETE FROM albums; COMMIT;");
}

void BM_CreateAlbumsFromFilesystem(benchmark::State& state) {
  library();
  const json::value args = json::decode_json(R"({"Type": "fixed"})");
  for (auto _ : state) {
    const json::value reply = Logic::UI_AlbumTrees::createAlbumsFromFilesystem(*ui(), args);
    state.PauseTiming();
    benchmark::DoNotOptimize(reply);
    const char* fault = scalar(raw(), "SELECT count(*) FROM albums") != top_folders + folder_count
                            ? "wrong album count"
                        : !same_albums_as_other_runs() ? "albums differ from the peer's"
                                                       : nullptr;
    remove_albums();
    // The clock stays stopped after an error.
    if (fault) {
      state.SkipWithError(fault);
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(BM_CreateAlbumsFromFilesystem)->Unit(benchmark::kMillisecond);

// Peer: the albums (top folders first, their children below) and the memberships, from rows
// worked out beforehand, through prepared statements in one transaction; then each album's
// dates (first, median and last of its present photos and its sub-albums', the hidden ones only
// when there are no others) and its thumbnail (the first of them not hidden), in the engine's
// stored form.  The tree is two levels deep, so an album's sub-albums are its children.
void BM_RawAlbumInserts(benchmark::State& state) {
  library();
  std::map<std::string, std::vector<std::int64_t>> photos_by_folder;
  for (int i = 1; i <= file_count; ++i) photos_by_folder[folder_of(i)].push_back(i);
  sqlite3* h = raw();
  const auto prepare = [h](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(h, sql, -1, &stmt, nullptr), h);
    return stmt;
  };
  sqlite3_stmt* album = prepare(
      "INSERT INTO albums(album_parentid, album_type, album_name) VALUES (?1, 'fixed', ?2)");
  sqlite3_stmt* member = prepare("INSERT INTO album_images(albumid, imageid) VALUES (?1, ?2)");
  const auto insert_album = [&](std::int64_t parent, const std::string& name) {
    if (parent)
      sqlite3_bind_int64(album, 1, parent);
    else
      sqlite3_bind_null(album, 1);
    sqlite3_bind_text(album, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    check(sqlite3_step(album), h);
    sqlite3_reset(album);
    return sqlite3_last_insert_rowid(h);
  };
  sqlite3_stmt* content = prepare(
      "SELECT imageid, hidden, image_date || ' ' || image_date_precision || "
      "coalesce(' ' || image_date_orig, '') FROM images WHERE present AND imageid IN (SELECT "
      "imageid FROM album_images WHERE albumid = ?1 OR albumid IN (SELECT albumid FROM albums "
      "WHERE album_parentid = ?1)) ORDER BY image_date, image_date_precision, image_date_orig, "
      "imageid");
  sqlite3_stmt* refresh = prepare(
      "UPDATE albums SET date_first = ?2, date_median = ?3, date_last = ?4, thumbid = ?5, "
      "thumb_auto = 1, serial_number = serial_number + 1 WHERE albumid = ?1");
  struct photo {
    std::int64_t id;
    std::string date;
  };
  std::vector<photo> shown, all;
  const auto refresh_album = [&](std::int64_t id) {
    shown.clear();
    all.clear();
    sqlite3_bind_int64(content, 1, id);
    while (sqlite3_step(content) == SQLITE_ROW) {
      photo p{sqlite3_column_int64(content, 0),
              reinterpret_cast<const char*>(sqlite3_column_text(content, 2))};
      if (sqlite3_column_int(content, 1) == 0) shown.push_back(p);
      all.push_back(std::move(p));
    }
    check(sqlite3_reset(content), h);
    const std::vector<photo>& dated = shown.empty() ? all : shown;
    if (dated.empty()) return;
    sqlite3_bind_int64(refresh, 1, id);
    const std::string* dates[] = {&dated.front().date, &dated[(dated.size() - 1) / 2].date,
                                  &dated.back().date};
    for (int i = 0; i < 3; ++i)
      sqlite3_bind_text(refresh, i + 2, dates[i]->data(), static_cast<int>(dates[i]->size()),
                        SQLITE_STATIC);
    sqlite3_bind_int64(refresh, 5, dated.front().id);
    check(sqlite3_step(refresh), h);
    sqlite3_reset(refresh);
  };
  for (auto _ : state) {
    exec(h, begin_write);
    std::map<std::string, std::int64_t> tops;
    std::vector<std::int64_t> made;
    for (const auto& [folder, photos] : photos_by_folder) {
      const std::size_t slash = folder.find('/');
      const std::string top = folder.substr(0, slash);
      auto found = tops.find(top);
      if (found == tops.end()) {
        found = tops.emplace(top, insert_album(0, top)).first;
        made.push_back(found->second);
      }
      const std::int64_t id = insert_album(found->second, folder.substr(slash + 1));
      made.push_back(id);
      for (const std::int64_t photo : photos) {
        sqlite3_bind_int64(member, 1, id);
        sqlite3_bind_int64(member, 2, photo);
        check(sqlite3_step(member), h);
        sqlite3_reset(member);
      }
    }
    for (const std::int64_t id : made) refresh_album(id);
    exec(h, "COMMIT");
    state.PauseTiming();
    const bool same = same_albums_as_other_runs();
    remove_albums();
    if (!same) {
      state.SkipWithError("albums differ from the engine's");
      break;
    }
    state.ResumeTiming();
  }
  sqlite3_finalize(album);
  sqlite3_finalize(member);
  sqlite3_finalize(content);
  sqlite3_finalize(refresh);
  state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(BM_RawAlbumInserts)->Unit(benchmark::kMillisecond);

void BM_DeleteFacesAndUndo(benchmark::State& state) {
  library();
  json::value ids = json::value::make_array();
  for (int i = 1; i <= face_count; ++i) ids.push_back(json::value("f" + std::to_string(i)));
  json::value args = json::value::make_object();
  args["FaceIds"] = ids;
  for (auto _ : state) {
    const json::value undo = Logic::UI_LibraryEdits::deleteItems(*ui(), args);
    ui()->undo_state().apply(undo);
  }
  if (scalar(raw(), "SELECT count(*) FROM faces WHERE _df IS NULL") != face_count)
    state.SkipWithError("faces not restored");
  else if (!same_faces_as_other_runs())
    state.SkipWithError("faces differ from the peer's");
  state.SetItemsProcessed(state.iterations() * face_count);
}
BENCHMARK(BM_DeleteFacesAndUndo)->Unit(benchmark::kMillisecond);

// Peer: the rows deleteItems and its undo write, through prepared statements in two
// transactions (the engine's delete and undo are two as well).  The delete marks the faces one
// UPDATE each, which also raises dirty_sem of a face without a person, adds them to the
// soft-delete count and chooses again the picture of every person whose picture was among them;
// the undo clears the marks, takes the count back and chooses again the picture of every person
// of the restored faces.  A picture is chosen as the engine chooses it: kept while its face is
// still the person's, else the first face of the person (by id) whose photo is present and whose
// dirty_sem is set, failing that the last present one, failing that the first of all.
class raw_face_edits {
 public:
  explicit raw_face_edits(sqlite3* h) : h_(h) {}
  ~raw_face_edits() {
    for (sqlite3_stmt* s :
         {mark_, clear_, owner_, count_, pictures_, person_, keeps_, search_, picture_})
      sqlite3_finalize(s);
  }

  void delete_faces(const std::vector<std::int64_t>& faces) {
    exec(h_, begin_write);
    int marked = 0;
    for (const std::int64_t face : faces) {
      marked += run(mark_, face);
    }
    add_count(marked);
    std::set<std::int64_t> shown;
    const std::set<std::int64_t> given(faces.begin(), faces.end());
    while (sqlite3_step(pictures_) == SQLITE_ROW)
      if (given.count(sqlite3_column_int64(pictures_, 1)))
        shown.insert(sqlite3_column_int64(pictures_, 0));
    check(sqlite3_reset(pictures_), h_);
    for (const std::int64_t person : shown) choose_picture(person);
    exec(h_, "COMMIT");
  }

  void restore_faces(const std::vector<std::int64_t>& faces) {
    exec(h_, begin_write);
    int cleared = 0;
    for (const std::int64_t face : faces) cleared += run(clear_, face);
    add_count(-cleared);
    std::set<std::int64_t> owners;
    for (const std::int64_t face : faces) {
      sqlite3_bind_int64(owner_, 1, face);
      if (sqlite3_step(owner_) == SQLITE_ROW) owners.insert(sqlite3_column_int64(owner_, 0));
      check(sqlite3_reset(owner_), h_);
    }
    for (const std::int64_t person : owners) choose_picture(person);
    exec(h_, "COMMIT");
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(h_, sql, -1, &stmt, nullptr), h_);
    return stmt;
  }
  // Runs `stmt` with `id` as ?1; returns the rows it changed.
  int run(sqlite3_stmt* stmt, std::int64_t id) {
    sqlite3_bind_int64(stmt, 1, id);
    check(sqlite3_step(stmt), h_);
    sqlite3_reset(stmt);
    return sqlite3_changes(h_);
  }
  void add_count(int delta) {
    if (delta != 0) run(count_, delta);
  }

  void choose_picture(std::int64_t person) {
    sqlite3_bind_int64(person_, 1, person);
    if (sqlite3_step(person_) != SQLITE_ROW) {
      check(sqlite3_reset(person_), h_);
      return;
    }
    const bool has_thumb = sqlite3_column_type(person_, 0) != SQLITE_NULL;
    const std::int64_t thumb = sqlite3_column_int64(person_, 0);
    const bool automatic = sqlite3_column_int(person_, 1) != 0;
    const bool stored = sqlite3_column_int(person_, 2) != 0;
    check(sqlite3_reset(person_), h_);
    if (has_thumb) {
      sqlite3_bind_int64(keeps_, 1, thumb);
      sqlite3_bind_int64(keeps_, 2, person);
      const bool kept = sqlite3_step(keeps_) == SQLITE_ROW;
      check(sqlite3_reset(keeps_), h_);
      if (kept) return;
    } else if (!automatic && stored) {
      return;
    }
    std::optional<std::int64_t> candidate;
    sqlite3_bind_int64(search_, 1, person);
    while (sqlite3_step(search_) == SQLITE_ROW) {
      const bool present = sqlite3_column_int(search_, 1) != 0;
      if (!candidate || present) candidate = sqlite3_column_int64(search_, 0);
      if (present && sqlite3_column_int(search_, 2) != 0) break;
    }
    check(sqlite3_reset(search_), h_);
    if (!candidate && !has_thumb) return;
    sqlite3_bind_int64(picture_, 1, person);
    if (candidate)
      sqlite3_bind_int64(picture_, 2, *candidate);
    else
      sqlite3_bind_null(picture_, 2);
    check(sqlite3_step(picture_), h_);
    sqlite3_reset(picture_);
  }

  sqlite3* h_;
  // dirty_sem rises by 1 for a face without a person and by 0 (no change) for the others: one
  // look-up of each face instead of two.
  sqlite3_stmt* mark_ = prepare(
      "UPDATE faces SET _df = 1, dirty_sem = dirty_sem + (personid IS NULL) WHERE faceid = ?1 "
      "AND _df IS NULL");
  sqlite3_stmt* clear_ =
      prepare("UPDATE faces SET _df = NULL WHERE faceid = ?1 AND _df IS NOT NULL");
  sqlite3_stmt* owner_ = prepare(
      "SELECT personid FROM faces WHERE faceid = ?1 AND _df IS NULL AND personid IS NOT NULL");
  sqlite3_stmt* count_ = prepare(
      "UPDATE config_vars SET val = CAST(val + ?1 AS TEXT) WHERE name = 'db/soft_delete_count'");
  sqlite3_stmt* pictures_ =
      prepare("SELECT personid, thumbid FROM persons WHERE _df IS NULL AND thumbid IS NOT NULL");
  sqlite3_stmt* person_ = prepare(
      "SELECT thumbid, thumb_auto, thumb_jpeg IS NOT NULL FROM persons WHERE personid = ?1 AND "
      "_df IS NULL");
  sqlite3_stmt* keeps_ =
      prepare("SELECT 1 FROM faces WHERE faceid = ?1 AND personid = ?2 AND _df IS NULL");
  sqlite3_stmt* search_ = prepare(
      "SELECT f.faceid, i.present, f.dirty_sem IS NOT NULL FROM faces f JOIN images i ON "
      "i.imageid = f.imageid WHERE f._df IS NULL AND f.personid = ?1 ORDER BY f.faceid");
  sqlite3_stmt* picture_ = prepare(
      "UPDATE persons SET thumbid = ?2, thumb_auto = 1, serial_number = "
      "coalesce(serial_number, 0) + 1 WHERE personid = ?1");
};

void BM_RawFaceDeleteAndUndo(benchmark::State& state) {
  library();
  std::vector<std::int64_t> faces;
  for (int i = 1; i <= face_count; ++i) faces.push_back(i);
  raw_face_edits edits(raw());
  for (auto _ : state) {
    edits.delete_faces(faces);
    edits.restore_faces(faces);
  }
  if (!same_faces_as_other_runs()) state.SkipWithError("faces differ from the engine's");
  state.SetItemsProcessed(state.iterations() * face_count);
}
BENCHMARK(BM_RawFaceDeleteAndUndo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
