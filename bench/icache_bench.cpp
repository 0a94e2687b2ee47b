// icache benchmarks, each beside its peer in the same run:
//   - a 200-pixel thumbnail of a 12-megapixel JPEG (LoadFitted with MaxWidth and MaxHeight
//     200, then SaveJPEG) against libvips' vips_thumbnail + vips_jpegsave,
//     in-process, its operation cache off, at one thread and at its default thread count;
//   - the image cache: a hit against a bare stat() of the same file (1 thread, 8 threads on
//     distinct keys, 8 threads on one key); a miss against its producer with the same sync and
//     rename (what the cache adds is then its lock and checks); a hit against
//     what it saves (a 2-megapixel JPEG decoded, fitted to 200 pixels and saved);
//   - Tiger over a 200 MB file against rhash --tiger (run as a process, start-up included) and
//     against librhash's rhash_file in-process; Tiger over 16 MiB in memory against rhash_msg.
//     Each peer's digest is checked once against ours before its timing.
// Every input file is made before the timed loops.  Set ICACHE_BENCH_DIR to choose where the
// files go (default: the temp folder); the cache's hit and miss figures depend on its file system.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rhash.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "icache/image.hpp"
#include "icache/image_cache.hpp"
#include "icache/manipulations.hpp"
#include "icache/tiger.hpp"
#include "icache/xmp.hpp"
#include "bench/photo_file.hpp"
#include "bench/vips_main.hpp"

namespace {

constexpr int kThumbnailSide = 200;
constexpr int kThumbnailQuality = 85;
constexpr int kCacheThreads = 8;

std::filesystem::path bench_dir() {
  return bench::photo_folder("ICACHE_BENCH_DIR", "icache_bench");
}

std::string make_photo(const std::string& name, int width, int height) {
  return bench::photo_like_jpeg((bench_dir() / name).string(), width, height);
}

const std::string& photo_12mp() {
  static const std::string path = make_photo("photo12mp.jpg", 4000, 3000);
  return path;
}

const std::string& photo_2mp() {
  static const std::string path = make_photo("photo2mp.jpg", 1632, 1224);
  return path;
}

const std::string& big_file_path() {
  static const std::string path = [] {
    const std::string p = (bench_dir() / "tiger200mb.bin").string();
    constexpr std::size_t kSize = 200u << 20;
    if (!std::filesystem::exists(p) || std::filesystem::file_size(p) != kSize) {
      std::ofstream out(p, std::ios::binary);
      std::mt19937_64 rng(1);
      std::vector<std::uint64_t> chunk(1 << 17);
      for (std::size_t written = 0; written < kSize; written += chunk.size() * 8) {
        for (auto& w : chunk) w = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 8);
      }
    }
    return p;
  }();
  return path;
}

json::value fit_spec() {
  json::value spec = json::value::make_object();
  spec["MaxWidth"] = kThumbnailSide;
  spec["MaxHeight"] = kThumbnailSide;
  return spec;
}

// Our whole derivation as the library makes it: decoded and fitted in one pass, saved.
void derive_thumbnail(const std::string& photo, const json::value& spec, const std::string& out) {
  Image::SaveJPEG(Image::LoadFitted(photo, json::value::make_array(), spec), out,
                  kThumbnailQuality);
}

// ---- Thumbnail of a 12 MP photo ------------------------------------------------------------

void BM_Thumbnail_Ours(benchmark::State& state) {
  const std::string& photo = photo_12mp();
  const json::value spec = fit_spec();
  const std::string out = (bench_dir() / "thumb_ours.jpg").string();
  for (auto _ : state) derive_thumbnail(photo, spec, out);
}
BENCHMARK(BM_Thumbnail_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();


// Argument: libvips' worker thread count (0: its default).
void BM_Thumbnail_Libvips(benchmark::State& state) {
  const std::string& photo = photo_12mp();
  const std::string out = (bench_dir() / "thumb_vips.jpg").string();
  vips_concurrency_set(state.range(0) ? static_cast<int>(state.range(0)) : g_vips_default_threads);
  for (auto _ : state) {
    VipsImage* thumb = nullptr;
    const bool ok = vips_thumbnail(photo.c_str(), &thumb, kThumbnailSide, nullptr) == 0 &&
                    vips_jpegsave(thumb, out.c_str(), "Q", kThumbnailQuality, nullptr) == 0;
    if (thumb) g_object_unref(thumb);
    if (!ok) {
      state.SkipWithError(vips_error_buffer());
      break;
    }
  }
  state.SetLabel("threads " + std::to_string(vips_concurrency_get()));
}
// Process CPU time counts libvips' worker threads too.
BENCHMARK(BM_Thumbnail_Libvips)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The two halves of ours, to show where the time goes.
void BM_Thumbnail_DecodeOnly(benchmark::State& state) {
  const std::string& photo = photo_12mp();
  for (auto _ : state) benchmark::DoNotOptimize(Image::Load(photo).image.data);
}
BENCHMARK(BM_Thumbnail_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Thumbnail_ScaleOnly(benchmark::State& state) {
  const XMPImage decoded = Image::Load(photo_12mp());
  const json::value spec = fit_spec();
  for (auto _ : state) {
    XMPImage img = decoded;
    image_transformation::scale_to_fit(img, spec);
    benchmark::DoNotOptimize(img.image.data);
  }
}
BENCHMARK(BM_Thumbnail_ScaleOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Image cache ---------------------------------------------------------------------------

// One cache for the whole run, with a finished file for each hit key.
struct cache_fixture {
  std::filesystem::path dir = bench_dir() / "cache";
  std::unique_ptr<icache::processing> cache;
  std::string thumbnail;  // the bytes every producer writes: a real 200-pixel JPEG

  cache_fixture() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    cache = std::make_unique<icache::processing>(dir.string());
    XMPImage img = Image::Load(photo_2mp());
    image_transformation::scale_to_fit(img, fit_spec());
    thumbnail = std::string(Image::SaveJPEGData(img, kThumbnailQuality).chars());
    for (int i = 0; i < kCacheThreads; ++i)
      icache::get(*cache, hit_key(i), false, [this](const std::string& p) { write(p); });
  }
  static std::string hit_key(int i) { return "hit" + std::to_string(i); }
  std::string final_path(const std::string& key) const { return (dir / (key + ".jpg")).string(); }
  void write(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(thumbnail.data(), 1, thumbnail.size(), f);
    std::fclose(f);
  }
};

cache_fixture& fixture() {
  static cache_fixture f;
  return f;
}

// Argument 1: each thread asks for its own key; 0: every thread asks for the same key.
void BM_CacheHit_Ours(benchmark::State& state) {
  cache_fixture& f = fixture();
  const std::string key = cache_fixture::hit_key(state.range(0) ? state.thread_index() : 0);
  for (auto _ : state) benchmark::DoNotOptimize(icache::get(*f.cache, key, false, nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit_Ours)->Arg(1)->Threads(1)->Threads(kCacheThreads)->UseRealTime();
BENCHMARK(BM_CacheHit_Ours)->Arg(0)->Threads(kCacheThreads)->UseRealTime();

void BM_CacheHit_Stat(benchmark::State& state) {
  cache_fixture& f = fixture();
  const std::string path =
      f.final_path(cache_fixture::hit_key(state.range(0) ? state.thread_index() : 0));
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit_Stat)->Arg(1)->Threads(1)->Threads(kCacheThreads)->UseRealTime();
BENCHMARK(BM_CacheHit_Stat)->Arg(0)->Threads(kCacheThreads)->UseRealTime();

// A miss on every call (refresh): lock, leftover removal, producer, sync, rename.
void BM_CacheMiss_Ours(benchmark::State& state) {
  cache_fixture& f = fixture();
  const icache::producer make = [&f](const std::string& p) { f.write(p); };
  for (auto _ : state) benchmark::DoNotOptimize(icache::get(*f.cache, "miss", true, make));
}
BENCHMARK(BM_CacheMiss_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The producer writing a new file, then the same data sync and atomic replacement of the
// published file that the cache makes.
void BM_CacheMiss_ProducerSyncRename(benchmark::State& state) {
  cache_fixture& f = fixture();
  const std::string temp = (f.dir / "alone_tmp.jpg").string();
  const std::string published = (f.dir / "alone.jpg").string();
  for (auto _ : state) {
    f.write(temp);
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) state.SkipWithError("cannot sync the new file");
    if (fd >= 0) ::close(fd);
    if (std::rename(temp.c_str(), published.c_str()) != 0) state.SkipWithError("cannot rename");
  }
}
BENCHMARK(BM_CacheMiss_ProducerSyncRename)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a hit saves: deriving the image from a 2 MP photo.
void BM_CacheHit_Saves(benchmark::State& state) {
  const std::string& photo = photo_2mp();
  const json::value spec = fit_spec();
  const std::string out = (fixture().dir / "derived.jpg").string();
  for (auto _ : state) derive_thumbnail(photo, spec, out);
}
BENCHMARK(BM_CacheHit_Saves)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Tiger ---------------------------------------------------------------------------------

void BM_Tiger_File_Ours(benchmark::State& state) {
  const std::string& path = big_file_path();
  for (auto _ : state) benchmark::DoNotOptimize(icache::read_file(path).length);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(200u << 20));
}
BENCHMARK(BM_Tiger_File_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tiger_File_Rhash(benchmark::State& state) {
  const std::string command = "rhash --tiger '" + big_file_path() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(200u << 20));
}
BENCHMARK(BM_Tiger_File_Rhash)->Unit(benchmark::kMillisecond)->UseRealTime();

// librhash gives each 64-bit word of the digest least significant byte first; ours is the
// other way round.
icache::digest_string from_rhash_order(const unsigned char* rhash_digest) {
  icache::digest_string d(icache::TIGER_DIGEST_SIZE, 0);
  for (std::size_t i = 0; i < icache::TIGER_DIGEST_SIZE; ++i)
    d[i] = rhash_digest[(i / 8) * 8 + 7 - i % 8];
  return d;
}

void init_librhash() {
  static const bool done = [] {
    rhash_library_init();
    return true;
  }();
  (void)done;
}

void BM_Tiger_File_Librhash(benchmark::State& state) {
  init_librhash();
  const std::string& path = big_file_path();
  unsigned char out[64];
  if (rhash_file(RHASH_TIGER, path.c_str(), out) != 0 ||
      from_rhash_order(out) != icache::read_file(path).digest) {
    state.SkipWithError("librhash's digest of the file differs from ours");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rhash_file(RHASH_TIGER, path.c_str(), out));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(200u << 20));
}
BENCHMARK(BM_Tiger_File_Librhash)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<unsigned char>& memory_data() {
  static const std::vector<unsigned char> data(16u << 20, 0x5A);
  return data;
}

icache::digest_string tiger_of(const std::vector<unsigned char>& data) {
  icache::tiger_context ctx;
  icache::tiger_init(ctx);
  icache::tiger_update(ctx, data.data(), static_cast<std::uint32_t>(data.size()));
  return icache::tiger_digest_string(ctx);
}

void BM_Tiger_Memory_Ours(benchmark::State& state) {
  const std::vector<unsigned char>& data = memory_data();
  for (auto _ : state) benchmark::DoNotOptimize(tiger_of(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Tiger_Memory_Ours)->Unit(benchmark::kMillisecond);

void BM_Tiger_Memory_Librhash(benchmark::State& state) {
  init_librhash();
  const std::vector<unsigned char>& data = memory_data();
  unsigned char out[64];
  if (rhash_msg(RHASH_TIGER, data.data(), data.size(), out) != 0 ||
      from_rhash_order(out) != tiger_of(data)) {
    state.SkipWithError("librhash's digest differs from ours");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(rhash_msg(RHASH_TIGER, data.data(), data.size(), out));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Tiger_Memory_Librhash)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return run_vips_benchmarks(argc, argv); }
