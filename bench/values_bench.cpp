// Dynamic values: copies and comparisons under threads, JSON text encoding beside RapidJSON's
// Writer on equal data, base64 beside OpenSSL's block functions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_values.hpp"
#include "json/base64.hpp"
#include "json/encode_json.hpp"
#include "json/value.hpp"
#include "stdext/map_storage.hpp"

namespace {

// Measures the JSON value type in four areas: text encoding, copying and comparing, object storage
// layouts, and base64. The encoding and base64 parts run a peer library on the same input, which
// is built before the timed loop so that only the operation itself counts. Random input comes from
// fixed seeds, so the benchmarks of a pair work on identical keys or bytes. The copy and compare
// benchmarks run with one thread and with eight, to show what contention costs.
json::value id_array() {
  json::array_type ids;
  auto& v = ids.detach();
  v.reserve(10000);
  for (int i = 0; i < 10000; ++i) v.emplace_back(1000000 + i * 37);
  return json::value(std::move(ids));
}

// The same data as a RapidJSON document.
void to_rapidjson(const json::value& v, rapidjson::Value& out,
                  rapidjson::Document::AllocatorType& a) {
  // Recurses through arrays and objects, building the result in the caller's allocator, which must
  // outlive out.
  switch (v.kind()) {
    case json::kind::null:
      out.SetNull();
      break;
    case json::kind::boolean:
      out.SetBool(v.get_boolean());
      break;
    case json::kind::integer:
      out.SetInt64(v.get_integer());
      break;
    case json::kind::real:
      out.SetDouble(v.get_real());
      break;
    case json::kind::string:
      // Passing the allocator makes RapidJSON copy the characters, so the document does not point
      // into v; the explicit size keeps any embedded NUL.
      out.SetString(v.get_string().data(), static_cast<unsigned>(v.get_string().size()), a);
      break;
    case json::kind::binary:
      // JSON has no binary kind, so such a value becomes null here.
      out.SetNull();
      break;
    case json::kind::array:
      out.SetArray();
      for (const auto& e : v.get_array()) {
        rapidjson::Value x;
        to_rapidjson(e, x, a);
        // PushBack moves x into the array and leaves it null, so no second copy of the subtree is
        // made; AddMember below does the same with key and x.
        out.PushBack(x, a);
      }
      break;
    case json::kind::object:
      out.SetObject();
      for (const auto& [k, m] : v.get_object()) {
        rapidjson::Value key(k.data(), static_cast<unsigned>(k.size()), a);
        rapidjson::Value x;
        to_rapidjson(m, x, a);
        out.AddMember(key, x, a);
      }
      break;
  }
}

void encode_ours(benchmark::State& state, const json::value& v) {
  std::string out;
  for (auto _ : state) {
    // The string is emptied but reused, so its buffer need not grow from nothing in each
    // iteration.
    out.clear();
    json::encode_json(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  // Uses the size of the last text for all iterations, which is right because v never changes and
  // each pass encodes it afresh.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void encode_rapidjson(benchmark::State& state, const json::value& v) {
  rapidjson::Document doc;
  // The conversion stays outside the loop: only writing the text is timed, as in encode_ours.
  to_rapidjson(v, doc, doc.GetAllocator());
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    // A Writer accepts one root value and would need a Reset before another, so each iteration
    // makes a new one; the buffer keeps its memory across Clear.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.GetSize()));
}

void BM_EncodeJson_RpcObjects(benchmark::State& s) { encode_ours(s, bench::rpc_batch()); }
void BM_RapidJson_RpcObjects(benchmark::State& s) { encode_rapidjson(s, bench::rpc_batch()); }
void BM_EncodeJson_Ids10k(benchmark::State& s) { encode_ours(s, id_array()); }
void BM_RapidJson_Ids10k(benchmark::State& s) { encode_rapidjson(s, id_array()); }
BENCHMARK(BM_EncodeJson_RpcObjects);
BENCHMARK(BM_RapidJson_RpcObjects);
BENCHMARK(BM_EncodeJson_Ids10k);
BENCHMARK(BM_RapidJson_Ids10k);

// Copies of one shared value from every thread (all threads hit one count) and of a value of
// each thread's own.
const json::value& shared_value() {
  // Initialization of a function-local static is thread-safe, which matters when eight threads
  // arrive here together for the first time.
  static const json::value v = bench::rpc_object(0);
  return v;
}
void BM_ValueCopy_Shared(benchmark::State& state) {
  // Taken once per thread before the loop, so the static's initialization check is not timed.
  const json::value& v = shared_value();
  for (auto _ : state) {
    json::value c = v;
    // Letting the address escape keeps the compiler from dropping the unused copy. The copy's
    // destruction at the end of each pass is timed too.
    benchmark::DoNotOptimize(&c);
  }
}
void BM_ValueCopy_Own(benchmark::State& state) {
  // Runs in each thread, with the thread's index as argument, so the value copied is a local of
  // that thread.
  const json::value v = bench::rpc_object(state.thread_index());
  for (auto _ : state) {
    json::value c = v;
    benchmark::DoNotOptimize(&c);
  }
}
// Equal contents in different storages: a full walk of the 10 members.
void BM_ValueCompare(benchmark::State& state) {
  const json::value a = bench::rpc_object(1), b = bench::rpc_object(1);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_ValueCopy_Shared)->Threads(1)->Threads(8);
BENCHMARK(BM_ValueCopy_Own)->Threads(1)->Threads(8);
BENCHMARK(BM_ValueCompare)->Threads(1)->Threads(8);

// The object storage's two layouts apart, to place the threshold between them: n members
// inserted one at a time in random order, then every member looked up once.  "Block" never turns
// into a tree; "Tree" turns into one at its first insertion that is not an append.
template <std::size_t Threshold>
void object_layout(benchmark::State& state) {
  using storage = stdx::map_storage<stdx::const_string, json::value,
                                    stdx::runtime_binary_predicate<stdx::const_string>, Threshold>;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<stdx::const_string> keys;
  // The names are distinct, as member_0, member_7919, member_15838, and the fixed seed below gives
  // both layouts the same insertion order for a given n.
  for (std::size_t i = 0; i < n; ++i) keys.emplace_back("member_" + std::to_string(i * 7919));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  for (auto _ : state) {
    // A fresh storage in each iteration, so growth, any change of layout and destruction are all
    // part of the time.
    storage s;
    for (const auto& k : keys) s.try_emplace(k, json::value(1));
    std::int64_t found = 0;
    // Every key was inserted just above, so find cannot miss and its result is dereferenced
    // unchecked. Each member holds 1, so found ends up equal to n.
    for (const auto& k : keys) found += s.find(k)->second.get_integer();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
// size_t(-1) is the largest size_t, a threshold no member count can pass.
void BM_ObjectLayout_Block(benchmark::State& s) { object_layout<std::size_t(-1)>(s); }
void BM_ObjectLayout_Tree(benchmark::State& s) { object_layout<0>(s); }
// Eight sizes, doubling from 16 to 2048; the tree runs over the same ones, so the crossover can be
// read off size by size.
BENCHMARK(BM_ObjectLayout_Block)->RangeMultiplier(2)->Range(16, 2048);
BENCHMARK(BM_ObjectLayout_Tree)->RangeMultiplier(2)->Range(16, 2048);

// The seed is fixed, so all four base64 benchmarks get the same bytes; each one is the low byte of
// a generator output.
std::string random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}
// Being a multiple of 3, it encodes without '=' padding: 196,608 bytes become 262,144 characters.
constexpr std::size_t kBase64Bytes = 3 * 1024 * 64;  // 192 KiB, a multiple of 3

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = random_bytes(kBase64Bytes);
  const stdx::binary b(bytes.data(), bytes.size());
  for (auto _ : state) benchmark::DoNotOptimize(json::detail::base64_encode(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBase64Bytes));
}
void BM_OpenSSL_EncodeBlock(benchmark::State& state) {
  const std::string bytes = random_bytes(kBase64Bytes);
  // Four characters for every three bytes, plus one for the terminating NUL that EVP_EncodeBlock
  // writes: 262,145 in all.
  std::string out(kBase64Bytes / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBase64Bytes));
}
void BM_Base64Decode(benchmark::State& state) {
  const std::string bytes = random_bytes(kBase64Bytes);
  const std::string text =
      json::detail::base64_encode(stdx::binary(bytes.data(), bytes.size())).str();
  for (auto _ : state) benchmark::DoNotOptimize(json::detail::base64_decode(text));
  // Counts decoded bytes rather than characters of text, so the decoding rates are on the same
  // scale as the encoding ones.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBase64Bytes));
}
void BM_OpenSSL_DecodeBlock(benchmark::State& state) {
  const std::string bytes = random_bytes(kBase64Bytes);
  const std::string text =
      json::detail::base64_encode(stdx::binary(bytes.data(), bytes.size())).str();
  // EVP_DecodeBlock writes three bytes for every four characters and does not drop those that
  // stand for padding. With none in the text, the output fills this buffer exactly.
  std::string out(kBase64Bytes, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBase64Bytes));
}
BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_OpenSSL_EncodeBlock);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_OpenSSL_DecodeBlock);

}  // namespace

BENCHMARK_MAIN();
