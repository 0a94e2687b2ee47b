// A transfer start's record creation for 5,000 new peer photos with two faces each (both with
// eyes, so both are stored), inside one UNIQUE transaction that is rolled back after each run,
// beside the same rows written through the raw SQLite C API: prepared INSERTs of the photos,
// their faces and their transfer rows between BEGIN and ROLLBACK.  Both start from the same
// empty library.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_sharing/ui_transfers.hpp"
#include "bench/bench_library.hpp"
#include "bench/raw_sqlite.hpp"
#include "dba/transaction.hpp"

namespace ui_transfers_bench {

// Times a transfer start's record creation through the library's own code and through plain
// prepared statements, on one temporary library that both benchmarks share. The peer's photos and
// faces are built once, ahead of the timed loop, and handed to create_records; the raw side
// derives equal values inline from the same photo number. Each iteration times a whole
// transaction, from its begin to its rollback, so every run finds the library as the one before
// found it.
constexpr int photos = 5000;

std::shared_ptr<Data::LibDB> library() {
  // Constructed before db, whose initializer reads dir.dir, and therefore destroyed after it: the
  // static reference to the library is released before the folder's guard goes.
  static const bench::removed_at_exit dir{bench::new_library_dir("ui_transfers_bench_")};
  static const std::shared_ptr<Data::LibDB> db = [] {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    auto lib = Data::LibDB::make(dir.dir);
    lib->create();
    Data::LibDB::set_current(lib);
    return lib;
  }();
  return db;
}

// Pads the number on the left with 'Q' to 32 characters: 42 becomes thirty Qs followed by "42".
// Distinct numbers give distinct digests, and the decimal text of an int is far shorter than 32,
// so the subtraction cannot wrap.
std::string digest(int n) {
  std::string d = std::to_string(n);
  return std::string(32 - d.size(), 'Q') + d;
}

// The peer's records: photo i<n> with faces f<2n> and f<2n+1>.
struct peer_records {
  // Stays an empty object: the constructor fills just the two lists and the index.
  json::value args = json::value::make_object();
  std::vector<json::value> photo_list, face_list;
  // Keyed by the photo's id and then by the face's id, both as JSON values; it holds the same face
  // records as face_list.
  Logic::UI_Transfers::face_index index;

  peer_records() {
    for (int n = 0; n < photos; ++n) {
      json::value p = json::value::make_object();
      p["ImageId"] = json::value("i" + std::to_string(n));
      p["FileHash"] = json::value(digest(n));
      p["FileSize"] = json::value(std::int64_t{100000 + n});
      p["Width"] = json::value(std::int64_t{4000});
      p["Height"] = json::value(std::int64_t{3000});
      p["SN"] = json::value(std::int64_t{1});
      p["ImageDate"] = json::value("20100307T140509");
      p["DatePrecision"] = json::value(std::int64_t{0});
      p["Caption"] = json::value("caption " + std::to_string(n));
      photo_list.push_back(p);
      for (int k = 0; k < 2; ++k) {
        json::value f = json::value::make_object();
        f["ImageId"] = p["ImageId"];
        // 2n + k keeps face ids unique across photos: photo i3 gets f6 and f7, photo i4 gets f8
        // and f9.
        f["FaceId"] = json::value("f" + std::to_string(2 * n + k));
        json::value left = json::value::make_array(), right = json::value::make_array();
        // The second face lies 400 to the right of the first: left eyes at x 100.5 and 500.5,
        // right eyes at 180.5 and 580.5, all inside the 4000 x 3000 photo.
        left.push_back(json::value(100.5 + k * 400));
        left.push_back(json::value(200.25));
        right.push_back(json::value(180.5 + k * 400));
        right.push_back(json::value(201.75));
        f["ImageLeftEye"] = left;
        f["ImageRightEye"] = right;
        face_list.push_back(f);
        index[f["ImageId"]][f["FaceId"]] = f;
      }
    }
  }
};

const peer_records& records() {
  static const peer_records r;
  return r;
}

std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

void BM_TransferStartRecords(benchmark::State& state) {
  const auto db = library();
  const peer_records& r = records();
  const Logic::UI_Transfers::start_records in{
      r.args, "peer-a", Data::Lib::TransferId(1), r.photo_list, r.face_list, r.index, {}};
  for (auto _ : state) {
    // Nothing commits tr, so leaving the iteration's scope undoes the rows. The undo record is
    // declared after it and is therefore destroyed while the transaction object still exists.
    dba::unique_transaction tr(*db);
    Data::undo_state::record undo(ui()->undo_state());
    json::value result = json::value::make_object();
    Logic::UI_Transfers::create_records(*ui(), tr, undo, in, result);
  }
  // Items are photos, not rows; the raw benchmark counts the same way, so the two rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * photos);
}
BENCHMARK(BM_TransferStartRecords)->Unit(benchmark::kMillisecond);

// The peer: the same photo, face and transfer rows by prepared INSERTs, one transaction.
void BM_TransferRawInserts(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  // Each statement is compiled once, outside the timed loop, and reused for every row.
  const auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    bench::raw::check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
    return s;
  };
  sqlite3_stmt* image = prepare(
      "INSERT INTO main.images(file_size,file_hash,image_width,image_height,image_date,"
      "image_date_precision,caption,serial_number,add_date,processed) "
      "VALUES (?,?,?,?,?,?,?,?,?,1)");
  sqlite3_stmt* face = prepare(
      "INSERT INTO main.faces(imageid,left_eye_x,left_eye_y,right_eye_x,right_eye_y) "
      "VALUES (?,?,?,?,?)");
  sqlite3_stmt* transfer = prepare(
      "INSERT OR IGNORE INTO main.transfers(transferid,transfer_albumid,transfer_imageid,"
      "transfer_peerid,transfer_state) VALUES (1,NULL,?,'peer-a',0)");
  // The reset is needed before the next row: SQLite refuses to bind to a statement that has been
  // stepped and not reset. Bindings survive a reset, but the loop below rebinds every parameter
  // anyway.
  const auto run = [&](sqlite3_stmt* s) {
    bench::raw::check(sqlite3_step(s), db);
    sqlite3_reset(s);
  };
  for (auto _ : state) {
    bench::raw::exec(db, "BEGIN");
    for (int n = 0; n < photos; ++n) {
      const std::string hash = digest(n), caption = "caption " + std::to_string(n);
      sqlite3_bind_int64(image, 1, 100000 + n);
      // SQLITE_TRANSIENT makes SQLite copy the text, since hash and caption die at the end of each
      // pass; the literals bound as SQLITE_STATIC live for the whole program.
      sqlite3_bind_text(image, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(image, 3, 4000);
      sqlite3_bind_int(image, 4, 3000);
      sqlite3_bind_text(image, 5, "20100307T140509", -1, SQLITE_STATIC);
      sqlite3_bind_int(image, 6, 0);
      sqlite3_bind_text(image, 7, caption.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(image, 8, 1);
      sqlite3_bind_text(image, 9, "20261215T000000", -1, SQLITE_STATIC);
      run(image);
      // Read before the faces go in, because their inserts would replace the last rowid. The
      // photo's rowid serves as its imageid in both the face and transfer rows.
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      for (int k = 0; k < 2; ++k) {
        sqlite3_bind_int64(face, 1, id);
        sqlite3_bind_double(face, 2, 100.5 + k * 400);
        sqlite3_bind_double(face, 3, 200.25);
        sqlite3_bind_double(face, 4, 180.5 + k * 400);
        sqlite3_bind_double(face, 5, 201.75);
        run(face);
      }
      sqlite3_bind_int64(transfer, 1, id);
      run(transfer);
    }
    // Without this the next iteration would insert the same 5,000 photos on top of these, and
    // would no longer start from an empty library.
    bench::raw::exec(db, "ROLLBACK");
  }
  sqlite3_finalize(image);
  sqlite3_finalize(face);
  sqlite3_finalize(transfer);
  state.SetItemsProcessed(state.iterations() * photos);
}
BENCHMARK(BM_TransferRawInserts)->Unit(benchmark::kMillisecond);

}  // namespace ui_transfers_bench

BENCHMARK_MAIN();
