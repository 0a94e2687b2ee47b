// Decoding JSON text: json::make_json_push_decoder fed in chunks (as a socket delivers them) until
// the complete json::value is built, beside RapidJSON's DOM parse of the same bytes.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "bench/bench_values.hpp"
#include "json/encode_json.hpp"
#include "json/json_decoder.hpp"
#include "json/value.hpp"

namespace {

std::string text_of(const json::value& v) {
  std::string text;
  json::encode_json(text, v);
  return text;
}

json::value decode_chunked(const std::string& text, std::size_t chunk_size) {
  json::value_pusher result;
  json::decoder_input_fn input =
      json::make_json_push_decoder([&result](json::value_pusher v) { result = v; });
  json::decoder_input_type in;
  std::string chunk;
  for (std::size_t at = 0; at < text.size(); at += chunk_size) {
    chunk.assign(text, at, chunk_size);  // as a receive buffer would hold it
    in = {&chunk, chunk.begin()};
    input(in);
    if (in.data != nullptr) break;
  }
  return result.final_value();
}

void decode(benchmark::State& state, const std::string& text) {
  const auto chunk_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    json::value v = decode_chunked(text, chunk_size);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void rapidjson_dom(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string& rpc() {
  static const std::string text = text_of(bench::rpc_batch());
  return text;
}
const std::string& big_string() {
  static const std::string text = text_of(bench::big_string_value());
  return text;
}

void BM_Decode_Rpc(benchmark::State& s) { decode(s, rpc()); }
void BM_RapidJson_Rpc(benchmark::State& s) { rapidjson_dom(s, rpc()); }
void BM_Decode_BigString(benchmark::State& s) { decode(s, big_string()); }
void BM_RapidJson_BigString(benchmark::State& s) { rapidjson_dom(s, big_string()); }

BENCHMARK(BM_Decode_Rpc)->Arg(4096)->Arg(16384);
BENCHMARK(BM_RapidJson_Rpc);
BENCHMARK(BM_Decode_BigString)->Arg(4096)->Arg(16384);
BENCHMARK(BM_RapidJson_BigString);

}  // namespace

BENCHMARK_MAIN();
