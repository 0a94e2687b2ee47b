// What leaves the library as bytes, each beside the bare work it is made of:
//   - backup-form encryption of a 10 MB fragment beside Tiger of the plaintext, raw EVP
//     AES-128-CBC and SHA-256 of the ciphertext;
//   - cutting a JPEG-shaped file of that size into fragments beside a memchr scan for its 0xFF;
//   - a derived-image miss (2 MP JPEG fitted to 640 pixels) beside the image cache producing the
//     same file with load, scale and save;
//   - a stored face crop read (the table layer's select, logged) beside the same SELECT through
//     the connection's pool without the table layer (the read before it logged its select) and
//     through the raw SQLite C API.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "bench/bench_library.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/image_cache.hpp"
#include "icache/manipulations.hpp"
#include "icache/tiger.hpp"
#include "icache/xmp.hpp"

namespace {

// Equals 10,485,760 bytes, small enough for the casts to int and std::uint32_t below. It is also a
// multiple of 16, the AES block size, so CBC padding adds one whole block.
constexpr std::size_t fragment_size = 10 * 1024 * 1024;

// Built on the first call and then shared, so callers fetch it before their timed loop. The seed
// is fixed, which gives each run the same bytes.
const std::string& fragment() {
  static const std::string bytes = [] {
    std::string b(fragment_size, '\0');
    std::uint32_t x = 12345;
    // A linear congruential generator that wraps modulo 2^32. The top byte is taken because the
    // low bits of such a generator repeat after short periods.
    for (char& c : b) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    return b;
  }();
  return bytes;
}

void BM_EncryptFragmentBackupForm(benchmark::State& state) {
  const stdx::binary plain(fragment().data(), fragment().size());
  for (auto _ : state) {
    // A fresh record in each pass, so that the call starts from one holding just the plaintext and
    // not the outcome of the pass before.
    json::value record = json::value::make_object();
    record["plaintext"] = plain;
    Data::Lib::encrypt_fragment(record, Data::Lib::cipher_hash_form::backup);
    benchmark::DoNotOptimize(record);
  }
  // Counts plaintext bytes, as the raw peer below does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fragment_size));
}
BENCHMARK(BM_EncryptFragmentBackupForm)->Unit(benchmark::kMillisecond);

void BM_RawTigerAesSha256(benchmark::State& state) {
  const std::string& plain = fragment();
  // The output needs 10,485,760 bytes plus 16 of padding; the 32 spare bytes cover that. It is
  // allocated once, outside the timing.
  std::string cipher(fragment_size + 32, '\0');
  for (auto _ : state) {
    icache::tiger_context t;
    icache::tiger_init(t);
    icache::tiger_update(t, plain.data(), static_cast<std::uint32_t>(plain.size()));
    unsigned char d[24];
    icache::tiger_final(t, d);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 24-byte Tiger digest supplies both inputs: bytes 0 to 15 are the key and bytes 8 to 23
    // the IV. This is why the hash has to be finished before encryption can start.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, d, d + 8);
    int n = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // Writes the padding block behind the n bytes already produced. Here n is 10,485,760 and tail
    // becomes 16, and the SHA-256 below covers their sum.
    EVP_EncryptFinal_ex(ctx, out + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    unsigned char sha[32];
    unsigned size = 0;
    EVP_Digest(out, static_cast<std::size_t>(n + tail), sha, &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(sha);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fragment_size));
}
BENCHMARK(BM_RawTigerAesSha256)->Unit(benchmark::kMillisecond);

// A JPEG-shaped file of the same size: a few header segments, then entropy-coded bytes whose
// 0xFF are stuffed with 0x00, as an encoder writes them.
const stdx::binary& jpeg_shaped() {
  static const stdx::binary bytes = [] {
    std::string b = std::string("\xff\xd8\xff\xe1\x00\x10") + std::string(14, 'x') +
                    "\xff\xdb\x00\x04\x00\x00\xff\xc0\x00\x04\x00\x00\xff\xda";
    for (const char c : fragment()) {
      b += c;
      // After a 0xFF, a zero byte tells a JPEG reader that the 0xFF is data and not a marker.
      // About one byte in 256 needs it, which adds some 40,960 bytes. Both operands are char, so
      // the test holds whether char is signed or not.
      if (c == '\xff') b += '\0';
    }
    b += "\xff\xd9";
    return stdx::binary(b.data(), b.size());
  }();
  return bytes;
}

// Cutting a JPEG at its header segments, beside the bare scan for the 0xFF bytes it must look at.
void BM_CutJpegFragments(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<json::value> records;
    Data::Lib::fragment_image("unused", records, jpeg_shaped());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg_shaped().size()));
}
BENCHMARK(BM_CutJpegFragments)->Unit(benchmark::kMillisecond);

void BM_ScanForFF(benchmark::State& state) {
  const stdx::binary& b = jpeg_shaped();
  for (auto _ : state) {
    std::size_t found = 0;
    // Each pass resumes one byte after the last match. For the bytes FF 00 FF it counts 2; p then
    // equals end, and memchr over zero bytes returns null, which ends the loop.
    for (const std::uint8_t *p = b.data(), *end = p + b.size();
         (p = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, end - p))) != nullptr; ++p)
      ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg_shaped().size()));
}
BENCHMARK(BM_ScanForFF)->Unit(benchmark::kMillisecond);

// A library with one 1600 x 1200 photo and one face with a stored crop.
struct library {
  // The members below are initialised in this order and use dir, so it has to stay first.
  std::string dir = bench::new_library_dir("media_bench_");
  dba::db_sqlite db = bench::open_empty_library(dir);
  std::string photo = dir + "/photo.jpg";
  std::string cache = dir + "/cache";

  library() {
    xmp_initialize();
    cv::Mat pixels(1200, 1600, CV_8UC3);
    cv::randu(pixels, 0, 255);
    // Pure noise compresses badly as JPEG. Blurring it first keeps the file, and the work of
    // decoding it, much smaller.
    cv::GaussianBlur(pixels, pixels, cv::Size(9, 9), 3);
    Image::SaveJPEG(XMPImage(pixels), photo, 90);
    std::filesystem::create_directories(cache);
    // BM_CacheLoadScaleSave opens its cache on this same folder, so both benchmarks write to the
    // same place.
    Data::Lib::Images::set_derived_image_folder(cache);
    // Read back after the save, so that the size and hash in the images row are those of the file
    // on disk.
    const icache::file_digest d = icache::read_file(photo);
    const stdx::binary crop = Image::SaveJPEGData(XMPImage(pixels(cv::Rect(0, 0, 200, 200))), 85);
    // The face gets serial number 5, and the crop inserted below must carry the same number,
    // because the crop selects match the two.
    sqlite::exec(
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
        " image_date, add_date) VALUES (1, " +
            std::to_string(d.length) + ", '" + icache::hash_to_string(d.digest) +
            "', 1600, 1200, '20200101T000000', '20200101T000000');"
            "INSERT INTO image_files(file_path, imageid) VALUES ('" +
            photo +
            "', 1);"
            "INSERT INTO faces(faceid, imageid, serial_number) VALUES (1, 1, 5);",
        db.write_db());
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.write_db()->get(),
                       "INSERT INTO face_extracted(faceid, serial_number, extracted_face, version)"
                       " VALUES (1, 5, ?, 2);",
                       -1, &s, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the crop during this call.
    sqlite3_bind_blob(s, 1, crop.data(), static_cast<int>(crop.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  ~library() {
    // Members are destroyed only after this body, so the database is let go here, before its
    // folder is deleted.
    db = {};
    std::filesystem::remove_all(dir);
  }
};

// Built on first use, so a run filtered to the encryption or scanning benchmarks never creates it.
// The benchmarks below share the one instance.
library& lib() {
  static library l;
  return l;
}

void BM_DerivedImageMiss(benchmark::State& state) {
  library& l = lib();
  const json::value request = [] {
    json::value r = json::value::make_object();
    r["MaxWidth"] = 640;
    return r;
  }();
  for (auto _ : state) {
    // The row is selected anew in each pass, so the timing includes that lookup.
    Data::Lib::Images row(l.db);
    row.select_by_key(Data::Lib::ImageId(1));
    const std::string file = Data::Lib::Images::processImage(row, request);
    state.PauseTiming();
    // Without the removal the next pass would find the finished file and measure a hit. The timer
    // is paused to leave the deletion out.
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DerivedImageMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheLoadScaleSave(benchmark::State& state) {
  library& l = lib();
  icache::processing cache(l.cache);
  for (auto _ : state) {
    const std::string file = icache::get(cache, "peer", false, [&](const std::string& path) {
      XMPImage img = Image::Load(l.photo);
      // Fitting 1600 x 1200 to a width of 640 gives a height of 1200 * 640 / 1600 = 480.
      Image::scale_image(img, 640, 480);
      Image::SaveJPEG(img, path, 95);
    });
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CacheLoadScaleSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoredFaceCrop(benchmark::State& state) {
  library& l = lib();
  const json::value none = json::value::make_object();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Data::Lib::ExtractedFaces::get_face_image(l.db, none, Data::Lib::FaceId(1)));
  }
}
BENCHMARK(BM_StoredFaceCrop)->Unit(benchmark::kMicrosecond);

void BM_PooledCropSelect(benchmark::State& state) {
  library& l = lib();
  // The subselect accepts a crop only if its serial number is that of the face's row with a null
  // _df. Here both are 5, so one row comes back. One bind fills both uses of ?1.
  const std::string text =
      "SELECT extracted_face FROM faces.face_extracted WHERE faceid = ?1 AND serial_number IN "
      "(SELECT serial_number FROM main.faces WHERE faceid = ?1 AND _df IS NULL);";
  for (auto _ : state) {
    // Opened and prepared in each pass, so both costs are timed. The statement is declared later
    // and is therefore destroyed before the transaction.
    dba::shared_transaction level(l.db);
    stdx::binary jpeg;
    sqlite::statement stored = level.read_handle()->prepare(text);
    stored.bind_int64(1, 1);
    if (stored.step()) stored.column_blob(0, jpeg);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_PooledCropSelect)->Unit(benchmark::kMicrosecond);

void BM_RawCropSelect(benchmark::State& state) {
  library& l = lib();
  sqlite3* h = l.db.write_db()->get();
  sqlite3_stmt* s = nullptr;
  // Prepared once outside the loop, so unlike the pooled version this one times no SQL parsing.
  sqlite3_prepare_v2(h,
                     "SELECT extracted_face FROM faces.face_extracted WHERE faceid = ?1 AND "
                     "serial_number IN (SELECT serial_number FROM main.faces WHERE faceid = ?1 "
                     "AND _df IS NULL);",
                     -1, &s, nullptr);
  for (auto _ : state) {
    sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(s, 1, 1);
    sqlite3_step(s);
    const void* blob = sqlite3_column_blob(s, 0);
    // The blob pointer is valid only until the statement is stepped, reset or finalized, so the
    // bytes are copied before the reset.
    const std::string copy(static_cast<const char*>(blob),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    benchmark::DoNotOptimize(copy);
    // Ends the read before COMMIT and makes the statement ready for the next bind, which SQLite
    // refuses on a statement still in mid-step.
    sqlite3_reset(s);
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_RawCropSelect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
