// The registration session's heavy work items beside their peers, in one run:
//   - the outbox chunk reader (gzip, a sync flush after every 16,384-byte piece) on a 50 MB log,
//     beside zlib's deflate of the same file in 16,384-byte reads with no flushes (the same
//     level and window); MB/s of source and the output size of each;
//   - the sixteen library counts of the statistics report on a library of 100,000 photos,
//     110,000 files, 150,000 album entries, 150,000 faces, 2,000 persons and 50 groups, beside
//     the same sixteen statements prepared once on SQLite's C API, each run in a read
//     transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/registration/deflate_file_reader.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "bench/bench_library.hpp"
#include "bench/raw_sqlite.hpp"
#include "dba/transaction.hpp"

namespace {

namespace fs = std::filesystem;

// 52,428,800 bytes. The log is written in whole lines until it reaches this, so the file can be
// longer by part of a line.
constexpr std::size_t log_size = 50u << 20;
constexpr int photos = 100000;

// The run's folder, removed again when the program ends.
const fs::path& bench_dir() {
  // The log and the library are both made under this folder, so one removal clears both. A failed
  // removal goes into ec, because an exception leaving the destructor would end the program.
  static const struct folder {
    fs::path path = bench::new_library_dir("reg_bench_");
    ~folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// A log of 50 MB of engine-like lines (varied numbers, repeated words), written once.
const std::string& log_file() {
  static const std::string file = [] {
    const std::string path = (bench_dir() / "engine.log").string();
    std::ofstream out(path, std::ios::binary);
    // A fixed start makes each run write the same bytes, so output sizes can be compared between
    // runs. It must not be zero: the shifts and xors below would then give zero forever.
    std::uint64_t x = 88172645463325252ull;
    std::size_t written = 0;
    const char* const words[] = {
        "LibraryMonitor: scanning",    "RegConnection: call issued",
        "UI: method photos",           "FaceWorker: detected faces in image",
        "PeerMonitor: notify_connect", "thumbnail saved"};
    while (written < log_size) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Different bits of x feed the fields, so they vary separately from line to line. Adding 10
      // to a remainder below 50 keeps minutes and seconds at two digits, 10 to 59, while the
      // fraction, thread number and last number vary in length.
      const std::string line = "2026-Dec-14 16:" + std::to_string(10 + x % 50) + ":" +
                               std::to_string(10 + (x >> 8) % 50) + "." +
                               std::to_string(x % 1000000) + " T" + std::to_string((x >> 20) % 16) +
                               " DEBUG: " + words[(x >> 24) % 6] + " " +
                               std::to_string((x >> 32) % 100000) + "\n";
      out << line;
      // Equals the bytes in the file, since binary mode writes the newline unchanged.
      written += line.size();
    }
    // The stream closes as the lambda returns, which flushes its last lines before a benchmark can
    // open the path.
    return path;
  }();
  return file;
}

void BM_ChunkReader_Gzip(benchmark::State& state) {
  const std::string& path = log_file();
  std::size_t out = 0;
  for (auto _ : state) {
    Logic::deflate_file_reader reader("engine.log");
    reader.open_file(path);
    // Reset per pass, so the counter reports the output of one pass and not the sum over the
    // iterations.
    out = 0;
    while (!reader.at_end()) out += reader.read_chunk().size();
    benchmark::DoNotOptimize(out);
  }
  // Counts source bytes, not compressed ones, so the MB/s of the two compressors can be compared
  // even though their outputs differ in size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_ChunkReader_Gzip)->Unit(benchmark::kMillisecond);

void BM_Zlib_OneStream(benchmark::State& state) {
  const std::string& path = log_file();
  std::size_t out = 0;
  std::vector<unsigned char> in(16384), buffer(65536);
  for (auto _ : state) {
    // Must be zeroed before deflateInit2: null allocator fields make zlib use its own. Opening the
    // file and setting up and ending the stream are timed, as the reader's construction and
    // open_file() are in the benchmark above.
    z_stream z{};
    // 31 is 15 + 16: a 32 KB window, with a gzip header and trailer in place of the zlib ones.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::ifstream file(path, std::ios::binary);
    out = 0;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
      file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
      const std::streamsize n = file.gcount();
      // A short read marks the end. A file of 40,000 bytes gives reads of 16,384, 16,384 and
      // 7,232, and the third finishes the stream. If the size is an exact multiple of 16,384, one
      // more read returns 0 bytes, and deflate finishes with no new input.
      flush = n < static_cast<std::streamsize>(in.size()) ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      // A full output buffer can mean that deflate holds more, so it is called again until it
      // leaves room. Stopping earlier would lose output from the count and, on the last piece,
      // leave the stream unfinished.
      do {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        deflate(&z, flush);
        out += buffer.size() - z.avail_out;
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_Zlib_OneStream)->Unit(benchmark::kMillisecond);

// A prefix for one statement that supplies the rows i = 1 to n, both included: series(3) gives 1,
// 2, 3. The table n lasts only for the statement it opens, so each INSERT needs its own prefix.
// The first row comes without a test, so even series(0) yields the row 1.
std::string series(int n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) + ") ";
}

// The statistics library made by the engine and filled in SQL, closed; its main file.
const fs::path& library_file() {
  static const fs::path file = [] {
    const fs::path base = bench_dir() / "library";
    fs::create_directories(base);
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    // The engine creates the tables and closes the library before the plain connection opens the
    // same main file, so the rows below go into the engine's own schema.
    auto lib = Data::LibDB::make(base.string());
    lib->create();
    lib->close();
    const fs::path f = base / Data::LibDB::data_folder / Data::LibDB::main_file;
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    // Wraps the 150,000 faces over the photos: faces 1 and 100,001 both fall on photo 2, so photos
    // 2 to 50,001 have two faces and the others one. Each third face gets no person (50,000) and
    // each fifth a null dirty_sem (30,000), which gives the face counts rows on both sides of
    // their conditions.
    const std::string p = std::to_string(photos);
    // One transaction, so the fill commits once and not per INSERT. Photos whose number is a
    // multiple of 10 get no file: 90,000 get a first one, and the 20,000 of these divisible by 4 a
    // second, 110,000 in all. The second album formula repeats the first when i is a multiple of
    // 500 (i = 500 gives album 501 both times); OR IGNORE lets such a pair be skipped where it has
    // to be unique. Persons 1,501 to 2,000 stay without a group.
    bench::raw::exec(
        db, "BEGIN;" + series(photos) +
                "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                "present, hidden) SELECT i, (i * 37) % 50000, 'hash' || i, 640, 480, 1, "
                "i % 50 = 0 FROM n;" +
                series(photos) +
                "INSERT INTO image_files(file_path, imageid) SELECT 'p' || i || '.jpg', i FROM n "
                "WHERE i % 10 <> 0;" +
                series(photos) +
                "INSERT INTO image_files(file_path, imageid) SELECT 'q' || i || '.jpg', i FROM n "
                "WHERE i % 10 <> 0 AND i % 4 = 0;" +
                series(1000) +
                "INSERT INTO albums(albumid, album_type, album_name) SELECT i, 'fixed', 'a' || i "
                "FROM n;" +
                series(photos) +
                "INSERT INTO album_images(albumid, imageid) SELECT i % 1000 + 1, i FROM n;" +
                series(photos) +
                "INSERT OR IGNORE INTO album_images(albumid, imageid) SELECT (i * 7) % 1000 + 1, "
                "i FROM n WHERE i % 2 = 0;" +
                series(2000) +
                "INSERT INTO persons(personid, first_name) SELECT i, 'p' || i FROM n;" +
                series(50) + "INSERT INTO groups(groupid, group_name) SELECT i, 'g' || i FROM n;" +
                series(1500) +
                "INSERT INTO person_groups(groupid, personid) SELECT i % 50 + 1, i FROM n;" +
                series(150000) +
                "INSERT INTO faces(faceid, imageid, personid, dirty_sem) SELECT i, i % " + p +
                " + 1, CASE WHEN i % 3 = 0 THEN NULL ELSE i % 2000 + 1 END, CASE WHEN i % 5 = 0 "
                "THEN NULL ELSE 1 END FROM n;"
                "COMMIT;");
    sqlite3_close(db);
    return f;
  }();
  return file;
}

void BM_LibraryStats_Ours(benchmark::State& state) {
  const std::shared_ptr<dba::db_sqlite> db = Data::LibDB::find(library_file());
  json::value record;
  for (auto _ : state) {
    // Lives for one iteration, so the counts of a record are read in one transaction and its start
    // and end are timed, like BEGIN and COMMIT in the raw version.
    dba::shared_transaction t(*db);
    record = Logic::RegConnection::library_stats(*db);
    benchmark::DoNotOptimize(record);
  }
  state.counters["image_files"] = static_cast<double>(record["image_files"].get_integer());
}
BENCHMARK(BM_LibraryStats_Ours)->Unit(benchmark::kMillisecond);

void BM_LibraryStats_RawStatements(benchmark::State& state) {
  // May list a photo twice, which IN and NOT IN ignore. A NULL in it would matter, since NOT IN is
  // then never true; the fill gives each file row a photo number.
  const std::string F = "(SELECT imageid FROM main.image_files)";
  const std::string A = "(SELECT albumid FROM main.albums WHERE _df IS NULL)";
  const std::string G = "(SELECT groupid FROM main.groups WHERE _df IS NULL)";
  // Already ends in a WHERE clause, so further conditions must be added with AND. The join leaves
  // out faces whose photo has no row in images.
  const std::string FI =
      "main.faces JOIN main.images ON faces.imageid = images.imageid WHERE faces._df IS NULL";
  // Fifteen statements that return a single number; the size query below is the sixteenth. The
  // order counts, because the result at index 4 is read by position after the loop body has run
  // them.
  const std::vector<std::string> counts = {
      "SELECT COUNT(*) FROM main.albums WHERE _df IS NULL",
      // As the engine counts them: the form "albumid IN A AND imageid IN F" takes SQLite 15 s
      // here (it walks every album against every file).
      "SELECT COUNT(*) FROM main.albums JOIN main.album_images ON albums.albumid = "
      "album_images.albumid WHERE albums._df IS NULL AND album_images.imageid IN " +
          F,
      "SELECT COUNT(DISTINCT imageid) FROM main.image_files WHERE imageid NOT IN (SELECT imageid "
      "FROM main.album_images WHERE albumid IN " +
          A + ")",
      "SELECT COUNT(DISTINCT imageid) FROM main.image_files",
      "SELECT COUNT(*) FROM main.image_files",
      "SELECT COUNT(*) FROM main.images WHERE imageid NOT IN " + F,
      "SELECT COUNT(*) FROM main.images WHERE imageid IN " + F + " AND hidden",
      "SELECT COUNT(*) FROM " + FI + " AND faces.imageid IN " + F + " AND faces.personid IS NULL",
      "SELECT COUNT(*) FROM " + FI + " AND faces.imageid IN " + F + " AND faces.dirty_sem IS NULL",
      "SELECT COUNT(*) FROM " + FI +
          " AND faces.personid IS NOT NULL AND faces.dirty_sem IS NOT "
          "NULL",
      "SELECT COUNT(*) FROM " + FI + " AND faces.imageid NOT IN " + F +
          " AND faces.personid IS NOT NULL AND faces.dirty_sem IS NOT NULL",
      "SELECT COUNT(*) FROM main.persons WHERE _df IS NULL",
      "SELECT COUNT(*) FROM main.persons WHERE _df IS NULL AND personid NOT IN (SELECT personid "
      "FROM main.person_groups WHERE groupid IN " +
          G + ")",
      "SELECT COUNT(*) FROM main.groups WHERE _df IS NULL",
      "SELECT COUNT(*) FROM main.person_groups WHERE groupid IN " + G +
          " AND personid IN (SELECT personid FROM main.persons WHERE _df IS NULL)",
  };
  // The one query with many rows, so it is kept apart and stepped to its end.
  const std::string sizes = "SELECT DISTINCT file_size FROM main.images WHERE imageid IN " + F +
                            " AND file_size IS NOT NULL";
  sqlite3* db = nullptr;
  sqlite3_open(library_file().c_str(), &db);
  std::vector<sqlite3_stmt*> statements;
  // Prepared before the loop, so the timing covers running the statements and not compiling them.
  for (const std::string& sql : counts) {
    sqlite3_stmt* s = nullptr;
    bench::raw::check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db);
    statements.push_back(s);
  }
  sqlite3_stmt* size_statement = nullptr;
  bench::raw::check(sqlite3_prepare_v2(db, sizes.c_str(), -1, &size_statement, nullptr), db);
  std::int64_t files = 0;
  for (auto _ : state) {
    // A plain BEGIN takes no lock yet; the first SELECT starts the read, and from then on the
    // sixteen statements see the same state of the library.
    bench::raw::exec(db, "BEGIN;");
    std::vector<std::int64_t> values;
    for (sqlite3_stmt* s : statements) {
      // A COUNT without GROUP BY gives exactly one row, so one step is enough. The value must be
      // read before the reset, which drops the row and readies the statement for the next
      // iteration.
      sqlite3_step(s);
      values.push_back(sqlite3_column_int64(s, 0));
      sqlite3_reset(s);
    }
    std::uint32_t size = 0;
    while (sqlite3_step(size_statement) == SQLITE_ROW) {
      // Adding up the sizes makes each row's value used. With this fill there are 45,000 different
      // sizes with a sum of 1,125,000,000, which fits 32 bits.
      size += static_cast<std::uint32_t>(sqlite3_column_int64(size_statement, 0));
    }
    sqlite3_reset(size_statement);
    bench::raw::exec(db, "COMMIT;");
    // Index 4 is the plain count of image_files, 110,000 with this fill. The engine's benchmark
    // reports a counter of the same name, so a difference shows that the two did not count the
    // same library.
    files = values[4];
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(size);
  }
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY, and leaves the
  // database open, while one is still not finalized.
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  sqlite3_finalize(size_statement);
  sqlite3_close(db);
  state.counters["image_files"] = static_cast<double>(files);
}
BENCHMARK(BM_LibraryStats_RawStatements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
