// Decoding JSON text: json::make_json_push_decoder fed in chunks (as a socket delivers them) until
// the complete json::value is built, json::decode_json on the whole text, and a stream of small
// call messages through one json::json_decoder_stream, beside RapidJSON's DOM parse of the same
// bytes.  The memory benchmarks report the heap bytes (mallinfo2) that the
// decoded document holds per object member.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_values.hpp"
#include "bench/steady_heap.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/json_decoder.hpp"
#include "json/value.hpp"

namespace {

std::string text_of(const json::value& v) {
  return json::encode_json(v);
}

// The decoder keeps its state between calls to `input`, so a token cut by a chunk border is
// finished by the next chunk. Its callback stores the pusher in `result`, which is declared first
// because the callback holds a reference to it and must not outlive it.
json::value decode_chunked(const std::string& text, std::size_t chunk_size) {
  json::value_pusher result;
  json::decoder_input_fn input =
      json::make_json_push_decoder([&result](json::value_pusher v) { result = v; });
  json::decoder_input_type in;
  std::string chunk;
  for (std::size_t at = 0; at < text.size(); at += chunk_size) {
    // The last chunk is cut to what is left: 10000 bytes of text in chunks of 4096 arrive as 4096,
    // 4096 and 1808.
    chunk.assign(text, at, chunk_size);  // as a receive buffer would hold it
    in = {&chunk, chunk.begin()};
    input(in);
    // A null `data` after the call means the decoder used up the chunk and wants more; non-null
    // means the document is complete, so no further chunk is fed.
    if (in.data != nullptr) break;
  }
  return result.final_value();
}

// Takes the chunk size from argument 0, so every benchmark built on this needs an `Arg`. The value
// is destroyed inside the iteration, so freeing it is timed as well.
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
    // A new document per iteration keeps allocation and release in the timing, as with our value.
    // `Parse` with a length leaves the text unchanged, so the same bytes serve each iteration.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Encoded once, on first use. The callers pass it as an argument, so that happens before their
// timed loop starts.
const std::string& rpc() {
  static const std::string text = text_of(bench::rpc_batch());
  return text;
}
const std::string& big_string() {
  static const std::string text = text_of(bench::big_string_value());
  return text;
}

// About 1 MiB of small objects (5 members each), as a long query result would carry them.
const std::string& small_objects() {
  static const std::string text = [] {
    json::value a = json::value::make_array();
    for (int i = 0; i < 9000; ++i) {
      // For i = 7 this gives id 100007, name IMG_7.JPG, rating 1, hidden true and taken
      // 1600000430.5. Nothing is random, so each run decodes the same document.
      json::value o = json::value::make_object();
      o["id"] = 100000 + i;
      o["name"] = "IMG_" + std::to_string(i) + ".JPG";
      o["rating"] = i % 6;
      o["hidden"] = i % 7 == 0;
      o["taken"] = 1.6e9 + i * 61.5;
      a.push_back(o);
    }
    return text_of(a);
  }();
  return text;
}

void decode_whole(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    json::value v = json::decode_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A connection's small call messages read one after another, each in its own read, through the
// decoders of one stream (as the JSON RPC framing reads them), beside RapidJSON parsing each.
const std::vector<std::string>& calls() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      out.push_back(R"({"type":1,"id":)" + std::to_string(i + 1) +
                    R"(,"method":"GetStatus","args":{"Name":"EngineStatus"}})");
    }
    return out;
  }();
  return texts;
}

// The 64 calls are 68 bytes each plus the digits of the id (9 ids of one digit, 55 of two): 4471
// bytes in all.
std::int64_t bytes_of(const std::vector<std::string>& texts) {
  std::int64_t n = 0;
  for (const std::string& t : texts) n += static_cast<std::int64_t>(t.size());
  return n;
}

void BM_DecodeStream_Calls(benchmark::State& state) {
  json::value_pusher result;
  // The stream lives across all iterations, so its set-up is not timed; `next()` supplies the
  // decoder for each message.
  json::json_decoder_stream stream([&result](json::value_pusher v) { result = v; },
                                   json::make_decoder_texts());
  std::string chunk;
  for (auto _ : state) {
    for (const std::string& text : calls()) {
      json::decoder_input_fn input = stream.next();
      chunk = text;  // as a receive buffer would hold it
      // The iterator is taken after the assignment above, which may move the string's buffer and
      // invalidate older iterators.
      json::decoder_input_type in{&chunk, chunk.begin()};
      input(in);
      if (in.data == nullptr) state.SkipWithError("message not complete");
      benchmark::DoNotOptimize(result.final_value());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(calls().size()));
  state.SetBytesProcessed(state.iterations() * bytes_of(calls()));
}

void BM_RapidJson_Calls(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : calls()) {
      rapidjson::Document doc;
      doc.Parse(text.data(), text.size());
      if (doc.HasParseError()) state.SkipWithError("RapidJSON parse error");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(calls().size()));
  state.SetBytesProcessed(state.iterations() * bytes_of(calls()));
}

// Counts members at every depth; array elements add only the members inside them, and scalars add
// none. {"a":1,"b":[{"c":2}]} gives 3, and the small objects give 9000 × 5 = 45000.
std::size_t object_members(const json::value& v) {
  std::size_t n = 0;
  if (v.is_object()) {
    for (const auto& [k, m] : v.get_object()) n += 1 + object_members(m);
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) n += object_members(e);
  }
  return n;
}

// Blocks that malloc maps on their own are reported in another field (`hblkhd`) and are not part
// of this figure.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Heap bytes held by the decoded document per object member (the text is not counted).
template <class Decode>
void memory_per_member(benchmark::State& state, const std::string& text, Decode decode_once) {
  // Counted before the loop, with the temporary value already freed, so it does not show up in the
  // readings. The text must hold at least one object member, as the count is the divisor below.
  const std::size_t members = object_members(json::decode_json(text));
  double bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto kept = decode_once(text);
    // `kept` must still be alive here; whatever the decoder freed on the way cancels out. Each
    // iteration overwrites the figure, so the counter reports the last one: 4500000 bytes over
    // 45000 members would be 100.
    bytes = double(heap_in_use() - before);
    benchmark::DoNotOptimize(kept);
  }
  state.counters["bytes_per_member"] = bytes / double(members);
}

void BM_Memory_Decode_SmallObjects(benchmark::State& s) {
  memory_per_member(s, small_objects(), [](const std::string& t) { return json::decode_json(t); });
}
void BM_Memory_RapidJson_SmallObjects(benchmark::State& s) {
  memory_per_member(s, small_objects(), [](const std::string& t) {
    // Held by pointer, so the `Document` object itself lies on the heap and is counted with its
    // contents.
    auto doc = std::make_unique<rapidjson::Document>();
    doc->Parse(t.data(), t.size());
    return doc;
  });
}

void BM_DecodeJson_Rpc(benchmark::State& s) { decode_whole(s, rpc()); }
void BM_DecodeJson_SmallObjects(benchmark::State& s) { decode_whole(s, small_objects()); }
void BM_Decode_SmallObjects(benchmark::State& s) { decode(s, small_objects()); }
void BM_RapidJson_SmallObjects(benchmark::State& s) { rapidjson_dom(s, small_objects()); }
void BM_Decode_Rpc(benchmark::State& s) { decode(s, rpc()); }
void BM_RapidJson_Rpc(benchmark::State& s) { rapidjson_dom(s, rpc()); }
void BM_Decode_BigString(benchmark::State& s) { decode(s, big_string()); }
void BM_RapidJson_BigString(benchmark::State& s) { rapidjson_dom(s, big_string()); }

BENCHMARK(BM_DecodeStream_Calls);
BENCHMARK(BM_RapidJson_Calls);
BENCHMARK(BM_DecodeJson_Rpc);
// The arguments are chunk sizes in bytes, read by `decode`.
BENCHMARK(BM_Decode_Rpc)->Arg(4096)->Arg(16384);
BENCHMARK(BM_RapidJson_Rpc);
BENCHMARK(BM_Decode_BigString)->Arg(4096)->Arg(16384);
BENCHMARK(BM_RapidJson_BigString);
BENCHMARK(BM_DecodeJson_SmallObjects);
BENCHMARK(BM_Decode_SmallObjects)->Arg(4096)->Arg(16384);
BENCHMARK(BM_RapidJson_SmallObjects);
// The result is a byte count, not a time, so a fixed few iterations replace the library's own
// choice.
BENCHMARK(BM_Memory_Decode_SmallObjects)->Iterations(3);
BENCHMARK(BM_Memory_RapidJson_SmallObjects)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_on_a_steady_heap(argc, argv); }
