// The face library's exports beside the internal calls they stand on, same data, one run.
//
// zvr_get_settings, the cheapest export that checks its context through the registry, with 1
// and 64 live contexts and on 1 and 4 threads, beside a plain copy of the same record (the
// peer: what the call costs without the frame and the check). Figures are calls per second
// summed over the threads (items_per_second). Goals: 64 contexts within 1.5x of one; 4
// threads at least 2x one thread.
//
// zvr_get_face_similarity_score on a current 1,000 x 1,000 matrix beside
// Similarity_Matrix::get_score and the public mapping; zvr_flatten_face and zvr_unflatten_face
// of a whole face (templates, thumbnail, landmarks) beside its dictionary written and read in
// memory; zvr_flatten_gallery and zvr_unflatten_gallery of 10,000 faces and
// zvr_get_ranked_subject_list (1,000 subjects) beside the same in process. Goal: within 1.1x of
// the internal call.
//
// The internal calls read the very matrix and galleries the exports' handles stand for, and the
// exports are linked in from the shared library's objects (sdk.cmake): the two sides differ by
// the frame alone, not by where their code or data happen to lie.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "production/core/recognition/gallery.hpp"
#include "bench/steady_heap.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "sdk/context.hpp"
#include "sdk/handles.hpp"
#include "sdk/sdk_test_support.hpp"
#include "sdk/zvr.hpp"

namespace {

using shared_internals::gallery_object;
using shared_internals::matrix_object;

constexpr int kMaxThreads = 4;

// A failed call ends the run; exit (not abort) so that the models folder is removed.
void check(int code) {
  if (code != 0) {
    std::fprintf(stderr, "unexpected result %d\n", code);
    std::exit(EXIT_FAILURE);
  }
}

// The library is initialised once for the whole run, with the tests' tiny models (a second
// zvr_initialize_sdk is refused), and finalised when the program ends, before the models
// folder is removed.
void initialize_sdk_once() {
  static const bool initialized = [] {
    check(zvr_initialize_sdk(sdk_testing::models().path().c_str()));
    std::atexit(zvr_finalize_sdk);
    return true;
  }();
  (void)initialized;
}

// `count` live contexts without features; the last made are the ones the threads ask about
// (the end of the registry's list).
struct Contexts {
  std::vector<zvr_context_type> live;
  explicit Contexts(int count) {
    initialize_sdk_once();
    for (int i = 0; i < count; ++i) {
      zvr_context_type context = nullptr;
      check(zvr_initialize_context(zvr_get_default_settings(), &context));
      live.push_back(context);
    }
  }
  ~Contexts() {
    for (zvr_context_type context : live) zvr_finalize_context(context);
  }
  zvr_context_type for_thread(int thread) const {
    return live[live.size() - 1 - static_cast<std::size_t>(thread) % live.size()];
  }
};

Contexts* contexts = nullptr;

void BM_GetSettings(benchmark::State& state) {
  if (state.thread_index() == 0) contexts = new Contexts(static_cast<int>(state.range(0)));
  // Google Benchmark starts the timed loop of all threads together, after this setup.
  zvr_settings_type settings;
  for (auto _ : state) {
    const zvr_context_type context = contexts->for_thread(state.thread_index());
    benchmark::DoNotOptimize(zvr_get_settings(context, &settings));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete contexts;
    contexts = nullptr;
  }
}

void BM_PlainCopy(benchmark::State& state) {
  static const zvr_settings_type source = zvr_get_default_settings();
  zvr_settings_type settings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&source);
    settings = source;
    benchmark::DoNotOptimize(settings);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Scores and flat forms ------------------------------------------------------------------

constexpr int kFaces = 1000;

std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) check(-1);
  unsigned char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::fclose(file);
  return bytes;
}

// A face with templates of kind 2, made through the library: eyes and nose drawn as dark blobs.
std::vector<unsigned char> face_with_templates(zvr_context_type context) {
  Object face;
  face.detection.set_model_name("face-arbitrated");
  face.detection.x = 160;
  face.detection.y = 120;
  face.detection.width = 24;
  face.detection.height = 32;
  face.detection.scale_factor = 2;
  const struct {
    const char* name;
    float x, y;
  } points[] = {{"left_eye-x", 176, 112}, {"right_eye-x", 144, 112}, {"nose_base-x", 160, 132}};
  for (const auto& p : points) {
    Detected_Object d;
    d.set_model_name(p.name);
    d.x = p.x;
    d.y = p.y;
    face.landmarks.append(d);
  }
  std::vector<unsigned char> pixels(320 * 240);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      float v = 90.0f + 0.2f * x + 0.1f * y;
      for (const auto& p : points)
        v -= 70.0f * std::exp(-((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y)) / 32.0f);
      pixels[static_cast<std::size_t>(y) * 320 + x] = static_cast<unsigned char>(v);
    }
  }
  zvr_image_type image = nullptr;
  check(zvr_create_image(zvr_raw_image_type{pixels.data(), 320, 240, 320, 0}, &image));
  Memory_Writer writer(true);
  face.to_data_dictionary().write_dictionary(writer);
  zvr_face_type handle = nullptr;
  check(zvr_unflatten_face(context, zvr_flat_data_type{writer.size(), writer.data()}, &handle));
  check(zvr_extract_face_template(context, image, &handle));
  int has = 0;
  check(zvr_face_has_template(context, handle, &has));
  if (has != 1) check(-1);
  zvr_flat_data_type flat{};
  check(zvr_flatten_face(context, handle, &flat));
  std::vector<unsigned char> bytes(flat.data, flat.data + flat.length);
  zvr_free_flat_data(flat);
  zvr_free_face(handle);
  zvr_free_image(image);
  return bytes;
}

// Two galleries of kFaces faces compared through the library; the internal calls reach the
// same objects behind the handles.
struct Score_Setup {
  zvr_context_type context = nullptr;
  zvr_gallery_type query = nullptr, target = nullptr;
  zvr_similarity_matrix_type matrix = nullptr;
  std::vector<std::pair<int, int>> pairs;

  const Similarity_Matrix& own_matrix() const { return *matrix_object(matrix); }
  Recognizer* recognizer() const { return context->recognizer.get(); }

  Score_Setup() {
    initialize_sdk_once();
    zvr_settings_type s = zvr_get_default_settings();
    s.extraction_enabled = 1;
    s.comparison_enabled = 1;
    s.recognizer = 0;
    s.num_comparison_threads = 4;
    check(zvr_initialize_context(s, &context));
    std::vector<unsigned char> bytes = face_with_templates(context);
    const zvr_flat_data_type flat{static_cast<unsigned>(bytes.size()), bytes.data()};
    check(zvr_create_gallery(context, &query));
    check(zvr_create_gallery(context, &target));
    zvr_face_type handle = nullptr;
    check(zvr_unflatten_face(context, flat, &handle));
    for (int i = 0; i < kFaces; ++i) {
      check(zvr_add_face(context, &query, handle, i, i));
      check(zvr_add_face(context, &target, handle, i, i));
    }
    zvr_free_face(handle);
    check(zvr_compare_galleries(context, query, target, &matrix));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> id(0, kFaces - 1);
    for (int i = 0; i < 4096; ++i) pairs.emplace_back(id(rng), id(rng));
  }
  ~Score_Setup() {
    zvr_free_similarity_matrix(matrix);
    zvr_free_gallery(query);
    zvr_free_gallery(target);
  }
};

Score_Setup& score_setup() {
  static Score_Setup* setup = new Score_Setup;
  return *setup;
}

float public_score(float raw) {
  if (raw == -31.0f) return -500.0f;
  if (raw == 30.0f) return 100.0f;
  if (raw == -30.0f) return -100.0f;
  return raw;
}

void BM_FaceScoreExport(benchmark::State& state) {
  Score_Setup& s = score_setup();
  std::size_t k = 0;
  float score = 0;
  for (auto _ : state) {
    const auto& [q, t] = s.pairs[k++ & 4095];
    benchmark::DoNotOptimize(zvr_get_face_similarity_score(s.context, s.matrix, q, t, &score));
    benchmark::DoNotOptimize(score);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FaceScoreInternal(benchmark::State& state) {
  Score_Setup& s = score_setup();
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& [q, t] = s.pairs[k++ & 4095];
    benchmark::DoNotOptimize(public_score(s.own_matrix().get_score(q, t)));
  }
  state.SetItemsProcessed(state.iterations());
}

// The golden face: every key set, a thumbnail and a template.
std::vector<unsigned char>& golden_face() {
  static std::vector<unsigned char> bytes =
      read_file(std::string(TD_SDK_TESTDATA) + "/face_in.flat");
  return bytes;
}

void BM_FlattenFaceExport(benchmark::State& state) {
  Score_Setup& s = score_setup();
  std::vector<unsigned char>& bytes = golden_face();
  zvr_face_type face = nullptr;
  check(zvr_unflatten_face(s.context, {static_cast<unsigned>(bytes.size()), bytes.data()}, &face));
  for (auto _ : state) {
    zvr_flat_data_type flat{};
    benchmark::DoNotOptimize(zvr_flatten_face(s.context, face, &flat));
    zvr_free_flat_data(flat);
  }
  zvr_free_face(face);
  state.SetItemsProcessed(state.iterations());
}

void BM_FlattenFaceInternal(benchmark::State& state) {
  std::vector<unsigned char>& bytes = golden_face();
  Memory_Reader reader(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  Data_Dictionary read;
  read.read_dictionary(reader);
  const Object face(read);
  for (auto _ : state) {
    Data_Dictionary dictionary = face.to_data_dictionary();
    dictionary.set("sdk_version", "5.2.2");
    Memory_Writer writer(true);
    dictionary.write_dictionary(writer);
    benchmark::DoNotOptimize(writer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnflattenFaceExport(benchmark::State& state) {
  Score_Setup& s = score_setup();
  std::vector<unsigned char>& bytes = golden_face();
  for (auto _ : state) {
    zvr_face_type face = nullptr;
    benchmark::DoNotOptimize(
        zvr_unflatten_face(s.context, {static_cast<unsigned>(bytes.size()), bytes.data()}, &face));
    zvr_free_face(face);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnflattenFaceInternal(benchmark::State& state) {
  std::vector<unsigned char>& bytes = golden_face();
  for (auto _ : state) {
    Memory_Reader reader(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    Data_Dictionary dictionary;
    dictionary.read_dictionary(reader);
    auto face = std::make_unique<Object>(dictionary);
    benchmark::DoNotOptimize(face.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// A gallery of 10,000 faces (one subject each) made through the library.
struct Gallery_Setup {
  zvr_gallery_type gallery = nullptr;
  std::vector<unsigned char> flat;
  Gallery& own() const { return *gallery_object(gallery); }
  Gallery_Setup() {
    Score_Setup& s = score_setup();
    std::vector<unsigned char>& bytes = golden_face();
    zvr_face_type face = nullptr;
    check(
        zvr_unflatten_face(s.context, {static_cast<unsigned>(bytes.size()), bytes.data()}, &face));
    check(zvr_create_gallery(s.context, &gallery));
    for (int i = 0; i < 10000; ++i) check(zvr_add_face(s.context, &gallery, face, i, i));
    zvr_free_face(face);
    zvr_flat_data_type out{};
    check(zvr_flatten_gallery(s.context, gallery, &out));
    flat.assign(out.data, out.data + out.length);
    zvr_free_flat_data(out);
  }
};

Gallery_Setup& gallery_setup() {
  static Gallery_Setup* setup = new Gallery_Setup;
  return *setup;
}

void BM_FlattenGalleryExport(benchmark::State& state) {
  Score_Setup& s = score_setup();
  Gallery_Setup& g = gallery_setup();
  for (auto _ : state) {
    zvr_flat_data_type flat{};
    check(zvr_flatten_gallery(s.context, g.gallery, &flat));
    zvr_free_flat_data(flat);
  }
}

void BM_FlattenGalleryInternal(benchmark::State& state) {
  Gallery_Setup& g = gallery_setup();
  for (auto _ : state) {
    Data_Dictionary dictionary = g.own().to_data_dictionary();
    dictionary.set("sdk_version", "5.2.2");
    Memory_Writer writer(true);
    dictionary.write_dictionary(writer);
    benchmark::DoNotOptimize(writer.data());
  }
}

void BM_UnflattenGalleryExport(benchmark::State& state) {
  Score_Setup& s = score_setup();
  Gallery_Setup& g = gallery_setup();
  for (auto _ : state) {
    zvr_gallery_type read = nullptr;
    check(zvr_unflatten_gallery(s.context, {static_cast<unsigned>(g.flat.size()), g.flat.data()},
                                &read));
    zvr_free_gallery(read);
  }
}

void BM_UnflattenGalleryInternal(benchmark::State& state) {
  Score_Setup& s = score_setup();
  Gallery_Setup& g = gallery_setup();
  for (auto _ : state) {
    Memory_Reader reader(g.flat.data(), static_cast<std::uint32_t>(g.flat.size()));
    Data_Dictionary dictionary;
    dictionary.read_dictionary(reader);
    Gallery read(dictionary, s.recognizer());
    benchmark::DoNotOptimize(read.num_objects());
  }
}

// Ranked lists of the 1,000-subject query-target matrix.
void BM_RankedListExport(benchmark::State& state) {
  Score_Setup& s = score_setup();
  std::size_t k = 0;
  for (auto _ : state) {
    zvr_score_list_type list{};
    check(zvr_get_ranked_subject_list(s.context, s.matrix, s.pairs[k++ & 4095].first, 10, -100.0f,
                                      &list));
    zvr_free_score_list(list);
  }
}

void BM_RankedListInternal(benchmark::State& state) {
  Score_Setup& s = score_setup();
  std::size_t k = 0;
  for (auto _ : state) {
    Array<int> ids;
    Array<float> scores;
    s.own_matrix().get_ranked_subject_list(s.pairs[k++ & 4095].first, 10, -100.0f, ids, scores);
    for (float& score : scores) score = public_score(score);
    benchmark::DoNotOptimize(scores.data());
  }
}

}  // namespace

BENCHMARK(BM_FlattenGalleryExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenGalleryInternal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnflattenGalleryExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnflattenGalleryInternal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankedListExport);
BENCHMARK(BM_RankedListInternal);
BENCHMARK(BM_FaceScoreExport);
BENCHMARK(BM_FaceScoreInternal);
BENCHMARK(BM_FlattenFaceExport);
BENCHMARK(BM_FlattenFaceInternal);
BENCHMARK(BM_UnflattenFaceExport);
BENCHMARK(BM_UnflattenFaceInternal);
BENCHMARK(BM_GetSettings)->Arg(1)->Arg(64)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

// The gallery benches free hundreds of MiB; without fixed heap thresholds the short calls'
// own allocations trimmed and faulted the heap on some runs and not on others (the ranked list
// swung 0.6x-1.6x).
int main(int argc, char** argv) { return run_benchmarks_on_a_steady_heap(argc, argv); }
