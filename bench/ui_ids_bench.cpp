// Id arrays of the UI handlers, ours beside the plainest peer of each step.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <set>
#include <string>

#include "TDEngine/ui_core/ui_ids.hpp"
#include "json/encode_json.hpp"

namespace {

using Data::Lib::ImageId;
constexpr std::int64_t kIds = 100000;

// The 100,000 image ids in integer form, built on the first call and shared by all the benchmarks.
// 7919 shares no factor with 100,000, so each id from 1 to 100,000 comes exactly once: i = 1 gives
// id 7920, written as 7920 * 16 + 5 = 126725.
const json::value& integer_ids() {
  static const json::value ids = [] {
    json::array_type a;
    a.detach().reserve(kIds);
    // Not in order, so both sets do real insertion work.
    for (std::int64_t i = 0; i < kIds; ++i)
      a.push_back(json::value((i * 7919 % kIds + 1) * 16 + 5));
    return json::value(std::move(a));
  }();
  return ids;
}

void BM_ReadIdSet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Logic::read_ids<ImageId>(integer_ids()));
}
BENCHMARK(BM_ReadIdSet)->Unit(benchmark::kMillisecond);

void BM_ReadStdSetPeer(benchmark::State& state) {
  for (auto _ : state) {
    std::set<std::int64_t> ids;
    // The shift drops the four tag bits without looking at them: 126725 becomes 7920.
    for (const json::value& v : integer_ids().get_array()) ids.insert(v.get_integer() >> 4);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_ReadStdSetPeer)->Unit(benchmark::kMillisecond);

// Writes every id of the set in one form and encodes the array as text.
template <bool Integer>
void BM_WriteIds(benchmark::State& state) {
  // Read once before the loop, so only building the array and encoding it are timed.
  const Logic::id_set<ImageId> ids = Logic::read_ids<ImageId>(integer_ids());
  // Set before any id is written, as it fixes the string form that id_to_json gives.
  Data::set_id_json_encoding(2);
  for (auto _ : state) {
    json::array_type a;
    a.detach().reserve(ids.size());
    for (const ImageId id : ids) {
      // `Integer` is a template constant, so the choice of form costs nothing per id.
      a.push_back(Integer ? Logic::id_to_int_json(id) : Data::id_to_json(id));
    }
    std::string out;
    json::encode_json(out, json::value(std::move(a)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_TEMPLATE(BM_WriteIds, true)->Name("BM_WriteIds/integer")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WriteIds, false)
    ->Name("BM_WriteIds/run_string")
    ->Unit(benchmark::kMillisecond);

void BM_WriteRapidJsonPeer(benchmark::State& state) {
  const Logic::id_set<ImageId> ids = Logic::read_ids<ImageId>(integer_ids());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    // Writes the numbers of the input array again, now in the set's order, straight to text with
    // no array of JSON values in between.
    for (const ImageId id : ids) writer.Int64(id.value * 16 + 5);
    writer.EndArray();
    benchmark::DoNotOptimize(buffer.GetString());
  }
}
BENCHMARK(BM_WriteRapidJsonPeer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
